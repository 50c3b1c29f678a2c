"""Multi-period factor attribution on a small worked example (two factors, three dates)."""
import math
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from corvane.analysis.linking import linking_coef
from corvane.analysis.stock_factor import loadwise
from corvane.namesets import StockFactorModel

from helpers import DAYS_JAN_2_4 as D

KEYS = ["portfolio_return", "portfolio_exposure", "benchmark_return", "benchmark_exposure", "portfolio_risk",
        "benchmark_risk", "active_risk", "active_exposure", "active_return"]


@pytest.fixture
def factor_returns(monkeypatch):
    calls = []
    table = pd.DataFrame({"f1": [0.01, -0.005, 0.02], "f2": [0.002, 0.001, -0.003]}, index=D)

    def get_factor_return(start, end, model):
        calls.append((start, end, model))
        return table
    monkeypatch.setattr(loadwise, "get_factor_return", get_factor_return)
    return calls


def example(**changes):
    """The worked example: the benchmark lacks the third date's exposures and stock return."""
    args = dict(
        p_tiltmap=pd.DataFrame({"f1": [1.0, 1.2, 0.8], "f2": [0.5, np.nan, 0.4]}, index=D),
        b_tiltmap=pd.DataFrame({"f1": [1.0, 1.0], "f2": [0.0, 0.1]}, index=D[:2]),
        p_stock_holding_returns=pd.Series([0.012, -0.004, 0.015], index=D),
        b_stock_holding_returns=pd.Series([0.011, -0.006], index=D[:2]),
        p_holding_returns=pd.Series([0.013, -0.003, 0.016], index=D),
        b_holding_returns=pd.Series([0.011, -0.006, 0.018], index=D))
    args.update(changes)
    return args


def test_worked_example(factor_returns):
    args = example()
    result = loadwise.loadwise_attribution(**args)
    assert list(result) == KEYS
    assert factor_returns == [(D[0], D[-1], StockFactorModel.V1)]
    labels = ["f1", "f2", "specific_return", "other"]
    p, b = result["portfolio_return"], result["benchmark_return"]
    assert list(p.index) == labels
    np.testing.assert_allclose(p.values, [0.02005737, 0.00030776, 0.00272926, 0.00302599], atol=5e-9)
    np.testing.assert_allclose(b.values, [0.02503633, -0.00019929, -0.01985873, 0.01804450], atol=5e-9)
    assert p.sum() == pytest.approx(1.013 * 0.997 * 1.016 - 1, abs=1e-15)
    assert b.sum() == pytest.approx(1.011 * 0.994 * 1.018 - 1, abs=1e-15)
    pd.testing.assert_series_equal(result["active_return"], p - b)
    # the portfolio's risk entries add up to its total deviation (its reference is its total return)
    assert result["portfolio_risk"].sum() == pytest.approx(np.std([0.013, -0.003, 0.016], ddof=1), abs=1e-15)
    assert result["benchmark_risk"].sum() == pytest.approx(0.00480730, abs=5e-9)
    assert result["active_risk"].sum() == pytest.approx(-0.00755929, abs=5e-9)
    exposure = result["portfolio_exposure"]
    assert list(exposure.index) == labels and exposure.dtype == "float64"
    assert exposure[:2].tolist() == pytest.approx([1.0, 1.4 / 3]) and exposure[2:].isna().all()
    assert result["benchmark_exposure"][:2].tolist() == pytest.approx([1.0, 0.2 / 3])
    assert result["active_exposure"][:2].tolist() == pytest.approx([0.0, 0.4])
    # the caller's portfolio table is on the union of dates already: it is filled in place
    assert args["p_tiltmap"].loc[D[1], "f2"] == 0.5 and len(args["b_tiltmap"]) == 2


def test_zero_deviation_sides_get_zero_risk(factor_returns):
    constant = pd.Series(0.0001, index=D)
    result = loadwise.loadwise_attribution(**example(p_holding_returns=pd.Series(0.0, index=D),
                                                     p_stock_holding_returns=pd.Series(0.0, index=D),
                                                     b_holding_returns=constant))
    # an all-cash portfolio and a benchmark earning 0.0001 a day: deviations exactly 0
    assert (result["portfolio_risk"] == 0.0).all() and (result["benchmark_risk"] == 0.0).all()
    assert result["portfolio_return"].sum() == 0.0
    same = loadwise.loadwise_attribution(**example(b_holding_returns=example()["p_holding_returns"]))
    assert (same["active_risk"] == 0.0).all()


