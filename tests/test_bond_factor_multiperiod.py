"""Bond factor multi-period attribution on constructed daily terms: linking, leverage, the
factor and spread trees, the key-rate and per-bond tables (the daily terms of both sides are
stubbed on the module, which reads its globals at call time)."""

import numpy as np
import pandas as pd
import pytest

from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.context import analysis_context
from corvane.analysis.linking import linking_coef

from helpers import T

TERMS = ["holding_return", "clean_return", "coupon_return", "residual_return", "change_return",
         "carry_return", "spread_return", "interest_rate_return", "duration_return", "convexity_return",
         "higher_order_return", "krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y", "krd_7y", "krd_10y",
         "krd_30y"]
KRD = TERMS[11:]
DATES = pd.DatetimeIndex(["2024-03-04", "2024-03-05", "2024-03-06"], name="date")
RETURNS = pd.Series([0.01, -0.02, 0.005], index=DATES)


def term_table(rows, seed=0):
    """Random terms on (bond, date) rows."""
    rng = np.random.default_rng(seed)
    index = pd.MultiIndex.from_tuples([(b, T(d)) for b, d in rows], names=["order_book_id", "date"])
    return pd.DataFrame(rng.normal(0, 0.001, (len(rows), len(TERMS))), index=index, columns=TERMS)


def class_frame(values, labels):
    return pd.DataFrame(values, index=DATES, columns=labels, dtype=float)


def weights_series(pairs):
    index = pd.MultiIndex.from_tuples([(b, T(d)) for b, d, _ in pairs], names=["order_book_id", "date"])
    return pd.Series([w for _, _, w in pairs], index=index, name="weight")


# Portfolio terms: B2 has no row on the second date, B1 one after the period (left out).
P_TERMS = term_table([("B1", "2024-03-04"), ("B1", "2024-03-05"), ("B1", "2024-03-06"), ("B1", "2024-03-07"),
                      ("B2", "2024-03-04"), ("B2", "2024-03-06")], seed=1)
# Benchmark terms: a make-up day outside the analysis dates (dropped) and no row on 03-05 (0.0).
B_TERMS = term_table([("M1", "2024-03-04"), ("M2", "2024-03-04"), ("M1", "2024-03-03"), ("M1", "2024-03-06"),
                      ("M2", "2024-03-06")], seed=2)
B_RETURNS = pd.Series([0.002, 0.001, -0.003], index=DATES, name="return")
LABELS = ["企业债-AA-", "企业债-AAA", "国债-AAA", "其他-AAA"]
P_WEIGHTS = class_frame([[0.2, 0.3, 0.5, 0.0]] * 3, LABELS)
P_SPREADS = class_frame([[0.001, -0.002, 0.0, 0.0]] * 3, LABELS)
B_WEIGHTS = class_frame([[0.1, 0.4, 0.4, 0.1]] * 3, LABELS)
B_SPREADS = class_frame([[0.0005, 0.001, 0.0, 0.002]] * 3, LABELS)
KRD_DURATION = pd.DataFrame(np.arange(24, dtype=float).reshape(3, 8), index=DATES, columns=KRD)


@pytest.fixture
def sides(monkeypatch):
    """Both sides stubbed; records what they were called with."""
    calls = {"weights": [], "basic_info": []}

    def holding(daily_weights, start_date, end_date):
        calls["weights"].append(daily_weights.copy())
        return P_TERMS.copy(), P_WEIGHTS.copy(), P_SPREADS.copy(), KRD_DURATION.copy()

    def basic_info(bond_list, fields=None):
        calls["basic_info"].append((list(bond_list), fields))
        return pd.DataFrame({"abbrev_symbol": ["一号债"]}, index=pd.Index(["B1"], name="order_book_id"))

    monkeypatch.setattr(bf, "daily_holding_factor_attribution", holding, raising=False)
    monkeypatch.setattr(bf, "get_benchmark_daily_return", lambda kind, benchmark, dates: B_RETURNS.reindex(dates))
    monkeypatch.setattr(bf, "get_bond_index_attributions",
                        lambda b, s, e: (B_TERMS.copy(), B_WEIGHTS.copy(), B_SPREADS.copy()))
    monkeypatch.setattr(bf.tivorac.bond, "get_basic_info", basic_info)
    return calls


HOLDING = weights_series([("B2", "2024-03-01", 0.4), ("B1", "2024-03-01", 0.6), ("B2", "2024-03-05", 0.4),
                          ("B1", "2024-03-05", 0.5), ("B1", "2024-03-04", 0.55)])


