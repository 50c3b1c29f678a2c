"""Exchange and bank (interbank market) trading calendars.

The exchange calendar is the data client's default calendar; the bank calendar adds the
weekend make-up days on which only the interbank market trades.  Days are returned as
midnight timestamps.
"""

from typing import List

import pandas as pd

from ._common import market


def get_exchange_trading_dates(start_date, end_date) -> List[pd.Timestamp]:
    return list(market().exchange_calendar.between(start_date, end_date))


def is_exchange_trading_date(date) -> bool:
    return market().exchange_calendar.is_trading(date)


def get_exchange_previous_trading_date(date, n: int = 1) -> pd.Timestamp:
    return market().exchange_calendar.previous(date, n)


def get_exchange_next_trading_date(date, n: int = 1) -> pd.Timestamp:
    return market().exchange_calendar.next(date, n)


def get_bank_trading_dates(start_date, end_date) -> List[pd.Timestamp]:
    """Bank trading days from start to end, both included, ascending."""
    return list(market().bank_calendar.between(start_date, end_date))


def is_bank_trading_date(date) -> bool:
    return market().bank_calendar.is_trading(date)


def get_bank_previous_trading_date(date, n: int = 1) -> pd.Timestamp:
    return market().bank_calendar.previous(date, n)


def get_bank_next_trading_date(date, n: int = 1) -> pd.Timestamp:
    return market().bank_calendar.next(date, n)
