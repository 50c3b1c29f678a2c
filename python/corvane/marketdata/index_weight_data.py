"""Constituent weights of stock and bond indexes.

An index's weights are recorded at the close of each of its trading days; the weights in
force on a day are those of that day or, on a day without a record (a holiday, a weekend),
of the last recorded day before it.
"""

import pandas as pd

from ._common import date_index, market


def _index_weight(index_id, dates, kind) -> pd.DataFrame:
    """Rows the requested dates in the requested order (``date``), columns the ids that are
    constituents on at least one of them (``order_book_id``), NaN where an id is no
    constituent; a frame without columns when the index has no weights on those dates."""
    m = market()
    idx = date_index(dates)
    idx.name = "date"
    wide = m.weight_matrix(index_id) if m.index_kinds().get(index_id) == kind else pd.DataFrame()
    if wide.empty or len(idx) == 0:
        out = pd.DataFrame(index=idx, dtype="float64")
        out.columns.name = "order_book_id"
        return out
    inside = (idx >= wide.index[0]) & (idx <= m.end)
    out = wide.reindex(idx, method="ffill")
    out[~inside] = float("nan")
    out = out.dropna(axis=1, how="all").copy()
    out.index = idx
    out.columns.name = "order_book_id"
    return out


def get_stock_index_weight(index_id, dates) -> pd.DataFrame:
    return _index_weight(index_id, dates, "stock")


def get_bond_index_weight(index_id, dates) -> pd.DataFrame:
    return _index_weight(index_id, dates, "bond")
