"""tivorac: the market and reference data client, serving one ``Market`` held in memory.

Point the client at a market with ``use_market(market)``, ``use_sample_market(size)`` or
``load_market(path)``; without a choice it serves the small sample market (generated on
first use).  ``corvane.marketdata`` reads the same market through ``current_market()``.

Answers follow one convention: days are naive midnight ``pandas.Timestamp`` values, lists
of days are lists of timestamps, and an operation that has no data answers None.

Top-level operations (the default calendar is the exchange calendar):
``get_trading_dates``, ``is_trading_date``, ``get_previous_trading_date``,
``get_next_trading_date``, ``get_yield_curve``, ``instruments``, ``get_price``,
``get_tiltmap``, ``get_factor_return``; namespaces ``bond``, ``fund``, ``convertible``.
"""

from typing import List, Optional, Sequence

import numpy as np
import pandas as pd

from . import _state
from .market import (COUNTRY_FACTOR, STYLE_FACTORS, TENOR_LABELS, TREASURY_CURVE, Market,
                     to_timestamp, to_timestamps)
from .records import Instrument, make_record

__all__ = [
    "Market", "Instrument", "current_market", "use_market", "use_sample_market", "load_market",
    "save_market", "generate_market", "get_trading_dates", "is_trading_date",
    "get_previous_trading_date", "get_next_trading_date", "get_yield_curve", "instruments",
    "get_price", "get_tiltmap", "get_factor_return", "bond", "fund", "convertible",
]


# -- choosing the market ----------------------------------------------------------

def current_market() -> Market:
    """The market that the client serves now."""
    return _state.current_market()


def use_market(market: Market) -> Market:
    """Serve ``market`` from now on; returns it."""
    if not isinstance(market, Market):
        raise TypeError("use_market expects a tivorac.Market, got %s" % type(market).__name__)
    _state.set_market(market)
    return market


def use_sample_market(size: str = "small") -> Market:
    """Serve the sample market of ``size`` ("small" or "realistic"); returns it."""
    return use_market(_state.sample_market(size))


def load_market(path: str) -> Market:
    """Serve the market whose tables are the CSV files in ``path``; returns it.

    Every table is checked as it is read (``MARKET_LAYOUT.md``): a value the layout does not
    allow raises one ``ValueError`` naming the file, the line, the column and the value.
    """
    return use_market(Market.load(path))


def save_market(market: Market, path: str) -> None:
    """Write ``market`` as CSV files into ``path`` (the layout ``load_market`` reads), with
    its description and notes; loading the folder gives the same tables and notes."""
    market.save(path)


def generate_market(size: str = "small", seed: Optional[int] = None, n_bonds: Optional[int] = None) -> Market:
    """A newly generated sample market (not put in use); ``n_bonds`` replaces the size's
    number of bonds (e.g. a realistic market of 1,000 bonds for benchmarks)."""
    from .generator import DEFAULT_SEED, generate_market as _generate

    return _generate(size, DEFAULT_SEED if seed is None else seed, n_bonds=n_bonds)


# -- calendar -----------------------------------------------------------------------

def get_trading_dates(start_date, end_date, market: str = "cn") -> List[pd.Timestamp]:
    """Exchange trading days from ``start_date`` to ``end_date``, both included."""
    return list(current_market().exchange_calendar.between(start_date, end_date))


def is_trading_date(date, market: str = "cn") -> bool:
    return current_market().exchange_calendar.is_trading(date)


def get_previous_trading_date(date, n: int = 1, market: str = "cn") -> pd.Timestamp:
    """The n-th exchange trading day strictly before ``date``."""
    return current_market().exchange_calendar.previous(date, n)


def get_next_trading_date(date, n: int = 1, market: str = "cn") -> pd.Timestamp:
    """The n-th exchange trading day strictly after ``date``."""
    return current_market().exchange_calendar.next(date, n)


# -- yield curve --------------------------------------------------------------------

def get_yield_curve(start_date=None, end_date=None, tenor: Optional[str] = None):
    """The government yield curve by day: index ``date``, one column per tenor label.

    With ``tenor`` only that label's column.  Annual yields as decimals.  None when the
    span holds no curve day; ValueError for a tenor label the curve does not have.
    """
    m = current_market()
    labels = [label for label, _ in TENOR_LABELS]
    if tenor is not None and tenor not in labels:
        raise ValueError("unknown yield curve tenor %r" % (tenor,))
    start = to_timestamp(start_date) if start_date is not None else m.start
    end = to_timestamp(end_date) if end_date is not None else m.end

    def build():
        c = m.curve_frame()
        c = c[(c["curve_name"] == TREASURY_CURVE) & (c["kind"] == "yield_curve")]
        wide = c.pivot(index="date", columns="tenor", values="rate")
        by_years = {years: label for label, years in TENOR_LABELS}
        wide = wide[[t for _, t in TENOR_LABELS if t in wide.columns]]
        wide.columns = [by_years[t] for t in wide.columns]
        wide.index.name = "date"
        return wide

    wide = m._cached("gov_curve_labels", build)
    part = wide.loc[(wide.index >= start) & (wide.index <= end)]
    if part.empty:
        return None
    return part[[tenor]].copy() if tenor is not None else part.copy()


# -- instruments --------------------------------------------------------------------

