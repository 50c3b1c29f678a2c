"""Bond factor daily attribution on the small sample market: the market's bonds are priced
the way the attribution reprices them, so its identities close there."""

import logging
import threading

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.bond_factor import attribution as bf

from helpers import text_labels_as_object

START, END = "2024-01-02", "2024-03-29"


@pytest.fixture(scope="module")
def market():
    return tivorac.use_sample_market("small")


@pytest.fixture(scope="module")
def bonds(market):
    return list(market.tables["bonds"]["order_book_id"])


@pytest.fixture(scope="module")
def run(market, bonds):
    bf.CashFlowBuilder.cash_flow_cache.clear()
    return bf.daily_bond_factor_attribution_terms(bonds, START, END)


def _quote_returns(market, bonds):
    q = market.tables["quotes"]
    return q[q["order_book_id"].isin(bonds)].set_index(["order_book_id", "date"])["return"]


def test_holding_return_is_the_quote_return(market, bonds, run):
    terms = run[0]
    joined = pd.concat([terms["holding_return"], _quote_returns(market, bonds).rename("quote")], axis=1,
                       join="inner").dropna()
    # a bond's first valuation of the span has no previous one: its holding return is 0 by definition
    first = market.tables["bond_valuations"].groupby("order_book_id")["date"].min()
    joined = joined[joined.index.get_level_values("date") > first.reindex(joined.index.get_level_values(0)).values]
    assert len(joined) > 1000
    np.testing.assert_allclose(joined["holding_return"], joined["quote"], rtol=0, atol=1e-10)


def test_term_identities(run):
    terms = run[0]
    repriced = terms[terms["carry_return"].notna()]
    assert len(repriced) > 0.8 * len(terms)
    parts = repriced[["coupon_return", "carry_return", "interest_rate_return", "spread_return", "residual_return"]]
    np.testing.assert_allclose(parts.sum(axis=1), repriced["holding_return"], rtol=0, atol=1e-12)
    np.testing.assert_allclose(repriced["residual_return"], 0.0, rtol=0, atol=1e-12)
    np.testing.assert_allclose(repriced["change_return"], repriced["interest_rate_return"] + repriced["spread_return"],
                               rtol=0, atol=1e-14)
    rate_parts = repriced[["duration_return", "convexity_return", "higher_order_return"]].sum(axis=1)
    np.testing.assert_allclose(rate_parts, repriced["interest_rate_return"], rtol=0, atol=1e-14)


def test_model_reproduces_the_market_price(market, bonds):
    """Adjust ratio (dirty price / model price at the valuation's yield) is 1 for plain,
    zero-coupon and on-grid amortising bonds."""
    roles = market.notes["bonds"]
    chosen = [roles["zero_coupon"], roles["amortising"], roles["no_sector2"], roles["downgraded"],
              roles["valuation_gaps"], "240014.IB"]
    val = bf._get_china_bond_valuation(chosen, START, END)
    basic, builder, days = (lambda d: (d[0], d[4], d[5]))(bf.collect_data(chosen, START, END, val))
    checked = 0
    for day in days:
        flows = builder.get_cash_flow_at(day)
        rows = val.xs(day, level="date")
        for bond in chosen:
            if bond not in rows.index:
                continue
            schedule, regular = flows[bond]
            model = bf.ytm_price(schedule, rows.at[bond, "ytm"], basic.at[bond, "coupon_frequency"] if regular else None)
            assert rows.at[bond, "dirty_price_eod"] / model == pytest.approx(1.0, abs=1e-9), (bond, day)
            checked += 1
    assert checked > 300


def test_valuation_curve_gaps_leave_their_bonds_unpriced(market, bonds, caplog):
    gaps = market.notes["valuation_curve_gaps"]
    with caplog.at_level(logging.WARNING):
        terms = bf.daily_bond_factor_attribution_terms(bonds, START, END)[0]
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith("no valuation curve")]
    expected = ["no valuation curve at date %s with %s" % (day, curve) for curve, day in gaps.values()]
    assert said == sorted(expected, key=lambda s: s.split(" with ")[0])
    valuations = market.tables["bond_valuations"]
    days = tivorac.bond.get_trading_dates(START, END)
    for curve, day in gaps.values():
        on_curve = set(valuations.loc[(valuations["curve_name"] == curve) & (valuations["date"] == day), "order_book_id"])
        assert on_curve
        next_day = days[days.index(day) + 1]
        rows = terms.xs(next_day, level="date")
        assert rows.loc[sorted(on_curve), "carry_return"].isna().all()
        assert rows.loc[sorted(on_curve), "residual_return"].equals(rows.loc[sorted(on_curve), "clean_return"])
        assert rows.drop(sorted(on_curve))["carry_return"].notna().any()


def _weights(market, bonds, step, weight_of):
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(START, END))[::step]
    held = [b for b in bonds if b != market.notes["bonds"]["short_lived"]][:12]
    index = pd.MultiIndex.from_product([held, days], names=["order_book_id", "date"])
    return pd.Series([weight_of(i) for i in range(len(index))], index=index)


