"""Where a holding meets the market: the held ids the market has no data for.

A holding of an id the market does not know, or held on a day after its last quote (before
its first), earns nothing that day: the analyses count no return for it, as for a missing
return. That is their rule and the results keep it; what this module adds is that such a gap
is said. ``warn_held_gaps`` logs one warning on the package logger ``corvane`` per id, naming
it and the days held without data. The virtual holdings of every analysis call it with the
holding; the bond factor attribution calls it with its bond holding and the valuations.
"""

import numpy as np
import pandas as pd

from corvane.logger import logger
from corvane.namesets import AssetType

from ._common import market

# Asset types whose returns the analyses read from the market's quotes (the other types
# take a caller's figure, or none).
QUOTED_TYPES = AssetType.equity() + [AssetType.CONVERTIBLE, AssetType.FUTURES, AssetType.BOND,
                                     AssetType.PUBLIC_FUND, AssetType.OPTION, AssetType.CASH]
# The data a holding earns from: its quotes (the return of the next exchange day after each
# holding day), or its valuations (the bond factor attribution reprices a bond from its
# valuation of the holding day).
QUOTES, VALUATIONS = "quotes", "valuations"


def _spans(m, source):
    """First and last day with data of each id (``min``, ``max``), and the known ids."""
    if source == QUOTES:
        def build():
            spans = m.tables["quotes"].groupby("order_book_id")["date"].agg(["min", "max"])
            known = pd.Index(m.tables["instruments"]["order_book_id"]).append(
                pd.Index(m.tables["funds"]["order_book_id"])).unique()
            return spans, known
    else:
        def build():
            spans = m.tables["bond_valuations"].groupby("order_book_id")["date"].agg(["min", "max"])
            return spans, pd.Index(m.tables["bonds"]["order_book_id"]).unique()
    return m._cached("held_gaps:" + source, build)


def _day(value) -> str:
    return pd.Timestamp(value).strftime("%Y-%m-%d")


def warn_held_gaps(daily_weights, source: str = QUOTES) -> None:
    """Warn, once per id, of the days ``daily_weights`` (a Series indexed by ``date`` and
    ``order_book_id``, and maybe ``asset_type``) holds an id without data in the market:
    an id it does not know, or days outside the id's quotes (``source`` "quotes") or bond
    valuations ("valuations"). Rows of weight 0 or missing, and asset types whose returns
    come from elsewhere, are no holdings here. Changes nothing."""
    if not isinstance(daily_weights, pd.Series) or daily_weights.empty:
        return
    try:
        _warn(daily_weights, source)
    except (TypeError, ValueError, KeyError):
        # a holding the analyses take in another form (their own checks speak for it)
        return


def _warn(daily_weights, source):
    index = daily_weights.index
    names = list(index.names)
    if "date" not in names or "order_book_id" not in names:
        return
    weights = pd.to_numeric(daily_weights, errors="coerce").to_numpy(dtype="float64")
    held = np.isfinite(weights) & (weights != 0)
    if source == QUOTES and "asset_type" in names:
        held &= np.asarray(index.get_level_values("asset_type").isin(QUOTED_TYPES))
    if not held.any():
        return
    ids = pd.Index(index.get_level_values("order_book_id")[held])
    days = pd.DatetimeIndex(index.get_level_values("date")[held])
    m = market()
    spans, known = _spans(m, source)
    if source == QUOTES:
        distinct = days.unique()
        earning = pd.Series(m.exchange_calendar.shift(distinct, 1), index=distinct)
        data_days = pd.DatetimeIndex(earning.reindex(days).to_numpy())
    else:
        data_days = days
    first = pd.DatetimeIndex(ids.map(spans["min"]).to_numpy(dtype="datetime64[ns]"))
    last = pd.DatetimeIndex(ids.map(spans["max"]).to_numpy(dtype="datetime64[ns]"))
    gap = np.asarray(first.isna() | (data_days < first) | (data_days > last))
    if not gap.any():
        return
    rows = pd.DataFrame({"id": ids[gap], "day": days[gap], "first": first[gap], "last": last[gap],
                         "late": np.asarray(data_days[gap] > last[gap])})
    what = "quote" if source == QUOTES else "valuation"
    for oid, group in rows.groupby("id", sort=False):
        held_days = "held at %d close%s from %s to %s" % (len(group), "" if len(group) == 1 else "s",
                                                           _day(group["day"].min()), _day(group["day"].max()))
        if oid not in known:
            logger.warning("held id %s is not %s of the market: %s, it earns nothing",
                           oid, "an instrument" if source == QUOTES else "a bond", held_days)
        elif pd.isna(group["first"].iloc[0]):
            logger.warning("held id %s has no %s in the market: %s, it earns nothing", oid, what, held_days)
        elif group["late"].any():
            logger.warning("held id %s has no %s after %s, though still held: %s, it earns nothing",
                           oid, what, _day(group["last"].iloc[0]), held_days)
        else:
            logger.warning("held id %s has no %s before %s: %s, it earns nothing",
                           oid, what, _day(group["first"].iloc[0]), held_days)
