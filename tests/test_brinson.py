import io
import math
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from corvane.analysis.brinson import analysis
from corvane.analysis.brinson.analysis import _brinson_analysis, brinson_analysis
from corvane.analysis.brinson.benchstore import get_index_industry_weight_and_return
from corvane.analysis.brinson.brinson import brinson_attribution
from corvane.analysis.context import analysis_context
from corvane.exceptions import InvalidInput, MissingData
from corvane.namesets import AssetType, BrinsonStandard

from helpers import DAYS_JAN_2_4, exchange_days, holding

D = DAYS_JAN_2_4.rename("date")
KEYS = ["industry", "allocation_return", "selection_return", "portfolio_weight", "benchmark_weight",
        "allocation_risk", "selection_risk", "active_return"]


def perf(**changes):
    """A stand-in for the analysis's BookYield with the members the worker reads."""
    weights = holding([("2024-01-02", "S", "stock", 0.5), ("2024-01-02", "CNY", "cash", 0.5),
                       ("2024-01-03", "CNY", "cash", 1.0), ("2024-01-04", "S", "stock", 0.8)])
    members = dict(
        shifted_asset_weight=weights,
        shifted_asset_weight_no_leverage=weights / 2,
        asset_holding_return=weights.rename("return") * 0.01,
        dates=D.copy(),
        benchmark_type="index",
        benchmark_detail="IDX",
        benchmark_daily_return=pd.Series([0.005, -0.01], index=D[:2], name="return"),
        portfolio_daily_return=pd.Series([0.01, 0.02, 0.0], index=D),
        shifted_leverage_ratio=2,
    )
    members.update(changes)
    return SimpleNamespace(**members)


@pytest.fixture
def worker_env(monkeypatch):
    """The worker's collaborators replaced by recorders; events in call order."""
    env = SimpleNamespace(events=[], core_args=None, gainsplit_args=None,
                          core_result=None, index_frames={})
    one = pd.DataFrame({"银行": [1.0, 1.0, 1.0]}, index=D)

    def classify(w, r, dates, standard):
        env.events.append(("classify", standard))
        return one, one * 0.01

    def index_frames(index_id, dates, standard):
        env.events.append(("index", index_id))
        return env.index_frames.get(index_id, (one, one * 0.02))

    def core(pw, pr, bw, br, portfolio_linking=None, benchmark_linking=None):
        env.events.append("core")
        env.core_args = (pw, pr, bw, br, portfolio_linking, benchmark_linking)
        return env.core_result or brinson_attribution(pw, pr, bw, br, portfolio_linking, benchmark_linking)

    def split(*args, **kwargs):
        env.events.append("gainsplit")
        env.gainsplit_args = (args, kwargs)
        return ["tree"]

    monkeypatch.setattr(analysis, "classify_by_industry", classify)
    monkeypatch.setattr(analysis, "get_index_industry_weight_and_return", index_frames)
    monkeypatch.setattr(analysis, "brinson_attribution", core)
    monkeypatch.setattr(analysis, "gainsplit_by_category_of_assets", split)
    monkeypatch.setattr(analysis_context, "report_progress", lambda text: env.events.append(text))
    return env


# ----------------------------------------------------------------- benchmark industry frames

def test_mixed_index_frames(worker_env):
    d1, d2 = D[:2]
    a_w = pd.DataFrame({"X": [0.5, 0.5], "Y": [0.2, 0.5], "Z": [0.3, 0.0]}, index=D[:2])
    a_r = pd.DataFrame({"X": [0.02, 0.02], "Y": [0.03, 0.01], "Z": [0.04, 0.0]}, index=D[:2])
    b_w = pd.DataFrame({"X": [0.25, 0.25], "W": [0.75, 0.75]}, index=D[:2])
    b_r = pd.DataFrame({"X": [-0.01, -0.01], "W": [0.0, 0.0]}, index=D[:2])
    worker_env.index_frames = {"A": (a_w, a_r), "B": (b_w, b_r)}

    frames = []
    for mix in ({"A": 0.6, "B": 0.4}, {"B": 0.4, "A": 0.6}):
        _brinson_analysis(perf(benchmark_type="mixed_index", benchmark_detail=mix), "sws")
        bw, br = worker_env.core_args[2:4]
        frames.append((bw.sort_index(axis=1), br.sort_index(axis=1)))
        assert list(bw.index) == [d1, d2]
        assert bw.loc[d1, "X"] == pytest.approx(0.4) and br.loc[d1, "X"] == pytest.approx(0.0125)
        assert bw.loc[d1, "Y"] == pytest.approx(0.12) and br.loc[d1, "Y"] == pytest.approx(0.03)
        assert bw.loc[d2, "Z"] == 0.0 and math.isnan(br.loc[d2, "Z"])  # nobody holds Z that day
    pd.testing.assert_frame_equal(frames[0][0], frames[1][0])
    pd.testing.assert_frame_equal(frames[0][1], frames[1][1])


