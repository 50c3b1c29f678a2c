"""Stock factor attribution of the sample portfolio against "000300.XSHG": factor exposures,
linked factor returns and risk contributions of both sides (model V1, with a V2 summary line),
the risk-free rate of the period and, given a document store, the benchmark cache's cold and
warm times."""
import time

import numpy as np

from corvane.analysis import cache
from corvane.analysis.benchmark import get_index_holding_return
from corvane.analysis.bookyield import get_bookyield_from_context
from corvane.analysis.context import analysis_context
from corvane.analysis.stock_factor.benchstore import (get_stock_index_factor_and_rtn,
                                                      get_stock_index_factor_and_rtn_v2)
from corvane.analysis.stock_factor.loadwise import loadwise_attribution
from corvane.analysis.stock_factor.namesets import COUNTRY_FACTORS, STYLE_FACTORS
from corvane.analysis.stock_factor.risk import get_risk_free_rate
from corvane.analysis.stock_factor.tiltmap import factor_equity_daily_attribution
from corvane.namesets import AssetType, MongoCollections, StockFactorModel

from .common import format_table, num, pad, pct, wrap

TITLE = "Stock factor attribution"

INDEX = "000300.XSHG"
BENCHMARK = {"type": "index", "detail": INDEX, "name": "沪深300"}
BENCHMARK_ENTRY = {StockFactorModel.V1: get_stock_index_factor_and_rtn, StockFactorModel.V2: get_stock_index_factor_and_rtn_v2}


def portfolio_inputs(book):
    """The portfolio's stock holding on its earning dates, its return from stocks and in total."""
    weights, returns = book.shifted_asset_weight, book.asset_holding_return
    stock_w = weights.xs(AssetType.STOCK, level="asset_type")
    stock_r = returns.xs(AssetType.STOCK, level="asset_type")
    dates = book.dates
    p_stock = (stock_w * stock_r).groupby(level="date").sum().reindex(dates, fill_value=0.0)
    return stock_w, stock_r, dates, p_stock, book.portfolio_daily_return


def attribute(model, stock_w, stock_r, dates, p_stock, p_total, b_stock):
    p_tiltmap = factor_equity_daily_attribution(stock_w, stock_r, dates, model)["exposure"]
    analysis_context.report_progress("组合因子暴露 %s" % model)
    b_tiltmap, _, _ = BENCHMARK_ENTRY[model](INDEX, dates)
    analysis_context.report_progress("基准因子暴露 %s" % model)
    result = loadwise_attribution(p_tiltmap, b_tiltmap, p_stock, b_stock, p_total, b_stock, model=model)
    analysis_context.report_progress("多期归因 %s" % model)
    return result


def bp(value):
    """A daily risk contribution in basis points."""
    return num(None if value is None else 1e4 * value)


def print_table(result):
    """Styles, country, the industries either side holds, then specific and other returns:
    exposure, linked return and risk contribution of both sides, active return and risk."""
    exposure = result["portfolio_exposure"]
    industries = [f for f in result["portfolio_return"].index[:-2]
                  if f not in STYLE_FACTORS and f not in COUNTRY_FACTORS
                  and (exposure.get(f, 0) != 0 or result["benchmark_exposure"].get(f, 0) != 0)]
    labels = sorted(STYLE_FACTORS) + sorted(COUNTRY_FACTORS) + industries + ["specific_return", "other"]

    rows = []
    for label in labels:
        if label in ("comovement", "specific_return") or label == (industries[0] if industries else None):
            rows.append(None)
        cells = [label]
        for side in ("portfolio", "benchmark"):
            cells += [num(result[side + "_exposure"].get(label)), pct(result[side + "_return"].get(label)),
                      bp(result[side + "_risk"].get(label))]
        cells += [pct(result["active_return"].get(label)), bp(result["active_risk"].get(label))]
        rows.append(cells)
    widths = [20, 6, 7, 6, 6, 7, 6, 7, 6]
    groups = [("", widths[0]), ("Portfolio", sum(widths[1:4]) + 2), ("Benchmark", sum(widths[4:7]) + 2),
              ("Active", sum(widths[7:]) + 1)]
    print(" ".join(pad(text, width, ">") for text, width in groups))
    for line in format_table(["factor", "expo", "return", "risk", "expo", "return", "risk", "return", "risk"],
                             rows, widths):
        print(line)
    for line in wrap("%d industries held by either side. expo: mean exposure; return: linked return; "
                     "risk: contribution to the standard deviation of the daily total return, in "
                     "basis points." % len(industries), "  "):
        print(line)


