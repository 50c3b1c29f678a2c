"""Malformed inputs of corvane.analysis.brinson.analysis."""
from types import SimpleNamespace

import numpy as np
import pandas as pd

from corvane.analysis.bookyield import BookYield
from corvane.analysis.brinson import analysis as A
from corvane.namesets import BrinsonStandard

from helpers import INDEX_BENCHMARK as INFO

from . import Case
from .tables import (answering, frame_variants, holding_variants, patched, sample_holding, series_variants, short,
                     substitutions, trading_days)
from .cases_bookyield import ODD_INFOS



def cases(rng):
    days = trading_days(count=5)
    w, _ = sample_holding(rng, days)
    daily = pd.Series(rng.normal(0.0, 0.01, len(days)), index=days)

    entry = (w, daily, INFO, None, None, BrinsonStandard.SHENWAN, None)
    yield from substitutions(A.brinson_analysis, entry,
                             {0: holding_variants(w, rng), 1: series_variants(daily, rng), 2: ODD_INFOS,
                              3: [("zero", 0), ("NaN", np.nan), ("a text", "2")],
                              5: [("None", None), ("unknown", "gics"), ("NaN", np.nan)]})
    for standard in BrinsonStandard.members():
        yield from substitutions(A.brinson_analysis, entry, {0: list(holding_variants(w, rng))[:8]},
                                 module="[%s] " % standard)
    # The commonest slips, refused before any work with the argument named.
    for label, call, raises in [
        ("daily_returns a number", (w, 0.01, INFO),
         (TypeError, "Argument 'daily_returns' must be a pandas Series, got float")),
        ("daily_weights without asset_type", (w.droplevel("asset_type"), None, INFO),
         (ValueError, "Argument 'daily_weights' must be indexed by the levels ('date', 'order_book_id', "
                      "'asset_type') in this order, got ('date', 'order_book_id')")),
    ]:
        yield Case("brinson_analysis: " + label, A.brinson_analysis, call, raises=raises)
    ratio = pd.Series(2.0, index=days)
    for label, value in series_variants(ratio, rng):
        yield Case("brinson_analysis: leverage_ratio %s" % label, A.brinson_analysis,
                   entry[:3] + (value,) + entry[4:], mutates=True)  # relabelled in place by contract

    # The worker with a performance object whose members do not fit.
    book = BookYield(w, INFO, daily)
    members = {name: getattr(book, name) for name in (
        "shifted_asset_weight", "shifted_asset_weight_no_leverage", "asset_holding_return", "dates", "benchmark_type",
        "benchmark_detail", "benchmark_daily_return", "portfolio_daily_return", "shifted_leverage_ratio")}
    odd = {
        "shifted_asset_weight": holding_variants(members["shifted_asset_weight"], rng),
        "portfolio_daily_return": series_variants(members["portfolio_daily_return"], rng),
        "benchmark_daily_return": series_variants(members["benchmark_daily_return"], rng),
        "dates": [("no dates", days[:0]), ("texts", [str(d) for d in days]), ("None", None)],
        "benchmark_type": [("None", None), ("unknown", "custom")],
    }
    for name, variants in odd.items():
        for label, value in variants:
            perf = SimpleNamespace(**dict(members, **{name: value}))
            yield Case("_brinson_analysis: p_perf.%s %s" % (name, label), A._brinson_analysis,
                       (perf, BrinsonStandard.SHENWAN))
    # Outside answers that do not fit: the Brinson core and the index-industry service.
    perf = SimpleNamespace(**members)
    frames = A.get_index_industry_weight_and_return("000300.XSHG", days, BrinsonStandard.SHENWAN)
    for label, answer in [("None", None), ("one frame", frames[0]), ("short frames", (short(frames[0]), frames[1]))] + \
            [("weights " + l, (v, frames[1])) for l, v in list(frame_variants(frames[0], rng))[:6]]:
        yield Case("_brinson_analysis: the index-industry service answers %s" % label,
                   patched(A, "get_index_industry_weight_and_return", answering(answer), A._brinson_analysis),
                   (perf, BrinsonStandard.SHENWAN))
    result = {k: pd.Series([0.1], index=["银行"]) for k in ("allocation", "selection", "p_industry_weight",
                                                          "b_industry_weight", "allocation_risk", "selection_risk")}
    for label, answer in [("None", None), ("an empty dict", {}), ("short series", dict(result, allocation=short(
            pd.Series([0.1, 0.2], index=["银行", "地产"]))))]:
        yield Case("_brinson_analysis: the Brinson core answers %s" % label,
                   patched(A, "brinson_attribution", answering(answer), A._brinson_analysis),
                   (perf, BrinsonStandard.SHENWAN))
