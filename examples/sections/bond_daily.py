"""Bond factor daily attribution: a holding of about 30 bonds of every kind on the realistic
sample market over the year, each bond-day repriced from its schedule and curves; the report
shows the period sums of the weighted daily terms as a tree, the largest sector-rating
labels and the last day's key-rate durations."""
import time

import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.bond_factor.attribution import daily_holding_factor_attribution
from corvane.analysis.context import analysis_context
from sections.common import format_table, pct

TITLE = "债券因子日度归因"
KRD = ["krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y", "krd_7y", "krd_10y", "krd_30y"]
# (label, column, depth)
TREE = [("持有收益 holding", "holding_return", 0),
        ("票息收益 coupon", "coupon_return", 1),
        ("净价收益 clean", "clean_return", 1),
        ("骑乘收益 carry", "carry_return", 2),
        ("利率收益 interest rate", "interest_rate_return", 2),
        ("关键期限 key rates", "duration_return", 3),
        ("凸性 convexity", "convexity_return", 3),
        ("高阶 higher order", "higher_order_return", 3),
        ("利差收益 spread", "spread_return", 2),
        ("残差 residual", "residual_return", 2)]


def holding(market, n=30):
    """About n bonds: every planted kind plus ordinary ones, weights drifting by day."""
    planted = list(dict.fromkeys(market.notes["bonds"].values()))
    ordinary = [b for b in market.tables["bonds"]["order_book_id"] if b not in planted]
    bonds = planted + ordinary[:max(n - len(planted), 0)]
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(market.start, market.end))
    rng = np.random.default_rng(11)
    raw = rng.uniform(0.5, 1.5, (len(bonds), 1)) * (1 + 0.002 * rng.standard_normal((len(bonds), len(days))).cumsum(1))
    weights = pd.Series((raw / raw.sum(0)).ravel(),
                        index=pd.MultiIndex.from_product([bonds, days], names=["order_book_id", "date"]))
    return weights, days


def run(ctx):
    market = ctx.market
    with analysis_context.do(3, name="bond_daily"):
        start = time.perf_counter()
        weights, days = holding(market)
        analysis_context.report_progress("持仓权重")
        made = time.perf_counter()
        attributions, sector_weights, sector_spreads, krd_duration = daily_holding_factor_attribution(
            weights, days[1], days[-1])
        analysis_context.report_progress("日度归因")
        done = time.perf_counter()
        daily = attributions.groupby(level="date").sum()
        totals = daily.sum()
        analysis_context.report_progress("期间汇总")
    n_bonds = weights.index.get_level_values(0).nunique()
    print("  %d bonds x %d bank days: weights %.2f s, attribution %.2f s"
          % (n_bonds, len(days), made - start, done - made))
    for line in report(totals, sector_weights, sector_spreads, krd_duration):
        print(line)


def report(totals, sector_weights, sector_spreads, krd_duration):
    """Lines of the report (80 columns): the term tree with its closure, the five largest
    sector-rating labels and the last day's key-rate durations."""
    lines = ["", "Period sums of the weighted daily terms (not linked)"]
    rows = []
    for label, column, depth in TREE:
        rows.append(("  " * depth + label, pct(totals[column], 4)))
        if column == "duration_return":
            rows += [("  " * (depth + 1) + k, pct(totals[k], 4)) for k in KRD]
    lines += format_table(["term", "sum"], rows, [40, 12])
    parts = ["coupon_return", "carry_return", "interest_rate_return", "spread_return", "residual_return"]
    lines.append("closure: holding - (coupon + carry + rate + spread + residual) = %.1e"
                 % (totals["holding_return"] - totals[parts].sum()))
    lines.append("rate closure: rate - (key rates + convexity + higher order) = %.1e"
                 % (totals["interest_rate_return"] - totals[["duration_return", "convexity_return",
                                                            "higher_order_return"]].sum()))

    labels = pd.DataFrame({"weight": sector_weights.mean(), "spread": sector_spreads.sum()})
    top = labels.sort_values("weight", ascending=False).head(5)
    lines += ["", "Five largest sector-rating labels"]
    lines += format_table(["label", "mean weight", "spread return"],
                          [(label, pct(r.weight), pct(r.spread, 4)) for label, r in top.iterrows()], [30, 12, 14])

    last = krd_duration.index[-1]
    lines += ["", "Key-rate durations carried into %s (total %.3f)" % (last.date(), krd_duration.loc[last].sum())]
    cells = ["%s %.3f" % (k[4:], krd_duration.loc[last, k]) for k in KRD]
    lines += ["  " + "  ".join(cells[:4]), "  " + "  ".join(cells[4:])]
    return lines
