"""Bond namespace of the data client: the bond-market (interbank) calendar, reference
data, valuations, curves, exposures and cash-flow terms.

The bond-market calendar is the bank calendar: the exchange trading days plus the
weekend make-up days on which only the interbank market trades.
"""

from typing import List, Optional

import numpy as np
import pandas as pd

from . import _state
from .market import KRD_COLUMNS, to_timestamp
from .records import make_record


def _market():
    return _state.current_market()


def _ids(order_book_ids) -> List[str]:
    if isinstance(order_book_ids, str):
        return [order_book_ids]
    return [str(v) for v in order_book_ids]


def _span(frame, start_date, end_date, column="date"):
    m = _market()
    start = to_timestamp(start_date) if start_date is not None else m.start
    end = to_timestamp(end_date) if end_date is not None else m.end
    return frame[(frame[column] >= start) & (frame[column] <= end)]


def _in_request_order(frame, ids, column="order_book_id"):
    order = {i: k for k, i in enumerate(ids)}
    frame = frame[frame[column].isin(order)].copy()
    frame["_order"] = frame[column].map(order)
    return frame.sort_values(["_order"], kind="stable").drop(columns="_order")


# -- calendar ---------------------------------------------------------------------

def get_trading_dates(start_date, end_date) -> List[pd.Timestamp]:
    """Bond-market trading days from start to end, both included (empty when end < start)."""
    return list(_market().bank_calendar.between(start_date, end_date))


def is_trading_date(date) -> bool:
    return _market().bank_calendar.is_trading(date)


def get_previous_trading_date(date, n: int = 1) -> pd.Timestamp:
    return _market().bank_calendar.previous(date, n)


def get_next_trading_date(date, n: int = 1) -> pd.Timestamp:
    return _market().bank_calendar.next(date, n)


# -- reference data -----------------------------------------------------------------

_BASIC_FIELDS = ["symbol", "abbrev_symbol", "sector1", "sector2", "coupon_method",
                 "coupon_frequency", "coupon_rate", "value_date", "maturity_date",
                 "initial_maturity_date", "maturity_year", "par_value", "base_rating"]


def _basic_table():
    m = _market()

    def build():
        b = m.bond_rows().copy()
        b["abbrev_symbol"] = b["symbol"]
        b.index.name = "order_book_id"
        return b
    return m._cached("bond_basic", build)


def instruments(order_book_ids):
    """Bond reference record(s): None (or no element) for an unknown bond.

    A record carries ``order_book_id``, ``symbol``, ``abbrev_symbol`` and the basic
    information fields.
    """
    table = _basic_table()
    if isinstance(order_book_ids, str):
        if order_book_ids not in table.index:
            return None
        return make_record(order_book_ids, table.loc[order_book_ids].drop(["curve_name"]), drop=())
    return [make_record(i, table.loc[i].drop(["curve_name"]), drop=()) for i in _ids(order_book_ids)
            if i in table.index]


def get_basic_info(order_book_ids, fields=None):
    """Basic information of bonds, indexed by ``order_book_id`` (known bonds only).

    ``fields``: one field name or a list (default: all).  Fields: symbol, abbrev_symbol,
    sector1, sector2, coupon_method, coupon_frequency, coupon_rate, value_date,
    maturity_date, initial_maturity_date, maturity_year, par_value, base_rating.
    None when no requested bond is known.
    """
    table = _basic_table()
    if fields is None:
        cols = _BASIC_FIELDS
    else:
        cols = [fields] if isinstance(fields, str) else list(fields)
    unknown = [c for c in cols if c not in _BASIC_FIELDS]
    if unknown:
        raise ValueError("unknown bond basic-info field(s): %s" % ", ".join(map(str, unknown)))
    ids = [i for i in dict.fromkeys(_ids(order_book_ids)) if i in table.index]
    if not ids:
        return None
    out = table.loc[ids, cols].copy()
    out.index.name = "order_book_id"
    return out


