"""Campisi yield-curve attribution of a bond portfolio against the weights of a bond index:
linked income, treasury-curve and spread terms, the spread effect split by implied rating
and by sector, and the largest holdings."""
import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.context import analysis_context
from corvane.analysis.yieldpath import yieldpath as yp
from corvane.marketdata import daily_return_data, index_weight_data

from .common import format_table, num, pct, wrap

TITLE = "Yield-curve attribution"

BENCHMARK_INDEX = "CBA00101.INDX"
N_BONDS = 20


def bond_portfolio(market, days, seed=11):
    """About 20 bonds valued over the whole span, weights reset monthly and drifting between."""
    bonds = market.tables["bonds"]
    alive = bonds[bonds["maturity_date"] > days[-1] + pd.Timedelta(days=60)]["order_book_id"]
    rng = np.random.default_rng(seed)
    ids = sorted(rng.choice(alive.to_numpy(), min(N_BONDS, len(alive)), replace=False))
    returns = daily_return_data.get_bond_daily_returns(ids, list(days)).reindex(index=days, columns=ids)
    returns = returns.fillna(0.0).to_numpy()
    month = days.to_period("M")
    held = np.empty((len(days), len(ids)))
    for t in range(len(days)):
        if t == 0 or month[t] != month[t - 1]:
            held[t] = rng.dirichlet(np.ones(len(ids)))
        else:
            grown = held[t - 1] * (1 + returns[t])
            held[t] = grown / grown.sum()
    return pd.DataFrame(held, index=days, columns=ids)


def holding_return(weights):
    """Each close's weights times the bonds' returns of the next bond trading day."""
    earning = list(weights.index[1:]) + [pd.Timestamp(tivorac.bond.get_next_trading_date(weights.index[-1]))]
    returns = daily_return_data.get_bond_daily_returns(list(weights.columns), earning).reindex(earning)
    return (weights.set_axis(earning) * returns.reindex(columns=weights.columns)).sum(axis=1)


# Terms of the linked table that are parts of the term above them.
SUB_TERMS = {"coupon_return", "premium_discount_return", "shift_return", "twist_return",
             "allocation_return", "selection_return"}
# Short headers of the spread breakdowns' columns.
SPREAD_COLUMNS = [("P dur", "portfolio_modified_duration"), ("B dur", "benchmark_modified_duration"),
                  ("A dur", "active_modified_duration"), ("Alloc", "allocation_return"),
                  ("Select", "selection_return"), ("Spread", "spread_return")]


# The linked table's terms in the order of the decomposition, each part under its total.
ORDER = ["income_return", "coupon_return", "premium_discount_return", "yield_curve_return", "shift_return",
         "twist_return", "spread_return", "allocation_return", "selection_return", "residual"]


def overall_lines(overall):
    terms = [t for t in ORDER if t in overall.index]
    terms += [t for t in overall.index if t not in terms and t != "total"]
    rows = []
    for term in terms + ["total"]:
        if term == "total":
            rows.append(None)
        r = overall.loc[term]
        rows.append([("  " if term in SUB_TERMS else "") + term, pct(r["portfolio"]), pct(r["benchmark"]),
                     pct(r["active"])])
    return format_table(["term", "portfolio", "benchmark", "active"], rows, [26, 11, 11, 11])


def spread_lines(table):
    rows = []
    for label, r in table.iterrows():
        if label == "total":
            rows.append(None)
        rows.append([label] + [num(r[c]) if c.endswith("duration") else pct(r[c]) for _, c in SPREAD_COLUMNS])
    return format_table(["label"] + [h for h, _ in SPREAD_COLUMNS], rows, [14, 7, 7, 7, 9, 9, 9])