def test_single_date_has_undefined_risk(factor_returns):
    one = {k: v.iloc[:1] for k, v in example().items()}
    result = loadwise.loadwise_attribution(**one)
    for key in ("portfolio_risk", "benchmark_risk", "active_risk"):
        assert result[key].isna().all()
    assert result["portfolio_return"].sum() == pytest.approx(0.013)


def test_given_linking_is_used_as_given(factor_returns):
    args = example()
    default = loadwise.loadwise_attribution(**args)
    zeros = pd.Series(0.0, index=D)
    given = loadwise.loadwise_attribution(**example(), portfolio_linking=linking_coef(args["p_holding_returns"], zeros),
                                          benchmark_linking=pd.Series(1.0, index=D[::-1]))
    pd.testing.assert_series_equal(given["portfolio_return"], default["portfolio_return"])
    # plain sums of the benchmark's daily terms: they add up to the sum of its daily returns
    assert given["benchmark_return"].sum() == pytest.approx(0.011 - 0.006 + 0.018)
    other_day = D[:2].append(pd.DatetimeIndex([D[-1] + pd.Timedelta(days=30)]))
    for index in (D[:2], other_day):
        with pytest.raises(ValueError, match="^matrices are not aligned$"):
            loadwise.loadwise_attribution(**example(), benchmark_linking=pd.Series(1.0, index=index))


def test_factor_set_comes_from_the_factor_returns(monkeypatch):
    # f3 has returns but no exposure; the exposure column x has no return; D[1] has no returns
    table = pd.DataFrame({"f1": [0.01, 0.02], "f3": [0.5, 0.5]}, index=D[[0, 2]])
    monkeypatch.setattr(loadwise, "get_factor_return", lambda s, e, model: table)
    args = example(p_tiltmap=pd.DataFrame({"f1": [1.0] * 3, "x": [2.0] * 3}, index=D))
    result = loadwise.loadwise_attribution(**args)
    p = result["portfolio_return"]
    assert list(p.index) == ["f1", "f3", "specific_return", "other"] and p["f3"] == 0.0
    assert list(result["portfolio_exposure"].index) == ["f1", "x", "specific_return", "other"]
    assert math.isnan(result["active_exposure"]["x"]) and math.isnan(result["active_exposure"]["f2"])


MISALIGNED = [
    ("labels", dict(p_stock_holding_returns=pd.Series([0.0] * 3, index=D[::-1])), AssertionError, "组合"),
    ("lengths", dict(b_stock_holding_returns=pd.Series([0.0] * 3, index=D)), ValueError, "基准"),
]


@pytest.mark.parametrize("label, changes, error, side", MISALIGNED, ids=[m[0] for m in MISALIGNED])
def test_misaligned_inputs_are_refused_before_the_client_is_asked(factor_returns, label, changes, error, side):
    with pytest.raises(error, match=side):
        loadwise.loadwise_attribution(**example(**changes))
    assert factor_returns == []


def test_misaligned_inputs_are_refused_under_python_optimise():
    code = """
import pandas as pd
from corvane.analysis.stock_factor import loadwise
d = pd.to_datetime(["2024-01-02", "2024-01-03"])
t = pd.DataFrame({"size": [1.0, 1.0]}, index=d)
s = pd.Series([0.0, 0.0], index=d)
try:
    loadwise.loadwise_attribution(t, t, s[::-1], s, s, s)
except AssertionError as e:
    print("refused", e)
"""
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("refused") and "第 0 个位置" in out


