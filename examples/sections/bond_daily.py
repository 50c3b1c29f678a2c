"""Bond factor daily attribution: a holding of 30 bonds spread over the market's bond list,
over the year, each bond-day repriced from its schedule and curves; the report shows the
period sums of the weighted daily terms as a tree, the largest sector-rating labels and the
last day's key-rate durations."""
import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.bond_factor.attribution import daily_holding_factor_attribution
from corvane.analysis.context import analysis_context

from .common import format_table, num, pct

TITLE = "Bond factor daily attribution"
KRD = ["krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y", "krd_7y", "krd_10y", "krd_30y"]
# (term, depth) in the order of the tree
TREE = [("holding_return", 0), ("coupon_return", 1), ("clean_return", 1), ("carry_return", 2),
        ("interest_rate_return", 2), ("duration_return", 3), ("convexity_return", 3),
        ("higher_order_return", 3), ("spread_return", 2), ("residual_return", 2)]
# Each total of the tree and its parts.
SUMS = [("holding_return", ["coupon_return", "clean_return"]),
        ("clean_return", ["carry_return", "interest_rate_return", "spread_return", "residual_return"]),
        ("interest_rate_return", ["duration_return", "convexity_return", "higher_order_return"]),
        ("duration_return", KRD)]


def holding(market, n=30):
    """n bonds spread evenly over the market's bond list, weights drifting by day."""
    listed = list(market.tables["bonds"]["order_book_id"])
    if not listed:
        raise ValueError("the market has no bonds")
    bonds = list(dict.fromkeys(listed[int(round(i))] for i in np.linspace(0, len(listed) - 1, min(n, len(listed)))))
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(market.start, market.end))
    rng = np.random.default_rng(11)
    raw = rng.uniform(0.5, 1.5, (len(bonds), 1)) * (1 + 0.002 * rng.standard_normal((len(bonds), len(days))).cumsum(1))
    weights = pd.Series((raw / raw.sum(0)).ravel(),
                        index=pd.MultiIndex.from_product([bonds, days], names=["order_book_id", "date"]))
    return weights, days


def run(ctx):
    checks = ctx.checks(TITLE)
    with analysis_context.do(3, name="bond_daily"):
        weights, days = holding(ctx.market)
        analysis_context.report_progress("持仓权重")
        attributions, sector_weights, sector_spreads, krd_duration = daily_holding_factor_attribution(
            weights, days[1], days[-1])
        analysis_context.report_progress("日度归因")
        totals = attributions.groupby(level="date").sum().sum()
        analysis_context.report_progress("期间汇总")
    n_bonds = weights.index.get_level_values(0).nunique()
    print("%d bonds over %d bank days, %s to %s" % (n_bonds, len(days) - 1, days[1].date(), days[-1].date()))
    for line in report(totals, sector_weights, sector_spreads, krd_duration, checks):
        print(line)


def report(totals, sector_weights, sector_spreads, krd_duration, checks=None):
    """Lines of the report (80 columns): the term tree, the five largest sector-rating
    labels and the last day's key-rate durations; ``checks`` gets the tree's sums."""
    lines = ["", "Period sums of the weighted daily terms (not linked)"]
    rows = []
    for column, depth in TREE:
        rows.append(("  " * depth + column, pct(totals[column])))
        if column == "duration_return":
            rows += [("  " * (depth + 1) + k, pct(totals[k])) for k in KRD]
    lines += format_table(["term", "sum"], rows, [40, 12])

    labels = pd.DataFrame({"weight": sector_weights.mean(), "spread": sector_spreads.sum()})
    top = labels.sort_values("weight", ascending=False).head(5)
    lines += ["", "Five largest sector-rating labels"]
    lines += format_table(["label", "mean weight", "spread return"],
                          [(label, pct(r.weight), pct(r.spread)) for label, r in top.iterrows()], [30, 12, 14])

    last = krd_duration.index[-1]
    lines += ["", "Key-rate durations carried into %s (total %s)" % (last.date(), num(krd_duration.loc[last].sum()))]
    cells = ["%s %s" % (k[4:], num(krd_duration.loc[last, k])) for k in KRD]
    lines += ["  " + "  ".join(cells[:4]), "  " + "  ".join(cells[4:])]
    if checks is not None:
        for total, parts in SUMS:
            checks.add(total, totals[total], parts, [totals[p] for p in parts])
        lines.append("")
        lines += checks.lines()
    return lines
