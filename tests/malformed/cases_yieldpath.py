"""Malformed inputs of corvane.analysis.yieldpath.yieldpath."""
import numpy as np
import pandas as pd

from corvane.analysis.yieldpath import yieldpath as yp
from tests.malformed import Case

TERMS = ["income_return", "coupon_return", "premium_discount_return", "yield_curve_return", "shift_return",
         "twist_return", "spread_return"]


def _panel(rng, bonds=("A", "B"), days=3, names=("order_book_ids", "date")):
    dates = pd.date_range("2024-03-04", periods=days)
    idx = pd.MultiIndex.from_product([list(bonds), dates], names=list(names))
    n = len(idx)
    return pd.DataFrame({
        "ytm": rng.uniform(0.01, 0.04, n), "modified_duration": rng.uniform(1, 8, n),
        "accrued_interest_change": rng.uniform(0, 0.02, n), "period_of_repayment": rng.uniform(0, 10, n),
        "implied_credit_rate": rng.choice(["AA", "AAA", None, "C"], n), "static_return": rng.uniform(0, 1e-4, n),
        "previous_dirty_price_eod": rng.choice([100.0, 0.0, np.nan, np.inf], n),
        "previous_modified_duration": rng.uniform(1, 8, n), "delta_ytm": rng.normal(0, 1e-3, n),
    }, index=idx)


