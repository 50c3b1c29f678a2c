"""The stock factor section of the main job's report, on the small sample market: it fits 80
columns, and the linked terms add up to each side's compounded return."""
import os
import sys
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

from sections import stock_factor  # noqa: E402
from sections.common import Context, display_width  # noqa: E402

from helpers import exchange_days, held_every_day


def test_section_fits_80_columns_and_adds_up(capsys):
    days = exchange_days("2024-01-02", "2024-03-28")
    holdings = [("000003.XSHE", "stock", 0.3), ("600000.XSHG", "stock", 0.3), ("000002.XSHE", "stock", 0.2),
                ("CNY", "cash", 0.2)]
    weights = held_every_day(days, holdings)
    ctx = Context(args=SimpleNamespace(store=None), weights=weights)
    stock_factor.run(ctx)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if display_width(line) > 80] == []
    assert any(line.startswith("specific_return") for line in lines)
    # Both models' linked terms add up to each side's compounded return and to the active one.
    (checks,) = ctx.all_checks
    assert checks.count == 6 and checks.gaps == []
    assert any(line.startswith("  V2 portfolio") for line in lines)
