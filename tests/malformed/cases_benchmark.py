"""Malformed inputs of corvane.analysis.benchmark."""
import numpy as np
import pandas as pd

from corvane.analysis import benchmark as bm

from . import Case
from .tables import ShortFrame, answering, dates_variants, decorating, patched, short, trading_days

BENCHMARKS = [("index", "000300.XSHG"), ("index", "CBA00101.INDX"), ("index", "138001.XSHG"),
              ("mixed_index", {"000300.XSHG": 0.6, "000905.XSHG": 0.4}), ("yield_rate", "YIELD10Y"),
              ("yield_rate", "SHIBOR_1W"), ("cash", 0.0002)]
ODD_DETAILS = [("None", None), ("NaN", np.nan), ("unknown id", "NO.SUCH"), ("empty text", ""),
               ("a mix with a text weight", {"000300.XSHG": "half"}), ("a mix with NaN", {"000300.XSHG": np.nan}),
               ("an empty mix", {}), ("a mix of unknown ids", {"NO.SUCH": 1.0}), ("a list", ["000300.XSHG"]),
               ("a mix keyed by None", {None: 1.0})]


def cases(rng):
    days = trading_days(count=5)
    entries = (bm.get_benchmark_daily_return, bm.get_benchmark_daily_holding_return, bm.get_benchmark_weights)
    for func in entries:
        for kind, detail in BENCHMARKS:
            for label, dates in dates_variants(days):
                yield Case("%s(%s, %s): %s" % (func.__name__, kind, detail, label), func, (kind, detail, dates))
        for kind in ("index", "mixed_index", "yield_rate", "cash", "custom", None, 3):
            for label, detail in ODD_DETAILS:
                yield Case("%s(%s): detail %s" % (func.__name__, kind, label), func, (kind, detail, days))
    for func in (bm._get_index_returns, bm.get_yield_daily_returns, bm.get_index_weights, bm.get_index_holding_return):
        for label, detail in ODD_DETAILS:
            yield Case("%s: detail %s" % (func.__name__, label), func, (detail, days))
        for label, dates in dates_variants(days):
            yield Case("%s: %s" % (func.__name__, label), func, ("000300.XSHG", dates))

    # Outside answers that do not fit.
    weights = bm.index_weight_data.get_stock_index_weight("000300.XSHG", days)
    returns = bm.daily_return_data.get_equity_daily_returns(list(weights.columns), days)
    bad = [("a Series", weights.iloc[:, 0]), ("values shorter than the index", short(weights)), ("None", None),
           ("a frame of texts", weights.astype(str)), ("no columns", weights.iloc[:, :0])]
    for label, answer in bad:
        yield Case("get_index_holding_return: index weights answer %s" % label,
                   patched(bm.index_weight_data, "get_stock_index_weight", answering(answer),
                           bm.get_index_holding_return), ("000300.XSHG", days))
        yield Case("get_index_weights: index weights answer %s" % label,
                   patched(bm.index_weight_data, "get_stock_index_weight", answering(answer), bm.get_index_weights),
                   ("000300.XSHG", days))
    for label, answer in [("a Series", returns.iloc[:, 0]), ("values shorter than the index", short(returns)),
                          ("None", None)]:
        yield Case("get_index_holding_return: daily returns answer %s" % label,
                   patched(bm.daily_return_data, "get_equity_daily_returns", answering(answer),
                           bm.get_index_holding_return), ("000300.XSHG", days))
        yield Case("_get_index_returns: daily returns answer %s" % label,
                   patched(bm.daily_return_data, "get_equity_daily_returns", answering(answer),
                           bm._get_index_returns), ("000300.XSHG", days))
    valuation = bm.tivorac.bond.get_index_valuation("CBA00101.INDX", start_date=days[0], end_date=days[-1])
    for label, answer in [("values shorter than the index", short(valuation)), ("no price column", valuation.iloc[:, :0]),
                          ("another index", valuation.rename(index={"CBA00101.INDX": "X"}))]:
        yield Case("_get_index_returns: valuation answers %s" % label,
                   patched(bm.tivorac.bond, "get_index_valuation", answering(answer), bm._get_index_returns),
                   ("CBA00101.INDX", days))
    curve = bm.tivorac.get_yield_curve(days[0], days[-1], tenor="10Y")
    for label, answer in [("values shorter than the index", ShortFrame(curve)), ("a Series", curve.iloc[:, 0]),
                          ("no such tenor", curve.rename(columns=str.lower))]:
        yield Case("get_yield_daily_returns: the curve answers %s" % label,
                   patched(bm.tivorac, "get_yield_curve", answering(answer), bm.get_yield_daily_returns),
                   ("YIELD10Y", days))

    # The cache decorator (caching off) around a callable that answers anything.
    decorated = decorating(bm.mongodb_cache_decorator)
    for label, answer in (("None", None), ("a number", 1.0), ("values shorter than the index", short(returns))):
        yield Case("mongodb_cache_decorator: user_func answers %s" % label, decorated,
                   (answering(answer), "000300.XSHG", days))
    yield Case("mongodb_cache_decorator(None)", decorated, (None, "000300.XSHG", days))
    yield Case("mongodb_cache_decorator: id None", decorated, (bm.get_index_holding_return, None, days))
