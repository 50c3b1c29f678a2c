"""Bonds of the sample market planted for the cash-flow schedules of the bond factor analysis.

``plant_cash_flow_cases(builder)`` runs once the generator's own bonds are built and priced.
It adds, in both sizes, the bonds below with their terms, vendor schedules (initial and
expected, per 100 of face value), repayment, coupon-rate and option records, and prices them
like the other bonds (valuations, exposures, quotes), drawing from a random generator of its
own so that every other table keeps its values.  ``market.notes["bonds"]`` names each role.

Roles
  * ``off_grid_repayment``: amortising ("面值还本" 0.4 eighteen months after the value date,
    off the annual coupon grid, and 0.6 at maturity), with an expected schedule;
  * ``off_grid_repayment_bare``: the same terms without an expected schedule;
  * ``short_last_coupon``: ``maturity_year`` 2.75, half-yearly, a short last period;
  * ``short_first_coupon``: ``maturity_year`` 5.25, annual coupons counted back from maturity, a
    short first period; without an expected schedule;
  * ``redemption_record``: its one "面值还本" record (1.0) is its redemption at maturity, plus a
    record of another pay type ("其他还本", 0.0) on a coupon date;
  * ``mid_period_reset``: a coupon-rate reset dated between two coupon dates inside the span;
  * ``callable``: a call ("赎回") inside the span and no put;
  * ``undated_put``: a put ("回售") without exercise date;
  * ``month_end``: value date on a month end, half-yearly (small market: a coupon on 2024-02-29);
  * ``short_lived``: a one-year annual bond issued inside the span (valued from its value date)
    whose maturity was changed to two months after its value date.
"""

from typing import Dict, List, Tuple

import numpy as np
import pandas as pd

from .market import TREASURY_CURVE

ROLES = ["off_grid_repayment", "off_grid_repayment_bare", "short_last_coupon", "short_first_coupon",
         "redemption_record", "mid_period_reset", "callable", "undated_put", "month_end", "short_lived"]
# Roles whose bonds the vendor has no expected schedule for.
NO_EXPECTED_SCHEDULE = {"off_grid_repayment_bare", "short_first_coupon"}
# The planted bonds' prices draw from a stream of their own: the market's seed plus this.
_CASES_SEED_OFFSET = 7919


def _months(day, n):
    return day + pd.DateOffset(months=n)


def _terms(builder) -> Dict[str, dict]:
    """Frequency, rate, years, value date and maturity of each role."""
    start = pd.Timestamp(builder.cfg["start"])
    mid = builder.march
    small = builder.size == "small"
    inside = mid + pd.Timedelta(days=5)               # a coupon date inside the span
    issued = builder.bdays[min(10, len(builder.bdays) - 1)]
    month_end = pd.Timestamp("2023-08-31") if small else pd.Timestamp("2022-08-31")
    terms = {
        "off_grid_repayment": (1, 0.031, 3.0, _months(inside, -12)),
        "off_grid_repayment_bare": (1, 0.032, 3.0, _months(inside, -12)),
        "short_last_coupon": (2, 0.029, 2.75, _months(start, -7)),
        "short_first_coupon": (1, 0.034, 5.25, _months(start, -20)),
        "redemption_record": (1, 0.027, 5.0, _months(inside, -24)),
        "mid_period_reset": (1, 0.036, 5.0, _months(inside, -24) - pd.DateOffset(months=5)),
        "callable": (1, 0.033, 5.0, _months(inside, -36)),
        "undated_put": (2, 0.028, 3.0, _months(start, -10)),
        "month_end": (2, 0.026, 3.0, month_end),
        "short_lived": (1, 0.021, 1.0, issued),
    }
    out = {}
    for role, (freq, rate, years, value_date) in terms.items():
        maturity = _months(value_date, int(round(years * 12)))
        out[role] = dict(freq=freq, coupon=rate, years=years, value_date=value_date, maturity=maturity,
                         initial_maturity=maturity)
    lived = out["short_lived"]
    lived["maturity"] = _months(lived["value_date"], 2)
    return out


