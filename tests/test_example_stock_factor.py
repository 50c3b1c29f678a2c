"""The stock factor section of the main job's report, on the small sample market: it fits 80
columns, and the linked terms add up to each side's compounded return."""
import os
import sys
from types import SimpleNamespace

import pandas as pd

import tivorac

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

from sections import stock_factor  # noqa: E402
from sections.common import Context, display_width  # noqa: E402


def test_section_fits_80_columns_and_adds_up(capsys):
    days = pd.DatetimeIndex(tivorac.get_trading_dates("2024-01-02", "2024-03-28"), name="date")
    holdings = [("000003.XSHE", "stock", 0.3), ("600000.XSHG", "stock", 0.3), ("000002.XSHE", "stock", 0.2),
                ("CNY", "cash", 0.2)]
    index = pd.MultiIndex.from_tuples([(d, i, t) for d in days for i, t, _ in holdings],
                                      names=["date", "order_book_id", "asset_type"])
    weights = pd.Series([w for _ in days for _, _, w in holdings], index=index, name="weight")
    ctx = Context(args=SimpleNamespace(store=None), weights=weights)
    stock_factor.run(ctx)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if display_width(line) > 80] == []
    assert any(line.startswith("specific_return") for line in lines)
    # Both models' linked terms add up to each side's compounded return and to the active one.
    (checks,) = ctx.all_checks
    assert checks.count == 6 and checks.gaps == []
    assert any(line.startswith("  V2 portfolio") for line in lines)
