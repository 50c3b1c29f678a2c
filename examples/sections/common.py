"""Shared pieces of the report's sections: the sample portfolio, number formats and text
tables aligned by terminal width."""
import unicodedata

import numpy as np
import pandas as pd

import tivorac
from corvane.namesets import AssetType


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


# Every percentage of the report has this many decimals.
PCT_DIGITS = 2
# The report fits a terminal of this many columns.
REPORT_WIDTH = 80


def pct(value, digits=PCT_DIGITS):
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return "-"
    shown = round(100 * value, digits)
    return "%.*f%%" % (digits, shown if shown != 0 else 0.0)  # no "-0.00%"


def display_width(text):
    """Terminal cells of ``text``: wide and full-width characters (CJK) take two."""
    return sum(2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1 for ch in str(text))


def pad(text, width, align="<"):
    """``text`` padded with spaces to ``width`` terminal cells, left ("<") or right (">")."""
    text = str(text)
    fill = " " * max(width - display_width(text), 0)
    return text + fill if align == "<" else fill + text


def format_table(headers, rows, widths):
    """Lines of a table: the first column left-aligned, the others right-aligned, each of
    ``widths`` terminal cells, one space between columns; ``None`` in ``rows`` draws a rule."""
    def line(cells):
        return " ".join(pad(c, w, "<" if i == 0 else ">") for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    rule = "-" * (sum(widths) + len(widths) - 1)
    return [line(headers), rule] + [rule if r is None else line(r) for r in rows]


def heading(text, char="="):
    return [char * REPORT_WIDTH, text, char * REPORT_WIDTH]


def sample_evenly(points, n):
    """``n`` points spread over the whole list, always with its first and last point."""
    if n <= 0 or not points:
        return []
    if n >= len(points):
        return list(points)
    if n == 1:
        return [points[-1]]
    at = sorted(set(int(round(i * (len(points) - 1) / (n - 1))) for i in range(n)))
    return [points[i] for i in at]
