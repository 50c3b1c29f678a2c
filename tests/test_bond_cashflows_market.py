"""The cash-flow builder on the small sample market, as the daily bond factor attribution
constructs it: with every bond (an option table exists) and without the optioned bonds."""

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.bond_factor import attribution as bf

FIELDS = ["sector1", "coupon_frequency", "coupon_rate", "coupon_method", "value_date", "maturity_date",
          "maturity_year", "initial_maturity_date", "par_value"]
START, END = "2024-01-02", "2024-04-03"


def make_builder(bond_list):
    infos = tivorac.bond.get_basic_info(bond_list, FIELDS)
    zero = infos["coupon_frequency"] == 0
    infos.loc[zero, "coupon_method"] = "zero_coupon"
    infos.loc[zero & infos["coupon_rate"].isna(), "coupon_rate"] = 0.0
    pre_start = tivorac.bond.get_previous_trading_date(START)
    dates = tivorac.bond.get_trading_dates(pre_start, END)
    valuation = tivorac.bond.get_valuation(bond_list, pre_start, END)
    valuation = valuation[~valuation.index.duplicated()]
    return bf.CashFlowBuilder(bond_list, infos, valuation, dates), valuation


@pytest.fixture(autouse=True)
def _empty_memo():
    bf.CashFlowBuilder.cash_flow_cache.clear()
    yield
    bf.CashFlowBuilder.cash_flow_cache.clear()


def optioned_bonds():
    return set(tivorac.current_market().tables["bond_options"]["order_book_id"])


@pytest.mark.parametrize("with_options", [True, False])
def test_schedules_on_every_day(with_options):
    market = tivorac.current_market()
    bonds = [b for b in market.tables["bonds"]["order_book_id"] if with_options or b not in optioned_bonds()]
    builder, valuation = make_builder(bonds)
    residual = valuation["residual_principal"]
    rebuilt_plain = 0
    for day, table in builder.bond_information_dict.items():
        cash_flows = builder.get_cash_flow_at(day)
        assert list(cash_flows) == list(table.index)
        for bid, (years, regular) in cash_flows.items():
            row = table.loc[bid]
            if years is not None:
                assert (years.index > 0).all() and years.index.is_monotonic_increasing, (bid, day)
            if not (row["rebuild"] and row["regular"] and regular):
                continue
            # the principal still to be repaid is the day's residual principal
            terms = row.copy()
            terms["coupon_rate"] = 0.0
            principal, _ = bf.calc_cash_flow(terms, builder.prepayment_infos.get(bid), None)
            left = bf.cash_flow_tenor_adjustment(principal, day).sum()
            assert left == pytest.approx(residual[(bid, day)], abs=1e-9), (bid, day)
            # a plain bond's rebuilt schedule is the rest of its vendor schedule
            if bid in builder.initial_cash_flows and bid not in builder.coupon_rate_adjustment \
                    and row["short_maturity_date"] == row["maturity_date"]:
                rest = bf.cash_flow_tenor_adjustment(builder.initial_cash_flows[bid], day)
                np.testing.assert_allclose(years.index, rest.index, rtol=0, atol=1e-12)
                np.testing.assert_allclose(years.values, rest.values, rtol=0, atol=1e-6)
                rebuilt_plain += 1
    assert rebuilt_plain > (100 if with_options else 0)


def test_planted_cash_flow_cases():
    market = tivorac.current_market()
    roles = market.notes["bonds"]
    builder, _ = make_builder(list(market.tables["bonds"]["order_book_id"]))
    day = pd.Timestamp("2024-02-05")
    table, cash_flows = builder.bond_information_dict[day], builder.get_cash_flow_at(day)

    def served(role):
        return cash_flows[roles[role]]

    # repayments off the coupon grid: the vendor's expected schedule, or nothing without one
    years, regular = served("off_grid_repayment")
    assert not regular and years.iloc[1] == 40.0
    assert served("off_grid_repayment_bare") == (None, False)
    assert table.loc[roles["off_grid_repayment"], "prepayment"]
    # irregular maturities
    assert not served("short_last_coupon")[1] and served("short_first_coupon") == (None, False)
    # one face-value record (its redemption): not amortising
    assert not table.loc[roles["redemption_record"], "prepayment"] and served("redemption_record")[1]
    # a reset between coupon dates is ignored by the rebuilt schedule
    years, regular = served("mid_period_reset")
    assert regular and table.loc[roles["mid_period_reset"], "rebuild"] and years.iloc[0] == pytest.approx(3.6)
    # a month-end value date: the next coupon falls on the leap day
    years, _ = served("month_end")
    assert years.index[0] == pytest.approx(24 / 366)
    # maturity moved to two months after the value date: no coupon date, the expected schedule
    lived = builder.bond_information_dict[pd.Timestamp("2024-01-10")].loc[roles["short_lived"]]
    assert lived["total_payment_number"] == 0.0 and lived["rebuild"] and lived["regular"]
    years, regular = builder.get_cash_flow_at("2024-01-10")[roles["short_lived"]]
    assert not regular and list(years.values) == [100.345205]
    assert roles["short_lived"] not in builder.bond_information_dict[pd.Timestamp("2024-01-08")].index
    # the call inside the span ends the schedule until its date; the undated put is rebuilt
    call = roles["callable"]
    assert table.loc[call, "short_maturity_date"] == pd.Timestamp("2024-03-08") and not table.loc[call, "rebuild"]
    assert table.loc[roles["undated_put"], "rebuild"] and table.loc[roles["undated_put"], "with_option"]