@pytest.mark.parametrize("btype, label", [("yield_rate", AssetType.BOND), ("cash", "其他")])
def test_single_column_benchmark_frames(worker_env, btype, label):
    p = perf(benchmark_type=btype, benchmark_detail=0.0001)
    _brinson_analysis(p, "sws")
    bw, br = worker_env.core_args[2:4]
    assert list(bw.columns) == [label] and list(bw[label]) == [1, 1, 1] and bw.index.equals(D)
    assert br[label].tolist()[:2] == [0.005, -0.01] and math.isnan(br[label].iloc[2])
    assert ("index", 0.0001) not in worker_env.events


def test_worker_passes_the_members_on(worker_env):
    p = perf()
    _brinson_analysis(p, "citcs")
    assert worker_env.events == [("classify", "citcs"), ("index", "IDX"), "BRINSON ANALYSIS", "core",
                                 "大类资产收益拆解", "gainsplit"]
    args, kwargs = worker_env.gainsplit_args
    assert args[0] is p.shifted_asset_weight and args[1] is p.asset_holding_return
    assert args[2:6] == ("index", "IDX", p.portfolio_daily_return, p.benchmark_daily_return)
    assert args[6].equals(D) and kwargs == {"leverage_ratio": 2}
    # Each side linked alone, against zeros on the benchmark's dates.
    kp, kb = worker_env.core_args[4:]
    assert list(kb.index) == list(D[:2])
    assert (p.benchmark_daily_return * kb).sum() == pytest.approx(1.005 * 0.99 - 1, abs=1e-15)


# ----------------------------------------------------------------- records

def test_records_fields_and_report_order(worker_env):
    labels = ["其他", "银行", "AA", "现金", "电子"]
    s = lambda values, index=labels: pd.Series(values, index=index, dtype="float64")  # noqa: E731
    worker_env.core_result = {
        "allocation": s([1, 2, 3, 4, 5]), "selection": s([10, 20, 30, 40], labels[:4]),
        "p_industry_weight": s([0.1] * 5), "b_industry_weight": s([0.2] * 5),
        "allocation_risk": s([0.01] * 5), "selection_risk": s([0.02] * 5), "extra": None,
    }
    records = _brinson_analysis(perf(), "sws")["attribution"]["brinson"]
    assert [r["industry"] for r in records] == ["AA", "银行", "电子", "现金", "其他"]
    assert all(list(r) == KEYS for r in records)
    assert records[0]["active_return"] == 33.0 and records[0]["portfolio_weight"] == 0.1
    electronics = records[2]
    assert math.isnan(electronics["selection_return"]) and math.isnan(electronics["active_return"])
    assert electronics["allocation_return"] == 5.0 and electronics["benchmark_weight"] == 0.2

    del worker_env.core_result["selection_risk"]
    with pytest.raises(KeyError):
        _brinson_analysis(perf(), "sws")


# ----------------------------------------------------------------- decomposition memo and trends

def test_decomposition_kept_per_analysis(worker_env):
    analysis_context.set_data("gainsplit", ["stored"])
    assert _brinson_analysis(perf(), "sws")["gainsplits"] == ["stored"]
    assert "gainsplit" not in worker_env.events

    analysis_context.reset()
    first = _brinson_analysis(perf(), "sws")
    second = _brinson_analysis(perf(), "citcs")
    assert worker_env.events.count("gainsplit") == 1
    assert first["gainsplits"] is second["gainsplits"] is analysis_context.get_data("gainsplit")


def test_failure_before_the_core_reports_nothing(worker_env, monkeypatch):
    def broken(*args):
        raise LookupError("no industries")

    monkeypatch.setattr(analysis, "get_index_industry_weight_and_return", broken)
    with pytest.raises(LookupError):
        _brinson_analysis(perf(), "sws")
    assert worker_env.events == [("classify", "sws")]
    assert analysis_context.get_data("gainsplit") is None


