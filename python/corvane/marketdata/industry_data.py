"""Industry memberships of stocks under the industry standards ("sws", "citcs")."""

import pandas as pd

from ._common import date_index, id_list, market


def get_industry_list(standard):
    """The industries of a standard, in the standard's order."""
    return market().industry_names(standard)


def get_stock_industry(order_book_ids, dates, standard):
    """0/1 industry memberships of stocks on exchange trading days.

    Indexed by (``date``, ``order_book_id``), rows by date and, within a date, in the
    requested order of stocks; one column per industry of the standard (axis name
    ``industry``).  Requested days that are not exchange trading days are absent.  On the
    first day every requested stock has a row (all zeros for a stock without a membership);
    on later days a stock without a membership has no row.  None when the standard is
    unknown or none of the stocks has a membership on any of the days.
    """
    m = market()
    names = m.industry_names(standard)
    if not names:
        return None
    ids = list(dict.fromkeys(id_list(order_book_ids)))
    cal = m.exchange_calendar
    days = [d for d in sorted(set(date_index(dates))) if cal.is_trading(d)]
    if not ids or not days:
        return None
    exposure = m.industry_exposure(standard)
    wanted = pd.MultiIndex.from_product([days, ids], names=["date", "order_book_id"])
    out = exposure.reindex(wanted.swaplevel(0, 1))
    out.index = wanted
    member = out.notna().any(axis=1).values
    if not member.any():
        return None
    first_day = wanted.get_level_values("date") == days[0]
    out = out[member | first_day].fillna(0.0)
    out.columns = pd.Index(names, name="industry")
    return out
