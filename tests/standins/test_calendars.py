import pandas as pd
import pytest

import tivorac
from corvane.marketdata import calendar_data
from corvane.utils.pandas_util import (append_level_in_multi_index, maybe_reindex,
                                       shift1_by_trading_date)

from helpers import T


def test_exchange_and_bank_calendars_differ_on_make_up_days_only():
    # 2024-02-04 and 2024-02-18 are bank-only Sundays; 2024-02-09..16 is closed for both
    assert not tivorac.is_trading_date("2024-02-04")
    assert calendar_data.is_bank_trading_date("2024-02-04")
    assert tivorac.bond.is_trading_date("2024-02-18")
    for day in ("2024-02-09", "2024-02-14", "2024-01-01"):
        assert not tivorac.is_trading_date(day) and not calendar_data.is_bank_trading_date(day)
    bank = calendar_data.get_bank_trading_dates("2024-02-01", "2024-02-29")
    exch = tivorac.get_trading_dates("2024-02-01", "2024-02-29")
    assert sorted(set(bank) - set(exch)) == [T("2024-02-04"), T("2024-02-18")]
    assert set(exch) <= set(bank)
    assert T("2024-02-29") in exch


@pytest.mark.parametrize("func, day, expected", [
    (tivorac.get_previous_trading_date, "2024-02-19", "2024-02-08"),   # across the holiday
    (tivorac.get_next_trading_date, "2024-02-08", "2024-02-19"),
    (tivorac.get_previous_trading_date, "2024-01-08", "2024-01-05"),   # strictly before
    (tivorac.bond.get_previous_trading_date, "2024-02-19", "2024-02-18"),
    (calendar_data.get_bank_previous_trading_date, "2024-02-05", "2024-02-04"),
    (calendar_data.get_exchange_previous_trading_date, "2024-02-05", "2024-02-02"),
    (tivorac.bond.get_next_trading_date, "2024-02-02", "2024-02-04"),
    # outside the market's span every weekday counts
    (tivorac.get_next_trading_date, "2030-01-04", "2030-01-07"),
    (tivorac.get_previous_trading_date, "2000-01-03", "1999-12-31"),
])
def test_previous_and_next(func, day, expected):
    assert func(day) == T(expected)
    assert isinstance(func(day), pd.Timestamp)


def test_trading_dates_inclusive_and_empty_when_reversed():
    days = tivorac.get_trading_dates(T("2024-01-02"), T("2024-01-05"))
    assert days == [T("2024-01-02"), T("2024-01-03"), T("2024-01-04"), T("2024-01-05")]
    assert tivorac.get_trading_dates("2024-01-05", "2024-01-02") == []
    assert tivorac.bond.get_trading_dates("2024-01-06", "2024-01-07") == []


def test_shift1_follows_the_exchange_calendar_position_by_position():
    dates = pd.DatetimeIndex(["2024-02-08", "2024-01-05", "2024-02-04"], name="date")
    forward = shift1_by_trading_date(dates)
    assert list(forward) == [T("2024-02-19"), T("2024-01-08"), T("2024-02-05")]
    assert forward.name == "date"
    back = shift1_by_trading_date(list(dates), right=False)
    assert list(back) == [T("2024-02-07"), T("2024-01-04"), T("2024-02-02")]


def test_maybe_reindex_and_append_level():
    s = pd.Series([1.0, 2.0], index=pd.DatetimeIndex(["2024-01-02", "2024-01-03"]))
    out = maybe_reindex(s, [T("2024-01-03"), T("2024-01-04")])
    assert list(out.index) == [T("2024-01-03"), T("2024-01-04")]
    assert out.iloc[0] == 2.0 and pd.isna(out.iloc[1])
    idx = pd.MultiIndex.from_tuples([(T("2024-01-02"), "A"), (T("2024-01-02"), "B")],
                                    names=["date", "order_book_id"])
    new = append_level_in_multi_index(idx, "asset_type", "stock")
    assert new.names == ["date", "order_book_id", "asset_type"]
    assert list(new.get_level_values("asset_type")) == ["stock", "stock"]
    assert list(new.droplevel("asset_type")) == list(idx)