def test_result_and_income_trends(worker_env):
    result = _brinson_analysis(perf(), "sws")
    assert list(result) == ["gainsplits", "attribution", "excel_report"]
    assert list(result["attribution"]) == ["brinson"] and list(result["excel_report"]) == ["income_trends"]
    trends = result["excel_report"]["income_trends"]
    assert [list(p) for p in trends] == [["date", "weight", "portfolio", "benchmark"]] * 3
    assert [p["date"] for p in trends] == ["2024-01-02", "2024-01-03", "2024-01-04"]
    # Shifted weights as held (leverage not taken out), cash left out; a cash-only day has None.
    assert [p["weight"] for p in trends] == [0.5, None, 0.8]
    assert [p["portfolio"] for p in trends] == pytest.approx([0.01, 0.0302, 0.0302])
    assert trends[0]["benchmark"] == pytest.approx(0.005) and trends[1]["benchmark"] == pytest.approx(-0.00505)
    assert trends[2]["benchmark"] is None


# ----------------------------------------------------------------- the entry

# The smallest arguments the entry's checks let through, for the tests of its own steps.
W = pd.Series([1.0], index=pd.MultiIndex.from_tuples([(D[0], "A", "stock")], names=["date", "order_book_id", "asset_type"]))
R = pd.Series([0.01], index=D[:1])


@pytest.fixture
def entry_env(monkeypatch):
    env = SimpleNamespace(bookyield_args=[], runs=[], fail_first=False)
    p = perf()

    def bookyield(*args):
        env.bookyield_args.append(args)
        return p

    def worker(p_perf, standard):
        env.runs.append((p_perf, standard, bool(analysis_context)))
        if env.fail_first and len(env.runs) == 1:
            raise RuntimeError("first run fails")
        return {"run": len(env.runs)}

    monkeypatch.setattr(analysis, "get_bookyield_from_context", bookyield)
    monkeypatch.setattr(analysis, "_brinson_analysis", worker)
    env.perf = p
    return env


