"""Hedging attribution: native get_daily_hedging_attribution and equity_lookthru against a
plain pandas formulation of the same work.

    python benchmarks/bench_hedging.py [--sizes [--repeat N] [--before FOLDER [--rounds N]]]

The holding, on the realistic sample market: the 300 constituents of "000300.XSHG" with
their index weights times 0.9, cash 0.1 and short positions in the four index futures (two
contracts on each of "000300.XSHG" and "000905.XSHG") for 80% of the stock weight, on 250
earning days; returns and prices are the market's. The pandas formulation is the one a
pandas user would write: the price split as whole-table arithmetic, the long and short sums
as one stacked look-up and a group-by, the stocks' weight x return as an aligned product and
a group-by, the exposures as group-bys and the coefficients vectorised with numpy.where.

The look-through of that holding is timed with the data access apart: the constituent weights
are fetched once beforehand and served from memory to both formulations.

Time: best of 7 calls. Memory: peak bytes allocated through Python's allocators during one
call (tracemalloc) and the rise of the peak resident size (VmHWM) over the size before the
call, each formulation measured in a fresh process. Scaling: times at 62, 125 and 250 days
(the cost grows with stocks x days).

--sizes: the attribution with and without look-through on a synthetic holding of 300 stocks,
cash and four index futures over 40, 160 and 640 days, each call side by side with the pandas
formulation in interleaved rounds (best times, the ratio and its range over the rounds). With
--before, a folder holding an earlier build's corvane package tree, both builds run in child
processes in turn and each row gives both builds' times.
"""
import os
import subprocess
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _pandas import every_cell, stacked  # noqa: E402
from _before import record, report_results, run_part, use_build_of_environment  # noqa: E402

use_build_of_environment()

from _timing import best_time, peak_memory, resident_rise, rounds_alternating, spread_row  # noqa: E402

import tivorac  # noqa: E402
from corvane.analysis.hedging import lookthru  # noqa: E402
from corvane.analysis.hedging.hedging import get_daily_hedging_attribution  # noqa: E402
from corvane.marketdata import index_weight_data  # noqa: E402
from corvane.namesets import AssetType  # noqa: E402
from corvane.utils.pandas_util import append_level_in_multi_index  # noqa: E402

STOCK = AssetType.STOCK


def make_case(days=250):
    market = tivorac.use_sample_market("realistic")
    dates = pd.DatetimeIndex(tivorac.get_trading_dates(market.start, market.end)[1:days + 1], name="date")
    rows = market.instrument_rows()
    futures = sorted(f for f in rows.index[rows["type"] == "Future"]
                     if rows.at[f, "underlying_order_book_id"] in ("000300.XSHG", "000905.XSHG"))
    index_map = {f: rows.at[f, "underlying_order_book_id"] for f in futures}
    constituents = index_weight_data.get_stock_index_weight("000300.XSHG", dates).fillna(0.0)
    stocks = list(constituents.columns)

    stock_w = stacked(constituents.mul(0.9))
    stock_w = stock_w[stock_w > 0]
    stock_w.index = append_level_in_multi_index(stock_w.index, "asset_type", STOCK)
    cash = pd.Series(0.1, index=pd.MultiIndex.from_product([dates, ["CNY"], [AssetType.CASH]]))
    hedge = pd.Series(np.tile([-0.25, -0.15, -0.2, -0.12], len(dates)),
                      index=pd.MultiIndex.from_product([dates, futures, [AssetType.FUTURES]]))
    weights = pd.concat([stock_w, cash, hedge]).sort_index()
    weights.index.names = ["date", "order_book_id", "asset_type"]

    start = tivorac.get_previous_trading_date(dates[0])
    closes = tivorac.get_price(stocks + ["CNY"] + futures, start, dates[-1], fields="close")
    day_returns = every_cell(closes.ffill().pct_change())  # padded on every pandas, as pandas 1.5 pads
    pairs = pd.MultiIndex.from_arrays([weights.index.get_level_values(0), weights.index.get_level_values(1)])
    returns = pd.Series(day_returns.reindex(pairs).values, index=weights.index)
    holding = (weights * returns).groupby(level="date").sum()
    prices = tivorac.get_price(futures + sorted(set(index_map.values())), start, dates[-1], fields="close")
    return weights, returns, prices, holding, index_map