def cases(rng):
    panel = _panel(rng)
    dates = panel.index.get_level_values("date").unique()
    curve = pd.DataFrame(rng.uniform(0.01, 0.03, (len(dates) + 1, 3)),
                         index=[dates[0] - pd.Timedelta(days=1)] + list(dates), columns=[1.0, 3.0, 5.0])
    changes = pd.DataFrame(rng.normal(0, 1e-3, (len(dates), 2)), index=dates, columns=["A", "B"])
    fill = ["ytm", "modified_duration"]

    # downgrade_fillna edits its panel in place by contract
    for label, frame, fields in [
        ("empty panel", _panel(rng, bonds=()), fill),
        ("bond level not named order_book_id", _panel(rng), fill),
        ("three index levels", _panel(rng).set_index("ytm", append=True), fill),
        ("panel without ratings", _panel(rng, names=("order_book_id", "date")).drop(columns="implied_credit_rate"), fill),
        ("unknown field", _panel(rng, names=("order_book_id", "date")), ["nope"]),
        ("text field", _panel(rng, names=("order_book_id", "date")), ["implied_credit_rate"]),
        ("rating that is a number", _panel(rng, names=("order_book_id", "date")).assign(implied_credit_rate=1.5), fill),
        ("NaN date labels", _panel(rng, names=("order_book_id", "date")).rename(index={pd.Timestamp("2024-03-05"): pd.NaT}), fill),
    ]:
        yield Case("downgrade_fillna: " + label, yp.downgrade_fillna, (frame, fields), mutates=True)
    yield Case("downgrade_fillna: not a frame", yp.downgrade_fillna, (None, fill))

    for label, args in [
        ("not a frame", (None, dates)),
        ("no period column", (panel.drop(columns="period_of_repayment"), dates)),
        ("one index level", (panel.droplevel(0), dates)),
        ("no dates", (panel, [])),
        ("dates that are not dates", (panel, ["x", "y"])),
        ("duplicate rows", (pd.concat([panel, panel]), dates)),
    ]:
        yield Case("get_yield_curve_data: " + label, yp.get_yield_curve_data, args)

    for label, args in [
        ("empty panel", (_panel(rng, bonds=()), curve, changes)),
        ("panel without a column", (panel.drop(columns="delta_ytm"), curve, changes)),
        ("empty curve", (panel, curve.iloc[:0], changes)),
        ("curve with text", (panel, curve.astype(object).assign(**{"x": "a"}), changes)),
        ("changes of other bonds", (panel, curve, changes.set_axis(["Q", "R"], axis=1))),
        ("changes with duplicate dates", (panel, curve, pd.concat([changes, changes]))),
        ("duplicate panel rows", (pd.concat([panel, panel]), curve, changes)),
        ("Series for a frame", (panel, curve.iloc[:, 0], changes)),
        ("one index level", (panel.droplevel(0), curve, changes)),
    ]:
        yield Case("calc_attribution_terms: " + label, yp.calc_attribution_terms, args)

    weights = pd.DataFrame(rng.uniform(0, 1, (2, 2)), index=dates[:2], columns=["A", "B"])
    for label, frame in [
        ("empty weight table", weights.iloc[:0]),
        ("no bonds", weights.iloc[:, :0]),
        ("unknown bonds", weights),
    ]:
        yield Case("calc_portfolio_attribution_terms: " + label, yp.calc_portfolio_attribution_terms,
                   (frame.copy(),), mutates=True)
    yield Case("calc_portfolio_attribution_terms: Series", yp.calc_portfolio_attribution_terms, (weights["A"],))

    for label, ids in [("empty", []), ("numbers", [1, 2]), ("None", None), ("NaN id", [np.nan, "A"])]:
        yield Case("get_bonds_sector: " + label, yp.get_bonds_sector, (ids,))

    terms = pd.DataFrame(rng.normal(0, 1e-3, (2, 7)), index=dates[:2], columns=TERMS)
    returns = pd.Series([0.01, np.nan], index=dates[:2])
    for label, args in [
        ("frame without the terms", (returns, terms.drop(columns="income_return"), returns, terms)),
        ("returns on other dates", (returns.set_axis(dates[1:3]), terms, returns, terms)),
        ("duplicate return dates", (pd.concat([returns, returns]), terms, returns, terms)),
        ("returns that are a frame", (terms, terms, returns, terms)),
        ("empty frames", (returns.iloc[:0], terms.iloc[:0], returns.iloc[:0], terms.iloc[:0])),
    ]:
        yield Case("daily_yieldpath_attribution: " + label, yp.daily_yieldpath_attribution,
                   tuple(a.copy() for a in args), mutates=True)

    completed = terms.assign(total=0.01, residual=0.0)
    one = pd.DataFrame({"AA": [1.0, 1.0]}, index=dates[:2])
    split = {k: one for k in ["implied_rate_modified_duration", "implied_rate_weight", "implied_rate_spread_return",
                              "sector_modified_duration", "sector_weight", "sector_spread_return"]}
    for label, args in [
        ("dictionary without benchmark", (returns, returns, {"portfolio": completed}, split, split)),
        ("split without a key", (returns, returns, {"portfolio": completed, "benchmark": completed},
                                 {"sector_weight": one}, split)),
        ("coefficients on other dates", (returns, returns, {"portfolio": completed, "benchmark": completed}, split,
                                         split, returns.set_axis(dates[1:3]))),
        ("returns below -100%", (returns.fillna(-2.0), returns, {"portfolio": completed, "benchmark": completed},
                                 split, split)),
        ("empty splits", (returns, returns, {"portfolio": completed, "benchmark": completed},
                          {k: one.iloc[:0, :0] for k in split}, split)),
    ]:
        yield Case("multiperiod_yieldpath_attribution: " + label, yp.multiperiod_yieldpath_attribution, args)

    ratings = pd.DataFrame("AA", index=dates, columns=["A", "B"])
    sectors = pd.Series("企业债", index=["A", "B"])
    for label, args in [
        ("bond missing from the panel", (weights.assign(Z=1.0), panel, ratings, sectors)),
        ("empty weights", (weights.iloc[:0, :0], panel, ratings, sectors)),
        ("ratings without the bond", (weights, panel, ratings.iloc[:, :1], sectors)),
        ("Series for the weights", (weights["A"], panel, ratings, sectors)),
    ]:
        yield Case("get_individual_bond_report: " + label, yp.get_individual_bond_report, args)
