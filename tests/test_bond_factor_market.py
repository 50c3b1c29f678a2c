"""Bond factor attribution end to end on the small sample market: the linked identities of
both sides, and one result whether the benchmark's days come from the store or not; the
interest-rate subtree on the realistic market."""

import os
import sys

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.bond_factor import attribution as bf

from helpers import bank_days

pytestmark = pytest.mark.skipif(not hasattr(bf, "daily_holding_factor_attribution"),
                                reason="the daily bond factor terms are not part of this build")

BENCH = "CBA00101.INDX"
START, END = "2024-02-20", "2024-03-29"   # clear of the index's valuation gap in January
DATES = bank_days(START, END)
HELD = ["138004.XSHG", "138010.XSHG", "240014.IB", "240015.IB", "250003.IB"]


def bond_returns():
    return tivorac.current_market().quote_matrix("return")


def holding(seed=0):
    """Weights at each close from the bond trading day before START to the one before END."""
    closes = pd.DatetimeIndex(tivorac.bond.get_trading_dates(tivorac.bond.get_previous_trading_date(START),
                                                             tivorac.bond.get_previous_trading_date(END)))
    rng = np.random.default_rng(seed)
    index = pd.MultiIndex.from_product([HELD, closes], names=["order_book_id", "date"])
    return pd.Series(rng.uniform(0.1, 0.3, len(index)), index=index, name="weight")


def portfolio_returns(weights, leverage=None):
    """Day sums of the previous close's weights times the bonds' returns, on the analysis dates."""
    wide = weights.unstack("order_book_id")
    r = bond_returns().reindex(index=DATES, columns=wide.columns)
    held = wide.reindex(pd.DatetimeIndex([tivorac.bond.get_previous_trading_date(d) for d in DATES])).values
    daily = pd.Series((held * r.values).sum(axis=1), index=DATES)
    return daily if leverage is None else daily * leverage


def tree(result):
    return {n["factor"]: n for n in result["bond_factor_attribution"]}


def assert_term_identities(nodes, side):
    parts = ["coupon_return", "carry_return", "interest_rate_return", "spread_return", "residual_return"]
    assert nodes["holding_return"][side] == pytest.approx(sum(nodes[p][side] for p in parts), abs=1e-12)


@pytest.mark.parametrize("leverage", [None, 2, "series"])
def test_linked_holding_return_is_the_compounded_return(leverage):
    weights = holding()
    ratio = None
    factor = None
    if leverage == 2:
        ratio, factor = 2, 2.0
    elif leverage == "series":
        factor = pd.Series(np.linspace(1.0, 1.5, len(DATES)), index=DATES)
        ratio = factor.copy()
    returns = portfolio_returns(weights, factor)
    caller = weights.sample(frac=1.0, random_state=1)
    shuffled = caller.copy()
    sharing = [caller.copy(deep=False), caller.to_frame(), caller[:]]  # objects on the caller's data
    result = bf.multiperiod_bond_factor_attribution(caller, returns, BENCH, leverage_ratio=ratio)
    pd.testing.assert_series_equal(caller, weights)  # sorted, values unchanged
    for other in sharing:  # the sort reaches the caller's series alone
        pd.testing.assert_series_equal(other.squeeze(axis=1) if other.ndim == 2 else other, shuffled)
    nodes = tree(result)
    assert nodes["holding_return"]["portfolio"] == pytest.approx(np.prod(1 + returns) - 1, abs=1e-10)
    assert_term_identities(nodes, "portfolio")
    if leverage == "series":
        pd.testing.assert_series_equal(ratio, factor)


def test_benchmark_side_and_trees():
    result = bf.multiperiod_bond_factor_attribution(holding(), portfolio_returns(holding()), BENCH)
    nodes = tree(result)
    price = tivorac.bond.get_index_valuation(BENCH, tivorac.bond.get_previous_trading_date(START), END)
    price = price.set_index("date")["price_eod"] if "date" in price.columns else price["price_eod"]
    assert nodes["holding_return"]["benchmark"] == pytest.approx(price.iloc[-1] / price.iloc[0] - 1, abs=1e-10)
    assert_term_identities(nodes, "benchmark")
    spread = result["spread_return_attribution"]
    total = spread["sector_credit"][-1]
    children = nodes["spread_return"]["children"]
    assert sum(c["active"] for c in children) == pytest.approx(total["active_return"], abs=1e-14)
    assert sum(p["active_return"] for p in spread["sector_credit"][:-1]) == pytest.approx(total["active_return"],
                                                                                          abs=1e-14)
    records = result["bond_factor_individual_attribution"]
    assert [r["weight"] for r in records] == sorted(r["weight"] for r in records)
    assert {r["order_book_id"] for r in records} == set(HELD)