def synthetic_case(days, n_stocks=300, seed=7):
    """The benchmark holding without the sample market: 300 stocks (a few absent on some
    days), cash and short positions in two futures on each of two indexes, random prices."""
    rng = np.random.default_rng(seed)
    all_dates = pd.DatetimeIndex(pd.bdate_range("2019-01-02", periods=days + 1).values, name="date")
    dates = all_dates[1:]
    stocks = ["%06d.XSHE" % (i + 1) for i in range(n_stocks)]
    futures = ["IC2001", "IC2002", "IF2001", "IF2002"]
    index_map = {"IC2001": "000905.XSHG", "IC2002": "000905.XSHG", "IF2001": "000300.XSHG", "IF2002": "000300.XSHG"}
    held = rng.uniform(size=(days, n_stocks)) > 0.03
    w = rng.uniform(0.5, 1.5, (days, n_stocks)) * held
    w = w / w.sum(axis=1, keepdims=True) * 0.9
    day_i, stock_i = np.nonzero(held)
    stock_w = pd.Series(w[day_i, stock_i], index=pd.MultiIndex.from_arrays(
        [dates[day_i], np.array(stocks, dtype=object)[stock_i], [STOCK] * len(day_i)]))
    cash = pd.Series(0.1, index=pd.MultiIndex.from_product([dates, ["CNY"], [AssetType.CASH]]))
    hedge = pd.Series(np.tile([-0.2, -0.12, -0.25, -0.15], days),
                      index=pd.MultiIndex.from_product([dates, futures, [AssetType.FUTURES]]))
    weights = pd.concat([stock_w, cash, hedge]).sort_index()
    weights.index.names = ["date", "order_book_id", "asset_type"]
    returns = pd.Series(rng.normal(0.0003, 0.02, len(weights)), index=weights.index)
    returns[weights.index.get_level_values(2) == AssetType.CASH] = 0.0
    holding = (weights * returns).groupby(level="date").sum()
    names = futures + ["000300.XSHG", "000905.XSHG"]
    prices = pd.DataFrame(4000 * np.exp(np.cumsum(rng.normal(0, 0.015, (days + 1, len(names))), axis=0)),
                          index=all_dates, columns=names)
    return weights, returns, prices, holding, index_map


def bench_sizes(repeat):
    print("Hedging attribution by size: 300 stocks, cash and 4 index futures, synthetic prices; %d cores" % os.cpu_count())
    for days in (40, 160, 640):
        weights, returns, prices, holding, index_map = synthetic_case(days)
        for flag in (False, True):
            native = lambda: get_daily_hedging_attribution(weights, returns, prices, holding, index_map, flag)
            lean = lambda: pandas_attribution(weights, returns, prices, holding, index_map, flag)
            got, expected = native(), lean()
            assert list(got.columns) == list(expected.columns) and got.index.equals(expected.index)
            assert np.allclose(got.values, expected.values, rtol=1e-10, atol=1e-14)
            label = "attribution%s, 300 stocks x %d days" % (", look-through" if flag else "", days)
            times = rounds_alternating([native, lean], repeat)
            spread_row(label, times[0], times[1], 5)
            record(label, times[0], times[1])
    report_results()


# ----------------------------------------------------------------- pandas formulation

def pandas_gainsplit(asset_weight, asset_prices, underlying_prices, mapping):
    dates = asset_weight.index.get_level_values(0).unique().sort_values()
    underlying_prices = underlying_prices.loc[:, ~underlying_prices.columns.duplicated()]
    under = underlying_prices[[mapping[c] for c in asset_prices.columns]].set_axis(asset_prices.columns, axis=1)
    previous = asset_prices.shift().iloc[1:]
    residual_return = (asset_prices - under).diff().iloc[1:] / previous
    underlying_return = stacked(under.diff().iloc[1:] / previous)
    daily_residual = (asset_weight.unstack(fill_value=0.0) * residual_return).fillna(0.0).sort_index(axis=1)

    def side(w):
        if w.empty:
            return pd.Series(0.0, index=dates)
        return (w * underlying_return.loc[w.index]).groupby(level=0).sum().reindex(dates, fill_value=0.0)

    return daily_residual, side(asset_weight[asset_weight >= 0]), side(asset_weight[asset_weight < 0])


