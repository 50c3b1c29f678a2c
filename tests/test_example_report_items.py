"""The report's own promises: a section named twice runs once, each section that reports
another portfolio than the header's says which, the hedging section has a legend and names
what it leaves out, the spread table's total row reads "total", the run exits 1 when its
own sums do not add up, and --help says what --store writes and deletes."""
import os
import sys

import pytest

import tivorac

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")
sys.path.insert(0, EXAMPLES)

import report  # noqa: E402
from sections import bond_factor, common  # noqa: E402


@pytest.fixture(scope="module")
def small_market(tmp_path_factory):
    folder = tmp_path_factory.mktemp("report") / "market"
    tivorac.save_market(tivorac.use_sample_market("small"), str(folder))
    return str(folder)


def test_a_section_named_twice_runs_once():
    assert report.parse_args(["--only", "hedging", "brinson", "hedging"]).only == ["hedging", "brinson"]


def test_help_says_what_the_store_option_writes_and_deletes(capsys, monkeypatch):
    monkeypatch.setenv(report.COMMAND_VARIABLE, "example.sh")
    with pytest.raises(SystemExit):
        report.parse_args(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert text.startswith("usage: example.sh ")
    assert ('database "corvane_report", collection "benchmark_factor", it first deletes the stored documents '
            'of 000300.XSHG, then saves the recomputed ones') in text


def test_the_spread_table_total_row_reads_total():
    node = {"portfolio_weight": 0.5, "benchmark_weight": 0.5, "allocation_return": 0.01,
            "selection_return": 0.0, "active_return": 0.01}
    lines = bond_factor.spread_lines([dict(node, classification="金融债"), dict(node, classification="汇总")], {})
    assert lines[-1].split()[0] == "total" and "汇总" not in "".join(lines)


def test_hedging_once_with_its_legend_and_sums_that_fail_give_exit_1(small_market, monkeypatch, capsys):
    monkeypatch.setattr(report, "can_run_beside", lambda: False)
    monkeypatch.setattr(common, "TOLERANCE", -1.0)   # no sum can pass
    assert report.main(["--market", small_market, "--only", "hedging", "hedging"]) == 1
    out = capsys.readouterr().out
    assert out.count("\nHedging attribution\n") == 1
    flat = " ".join(out.split())
    assert "Portfolio: the sample portfolio of the header without its bonds (" in flat
    assert "residual <future>: the future's weight times its return beyond its index's" in flat
    assert "Check: 2 of 2 sums do not add up:" in flat and "2 of 2 sums do not add up to their totals" in flat
