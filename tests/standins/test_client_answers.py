"""Shapes of the data client's answers, and None where it has no data."""

import pandas as pd
import pytest

import tivorac

from helpers import T


@pytest.mark.parametrize("call", [
    lambda: tivorac.instruments("NO.SUCH"),
    lambda: tivorac.fund.instruments("NO.SUCH"),
    lambda: tivorac.bond.get_basic_info(["NO.SUCH"], ["sector1"]),
    lambda: tivorac.bond.get_interbank_offered_rate("SHIBOR_NONE", "2024-01-02", "2024-01-31"),
    lambda: tivorac.bond.get_index_valuation("CBA00301.INDX", start_date="2024-01-02",
                                             end_date="2024-01-31"),
    lambda: tivorac.bond.get_valuation(["NO.SUCH"], "2024-01-02", "2024-01-31"),
    lambda: tivorac.bond.get_yield_curves(["no curve"], "yield_curve", "2024-01-02", "2024-01-31"),
    lambda: tivorac.bond.get_options(["240002.IB"]),
    lambda: tivorac.get_tiltmap(["NO.SUCH"], "2024-01-02", "2024-01-31"),
    lambda: tivorac.get_yield_curve("2030-01-01", "2030-02-01"),
    lambda: tivorac.convertible.get_conversion_price(["128001.XSHE"]),
])
def test_no_data_answers_none(call):
    assert call() is None


def test_instrument_records_carry_only_the_fields_they_have():
    notes = tivorac.current_market().notes
    stock = tivorac.instruments("000001.XSHE")
    assert stock.type == "CS" and isinstance(stock.industry_name, str)
    assert not hasattr(tivorac.instruments(notes["stock_roles"]["no_name"]), "industry_name")
    futures = {r.order_book_id: r for r in tivorac.instruments(
        [i for i in tivorac.current_market().tables["instruments"]["order_book_id"]
         if tivorac.instruments(i).type == "Future"])}
    assert {getattr(r, "product", None) for r in futures.values()} == {"Index", "Government",
                                                                      "Commodity", None}
    assert any(getattr(r, "underlying_order_book_id", None) == "" for r in futures.values())
    options = [r for r in tivorac.instruments(list(tivorac.current_market().tables["instruments"]
                                                   ["order_book_id"])) if r.type == "option"]
    underlyings = {r.underlying_order_book_id for r in options}
    assert "" in underlyings and "510300.XSHG" in underlyings and "000001.XSHE" in underlyings
    assert any(tivorac.instruments(u) is None for u in underlyings if u)
    kinds = {tivorac.instruments(u).type for u in underlyings if u and tivorac.instruments(u)}
    assert kinds >= {"CS", "ETF", "Future"}
    fund_types = {tivorac.fund.instruments(f).type for f in tivorac.current_market().tables["funds"]["order_book_id"]}
    assert fund_types >= {"Bond", "Stock", "Hybrid", "Money", "ShortBond", "StockIndex",
                          "BondIndex", "Related", "QDII", "Other", "FOF"}


def test_yield_curve_by_tenor_label():
    curve = tivorac.get_yield_curve(T("2024-01-02"), T("2024-01-05"), tenor="10Y")
    assert list(curve.columns) == ["10Y"] and curve.index.name == "date"
    assert list(curve.index) == tivorac.bond.get_trading_dates("2024-01-02", "2024-01-05")
    full = tivorac.get_yield_curve("2024-01-02", "2024-01-02")
    assert list(full.columns) == ["0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y",
                                  "5Y", "6Y", "7Y", "8Y", "9Y", "10Y", "15Y", "20Y", "30Y",
                                  "40Y", "50Y"]
    assert 0.0 < full.iloc[0].min() and full.iloc[0].max() < 0.1
    nan_day = tivorac.current_market().notes["curve_nan_day"]
    assert pd.isna(tivorac.get_yield_curve(nan_day, nan_day).at[nan_day, "40Y"])
    with pytest.raises(ValueError):
        tivorac.get_yield_curve("2024-01-02", "2024-01-05", tenor="11Y")


