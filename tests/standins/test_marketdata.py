import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.marketdata import (bond_data, daily_return_data, index_weight_data, industry_data,
                                instruments_data)
from corvane.namesets import AssetType

from helpers import T


@pytest.mark.parametrize("getter", [
    daily_return_data.get_equity_daily_returns, daily_return_data.get_future_daily_returns,
    daily_return_data.get_bond_daily_returns, daily_return_data.get_public_fund_daily_returns,
    daily_return_data.get_option_daily_returns, daily_return_data.get_cash_daily_returns,
])
def test_return_getters_answer_every_requested_pair(getter):
    dates = pd.DatetimeIndex(["2024-01-05", "2024-01-03", "2024-02-10"])   # unsorted, a holiday
    ids = pd.Index(["NO.SUCH", "000001.XSHE", "CNY"])
    out = getter(ids, dates)
    assert list(out.index) == list(dates) and list(out.columns) == list(ids)
    assert out.index.name == "date" and out.dtypes.eq("float64").all()
    assert out["NO.SUCH"].isna().all() and out.loc[T("2024-02-10")].isna().all()
    assert out.loc[T("2024-01-03"), "000001.XSHE"] == pytest.approx(
        tivorac.get_price(["000001.XSHE"], "2024-01-03", "2024-01-03", fields="return").iloc[0, 0])


def test_index_weight_frame_layout_and_fresh_copies():
    # a Saturday after its Friday, and days on both sides of the March rebalance
    dates = [T("2024-01-05"), T("2024-01-06"), T("2024-03-01"), T("2024-02-29")]
    w = index_weight_data.get_stock_index_weight("000300.XSHG", dates)
    assert list(w.index) == dates and w.index.name == "date" and w.columns.name == "order_book_id"
    pd.testing.assert_series_equal(w.loc[T("2024-01-06")], w.loc[T("2024-01-05")], check_names=False)
    assert np.allclose(w.sum(axis=1), 1.0)
    notes = tivorac.current_market().notes
    missing = w.isna().sum()
    assert missing[missing > 0].to_dict() == {notes["index_leaver"]: 1, notes["index_joiner"]: 3}
    w.index = ["w", "x", "y", "z"]                                          # the caller may relabel
    again = index_weight_data.get_stock_index_weight("000300.XSHG", dates)
    assert list(again.index) == dates


@pytest.mark.parametrize("getter, index_id", [
    (index_weight_data.get_stock_index_weight, "000852.XSHG"),    # an index without weights
    (index_weight_data.get_stock_index_weight, "NO.SUCH"),
    (index_weight_data.get_bond_index_weight, "000300.XSHG"),     # not a bond index
])
def test_index_without_weights_gives_an_empty_frame(getter, index_id):
    out = getter(index_id, [T("2024-01-05"), T("2024-01-08")])
    assert out.empty and list(out.index) == [T("2024-01-05"), T("2024-01-08")]


def test_bond_index_weights_on_a_bank_only_day():
    w = index_weight_data.get_bond_index_weight("CBA00101.INDX", [T("2024-02-04")])
    assert len(w) == 1 and np.isclose(w.sum(axis=1).iloc[0], 1.0)


def test_stock_industry_layout():
    notes = tivorac.current_market().notes
    mover, none = notes["stock_roles"]["moves"], notes["stock_roles"]["no_industry"]
    stocks = [mover, none, "000001.XSHE"]
    change = notes["industry_change_date"]
    days = [T("2024-02-18"), tivorac.get_previous_trading_date(change), change]
    out = industry_data.get_stock_industry(stocks, days, "sws")
    first = days[1]
    assert list(out.index.get_level_values("date").unique()) == [first, change]  # no bank-only day
    assert list(out.loc[first].index) == stocks          # first day: every stock, request order
    assert out.loc[(first, none)].sum() == 0.0 and (change, none) not in out.index
    assert out.loc[(first, mover), "房地产"] == 1.0 and out.loc[(change, mover), "建筑装饰"] == 1.0
    assert list(out.columns) == industry_data.get_industry_list("sws")
    assert "其他" in industry_data.get_industry_list("citcs")
    assert industry_data.get_stock_industry(stocks, days, "unknown") is None
    assert industry_data.get_stock_industry([none], days, "sws") is None


@pytest.mark.parametrize("oid, bond_index, bond, asset_type", [
    ("CBA00101.INDX", True, False, AssetType.INDEX),
    ("000300.XSHG", False, False, AssetType.INDEX),
    ("240002.IB", False, True, AssetType.BOND),
    ("113001.XSHG", False, False, AssetType.CONVERTIBLE),
    ("000010.OF", False, False, AssetType.PUBLIC_FUND),
    ("CNY", False, False, AssetType.CASH),
    ("NO.SUCH", False, False, None),
])
def test_instrument_kinds(oid, bond_index, bond, asset_type):
    assert instruments_data.maybe_bond_index(oid) is bond_index
    assert instruments_data.maybe_bond(oid) is bond
    assert instruments_data.get_asset_type(oid) == asset_type


def test_bond_data_views():
    ids = ["240002.IB", "138001.XSHG"]
    fields = ["ytm", "modified_duration", "dirty_price_eod", "implied_credit_rate"]
    val = bond_data.get_chinabond_valuation(ids, fields, T("2024-01-02"), T("2024-01-05"))
    assert val.index.names == ["order_book_id", "date"] and list(val.columns) == fields
    assert list(val.index.get_level_values(0).unique()) == ids and len(val) == 8
    curve = bond_data.get_treasury_bond_yield(tivorac.bond.get_trading_dates("2024-01-02", "2024-01-05"))
    assert list(curve.columns) == sorted(curve.columns) and curve.columns[0] == 0.0
    assert len(curve) == 4
