"""Bond cash flows of the sample portfolio: for the bonds it holds at the end of the period,
the next coupon and principal payments per 100 of face value, and the portfolio's expected
cash flows by year. The schedules are those the bond factor analysis reprices with: the
cash-flow builder's vendor schedules, or schedules rebuilt from the bonds' terms."""
import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.bond_factor.attribution import CashFlowBuilder
from corvane.namesets import AssetType

from .common import format_table, num, pad, pct, wrap

TITLE = "Bond cash flows"
# The basic-info fields the cash-flow builder reads.
FIELDS = ["sector1", "coupon_frequency", "coupon_rate", "coupon_method", "value_date", "maturity_date",
          "maturity_year", "initial_maturity_date", "par_value"]
# Principal repayments of face value, among the repayment records.
FACE_REPAYMENT = "面值还本"
FACE = 100.0


def held_bonds(weights):
    """The bonds held at the last close of the holding, with their weights (largest first)."""
    last = weights.index.get_level_values("date").max()
    day = weights.xs(last, level="date")
    bonds = day[day.index.get_level_values("asset_type") == AssetType.BOND].droplevel("asset_type")
    bonds = bonds[bonds > 0]
    return last, bonds.groupby(level=0).sum().sort_values(ascending=False)


def schedules(bonds, day):
    """Each bond's payments after ``day``: a frame (date, total, principal, coupon) per 100
    of face value, or None when the builder has no schedule for it; and the bond's valuation
    row of ``day``. The builder runs on the one day, as the daily attribution runs it on
    each day of its period."""
    infos = tivorac.bond.get_basic_info(bonds, FIELDS)
    zero = infos["coupon_frequency"] == 0
    infos.loc[zero, "coupon_method"] = "zero_coupon"
    infos.loc[zero & infos["coupon_rate"].isna(), "coupon_rate"] = 0.0
    valuation = tivorac.bond.get_valuation(bonds, day, day)
    if valuation is None or valuation.empty:
        raise ValueError("the market has no bond valuation on %s" % day.date())
    valuation = valuation[~valuation.index.duplicated()]
    builder = CashFlowBuilder(bonds, infos, valuation, [day])
    table = builder.bond_information_dict.get(day)
    valued = valuation.droplevel("date")
    result = {}
    for bond in bonds:
        if table is None or bond not in table.index:
            result[bond] = None
            continue
        row = table.loc[bond]
        schedule, _ = builder._get_cash_flow_at(bond, day, row)
        if schedule is None:
            result[bond] = None
            continue
        schedule = schedule[pd.DatetimeIndex(schedule.index) > day]
        par = float(row["par_value"]) if pd.notna(row["par_value"]) and row["par_value"] > 0 else FACE
        result[bond] = split(schedule, builder.prepayment_infos.get(bond), day, par) * (FACE / par)
    return result, valued, infos


def split(schedule, repayments, day, par):
    """Payments after ``day`` as (total, principal, coupon) by date, in units of ``par``: a
    repayment of face value on a payment date before the last repays its share of ``par``;
    the last payment repays what is still outstanding after all earlier repayments."""
    dates = pd.DatetimeIndex(schedule.index)
    totals = np.asarray(schedule.values, dtype=float)
    repaid = pd.Series(dtype="float64", index=pd.DatetimeIndex([]))  # by date even when empty
    if repayments is not None and len(repayments):
        records = repayments[repayments["pay_type"] == FACE_REPAYMENT]
        repaid = pd.Series(records["prepay_ratio"].to_numpy(dtype=float),
                           index=pd.DatetimeIndex(records.index.get_level_values(0))).groupby(level=0).sum()
    principal = np.zeros(len(dates))
    if len(dates):
        for i, date in enumerate(dates[:-1]):
            principal[i] = par * repaid.get(date, 0.0)
        before_last = repaid[repaid.index < dates[-1]].sum()
        principal[-1] = par * (1.0 - before_last)
    principal = np.minimum(principal, totals)
    return pd.DataFrame({"total": totals, "principal": principal, "coupon": totals - principal},
                        index=pd.Index(dates, name="date"))


def run(ctx):
    checks = ctx.checks(TITLE)
    close, weights = held_bonds(ctx.weights)
    if weights.empty:
        print("The portfolio holds no bonds at its last close, %s." % close.date())
        return
    # The valuation of the bond market's last trading day up to that close.
    day = pd.Timestamp(tivorac.bond.get_previous_trading_date(close + pd.Timedelta(days=1)))
    bonds = list(weights.index)
    flows, valued, infos = schedules(bonds, day)

    print("Bonds held at the close of %s: %d, %s of the portfolio"
          % (close.date(), len(bonds), pct(weights.sum())))
    print("\nNext payments per 100 of face value")
    rows = []
    for bond in bonds:
        frame = flows[bond]
        if frame is None or frame.empty:
            rows.append([bond, pct(weights[bond]), "no schedule", "", "", "", ""])
            continue
        coupons = frame[frame["coupon"] > 0]
        principals = frame[frame["principal"] > 0]
        coupon = [coupons.index[0].date(), num(coupons["coupon"].iloc[0])] if len(coupons) else ["-", ""]
        principal = ([principals.index[0].date(), num(principals["principal"].iloc[0])]
                     if len(principals) else ["-", ""])
        rows.append([bond, pct(weights[bond])] + coupon + principal + [len(frame)])
    widths = [12, 7, 11, 7, 11, 7, 9]
    print(("  " + " ".join([pad("", widths[0] + widths[1] + 1), pad("next coupon", widths[2] + widths[3] + 1, "^"),
                            pad("next principal", widths[4] + widths[5] + 1, "^")])).rstrip())
    for line in format_table(["bond", "weight", "date", "amount", "date", "amount", "payments"], rows, widths):
        print("  " + line)

    # The portfolio's flows: a bond's payment per 100 face, times its weight over its dirty
    # price per 100 face, is the payment in percent of the portfolio's value.
    by_year = []
    for bond in bonds:
        frame = flows[bond]
        if frame is None or frame.empty:
            continue
        dirty = valued["dirty_price_eod"].get(bond, np.nan)
        if not (dirty > 0):
            continue
        scaled = frame[["coupon", "principal", "total"]] * (weights[bond] / dirty)
        by_year.append(scaled.groupby(frame.index.year).sum())
        par = float(infos.loc[bond, "par_value"]) if bond in infos.index else FACE
        residual = valued["residual_principal"].get(bond, np.nan)
        if pd.notna(residual):
            checks.add("%s's residual principal (valuation)" % bond, residual * FACE / par,
                       ["its principal payments"], [frame["principal"].sum()])
    if by_year:
        years = pd.concat(by_year).groupby(level=0).sum().sort_index()
        print("\nExpected cash flows by year, in percent of the portfolio's value on %s" % close.date())
        rows = [[str(year), pct(r.coupon), pct(r.principal), pct(r.total)] for year, r in years.iterrows()]
        rows += [None, ["Total", pct(years["coupon"].sum()), pct(years["principal"].sum()),
                        pct(years["total"].sum())]]
        for line in format_table(["year", "coupon", "principal", "total"], rows, [8, 10, 10, 10]):
            print("  " + line)
    for line in wrap("Schedules as the bond factor analysis reprices with: the vendor's schedule, or "
                     "one rebuilt from the bond's terms; a bond with a put or call ends at its next "
                     "exercise date.", "  "):
        print(line)
    print()
    for line in checks.lines():
        print(line)
