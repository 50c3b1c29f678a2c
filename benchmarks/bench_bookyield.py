"""Virtual holdings and BookYield members: native module against a lean pandas formulation.

300 stocks x 250 days of the realistic sample market, alone and with 10 bonds and a cash
account added. Both sides make the same data-client requests (one return getter call per
asset-type group with the group's ids and earning dates, one calendar shift of its holding
dates); their time is measured on its own and printed next to the totals.

The pandas side is what a pandas expert would write: per asset-type group one boolean
selection, the date level relabelled through its distinct values, one positional look-up
of every row on the wide return table (`get_indexer` on its rows and on its columns), then
one concat and one sort of the whole frame.

    python benchmarks/bench_bookyield.py
"""
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time, best_times_alternating, peak_memory, row  # noqa: E402

import tivorac  # noqa: E402
from corvane.analysis import bookyield  # noqa: E402
from corvane.namesets import AssetType  # noqa: E402
from corvane.utils.pandas_util import shift1_by_trading_date  # noqa: E402


def sample_weights(n_stocks=300, n_days=250, n_bonds=0, cash=False):
    """Weights at the closes of `n_days` days: `n_stocks` stocks, `n_bonds` bonds and cash."""
    market = tivorac.current_market()
    ins = market.tables["instruments"]
    ids = ins.loc[ins["asset_type"] == "stock", "order_book_id"].tolist()[:n_stocks]
    types = [AssetType.STOCK] * len(ids)
    bonds = ins.loc[ins["asset_type"] == "bond", "order_book_id"].tolist()[:n_bonds]
    ids, types = ids + bonds, types + [AssetType.BOND] * len(bonds)
    if cash:
        ids, types = ids + ["CNY"], types + [AssetType.CASH]
    days = pd.DatetimeIndex(tivorac.get_trading_dates(market.start, market.end))[:n_days]
    rng = np.random.default_rng(3)
    w = rng.dirichlet(np.ones(len(ids)), len(days)).ravel()
    index = pd.MultiIndex.from_arrays([np.repeat(days, len(ids)), np.tile(ids, len(days)),
                                       np.tile(types, len(days))], names=["date", "order_book_id", "asset_type"])
    return pd.Series(w, index=index, name="weight").sort_index()


def pandas_virtual_holding(daily_weights, requests=None):
    """The virtual holdings with pandas operations only; `requests` collects the data calls."""
    types = daily_weights.index.get_level_values("asset_type")
    groups = [(list(t), getter) for t, getter in bookyield._virtual_holding_map]
    handled = {t for group, _ in groups for t in group}
    others = [t for t in types.unique() if t not in handled]
    if others:
        groups.append((others, lambda ids, dates: pd.DataFrame(0.0, index=dates, columns=ids)))
    indexes, weights, returns = [], [], []
    for group, getter in groups:
        held = daily_weights[types.isin(group)]
        if held.empty:
            continue
        index = held.index.remove_unused_levels()
        index = index.set_levels(shift1_by_trading_date(index.levels[0]), level="date")
        dates = index.levels[0]
        ids = index.get_level_values("order_book_id").unique()
        if requests is not None:
            requests.append((getter, ids, dates))
        answer = getter(ids, dates)
        rows = answer.index.get_indexer(index.get_level_values("date"))
        cols = answer.columns.get_indexer(index.get_level_values("order_book_id"))
        indexes.append(index)
        weights.append(held.to_numpy())
        returns.append(answer.to_numpy()[rows, cols])
    index = indexes[0].append(indexes[1:]) if len(indexes) > 1 else indexes[0]
    frame = pd.DataFrame({"weight": np.concatenate(weights), "return": np.concatenate(returns)}, index=index)
    return frame.sort_index()


def pandas_members(frame, ratio):
    w, r = frame["weight"], frame["return"]
    no_lev = w.div(ratio, level="date")
    daily = (r * no_lev).groupby(level="date").sum()
    return no_lev, daily


def compare_holding(label, weights):
    native = bookyield.prepare_virtual_holding(weights)
    requests = []
    reference = pandas_virtual_holding(weights, requests)
    pd.testing.assert_frame_equal(native, reference)

    def data_access():
        for getter, ids, dates in requests:
            shift1_by_trading_date(dates)
            getter(ids, dates)

    t_data, t_native, t_pandas = best_times_alternating(
        [data_access, lambda: bookyield.prepare_virtual_holding(weights), lambda: pandas_virtual_holding(weights)], 9)
    print("%s: %d rows, %d return requests; data access %.1f ms on both sides"
          % (label, len(weights), len(requests), t_data * 1e3))
    row("  prepare_virtual_holding", t_native, t_pandas, 3)
    row("  same, data access excluded", t_native - t_data, t_pandas - t_data)
    return native


def main():
    tivorac.use_sample_market("realistic")
    print("Virtual holdings (best of 9, the sides in turn), realistic sample market, 250 days")
    stocks = sample_weights()
    native = compare_holding("300 stocks", stocks)
    compare_holding("300 stocks + 10 bonds + cash", sample_weights(n_bonds=10, cash=True))

    daily = pd.Series(0.0, index=native.index.get_level_values("date").unique())
    ratio_dated = pd.Series(np.linspace(1.0, 1.5, len(daily)), index=daily.index)

    def book_only():
        book = bookyield.BookYield.__new__(bookyield.BookYield)
        book.portfolio_virtual_holdings = native
        book.shifted_leverage_ratio = ratio_dated
        book.portfolio_daily_return = daily
        return book.shifted_asset_weight_no_leverage, book.portfolio_holding_return_no_leverage

    a, b = book_only()
    ra, rb = pandas_members(native, ratio_dated)
    assert np.allclose(a.values, ra.values) and np.allclose(b.values, rb.reindex(daily.index).values)
    row("BookYield de-levered weights + holding return", best_time(book_only, 5),
        best_time(lambda: pandas_members(native, ratio_dated), 5))
    print("peak memory, 300 stocks: native prepare %.1f MB, pandas prepare %.1f MB"
          % (peak_memory(lambda: bookyield.prepare_virtual_holding(stocks)) / 2**20,
             peak_memory(lambda: pandas_virtual_holding(stocks)) / 2**20))


if __name__ == "__main__":
    main()
