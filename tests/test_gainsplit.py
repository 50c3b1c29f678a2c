import math

import numpy as np
import pandas as pd
import pytest

from corvane.analysis import gainsplit
from corvane.analysis.gainsplit import (
    _gainsplits_by_categories_of_assets,
    gainsplit_by_category_of_assets,
    get_benchmark_category_weight_and_rtn,
)
from corvane.analysis.linking import linking_coef
from corvane.namesets import AssetType, BenchmarkType

from helpers import T, exchange_days

DATES = pd.DatetimeIndex(["2024-01-02", "2024-01-03"], name="date")
BOND, STOCK, CASH = (AssetType.chinese(a) for a in (AssetType.BOND, AssetType.STOCK, AssetType.CASH))


def frame(rows, dates=DATES, columns=(BOND, STOCK)):
    return pd.DataFrame(rows, index=dates, columns=list(columns), dtype="float64")


def worked_frames():
    """Two categories over two days, with known allocation and selection."""
    pw = frame([[0.4, 0.6], [0.5, 0.5]])
    pr = frame([[0.01, 0.02], [0.0, -0.01]])
    bw = frame([[0.0, 1.0], [0.0, 1.0]])
    br = frame([[0.0, 0.015], [0.0, -0.005]])
    return pw, pr, bw, br


def flat(tree):
    """{factor: value} of every node of the tree."""
    out = {}

    def walk(node):
        out[node["factor"]] = node["value"]
        for child in node["children"] or []:
            walk(child)

    for root in tree:
        walk(root)
    return out


def zeros(dates=DATES):
    return pd.Series(0.0, index=dates)


# ----------------------------------------------------------------- the decomposition tree

def test_worked_tree_with_unit_coefficients():
    # All daily returns 0: every coefficient is 1 and every value is a plain sum.
    tree = _gainsplits_by_categories_of_assets(*worked_frames(), zeros(), zeros(), None)
    assert isinstance(tree, list) and len(tree) == 1
    root = tree[0]
    assert list(root) == ["factor", "value", "children"]
    assert [c["factor"] for c in root["children"]] == ["交易收益", "杠杆收益", "持仓收益"]
    holding = root["children"][2]
    excess, b_holding = holding["children"]
    assert [c["factor"] for c in excess["children"]] == [BOND + "收益", STOCK + "收益"]
    assert [c["factor"] for c in excess["children"][1]["children"]] == [STOCK + "配置收益", STOCK + "选择收益"]
    assert [c["factor"] for c in b_holding["children"]] == ["基准收益", "穿透效应"]
    assert root["children"][0]["children"] is None and b_holding["children"][1]["children"] is None

    v = flat(tree)
    expected = {
        "总收益": 0.0, "交易收益": -0.011, "杠杆收益": 0.0, "持仓收益": 0.011, "超额收益": 0.001,
        BOND + "配置收益": 0.0, BOND + "选择收益": 0.004, BOND + "收益": 0.004,
        STOCK + "配置收益": -0.0035, STOCK + "选择收益": 0.0005, STOCK + "收益": -0.003,
        "基准持仓收益": 0.010, "基准收益": 0.0, "穿透效应": 0.010,
    }
    assert v.keys() == expected.keys()
    for factor, value in expected.items():
        assert v[factor] == pytest.approx(value, abs=1e-15), factor
        assert type(v[factor]) is float


def test_linked_values_and_closing_identities():
    rng = np.random.default_rng(5)
    dates = pd.bdate_range("2024-01-01", periods=30, name="date")
    cols = ["A", "B", "C"]
    pw = pd.DataFrame(rng.dirichlet(np.ones(3), 30) * 0.9, index=dates, columns=cols)
    bw = pd.DataFrame(rng.dirichlet(np.ones(3), 30), index=dates, columns=cols)
    pr = pd.DataFrame(rng.normal(0.001, 0.01, (30, 3)), index=dates, columns=cols)
    br = pd.DataFrame(rng.normal(0.0, 0.01, (30, 3)), index=dates, columns=cols)
    p_daily = pd.Series(rng.normal(0.001, 0.01, 30), index=dates)
    b_daily = (bw * br).sum(axis=1) + 0.0002
    leverage = pd.Series(rng.uniform(1.0, 1.6, 30), index=dates)
    v = flat(_gainsplits_by_categories_of_assets(pw, pr, bw, br, p_daily, b_daily, leverage))

    assert v["总收益"] == pytest.approx(np.prod(1 + p_daily) - 1, abs=1e-12)
    assert v["基准收益"] == pytest.approx(np.prod(1 + b_daily) - 1, abs=1e-12)
    assert v["总收益"] == pytest.approx(v["交易收益"] + v["杠杆收益"] + v["持仓收益"], abs=1e-12)
    assert v["持仓收益"] == pytest.approx(v["超额收益"] + v["基准持仓收益"], abs=1e-12)
    assert v["基准持仓收益"] == pytest.approx(v["基准收益"] + v["穿透效应"], abs=1e-15)
    kp = linking_coef(p_daily, zeros(dates))
    assert v["杠杆收益"] == pytest.approx((p_daily * (1 - 1 / leverage) * kp).sum(), abs=1e-12)


