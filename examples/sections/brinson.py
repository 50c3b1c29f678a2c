"""Brinson industry attribution of the sample portfolio, against a stock index and a mixed
benchmark: a summary, the industry table with its total, the return decomposition tree and
the income trend."""
import numpy as np
import pandas as pd

from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.brinson.benchstore import get_index_industry_weight_and_return
from corvane.analysis.brinson.brinson import TRADING_DAYS_PER_YEAR
from corvane.analysis.classification import classify_by_industry
from corvane.analysis.context import analysis_context
from corvane.marketdata import industry_data
from corvane.namesets import AssetType

from .common import fitted_widths, fold_first_column, format_table, heading, pad, pct, sample_evenly, wrap

TITLE = "Brinson industry attribution"

INDEX_BENCHMARK = {"type": "index", "detail": "000300.XSHG", "name": "沪深300"}
MIXED_BENCHMARK = {
    "type": "mixed_index",
    "detail": {"000300.XSHG": 0.5, "000905.XSHG": 0.2, "CBA00101.INDX": 0.3},
    "name": "50% 沪深300 + 20% 中证500 + 30% 综合债券",
}

# Industry table: label column, then the figures of each industry record.
COLUMNS = [("Port wt", "portfolio_weight"), ("Bench wt", "benchmark_weight"), ("Alloc", "allocation_return"),
           ("Select", "selection_return"), ("Active", "active_return"), ("A risk", "allocation_risk"),
           ("S risk", "selection_risk")]
# Least widths of the columns; a column widens to its widest cell (long industry names), the
# figures' columns then narrowing to their cells so that the table keeps to 78 columns, and
# names too long even then folding onto a second line.
TABLE_WIDTH = 78
WIDTHS = [12, 8, 8, 8, 8, 8, 8, 8]
NARROW = [12, 7, 7, 7, 7, 7, 7, 7]
UNCLASSIFIED = "unclassified"

LEGEND = """\
  Port wt, Bench wt: mean daily weights over the period (the portfolio's without
    leverage). unclassified: holdings in no industry of the standard that day.
  Alloc: allocation (wp - wb) * rb; Select: selection wp * (rp - rb), the
    interaction included; Active = Alloc + Select; each linked over the period.
    The Active total is the summary's active return; the unclassified line holds
    what no industry earns.
  A risk, S risk: each industry's contribution, through its daily allocation and
    selection effects, to the tracking error (the annualised standard deviation
    of the daily active return of the industries); the A risk and S risk totals
    add up to the tracking error printed under the table."""


# ---------------------------------------------------------------- unclassified holdings
def unclassified_stocks(p_perf, standard):
    """Mean weight share over the period of each held stock on the days it has no
    industry under ``standard`` (a Series by order_book_id, largest first)."""
    weights = p_perf.shifted_asset_weight_no_leverage
    stocks = weights[weights.index.get_level_values("asset_type") == AssetType.STOCK]
    if stocks.empty:
        return pd.Series(dtype="float64")
    held = stocks.droplevel("asset_type")
    members = industry_data.get_stock_industry(list(held.index.unique("order_book_id")), p_perf.dates, standard)
    if members is None:
        in_class = pd.Series(False, index=held.index)
    else:
        classed = members[(members != 0).any(axis=1)].index
        in_class = pd.Series(held.index.isin(classed), index=held.index)
    share = held[~in_class.to_numpy()].groupby(level="order_book_id").sum() / len(p_perf.dates)
    return share[share != 0].sort_values(ascending=False)


def industry_rows(records, summary, portfolio_total):
    """The table's rows: the industries either side holds, the unclassified line and the
    total, so that the industries visibly add up to the period's figures; also the number
    of industries not shown and the unclassified weights (portfolio, benchmark)."""
    table = pd.DataFrame(records)
    held = table[(table["portfolio_weight"].abs() > 0) | (table["benchmark_weight"].abs() > 0)]
    rows = [[r["industry"]] + [pct(r[key]) for _, key in COLUMNS] for r in held.to_dict("records")]
    p_rest = portfolio_total - table["portfolio_weight"].sum()
    b_rest = 1.0 - table["benchmark_weight"].sum()
    active_rest = summary["active"] - table["active_return"].sum()
    rows.append([UNCLASSIFIED, pct(p_rest), pct(b_rest), "", "", pct(active_rest), "", ""])
    rows.append(None)
    rows.append(["Total", pct(portfolio_total), pct(1.0), pct(table["allocation_return"].sum()),
                 pct(table["selection_return"].sum()), pct(summary["active"]),
                 pct(table["allocation_risk"].sum()), pct(table["selection_risk"].sum())])
    return rows, len(table) - len(held), (p_rest, b_rest)


