"""Virtual holdings and BookYield members: native module against a plain pandas formulation.

300 stocks x 250 days of the realistic sample market. Both sides use the same market-data
getters; the figures include their time (printed separately).

    python benchmarks/bench_bookyield.py
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time, peak_memory, row  # noqa: E402

import tivorac  # noqa: E402
from corvane.analysis import bookyield  # noqa: E402
from corvane.marketdata import daily_return_data  # noqa: E402
from corvane.utils.pandas_util import shift1_by_trading_date  # noqa: E402


def sample_weights(n_stocks=300, n_days=250):
    market = tivorac.current_market()
    ins = market.tables["instruments"]
    stocks = ins.loc[ins["asset_type"] == "stock", "order_book_id"].tolist()[:n_stocks]
    days = pd.DatetimeIndex(tivorac.get_trading_dates(market.start, market.end))[:n_days]
    rng = np.random.default_rng(3)
    w = rng.dirichlet(np.ones(len(stocks)), len(days)).ravel()
    index = pd.MultiIndex.from_product([days, stocks, ["stock"]], names=["date", "order_book_id", "asset_type"])
    return pd.Series(w, index=index, name="weight")


def pandas_virtual_holding(daily_weights):
    """The same pairing written with pandas operations only (equity group)."""
    sel = daily_weights.loc[pd.IndexSlice[:, :, ["stock"]]].copy()
    sel.index = sel.index.remove_unused_levels()
    level = sel.index.levels[0]
    sel.index = sel.index.set_levels(shift1_by_trading_date(level), level="date")
    dates = sel.index.get_level_values("date").unique().sort_values()
    ids = sel.index.get_level_values("order_book_id").unique()
    answer = daily_return_data.get_equity_daily_returns(ids, dates)
    stacked = answer.stack(dropna=False)
    pairs = pd.MultiIndex.from_arrays([sel.index.get_level_values(0), sel.index.get_level_values(1)])
    returns = pd.Series(stacked.loc[pairs].values, index=sel.index)
    return pd.concat([sel.rename("weight"), returns.rename("return")], axis=1).sort_index()


def pandas_members(frame, ratio):
    w, r = frame["weight"], frame["return"]
    no_lev = w.mul(1 / ratio, level="date")
    daily = (r * no_lev).groupby(level="date").sum()
    return no_lev, daily


def main():
    tivorac.use_sample_market("realistic")
    weights = sample_weights()
    print("Virtual holdings and BookYield members, %d holdings (best of 5)" % len(weights))
    native = bookyield.prepare_virtual_holding(weights)
    reference = pandas_virtual_holding(weights)
    assert np.allclose(native.values, reference.values, equal_nan=True)

    days = weights.index.get_level_values("date").unique()
    t_data = best_time(lambda: daily_return_data.get_equity_daily_returns(
        weights.index.get_level_values(1).unique(), shift1_by_trading_date(days)), 5, 1)
    t_shift = best_time(lambda: shift1_by_trading_date(days), 5, 1)
    print("  of which the stand-ins' data access: returns %.1f ms, calendar shift %.1f ms (both sides)"
          % (t_data * 1e3, t_shift * 1e3))
    row("prepare_virtual_holding", best_time(lambda: bookyield.prepare_virtual_holding(weights), 5, 1),
        best_time(lambda: pandas_virtual_holding(weights), 5, 1), 3)
    row("  same, data access excluded",
        best_time(lambda: bookyield.prepare_virtual_holding(weights), 5, 1) - t_data - t_shift,
        best_time(lambda: pandas_virtual_holding(weights), 5, 1) - t_data - t_shift, 3)

    daily = pd.Series(0.0, index=native.index.get_level_values("date").unique())

    def book_only():
        book = bookyield.BookYield.__new__(bookyield.BookYield)
        book.portfolio_virtual_holdings = native
        book.shifted_leverage_ratio = ratio_dated
        book.portfolio_daily_return = daily
        return book.shifted_asset_weight_no_leverage, book.portfolio_holding_return_no_leverage

    ratio_dated = pd.Series(np.linspace(1.0, 1.5, len(daily)), index=daily.index)
    a, b = book_only()
    ra, rb = pandas_members(native, ratio_dated)
    assert np.allclose(a.values, ra.values) and np.allclose(b.values, rb.reindex(daily.index).values)
    t_members = best_time(book_only, 5)
    t_members_ref = best_time(lambda: pandas_members(native, ratio_dated), 5)
    row("BookYield de-levered weights + holding return", t_members, t_members_ref)
    row("prepare_virtual_holding + BookYield members",
        best_time(lambda: bookyield.prepare_virtual_holding(weights), 5, 1) + t_members,
        best_time(lambda: pandas_virtual_holding(weights), 5, 1) + t_members_ref, 3)
    print("peak memory: native prepare %.1f MB, pandas prepare %.1f MB"
          % (peak_memory(lambda: bookyield.prepare_virtual_holding(weights)) / 2**20,
             peak_memory(lambda: pandas_virtual_holding(weights)) / 2**20))


if __name__ == "__main__":
    main()
