"""Risk-free rate of a period: the start day's government yield at the longest fitting tenor."""
import pandas as pd
import pytest

import tivorac
from corvane.analysis.stock_factor import risk

START = pd.Timestamp("2024-01-03")
LENGTHS = [(0, "0S"), (29, "0S"), (30, "1M"), (364, "9M"), (365, "1Y"), (3649, "9Y"), (3650, "10Y"),
           (5474, "10Y"), (18249, "40Y"), (18250, "50Y"), (20000, "50Y"), (-5, "0S")]


@pytest.fixture
def curve(monkeypatch):
    """A one-day curve whose value at each tenor is its position; the calls are recorded."""
    calls = []
    labels = [t for _, t in risk.YIELD_CURVE_TENORS]
    frame = pd.DataFrame([[float(i) for i in range(len(labels))]], index=[START], columns=labels)

    def get_yield_curve(start, end):
        calls.append((start, end))
        return frame
    monkeypatch.setattr(tivorac, "get_yield_curve", get_yield_curve)
    return frame, calls


def test_tenor_table():
    assert len(risk.YIELD_CURVE_TENORS) == 21
    assert risk.YIELD_CURVE_TENORS[0] == (0, "0S") and risk.YIELD_CURVE_TENORS[-1] == (18250, "50Y")
    assert [d for d, _ in risk.YIELD_CURVE_TENORS] == sorted(d for d, _ in risk.YIELD_CURVE_TENORS)


@pytest.mark.parametrize("days, tenor", LENGTHS)
def test_longest_tenor_within_the_period(curve, days, tenor):
    frame, calls = curve
    assert risk.get_risk_free_rate(START, START + pd.Timedelta(days=days)) == frame[tenor].iloc[0]
    assert calls == [(START, START)]


def test_part_days_do_not_count_and_nan_gives_integer_zero(curve):
    frame, calls = curve
    assert risk.get_risk_free_rate(START, START + pd.Timedelta(days=29, hours=23)) == frame["0S"].iloc[0]
    frame.loc[START, "1Y"] = float("nan")
    rate = risk.get_risk_free_rate(start_date="2024-01-03", end_date="2025-01-02")
    assert rate == 0 and type(rate) is int
    assert calls[-1] == ("2024-01-03", "2024-01-03")


def test_sample_market_curve():
    rate = risk.get_risk_free_rate("2024-01-02", "2024-04-02")
    assert rate == tivorac.get_yield_curve("2024-01-02", "2024-01-02")["3M"].iloc[0] and 0 < rate < 0.1
    with pytest.raises(TypeError):  # a day without a curve
        risk.get_risk_free_rate("2024-01-01", "2024-04-02")
