"""Hedging attribution of the sample portfolio hedged with index futures: derivative
residuals, alpha, market timing and other return, without and with look-through, and the
portfolio's stocks looked through the futures."""
import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.context import analysis_context
from corvane.analysis.hedging.hedging import get_daily_hedging_attribution
from corvane.analysis.hedging.lookthru import equity_lookthru, get_derivatives_underlying_index
from corvane.namesets import AssetType
from corvane.utils.pandas_util import shift1_by_trading_date

from .common import format_table, pct, wrap

TITLE = "Hedging attribution"

# Share of the day's stock weight sold short in each index's futures: about 80% in all,
# the nearer contract carrying most of it.
HEDGE = {"000300.XSHG": (0.35, 0.15), "000905.XSHG": (0.20, 0.10)}


def hedged_portfolio(weights, index_map):
    """The portfolio's stocks and cash, moved onto their earning day, with short positions in
    the futures of both indexes; returns (weights, returns) as holding series."""
    kept = weights[weights.index.get_level_values("asset_type").isin([AssetType.STOCK, AssetType.CASH])]
    earning = shift1_by_trading_date(kept.index.levels[0])
    kept = kept.set_axis(kept.index.set_levels(earning, level="date"))
    stock_weight = kept.xs(AssetType.STOCK, level="asset_type").groupby(level="date").sum()

    hedges = []
    for index_id, shares in HEDGE.items():
        contracts = sorted(f for f, i in index_map.items() if i == index_id and tivorac.instruments(f).type == "Future")
        for future, share in zip(contracts, shares):
            index = pd.MultiIndex.from_arrays([stock_weight.index, [future] * len(stock_weight),
                                               [AssetType.FUTURES] * len(stock_weight)], names=kept.index.names)
            hedges.append(pd.Series(-share * stock_weight.values, index=index))
    hedged = pd.concat([kept] + hedges).sort_index().rename("weight")

    dates = hedged.index.get_level_values("date").unique()
    ids = hedged.index.get_level_values("order_book_id").unique()
    quotes = tivorac.get_price(list(ids), tivorac.get_previous_trading_date(dates[0]), dates[-1], fields="close")
    changes = quotes.ffill().pct_change()  # a day without a close counts from the last one, on every pandas
    day_returns = pd.Series(changes.to_numpy().ravel(),     # every (day, instrument) cell, day by day
                            index=pd.MultiIndex.from_product([changes.index, changes.columns]))
    pairs = pd.MultiIndex.from_arrays([hedged.index.get_level_values("date"),
                                       hedged.index.get_level_values("order_book_id")])
    returns = pd.Series(day_returns.reindex(pairs).fillna(0.0).values, index=hedged.index, name="return")
    return hedged, returns


SHORT = {"alpha_return": "alpha", "market_timing_return": "market timing", "other_return": "other"}
# The asset types the hedged portfolio keeps of the sample portfolio.
HEDGED_TYPES = (AssetType.STOCK, AssetType.CASH)
LEGEND = ("residual <future>: the future's weight times its return beyond its index's (the basis); "
          "alpha: the stocks' return and the futures' index return that offset each other (without "
          "look-through, the smaller side in full and the larger side in proportion); market timing: "
          "the rest of the larger side, the part of the index return left unhedged (with look-through "
          "it is all alpha); other: the holding return that neither explains (cash); total: the hedged "
          "portfolio's holding return, summed over the days.")


def period_lines(plain, through):
    """Period sums per column of both attributions, side by side."""
    rows = []
    for column in plain.columns:
        shown = SHORT.get(column, "residual " + column)
        rows.append([shown, pct(plain[column].sum()),
                     pct(through[column].sum()) if column in through.columns else ""])
    rows.append(None)
    rows.append(["total", pct(plain.sum().sum()), pct(through.sum().sum())])
    return format_table(["", "without look-through", "with look-through"], rows, [24, 21, 21])


def daily_lines(frame, futures, n):
    """The first days, residuals summed, in basis points."""
    parts = [("residuals", frame[futures].sum(axis=1))] + [(SHORT[c], frame[c]) for c in SHORT if c in frame.columns]
    parts.append(("holding", frame.sum(axis=1)))
    rows = [[day.date()] + ["%.2f" % (1e4 * values[day]) for _, values in parts] for day in frame.index[:n]]
    return format_table(["date"] + [name for name, _ in parts], rows, [10] + [13] * len(parts))


