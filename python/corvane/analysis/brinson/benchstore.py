"""Industry weights and returns of a benchmark index, per analysis date.

The index is held like a portfolio: the constituent weights of the trading day before
each analysis date earn the constituents' returns of that date (the same pairing as the
portfolio's virtual holdings), and the holding is classed by industry with the system's
own classification.  Nothing is cached: every call reads the weights and returns again.
"""

import numpy as np
import pandas as pd

from corvane.analysis.benchmark import get_benchmark_weights
from corvane.analysis.classification import classify_by_industry
from corvane.exceptions import MissingData
from corvane.marketdata import daily_return_data
from corvane.namesets import AssetType, BenchmarkType
from corvane.utils.pandas_util import shift1_by_trading_date

# Daily-return getter of each asset type an index holds.
_RETURN_GETTERS = {
    AssetType.STOCK: "get_equity_daily_returns",
    AssetType.BOND: "get_bond_daily_returns",
}


def _earning_weights(index_id, dates):
    """The index's weights as a holding series on the earning dates: the weights of the
    trading day before each date, relabelled with that date."""
    weight_dates = shift1_by_trading_date(dates, right=False)
    weights = get_benchmark_weights(BenchmarkType.INDEX, index_id, pd.DatetimeIndex(weight_dates.unique()))
    if weights.empty:
        return weights
    held = weights.rename("weight").reset_index()
    pairs = pd.DataFrame({"date": np.asarray(weight_dates), "earning_date": np.asarray(dates)})
    held = pairs.merge(held, on="date", how="inner", sort=False)
    index = pd.MultiIndex.from_arrays([held["earning_date"], held["order_book_id"], held["asset_type"]],
                                      names=["date", "order_book_id", "asset_type"])
    return pd.Series(held["weight"].to_numpy(), index=index, name="weight")


def _holding_returns(weights, dates):
    """Each holding's daily return of its earning date, on the index of ``weights``."""
    values = np.full(len(weights), np.nan)
    asset_types = weights.index.get_level_values("asset_type")
    earning = weights.index.get_level_values("date")
    ids = weights.index.get_level_values("order_book_id")
    for asset_type in pd.unique(asset_types):
        rows = np.flatnonzero(asset_types == asset_type)
        getter = getattr(daily_return_data, _RETURN_GETTERS.get(asset_type, "get_daily_returns"))
        type_ids = pd.unique(ids[rows])
        table = getter(list(type_ids), dates)
        at_date = table.index.get_indexer(earning[rows])
        at_id = pd.Index(table.columns).get_indexer(ids[rows])
        found = (at_date >= 0) & (at_id >= 0)
        values[rows[found]] = table.to_numpy(dtype="float64")[at_date[found], at_id[found]]
    return pd.Series(values, index=weights.index, name="return")


def get_index_industry_weight_and_return(index_id, dates, standard):
    """(industry weights, industry returns) of the index ``index_id`` on ``dates``.

    Two DataFrames indexed by ``dates`` with one column per industry label of ``standard``
    (the class frames of ``classify_by_industry``): the summed weight of the constituents
    of each industry and their weight-averaged return of the day, 0.0 where the index holds
    no constituent of the industry.  An index without any weights over the dates (an id the
    market data do not know) raises ``MissingData`` naming it and the span: industry frames
    without columns would read as a benchmark that holds and earns nothing.
    """
    dates = pd.DatetimeIndex(dates)
    if dates.name is None:
        dates = dates.rename("date")
    weights = _earning_weights(index_id, dates)
    if weights.empty:
        if len(dates) == 0:
            empty = pd.DataFrame(index=dates, dtype="float64")
            return empty, empty.copy()
        raise MissingData("指数成分权重", [index_id], dates)
    returns = _holding_returns(weights, dates)
    return classify_by_industry(weights, returns, dates, standard)