def test_weighted_holding_returns_sum_to_moved_weight_times_quote_return(market, bonds):
    weights = _weights(market, bonds, 1, lambda i: 1.0 / 12 + 0.001 * (i % 5))
    attributions = bf.daily_holding_factor_attribution(weights, START, END)[0]
    quotes = _quote_returns(market, bonds)
    days = list(weights.index.levels[1])
    after = pd.Timestamp(tivorac.bond.get_next_trading_date(days[-1]))
    moved = weights.rename(index=dict(zip(days, days[1:] + [after])), level="date")
    expected = (moved * quotes.reindex(moved.index).fillna(0.0)).groupby(level="date").sum()
    expected = expected[expected.index <= END]  # the last close earns after the period: no terms yet
    got = attributions["holding_return"].groupby(level="date").sum()
    np.testing.assert_allclose(got.reindex(expected.index).values, expected.values, rtol=0, atol=1e-12)


def test_two_holdings_in_two_threads_match_the_sequential_runs(market, bonds):
    first = _weights(market, bonds, 1, lambda i: 0.05)
    second = _weights(market, bonds, 5, lambda i: 0.02 * (1 + i % 3))
    sequential = [bf.daily_holding_factor_attribution(w, START, END) for w in (first, second)]
    results = [None, None]

    def work(k, w):
        results[k] = bf.daily_holding_factor_attribution(w, START, END)

    threads = [threading.Thread(target=work, args=(k, w)) for k, w in enumerate((first, second))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, sequential):
        for a, b in zip(got, want):
            pd.testing.assert_frame_equal(a, b)


def test_one_day_on_the_builder_mapping_equals_the_loop(market, bonds):
    val = bf._get_china_bond_valuation(bonds, START, END)
    basic, gov, spot, ex, builder, days, _, curves = bf.collect_data(bonds, START, END, val)
    principal = bf.calc_daily_holding_returns(val)[2]
    loop = bf.calc_daily_attribution_terms(basic, val, gov, spot, ex, builder, days, principal, curves)
    previous, current = days[5], days[6]
    on = lambda frame, day: frame.xs(day, level="date")
    one = bf.calc_one_day_attribution_terms(basic, gov.loc[current], on(val, current), spot.loc[current],
                                            on(ex, previous), on(val, previous), gov.loc[previous],
                                            spot.loc[previous], builder.get_cash_flow_at(previous),
                                            on(principal, current), on(curves, previous))
    pd.testing.assert_frame_equal(text_labels_as_object(loop.xs(current, level="date")),
                                  text_labels_as_object(one.sort_index()), check_names=False)


class _InTurn:
    """A builder answering each date from the next of several builders, in turn."""

    def __init__(self, builders):
        self.builders, self.calls = builders, 0

    def get_cash_flow_at(self, date):
        answer = self.builders[self.calls % len(self.builders)].get_cash_flow_at(date)
        self.calls += 1
        return answer


class _AsDicts:
    """The same answers as plain dictionaries."""

    def __init__(self, builder):
        self.builder = builder

    def get_cash_flow_at(self, date):
        return dict(self.builder.get_cash_flow_at(date))


def test_loop_reads_answers_whose_bonds_change_order_or_membership_from_day_to_day(market, bonds):
    val = bf._get_china_bond_valuation(bonds, START, END)
    basic, gov, spot, ex, builder, days, _, curves = bf.collect_data(bonds, START, END, val)
    principal = bf.calc_daily_holding_returns(val)[2]
    reversed_ids, without_first = bonds[::-1], bonds[1:]
    builders = [builder, bf.CashFlowBuilder(reversed_ids, basic.loc[reversed_ids], val, days),
                bf.CashFlowBuilder(without_first, basic.loc[without_first], val, days)]
    assert list(builders[1].get_cash_flow_at(days[1])) != list(builder.get_cash_flow_at(days[1]))
    run = lambda answers: bf.calc_daily_attribution_terms(basic, val, gov, spot, ex, answers, days, principal, curves)
    got = run(_InTurn(builders))
    pd.testing.assert_frame_equal(got, run(_AsDicts(_InTurn(builders))), check_exact=True)
    # the bond without a schedule every third day is priced on the other days only
    first = got.xs(bonds[0], level="order_book_id")["carry_return"]
    assert first.isna().sum() >= len(first) // 3 - 1 and first.notna().sum() >= len(first) // 2


@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO])
def test_daily_terms_time_each_look_up_only_when_debug_records_are_written(market, bonds, caplog, level):
    valuations = bf._get_china_bond_valuation(bonds, START, "2024-01-12")
    basic, gov, spot, exposures, builder, days, _, curves = bf.collect_data(bonds, START, "2024-01-12", valuations)
    principal = bf.calc_daily_holding_returns(valuations)[2]
    bf.CashFlowBuilder.cash_flow_cache.clear()
    caplog.clear()
    caplog.set_level(level)
    bf.calc_daily_attribution_terms(basic, valuations, gov, spot, exposures, builder, days, principal, curves)
    looked_up = [r for r in caplog.records if r.getMessage().startswith("CashFlowBuilder.get_cash_flow_at cost ")]
    assert len(looked_up) == (len(days) - 1 if level == logging.DEBUG else 0)
