"""Main job: a Brinson attribution report on the realistic sample market.

A sample portfolio (three dozen stocks, a few bonds and cash, rebalanced monthly) is
analysed over the sample market's year twice: against the stock index "000300.XSHG" and
against a mixed benchmark (stock indexes and a bond index). Each report prints the
industry records (allocation, selection, weights and risk per industry), the return
decomposition tree by asset category and the first points of the daily income trend.
On a terminal the analysis context shows its progress bar on stderr.

    python examples/report.py [--standard sws|citcs] [--trend-points N]
"""
import argparse
import sys
import time

import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.context import analysis_context
from corvane.namesets import AssetType

INDEX_BENCHMARK = {"type": "index", "detail": "000300.XSHG", "name": "沪深300"}
MIXED_BENCHMARK = {
    "type": "mixed_index",
    "detail": {"000300.XSHG": 0.5, "000905.XSHG": 0.2, "CBA00101.INDX": 0.3},
    "name": "50% 沪深300 + 20% 中证500 + 30% 综合债券",
}


def sample_portfolio(seed=7, n_stocks=36, n_bonds=6):
    """Holding weights by date (date, order_book_id, asset_type) at each close.

    Stocks take about 70% (most of them index constituents, a few outside the index),
    bonds 22% and cash ("CNY") the remainder; target weights are reset on the first
    trading day of each month and drift with the holdings' returns in between.
    """
    market = tivorac.current_market()
    rng = np.random.default_rng(seed)
    # Held at each close but the last one, whose weights would earn after the market's end.
    days = pd.DatetimeIndex(tivorac.get_trading_dates(market.start, market.end)[:-1], name="date")
    weights = market.tables["index_weights"]
    members = weights.loc[weights["index_id"] == "000300.XSHG", "order_book_id"].unique()
    stocks_all = market.tables["instruments"].query("type == 'CS' and asset_type == 'stock'")["order_book_id"]
    outside = np.setdiff1d(stocks_all, members)
    n_outside = min(len(outside), n_stocks // 6)
    stocks = list(rng.choice(members, n_stocks - n_outside, replace=False))
    stocks += list(rng.choice(outside, n_outside, replace=False))
    bonds = list(rng.choice(market.tables["bonds"]["order_book_id"], n_bonds, replace=False))
    ids = stocks + bonds + ["CNY"]
    types = [AssetType.STOCK] * len(stocks) + [AssetType.BOND] * len(bonds) + [AssetType.CASH]

    returns = market.quote_matrix("return").reindex(index=days, columns=ids).fillna(0.0).to_numpy()
    month = days.to_period("M")
    target = None
    held = np.empty((len(days), len(ids)))
    for t in range(len(days)):
        if t == 0 or month[t] != month[t - 1]:
            target = np.concatenate([0.70 * rng.dirichlet(np.ones(len(stocks))),
                                     0.22 * rng.dirichlet(np.ones(len(bonds))), [0.08]])
            held[t] = target
        else:
            grown = held[t - 1] * (1 + returns[t])
            held[t] = grown / grown.sum()
    index = pd.MultiIndex.from_arrays(
        [np.repeat(days, len(ids)), np.tile(ids, len(days)), np.tile(types, len(days))],
        names=["date", "order_book_id", "asset_type"])
    return pd.Series(held.ravel(), index=index, name="weight")


def pct(value, digits=3):
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return "-"
    shown = round(100 * value, digits)
    return "%.*f%%" % (digits, shown if shown != 0 else 0.0)  # no "-0.000%"


def print_records(records):
    table = pd.DataFrame(records).set_index("industry")
    shown = table[["portfolio_weight", "benchmark_weight", "allocation_return", "selection_return",
                   "active_return", "allocation_risk", "selection_risk"]]
    shown.columns = ["组合权重", "基准权重", "配置收益", "选择收益", "超额收益", "配置风险", "选择风险"]
    held = shown[(shown["组合权重"].abs() > 0) | (shown["基准权重"].abs() > 0)]
    with pd.option_context("display.max_rows", 200, "display.width", 200,
                           "display.unicode.east_asian_width", True):
        print(held.applymap(lambda v: pct(v, 3)).to_string())
    print("  (%d industries; %d with no weight on either side not shown)" % (len(table), len(table) - len(held)))
    print("  Sum of active returns over industries: %s" % pct(table["active_return"].sum(), 4))


def print_tree(tree):
    def silent(node):
        return node["value"] == 0 and all(silent(c) for c in node["children"] or [])

    def walk(node, depth):
        if node["factor"].endswith("收益") and node["children"] and silent(node) and depth > 2:
            return  # a category neither side holds
        label = "  " * depth + node["factor"]
        print("  %-34s %12s" % (label, pct(node["value"], 4)))
        for child in node["children"] or []:
            walk(child, depth + 1)

    for root in tree:
        walk(root, 0)


def print_trends(points, n):
    table = pd.DataFrame(points[:n]).set_index("date")
    table.columns = ["非现金权重", "组合累计收益", "基准累计收益"]
    with pd.option_context("display.width", 200, "display.unicode.east_asian_width", True):
        print(table.applymap(lambda v: pct(v, 3)).to_string())
    print("  ... %d points in all; last: portfolio %s, benchmark %s"
          % (len(points), pct(points[-1]["portfolio"]), pct(points[-1]["benchmark"])))


def report(title, weights, benchmark, standard, trend_points, analysis_id):
    print()
    print("=" * 96)
    print("%s  (benchmark: %s, industry standard: %s)" % (title, benchmark["name"], standard))
    print("=" * 96)
    start = time.perf_counter()
    # One analysis per benchmark: its portfolio object and decomposition are kept in its
    # own store and dropped when the report is done.
    with analysis_context.analysis(analysis_id, discard=True):
        result = brinson_analysis(weights, None, benchmark, analysis_id=analysis_id, standard=standard)
    elapsed = time.perf_counter() - start
    print("\nIndustry attribution (linked over the period, sorted for the report)")
    print_records(result["attribution"]["brinson"])
    print("\nReturn decomposition by asset category")
    print_tree(result["gainsplits"])
    print("\nIncome trend, first %d points" % trend_points)
    print_trends(result["excel_report"]["income_trends"], trend_points)
    print("\n  analysis time: %.2f s" % elapsed)
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--standard", default="sws", help="industry standard (sws, citcs, ...)")
    parser.add_argument("--trend-points", type=int, default=8)
    args = parser.parse_args(argv)

    start = time.perf_counter()
    market = tivorac.use_sample_market("realistic")
    print("Sample market: %s .. %s, %d exchange days (built in %.1f s)"
          % (market.start.date(), market.end.date(), len(tivorac.get_trading_dates(market.start, market.end)),
             time.perf_counter() - start))
    weights = sample_portfolio()
    counts = weights.groupby(level="asset_type").size() // weights.index.get_level_values("date").nunique()
    print("Portfolio: %s over %d days" % (", ".join("%d %s" % (n, AssetType.chinese(t)) for t, n in counts.items()),
                                          weights.index.get_level_values("date").nunique()))

    report("Brinson report against a stock index", weights, INDEX_BENCHMARK, args.standard, args.trend_points,
           "report-index")
    report("Brinson report against a mixed benchmark", weights, MIXED_BENCHMARK, args.standard, args.trend_points,
           "report-mixed")
    print("\nTotal time: %.1f s" % (time.perf_counter() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