def test_bond_basic_info_forms_and_sector_gaps():
    roles = tivorac.current_market().notes["bonds"]
    ids = [roles["no_sector2"], roles["no_sector"], "NO.SUCH"]
    info = tivorac.bond.get_basic_info(ids, ["sector1", "sector2"])
    assert info.index.name == "order_book_id" and list(info.index) == ids[:2]
    assert pd.notna(info.at[roles["no_sector2"], "sector1"]) and pd.isna(info.at[roles["no_sector2"], "sector2"])
    assert info.loc[roles["no_sector"]].isna().all()
    assert list(tivorac.bond.get_basic_info(ids, fields="abbrev_symbol").columns) == ["abbrev_symbol"]
    sectors = tivorac.bond.get_sector_classification(ids, standard="ch_concept", level=1)
    assert list(sectors.index) == [roles["no_sector2"]] and list(sectors.columns) == ["sector"]


def test_valuation_and_curves_layouts():
    roles = tivorac.current_market().notes["bonds"]
    val = tivorac.bond.get_valuation([roles["optioned"], roles["valuation_gaps"]], "2024-01-02",
                                     "2024-03-29", valuation_type="short",
                                     fields=["dirty_price_eod", "time_to_maturity", "curve_name"])
    assert val.index.names == ["order_book_id", "date"]
    assert list(val.index.get_level_values(0).unique()) == [roles["optioned"], roles["valuation_gaps"]]
    per_bond = val.groupby(level=0).size()
    assert per_bond[roles["valuation_gaps"]] == per_bond[roles["optioned"]] - 2
    long = tivorac.bond.get_valuation([roles["optioned"]], start_date="2024-01-02",
                                      end_date="2024-01-03", valuation_type="long",
                                      source="chinabond", fields=["time_to_maturity", "ytm"])
    # the short valuation runs to the next exercise date, the long one to maturity
    assert (long["time_to_maturity"] > val.loc[roles["optioned"]]["time_to_maturity"].iloc[:2].values).all()
    curves = tivorac.bond.get_yield_curves("中债国债收益率曲线", "spot_rate_curve", "2024-01-02",
                                           "2024-01-03")
    assert curves.index.names == ["curve_name", "date"] and list(curves.columns) == ["tenor", "rate"]
    assert curves.groupby(level="date").size().nunique() == 1


def test_price_layouts():
    wide = tivorac.get_price(pd.Series(["600000.XSHG", "000002.XSHE"], index=["c1", "c2"]),
                             "2024-01-02", "2024-01-05", adjust_type="none", fields="close")
    assert list(wide.columns) == ["600000.XSHG", "000002.XSHE"] and len(wide) == 4
    long = tivorac.get_price(["000001.XSHE"], "2024-01-02", "2024-01-05", fields="close", expect_df=True)
    assert long.index.names == ["order_book_id", "date"] and list(long.columns) == ["close"]


def test_factor_data_layouts():
    tm = tivorac.get_tiltmap(["600000.XSHG", "000001.XSHE"], T("2024-01-02"), T("2024-01-04"), model="v2")
    assert tm.index.names == ["order_book_id", "date"]
    assert list(tm.index.get_level_values(0).unique()) == ["600000.XSHG", "000001.XSHE"]
    assert tm.shape[1] == 17 + 1 + 31
    fr = tivorac.get_factor_return("2024-01-02", "2024-01-04", model="v1")
    assert set(fr.columns) == set(tm.columns) and fr.index.name == "date"
    with pytest.raises(ValueError):
        tivorac.get_tiltmap(["000001.XSHE"], "2024-01-02", "2024-01-04", model="v9")


def test_convertible_terms():
    recs = tivorac.convertible.instruments(["123001.XSHE", "NO.SUCH", "113001.XSHG"])
    assert [r.order_book_id for r in recs] == ["123001.XSHE", "113001.XSHG"]
    assert {"order_book_id", "stock_code", "par_value", "listed_date"} <= set(vars(recs[0]))
    cp = tivorac.convertible.get_conversion_price(["127001.XSHE"])
    assert list(cp.columns) == ["effective_date", "conversion_price"]
    assert cp["effective_date"].is_monotonic_increasing and len(cp) == 2