def pandas_attribution(weights, returns, asset_prices, holding, underlying_map, lookthru_flag):
    decomposed = [k for k, u in underlying_map.items() if u in asset_prices.columns]
    if not decomposed:
        return holding.to_frame("other").rename_axis("date")
    ids = weights.index.get_level_values(1)
    residual, long_side, short_side = pandas_gainsplit(
        weights[ids.isin(decomposed)].droplevel(2), asset_prices[decomposed],
        asset_prices[[underlying_map[k] for k in decomposed]], underlying_map)
    if (weights.index.get_level_values(2) == STOCK).any():
        stock = (weights.xs(STOCK, level=2) * returns.xs(STOCK, level=2)).groupby(level="date").sum()
        dates = long_side.index.union(stock.index)
        long_side = long_side.reindex(dates, fill_value=0.0) + stock.reindex(dates, fill_value=0.0)
    if lookthru_flag:
        dates = long_side.index.union(short_side.index)
        alpha = (long_side.reindex(dates, fill_value=0.0) + short_side.reindex(dates, fill_value=0.0)).to_frame(
            "alpha_return")
    else:
        by_date = holding.index
        long_w = weights[weights >= 0].groupby(level="date").sum().reindex(by_date, fill_value=0.0)
        short_w = weights[weights < 0].groupby(level="date").sum().reindex(by_date, fill_value=0.0)
        ratio = (long_w / short_w.abs()).loc[long_side.index].values
        with np.errstate(divide="ignore", invalid="ignore"):
            hedged = ratio >= 1.0
            long_alpha = np.where(hedged, 1.0 / ratio, 1.0)
            long_timing = np.where(hedged, 1.0 - 1.0 / ratio, 0.0)
            short_alpha = np.where(hedged, 1.0, ratio)
            short_timing = np.where(hedged, 0.0, 1.0 - ratio)
        short_side = short_side.reindex(long_side.index, fill_value=0.0)
        alpha = pd.DataFrame({"alpha_return": long_side * long_alpha + short_side * short_alpha,
                              "market_timing_return": long_side * long_timing + short_side * short_timing})
    explained = residual.sum(axis=1).reindex(holding.index).fillna(0.0)
    attributed = alpha.sum(axis=1).reindex(holding.index).fillna(0.0)
    other = (holding - explained - attributed).rename("other_return")
    return pd.concat([residual, alpha, other], axis=1).reindex(holding.index).fillna(0.0)


def pandas_lookthru(weights, underlying_map, get_asset_type, get_weights):
    dates = weights.index.get_level_values("date").unique().sort_values()
    pieces = []
    for held, index_id in underlying_map.items():
        if get_asset_type(index_id) != AssetType.INDEX:
            raise AssertionError(index_id)
        w = weights.xs(held, level="order_book_id").groupby(level="date").sum()
        index_weight = get_weights(index_id, dates)
        piece = stacked(index_weight.mul(w, axis=0).loc[w.index.intersection(index_weight.index)])
        piece.index.names = ["date", "order_book_id"]
        piece.index = append_level_in_multi_index(piece.index, "asset_type", STOCK)
        pieces.append(piece)
    types = weights.index.get_level_values("asset_type")
    if (types == STOCK).any():
        pieces.append(weights[types == STOCK])
    if not pieces:
        return None
    return pd.concat(pieces).groupby(level=[0, 1, 2]).sum().sort_index()


# ----------------------------------------------------------------- measurement

def served_weights(index_map, dates):
    """Constituent weights fetched once, served from memory (the data access kept apart)."""
    tables = {i: index_weight_data.get_stock_index_weight(i, dates) for i in set(index_map.values())}
    return (lambda order_book_id: AssetType.INDEX), (lambda index_id, _dates: tables[index_id])


