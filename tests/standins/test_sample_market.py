"""The sample market is deterministic and internally consistent."""

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.marketdata import daily_return_data, index_weight_data
from tivorac import bond_cash_flow_cases
from tivorac.checks import check_tables
from tivorac.generator import BOND_SECTORS
from tivorac.market import KRD_COLUMNS, TABLES


@pytest.fixture
def market():
    return tivorac.current_market()


def test_generation_is_deterministic_and_seeded():
    a, b = tivorac.generate_market("small"), tivorac.generate_market("small")
    for name in TABLES:
        pd.testing.assert_frame_equal(a.tables[name], b.tables[name])
    other = tivorac.generate_market("small", seed=7)
    assert not np.allclose(a.tables["quotes"]["close"].fillna(0), other.tables["quotes"]["close"].fillna(0))
    with pytest.raises(ValueError):
        tivorac.generate_market("huge")


def test_small_market_size(market):
    cal = market.tables["calendar"]
    assert 40 <= cal["exchange"].sum() <= 70
    assert (cal["bank"] & ~cal["exchange"]).sum() == 2


def test_returns_compound_to_closes(market):
    q = market.tables["quotes"].dropna(subset=["close"])
    for oid, part in q.groupby("order_book_id"):
        if oid in set(market.tables["bonds"]["order_book_id"]):
            continue  # bond returns include coupon and principal payments
        ratio = part["close"] / part["close"].shift() - 1
        mask = part["return"].notna() & ratio.notna()
        assert np.allclose(part["return"][mask], ratio[mask], atol=1e-12), oid


def test_suspended_stock_has_no_quote_that_day(market):
    notes = market.notes
    sid, day = notes["stock_roles"]["suspended"], notes["suspended_day"]
    frame = daily_return_data.get_equity_daily_returns([sid], [day, tivorac.get_next_trading_date(day)])
    assert pd.isna(frame.iloc[0, 0]) and pd.notna(frame.iloc[1, 0])


@pytest.mark.parametrize("index_id", ["000300.XSHG", "000905.XSHG"])
def test_stock_index_return_is_its_holding_return(market, index_id):
    days = pd.DatetimeIndex(tivorac.get_trading_dates("2024-01-03", "2024-03-29"))
    prev = pd.DatetimeIndex([tivorac.get_previous_trading_date(d) for d in days])
    w = index_weight_data.get_stock_index_weight(index_id, prev)
    assert np.allclose(w.sum(axis=1), 1.0)
    r = daily_return_data.get_equity_daily_returns(list(w.columns), days)
    holding = (np.nan_to_num(w.values) * np.nan_to_num(r.values)).sum(axis=1)
    own = daily_return_data.get_equity_daily_returns([index_id], days)[index_id].values
    assert np.allclose(holding, own, atol=1e-12)


def test_index_rebalance_swaps_the_planted_constituent(market):
    notes = market.notes
    day = notes["industry_change_date"]
    before, after = tivorac.get_previous_trading_date(day), day
    w = index_weight_data.get_stock_index_weight("000300.XSHG", [before, after])
    assert pd.notna(w.at[before, notes["index_leaver"]]) and pd.isna(w.at[after, notes["index_leaver"]])
    assert pd.isna(w.at[before, notes["index_joiner"]]) and pd.notna(w.at[after, notes["index_joiner"]])


def test_bond_index_price_compounds_member_returns():
    start, end = pd.Timestamp("2024-01-02"), pd.Timestamp("2024-03-29")
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(start, end))
    prev = pd.DatetimeIndex([tivorac.bond.get_previous_trading_date(d) for d in days])
    w = index_weight_data.get_bond_index_weight("CBA00101.INDX", prev)
    r = daily_return_data.get_bond_daily_returns(list(w.columns), days)
    compounded = np.prod(1 + (np.nan_to_num(w.values) * np.nan_to_num(r.values)).sum(axis=1)) - 1
    val = tivorac.bond.get_index_valuation("CBA00101.INDX", start_date=prev[0], end_date=end)
    price = val["price_eod"].droplevel(0)
    assert np.isclose(price.loc[end] / price.loc[prev[0]] - 1, compounded, atol=1e-10)
    assert tivorac.bond.get_index_valuation("CBA00301.INDX", start_date=start, end_date=end) is None