def run(ctx):
    checks = ctx.checks(TITLE)
    rows = ctx.market.instrument_rows()
    derivatives = list(rows.index[rows["type"].isin(["Future", "option"])])
    with analysis_context.do(4, name="hedging_attribution"):
        index_map = get_derivatives_underlying_index(derivatives)
        analysis_context.report_progress("underlying indexes")
        weights, returns = hedged_portfolio(ctx.weights, index_map)
        futures = sorted(f for f in index_map if f in weights.index.get_level_values("order_book_id"))
        # Only the held futures are decomposed (the options are not held, so they have no price).
        futures_map = {f: index_map[f] for f in futures}
        holding = (weights * returns).groupby(level="date").sum().rename("holding_return")
        dates = holding.index
        prices = tivorac.get_price(futures + sorted(set(futures_map.values())),
                                   tivorac.get_previous_trading_date(dates[0]), dates[-1], fields="close")
        plain = get_daily_hedging_attribution(weights, returns, prices, holding, futures_map, False)
        analysis_context.report_progress("attribution")
        through = get_daily_hedging_attribution(weights, returns, prices, holding, futures_map, True)
        analysis_context.report_progress("attribution with look-through")
        stocks = equity_lookthru(weights, futures_map)
        analysis_context.report_progress("equity look-through")

    left_out = ctx.weights[~ctx.weights.index.get_level_values("asset_type").isin(HEDGED_TYPES)]
    left_out_mean = left_out.groupby(level="date").sum().mean() if len(left_out) else 0.0
    kinds = sorted(set(left_out.index.get_level_values("asset_type")))
    for line in wrap("Portfolio: the sample portfolio of the header without its %s (%s of it on average), "
                     "which this section leaves out: its stocks and cash, moved onto their earning day and "
                     "hedged with short index futures of about %s of the stock weight."
                     % (" and ".join("%ss" % k for k in kinds) or "other holdings", pct(left_out_mean),
                        pct(sum(sum(shares) for shares in HEDGE.values())))):
        print(line)

    print("\nDerivatives mapped to their index (%d of the market's %d futures and options):"
          % (len(index_map), len(derivatives)))
    for derivative, index_id in index_map.items():
        print("  %-14s -> %s" % (derivative, index_id))
    others = [d for d in derivatives if d not in index_map]
    if others:
        for line in wrap("The other %d track no index (futures on other underlyings, options on anything "
                         "but an index future) and are left out: %s." % (len(others), ", ".join(others)), "  ", "    "):
            print(line)
    last = dates[-1]
    day = weights.xs(last, level="date")
    print("\nHedge on %s: stocks %s, cash %s; futures:"
          % (last.date(), pct(day.xs(AssetType.STOCK, level="asset_type").sum()),
             pct(day.xs(AssetType.CASH, level="asset_type").sum())))
    for line in wrap(", ".join("%s %s" % (f, pct(w)) for f, w in day.xs(AssetType.FUTURES, level="asset_type").items()),
                     "  "):
        print(line)

    print("\nPeriod sums over %d days (%s to %s)" % (len(dates), dates[0].date(), last.date()))
    print("\n".join(period_lines(plain, through)))
    for line in wrap(LEGEND, "  "):
        print(line)
    for title, frame in (("without", plain), ("with", through)):
        print("\nFirst days %s look-through, in basis points" % title)
        print("\n".join(daily_lines(frame, futures, 5)))
        checks.add("the period's holding return (%s look-through)" % title, holding.sum(),
                   [SHORT.get(c, "residual " + c) for c in frame.columns], list(frame.sum()))

    on_last = stocks.xs(last, level="date").droplevel("asset_type")
    top = on_last.reindex(on_last.abs().sort_values(ascending=False).index).head(10)
    direct = day.xs(AssetType.STOCK, level="asset_type")
    print("\nLargest look-through stock weights on %s (%d stocks, net %s)"
          % (last.date(), len(on_last), pct(on_last.sum())))
    rows = [[stock, pct(weight), pct(direct.get(stock, np.nan))] for stock, weight in top.items()]
    print("\n".join(format_table(["stock", "look-through", "held directly"], rows, [14, 14, 14])))
    print()
    for line in checks.lines():
        print(line)
