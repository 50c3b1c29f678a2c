"""Bond valuations and the treasury curve as the fixed-income analyses read them."""

import pandas as pd

import tivorac
from tivorac.market import TREASURY_CURVE

from ._common import date_index, id_list, market


def get_chinabond_valuation(order_book_ids, fields, start_date, end_date):
    """End-of-day valuations indexed by (``order_book_id``, ``date``), bonds in request order,
    each bond's rows ascending, one column per requested field in request order; None when none.

    Fields: ytm, modified_duration, dirty_price_eod, clean_price, accrued_interest_eod,
    accrued_interest_intraday, residual_principal, time_to_maturity, period_of_repayment
    (years to final maturity), implied_credit_rate, curve_name.
    """
    fields = [fields] if isinstance(fields, str) else list(fields)
    return tivorac.bond.get_valuation(id_list(order_book_ids), start_date, end_date,
                                      valuation_type="short", fields=fields)


def get_treasury_bond_yield(dates):
    """The treasury yield curve on the given days: one row per requested day that has a
    curve (index ``date``), one column per tenor in years (ascending), yields as decimals."""
    idx = date_index(dates)
    m = market()

    def build():
        c = m.curve_frame()
        c = c[(c["curve_name"] == TREASURY_CURVE) & (c["kind"] == "yield_curve")]
        wide = c.pivot(index="date", columns="tenor", values="rate").sort_index(axis=1)
        wide.columns.name = None
        wide.index.name = "date"
        return wide

    wide = m._cached("treasury_by_years", build)
    out = wide.loc[wide.index.isin(idx)]
    return out.copy()
