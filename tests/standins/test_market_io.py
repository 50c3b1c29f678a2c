import pandas as pd
import pytest

import tivorac
from corvane.marketdata import daily_return_data
from tivorac.market import TABLES


def test_save_and_load_round_trip(tmp_path):
    market = tivorac.current_market()
    tivorac.save_market(market, str(tmp_path))
    assert sorted(p.name for p in tmp_path.glob("*.csv")) == sorted(n + ".csv" for n in TABLES)
    loaded = tivorac.load_market(str(tmp_path))
    assert tivorac.current_market() is loaded
    for name in TABLES:
        pd.testing.assert_frame_equal(loaded.tables[name], market.tables[name], check_dtype=False,
                                      check_exact=False, rtol=1e-12, obj=name)
    # an empty underlying stays an attribute holding "", a missing one stays absent
    assert tivorac.instruments("10009999").underlying_order_book_id == ""
    assert not hasattr(tivorac.instruments("000001.XSHE"), "underlying_order_book_id")
    assert loaded.notes == {} and "sample market" in loaded.description


def test_marketdata_reads_the_market_in_use():
    day = pd.Timestamp("2024-01-03")
    small = daily_return_data.get_equity_daily_returns(["000001.XSHE"], [day]).iloc[0, 0]
    other = tivorac.use_market(tivorac.generate_market("small", seed=99))
    assert tivorac.current_market() is other
    changed = daily_return_data.get_equity_daily_returns(["000001.XSHE"], [day]).iloc[0, 0]
    assert changed != small
    tivorac.use_sample_market("small")
    assert daily_return_data.get_equity_daily_returns(["000001.XSHE"], [day]).iloc[0, 0] == small


def test_a_market_must_hold_every_table():
    tables = dict(tivorac.current_market().tables)
    del tables["quotes"]
    with pytest.raises(ValueError, match="quotes"):
        tivorac.Market(tables)
    with pytest.raises(TypeError):
        tivorac.use_market("not a market")


def test_load_lists_every_missing_required_table_at_once(tmp_path):
    tivorac.save_market(tivorac.current_market(), str(tmp_path))
    for name in ("calendar", "quotes", "bonds"):
        (tmp_path / (name + ".csv")).unlink()
    with pytest.raises(FileNotFoundError) as info:
        tivorac.load_market(str(tmp_path))
    assert "calendar.csv, quotes.csv" in str(info.value) and "bonds" not in str(info.value)


def test_an_equity_market_without_the_other_tables_serves_a_brinson_report(tmp_path):
    from corvane.analysis.brinson.analysis import brinson_analysis
    from corvane.analysis.context import analysis_context

    tivorac.save_market(tivorac.current_market(), str(tmp_path))
    kept = {"calendar", "instruments", "quotes", "indexes", "index_weights", "industries", "stock_industries"}
    for name in set(TABLES) - kept:
        (tmp_path / (name + ".csv")).unlink()
    days = pd.DatetimeIndex(tivorac.get_trading_dates("2024-01-02", "2024-01-31"), name="date")
    index = pd.MultiIndex.from_product([days, ["000001.XSHE", "000002.XSHE"], ["stock"]],
                                       names=["date", "order_book_id", "asset_type"])
    weights = pd.Series(0.5, index=index, name="weight")
    expected = brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"})

    loaded = tivorac.load_market(str(tmp_path))
    assert loaded.tables["bonds"].empty and list(loaded.tables["bonds"].columns) == TABLES["bonds"]
    analysis_context.reset()
    result = brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"})
    # The same numbers up to the CSV round trip of the inputs.
    for key, table in (("attribution", "brinson"), ("excel_report", "income_trends")):
        pd.testing.assert_frame_equal(pd.DataFrame(result[key][table]), pd.DataFrame(expected[key][table]),
                                      rtol=1e-9)


def test_tables_lacking_columns_are_named_together():
    tables = dict(tivorac.current_market().tables)
    tables["quotes"] = tables["quotes"].drop(columns=["return"])
    tables["bonds"] = tables["bonds"].drop(columns=["sector1"])
    with pytest.raises(ValueError, match=r"quotes: return; bonds: sector1"):
        tivorac.Market(tables)
