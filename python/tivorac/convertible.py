"""Convertible bond namespace of the data client."""

import pandas as pd

from . import _state
from .records import make_record


def _ids(order_book_ids):
    return [order_book_ids] if isinstance(order_book_ids, str) else [str(v) for v in order_book_ids]


def instruments(order_book_ids):
    """Records of the known convertibles among the ids, in request order.

    Each record has ``order_book_id``, ``symbol``, ``stock_code``, ``par_value`` and
    ``listed_date``.  One id (a text) gives one record or None.
    """
    table = _state.current_market()._cached(
        "convertibles", lambda: _state.current_market().tables["convertibles"]
        .drop_duplicates("order_book_id").set_index("order_book_id"))
    if isinstance(order_book_ids, str):
        if order_book_ids not in table.index:
            return None
        return make_record(order_book_ids, table.loc[order_book_ids])
    return [make_record(i, table.loc[i]) for i in _ids(order_book_ids) if i in table.index]


def get_conversion_price(order_book_ids):
    """Conversion prices: indexed by (``order_book_id``, ``info_date``), columns
    ``effective_date`` and ``conversion_price``, each bond's rows in date order; None
    when no requested bond has one."""
    t = _state.current_market().tables["conversion_prices"]
    ids = _ids(order_book_ids)
    part = t[t["order_book_id"].isin(ids)].copy()
    if part.empty:
        return None
    order = {i: k for k, i in enumerate(ids)}
    part["_o"] = part["order_book_id"].map(order)
    part = part.sort_values(["_o", "effective_date"], kind="stable").drop(columns="_o")
    part["info_date"] = part["effective_date"]
    return part.set_index(["order_book_id", "info_date"])[["effective_date", "conversion_price"]]