def test_registration_at_load():
    # In a fresh interpreter: other tests register functions of their own.
    code = ("from corvane.analysis.context import analysis_context as c\n"
            "from corvane.namesets import AnalysisModel as M\n"
            "assert c.registered(M.BRINSON) is None\n"
            "from corvane.analysis.brinson.analysis import brinson_analysis\n"
            "assert c.registered(M.BRINSON) is brinson_analysis\n"
            "print(c.registered_models()[M.BRINSON]['progress_count'])\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "4"


def test_entry_defaults_and_names():
    assert brinson_analysis.__defaults__ == (None, None, None, BrinsonStandard.SHENWAN, None)
    assert brinson_analysis.__kwdefaults__ is None
    assert brinson_analysis.__name__ == brinson_analysis.__qualname__ == "brinson_analysis"
    assert _brinson_analysis.__annotations__["p_perf"] is analysis.BookYield


def test_default_standard_is_read_at_load(entry_env, monkeypatch):
    monkeypatch.setattr(BrinsonStandard, "SHENWAN", "changed")
    monkeypatch.setattr(BrinsonStandard, "contains", classmethod(lambda cls, value: True))
    brinson_analysis(W, R)
    brinson_analysis(W, R, None, None, None, "sws")
    brinson_analysis(W, R, standard="sws")
    assert [run[1] for run in entry_env.runs] == ["sws"] * 3


def test_entry_hands_arguments_to_the_portfolio_object(entry_env):
    brinson_analysis(W, R, "info", "lev", "id", "citcs", "special")
    (args,) = entry_env.bookyield_args
    assert args[0] is W and args[2] is R and args[1:2] + args[3:] == ("info", "special", "lev")
    assert entry_env.runs[0][:2] == (entry_env.perf, "citcs")
    with pytest.raises(TypeError):
        brinson_analysis(W, R, "info", "lev", "id", "sws", "special", "extra")
    with pytest.raises(TypeError):
        brinson_analysis(W)


@pytest.mark.parametrize("standard", ["SWS", "unknown", None, 1])
def test_unsupported_standard(entry_env, monkeypatch, standard):
    opened = []
    monkeypatch.setattr(analysis_context, "do", lambda *a, **k: opened.append(a))
    analysis_context.set_data("bookyield", "stored")
    with pytest.raises(InvalidInput) as info:
        brinson_analysis(W, R, standard=standard)
    assert str(info.value) == "行业分类标准不支持 %s" % (standard,)
    assert entry_env.bookyield_args == [] and entry_env.runs == [] and opened == []


def test_entry_opens_one_scope_when_none_is_open(entry_env, monkeypatch):
    scopes = []
    real_do = analysis_context.do

    def do(*args, **kwargs):
        scopes.append((args, kwargs))
        return real_do(*args, **kwargs)

    monkeypatch.setattr(analysis_context, "do", do)
    assert brinson_analysis(W, R, analysis_id="A1", standard="citcs") == {"run": 1}
    assert scopes == [((4,), {"name": "bond_factor_analysis", "analysis_id": "A1"})]
    assert entry_env.runs[0][2] is True and not analysis_context

    # Inside an open scope: no scope of its own, the analysis id is not used.
    with real_do(2, name="host"):
        assert brinson_analysis(W, R, analysis_id="A2") == {"run": 2}
    assert len(scopes) == 1 and entry_env.runs[1][2] is True


class Scope:
    def __init__(self, suppress):
        self.suppress, self.exits = suppress, []

    def __enter__(self):
        return "ignored"

    def __exit__(self, *exc):
        self.exits.append(exc)
        return self.suppress


@pytest.mark.parametrize("suppress", [True, False])
def test_failure_inside_the_scope(entry_env, monkeypatch, suppress):
    scope = Scope(suppress)
    monkeypatch.setattr(analysis_context, "do", lambda *a, **k: scope)
    entry_env.fail_first = True
    if suppress:
        # The scope dropped the failure: the computation runs once more, outside it.
        assert brinson_analysis(W, R) == {"run": 2}
    else:
        with pytest.raises(RuntimeError, match="first run fails"):
            brinson_analysis(W, R)
    (exc_type, exc, tb), = scope.exits
    assert exc_type is RuntimeError and isinstance(exc, RuntimeError) and tb is not None
    assert len(entry_env.runs) == (2 if suppress else 1)

    scope.exits.clear()
    entry_env.fail_first = False
    entry_env.runs.clear()
    brinson_analysis(W, R)
    assert scope.exits == [(None, None, None)]


# ----------------------------------------------------------------- the Brinson core stand-in

def test_core_worked_numbers_and_risk():
    pw = pd.DataFrame({"A": [0.6, 0.6], "B": [0.4, 0.4]}, index=D[:2])
    pr = pd.DataFrame({"A": [0.02, 0.01], "B": [-0.01, 0.03]}, index=D[:2])
    bw = pd.DataFrame({"A": [0.5, 0.5], "C": [0.5, 0.5]}, index=D[:2])
    br = pd.DataFrame({"A": [0.01, 0.0], "C": [0.02, -0.01]}, index=D[:2])
    out = brinson_attribution(pw, pr, bw, br)
    assert list(out["allocation"].index) == ["A", "B", "C"]
    # A: (0.6 - 0.5) * (0.01 + 0.0); selection 0.6 * (0.01 + 0.01); B has no benchmark return.
    assert out["allocation"].tolist() == pytest.approx([0.001, 0.0, -0.005])
    assert out["selection"].tolist() == pytest.approx([0.012, 0.008, 0.0])
    assert out["p_industry_weight"].tolist() == [0.6, 0.4, 0.0]
    assert out["b_industry_weight"].tolist() == [0.5, 0.0, 0.5]
    total = (out["allocation"] + out["selection"]).sum()
    assert total == pytest.approx(((pw * pr).sum(axis=1).sum() - (bw * br).sum(axis=1).sum()))
    risk = out["allocation_risk"].sum() + out["selection_risk"].sum()
    assert risk == pytest.approx(out["tracking_error"])
    active = (pw * pr).sum(axis=1) - (bw * br).sum(axis=1)
    assert out["tracking_error"] == pytest.approx(active.std() * np.sqrt(252))


# ----------------------------------------------------------------- sample market, end to end

def sample_weights(days):
    import tivorac

    stocks = list(tivorac.current_market().tables["index_weights"].query("index_id == '000300.XSHG'")
                  ["order_book_id"].unique()[:8])
    bonds = list(tivorac.current_market().tables["bonds"]["order_book_id"][:2])
    rows = [(d, s, "stock", 0.09) for d in days for s in stocks]
    rows += [(d, b, "bond", 0.1) for d in days for b in bonds]
    rows += [(d, "CNY", "cash", 0.08) for d in days]
    return holding(rows)


@pytest.fixture
def days():
    import tivorac
    return exchange_days("2024-01-02", "2024-02-29")


def linked(series, coefficients):
    return float((series.reindex(coefficients.index) * coefficients).sum())


@pytest.mark.parametrize("benchmark", [
    {"type": "index", "detail": "000300.XSHG"},
    {"type": "mixed_index", "detail": {"000300.XSHG": 0.6, "000905.XSHG": 0.3, "CBA00101.INDX": 0.1}},
])
def test_closing_identities_on_the_sample_market(days, benchmark):
    from corvane.analysis.bookyield import get_bookyield_from_context
    from corvane.analysis.classification import classify_by_industry
    from corvane.analysis.linking import linking_coef

    # The host selects the analysis, so its portfolio object outlives the call.
    with analysis_context.analysis("sample"):
        result = brinson_analysis(sample_weights(days), None, benchmark, leverage_ratio=1.1, analysis_id="sample")
        p = get_bookyield_from_context(None, None)
    records = result["attribution"]["brinson"]
    zero = pd.Series(0.0, index=p.benchmark_daily_return.index)
    kp, kb = linking_coef(p.portfolio_daily_return, zero), linking_coef(p.benchmark_daily_return, zero)

    # Allocation + selection over the industries = linked portfolio minus benchmark holding
    # return of the classified holdings.
    pw, pr = classify_by_industry(p.shifted_asset_weight_no_leverage, p.asset_holding_return, p.dates, "sws")
    if benchmark["type"] == "index":
        bw, br = get_index_industry_weight_and_return("000300.XSHG", p.dates, "sws")
        bench_holding = (bw * br).sum(axis=1)
    else:
        bench_holding = sum(w * (lambda f: (f[0] * f[1]).sum(axis=1))(
            get_index_industry_weight_and_return(i, p.dates, "sws")) for i, w in benchmark["detail"].items())
    expected = linked((pw * pr).sum(axis=1), kp) - linked(bench_holding, kb)
    total = sum(r["allocation_return"] + r["selection_return"] for r in records)
    assert total == pytest.approx(expected, abs=1e-12)
    assert sum(r["active_return"] for r in records) == pytest.approx(expected, abs=1e-12)
    assert any(abs(r["allocation_return"]) > 1e-6 for r in records)

    v = {}

    def walk(node):
        v[node["factor"]] = node["value"]
        for c in node["children"] or []:
            walk(c)

    walk(result["gainsplits"][0])
    assert v["总收益"] == pytest.approx(np.prod(1 + p.portfolio_daily_return) - 1, abs=1e-12)
    assert v["总收益"] == pytest.approx(v["交易收益"] + v["杠杆收益"] + v["持仓收益"], abs=1e-12)
    assert v["持仓收益"] == pytest.approx(v["超额收益"] + v["基准持仓收益"], abs=1e-12)
    trends = result["excel_report"]["income_trends"]
    assert len(trends) == len(p.dates) and trends[-1]["portfolio"] == pytest.approx(v["总收益"], abs=1e-12)
    assert trends[0]["weight"] == pytest.approx(0.92)


def test_index_industry_frames_hold_the_index(days):
    from corvane.analysis.benchmark import get_index_holding_return

    dates = days[1:]
    weights, returns = get_index_industry_weight_and_return("000300.XSHG", dates, "sws")
    assert weights.index.equals(dates)
    # Every constituent of the small index has a "sws" industry: the industry frames hold
    # the whole index, so they add up to its holding return.
    assert weights.sum(axis=1).to_numpy() == pytest.approx(1.0)
    holding_return = get_index_holding_return("000300.XSHG", dates)
    assert (weights * returns).sum(axis=1).to_numpy() == pytest.approx(holding_return.to_numpy(), abs=1e-14)
    # An index without any weights is no benchmark to attribute against.
    with pytest.raises(MissingData, match="000852.XSHG"):
        get_index_industry_weight_and_return("000852.XSHG", dates, "sws")


def test_stored_portfolio_object_is_reused(days):
    weights = sample_weights(days)
    with analysis_context.analysis("one"):
        first = brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"})
        # Other weights and another benchmark do not change the stored object's result.
        second = brinson_analysis(weights * 0.5, None, {"type": "cash", "detail": 0.01}, standard="sws")
    pd.testing.assert_frame_equal(pd.DataFrame(first["attribution"]["brinson"]),
                                  pd.DataFrame(second["attribution"]["brinson"]))
    assert first["excel_report"] == second["excel_report"]
    assert second["gainsplits"] is first["gainsplits"]


def test_progress_is_shown_on_a_terminal(days, monkeypatch):
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    err = Terminal()
    monkeypatch.setattr("sys.stderr", err)
    brinson_analysis(sample_weights(days), None, {"type": "index", "detail": "000300.XSHG"})
    text = err.getvalue()
    assert "1/4 BRINSON ANALYSIS" in text and "2/4 大类资产收益拆解" in text
