import inspect
import math

import numpy as np
import pandas as pd
import pytest

from corvane.analysis.linking import linking_coef
from corvane.exceptions import AnalysisError


def days(n):
    return pd.date_range("2024-01-02", periods=n, freq="B")


def test_one_side_against_zeros_worked_numbers():
    r = pd.Series([0.01, -0.02, 0.0, 0.03], index=days(4))
    coef = linking_coef(r, pd.Series(0.0, index=r.index))
    assert coef.index.equals(r.index) and coef.name is None and coef.dtype == np.float64
    assert coef.values == pytest.approx([1.004700, 1.019949, 1.009716, 0.994866], abs=5e-7)
    # The zero-return date gets the period factor itself.
    period = (1.019494 - 1) / math.log(1.019494)
    assert coef.iloc[2] == pytest.approx(period, rel=1e-6)
    assert (coef * r).sum() == pytest.approx(np.prod(1 + r.values) - 1, abs=1e-15)


def test_two_sides_link_to_the_compounded_active_return():
    rng = np.random.default_rng(7)
    idx = days(250)
    p = pd.Series(rng.normal(0.0005, 0.01, 250), index=idx)
    b = pd.Series(rng.normal(0.0003, 0.01, 250), index=idx)
    b.iloc[10] = p.iloc[10]  # a day where both sides are equal
    coef = linking_coef(p, b)
    P, B = np.prod(1 + p.values), np.prod(1 + b.values)
    assert ((p - b) * coef).sum() == pytest.approx(P - B, abs=1e-13)
    period = (P - B) / (math.log(P) - math.log(B))
    assert coef.iloc[10] == pytest.approx(period / (1 + b.iloc[10]), rel=1e-14)


@pytest.mark.parametrize(
    "p, b, expected",
    [
        ([0.0, 0.0], [0.0, 0.0], [1.0, 1.0]),  # P == B == 1: every 0/0 day factor becomes 1
        ([0.1, -1.0], [0.0, 0.0], [0.0, 0.0]),  # P == 0 passes, ln P = -inf: everything 0
        ([0.02, np.nan], [0.0, 0.0], None),  # missing return: net value skips it
        ([], [], []),
    ],
)
def test_limits_and_gaps(p, b, expected):
    idx = days(len(p))
    coef = linking_coef(pd.Series(p, index=idx, dtype=float), pd.Series(b, index=idx, dtype=float))
    if expected is None:
        period = 0.02 / math.log1p(0.02)
        # The missing day's factor is 1/(1+b) = 1, so its coefficient is the period factor.
        assert coef.values == pytest.approx([period * math.log1p(0.02) / 0.02, period])
    else:
        assert coef.values.tolist() == pytest.approx(expected)


@pytest.mark.parametrize("p, b", [([-1.5], [0.0]), ([0.0], [-1.5]), ([0.1, -2.0, 0.5], [0.0, 0.0, 0.0])])
def test_negative_net_value_fails_on_either_side(p, b):
    idx = days(len(p))
    with pytest.raises(AnalysisError, match="组合日收益率小于负1, 无法分析"):
        linking_coef(pd.Series(p, index=idx), pd.Series(b, index=idx))


def test_looks_like_a_python_function():
    sig = inspect.signature(linking_coef)
    assert list(sig.parameters) == ["p_returns", "b_returns"]
    assert linking_coef.__module__ == "corvane.analysis.linking"
    r = pd.Series([0.01], index=days(1))
    assert linking_coef(b_returns=r * 0, p_returns=r).iloc[0] == pytest.approx(math.log1p(0.01) / 0.01 * 0.01 / math.log1p(0.01))
    with pytest.raises(TypeError):
        linking_coef(r)
    with pytest.raises(TypeError, match="p_returns"):
        linking_coef([0.01], r)
