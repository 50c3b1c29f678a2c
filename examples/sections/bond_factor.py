"""Bond factor attribution of about 30 bonds of every kind against "CBA00101.INDX" over the
year, with leverage 1.2: the factor tree, the sector-then-rating spread tree, the key-rate table
and the bonds with the smallest and largest mean weight."""
import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.bond_factor.attribution import multiperiod_bond_factor_attribution

from .common import AnnouncedScope, format_table, num, pct, wrap

TITLE = "Bond factor attribution"
BENCHMARK = "CBA00101.INDX"
LEVERAGE = 1.2
# The label of the spread tree's total node.
TOTAL_NODE = "汇总"
SIDES = ("portfolio", "benchmark", "active")


def holding(market, n=30, seed=11):
    """Weights at each bond close: index members first, then other bonds; targets reset
    monthly, drifting with the bonds' returns in between."""
    rng = np.random.default_rng(seed)
    weights = market.tables["index_weights"]
    members = sorted(weights.loc[weights["index_id"] == BENCHMARK, "order_book_id"].unique())
    if not members:
        raise ValueError("the market has no constituent weights of %s" % BENCHMARK)
    others = [b for b in market.tables["bonds"]["order_book_id"] if b not in members]
    bonds = list(rng.choice(members, min(8, len(members)), replace=False))
    bonds += list(rng.choice(others, min(n - len(bonds), len(others)), replace=False))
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
    cells = pd.Series(frame.to_numpy().ravel(), index=pd.MultiIndex.from_product([frame.index, frame.columns]))
    series = cells[cells > 0].reorder_levels(["order_book_id", "date"]).sort_index()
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
        rows.append([node["factor"]] + [pct(node[side]) for side in SIDES])
        for child in node.get("children", []):
            rows.append(["  " + child["factor"]] + [pct(child[side]) for side in SIDES])
    return format_table(["factor"] + list(SIDES), rows, [26, 10, 10, 10])


def spread_totals(result):
    """The spread tree's total node with its allocation and selection, which the node leaves
    out: the active figures of the factor tree's two spread children."""
    tree = {c["factor"]: c for n in result["bond_factor_attribution"] for c in n.get("children", [])}
    totals = {}
    for node in result["spread_return_attribution"]["sector_credit"]:
        if node["classification"] == TOTAL_NODE:
            totals = dict(node)
            for key, factor in (("allocation_return", "allocation_spread_return"),
                                ("selection_return", "selection_spread_return")):
                if totals.get(key) is None and factor in tree:
                    totals[key] = tree[factor]["active"]
    return totals


def spread_lines(nodes, totals):
    keys = ["portfolio_weight", "benchmark_weight", "allocation_return", "selection_return", "active_return"]
    rows = []
    for node in nodes:
        label = node["classification"]
        if label == TOTAL_NODE:
            rows.append(None)
            node, label = totals or node, "total"   # the tree's "汇总" row, in the report's words
        rows.append([label] + [pct(node[k]) for k in keys])
        for child in node.get("children", []):
            rows.append(["  " + child["classification"]] + [pct(child[k]) for k in keys])
    return format_table(["sector-rating", "Port wt", "Bench wt", "Alloc", "Select", "Active"], rows,
                        [20, 9, 9, 9, 9, 9])