def reference_attribution(p_t, b_t, p_s, b_s, p_h, b_h, fr):
    """The attribution written plainly with pandas: aligned tables, daily terms, risk, linked sums."""
    dates = p_t.index.union(b_t.index)
    p = p_t.reindex(dates).ffill().fillna(0.0)
    b = b_t.reindex(dates).ffill().fillna(0.0)
    f = fr.reindex(dates).fillna(0)
    factors = f.columns
    pe, be = p.reindex(columns=factors, fill_value=0.0), b.reindex(columns=factors, fill_value=0.0)
    ps, bs = p_s.reindex(dates, fill_value=0), b_s.reindex(dates, fill_value=0)
    ph, bh = p_h.reindex(dates, fill_value=0.0), b_h.reindex(dates, fill_value=0.0)

    def terms(exposure, stock, other):
        cells = exposure * f
        return cells.assign(specific_return=stock - cells.sum(axis=1), other=other)
    tp, tb = terms(pe, ps, ph - ps), terms(be, bs, bh - bs)
    ta = terms(pe - be, ps - bs, (ph - ps) - (bh - bs))

    def risk(table, reference, total):
        std = total.std()
        return table.apply(lambda c: 0.0 if std == 0 else c.cov(reference) / std)
    zeros = pd.Series(0.0, index=dates)
    p_ret = tp.mul(linking_coef(ph, zeros), axis=0).sum(skipna=False)
    b_ret = tb.mul(linking_coef(bh, zeros), axis=0).sum(skipna=False)
    return {"portfolio_return": p_ret, "benchmark_return": b_ret, "active_return": p_ret - b_ret,
            "portfolio_risk": risk(tp, ph, ph), "benchmark_risk": risk(tb, bs, bh),
            "active_risk": risk(ta, ps - bs, ph - bh),
            "portfolio_exposure": p.mean(), "benchmark_exposure": b.mean()}


LONG = pd.bdate_range("2023-01-02", periods=75, name="date")
SPOILED = {"none": {}, "infinite exposure": {"p": (40, "f2", np.inf)}, "missing stock return": {"ps": (50, np.nan)},
           # its cell is inf x 0.0, missing: the day's specific return adds up the other cells
           "infinite exposure on a day without the factor's return": {"p": (11, "f2", np.inf)},
           "missing exposures": {"p": (33, "f1", np.nan), "b": (64, "f3", np.nan)}}


@pytest.mark.parametrize("spoiled", SPOILED, ids=list(SPOILED))
def test_long_tables_on_different_dates_and_columns(monkeypatch, spoiled):
    # dates across several blocks of the native pass; gaps on both sides; the benchmark lacks a
    # factor and holds one the model has not; the factor returns miss dates and values
    rng = np.random.default_rng(3)
    p_days, b_days = LONG.delete([0, 1, 31, 32, 33, 70]), LONG[5:].delete([40])
    p_t = pd.DataFrame(rng.normal(0, 1, (len(p_days), 3)), index=p_days, columns=["f1", "f2", "f3"])
    b_t = pd.DataFrame(rng.normal(0, 1, (len(b_days), 3)), index=b_days, columns=["f3", "x", "f1"])
    fr = pd.DataFrame(rng.normal(0, 0.01, (70, 3)), index=LONG[3:73], columns=["f1", "f2", "f3"])
    fr.iloc[10, 1] = np.nan
    p_s, b_s = pd.Series(rng.normal(0, 0.01, len(p_days)), index=p_days), pd.Series(rng.normal(0, 0.01, len(b_days)), index=b_days)
    p_h, b_h = pd.Series(rng.normal(0, 0.01, 75), index=LONG), pd.Series(rng.normal(0, 0.01, 75), index=LONG)
    for key, change in SPOILED[spoiled].items():
        if key == "ps":
            p_s.iloc[change[0]] = change[1]
        else:
            table = p_t if key == "p" else b_t
            table.iloc[change[0], table.columns.get_loc(change[1])] = change[2]
    monkeypatch.setattr(loadwise, "get_factor_return", lambda s, e, model: fr)
    args = (p_t, b_t, p_s, b_s, p_h, b_h)
    want = reference_attribution(*args, fr)
    got = loadwise.loadwise_attribution(*args)
    for key, expected in want.items():
        values = got[key].astype(float)
        if key.endswith("exposure"):
            values = values[:-2]
        np.testing.assert_allclose(values.to_numpy(), expected.to_numpy(float), rtol=1e-12, atol=1e-15, err_msg=key)
    # the same tables stored column by column give the same figures, bit for bit
    again = loadwise.loadwise_attribution(p_t.copy(), b_t.copy(), *args[2:])
    for key in KEYS:
        pd.testing.assert_series_equal(again[key], got[key], check_exact=True)
