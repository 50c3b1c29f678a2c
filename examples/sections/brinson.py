"""Brinson industry attribution of the sample portfolio, against a stock index and a mixed
benchmark: industry records, the return decomposition tree and the income trend."""
import time

import pandas as pd

from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.context import analysis_context

from .common import pct

TITLE = "Brinson industry attribution"

INDEX_BENCHMARK = {"type": "index", "detail": "000300.XSHG", "name": "沪深300"}
MIXED_BENCHMARK = {
    "type": "mixed_index",
    "detail": {"000300.XSHG": 0.5, "000905.XSHG": 0.2, "CBA00101.INDX": 0.3},
    "name": "50% 沪深300 + 20% 中证500 + 30% 综合债券",
}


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


def run(ctx):
    """Both Brinson reports on the shared sample portfolio (ctx.weights)."""
    report("Brinson report against a stock index", ctx.weights, INDEX_BENCHMARK, ctx.args.standard,
           ctx.args.trend_points, "report-index")
    report("Brinson report against a mixed benchmark", ctx.weights, MIXED_BENCHMARK, ctx.args.standard,
           ctx.args.trend_points, "report-mixed")