def check(checks, result):
    nodes = {n["factor"]: n for n in result["bond_factor_attribution"]}
    children = {n["factor"]: [c["factor"] for c in n.get("children", [])] for n in nodes.values()}
    values = {c["factor"]: c for n in nodes.values() for c in n.get("children", [])}
    values.update(nodes)
    parts = [f for f in nodes if f != "holding_return"]
    for side in SIDES:
        checks.add("holding_return (%s)" % side, nodes["holding_return"][side], parts,
                   [nodes[f][side] for f in parts])
        for total, named in children.items():
            if named and all(values[c][side] is not None for c in named):
                checks.add("%s (%s)" % (total, side), nodes[total][side], named, [values[c][side] for c in named])
    krd = result["krd_attribution"]["krd_return"]
    checks.add("duration_return (portfolio)", values["duration_return"]["portfolio"], ["the key-rate returns"],
               [sum(krd.values())])

    bonds = result["bond_factor_individual_attribution"]
    for factor in ("holding_return", "spread_return", "interest_rate_return"):
        if bonds and factor in nodes:
            checks.add("%s (portfolio)" % factor, nodes[factor]["portfolio"], ["the bonds' %s" % factor],
                       [sum(b[factor] for b in bonds)])

    def spread(node):
        if node.get("allocation_return") is not None and node.get("selection_return") is not None:
            checks.add("Active of %s" % node["classification"], node["active_return"], ["Alloc", "Select"],
                       [node["allocation_return"], node["selection_return"]])
        below = node.get("children", [])
        if below:
            checks.add("Active of %s" % node["classification"], node["active_return"],
                       ["its ratings"], [sum(c["active_return"] for c in below)])
        for child in below:
            spread(child)

    tree = result["spread_return_attribution"]["sector_credit"]
    sectors = [n for n in tree if n["classification"] != TOTAL_NODE]
    for node in sectors:
        spread(node)
    totals = spread_totals(result)
    if totals:
        for key, name in (("allocation_return", "Alloc"), ("selection_return", "Select"), ("active_return", "Active")):
            if totals.get(key) is not None:
                checks.add("%s of the total" % name, totals[key], ["the sectors"], [sum(n[key] for n in sectors)])
        if totals.get("allocation_return") is not None and totals.get("selection_return") is not None:
            checks.add("Active of the total", totals["active_return"], ["Alloc", "Select"],
                       [totals["allocation_return"], totals["selection_return"]])


def run(ctx):
    checks = ctx.checks(TITLE)
    market = ctx.market
    weights, frame = holding(market)
    returns = portfolio_returns(frame, market)
    members = set(market.tables["index_weights"].query("index_id == @BENCHMARK")["order_book_id"])
    held = weights.index.get_level_values("order_book_id").unique()
    for line in wrap("Portfolio: this section's own bond portfolio, not the sample portfolio of the header: "
                     "%d bonds (%d of them in %s), %s to %s, leverage %.1f"
                     % (len(held), len(members.intersection(held)), BENCHMARK, returns.index[0].date(),
                        returns.index[-1].date(), LEVERAGE)):
        print(line)
    # The entry runs inside this scope and reports its steps to it.
    with AnnouncedScope(ctx, 4, "bond factor attribution"):
        result = multiperiod_bond_factor_attribution(weights, returns, BENCHMARK, leverage_ratio=LEVERAGE)

    tree = result["bond_factor_attribution"]
    print("\nFactor tree (linked over the period; compounded portfolio return %s)" % pct(np.prod(1 + returns) - 1))
    for line in factor_lines(tree):
        print(line)

    print("\nSpread return by sector, then rating")
    for line in spread_lines(result["spread_return_attribution"]["sector_credit"], spread_totals(result)):
        print(line)
    for line in wrap("Port wt, Bench wt: mean weights over the period (the portfolio's with its leverage "
                     "of %.1f, so above 100%% in all); Alloc, Select: linked allocation and selection of "
                     "the spread return; Active = Alloc + Select." % LEVERAGE, "  "):
        print(line)

    krd = result["krd_attribution"]
    print("\nKey rates: mean duration and linked return")
    for line in format_table(["", *krd["krd_duration"]],
                             [["duration", *(num(v) for v in krd["krd_duration"].values())],
                              ["return", *(pct(v) for v in krd["krd_return"].values())]],
                             [8] + [8] * len(krd["krd_duration"])):
        print(line)

    records = result["bond_factor_individual_attribution"]
    print("\nBonds by mean weight (five smallest, five largest)")

    def cells(r):
        return [r["symbol"], pct(r["weight"]), pct(r["holding_return"]), pct(r["spread_return"]),
                pct(r["interest_rate_return"])]

    rows = [cells(r) for r in records[:5]] + [None] + [cells(r) for r in records[-5:]]
    for line in format_table(["bond", "weight", "holding", "spread", "rate"], rows, [16, 9, 9, 9, 9]):
        print(line)
    for line in wrap("weight: mean weight (with the leverage); holding, spread, rate: the bond's part of "
                     "the portfolio's holding_return, spread_return and interest_rate_return of the factor "
                     "tree (all %d bonds' parts add up to them)." % len(records), "  "):
        print(line)
    check(checks, result)
    print()
    for line in checks.lines():
        print(line)
