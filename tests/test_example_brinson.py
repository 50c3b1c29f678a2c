"""The Brinson section of the main job's report, on the small sample market.

The report is read by people at 80 columns: every line fits, the industry table adds up to
its total row (an unclassified line carries what no industry holds, and a line names the
stocks), the tree's values line up under CJK labels, the report's own checks find every
sum whole, and the trend ends on the last day.
"""
import os
import sys
from types import SimpleNamespace

import pytest

import tivorac

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

from corvane.namesets import BrinsonStandard  # noqa: E402
from sections import brinson  # noqa: E402
from sections.common import (Checks, Context, display_width, fold_first_column, pct, sample_evenly,  # noqa: E402
                             sample_portfolio, split_cells)

from helpers import exchange_days, held_every_day


@pytest.fixture(scope="module")
def portfolio():
    return sample_portfolio(n_stocks=12, n_bonds=3)


def parse_pct(text):
    return float(text.rstrip("%")) / 100


@pytest.fixture
def printed(capsys):
    market = tivorac.current_market()
    no_industry = market.notes["stock_roles"]["no_industry"]
    days = exchange_days("2024-01-02", "2024-03-29")
    holdings = [("000001.XSHE", "stock", 0.3), ("000002.XSHE", "stock", 0.2), (no_industry, "stock", 0.4),
                ("CNY", "cash", 0.1)]
    weights = held_every_day(days, holdings)
    checks = Checks("Brinson")
    brinson.report("Brinson report against a stock index", weights, brinson.INDEX_BENCHMARK, "sws", 5, "t", checks)
    return capsys.readouterr().out.splitlines(), no_industry, checks


def test_report_fits_80_columns_and_adds_up(printed):
    lines, no_industry, checks = printed
    assert [line for line in lines if display_width(line) > 80] == []

    summary = next(line for line in lines if "Active return" in line).split()
    active = parse_pct(summary[-1])
    start = next(i for i, line in enumerate(lines) if "Port wt" in line) + 2
    end = next(i for i in range(start, len(lines)) if lines[i].strip().startswith("---"))
    rows = [line.split() for line in lines[start:end]]
    total = lines[end + 1].split()
    assert rows[-1][0] == "unclassified" and total[0] == "Total"
    # Weights and active returns over the rows (unclassified included) add up to the total.
    assert sum(parse_pct(r[1]) for r in rows) == pytest.approx(parse_pct(total[1]), abs=6e-4)
    assert sum(parse_pct(r[3 if r[0] == "unclassified" else 5]) for r in rows) == pytest.approx(active, abs=2e-4)
    assert parse_pct(total[5]) == pytest.approx(active, abs=1e-4)
    # The stock without industry is 40% of the portfolio: it is the unclassified weight.
    assert parse_pct(rows[-1][1]) == pytest.approx(0.4, abs=1e-4)
    named = [line for line in lines if line.strip().startswith("In no industry of sws")]
    assert len(named) == 1 and "%s 40.00%%" % no_industry in named[0]
    assert checks.count > 0 and checks.gaps == []


def test_tree_values_align_and_trend_ends_on_the_last_day(printed):
    lines, _, _ = printed
    start = lines.index("Return decomposition by asset category") + 1
    tree = lines[start:lines.index("", start)]
    assert len({display_width(line) for line in tree}) == 1      # CJK labels count two cells
    trend = lines[lines.index("Income trend") + 3:]
    # The weights of the last close earn on the next trading day, the period's last.
    assert trend[4].split()[0] == str(tivorac.get_next_trading_date("2024-03-29").date())


@pytest.mark.parametrize("n, expected", [(3, [0, 4, 9]), (1, [9]), (20, list(range(10))), (0, [])])
def test_sample_evenly_spans_the_period(n, expected):
    assert sample_evenly(list(range(10)), n) == expected


def test_percentages_have_one_precision():
    assert [pct(v) for v in (0.123456, -0.00001, None, float("nan"))] == ["12.35%", "0.00%", "-", "-"]


@pytest.mark.parametrize("standard", BrinsonStandard.members())
def test_section_fits_80_columns_under_every_standard(standard, portfolio, capsys):
    ctx = Context(weights=portfolio, args=SimpleNamespace(standard=standard, trend_points=3))
    brinson.run(ctx)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if display_width(line) > 80] == []
    # Each report prints the tracking error its legend speaks of; the risk totals add up to it.
    printed = [line for line in lines if line.startswith("  Tracking error ")]
    assert len(printed) == 2 and all(line.split()[2].endswith("%") for line in printed)
    totals = [line.split() for line in lines if line.startswith("  Total ")]
    for line, total in zip(printed, totals):
        assert parse_pct(line.split()[2]) == pytest.approx(parse_pct(total[-2]) + parse_pct(total[-1]), abs=1.1e-4)
    assert all(checks.gaps == [] for checks in ctx.all_checks)


@pytest.mark.parametrize("text, width, pieces", [
    ("信息传输、软件和信息技术服务业", 22, ["信息传输、", "软件和信息技术服务业"]),
    ("水利、环境和公共设施管理业", 22, ["水利、", "环境和公共设施管理业"]),
    ("银行", 22, ["银行"]),
    ("abcdefghij", 6, ["abcdef", "ghij"]),
])
def test_long_names_fold_within_the_width(text, width, pieces):
    assert split_cells(text, width, width - 2) == pieces
    folded = fold_first_column([[text, "1.00%"], None], width)
    assert [row[0].strip() for row in folded[:-1]] == pieces and folded[0][1] == "1.00%" and folded[-1] is None
    assert all(display_width(row[0]) <= width for row in folded[:-1])
