"""Bond valuation extras of the sample market: the yield spread over the treasury curve and
the planted implied-rating labels "AA(2)" and "C".

Both run after the bonds are priced and the bond indexes are built, draw nothing from the
generator's random stream and leave every other value unchanged.
"""

import numpy as np

from .bond_curves import gov_rates

RATING_C_DAYS = 3


def add_valuation_spreads(builder):
    """``spread`` = ytm minus the generating treasury yield at the row's years to maturity."""
    val = builder.bond_valuations
    ns = np.array([builder.ns[d] for d in val["date"]])
    gov = gov_rates(ns[:, 0], ns[:, 1], ns[:, 2], val["period_of_repayment"].to_numpy(dtype=float))
    val["spread"] = val["ytm"].to_numpy(dtype=float) - gov


def _ordinary_bonds(builder):
    """Bonds without a planted role that are valued to the market's last day, those outside the
    valued bond index first, in id order."""
    held = set()
    for frame in builder.index_weights:
        if len(frame) and frame["index_id"].iloc[0] == "CBA00101.INDX":
            held |= set(frame["order_book_id"])
    last = builder.bdays[-1]
    plain = [b for b in builder.bond_ids
             if builder.bond_specs[b]["role"] is None and builder.bond_specs[b]["maturity"] > last]
    return [b for b in plain if b not in held] + [b for b in plain if b in held]


def plant_rating_labels(builder):
    """An "AA" bond reads "AA(2)" on every seventh bank day; another bond is rated "C" on
    three consecutive bank days. Both become roles of ``notes["bonds"]``."""
    val = builder.bond_valuations
    days = builder.bdays
    ordinary = _ordinary_bonds(builder)
    specs = builder.bond_specs
    rated_aa = [b for b in ordinary if specs[b]["rating"] == "AA" and specs[b]["fam"] in ("corp", "bank")]
    # the small market's only "AA" bonds have roles: the one with rating gaps reads "AA" throughout
    gaps = builder.notes["bonds"]["rating_gaps"]
    if not rated_aa and specs[gaps]["rating"] == "AA":
        rated_aa = [gaps]
    suffix_bond = (rated_aa or ordinary)[0]
    c_bond = next(b for b in ordinary if b != suffix_bond)

    ratings = val["implied_credit_rate"].to_numpy(dtype=object).copy()
    suffix_days = days[np.arange(len(days)) % 7 == 3]
    rows = (val["order_book_id"] == suffix_bond).to_numpy() & val["date"].isin(suffix_days).to_numpy()
    ratings[rows] = [r if r != r else str(r) + "(2)" for r in ratings[rows]]  # NaN stays NaN
    first = 2 * len(days) // 3
    c_days = days[first:first + RATING_C_DAYS]
    rows = (val["order_book_id"] == c_bond).to_numpy() & val["date"].isin(c_days).to_numpy()
    ratings[rows] = "C"
    val["implied_credit_rate"] = ratings

    builder.notes["bonds"]["rating_suffix"] = suffix_bond
    builder.notes["bonds"]["rating_c"] = c_bond
    builder.notes["rating_c_days"] = list(c_days)