def get_sector_classification(order_book_ids, standard: str = "ch_concept", level: int = 1):
    """Concept sector of bonds: indexed by ``order_book_id``, column ``sector``.

    Only the "ch_concept" standard at level 1 is held; bonds without a sector have no
    row.  None when no requested bond has one.
    """
    if standard != "ch_concept" or level != 1:
        return None
    table = _basic_table()
    ids = [i for i in dict.fromkeys(_ids(order_book_ids))
           if i in table.index and not pd.isna(table.at[i, "concept_sector"])]
    if not ids:
        return None
    out = pd.DataFrame({"sector": table.loc[ids, "concept_sector"].values},
                       index=pd.Index(ids, name="order_book_id"))
    return out


# -- rates, indexes, curves -----------------------------------------------------------

def get_interbank_offered_rate(rate_id, start_date=None, end_date=None):
    """An interbank offered rate (e.g. "SHIBOR_1W") by day, annual decimals; None if no data."""
    ir = _market().tables["interbank_rates"]
    part = _span(ir[ir["rate_id"] == rate_id], start_date, end_date)
    if part.empty:
        return None
    s = part.set_index("date")["rate"].sort_index().copy()
    s.name = rate_id
    return s


def get_index_valuation(order_book_ids, start_date=None, end_date=None, fields=None):
    """End-of-day valuation of bond indexes: indexed by (``order_book_id``, ``date``),
    dates ascending, column "price_eod"; None when there is none in the span."""
    iv = _market().tables["index_valuations"]
    ids = _ids(order_book_ids)
    part = _span(iv[iv["order_book_id"].isin(ids)], start_date, end_date)
    if part.empty:
        return None
    part = _in_request_order(part.sort_values("date", kind="stable"), ids)
    out = part.set_index(["order_book_id", "date"])[["price_eod"]]
    if fields is not None:
        out = out[[fields] if isinstance(fields, str) else list(fields)]
    return out


_SHORT_FIELDS = ["accrued_interest_intraday", "accrued_interest_eod", "residual_principal",
                 "dirty_price_eod", "clean_price", "ytm", "time_to_maturity", "curve_name",
                 "implied_credit_rate", "modified_duration", "period_of_repayment"]


def get_valuation(order_book_ids, start_date=None, end_date=None, valuation_type: str = "short",
                  source: str = "chinabond", fields=None):
    """Daily bond valuations, indexed by (``order_book_id``, ``date``), each bond's days ascending.

    ``valuation_type`` "short" values optioned bonds to their next exercise date
    (``time_to_maturity``); "long" values every bond to maturity and holds the fields
    ``time_to_maturity`` and ``ytm`` only.  None when nothing is valued in the span.
    """
    if valuation_type not in ("short", "long"):
        raise ValueError("unknown valuation type %r" % (valuation_type,))
    m = _market()
    val = m.tables["bond_valuations"]
    ids = _ids(order_book_ids)
    part = _span(val[val["order_book_id"].isin(ids)], start_date, end_date)
    if part.empty:
        return None
    part = _in_request_order(part.sort_values("date", kind="stable"), ids)
    if valuation_type == "long":
        part = part.rename(columns={"time_to_maturity": "_short_ttm", "ytm": "_short_ytm"})
        part = part.rename(columns={"time_to_maturity_long": "time_to_maturity", "ytm_long": "ytm"})
        available = ["time_to_maturity", "ytm"]
    else:
        available = _SHORT_FIELDS
    cols = available if fields is None else ([fields] if isinstance(fields, str) else list(fields))
    unknown = [c for c in cols if c not in available]
    if unknown:
        raise ValueError("unknown %s valuation field(s): %s" % (valuation_type, ", ".join(unknown)))
    return part.set_index(["order_book_id", "date"])[cols].copy()


