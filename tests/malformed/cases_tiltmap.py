"""Malformed inputs of corvane.analysis.stock_factor.tiltmap."""
import numpy as np
import pandas as pd

from corvane.analysis.stock_factor import tiltmap

from helpers import DAYS_JAN_3_5 as D

from . import Case


def _holding(rng, days=D, ids=("000001.XSHE", "600000.XSHG")):
    index = pd.MultiIndex.from_product([days, list(ids)], names=["date", "order_book_id"])
    return pd.Series(rng.random(len(index)), index=index)


def _tiltmap_cases(rng):
    f = tiltmap.factor_equity_daily_attribution
    w = _holding(rng)
    nat = pd.Series([0.5, 0.5], index=pd.MultiIndex.from_arrays([[pd.NaT, D[0]], ["000001.XSHE", "600000.XSHG"]]))
    three = pd.Series(1.0, index=pd.MultiIndex.from_product([D, ["000001.XSHE"], ["stock"]]))
    empty = w.iloc[:0]
    nan_w = w.copy()
    nan_w.iloc[::2] = np.nan
    yield Case("weights not a series", f, (w.to_frame(), w, D, "v1"))
    yield Case("weights a list", f, ([1.0], [1.0], D, "v1"))
    yield Case("single-level index", f, (w.droplevel(1), w.droplevel(1), D, "v1"))
    yield Case("missing date label", f, (nat, nat, D, "v1"))
    yield Case("three index levels", f, (three, three, D, "v1"))
    yield Case("empty holding", f, (empty, empty, D, "v1"))
    yield Case("NaN weights and returns", f, (nan_w, nan_w, D, "v1"))
    yield Case("returns on another index", f, (w, w.iloc[::-1], D, "v1"))
    yield Case("returns shorter", f, (w, w.iloc[1:], D, "v1"))
    yield Case("empty dates", f, (w, w, [], "v1"))
    yield Case("dates None", f, (w, w, None, "v1"))
    yield Case("dates as texts", f, (w, w, ["2024-01-03", "2024-01-05"], "v1"))
    yield Case("unknown stocks", f, (_holding(rng, ids=("NO.SUCH",)),) * 2 + (D, "v1"))
    yield Case("unknown model", f, (w, w, D, "v9"))
    exposures = pd.DataFrame({"size": [1.0, 2.0]}, index=w.index[:2])
    yield Case("safe multiply: weights missing a date", tiltmap._safe_multiply, (w.iloc[:0], exposures, D))
    yield Case("safe multiply: no date level", tiltmap._safe_multiply, (w, exposures.droplevel(0), D))
    yield Case("safe multiply: empty dates", tiltmap._safe_multiply, (w, exposures, []))


def cases(rng):
    yield from _tiltmap_cases(rng)
