"""Shared pieces of the report's sections: the sample portfolio and number formats."""
import numpy as np
import pandas as pd

import tivorac
from corvane.namesets import AssetType


def sample_portfolio(seed=7, n_stocks=36, n_bonds=6):
    """Holding weights by date (date, order_book_id, asset_type) at each close.

    Stocks take about 70% (most of them index constituents, a few outside the index),
    bonds 22% and cash ("CNY") the remainder; target weights are reset on the first
    trading day of each month and drift with the holdings' returns in between.
    """
    market = tivorac.current_market()
    rng = np.random.default_rng(seed)
    # Held at each close but the last one, whose weights would earn after the market's end.
    days = pd.DatetimeIndex(tivorac.get_trading_dates(market.start, market.end)[:-1], name="date")
    weights = market.tables["index_weights"]
    members = weights.loc[weights["index_id"] == "000300.XSHG", "order_book_id"].unique()
    stocks_all = market.tables["instruments"].query("type == 'CS' and asset_type == 'stock'")["order_book_id"]
    outside = np.setdiff1d(stocks_all, members)
    n_outside = min(len(outside), n_stocks // 6)
    stocks = list(rng.choice(members, n_stocks - n_outside, replace=False))
    stocks += list(rng.choice(outside, n_outside, replace=False))
    bonds = list(rng.choice(market.tables["bonds"]["order_book_id"], n_bonds, replace=False))
    ids = stocks + bonds + ["CNY"]
    types = [AssetType.STOCK] * len(stocks) + [AssetType.BOND] * len(bonds) + [AssetType.CASH]

    returns = market.quote_matrix("return").reindex(index=days, columns=ids).fillna(0.0).to_numpy()
    month = days.to_period("M")
    target = None
    held = np.empty((len(days), len(ids)))
    for t in range(len(days)):
        if t == 0 or month[t] != month[t - 1]:
            target = np.concatenate([0.70 * rng.dirichlet(np.ones(len(stocks))),
                                     0.22 * rng.dirichlet(np.ones(len(bonds))), [0.08]])
            held[t] = target
        else:
            grown = held[t - 1] * (1 + returns[t])
            held[t] = grown / grown.sum()
    index = pd.MultiIndex.from_arrays(
        [np.repeat(days, len(ids)), np.tile(ids, len(days)), np.tile(types, len(days))],
        names=["date", "order_book_id", "asset_type"])
    return pd.Series(held.ravel(), index=index, name="weight")


def pct(value, digits=3):
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return "-"
    shown = round(100 * value, digits)
    return "%.*f%%" % (digits, shown if shown != 0 else 0.0)  # no "-0.000%"