def unclassified_lines(standard, rests, unclassified_ids):
    """In words: the weight in no industry of the standard, naming the portfolio's stocks."""
    p_rest, b_rest = rests
    if abs(p_rest) < 5e-5 and abs(b_rest) < 5e-5:
        return []
    if abs(p_rest) < 5e-5:  # the stocks in no industry hold no weight the records miss
        unclassified_ids = unclassified_ids.iloc[:0]
    shown = ", ".join("%s %s" % (i, pct(w)) for i, w in unclassified_ids.head(4).items())
    more = len(unclassified_ids) - 4
    text = ("In no industry of %s (mean weights): portfolio %s%s, benchmark %s."
            % (standard, pct(p_rest), " (%s%s)" % (shown, " and %d more" % more if more > 0 else "")
               if shown else "", pct(b_rest)))
    return wrap(text, "  ", "    ")


# ---------------------------------------------------------------- tracking error
def industry_return(weights, returns):
    """Per date, the sum over the industries of weight times return (a missing cell adds
    nothing)."""
    return (weights * returns).fillna(0.0).sum(axis=1)


def tracking_error(p_perf, benchmark, standard):
    """The tracking error that the risk columns break down: the standard deviation of the
    daily active return of the industries (the portfolio's industry weights times their
    returns, less the benchmark's), annualised as the Brinson core does."""
    weights, returns = classify_by_industry(p_perf.shifted_asset_weight_no_leverage, p_perf.asset_holding_return,
                                            p_perf.dates, standard)
    active = industry_return(weights, returns)
    detail = benchmark["detail"]
    for index_id, share in (detail.items() if isinstance(detail, dict) else [(detail, 1.0)]):
        b_weights, b_returns = get_index_industry_weight_and_return(index_id, p_perf.dates, standard)
        active = active.sub(share * industry_return(b_weights, b_returns), fill_value=0.0)
    if len(active) < 2:
        return float("nan")
    return float(active.std(ddof=1) * np.sqrt(TRADING_DAYS_PER_YEAR))


# ---------------------------------------------------------------- printing
def tree_rows(tree, width=50):
    """The decomposition tree, labels indented by depth, values aligned by display width."""
    def silent(node):
        return node["value"] == 0 and all(silent(c) for c in node["children"] or [])

    lines = []

    def walk(node, depth):
        if node["factor"].endswith("收益") and node["children"] and silent(node) and depth > 2:
            return  # a category neither side holds
        lines.append("  " + pad("  " * depth + node["factor"], width - 12) + pad(pct(node["value"]), 12, ">"))
        for child in node["children"] or []:
            walk(child, depth + 1)

    for root in tree:
        walk(root, 0)
    return lines


def check_tree(checks, tree):
    """Each node of the decomposition tree is the sum of its children."""
    def walk(node):
        children = node["children"] or []
        if children:
            checks.add(node["factor"], node["value"], [c["factor"] for c in children],
                       [c["value"] for c in children])
        for child in children:
            walk(child)

    for root in tree:
        walk(root)


def find(tree, label):
    for node in tree:
        if node["factor"] == label:
            return node
        found = find(node["children"] or [], label)
        if found is not None:
            return found
    return None


def look_through_lines(tree, summary):
    """Why the tree's active total differs from the summary's active return, when it does at
    the report's precision: the tree measures the portfolio against the benchmark's holding
    return, the benchmark return plus the look-through effect."""
    active, effect = find(tree, "超额收益"), find(tree, "穿透效应")
    if active is None or effect is None or pct(active["value"]) == pct(summary["active"]):
        return []
    return wrap("超额收益 is the active return less the 穿透效应 (look-through): %s vs %s"
                % (pct(active["value"]), pct(summary["active"])), "  ")


def trend_lines(points, n):
    shown = sample_evenly(points, n)
    rows = [[p["date"], pct(p["weight"]), pct(p["portfolio"]), pct(p["benchmark"])] for p in shown]
    lines = ["  " + line for line in format_table(["Date", "Invested", "Portfolio", "Benchmark"], rows,
                                                   [12, 10, 11, 11])]
    lines += wrap("(%d of %d daily points, spread over the period; Invested: weight not in cash; "
                  "Portfolio, Benchmark: cumulative returns since the start)" % (len(shown), len(points)), "  ")
    return lines