def test_no_categories():
    empty = pd.DataFrame(index=DATES, dtype="float64")
    p_daily = pd.Series([0.01, 0.02], index=DATES)
    tree = _gainsplits_by_categories_of_assets(empty, empty, empty, empty, p_daily, zeros(), 2)
    excess = tree[0]["children"][2]["children"][0]
    assert excess["value"] == 0 and type(excess["value"]) is int and excess["children"] == []
    v = flat(tree)
    assert v["持仓收益"] == 0.0
    # Trading return: the linked leverage multiplier times the daily return.
    assert v["交易收益"] == pytest.approx(0.5 * 0.0302, rel=1e-9)


def test_caller_objects_unchanged_and_no_arguments_defaulted():
    pw, pr, bw, br = worked_frames()
    leverage = pd.Series([0.0, 2.0], index=DATES)
    before = [x.copy() for x in (pw, pr, bw, br, leverage)]
    _gainsplits_by_categories_of_assets(pw, pr, bw, br, zeros(), zeros(), leverage)
    for old, new in zip(before, (pw, pr, bw, br, leverage)):
        assert old.equals(new)
    with pytest.raises(TypeError):
        _gainsplits_by_categories_of_assets(*worked_frames(), zeros(), zeros())


# ----------------------------------------------------------------- leverage multiplier

P_DAILY = pd.Series([0.01, -0.02, 0.03, 0.015], index=pd.bdate_range("2024-01-01", periods=4, name="date"))


def leverage_return(leverage_ratio, p_daily=P_DAILY):
    dates = p_daily.index
    one = pd.DataFrame({"A": 1.0}, index=dates)
    tree = _gainsplits_by_categories_of_assets(one, one * 0.0, one, one * 0.0, p_daily, zeros(dates), leverage_ratio)
    return flat(tree)


def linked_leverage(multipliers, p_daily=P_DAILY):
    kp = linking_coef(p_daily, zeros(p_daily.index))
    return float((p_daily * (1 - np.asarray(multipliers, dtype=float)) * kp).sum())


@pytest.mark.parametrize("ratio, multiplier", [
    (None, 1.0),
    (2, 0.5),
    (0.0, 1.0),
    (-0.0, 1.0),
    (0, 1.0),                 # an integer zero means no leverage, as a float zero does
    (np.int64(0), 1.0),
    (float("nan"), 1.0),      # a scalar NaN means no leverage, as a NaN entry of a Series does
    (float("inf"), 0.0),
    (np.float64(4.0), 0.25),
])
def test_scalar_leverage_multiplier(ratio, multiplier):
    v = leverage_return(ratio)
    assert v["杠杆收益"] == pytest.approx(linked_leverage([multiplier] * 4), abs=1e-15)
    assert not any(math.isnan(x) for x in v.values())


def test_series_leverage_entries():
    ratios = pd.Series([0.0, np.nan, np.inf, 2.0], index=P_DAILY.index)
    assert leverage_return(ratios)["杠杆收益"] == pytest.approx(linked_leverage([1.0, 1.0, 0.0, 0.5]), abs=1e-15)


