"""Malformed inputs of corvane.analysis.hedging.hedging."""
import numpy as np
import pandas as pd

from corvane.analysis.hedging.hedging import get_daily_hedging_attribution, get_linear_derivative_gainsplit

from helpers import DAYS_JAN_2_4 as D

from . import Case


def _pairs(values, dates=D[1:], ids=("F", "F")):
    return pd.Series(values, index=pd.MultiIndex.from_arrays([dates, list(ids)], names=["date", "order_book_id"]))


def _holdings(values, dates=(D[1], D[1], D[2]), ids=("S", "F", "F"), types=("stock", "futures", "futures")):
    index = pd.MultiIndex.from_arrays([list(dates), list(ids), list(types)], names=["date", "order_book_id", "asset_type"])
    return pd.Series(values, index=index, dtype="float64")


def _missing_codes(series):
    """The same series with the first label of every level replaced by a missing label (code -1)."""
    index = series.index
    codes = [np.where(np.arange(len(c)) == 0, -1, c) for c in index.codes]
    return pd.Series(series.values, index=pd.MultiIndex(levels=index.levels, codes=codes, names=index.names))


def cases(rng):
    ap = pd.DataFrame({"F": [100.0, 101.0, 102.0]}, index=D)
    up = pd.DataFrame({"I": [99.0, 100.0, 101.5]}, index=D)
    w = _pairs([0.5, -0.5])
    split = get_linear_derivative_gainsplit
    yield Case("empty weights", split, (w.iloc[:0], ap, up, {"F": "I"}))
    yield Case("empty prices", split, (w, ap.iloc[:0], up.iloc[:0], {"F": "I"}))
    yield Case("prices without columns", split, (w, ap[[]], up, {}))
    yield Case("one price row", split, (w, ap.iloc[:1], up.iloc[:1], {"F": "I"}))
    yield Case("missing level codes", split, (_missing_codes(w), ap, up, {"F": "I"}))
    yield Case("NaN weights and prices", split, (_pairs([np.nan, np.nan]), ap * np.nan, up * np.nan, {"F": "I"}))
    yield Case("random prices with zeros", split,
               (w, ap * rng.integers(0, 2, (3, 1)), up * rng.integers(0, 2, (3, 1)), {"F": "I"}))
    yield Case("flat index weights", split, (pd.Series([0.5], index=[D[1]]), ap, up, {"F": "I"}))
    yield Case("three-level weights", split, (_holdings([0.1, 0.2, 0.3]), ap, up, {"F": "I"}))
    yield Case("weights as frame", split, (w.to_frame(), ap, up, {"F": "I"}))
    yield Case("prices as series", split, (w, ap["F"], up, {"F": "I"}))
    yield Case("mapping None", split, (w, ap, up, None))
    yield Case("duplicate price columns", split, (w, pd.concat([ap, ap], axis=1), up, {"F": "I"}))
    yield Case("duplicate price rows", split, (w, pd.concat([ap, ap]), up, {"F": "I"}))
    yield Case("underlying on other dates", split, (w, ap, up.set_axis(D + pd.Timedelta(days=7)), {"F": "I"}))
    yield Case("text prices", split, (w, ap.astype(str), up, {"F": "I"}))
    yield Case("object weights", split, (w.astype(object), ap, up, {"F": "I"}))

    attr = get_daily_hedging_attribution
    weights = _holdings([0.9, -0.5, -0.5])
    returns = _holdings([0.01, 0.02, 0.03])
    prices = pd.concat([ap, up], axis=1)
    holding = pd.Series([0.01, 0.02], index=D[1:])
    yield Case("empty weights", attr, (weights.iloc[:0], returns, prices, holding, {"F": "I"}, False))
    yield Case("empty returns", attr, (weights, returns.iloc[:0], prices, holding, {"F": "I"}, False))
    yield Case("empty holding return", attr, (weights, returns, prices, holding.iloc[:0], {"F": "I"}, True))
    yield Case("empty prices", attr, (weights, returns, prices.iloc[:0], holding, {"F": "I"}, False))
    yield Case("missing level codes", attr, (_missing_codes(weights), _missing_codes(returns), prices, holding,
                                             {"F": "I"}, False))
    yield Case("NaN everywhere", attr, (weights * np.nan, returns * np.nan, prices * np.nan, holding * np.nan,
                                        {"F": "I"}, False))
    yield Case("weights None", attr, (None, returns, prices, holding, {"F": "I"}, False))
    yield Case("two-level weights", attr, (_pairs([0.5, 0.5]), returns, prices, holding, {"F": "I"}, False))
    yield Case("map is a list", attr, (weights, returns, prices, holding, ["F"], False))
    yield Case("map values unhashable", attr, (weights, returns, prices, holding, {"F": ["I"]}, False))
    yield Case("repeated holding dates", attr, (weights, returns, prices, pd.concat([holding, holding]), {"F": "I"},
                                                 False))
    yield Case("repeated stock returns", attr, (weights, pd.concat([returns, returns]), prices, holding, {"F": "I"},
                                                 True))
    yield Case("holding return as frame", attr, (weights, returns, prices, holding.to_frame(), {"F": "I"}, False))
    yield Case("lookthru raises on truth", attr, (weights, returns, prices, holding, {"F": "I"}, pd.Series([1, 2])))
    yield Case("random weights", attr, (_holdings(rng.normal(0, 1, 3)), returns, prices, holding, {"F": "I"}, False))
