"""Malformed inputs of corvane.analysis.stock_factor.loadwise."""
import numpy as np
import pandas as pd

from corvane.analysis.stock_factor import loadwise

from helpers import DAYS_JAN_3_5 as D

from . import Case


def _loadwise_args(rng, n=3):
    days = D[:n]
    t = pd.DataFrame(rng.normal(size=(n, 2)), index=days, columns=["size", "beta"])
    s = pd.Series(rng.normal(0, 0.01, n), index=days)
    return [t, t.copy(), s, s.copy(), s.copy(), s.copy()]


def _loadwise_cases(rng):
    f = loadwise.loadwise_attribution
    args = _loadwise_args(rng)
    yield Case("well formed (fills the tables in place)", f, tuple(_loadwise_args(rng)), mutates=True)
    for i, bad in ((0, None), (0, [1.0]), (2, args[2].to_frame()), (4, None), (5, 0.01)):
        changed = list(_loadwise_args(rng))
        changed[i] = bad
        yield Case("argument %d is %s" % (i, type(bad).__name__), f, tuple(changed), mutates=True)
    empty = [a.iloc[:0] for a in _loadwise_args(rng)]
    yield Case("empty tables", f, tuple(empty))
    shorter = _loadwise_args(rng)
    shorter[2] = shorter[2].iloc[:2]
    yield Case("stock returns shorter", f, tuple(shorter))
    nan = _loadwise_args(rng)
    nan[0].iloc[:, :] = np.nan
    nan[4].iloc[1] = np.nan
    yield Case("NaN everywhere", f, tuple(nan), mutates=True)
    dup = _loadwise_args(rng)
    dup[0].index = dup[2].index = pd.DatetimeIndex([D[0], D[0], D[1]])
    yield Case("duplicate dates", f, tuple(dup), mutates=True)
    texts = _loadwise_args(rng)
    texts[1] = texts[1].astype(object)
    texts[1].iloc[0, 0] = "x"
    yield Case("a text exposure", f, tuple(texts), mutates=True)
    apart = _loadwise_args(rng)
    apart[1] = apart[1].iloc[1:, ::-1]
    apart[3] = apart[3].iloc[1:]
    apart[1].iloc[0, 0] = np.inf
    yield Case("sides on other dates and columns, an infinite exposure", f, tuple(apart), mutates=True)
    backwards = _loadwise_args(rng)
    for i in (0, 2):
        backwards[i] = backwards[i].iloc[::-1]
    yield Case("dates out of order", f, tuple(backwards), mutates=True)
    zoned = _loadwise_args(rng)
    zoned[1].index = zoned[3].index = zoned[3].index.tz_localize("Asia/Shanghai")
    yield Case("dates with a time zone on one side", f, tuple(zoned), mutates=True)
    repeated = _loadwise_args(rng)
    repeated[0].columns = ["size", "size"]
    yield Case("repeated exposure columns", f, tuple(repeated), mutates=True)
    yield Case("linking not a series", f, tuple(_loadwise_args(rng)), {"portfolio_linking": [1.0, 1.0, 1.0]}, mutates=True)
    yield Case("linking on other dates", f, tuple(_loadwise_args(rng)),
               {"benchmark_linking": pd.Series(1.0, index=D[:2])}, mutates=True)
    yield Case("negative net value", f, tuple(_loadwise_args(rng)[:4] + [pd.Series(-2.0, index=D)] * 2), mutates=True)


def cases(rng):
    yield from _loadwise_cases(rng)
