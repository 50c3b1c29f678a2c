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