def calls(case):
    weights, returns, prices, holding, index_map = case
    dates = holding.index
    get_type, get_weights = served_weights(index_map, dates)
    lookthru.instruments_data = type("Served", (), {"get_asset_type": staticmethod(get_type)})
    lookthru.index_weight_data = type("Served", (), {"get_stock_index_weight": staticmethod(get_weights)})
    return {
        "attribution": (lambda: get_daily_hedging_attribution(weights, returns, prices, holding, index_map, False),
                        lambda: pandas_attribution(weights, returns, prices, holding, index_map, False)),
        "attribution, look-through": (
            lambda: get_daily_hedging_attribution(weights, returns, prices, holding, index_map, True),
            lambda: pandas_attribution(weights, returns, prices, holding, index_map, True)),
        "equity_lookthru": (lambda: lookthru.equity_lookthru(weights, index_map),
                            lambda: pandas_lookthru(weights, index_map, get_type, get_weights)),
    }


def vmhwm_rise(which, side):
    """Rise of the peak resident size (bytes) over the resident size before one call, or None.
    The modules are loaded and the case built before; the call is the process's first one."""
    return resident_rise(calls(make_case())[which][0 if side == "native" else 1])

def fresh_rss(which, side):
    out = subprocess.run([sys.executable, __file__, "--vmhwm", which, side], capture_output=True, text=True)
    value = out.stdout.strip().splitlines()[-1] if out.returncode == 0 and out.stdout.strip() else "None"
    return None if value == "None" else int(value)


def main():
    if "--sizes" in sys.argv:
        run_part(__file__, "--sizes", bench_sizes)
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--vmhwm":
        print(vmhwm_rise(sys.argv[2], sys.argv[3]))
        return
    case = make_case()
    weights = case[0]
    fns = calls(case)
    for name, (native, reference) in fns.items():
        got, expected = native(), reference()
        if isinstance(got, pd.DataFrame):
            assert list(got.columns) == list(expected.columns) and got.index.equals(expected.index)
        else:
            assert got.index.equals(expected.index)
        assert np.allclose(got.values, expected.values, rtol=1e-10, atol=1e-14), name

    n_stocks = weights.xs(STOCK, level="asset_type").index.get_level_values("order_book_id").nunique()
    print("Hedging attribution: %d stocks, cash and %d index futures over %d days, %d holding rows; %d cores"
          % (n_stocks, len(case[4]), len(case[3]), len(weights), os.cpu_count()))
    for name, (native, reference) in fns.items():
        t_native = best_time(native, repeat=7, number=1)
        t_ref = best_time(reference, repeat=7, number=1)
        ratio = t_ref / t_native
        target = "" if name == "equity_lookthru" else "   target >= 3x: %s" % ("met" if ratio >= 3 else "MISSED")
        print("  %-26s time  native %8.2f ms   pandas %8.2f ms   speed-up %5.1fx%s"
              % (name, t_native * 1e3, t_ref * 1e3, ratio, target))
        m_native, m_ref = peak_memory(native), peak_memory(reference)
        print("  %-26s peak  native %8.2f MB   pandas %8.2f MB   (tracemalloc)" % ("", m_native / 2**20, m_ref / 2**20))
        r_native, r_ref = fresh_rss(name, "native"), fresh_rss(name, "pandas")
        if r_native is not None and r_ref is not None:
            print("  %-26s peak  native %8.2f MB   pandas %8.2f MB   (VmHWM rise, fresh process)"
                  % ("", r_native / 2**20, r_ref / 2**20))

    print("Scaling (stocks x days):")
    for days in (62, 125, 250):
        fns = calls(make_case(days))
        times = ["%s native %7.2f ms / pandas %7.2f ms" % (name, best_time(n, repeat=5, number=1) * 1e3,
                                                          best_time(r, repeat=5, number=1) * 1e3)
                 for name, (n, r) in fns.items() if name != "attribution, look-through"]
        print("  %3d days: %s" % (days, ";  ".join(times)))


if __name__ == "__main__":
    main()