def get_yield_curves(names, kind: str = "yield_curve", start_date=None, end_date=None):
    """Curves in long form: indexed by (``curve_name``, ``date``), columns ``tenor`` (years)
    and ``rate`` (annual decimal), one row per curve, day and tenor.

    ``names``: one curve name or a list; ``kind``: "yield_curve" or "spot_rate_curve".
    None when no requested curve has a day in the span.
    """
    c = _market().curve_frame()
    wanted = [names] if isinstance(names, str) else list(names)
    part = c[(c["kind"] == kind) & c["curve_name"].isin(wanted)]
    part = _span(part, start_date, end_date)
    if part.empty:
        return None
    part = _in_request_order(part, wanted, column="curve_name")
    return part.set_index(["curve_name", "date"])[["tenor", "rate"]].copy()


def get_exposure(order_book_ids, start_date=None, end_date=None, valuation_type: str = "short",
                 fields=None):
    """Key-rate durations and effective convexity by (``order_book_id``, ``date``).

    Columns ``krd_3m`` .. ``krd_30y``, ``effective_convexity`` and ``modified_duration``
    (the key-rate durations add up to the modified duration).  None when none in the span.
    """
    ex = _market().tables["bond_exposures"]
    ids = _ids(order_book_ids)
    part = _span(ex[ex["order_book_id"].isin(ids)], start_date, end_date)
    if part.empty:
        return None
    part = _in_request_order(part.sort_values("date", kind="stable"), ids)
    out = part.set_index(["order_book_id", "date"])
    cols = KRD_COLUMNS + ["effective_convexity", "modified_duration"]
    if fields is not None:
        cols = [fields] if isinstance(fields, str) else list(fields)
    return out[cols].copy()


# -- cash-flow terms ------------------------------------------------------------------

def _terms(table: str, order_book_ids, index_cols):
    t = _market().tables[table]
    ids = _ids(order_book_ids)
    part = t[t["order_book_id"].isin(ids)]
    if part.empty:
        return None
    part = _in_request_order(part.sort_values(index_cols[1:], kind="stable"), ids)
    return part.set_index(index_cols)


def get_basic_info_adjustment(order_book_ids, groups=None):
    """Coupon-rate records: indexed by (``order_book_id``, ``date``) where ``date`` is the
    day from which the rate applies; columns ``publish_date`` and ``coupon_rate``."""
    if groups is not None:
        groups = [groups] if isinstance(groups, str) else list(groups)
        if "coupon_rate" not in groups:
            return None
    return _terms("bond_coupon_adjustments", order_book_ids, ["order_book_id", "date"])


def get_prepayment_info(order_book_ids):
    """Principal repayments: indexed by (``order_book_id``, ``date``), columns ``pay_type``
    ("面值还本" for a repayment of face value) and ``prepay_ratio`` (share of face value)."""
    return _terms("bond_prepayments", order_book_ids, ["order_book_id", "date"])


def _cash_flow(order_book_ids, kind):
    cf = _market().tables["bond_cash_flows"]
    cf = cf[cf["kind"] == kind].drop(columns="kind")
    ids = _ids(order_book_ids)
    part = cf[cf["order_book_id"].isin(ids)]
    if part.empty:
        return None
    part = _in_request_order(part.sort_values("date", kind="stable"), ids)
    return part.set_index(["order_book_id", "date"])[["total_payment"]].copy()


def get_initial_cash_flow(order_book_ids):
    """The schedule at issue: indexed by (``order_book_id``, ``date``), column ``total_payment``."""
    return _cash_flow(order_book_ids, "initial")


def get_expected_cash_flow(order_book_ids):
    """The schedule as now expected (coupon resets applied), same layout as the initial one."""
    return _cash_flow(order_book_ids, "expected")


def get_options(order_book_ids):
    """Embedded option clauses: indexed by ``order_book_id``, columns ``clause_type``
    ("回售" put, "赎回" call, other types) and ``exec_date`` (may be missing)."""
    t = _market().tables["bond_options"]
    ids = _ids(order_book_ids)
    part = t[t["order_book_id"].isin(ids)]
    if part.empty:
        return None
    return _in_request_order(part, ids).set_index("order_book_id")[["clause_type", "exec_date"]].copy()
