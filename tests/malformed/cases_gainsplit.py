"""Malformed inputs of corvane.analysis.gainsplit."""
import numpy as np
import pandas as pd

from corvane.analysis import gainsplit as G
from corvane.analysis.classification import classify_by_asset_type

from . import Case
from .tables import (answering, dates_variants, patched, frame_variants, holding_variants, sample_holding, series_variants,
                     substitutions, trading_days)
from .cases_benchmark import BENCHMARKS, ODD_DETAILS

LEVERAGE = [("zero", 0), ("NaN", np.nan), ("infinite", np.inf), ("a text", "2"), ("a list", [2.0])]


def cases(rng):
    days = trading_days(count=5)
    w, r = sample_holding(rng, days)
    p_daily = pd.Series(rng.normal(0.0, 0.01, len(days)), index=days)
    b_daily = pd.Series(rng.normal(0.0, 0.01, len(days)), index=days)

    for kind, detail in BENCHMARKS:
        yield from substitutions(G.get_benchmark_category_weight_and_rtn, (kind, detail, days),
                                 {2: dates_variants(days)}, module="[%s] " % kind)
    for kind in ("index", "mixed_index", "yield_rate", "cash", "custom", None):
        yield from substitutions(G.get_benchmark_category_weight_and_rtn, (kind, "000300.XSHG", days),
                                 {1: ODD_DETAILS}, module="[%s] " % kind)

    entry = (w, r, "index", "000300.XSHG", p_daily, b_daily, days, None)
    yield from substitutions(G.gainsplit_by_category_of_assets, entry,
                             {0: holding_variants(w, rng), 1: holding_variants(r, rng), 4: series_variants(p_daily, rng),
                              5: series_variants(b_daily, rng), 6: dates_variants(days), 7: LEVERAGE})
    ratio = pd.Series(2.0, index=days)
    yield from substitutions(G.gainsplit_by_category_of_assets, entry, {7: series_variants(ratio, rng)},
                             module="[leverage series] ")

    pw, pr = classify_by_asset_type(w, r, days)
    bw, br = G.get_benchmark_category_weight_and_rtn("index", "000300.XSHG", days)
    pw, bw = pw.align(bw, fill_value=0.0)
    pr, br = pr.align(br, fill_value=0.0)
    split = (pw, pr, bw, br, p_daily, b_daily, None)
    variants = {k: frame_variants(split[k], rng) for k in range(4)}
    variants.update({4: series_variants(p_daily, rng), 5: series_variants(b_daily, rng), 6: LEVERAGE})
    yield from substitutions(G._gainsplits_by_categories_of_assets, split, variants)
    yield from substitutions(G._gainsplits_by_categories_of_assets, split, {6: series_variants(ratio, rng)},
                             module="[leverage series] ")
    # A collaborator that answers tables of another shape.
    bad = pd.DataFrame({"x": [1.0]})
    yield Case("gainsplit_by_category_of_assets: the benchmark frames answer one row",
               patched(G, "get_benchmark_category_weight_and_rtn", answering((bad, bad)),
                       G.gainsplit_by_category_of_assets), entry)