def test_bond_valuations_hang_together(market):
    v = tivorac.bond.get_valuation(list(market.tables["bonds"]["order_book_id"]), "2024-01-02",
                                   "2024-03-29")
    assert np.allclose(v["dirty_price_eod"], v["clean_price"] + v["accrued_interest_eod"])
    assert (v["accrued_interest_intraday"] <= v["accrued_interest_eod"] + 1e-12).all()
    e = tivorac.bond.get_exposure(list(market.tables["bonds"]["order_book_id"]), "2024-01-02",
                                  "2024-03-29")
    assert np.allclose(e[KRD_COLUMNS].sum(axis=1), e["modified_duration"])


def test_bond_return_counts_the_coupon_paid(market):
    bid = market.notes["bonds"]["amortising"]
    flows = tivorac.bond.get_expected_cash_flow([bid]).droplevel(0)["total_payment"]
    pay_day = [d for d in flows.index if market.start < d < market.end][0]
    day = pay_day if tivorac.bond.is_trading_date(pay_day) else tivorac.bond.get_next_trading_date(pay_day)
    prev = tivorac.bond.get_previous_trading_date(day)
    v = tivorac.bond.get_valuation([bid], prev, day).droplevel(0)
    r = daily_return_data.get_bond_daily_returns([bid], [day]).iloc[0, 0]
    dirty = v["dirty_price_eod"]
    assert np.isclose(r, (dirty[day] + flows[pay_day]) / dirty[prev] - 1)
    assert v["residual_principal"][day] < v["residual_principal"][prev]   # repaid 20 of face


def test_tiltmap_industries_follow_the_sws_membership(market):
    notes = market.notes
    mover, change = notes["stock_roles"]["moves"], notes["industry_change_date"]
    before = tivorac.get_previous_trading_date(change)
    tm = tivorac.get_tiltmap([mover, notes["stock_roles"]["no_industry"]], before, change)
    assert tm.loc[(mover, before), "房地产"] == 1.0 and tm.loc[(mover, change), "建筑装饰"] == 1.0
    industry_cols = tm.columns[18:]
    assert (tm[industry_cols].sum(axis=1).loc[mover] == 1.0).all()
    assert (tm[industry_cols].sum(axis=1).loc[notes["stock_roles"]["no_industry"]] == 0.0).all()
    assert (tm["comovement"] == 1.0).all()


def test_realistic_market_sizes():
    m = tivorac.generate_market("realistic")
    cal = m.tables["calendar"]
    assert 240 <= cal["exchange"].sum() <= 260
    # the planted cash-flow cases and the AA- bond of the bond factor cases
    assert m.tables["bonds"].shape[0] == 100 + len(bond_cash_flow_cases.ROLES) + 1
    first = m.tables["index_weights"].query("index_id == '000300.XSHG'")
    assert first.groupby("date")["order_book_id"].count().iloc[0] == 300
    # it keeps the rules that load_market applies to a user's market
    check_tables(m.tables)


@pytest.mark.parametrize("size", ["small", "realistic"])
def test_bond_terms_fit_their_sectors(size):
    """Every bond's term at issue lies in its sector's range (a short-term note runs a year at
    most), a changed maturity stays within the longest term, and so do the durations."""
    m = tivorac.generate_market(size)
    bonds = m.tables["bonds"].set_index("order_book_id")
    durations = m.tables["bond_valuations"].groupby("order_book_id")["modified_duration"].max()
    seen = set()
    for bid, b in bonds[bonds["sector1"].notna()].iterrows():
        ranges = [s.maturity for s in BOND_SECTORS
                  if s.sector1 == b["sector1"] and (pd.isna(b["sector2"]) or s.sector2 == b["sector2"])]
        assert ranges, (bid, b["sector1"], b["sector2"])
        seen.add(b["sector1"])
        for shortest, longest in ranges:
            latest = b["value_date"] + pd.DateOffset(months=longest)
            assert b["value_date"] + pd.DateOffset(months=shortest) <= b["initial_maturity_date"] <= latest, bid
            assert b["value_date"] < b["maturity_date"] <= latest, bid
            assert shortest <= round(b["maturity_year"] * 12) <= longest, bid
            assert durations.get(bid, 0.0) <= longest / 12, bid
    assert seen == {s.sector1 for s in BOND_SECTORS}
