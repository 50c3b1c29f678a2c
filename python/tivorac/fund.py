"""Fund namespace of the data client."""

from . import _state
from .records import make_record


def instruments(order_book_ids):
    """Fund record(s): ``type`` is the fund type code ("Bond", "Stock", "Money", ...).

    One id gives a record or None for an unknown fund; a list gives the known funds' records.
    """
    rows = _state.current_market().fund_rows()

    def record(fid):
        row = rows.loc[fid]
        return make_record(fid, {"symbol": row["symbol"], "type": row["fund_type"]})

    if isinstance(order_book_ids, str):
        return record(order_book_ids) if order_book_ids in rows.index else None
    return [record(f) for f in order_book_ids if f in rows.index]
