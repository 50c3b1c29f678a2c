"""Malformed inputs of corvane.analysis.linking."""
import pandas as pd

from corvane.analysis.linking import linking_coef

from . import Case
from .tables import series_variants, substitutions


def cases(rng):
    dates = pd.DatetimeIndex(pd.bdate_range("2024-01-02", periods=12), name="date")
    p = pd.Series(rng.normal(0.0, 0.02, len(dates)), index=dates)
    b = pd.Series(0.0, index=dates)
    yield from substitutions(linking_coef, (p, b), {0: series_variants(p, rng), 1: series_variants(p, rng)})
    yield Case("linking_coef: net values a unit in the last place apart", linking_coef,
               (pd.Series([1e10 - 1.0]), pd.Series([1e10 - 1.0 + 2 ** -19])))
