"""Malformed inputs of corvane.analysis.classification."""
import functools

import numpy as np
import pandas as pd

from corvane.analysis import classification as C
from corvane.namesets import BrinsonStandard

from . import Case
from .tables import (ShortFrame, answering, dates_variants, holding_variants, not_tables, patched, sample_holding,
                     short, substitutions, trading_days)

# Objects that are no asset type, id or label.
ODD_SCALARS = [("None", None), ("NaN", np.nan), ("NaT", pd.NaT), ("a number", 7), ("empty text", ""),
               ("unknown text", "no such thing"), ("a list", ["stock"])]


def cases(rng):
    days = trading_days(count=4)
    w, r = sample_holding(rng, days)

    # Every standard with each malformed holding in the weights, where the -1 codes live.
    for standard in BrinsonStandard.members():
        yield from substitutions(C.classify_by_industry, (w, r, days, standard), {0: holding_variants(w, rng)},
                                 module="[%s] " % standard)
    for standard in (BrinsonStandard.SHENWAN, BrinsonStandard.NATION_ECON, BrinsonStandard.BOND_SECTOR2):
        yield from substitutions(C.classify_by_industry, (w, r, days, standard),
                                 {1: holding_variants(r, rng), 2: dates_variants(days)}, module="[%s] " % standard)
    yield from substitutions(C.classify_by_industry, (w, r, days, BrinsonStandard.SHENWAN),
                             {3: ODD_SCALARS})

    # The reproduction of a classed row without an id, alone and beside a real one.
    idx = pd.MultiIndex.from_tuples([(pd.Timestamp("2024-01-03"), np.nan, "stock")], names=list(w.index.names))
    for standard in ("nation_econ", "futures_varieties", "bond_sector1", "bond_sector2"):
        yield Case("classify_by_industry(%s): the only row has no id" % standard, C.classify_by_industry,
                   (pd.Series([0.1], idx), pd.Series([0.01], idx), pd.DatetimeIndex(["2024-01-03"]), standard))

    for func in (C.classify_by_asset_type, C.classify_by_transaction_type, C._asset_class_industry):
        yield from substitutions(func, (w, r, days), {0: holding_variants(w, rng), 1: holding_variants(r, rng),
                                                      2: dates_variants(days)})
    yield from substitutions(C._compute, (w, r, "stock"), {0: holding_variants(w, rng), 2: ODD_SCALARS})
    yield from substitutions(C._class_by_asset_type, (w, r, ["stock", "bond"], C.get_asset_cn_name),
                             {0: holding_variants(w, rng), 2: not_tables(),
                              3: [("a getter that raises", lambda t: 1 / 0), ("None", None)]})

    # Outside answers that do not fit.
    frames = C.classify_by_asset_type(w, r, days)
    for case in substitutions(C._try_fill_cash, (w, r, frames[0].copy(), frames[1].copy()),
                              {2: not_tables(), 3: [("values shorter than the index", short(frames[1]))]}):
        case.mutates = True  # sets the cash column of the two frames in place
        yield case
    industry = C.industry_data
    answers = [("a Series", pd.Series([1.0])), ("values shorter than the index", ShortFrame({"银行": [1.0, 0.0]})),
               ("a frame on a plain index", pd.DataFrame({"银行": [1.0]})), ("an empty frame", pd.DataFrame()),
               ("None", None)]
    for label, answer in answers:
        call = patched(industry, "get_stock_industry", answering(answer), C._stock_industry)
        yield Case("_stock_industry: get_stock_industry answers %s" % label, call, (w, r, days, "sws"))
    bond = C.tivorac.bond
    for label, answer in answers[:2] + [("no sector columns", pd.DataFrame(index=["x"]))]:
        call = patched(bond, "get_basic_info", answering(answer), C.get_bond_sector)
        yield Case("get_bond_sector: get_basic_info answers %s" % label, call, (["x", "y"], 2))
    for label, answer in (("None", None), ("a list", [1]), ("NaN keys", {np.nan: "a"}), ("a number", 1.0)):
        yield Case("_industry_from_instruments: class_fn answers %s" % label, C._industry_from_instruments,
                   (w, r, days, "bond", answering(answer)))

    # Label functions with odd scalars.
    for func in (C.asset_type_2_transaction_type, C.get_asset_cn_name, C._get_industry_for_nation,
                 C._get_industry_for_futures):
        for label, value in ODD_SCALARS:
            yield Case("%s(%s)" % (func.__name__, label), func, (value,))
    for func in (C.get_bond_sector, C.get_industry_for_nation, C.get_industry_for_futures,
                 functools.partial(C.get_bond_sector, level=2)):
        for label, value in ODD_SCALARS + [("ids with NaN", ["x", np.nan])]:
            yield Case("%s(%s)" % (getattr(func, "__name__", "get_bond_sector level 2"), label), func, (value,))
    for kind in ("futures", "public_fund", "option", None, np.nan):
        for label, value in ODD_SCALARS:
            yield Case("get_asset_class(%r, %s)" % (kind, label), C.get_asset_class, (kind, value))
