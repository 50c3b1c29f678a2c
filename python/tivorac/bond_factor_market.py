"""Bond index and bond of the sample market planted for the bond factor attribution.

``add_bond_factor_cases(builder)`` runs once the bond indexes are built. It adds, in both sizes:

  * "CBA00201.INDX" (``notes["bond_index_without_weights"]``): a bond index the market knows
    but without any constituent weight or valuation, so the market-data layer answers an empty
    weight frame for it;
  * ``aa_minus`` (``notes["bonds"]["aa_minus"]``): a corporate bond rated "AA-" on the
    "中债企业债收益率曲线(AA-)" curve, priced like the other bonds on a random stream of its own,
    member of no index.

In the small market the downgraded bond (``notes["bonds"]["downgraded"]``) is a member of
"CBA00101.INDX", so the index's sector-rating labels change in March; this is checked here rather
than planted, since the members are drawn with the generator's own stream.
"""

import pandas as pd

from .bond_cash_flow_cases import _price

INDEX_WITHOUT_WEIGHTS = "CBA00201.INDX"
AA_MINUS_BOND = "260001.IB"


def add_bond_factor_cases(builder) -> None:
    builder.index_rows.append((INDEX_WITHOUT_WEIGHTS, "金融债指数", "bond"))
    builder.add_instrument(INDEX_WITHOUT_WEIGHTS, "金融债指数", "INDX", "index", "XIBE")
    builder.notes["bond_index_without_weights"] = INDEX_WITHOUT_WEIGHTS
    members = set(pd.concat(builder.index_weights).query("index_id == 'CBA00101.INDX'")["order_book_id"])
    if builder.size == "small" and builder.notes["bonds"]["downgraded"] not in members:
        raise AssertionError("the downgraded bond must be a member of CBA00101.INDX")
    _add_aa_minus_bond(builder)


def _add_aa_minus_bond(builder) -> None:
    bid = AA_MINUS_BOND
    value_date = pd.Timestamp(builder.cfg["start"]) - pd.DateOffset(months=14)
    maturity = value_date + pd.DateOffset(years=5)
    builder.notes["bonds"]["aa_minus"] = bid
    builder.bond_specs[bid] = dict(role="aa_minus", fam="corp", rating="AA-", freq=1, coupon=0.041,
                                   value_date=value_date, maturity=maturity)
    row = dict(order_book_id=bid, symbol="企业债%s" % bid[:6], sector1="企业债", sector2="一般企业债",
               concept_sector="产业债", coupon_method="fixed_rate", coupon_frequency=1.0, coupon_rate=0.041,
               value_date=value_date, maturity_date=maturity, initial_maturity_date=maturity, maturity_year=5.0,
               par_value=100.0, base_rating="AA-", curve_name="中债企业债收益率曲线(AA-)")
    schedule = builder.schedule(bid, with_reset=False)
    builder.bond_specs[bid]["schedule"] = schedule
    builder.bonds = pd.concat([builder.bonds, pd.DataFrame([row])], ignore_index=True)
    builder.bond_cash_flows = pd.concat([builder.bond_cash_flows, pd.DataFrame(
        [(bid, kind, d, a) for kind in ("initial", "expected") for d, a in schedule],
        columns=["order_book_id", "kind", "date", "total_payment"])], ignore_index=True)
    builder.add_instrument(bid, row["symbol"], "Bond", "bond", "XIBE")
    _price(builder, [bid], value_date, None)