def _same(a, b):
    if isinstance(a, dict):
        assert list(a) == list(b)
        for k in a:
            _same(a[k], b[k])
    elif isinstance(a, list):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    elif isinstance(a, float):
        assert a == pytest.approx(b, abs=1e-12, nan_ok=True)
    else:
        assert a == b


def test_one_result_cache_off_cold_warm_and_filled_in_parts(mongo_db, nan_capable_server):
    from corvane.analysis import cache
    weights, returns = holding(), portfolio_returns(holding())
    cache.reset()
    direct = bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH)
    cache.configure(database=mongo_db)
    cold = bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH)
    warm = bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH)
    for result in (cold, warm):
        _same(result, direct)
    for name in mongo_db.list_collection_names():
        mongo_db.drop_collection(name)
    bf.get_bond_index_attributions(BENCH, DATES[3], DATES[8])
    bf.get_bond_index_attributions(BENCH, DATES[15], DATES[20])
    _same(bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH), direct)


def test_store_that_loses_part_of_a_save_gives_the_direct_result(mongo_db, nan_capable_server, lossy_store):
    from corvane.analysis import cache
    weights, returns = holding(), portfolio_returns(holding())
    cache.reset()
    direct = bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH)
    cache.configure(database=mongo_db)
    lost = lossy_store(lambda doc: doc["date"] < DATES[11], saves=1)  # keeps 11 of the days
    _same(bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH), direct)
    assert len(lost) == len(DATES) - 11


def test_dashed_rating_in_the_trees_and_index_without_weights():
    from corvane.exceptions import NoData
    aa_minus = tivorac.current_market().notes["bonds"]["aa_minus"]
    closes = holding().index.get_level_values("date").unique()
    weights = pd.Series(1.0, index=pd.MultiIndex.from_product([[aa_minus], closes], names=["order_book_id", "date"]))
    result = bf.multiperiod_bond_factor_attribution(weights, portfolio_returns(weights), None)
    credit = result["spread_return_attribution"]["credit_sector"]
    assert [n["classification"] for n in credit] == ["AAA", "AA-", "汇总"]  # "AAA" from the empty benchmark side
    assert [c["classification"] for c in credit[1]["children"]] == ["产业债"]  # its concept sector
    assert credit[1]["portfolio_weight"] == pytest.approx(1.0)
    with pytest.raises(NoData, match="缺失基准 CBA00201.INDX"):
        bf.multiperiod_bond_factor_attribution(weights, portfolio_returns(weights), "CBA00201.INDX")


def test_rate_subtree_adds_up_on_the_realistic_market(monkeypatch):
    """The realistic market has bond-days that cannot be repriced (valuation-curve gaps): the
    per-bond tables keep their duration, convexity and key-rate returns, and no sum counts them,
    so duration + convexity + higher order = interest rate for both sides and the active side,
    per day and linked (the report's section)."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))
    from sections import bond_factor as section

    market = tivorac.use_sample_market("realistic")
    weights, frame = section.holding(market)
    returns = section.portfolio_returns(frame, market)
    kept = {}

    def keep(name):
        inner = getattr(bf, name)

        def wrapper(*args):
            out = inner(*args)
            kept.setdefault(name, []).append(out[0])
            return out
        monkeypatch.setattr(bf, name, wrapper)

    for name in ("daily_bond_factor_attribution_terms", "daily_holding_factor_attribution"):
        keep(name)
    result = bf.multiperiod_bond_factor_attribution(weights, returns, section.BENCHMARK, section.LEVERAGE)

    children = ["duration_return", "convexity_return"] + [c for c in kept["daily_holding_factor_attribution"][0]
                                                          if c.startswith("krd_")]
    sides = []
    for terms, weighted in zip(kept["daily_bond_factor_attribution_terms"], kept["daily_holding_factor_attribution"]):
        gaps = terms["interest_rate_return"].isna() & terms["duration_return"].fillna(0).ne(0)
        gaps = gaps[gaps].index.intersection(weighted.index[weighted["holding_return"].ne(0)])
        assert len(gaps) > 0                                  # held bond-days that were not repriced
        assert (weighted.loc[gaps, children] == 0).all().all()
        sides.append(weighted.groupby(level="date").sum().reindex(returns.index, fill_value=0.0))
    portfolio, benchmark = sides
    for daily in (portfolio, benchmark, portfolio - benchmark):
        parts = daily[["duration_return", "convexity_return", "higher_order_return"]].sum(axis=1)
        np.testing.assert_allclose(parts, daily["interest_rate_return"], rtol=0, atol=1e-12)
    rate = tree(result)["interest_rate_return"]
    for side in ("portfolio", "benchmark", "active"):
        assert sum(c[side] for c in rate["children"]) == pytest.approx(rate[side], abs=1e-12), side