def check_overall(checks, overall):
    for side in ("portfolio", "benchmark", "active"):
        column = overall[side]
        for total, parts in (("income_return", ["coupon_return", "premium_discount_return"]),
                             ("yield_curve_return", ["shift_return", "twist_return"]),
                             ("total", ["income_return", "yield_curve_return", "spread_return", "residual"])):
            checks.add("%s (%s)" % (total, side), column[total], parts, [column[p] for p in parts])
    checks.add("spread_return (active)", overall.loc["spread_return", "active"],
               ["allocation_return", "selection_return"],
               [overall.loc["allocation_return", "active"], overall.loc["selection_return", "active"]])


def check_breakdown(checks, key, table):
    parts = table.drop(index="total")
    for column in ("allocation_return", "selection_return", "spread_return"):
        checks.add("the %s total of %s" % (key, column), table.loc["total", column],
                   ["the %s rows" % key], [parts[column].sum()])
    checks.add("the %s total's spread_return" % key, table.loc["total", "spread_return"],
               ["allocation_return", "selection_return"],
               [table.loc["total", "allocation_return"], table.loc["total", "selection_return"]])


def run(ctx):
    checks = ctx.checks(TITLE)
    market = ctx.market
    # Bond trading days of the market's year but the last (its weights would earn after the end).
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(market.start, market.end)[1:-1])
    portfolio = bond_portfolio(market, days)
    benchmark = index_weight_data.get_bond_index_weight(BENCHMARK_INDEX, list(days)).reindex(days)
    for line in wrap("Portfolio: this section's own bond portfolio, not the sample portfolio of the header: "
                     "%d bonds over %d bond trading days, rebalanced monthly; benchmark: "
                     "the weights of %s." % (portfolio.shape[1], len(days), BENCHMARK_INDEX)):
        print(line)
    p_return, b_return = holding_return(portfolio), holding_return(benchmark)

    with analysis_context.do(4, "yieldpath_attribution"):
        p_terms, p_split = yp.calc_portfolio_attribution_terms(portfolio.copy())
        analysis_context.report_progress("组合收益分解")
        b_terms, b_split = yp.calc_portfolio_attribution_terms(benchmark.copy())
        analysis_context.report_progress("基准收益分解")
        daily = yp.daily_yieldpath_attribution(p_return, p_terms, b_return, b_terms)
        analysis_context.report_progress("每日归因")
        overall, spread = yp.multiperiod_yieldpath_attribution(p_return, b_return, daily, p_split, b_split)
        analysis_context.report_progress("多期归因")

    print("\nLinked attribution over the period (Carino coefficients of each side's")
    print("holding return)")
    for line in overall_lines(overall):
        print(line)
    check_overall(checks, overall)
    for side, returns in (("portfolio", p_return), ("benchmark", b_return)):
        checks.add("the %s's compounded holding return" % side, (1 + returns).prod() - 1,
                   ["total"], [overall.loc["total", side]])
    for key, title in (("implied_rate", "implied rating"), ("sector", "sector")):
        print("\nSpread effect by %s" % title)
        for line in spread_lines(spread[key]):
            print(line)
        check_breakdown(checks, key, spread[key])
    for line in wrap("P dur, B dur, A dur: contributions to the modified duration of the portfolio, "
                     "the benchmark and their difference; Alloc, Select: linked allocation and "
                     "selection of the spread effect."):
        print(line)

    # The largest holdings, from the same holding and period.
    panel, _, _ = yp.chinabond_data_preprocessing(list(portfolio.columns), days[0], days[-1])
    ratings = panel["implied_credit_rate"].unstack("order_book_ids").fillna("other")
    sectors = yp.get_bonds_sector(list(portfolio.columns)).fillna("其他")
    report = yp.get_individual_bond_report(portfolio, panel, ratings, sectors)
    print("\nLargest holdings (mean weight and modified duration over the period)")
    rows = [[bond, pct(r["averaged_weight"]), num(r["averaged_modified_duration"]), r["implied_rate"],
             r["sector"], r["symbol_abbreviation"]] for bond, r in report.head(10).iterrows()]
    for line in format_table(["bond", "weight", "duration", "rating", "sector", "name"], rows,
                             [12, 8, 9, 7, 13, 13]):
        print(line)
    print()
    for line in checks.lines():
        print(line)
