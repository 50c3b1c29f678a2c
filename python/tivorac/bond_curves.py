"""The yield curves the sample market's bonds are valued on.

``CURVE_FAMILIES`` maps a bond family to its valuation curve's name and the spread of that
curve over the treasury curve (the corporate and bank curves add a rating spread and carry the
rating in their name); ``gov_rates`` gives the generating treasury yields (Nelson-Siegel) for
whole arrays of days and tenors. The generator builds the curves from them, the bond pricing
reads a bond's curve from them and the valuation extras measure spreads against them; this
module imports none of those back.
"""

import numpy as np

from .market import TREASURY_CURVE

CURVE_FAMILIES = {
    "gov": (TREASURY_CURVE, 0.0), "local": ("中债地方政府债收益率曲线", 0.0020),
    "policy": ("中债政策性金融债收益率曲线", 0.0025), "bank": ("中债商业银行普通债收益率曲线", 0.0),
    "corp": ("中债企业债收益率曲线", 0.0),
}


def gov_rates(ns_b0, ns_b1, ns_b2, tenors, lam=2.0):
    """Treasury yields (Nelson-Siegel) of each day's factors at each day's tenor."""
    x = np.maximum(tenors, 1e-6) / lam
    f1 = (1 - np.exp(-x)) / x
    f2 = f1 - np.exp(-x)
    return ns_b0 + ns_b1 * f1 + ns_b2 * f2