def reference_links():
    zero = pd.Series(0.0, index=DATES)
    p_link, b_link = linking_coef(RETURNS, zero), linking_coef(B_RETURNS, zero)
    per_bond = P_TERMS.groupby(level="order_book_id").apply(
        lambda df: df.droplevel("order_book_id").reindex(p_link.index, fill_value=0.0).T.dot(p_link))
    daily = B_TERMS.groupby(level="date").sum().reindex(DATES, fill_value=0.0)
    return per_bond, per_bond.sum(), b_link.dot(daily)


def test_linked_terms_and_factor_tree(sides):
    result = bf.multiperiod_bond_factor_attribution(HOLDING.copy(), RETURNS, "CBA00101.INDX")
    per_bond, p, b = reference_links()
    tree = result["bond_factor_attribution"]
    assert [n["factor"] for n in tree] == ["holding_return", "interest_rate_return", "coupon_return",
                                           "carry_return", "spread_return", "residual_return"]
    assert list(tree[0]) == ["factor", "portfolio", "benchmark", "active"]
    assert list(tree[1]) == ["factor", "portfolio", "benchmark", "children", "active"]
    assert list(tree[4]) == ["factor", "portfolio", "benchmark", "active", "children"]
    for node in tree + tree[1]["children"]:
        c = node["factor"]
        assert node["portfolio"] == pytest.approx(p[c], abs=1e-15)
        assert node["benchmark"] == pytest.approx(b[c], abs=1e-15)
        assert node["active"] == pytest.approx(p[c] - b[c], abs=1e-15)
    assert [n["factor"] for n in tree[1]["children"]] == ["duration_return", "convexity_return",
                                                          "higher_order_return"]
    sel, alloc = tree[4]["children"]
    assert (sel["factor"], sel["portfolio"], sel["benchmark"]) == ("selection_spread_return", None, None)
    assert alloc["factor"] == "allocation_spread_return"
    total = result["spread_return_attribution"]["sector_credit"][-1]
    assert sel["active"] + alloc["active"] == pytest.approx(total["active_return"], abs=1e-15)

    records = result["bond_factor_individual_attribution"]
    for record in records:
        for c in TERMS:
            assert record[c] == pytest.approx(per_bond.loc[record["order_book_id"], c], abs=1e-15)
    krd = result["krd_attribution"]
    assert list(krd) == ["krd_duration", "krd_return"]
    assert list(krd["krd_duration"]) == ["3M", "6M", "1Y", "3Y", "5Y", "7Y", "10Y", "30Y"]
    assert krd["krd_duration"]["1Y"] == pytest.approx(KRD_DURATION["krd_1y"].mean())
    assert krd["krd_return"]["30Y"] == pytest.approx(p["krd_30y"], abs=1e-15)
    assert list(result) == ["bond_factor_attribution", "spread_return_attribution", "krd_attribution",
                            "bond_factor_individual_attribution"]


def test_per_bond_records_smallest_mean_weight_first_and_unknown_names(sides):
    result = bf.multiperiod_bond_factor_attribution(HOLDING.copy(), RETURNS, None)
    records = result["bond_factor_individual_attribution"]
    # B2: mean 0.4; B1: mean of 0.6, 0.55, 0.5 = 0.55
    assert [(r["order_book_id"], r["symbol"]) for r in records] == [("B2", "未知"), ("B1", "一号债")]
    assert records[0]["weight"] == pytest.approx(0.4) and records[1]["weight"] == pytest.approx(0.55)
    assert list(records[0])[-3:] == ["order_book_id", "symbol", "weight"]
    assert sides["basic_info"] == [(["B2", "B1"], "abbrev_symbol")]


def test_client_without_names_gives_every_bond_unknown(sides, monkeypatch):
    monkeypatch.setattr(bf.tivorac.bond, "get_basic_info", lambda ids, fields=None: None)
    records = bf.multiperiod_bond_factor_attribution(HOLDING.copy(), RETURNS, None)[
        "bond_factor_individual_attribution"]
    assert {r["symbol"] for r in records} == {"未知"}


