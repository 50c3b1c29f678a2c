import math
from decimal import Decimal, getcontext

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
    assert linking_coef.__module__ == "corvane.analysis.linking"
    r = pd.Series([0.01], index=days(1))
    assert linking_coef(b_returns=r * 0, p_returns=r).iloc[0] == pytest.approx(math.log1p(0.01) / 0.01 * 0.01 / math.log1p(0.01))
    with pytest.raises(TypeError):
        linking_coef(r)
    with pytest.raises(TypeError, match="p_returns"):
        linking_coef([0.01], r)


def _reference(p, b):
    """The coefficients by the difference of two logarithms, as first written."""
    P, B = np.prod(1 + p), np.prod(1 + b)
    period = (P - B) / (np.log(P) - np.log(B)) if P != B else B
    with np.errstate(divide="ignore", invalid="ignore"):
        daily = (np.log1p(p) - np.log1p(b)) / (p - b)
    return period * np.where(np.isfinite(daily), daily, 1 / (1 + b))


def _exact(p, b):
    """The coefficients in 50-digit decimal arithmetic."""
    getcontext().prec = 50
    one = Decimal(1)
    P = math.prod((one + Decimal(float(x)) for x in p), start=one)
    B = math.prod((one + Decimal(float(x)) for x in b), start=one)
    period = (P - B) / (P.ln() - B.ln()) if P != B else B
    return np.array([float(period * ((one + Decimal(float(x))).ln() - (one + Decimal(float(y))).ln())
                           / (Decimal(float(x)) - Decimal(float(y))))
                     for x, y in zip(p, b)])


def test_net_values_an_ulp_apart_stay_finite_and_link():
    # ln P and ln B round to the same number: the difference of logarithms gave 0/0.
    P, B = 1e10, np.nextafter(1e10, np.inf)
    assert np.log(P) == np.log(B)
    p, b = pd.Series([P - 1]), pd.Series([B - 1])
    coef = linking_coef(p, b)
    assert np.isfinite(coef).all()
    assert ((p - b) * coef).sum() == pytest.approx(P - B, rel=1e-12)
    # Two dates whose products meet the same pair of net values.
    p2, b2 = pd.Series([1.0, P / 2 - 1]), pd.Series([1.0, B / 2 - 1])
    assert ((p2 - b2) * linking_coef(p2, b2)).sum() == pytest.approx(P - B, rel=1e-12)


def test_coefficients_elsewhere_as_before_and_as_exact():
    rng = np.random.default_rng(11)
    for n, scale in ((250, 0.01), (20, 0.1), (5, 0.5)):
        p, b = rng.normal(0.0, scale, n), rng.normal(0.0, scale, n)
        for pb in ((p, b), (p, np.zeros(n)), (np.zeros(n), b)):
            got = linking_coef(pd.Series(pb[0]), pd.Series(pb[1])).to_numpy()
            np.testing.assert_allclose(got, _exact(*pb), rtol=2e-15, atol=0)
        # One side against zeros, as every caller links: the same numbers as before.
        alone = linking_coef(pd.Series(p), pd.Series(np.zeros(n))).to_numpy()
        np.testing.assert_allclose(alone, _reference(p, np.zeros(n)), rtol=1e-15, atol=0)


@pytest.mark.parametrize("net_value", [1e-5, 1e-8, 1e-12])
def test_one_side_after_deep_losses_as_exact(net_value):
    # Days of -50% and one day that lands the net value on the target: the period factor
    # (P - 1) / ln P no longer goes through log1p(P - 1), whose rounding grows as 1 / P.
    n = int(math.log(net_value) / math.log(0.5))
    r = np.array([-0.5] * n + [net_value / 0.5 ** n - 1])
    got = linking_coef(pd.Series(r), pd.Series(np.zeros(len(r)))).to_numpy()
    np.testing.assert_allclose(got, _exact(r, np.zeros(len(r))), rtol=2e-15, atol=0)
    assert (got * r).sum() == pytest.approx(np.prod(1 + r) - 1, rel=1e-15)


def test_thirty_days_of_halving_then_one_per_cent():
    r = pd.Series([-0.5] * 30 + [0.01])
    coef = linking_coef(r, r * 0)
    assert coef.iloc[-1] == pytest.approx(0.04787388467, abs=5e-12)
    np.testing.assert_allclose(coef.to_numpy(), _exact(r.to_numpy(), np.zeros(31)), rtol=2e-15, atol=0)
