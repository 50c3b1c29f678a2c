"""Malformed inputs of corvane.analysis.stock_factor.risk."""
import numpy as np

from corvane.analysis.stock_factor import risk

from . import Case

def _risk_cases(rng):
    f = risk.get_risk_free_rate
    yield Case("start None", f, (None, "2024-03-01"))
    yield Case("end unparseable", f, ("2024-01-03", "not a day"))
    yield Case("day without a curve", f, ("2024-01-01", "2024-03-01"))
    yield Case("dates as numbers", f, (np.nan, 5))


def cases(rng):
    yield from _risk_cases(rng)
