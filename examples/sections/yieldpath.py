"""Campisi yield-curve attribution of a bond portfolio against the weights of a bond index:
linked income, treasury-curve and spread terms, the spread effect split by implied rating
and by sector, and the largest holdings."""
import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.context import analysis_context
from corvane.analysis.yieldpath import yieldpath as yp
from corvane.marketdata import daily_return_data, index_weight_data

from .common import pct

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


def show(table, digits=3, percent=(), durations=()):
    shown = table.copy().astype(object)
    for col in table.columns:
        if col in durations:
            shown[col] = table[col].map(lambda v: "-" if pd.isna(v) else "%.3f" % v)
        elif col in percent or not durations:
            shown[col] = table[col].map(lambda v: pct(v, digits))
    with pd.option_context("display.width", 200, "display.max_rows", 100, "display.unicode.east_asian_width", True):
        print(shown.to_string())


def run(ctx):
    market = ctx.market
    # Bond trading days of the market's year but the last (its weights would earn after the end).
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(market.start, market.end)[1:-1])
    portfolio = bond_portfolio(market, days)
    benchmark = index_weight_data.get_bond_index_weight(BENCHMARK_INDEX, list(days)).reindex(days)
    print("Portfolio: %d bonds over %d bond trading days, rebalanced monthly; benchmark: the weights of %s"
          % (portfolio.shape[1], len(days), BENCHMARK_INDEX))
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

    print("\nLinked attribution over the period (Carino coefficients of each side's holding return)")
    show(overall, digits=4)
    print("  total: portfolio %s, benchmark %s (compounded holding returns %s, %s)"
          % (pct(overall.loc["total", "portfolio"], 4), pct(overall.loc["total", "benchmark"], 4),
             pct((1 + p_return).prod() - 1, 4), pct((1 + b_return).prod() - 1, 4)))
    durations = ["portfolio_modified_duration", "benchmark_modified_duration", "active_modified_duration"]
    returns = ["allocation_return", "selection_return", "spread_return"]
    for key, title in (("implied_rate", "implied rating"), ("sector", "sector")):
        print("\nSpread effect by %s: duration contributions and linked allocation / selection" % title)
        show(spread[key], digits=4, percent=returns, durations=durations)

    # The largest holdings, from the same holding and period.
    panel, _, _ = yp.chinabond_data_preprocessing(list(portfolio.columns), days[0], days[-1])
    ratings = panel["implied_credit_rate"].unstack("order_book_ids").fillna("other")
    sectors = yp.get_bonds_sector(list(portfolio.columns)).fillna("其他")
    report = yp.get_individual_bond_report(portfolio, panel, ratings, sectors)
    print("\nLargest holdings")
    report = report.assign(averaged_weight=report["averaged_weight"].map(lambda v: pct(v, 2)),
                           averaged_modified_duration=report["averaged_modified_duration"].map("{:.3f}".format))
    with pd.option_context("display.width", 200, "display.unicode.east_asian_width", True):
        print(report.to_string())