def print_summary(results):
    rows = []
    for model, label in ((StockFactorModel.V1, "V1"), (StockFactorModel.V2, "V2")):
        for side in ("portfolio", "benchmark"):
            r = results[model][side + "_return"]
            rows.append(["%s %s" % (label, side), pct(r.iloc[:-2].sum()), pct(r["specific_return"]),
                         pct(r["other"]), pct(r.sum())])
    for line in format_table(["model", "factors", "specific", "other", "total"], rows, [14, 9, 9, 9, 9]):
        print("  " + line)


def cache_times(uri, dates):
    """Benchmark factor data of the year from an empty store (computed and saved), then stored."""
    cache.configure(uri=uri, database_name="corvane_report")
    try:
        collection = cache.get_cache_mongo_database()[MongoCollections.BENCHMARK_FACTOR]
        collection.delete_many({"order_book_id": INDEX})
        start = time.perf_counter()
        get_stock_index_factor_and_rtn(INDEX, dates)
        cold = time.perf_counter() - start
        start = time.perf_counter()
        get_stock_index_factor_and_rtn(INDEX, dates)
        warm = time.perf_counter() - start
        print("\nBenchmark factor store, %d days of %s:" % (len(dates), INDEX))
        print("  cold %.2f s (computed and saved), warm %.2f s (read back)" % (cold, warm))
    finally:
        cache.reset()


def run(ctx):
    checks = ctx.checks(TITLE)
    with analysis_context.analysis("report-stock-factor", discard=True), \
            analysis_context.do(7, name="stock_factor_analysis"):
        book = get_bookyield_from_context(ctx.weights, BENCHMARK)
        stock_w, stock_r, dates, p_stock, p_total = portfolio_inputs(book)
        b_stock = get_index_holding_return(INDEX, dates)
        analysis_context.report_progress("组合与基准收益")
        results = {}
        for model in (StockFactorModel.V1, StockFactorModel.V2):
            ctx.say("  model %s ..." % model)
            results[model] = attribute(model, stock_w, stock_r, dates, p_stock, p_total, b_stock)

    result = results[StockFactorModel.V1]
    print("\nModel V1, %s to %s, %d days; bonds and cash are in \"other\""
          % (dates[0].date(), dates[-1].date(), len(dates)))
    print_table(result)
    print("\nLinked returns by kind (factors, specific, other, total)")
    print_summary(results)
    compounded = {"portfolio": np.prod(1 + p_total.values) - 1, "benchmark": np.prod(1 + b_stock.values) - 1}
    for model in (StockFactorModel.V1, StockFactorModel.V2):
        for side in ("portfolio", "benchmark"):
            terms = results[model][side + "_return"]
            checks.add("the %s's compounded return (%s)" % (side, model), compounded[side],
                       ["its linked terms"], [terms.sum()])
        checks.add("the active return (%s)" % model, compounded["portfolio"] - compounded["benchmark"],
                   ["the active terms"], [results[model]["active_return"].sum()])
    print("\nRisk-free rate of the period (government curve on %s): %s"
          % (dates[0].date(), pct(get_risk_free_rate(dates[0], dates[-1]))))
    print()
    for line in checks.lines():
        print(line)
    if getattr(ctx.args, "store", None):
        cache_times(ctx.args.store, dates)
