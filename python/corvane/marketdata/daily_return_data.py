"""Daily returns of instruments, one getter per asset group.

Every getter answers a DataFrame whose rows are exactly the requested dates (in the
requested order, index name ``date``) and whose columns are exactly the requested ids
(axis name ``order_book_id``): decimal daily returns, NaN where the market has no return
for that day and id (no quote that day, an unknown id, a suspension).  Each call builds a
new frame that the caller may change.
"""

import pandas as pd

from ._common import date_index, id_list, market


def get_daily_returns(order_book_ids, dates) -> pd.DataFrame:
    ids = id_list(order_book_ids)
    idx = date_index(dates)
    out = market().quote_matrix("return").reindex(index=idx, columns=ids).astype("float64")
    out.index.name = "date"
    out.columns.name = "order_book_id"
    return out


def get_equity_daily_returns(order_book_ids, dates) -> pd.DataFrame:
    """Stocks, Hong Kong stocks, exchange-traded funds, indexes and convertibles."""
    return get_daily_returns(order_book_ids, dates)


def get_future_daily_returns(order_book_ids, dates) -> pd.DataFrame:
    return get_daily_returns(order_book_ids, dates)


def get_bond_daily_returns(order_book_ids, dates) -> pd.DataFrame:
    """Bond holding returns: dirty price plus payments over the previous dirty price."""
    return get_daily_returns(order_book_ids, dates)


def get_public_fund_daily_returns(order_book_ids, dates) -> pd.DataFrame:
    return get_daily_returns(order_book_ids, dates)


def get_option_daily_returns(order_book_ids, dates) -> pd.DataFrame:
    return get_daily_returns(order_book_ids, dates)


def get_cash_daily_returns(order_book_ids, dates) -> pd.DataFrame:
    """Cash accounts, accruing by calendar days since the previous quoted day."""
    return get_daily_returns(order_book_ids, dates)