def _grid(terms, backward=False) -> List[pd.Timestamp]:
    """Coupon dates: whole periods from the value date, or back from maturity."""
    step = 12 // terms["freq"]
    dates = []
    if backward:
        k = 0
        while True:
            d = _months(terms["maturity"], -step * k)
            if d <= terms["value_date"]:
                break
            dates.append(d)
            k += 1
        return sorted(dates)
    k = 1
    while _months(terms["value_date"], step * k) <= terms["maturity"]:
        dates.append(_months(terms["value_date"], step * k))
        k += 1
    if not dates or dates[-1] != terms["maturity"]:
        dates.append(terms["maturity"])
    return dates


def _schedule(terms, repayments: List[Tuple[pd.Timestamp, float]], backward=False) -> List[Tuple[pd.Timestamp, float]]:
    """Payments of a bond with stubs or repayments off its grid: a coupon date pays the period's
    coupon on the principal then outstanding (pro rata by days for a short period); a repayment
    date pays its principal; the rest of the principal is repaid at maturity."""
    grid = _grid(terms, backward)
    regular_days = 365.0 / terms["freq"]
    repay = dict(repayments)
    dates = sorted(set(grid) | {d for d in repay if d <= terms["maturity"]})
    out, principal, last = [], 100.0, terms["value_date"]
    for d in dates:
        amount = 0.0
        if d in grid:
            full = _months(d, -12 // terms["freq"]) == last
            share = 1.0 if full else (d - last).days / regular_days
            amount += principal * terms["coupon"] / terms["freq"] * share
            last = d
        paid = principal if d == terms["maturity"] else 100.0 * repay.get(d, 0.0)
        amount += paid
        principal -= paid
        out.append((d, round(amount, 6)))
    return out


def plant_cash_flow_cases(builder) -> None:
    specs = _terms(builder)
    ids = ["%06d.IB" % (250001 + k) for k in range(len(ROLES))]
    role_id = dict(zip(ROLES, ids))
    builder.notes["bonds"].update(role_id)

    prepayments = [
        (role_id["off_grid_repayment"], _months(specs["off_grid_repayment"]["value_date"], 18), "面值还本", 0.4),
        (role_id["off_grid_repayment"], specs["off_grid_repayment"]["maturity"], "面值还本", 0.6),
        (role_id["off_grid_repayment_bare"], _months(specs["off_grid_repayment_bare"]["value_date"], 18),
         "面值还本", 0.4),
        (role_id["off_grid_repayment_bare"], specs["off_grid_repayment_bare"]["maturity"], "面值还本", 0.6),
        (role_id["redemption_record"], specs["redemption_record"]["maturity"], "面值还本", 1.0),
        (role_id["redemption_record"], _months(specs["redemption_record"]["value_date"], 12), "其他还本", 0.0),
    ]
    rs = specs["mid_period_reset"]
    reset_day = builder.march - pd.Timedelta(days=20)
    rs["reset"] = (reset_day, round(rs["coupon"] - 0.006, 4))
    adjustments = [(role_id["mid_period_reset"], rs["value_date"], rs["value_date"] - pd.Timedelta(days=5),
                    rs["coupon"]),
                   (role_id["mid_period_reset"], reset_day, reset_day - pd.Timedelta(days=10), rs["reset"][1])]
    call_day = builder.march + pd.Timedelta(days=7)
    specs["callable"]["exercise"] = [call_day]
    options = [(role_id["callable"], "赎回", call_day), (role_id["undated_put"], "回售", pd.NaT)]

    builder.bond_prepayments = pd.concat([builder.bond_prepayments, pd.DataFrame(
        prepayments, columns=["order_book_id", "date", "pay_type", "prepay_ratio"])], ignore_index=True)
    builder.bond_coupon_adjustments = pd.concat([builder.bond_coupon_adjustments, pd.DataFrame(
        adjustments, columns=["order_book_id", "date", "publish_date", "coupon_rate"])], ignore_index=True)
    builder.bond_options = pd.concat([builder.bond_options, pd.DataFrame(
        options, columns=["order_book_id", "clause_type", "exec_date"])], ignore_index=True)
    for bid, day, pay_type, ratio in prepayments:
        if pay_type == "面值还本" and day < specs[ROLES[ids.index(bid)]]["maturity"]:
            builder.repayments.setdefault(bid, []).append((day, ratio))

    rows, cash_flows = [], []
    for role, bid in role_id.items():
        s = specs[role]
        rows.append(dict(order_book_id=bid, symbol="国债%s" % bid[:6], sector1="政府债券", sector2="国债",
                         concept_sector="利率债", coupon_method="fixed_rate", coupon_frequency=float(s["freq"]),
                         coupon_rate=s["coupon"], value_date=s["value_date"], maturity_date=s["maturity"],
                         initial_maturity_date=s["initial_maturity"], maturity_year=s["years"], par_value=100.0,
                         base_rating="AAA", curve_name=TREASURY_CURVE))
        builder.bond_specs[bid] = dict(role=role, fam="gov", rating="AAA", freq=s["freq"], coupon=s["coupon"],
                                       value_date=s["value_date"], maturity=s["maturity"])
        for key in ("reset", "exercise"):
            if key in s:
                builder.bond_specs[bid][key] = s[key]
        if role.startswith("off_grid"):
            repaid = [(d, r) for b, d, t, r in prepayments if b == bid]
            initial = expected = _schedule(s, repaid)
        elif role == "short_first_coupon":
            initial = expected = _schedule(s, [], backward=True)
        else:
            initial = builder.schedule(bid, with_reset=False)
            expected = builder.schedule(bid, with_reset=True)
        builder.bond_specs[bid]["schedule"] = expected
        cash_flows += [(bid, "initial", d, a) for d, a in initial]
        if role not in NO_EXPECTED_SCHEDULE:
            cash_flows += [(bid, "expected", d, a) for d, a in expected]
        builder.add_instrument(bid, rows[-1]["symbol"], "Bond", "bond", "XIBE")
    builder.bonds = pd.concat([builder.bonds, pd.DataFrame(rows)], ignore_index=True)
    builder.bond_cash_flows = pd.concat([builder.bond_cash_flows, pd.DataFrame(
        cash_flows, columns=["order_book_id", "kind", "date", "total_payment"])], ignore_index=True)
    _price(builder, ids, specs["short_lived"]["value_date"], role_id["short_lived"])


def _price(builder, ids, issue_day, issued_bond) -> None:
    """Price the planted bonds with the generator's own pricing, on a random stream of their own."""
    saved = dict(rng=builder.rng, bond_ids=builder.bond_ids, bond_valuations=builder.bond_valuations,
                 bond_exposures=builder.bond_exposures, bond_returns=builder.bond_returns)
    builder.rng = np.random.default_rng(builder.notes["seed"] + _CASES_SEED_OFFSET)
    builder.bond_ids = list(ids)
    quotes_before = len(builder.quotes)
    try:
        builder.price_bonds()
        # A bond issued inside the span has no valuation, exposure or quote before its value date.
        def issued(frame, date_column="date", id_column="order_book_id"):
            early = (frame[id_column] == issued_bond) & (frame[date_column] < issue_day)
            return frame[~early].reset_index(drop=True)
        valuations, exposures = issued(builder.bond_valuations), issued(builder.bond_exposures)
        builder.quotes[quotes_before:] = [issued(q) for q in builder.quotes[quotes_before:]]
        returns = builder.bond_returns.copy()
        returns.loc[returns.index < issue_day, issued_bond] = np.nan
    finally:
        for key, value in saved.items():
            setattr(builder, key, value)
    builder.bond_ids = saved["bond_ids"] + list(ids)
    builder.bond_valuations = pd.concat([saved["bond_valuations"], valuations], ignore_index=True)
    builder.bond_exposures = pd.concat([saved["bond_exposures"], exposures], ignore_index=True)
    builder.bond_returns = saved["bond_returns"].join(returns)