@pytest.mark.parametrize("weights, benchmark", [(None, "CBA00101.INDX"), (HOLDING, None), (None, None)])
def test_absent_sides_count_zero(sides, weights, benchmark):
    result = bf.multiperiod_bond_factor_attribution(None if weights is None else weights.copy(), RETURNS,
                                                    benchmark, leverage_ratio=2)
    tree = result["bond_factor_attribution"]
    for node in tree + tree[1]["children"]:
        if weights is None:
            assert node["portfolio"] == 0.0 and node["active"] == -node["benchmark"]
        if benchmark is None:
            assert node["benchmark"] == 0.0
    weights_table = {n["classification"] for n in result["spread_return_attribution"]["credit_sector"]}
    assert "AAA" in weights_table
    if weights is None:
        assert sides["weights"] == []
        assert result["krd_attribution"]["krd_duration"] == dict.fromkeys(
            ["3M", "6M", "1Y", "3Y", "5Y", "7Y", "10Y", "30Y"], 0.0)
        assert result["krd_attribution"]["krd_return"] == result["krd_attribution"]["krd_duration"]
        assert result["bond_factor_individual_attribution"] == []
    if weights is None and benchmark is None:
        assert all(n["active"] == 0.0 for n in tree + tree[1]["children"] + tree[4]["children"])


def test_leverage_number_multiplies_weights_and_leaves_callers_series_sorted(sides):
    caller = HOLDING.copy()
    bf.multiperiod_bond_factor_attribution(caller, RETURNS, None, leverage_ratio=2)
    assert caller.index.is_monotonic_increasing
    pd.testing.assert_series_equal(caller, HOLDING.sort_index())
    pd.testing.assert_series_equal(sides["weights"][0], HOLDING.sort_index() * 2)


def test_leverage_series_moves_to_previous_bond_trading_day(sides):
    # Bond trading days around the weights: 03-01 (Fri) -> 03-04, 03-04 -> 03-05, 03-05 -> 03-06.
    ratio = pd.Series([1.5, 2.0, 3.0], index=pd.DatetimeIndex(["2024-03-04", "2024-03-05", "2024-03-06"]))
    kept = ratio.copy()
    result = bf.multiperiod_bond_factor_attribution(HOLDING.copy(), RETURNS, None, leverage_ratio=ratio)
    pd.testing.assert_series_equal(ratio, kept)
    scaled = sides["weights"][0]
    factor = {T("2024-03-01"): 1.5, T("2024-03-04"): 2.0, T("2024-03-05"): 3.0}
    expected = HOLDING.sort_index() * [factor[d] for d in HOLDING.sort_index().index.get_level_values("date")]
    pd.testing.assert_series_equal(scaled, expected)
    weights = {r["order_book_id"]: r["weight"] for r in result["bond_factor_individual_attribution"]}
    assert weights["B2"] == pytest.approx((0.4 * 1.5 + 0.4 * 3.0) / 2)


def test_leverage_series_without_entry_for_a_weight_date_stops(sides):
    ratio = pd.Series([2.0], index=pd.DatetimeIndex(["2024-03-05"]))
    with pytest.raises(KeyError, match="2024-03-01"):
        bf.multiperiod_bond_factor_attribution(HOLDING.copy(), RETURNS, None, leverage_ratio=ratio)


def test_spread_trees(sides):
    trees = bf.multiperiod_bond_factor_attribution(HOLDING.copy(), RETURNS, "CBA00101.INDX")[
        "spread_return_attribution"]
    assert list(trees) == ["sector_credit", "credit_sector"]
    sector, credit = trees["sector_credit"], trees["credit_sector"]
    assert sector[-1] is credit[-1]
    total = sector[-1]
    assert total["classification"] == "汇总" and "children" not in total
    assert total["allocation_return"] is None and total["selection_return"] is None
    assert list(total) == ["classification", "portfolio_weight", "benchmark_weight", "active_weight",
                           "allocation_return", "selection_return", "active_return"]
    assert total["portfolio_weight"] == pytest.approx(1.0) and total["benchmark_weight"] == pytest.approx(1.0)
    # sectors: "企业债" and "国债" beat "其他" (score -2); ratings: "AAA" beats "AA-" (its "-" costs 100)
    assert [n["classification"] for n in sector] == ["国债", "企业债", "其他", "汇总"]
    assert [n["classification"] for n in credit] == ["AAA", "AA-", "汇总"]
    corp = sector[1]
    assert [c["classification"] for c in corp["children"]] == ["AAA", "AA-"]
    for parent in sector[:-1] + credit[:-1]:
        for field in ("portfolio_weight", "allocation_return", "selection_return", "active_return"):
            assert parent[field] == pytest.approx(sum(c[field] for c in parent["children"]), abs=1e-15)
    assert total["active_return"] == pytest.approx(sum(p["active_return"] for p in sector[:-1]), abs=1e-15)
    aaa_under_corp = corp["children"][0]
    corp_under_aaa = next(c for c in credit[0]["children"] if c["classification"] == "企业债")
    assert {k: v for k, v in aaa_under_corp.items() if k != "classification"} == \
        {k: v for k, v in corp_under_aaa.items() if k != "classification"}


