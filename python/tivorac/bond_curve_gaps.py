"""Valuation-curve gaps planted for the bond factor daily attribution.

``plant_valuation_curve_gaps(builder)`` runs once the curves are built.  It changes only the
rows of two valuation curves in ``builder.yield_curves`` (the bonds are priced from the curve
model, not from these rows, so every other table keeps its values):

  * ``curve_missing_day``: the local-government curve ("中债地方政府债收益率曲线") has no row on
    that bank day, so its bonds cannot be rolled down their curve from that day to the next;
  * ``curve_one_tenor_day``: the policy-bank curve ("中债政策性金融债收益率曲线") holds only its
    1-year tenor on that bank day (a curve needs two tenors to be read).

``market.notes["valuation_curve_gaps"]`` holds {"curve_missing": (curve, day),
"curve_one_tenor": (curve, day)}.
"""

import pandas as pd

MISSING_CURVE = "中债地方政府债收益率曲线"
ONE_TENOR_CURVE = "中债政策性金融债收益率曲线"


def plant_valuation_curve_gaps(builder) -> None:
    days = builder.bdays
    missing_day, one_tenor_day = days[len(days) // 5], days[len(days) // 5 + 2]
    c = builder.yield_curves
    drop = (c["curve_name"] == MISSING_CURVE) & (c["date"] == missing_day)
    drop |= (c["curve_name"] == ONE_TENOR_CURVE) & (c["date"] == one_tenor_day) & (c["tenor"] != 1.0)
    builder.yield_curves = c[~drop].reset_index(drop=True)
    builder.notes["valuation_curve_gaps"] = {"curve_missing": (MISSING_CURVE, pd.Timestamp(missing_day)),
                                             "curve_one_tenor": (ONE_TENOR_CURVE, pd.Timestamp(one_tenor_day))}
