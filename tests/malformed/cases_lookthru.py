"""Malformed inputs of corvane.analysis.hedging.lookthru."""
import numpy as np
import pandas as pd

from corvane.analysis.hedging.lookthru import equity_lookthru, get_derivatives_underlying_index

from helpers import DAYS_JAN_2_4 as D

from . import Case
from .cases_hedging import _holdings, _missing_codes, _pairs


def cases(rng):
    weights = _holdings([0.3, -0.5, -0.5], dates=(D[0], D[0], D[1]), ids=("000001.XSHE", "IF", "IF"))
    index_map = {"IF": "000300.XSHG"}
    yield Case("empty weights", equity_lookthru, (weights.iloc[:0], index_map))
    yield Case("empty weights, empty map", equity_lookthru, (weights.iloc[:0], {}))
    yield Case("missing level codes", equity_lookthru, (_missing_codes(weights), index_map))
    yield Case("NaN weights", equity_lookthru, (weights * np.nan, index_map))
    yield Case("random weights", equity_lookthru, (weights * rng.normal(0, 1, 3), index_map))
    yield Case("index without weights", equity_lookthru, (weights, {"IF": "000852.XSHG"}))
    yield Case("unknown target", equity_lookthru, (weights, {"IF": "NO.SUCH"}))
    yield Case("two-level weights", equity_lookthru, (_pairs([0.5, 0.5]), index_map))
    yield Case("flat weights", equity_lookthru, (pd.Series([0.5]), index_map))
    yield Case("weights None", equity_lookthru, (None, index_map))
    yield Case("map None", equity_lookthru, (weights, None))
    yield Case("map of pairs", equity_lookthru, (weights, {"IF": ("000300.XSHG",)}))
    yield Case("text weights", equity_lookthru, (weights.astype(str), index_map))

    yield Case("ids None", get_derivatives_underlying_index, (None,))
    yield Case("ids of numbers", get_derivatives_underlying_index, ([1, 2.5, None],))
    yield Case("ids as text", get_derivatives_underlying_index, ("IF2407",))
    yield Case("unhashable ids", get_derivatives_underlying_index, ([["IF2407"]],))
