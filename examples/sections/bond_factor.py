"""Bond factor attribution of about 30 bonds of every kind against "CBA00101.INDX" over the
year, with leverage 1.2: the factor tree, the sector-then-rating spread tree, the key-rate table
and the bonds with the smallest and largest mean weight."""
import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.bond_factor.attribution import multiperiod_bond_factor_attribution
from corvane.analysis.context import analysis_context

from .common import format_table, pct

TITLE = "Bond factor attribution"
BENCHMARK = "CBA00101.INDX"
LEVERAGE = 1.2
FACTORS = {"holding_return": "持有收益", "interest_rate_return": "利率收益", "duration_return": "久期",
           "convexity_return": "凸性", "higher_order_return": "高阶", "coupon_return": "票息收益",
           "carry_return": "骑乘收益", "spread_return": "利差收益", "selection_spread_return": "选券",
           "allocation_spread_return": "配置", "residual_return": "残差"}


def holding(market, n=30, seed=11):
    """Weights at each bond close: index members first, then bonds of every planted kind; targets
    reset monthly, drifting with the bonds' returns in between."""
    rng = np.random.default_rng(seed)
    weights = market.tables["index_weights"]
    members = sorted(weights.loc[weights["index_id"] == BENCHMARK, "order_book_id"].unique())
    others = [b for b in market.tables["bonds"]["order_book_id"] if b not in members]
    bonds = list(rng.choice(members, min(8, len(members)), replace=False))
    bonds += list(rng.choice(others, n - len(bonds), replace=False))
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(market.start, market.end)[:-1], name="date")
    returns = market.quote_matrix("return").reindex(index=days, columns=bonds).fillna(0.0).to_numpy()
    valued = market.quote_matrix("close").reindex(index=days, columns=bonds).notna().to_numpy()
    held = np.zeros((len(days), len(bonds)))
    month = days.to_period("M")
    for t in range(len(days)):
        if t == 0 or month[t] != month[t - 1]:
            held[t] = rng.dirichlet(np.ones(len(bonds)))
        else:
            held[t] = held[t - 1] * (1 + returns[t])
        held[t] = np.where(valued[t], held[t], 0.0)
        held[t] /= held[t].sum()
    frame = pd.DataFrame(held, index=days, columns=pd.Index(bonds, name="order_book_id"))
    series = frame.where(frame > 0).stack().reorder_levels(["order_book_id", "date"]).sort_index()
    return series.rename("weight"), frame


def portfolio_returns(frame, market):
    """Each analysis day's return: the previous close's weights times the bonds' returns, levered."""
    closes = frame.index
    dates = pd.DatetimeIndex(tivorac.bond.get_trading_dates(closes[1], closes[-1]))
    previous = pd.DatetimeIndex([tivorac.bond.get_previous_trading_date(d) for d in dates])
    r = market.quote_matrix("return").reindex(index=dates, columns=frame.columns).fillna(0.0).to_numpy()
    return pd.Series(LEVERAGE * (frame.reindex(previous).fillna(0.0).to_numpy() * r).sum(axis=1), index=dates)


def factor_lines(tree):
    rows = []
    for node in tree:
        rows.append([FACTORS[node["factor"]], pct(node["portfolio"]), pct(node["benchmark"]), pct(node["active"])])
        for child in node.get("children", []):
            rows.append(["  " + FACTORS[child["factor"]], pct(child["portfolio"]), pct(child["benchmark"]),
                         pct(child["active"])])
    return format_table(["因子", "组合", "基准", "超额"], rows, [16, 10, 10, 10])


def spread_lines(nodes):
    rows = []
    for node in nodes:
        rows.append([node["classification"], pct(node["portfolio_weight"], 1), pct(node["benchmark_weight"], 1),
                     pct(node["allocation_return"], 3), pct(node["selection_return"], 3),
                     pct(node["active_return"], 3)])
        for child in node.get("children", []):
            rows.append(["  " + child["classification"], pct(child["portfolio_weight"], 1),
                         pct(child["benchmark_weight"], 1), pct(child["allocation_return"], 3),
                         pct(child["selection_return"], 3), pct(child["active_return"], 3)])
    return format_table(["行业-评级", "组合权重", "基准权重", "配置", "选券", "超额"], rows, [16, 9, 9, 9, 9, 9])


def run(ctx):
    market = ctx.market
    weights, frame = holding(market)
    returns = portfolio_returns(frame, market)
    members = set(market.tables["index_weights"].query("index_id == @BENCHMARK")["order_book_id"])
    held = weights.index.get_level_values("order_book_id").unique()
    print("%d bonds (%d in %s), %s .. %s, leverage %.1f, cache off"
          % (len(held), len(members.intersection(held)), BENCHMARK, returns.index[0].date(),
             returns.index[-1].date(), LEVERAGE))
    shown = analysis_context.show_progress
    analysis_context.show_progress = True
    try:
        result = multiperiod_bond_factor_attribution(weights, returns, BENCHMARK, leverage_ratio=LEVERAGE)
    finally:
        analysis_context.show_progress = shown

    tree = result["bond_factor_attribution"]
    print("\nFactor tree (linked over the period; compounded portfolio return %s)" % pct(np.prod(1 + returns) - 1))
    for line in factor_lines(tree):
        print(line)
    nodes = {n["factor"]: n for n in tree}
    parts = sum(nodes[f]["portfolio"] for f in ("coupon_return", "carry_return", "interest_rate_return",
                                                 "spread_return", "residual_return"))
    print("票息 + 骑乘 + 利率 + 利差 + 残差 = %s (持有收益 %s)" % (pct(parts, 4), pct(nodes["holding_return"]["portfolio"], 4)))
    rate = nodes["interest_rate_return"]
    print("久期 + 凸性 + 高阶 = %s (利率收益 %s)" % (pct(sum(c["portfolio"] for c in rate["children"]), 4),
                                              pct(rate["portfolio"], 4)))

    print("\nSpread return by sector, then rating")
    for line in spread_lines(result["spread_return_attribution"]["sector_credit"]):
        print(line)

    krd = result["krd_attribution"]
    print("\nKey rates: mean duration and linked return")
    for line in format_table(["", *krd["krd_duration"]],
                             [["久期", *("%.2f" % v for v in krd["krd_duration"].values())],
                              ["收益", *(pct(v, 3) for v in krd["krd_return"].values())]],
                             [6] + [7] * len(krd["krd_duration"])):
        print(line)

    records = result["bond_factor_individual_attribution"]
    print("\nBonds by mean weight (five smallest, five largest)")
    rows = [[r["symbol"], pct(r["weight"], 1), pct(r["holding_return"], 3), pct(r["spread_return"], 3),
             pct(r["interest_rate_return"], 3)] for r in records[:5]] + [None] + \
           [[r["symbol"], pct(r["weight"], 1), pct(r["holding_return"], 3), pct(r["spread_return"], 3),
             pct(r["interest_rate_return"], 3)] for r in records[-5:]]
    for line in format_table(["债券", "平均权重", "持有收益", "利差收益", "利率收益"], rows, [16, 9, 9, 9, 9]):
        print(line)