def test_progress_scope_opened_once_with_four_steps(sides, monkeypatch):
    seen = []
    real_do = analysis_context.do

    def do(*args, **kwargs):
        scope = real_do(*args, **kwargs)
        seen.append((kwargs, scope))
        return scope

    monkeypatch.setattr(analysis_context, "do", do)
    bf.multiperiod_bond_factor_attribution(None, RETURNS, None)
    (kwargs, scope), = seen
    assert kwargs == {"progress_count": 4, "name": "bond_factor_analysis"}
    assert scope.steps == ["组合分析", "基准分析", "利差分解", "多期结果合并"]
    with real_do(progress_count=9, name="host") as host:
        bf.multiperiod_bond_factor_attribution(None, RETURNS, None)
    assert len(seen) == 1 and host.steps == ["组合分析", "基准分析", "利差分解", "多期结果合并"]


@pytest.mark.parametrize("benchmark", [{"$ne": None}, 101, b"CBA00101.INDX"])
def test_benchmark_must_be_text(sides, benchmark):
    with pytest.raises(TypeError, match="benchmark"):
        bf.multiperiod_bond_factor_attribution(None, RETURNS, benchmark)


def test_empty_daily_returns_stops_before_any_step(sides):
    with pytest.raises(IndexError):
        bf.multiperiod_bond_factor_attribution(None, pd.Series([], dtype=float, index=pd.DatetimeIndex([])), None)


def _second_date_missing(series, missing):
    return series.set_axis(pd.Index([series.index[0], missing] + list(series.index[2:]), dtype=object))


NAT_WEIGHTS = HOLDING.set_axis(pd.MultiIndex.from_arrays(
    [HOLDING.index.get_level_values(0), [T("2024-03-01"), pd.NaT] + list(HOLDING.index.get_level_values(1)[2:])],
    names=["order_book_id", "date"]))
RATIO = pd.Series([1.5, 2.0, 3.0], index=DATES)


# A missing date would be linked, shifted or looked up as a day (a wrong total, no error).
@pytest.mark.parametrize("weights, returns, leverage, argument", [
    (None, RETURNS.set_axis(pd.DatetimeIndex([DATES[0], pd.NaT, DATES[2]])), None, "daily_returns"),
    (None, _second_date_missing(RETURNS, None), None, "daily_returns"),
    (None, RETURNS.set_axis(["2024-03-04", "", "2024-03-06"]), None, "daily_returns"),
    (NAT_WEIGHTS, RETURNS, None, "daily_weights"),
    (HOLDING, RETURNS, RATIO.set_axis(pd.DatetimeIndex([DATES[0], pd.NaT, DATES[2]])), "leverage_ratio"),
    (HOLDING, RETURNS, _second_date_missing(RATIO, None), "leverage_ratio"),
])
def test_missing_date_refused_before_any_step(sides, weights, returns, leverage, argument):
    caller = None if weights is None else weights.copy()
    with pytest.raises(bf.InvalidInput, match="^%s 第 2 行的日期缺失$" % argument):
        bf.multiperiod_bond_factor_attribution(caller, returns, "CBA00101.INDX", leverage_ratio=leverage)
    assert sides["weights"] == []
    if weights is not None:
        pd.testing.assert_series_equal(caller, weights)


def test_failure_swallowed_by_the_scope_reruns_outside_it(sides, monkeypatch):
    class Swallowing:
        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return True

    calls = []
    real = bf._multiperiod_bond_factor_attribution

    def flaky(*args):
        calls.append(bool(analysis_context))
        if len(calls) == 1:
            raise RuntimeError("first run fails")
        return real(*args)

    monkeypatch.setattr(analysis_context, "do", lambda **kwargs: Swallowing())
    monkeypatch.setattr(bf, "_multiperiod_bond_factor_attribution", flaky)
    result = bf.multiperiod_bond_factor_attribution(None, RETURNS, None)
    assert len(calls) == 2 and "bond_factor_attribution" in result
