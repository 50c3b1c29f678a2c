"""Bond factor daily attribution of the bond factor section's holding (30 bonds, without
its leverage) over the year, each bond-day repriced from its schedule and curves; the report
shows the period sums of the weighted daily terms as a tree, the largest sector-rating
labels and the last day's key-rate durations."""
import pandas as pd

from corvane.analysis.bond_factor.attribution import daily_holding_factor_attribution
from corvane.analysis.context import analysis_context

from . import bond_factor
from .common import format_table, num, pct, wrap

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


def run(ctx):
    checks = ctx.checks(TITLE)
    with analysis_context.do(3, name="bond_daily"):
        # The same bonds and days as the bond factor section: the cash-flow schedules that
        # one computes, the other finds in the builder's memo.
        weights, frame = bond_factor.holding(ctx.market)
        closes = frame.index
        analysis_context.report_progress("持仓权重")
        attributions, sector_weights, sector_spreads, krd_duration = daily_holding_factor_attribution(
            weights, closes[1], closes[-1])
        analysis_context.report_progress("日度归因")
        daily = attributions.groupby(level="date").sum()
        totals = daily.sum()
        analysis_context.report_progress("期间汇总")
    n_bonds = weights.index.get_level_values(0).nunique()
    for line in wrap("Portfolio: the bond factor section's own holding, not the sample portfolio of the "
                     "header: %d bonds, without its leverage, over %d bank days, %s to %s" % (n_bonds, len(daily), daily.index[0].date(), daily.index[-1].date())):
        print(line)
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

    # A label's part of the spread_return sum: its weight times its own spread return, day by day.
    spreads = sector_spreads.reindex_like(sector_weights)
    labels = pd.DataFrame({"weight": sector_weights.mean(), "own": spreads.sum(),
                           "part": (sector_weights * spreads).fillna(0.0).sum()})
    top = labels.sort_values("weight", ascending=False).head(5)
    lines += ["", "Five largest sector-rating labels (of %d)" % len(labels)]
    lines += format_table(["label", "mean weight", "own spread", "spread part"],
                          [(label, pct(r.weight), pct(r.own), pct(r.part)) for label, r in top.iterrows()],
                          [30, 12, 12, 12])
    lines += wrap("own spread: the spread return of the label's own bonds, summed over the days; spread "
                  "part: the label's weight times it, day by day, summed: the label's part of the "
                  "spread_return above, to which all %d labels' parts add up." % len(labels), "  ")

    last = krd_duration.index[-1]
    lines += ["", "Key-rate durations carried into %s (total %s)" % (last.date(), num(krd_duration.loc[last].sum()))]
    cells = ["%s %s" % (k[4:], num(krd_duration.loc[last, k])) for k in KRD]
    lines += ["  " + "  ".join(cells[:4]), "  " + "  ".join(cells[4:])]
    if checks is not None:
        for total, parts in SUMS:
            checks.add(total, totals[total], parts, [totals[p] for p in parts])
        checks.add("spread_return", totals["spread_return"], ["the labels' spread parts"], [labels["part"].sum()])
        lines.append("")
        lines += checks.lines()
    return lines