def test_series_leverage_on_other_dates_is_aligned_to_the_frames():
    # Earning-day leverage (BookYield) lacks analysis dates and may carry others.
    dates = P_DAILY.index
    partial = pd.Series([2.0, 4.0, 8.0], index=[dates[1], dates[3], T("2023-12-29")])
    v = leverage_return(partial)
    full = leverage_return(pd.Series([1.0, 2.0, 1.0, 4.0], index=dates))
    assert v == full
    assert v["杠杆收益"] == pytest.approx(linked_leverage([1.0, 0.5, 1.0, 0.25]), abs=1e-15)
    assert v["总收益"] == pytest.approx(v["交易收益"] + v["杠杆收益"] + v["持仓收益"], abs=1e-15)


def test_leverage_that_cannot_divide_one():
    with pytest.raises(TypeError, match="unsupported operand"):
        leverage_return("2")


def test_daily_returns_on_other_dates_fail_to_link():
    pw, pr, bw, br = worked_frames()
    other = pd.Series(0.0, index=pd.DatetimeIndex(["2024-01-02", "2024-01-04"]))
    with pytest.raises(ValueError, match="not aligned"):
        _gainsplits_by_categories_of_assets(pw, pr, bw, br, zeros(), other, None)


def test_category_label_that_is_no_text():
    one = pd.DataFrame({7: 1.0}, index=DATES)
    with pytest.raises(TypeError):
        _gainsplits_by_categories_of_assets(one, one, one, one, zeros(), zeros(), None)


# ----------------------------------------------------------------- benchmark class frames

@pytest.fixture
def index_service(monkeypatch):
    """Holding returns of made-up indexes: "S1"/"S2" stock indexes, "B1" a bond index."""
    calls = []
    returns = {"S1": [0.01, 0.02], "S2": [-0.01, 0.04], "B1": [0.001, 0.002]}

    def holding(order_book_id, dates):
        calls.append(("holding", order_book_id))
        return pd.Series(returns[order_book_id], index=DATES, name="return")[lambda s: s.index.isin(dates)]

    def yields(detail, dates):
        calls.append(("yield", detail))
        return pd.Series(0.0001, index=dates, name="return")

    monkeypatch.setattr(gainsplit, "get_index_holding_return", holding)
    monkeypatch.setattr(gainsplit, "get_yield_daily_returns", yields)
    monkeypatch.setattr(gainsplit, "maybe_bond_index", lambda i: (calls.append(("bond?", i)), i.startswith("B"))[1])
    return calls


BASE = {AssetType.chinese(a) for a in AssetType.members() if a != AssetType.BOND}


@pytest.mark.parametrize("btype, detail, expected", [
    ("index", "S1", {STOCK: (1.0, [0.01, 0.02])}),
    ("index", "B1", {BOND: (1.0, [0.001, 0.002])}),
    ("yield_rate", "YIELD1Y", {BOND: (1, [0.0001, 0.0001])}),
    ("mixed_index", {"S1": 0.6, "S2": 0.4}, {STOCK: (1.0, [0.6 * 0.01 - 0.4 * 0.01, (0.6 * 0.02 + 0.4 * 0.04)])}),
    ("mixed_index", {"B1": 0.3, "S1": 0.7}, {BOND: (0.3, [0.001, 0.002]), STOCK: (0.7, [0.01, 0.02])}),
    ("cash", 0.0001, {CASH: (1.0, [0.0001, 0.0001])}),
])
def test_benchmark_category_frames(index_service, btype, detail, expected):
    weights, returns = get_benchmark_category_weight_and_rtn(btype, detail, DATES)
    assert list(weights.columns) == list(returns.columns)
    has_bond = BOND in expected
    assert set(weights.columns) == BASE | ({BOND} if has_bond else set())
    if has_bond:
        assert weights.columns[-1] == BOND  # appended after the base columns
    for label in weights.columns:
        w, r = expected.get(label, (0.0, [0.0, 0.0]))
        assert list(weights[label]) == [w, w]
        assert returns[label].to_numpy() == pytest.approx(r, abs=1e-15)
    holding = (weights * returns).sum(axis=1)
    assert holding.index.equals(DATES)
    # the dtypes of column assignments: a yield-rate benchmark's bond weight is the int 1
    assert {label: str(t) for label, t in weights.dtypes.items()} == {
        label: "int64" if btype == "yield_rate" and label == BOND else "float64" for label in weights.columns}
    assert (returns.dtypes == "float64").all() and weights.index.equals(DATES) and returns.index.equals(DATES)


