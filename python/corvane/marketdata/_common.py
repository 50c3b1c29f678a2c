"""Shared helpers of the market-data modules."""

from typing import List

import pandas as pd

import tivorac


def market():
    return tivorac.current_market()


def id_list(order_book_ids) -> List[str]:
    if isinstance(order_book_ids, str):
        return [order_book_ids]
    return [str(v) for v in order_book_ids]


def date_index(dates) -> pd.DatetimeIndex:
    """The requested days as midnight timestamps, in the requested order."""
    if isinstance(dates, (str, pd.Timestamp)) or not hasattr(dates, "__iter__"):
        dates = [dates]
    if isinstance(dates, pd.DatetimeIndex) and dates.tz is None:
        idx = pd.DatetimeIndex(dates.values)  # no round trip through Timestamps
    else:
        idx = pd.DatetimeIndex(pd.to_datetime(list(dates)))
    if idx.tz is not None:
        idx = idx.tz_localize(None)
    return idx.normalize()
