"""Malformed inputs of corvane.analysis.bookyield."""
import collections

import numpy as np
import pandas as pd

from corvane.analysis import bookyield as by

from helpers import INDEX_BENCHMARK as INFO

from . import Case
from .tables import (answering, holding_variants, not_tables, sample_holding, series_variants, short, substitutions,
                     trading_days)

ODD_INFOS = [
    ("None", None), ("empty", {}), ("no detail", {"type": "index"}), ("detail None", {"type": "index", "detail": None}),
    ("an unhashable type", {"type": ["index"], "detail": "x"}), ("a mix of texts", {"type": "mixed_index", "detail": {"a": "x"}}),
    ("a mix of infinities", {"type": "mixed_index", "detail": {"a": np.inf, "b": -np.inf}}),
    ("cash as text", {"type": "cash", "detail": "x"}), ("cash NaN", {"type": "cash", "detail": np.nan}),
    ("cash True", {"type": "cash", "detail": True}), ("an OrderedDict", collections.OrderedDict(INFO)),
    ("a list", [("type", "index")]),
]
MEMBERS = ("shifted_asset_weight", "asset_holding_return", "shifted_asset_weight_no_leverage",
           "portfolio_holding_return_no_leverage", "dates", "benchmark_daily_return", "benchmark_holding_return")


def read_members(*args):
    """Builds a BookYield and reads every member."""
    book = by.BookYield(*args)
    return [getattr(book, name) for name in MEMBERS]


def leverage_cases(func, args, days, rng):
    ratio = pd.Series(rng.uniform(1.0, 2.0, len(days)), index=days)
    for label, value in list(series_variants(ratio, rng)) + [("zero", 0), ("NaN", np.nan), ("infinite", np.inf),
                                                               ("negative", -1.0), ("a text", "2")]:
        case = Case("%s: leverage_ratio %s" % (func.__name__, label), func, args + (value,))
        case.mutates = isinstance(value, pd.Series)  # relabelled with the earning dates by contract
        yield case


def cases(rng):
    days = trading_days(count=5)
    w, _ = sample_holding(rng, days)
    daily = pd.Series(rng.normal(0.0, 0.01, len(days)), index=days)

    for label, info in ODD_INFOS:
        yield Case("checked_benchmark_info(%s)" % label, by.checked_benchmark_info, (info,))
    special = pd.Series(0.001, index=w.index[:3], name="return")
    yield from substitutions(by.prepare_virtual_holding, (w, None),
                             {0: holding_variants(w, rng), 1: list(not_tables())[1:] + [("a short series", short(special))]})
    for label, answer in [("a Series", pd.Series([0.1])), ("None", None), ("an empty frame", pd.DataFrame()),
                          ("values shorter than the index", short(pd.DataFrame(0.0, index=days[1:], columns=["x"])))]:
        yield Case("_compute_by_asset_type: the getter answers %s" % label, by._compute_by_asset_type,
                   (w, ["stock"], answering(answer)))
    yield from substitutions(by._compute_by_asset_type, (w, ["stock"], answering(None)),
                             {1: [("None", None), ("a number", 3), ("no types", [])]})

    for func in (by.BookYield, read_members, by.get_bookyield_from_context):
        yield from substitutions(func, (w, INFO, daily, None, None),
                                 {0: holding_variants(w, rng), 1: ODD_INFOS, 2: series_variants(daily, rng)})
        yield from leverage_cases(func, (w, INFO, daily, None), days, rng)