def test_benchmark_category_frames_failures(index_service):
    with pytest.raises(NotImplementedError) as info:
        get_benchmark_category_weight_and_rtn("custom", "x", DATES)
    assert info.value.args == ("custom",)
    with pytest.raises(NotImplementedError) as info:
        get_benchmark_category_weight_and_rtn(None, "x", DATES)
    assert info.value.args == (None,)
    with pytest.raises(TypeError, match=r"^Argument 'benchmark_type' has incorrect type \(expected str, got int\)$"):
        get_benchmark_category_weight_and_rtn(1, "S1", DATES)
    assert index_service == []


def test_benchmark_category_frames_edges(index_service):
    # Empty dates: the columns without rows; the getters are still asked.
    weights, returns = get_benchmark_category_weight_and_rtn("mixed_index", {"S1": 0.5, "B1": 0.5}, DATES[:0])
    assert len(weights) == 0 and BOND in weights.columns and STOCK in returns.columns
    assert [c for c in index_service if c[0] == "holding"] == [("holding", "S1"), ("holding", "B1")]
    # A date the holding return lacks leaves the return missing.
    _, returns = get_benchmark_category_weight_and_rtn("index", "S1", DATES.append(pd.DatetimeIndex(["2024-01-04"])))
    assert returns[STOCK].isna().tolist() == [False, False, True]
    # Mix weights that cancel to 0 in a category leave it no return to average.
    weights, returns = get_benchmark_category_weight_and_rtn("mixed_index", {"S1": 1.0, "B1": 0.0}, DATES)
    assert list(weights[BOND]) == [0.0, 0.0] and list(returns[BOND]) == [0.0, 0.0]


# ----------------------------------------------------------------- entry and alignment

def test_entry_aligns_both_sides(monkeypatch):
    d1, d2, d3 = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])
    calls = []
    pw = pd.DataFrame({STOCK: [0.5, np.nan], "Z": [0.2, 0.3]}, index=[d1, d3])
    pr = pd.DataFrame({STOCK: [0.01, np.nan], "Z": [0.02, 0.03]}, index=[d1, d3])
    bw = pd.DataFrame({BOND: [1.0, 1.0]}, index=[d1, d2])
    br = pd.DataFrame({BOND: [0.001, 0.002]}, index=[d1, d2])
    originals = [x.copy() for x in (pw, pr, bw, br)]

    monkeypatch.setattr(gainsplit, "classify_by_asset_type", lambda *a: (calls.append("portfolio"), (pw, pr))[1])
    monkeypatch.setattr(gainsplit, "get_benchmark_category_weight_and_rtn",
                        lambda *a: (calls.append(("benchmark",) + a), (bw, br))[1])
    monkeypatch.setattr(gainsplit, "_gainsplits_by_categories_of_assets",
                        lambda *a: (calls.append(("split",) + a), ["tree"])[1])
    leverage = pd.Series([2.0], index=[d1])
    p_daily, b_daily, dates = pd.Series([0.01], index=[d1]), pd.Series([0.0], index=[d1]), object()
    assert gainsplit_by_category_of_assets("w", "r", "mixed_index", {"a": 1}, p_daily, b_daily, dates,
                                           leverage_ratio=leverage) == ["tree"]
    assert calls[0] == "portfolio" and calls[1] == ("benchmark", "mixed_index", {"a": 1}, dates)
    _, apw, apr, abw, abr, ap, ab, al = calls[2]
    assert ap is p_daily and ab is b_daily and al is leverage
    labels = [BOND, "Z", STOCK]  # sorted by character code, whichever side holds them
    labels.sort()
    for f in (apw, apr, abw, abr):
        assert list(f.columns) == labels and list(f.index) == [d1, d2, d3]
    # Weights: filled forward (a NaN cell included), then 0.
    assert apw.loc[d2, STOCK] == 0.5 and apw.loc[d3, STOCK] == 0.5 and apw.loc[d2, "Z"] == 0.2
    assert list(apw[BOND]) == [0.0, 0.0, 0.0] and list(abw[BOND]) == [1.0, 1.0, 1.0]
    assert list(abw["Z"]) == [0.0, 0.0, 0.0]
    # Returns: 0 where the reindexing adds a cell, a NaN already there stays.
    assert apr.loc[d2, STOCK] == 0.0 and np.isnan(apr.loc[d3, STOCK]) and list(abr[BOND]) == [0.001, 0.002, 0.0]
    for old, new in zip(originals, (pw, pr, bw, br)):
        assert old.equals(new)