def instruments(order_book_ids, market: str = "cn"):
    """Reference record of one id (None when unknown) or a list of records of known ids."""
    rows = current_market().instrument_rows()
    if isinstance(order_book_ids, str):
        if order_book_ids not in rows.index:
            return None
        return make_record(order_book_ids, rows.loc[order_book_ids])
    return [make_record(i, rows.loc[i]) for i in _ids(order_book_ids) if i in rows.index]


def _ids(order_book_ids) -> List[str]:
    if isinstance(order_book_ids, str):
        return [order_book_ids]
    if isinstance(order_book_ids, pd.Series):
        return [str(v) for v in order_book_ids.values]
    return [str(v) for v in order_book_ids]


# -- prices -------------------------------------------------------------------------

def get_price(order_book_ids, start_date=None, end_date=None, frequency: str = "1d",
              fields=None, adjust_type: str = "none", expect_df: bool = False):
    """Daily closes (unadjusted) and returns of instruments from ``start_date`` to ``end_date``.

    ``fields`` is "close", "return" or a list of them (default: both).  With one field
    and ``expect_df`` false the answer is wide: one row per exchange trading day of the
    span, one column per id, NaN where an id has no quote.  Otherwise it is long: indexed by
    (``order_book_id``, ``date``), one column per field.  None when no id has a quote in
    the span.  Only daily frequency is served; ``adjust_type`` is accepted and ignored
    (the sample market has no corporate actions).
    """
    if frequency != "1d":
        raise ValueError("only daily prices are served, not %r" % (frequency,))
    m = current_market()
    ids = _ids(order_book_ids)
    single = isinstance(fields, str)
    field_list = [fields] if single else list(fields or ["close", "return"])
    for f in field_list:
        if f not in ("close", "return"):
            raise ValueError("unknown price field %r" % (f,))
    start = to_timestamp(start_date) if start_date is not None else m.start
    end = to_timestamp(end_date) if end_date is not None else m.end
    rows = m.exchange_calendar.between(start, end)
    known = [i for i in ids if i in m.quote_matrix("close").columns]
    if not known or len(rows) == 0:
        return None
    frames = {f: m.quote_matrix(f).reindex(index=rows, columns=ids) for f in field_list}
    if frames[field_list[0]][known].isna().all().all():
        return None
    if single and not expect_df:
        out = frames[fields].loc[rows]
        out.index.name = "date"
        out.columns.name = None
        return out
    # every (day, instrument) cell, day by day, missing ones kept (what DataFrame.stack does
    # with dropna=False, an option that newer pandas no longer has)
    cells = pd.MultiIndex.from_product([rows, known])
    long = pd.DataFrame({f: frames[f].loc[rows, known].to_numpy().ravel() for f in field_list}, index=cells)
    long.index.names = ["date", "order_book_id"]
    long = long.reorder_levels(["order_book_id", "date"]).sort_index()
    return long


# -- factor model ---------------------------------------------------------------------

def _factor_model(model) -> str:
    model = str(model)
    if model not in ("v1", "v2"):
        raise ValueError("unknown factor model %r" % (model,))
    return model


def get_tiltmap(order_book_ids, start_date, end_date, model="v1"):
    """Factor exposures of stocks on the exchange trading days from start to end.

    Indexed by (``order_book_id``, ``date``); columns the style factors, "comovement"
    (1.0) and one 0/1 column per "sws" level-1 industry (the risk model's industry
    factors), in this order.  None when no stock has exposures in the span; ValueError
    for an unknown model.
    """
    m = current_market()
    model = _factor_model(model)
    ids = _ids(order_book_ids)
    start, end = to_timestamp(start_date), to_timestamp(end_date)
    fe = m._cached("factor_exposures:" + model, lambda: m.tables["factor_exposures"]
                   .loc[lambda t: t["model"] == model].set_index(["order_book_id", "date"])
                   .drop(columns="model").sort_index())
    dates = fe.index.get_level_values("date")
    part = fe[fe.index.get_level_values("order_book_id").isin(ids) & (dates >= start) & (dates <= end)]
    if part.empty:
        return None
    order = {i: k for k, i in enumerate(ids)}
    part = part.reset_index()
    part["_o"] = part["order_book_id"].map(order)
    part = part.sort_values(["_o", "date"]).drop(columns="_o").set_index(["order_book_id", "date"])
    out = part[STYLE_FACTORS].copy()
    out[COUNTRY_FACTOR] = 1.0
    memberships = m.industry_exposure("sws")
    ind = memberships.reindex(out.index).fillna(0.0)
    for name in memberships.columns:
        out[name] = ind[name].values
    return out


def get_factor_return(start_date, end_date, factors=None, model="v1"):
    """Daily factor returns from start to end: index ``date``, one column per factor.

    A span without factor returns gives an empty frame with the factor columns; ValueError
    for an unknown model.
    """
    m = current_market()
    model = _factor_model(model)
    fr = m.tables["factor_returns"]
    fr = fr[fr["model"] == model].drop(columns="model").set_index("date").sort_index()
    start, end = to_timestamp(start_date), to_timestamp(end_date)
    part = fr[(fr.index >= start) & (fr.index <= end)]
    if factors is not None:
        part = part[[factors] if isinstance(factors, str) else list(factors)]
    part = part.copy()
    part.index.name = "date"
    return part


from . import bond, convertible, fund  # noqa: E402  (namespaces use the functions above)