def report(title, weights, benchmark, standard, trend_points, analysis_id, checks=None):
    """Print one Brinson report; ``checks`` (a ``Checks``) gets its additive checks."""
    # The example is the host: one named progress scope per analysis. Without a host-selected
    # analysis, what the entry stores lives until this scope closes, so each report is its own.
    with analysis_context.do(4, name="Brinson vs %s" % benchmark["name"], analysis_id=analysis_id):
        result = brinson_analysis(weights, None, benchmark, analysis_id=analysis_id, standard=standard)
        p_perf = analysis_context.get_data("bookyield")
        portfolio_total = float(p_perf.shifted_asset_weight_no_leverage.groupby(level="date").sum()
                                .reindex(p_perf.dates).fillna(0.0).mean())
        unclassified_ids = unclassified_stocks(p_perf, standard)
        te = tracking_error(p_perf, benchmark, standard)

    trends = result["excel_report"]["income_trends"]
    last = trends[-1]
    summary = {"portfolio": last["portfolio"], "benchmark": last["benchmark"],
               "active": last["portfolio"] - last["benchmark"]}
    print()
    for line in heading(title, "-"):
        print(line)
    print("  Benchmark: %s" % benchmark["name"])
    for line in wrap("Industry standard: %s; period %s to %s (%d days)"
                     % (standard, trends[0]["date"], last["date"], len(trends)), "  "):
        print(line)
    print("  Portfolio return %s   Benchmark return %s   Active return %s"
          % (pct(summary["portfolio"]), pct(summary["benchmark"]), pct(summary["active"])))

    print("\nIndustry attribution (linked over the period, in report order)")
    rows, hidden, rests = industry_rows(result["attribution"]["brinson"], summary, portfolio_total)
    headers = ["Industry"] + [h for h, _ in COLUMNS]
    widths = fitted_widths(headers, rows, WIDTHS)
    if sum(widths) + len(widths) - 1 > TABLE_WIDTH:
        widths = fitted_widths(headers, rows, NARROW)
    if sum(widths) + len(widths) - 1 > TABLE_WIDTH:
        # Industry names too long for the line (national-economy sectors): the headers on
        # two lines, so that the figures take no more than their cells, and the names
        # folded in the room the figures leave.
        headers = [[""] + [h.rpartition(" ")[0] for h, _ in COLUMNS],
                   ["Industry"] + [h.rpartition(" ")[2] for h, _ in COLUMNS]]
        widths = fitted_widths(headers[1], rows, NARROW)
        widths[0] = TABLE_WIDTH - sum(widths[1:]) - len(widths) + 1
        rows = fold_first_column(rows, widths[0])
    for line in format_table(headers, rows, widths):
        print("  " + line)
    if hidden:
        print("  (%d industries with no weight on either side not shown)" % hidden)
    print("  Tracking error %s (annualised; the A risk and S risk totals add up to it)" % pct(te))
    for line in unclassified_lines(standard, rests, unclassified_ids):
        print(line)
    print(LEGEND)

    print("\nReturn decomposition by asset category")
    for line in tree_rows(result["gainsplits"]) + look_through_lines(result["gainsplits"], summary):
        print(line)
    print("\nIncome trend")
    for line in trend_lines(trends, trend_points):
        print(line)

    if checks is not None:
        for record in result["attribution"]["brinson"]:
            checks.add("Active of %s" % record["industry"], record["active_return"],
                       ["Alloc", "Select"], [record["allocation_return"], record["selection_return"]])
        records = result["attribution"]["brinson"]
        checks.add("the tracking error", te, ["the A risk total", "the S risk total"],
                   [sum(r["allocation_risk"] for r in records), sum(r["selection_risk"] for r in records)])
        check_tree(checks, result["gainsplits"])
        active, effect = find(result["gainsplits"], "超额收益"), find(result["gainsplits"], "穿透效应")
        if active is not None and effect is not None:
            checks.add("the active return", summary["active"], ["超额收益", "穿透效应"],
                       [active["value"], effect["value"]])
    return result


def run(ctx):
    """Both Brinson reports on the shared sample portfolio (ctx.weights)."""
    for name, title, benchmark, analysis_id in (
            ("stock index", "Brinson report against a stock index", INDEX_BENCHMARK, "report-index"),
            ("mixed benchmark", "Brinson report against a mixed benchmark", MIXED_BENCHMARK, "report-mixed")):
        ctx.say("  against the %s ..." % name)
        checks = ctx.checks("%s (against the %s)" % (TITLE, name))
        report(title, ctx.weights, benchmark, ctx.args.standard, ctx.args.trend_points, analysis_id, checks)
        print()
        for line in checks.lines():
            print(line)