def test_entry_checks_b_type_first(monkeypatch):
    calls = []
    monkeypatch.setattr(gainsplit, "classify_by_asset_type", lambda *a: calls.append(a))

    class Text(str):
        pass

    for bad, name in [(Text("index"), "Text"), (1, "int"), ({"index": 1}, "dict")]:
        with pytest.raises(TypeError, match=r"Argument 'b_type' has incorrect type \(expected str, got %s\)" % name):
            gainsplit_by_category_of_assets(None, None, bad, None, None, None, None)
    assert calls == []


def test_module_binds_its_collaborators():
    from corvane.analysis import benchmark, classification, linking, sectorsplit
    assert gainsplit.linking_coef is linking.linking_coef
    assert gainsplit.bhb_attribution is sectorsplit.bhb_attribution
    assert gainsplit.classify_by_asset_type is classification.classify_by_asset_type
    assert gainsplit.get_index_holding_return is benchmark.get_index_holding_return
    assert gainsplit.AssetType is AssetType and gainsplit.BenchmarkType is BenchmarkType
    assert math.isnan(gainsplit.NaN)


# ----------------------------------------------------------------- sample market

def sample_portfolio():
    """Stocks, bonds and cash of the small sample market held over its first weeks."""
    import tivorac
    from corvane.marketdata import index_weight_data

    days = exchange_days("2024-01-02", "2024-01-31")
    stocks = list(index_weight_data.get_stock_index_weight("000300.XSHG", days[:1]).columns[:6])
    bonds = [b for b in tivorac.current_market().tables["bonds"]["order_book_id"]][:3]
    rows = []
    for d in days:
        for s in stocks:
            rows.append((d, s, AssetType.STOCK, 0.1))
        for b in bonds:
            rows.append((d, b, AssetType.BOND, 0.1))
        rows.append((d, "CASH", AssetType.CASH, 0.1))
    index = pd.MultiIndex.from_tuples([r[:3] for r in rows], names=["date", "order_book_id", "asset_type"])
    return pd.Series([r[3] for r in rows], index=index, name="weight")


@pytest.mark.parametrize("benchmark, leverage", [
    ({"type": "index", "detail": "000300.XSHG"}, None),
    ({"type": "mixed_index", "detail": {"000300.XSHG": 0.7, "CBA00101.INDX": 0.3}}, 1.25),
])
def test_closing_identities_on_the_sample_market(benchmark, leverage):
    from corvane.analysis.bookyield import BookYield

    weights = sample_portfolio()
    daily_returns = None
    if leverage is not None:
        # Dated by earning days, the way BookYield keeps it, while the analysis dates
        # (those of the daily returns) start a day earlier.
        derived = BookYield(weights, benchmark).portfolio_daily_return
        first = weights.index.get_level_values("date")[0]
        daily_returns = pd.concat([pd.Series([0.0], index=[first]), derived])
        leverage = pd.Series(leverage, index=pd.RangeIndex(len(derived)))
    perf = BookYield(weights, benchmark, daily_returns, None, leverage)
    assert len(perf.dates) > (len(leverage) if leverage is not None else 0)
    tree = gainsplit_by_category_of_assets(perf.shifted_asset_weight, perf.asset_holding_return,
                                           perf.benchmark_type, perf.benchmark_detail, perf.portfolio_daily_return,
                                           perf.benchmark_daily_return, perf.dates,
                                           leverage_ratio=perf.shifted_leverage_ratio)
    v = flat(tree)
    assert not any(math.isnan(x) for x in v.values())
    assert v["总收益"] == pytest.approx(np.prod(1 + perf.portfolio_daily_return) - 1, abs=1e-12)
    assert v["总收益"] == pytest.approx(v["交易收益"] + v["杠杆收益"] + v["持仓收益"], abs=1e-12)
    assert v["持仓收益"] == pytest.approx(v["超额收益"] + v["基准持仓收益"], abs=1e-12)
    assert v["基准持仓收益"] == pytest.approx(v["基准收益"] + v["穿透效应"], abs=1e-12)
    if leverage is None:
        assert v["杠杆收益"] == 0.0
        # Every holding is classed, so the holdings explain the whole daily return.
        assert v["交易收益"] == pytest.approx(0.0, abs=1e-12)
