"""Hedging attribution and look-through of a hedged portfolio on the small sample market."""
import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.hedging.hedging import get_daily_hedging_attribution
from corvane.analysis.hedging.lookthru import equity_lookthru, get_derivatives_underlying_index
from corvane.marketdata import index_weight_data
from corvane.namesets import AssetType

from helpers import exchange_days


def hedged_portfolio():
    """Stocks, cash, a bond, the four index futures (long and short), an unmapped commodity
    future; the last three days hold no futures. Returns (weights, returns, prices, map)."""
    market = tivorac.current_market()
    rows = market.instrument_rows()
    futures = list(rows.index[rows["type"] == "Future"])
    index_map = get_derivatives_underlying_index(futures)
    commodity = next(f for f in futures if getattr(tivorac.instruments(f), "product", None) == "Commodity")
    stocks = list(index_weight_data.get_stock_index_weight("000300.XSHG", [market.start]).columns[:5])
    bond = market.bond_rows().index[0]
    dates = exchange_days("2024-01-02", "2024-02-08")

    hedge = dict(zip(index_map, [-0.35, 0.10, -0.25, -0.15]))
    entries = []
    for k, date in enumerate(dates):
        entries += [(date, s, AssetType.STOCK, 0.15 + 0.01 * j) for j, s in enumerate(stocks)]
        entries += [(date, "CNY", AssetType.CASH, 0.1), (date, bond, AssetType.BOND, 0.1)]
        if k < len(dates) - 3:
            entries += [(date, f, AssetType.FUTURES, w) for f, w in hedge.items()]
            entries += [(date, commodity, AssetType.FUTURES, 0.05)]
    index = pd.MultiIndex.from_tuples([e[:3] for e in entries], names=["date", "order_book_id", "asset_type"])
    weights = pd.Series([e[3] for e in entries], index=index)

    quoted = tivorac.get_price(stocks + ["CNY"] + list(index_map) + [commodity],
                               tivorac.get_previous_trading_date(dates[0]), dates[-1], fields="close")
    price_returns = quoted.pct_change()
    ids = weights.index.get_level_values("order_book_id")
    day = weights.index.get_level_values("date")
    ret = np.array([price_returns.at[d, i] if i in price_returns.columns else 0.0002 for d, i in zip(day, ids)])
    returns = pd.Series(ret, index=index)
    prices = tivorac.get_price(list(index_map) + sorted(set(index_map.values())),
                               tivorac.get_previous_trading_date(dates[0]), dates[-1], fields="close")
    return weights, returns, prices, index_map


@pytest.mark.parametrize("lookthru", [False, True])
def test_rows_add_up_and_other_is_what_is_not_decomposed(lookthru):
    weights, returns, prices, index_map = hedged_portfolio()
    holding = (weights * returns).groupby(level="date").sum()
    out = get_daily_hedging_attribution(weights, returns, prices, holding, index_map, lookthru)

    assert list(out.columns[:4]) == sorted(index_map) and out.index.equals(holding.index)
    assert ("market_timing_return" in out.columns) is (not lookthru)
    assert np.abs(out.sum(axis=1) - holding).max() < 1e-12
    types = weights.index.get_level_values("asset_type")
    ids = weights.index.get_level_values("order_book_id")
    rest = (weights * returns)[(types != AssetType.STOCK) & ~ids.isin(list(index_map))]
    assert np.abs(out["other_return"] - rest.groupby(level="date").sum()).max() < 1e-12
    # the days without futures: no residual, the stocks' profit and loss fully attributed
    attributed = out.drop(columns=list(index_map) + ["other_return"]).sum(axis=1)
    assert (out.iloc[-3:, :4] == 0.0).all().all() and (attributed.iloc[-3:] != 0.0).all()


def test_lookthrough_sums():
    weights, _, _, index_map = hedged_portfolio()
    out = equity_lookthru(weights, index_map)
    dates = weights.index.get_level_values("date").unique()
    expected = weights.xs(AssetType.STOCK, level="asset_type").groupby(level="date").sum()
    for future, index_id in index_map.items():
        held = weights.xs(future, level="order_book_id").droplevel("asset_type")
        constituents = index_weight_data.get_stock_index_weight(index_id, dates).sum(axis=1)
        expected = expected.add(held * constituents, fill_value=0.0)
    assert np.abs(out.groupby(level="date").sum() - expected).max() < 1e-12
    assert out.index.is_monotonic_increasing and out.index.is_unique
