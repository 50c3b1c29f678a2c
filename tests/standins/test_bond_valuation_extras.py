"""The sample market's bond spreads, planted rating labels and bond-count option."""

import pytest

import tivorac


def test_spread_is_yield_over_generating_treasury_curve():
    m = tivorac.current_market()
    v = m.tables["bond_valuations"]
    # the treasury curve's own bonds price on it: their spread is their deviation only
    gov = m.tables["bonds"].query("sector1 == '政府债券'")["order_book_id"]
    assert v.loc[v["order_book_id"].isin(gov), "spread"].abs().max() < 0.005
    # a credit bond carries its rating's spread (well above the deviation)
    credit = v[v["implied_credit_rate"] == "AA"]
    assert credit["spread"].min() > 0.01


def test_planted_rating_labels():
    m = tivorac.current_market()
    nb, v = m.notes["bonds"], m.tables["bond_valuations"]
    suffix = v.loc[v["order_book_id"] == nb["rating_suffix"], "implied_credit_rate"].dropna()
    assert set(suffix) == {"AA", "AA(2)"}
    c = v[v["implied_credit_rate"] == "C"]
    assert set(c["order_book_id"]) == {nb["rating_c"]} and list(c["date"]) == m.notes["rating_c_days"]
    assert len(c) == 3


def test_bond_count_option():
    from tivorac.bond_cash_flow_cases import ROLES as CASH_FLOW_CASES

    m = tivorac.generate_market("small", n_bonds=30)
    # the generated bonds, then the planted cash-flow cases and the AA- bond on top
    assert len(m.tables["bonds"]) == 30 + len(CASH_FLOW_CASES) + 1 and m.notes["bonds"]["rating_c"] in set(m.tables["bonds"]["order_book_id"])
    with pytest.raises(ValueError):
        tivorac.generate_market("small", n_bonds=5)
