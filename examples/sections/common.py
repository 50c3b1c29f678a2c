"""Shared pieces of the report's sections: the run's context (progress lines, additive
checks), the sample portfolio, number formats and text tables aligned by terminal width."""
import sys
import unicodedata

import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.context import ProgressScope, analysis_context
from corvane.namesets import AssetType


# The index among whose constituents the sample portfolio picks most of its stocks.
PORTFOLIO_INDEX = "000300.XSHG"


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
    members = weights.loc[weights["index_id"] == PORTFOLIO_INDEX, "order_book_id"].unique()
    if not len(members) or not len(days):
        raise ValueError("the sample portfolio picks its stocks among the constituents of %s, and "
                         "the market has none" % PORTFOLIO_INDEX)
    stocks_all = market.tables["instruments"].query("type == 'CS' and asset_type == 'stock'")["order_book_id"]
    outside = np.setdiff1d(stocks_all, members)
    n_outside = min(len(outside), n_stocks // 6)
    stocks = list(rng.choice(members, min(n_stocks - n_outside, len(members)), replace=False))
    stocks += list(rng.choice(outside, n_outside, replace=False))
    listed = market.tables["bonds"]["order_book_id"]
    bonds = list(rng.choice(listed, min(n_bonds, len(listed)), replace=False))
    ids = stocks + bonds + ["CNY"]
    types = [AssetType.STOCK] * len(stocks) + [AssetType.BOND] * len(bonds) + [AssetType.CASH]

    returns = market.quote_matrix("return").reindex(index=days, columns=ids).fillna(0.0).to_numpy()
    month = days.to_period("M")
    target = None
    held = np.empty((len(days), len(ids)))
    for t in range(len(days)):
        if t == 0 or month[t] != month[t - 1]:
            target = np.concatenate([(0.70 if bonds else 0.92) * rng.dirichlet(np.ones(len(stocks))),
                                     0.22 * rng.dirichlet(np.ones(len(bonds))) if bonds else [], [0.08]])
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
# A sum of parts adds up to its total when the two differ by less than half the report's last
# digit of a percentage: any gap the report names is visible at that precision.
TOLERANCE = 0.5 * 10 ** -(PCT_DIGITS + 2)


def pct(value, digits=PCT_DIGITS):
    if value is None or (isinstance(value, float) and np.isnan(value)):
        return "-"
    shown = round(100 * value, digits)
    return "%.*f%%" % (digits, shown if shown != 0 else 0.0)  # no "-0.00%"


def num(value, digits=2):
    """A plain number (durations, exposures, prices) with ``digits`` decimals."""
    if value is None or pd.isna(value):
        return "-"
    shown = round(float(value), digits)
    return "%.*f" % (digits, shown if shown != 0 else 0.0)


def display_width(text):
    """Terminal cells of ``text``: wide and full-width characters (CJK) take two."""
    return sum(2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1 for ch in str(text))


def pad(text, width, align="<"):
    """``text`` padded with spaces to ``width`` terminal cells: left ("<"), right (">") or
    centred ("^")."""
    text = str(text)
    fill = max(width - display_width(text), 0)
    if align == "^":
        return " " * (fill // 2) + text + " " * (fill - fill // 2)
    return text + " " * fill if align == "<" else " " * fill + text


def format_table(headers, rows, widths):
    """Lines of a table: the first column left-aligned, the others right-aligned, each of
    ``widths`` terminal cells, one space between columns; ``None`` in ``rows`` draws a rule.
    ``headers`` may be one row of texts or a list of such rows."""
    def line(cells):
        return " ".join(pad(c, w, "<" if i == 0 else ">") for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    header_rows = headers if headers and isinstance(headers[0], (list, tuple)) else [headers]
    rule = "-" * (sum(widths) + len(widths) - 1)
    return [line(h) for h in header_rows] + [rule] + [rule if r is None else line(r) for r in rows]


def split_cells(text, width, next_width=None):
    """``text`` in pieces of at most ``width`` terminal cells (``next_width`` after the first),
    broken after the last space or "、" that keeps a piece within the width (and neither
    leaves a scrap of a piece nor a rest that takes two more lines where one would do), else
    between two characters."""
    pieces, text = [], str(text)
    while display_width(text) > width:
        cut, cells = 0, 0
        for i, ch in enumerate(text):
            cells += display_width(ch)
            if cells > width:
                break
            cut = i + 1
        rest_width = width if next_width is None else next_width
        breaks = [i + 1 for i in range(cut) if text[i] in " 、"]
        fitting = [b for b in breaks if display_width(text[b:].lstrip()) <= rest_width]
        if fitting:
            cut = fitting[-1]
        elif breaks and breaks[-1] > cut // 3:
            cut = breaks[-1]
        pieces.append(text[:max(cut, 1)].rstrip())
        text = text[max(cut, 1):].lstrip()
        width = rest_width
    return pieces + [text]


def fold_first_column(rows, width, hang="  "):
    """``rows`` with each first cell wider than ``width`` cells folded: its first piece keeps
    the row's figures, the rest follow on rows of their own, indented by ``hang``."""
    folded = []
    for row in rows:
        if row is None or display_width(row[0]) <= width:
            folded.append(row)
            continue
        first, *rest = split_cells(row[0], width, max(width - len(hang), 1))
        folded.append([first] + list(row[1:]))
        folded += [[hang + piece] + [""] * (len(row) - 1) for piece in rest]
    return folded


def fitted_widths(headers, rows, minimum):
    """Column widths of a table: each at least ``minimum`` (one number or one per column) and
    as wide as its widest cell or header."""
    cells = [headers] + [r for r in rows if r is not None]
    count = len(headers)
    least = minimum if isinstance(minimum, (list, tuple)) else [minimum] * count
    return [max([least[i]] + [display_width(str(r[i])) for r in cells if i < len(r)]) for i in range(count)]


def wrap(text, indent="", hang=None, width=REPORT_WIDTH):
    """``text`` as lines of at most ``width`` terminal cells: the first starts with ``indent``,
    the others with ``hang`` (``indent`` when not given); words are never split."""
    hang = indent if hang is None else hang
    lines, current = [], ""
    for word in text.split():
        candidate = current + " " + word if current else (hang if lines else indent) + word
        if current and display_width(candidate) > width:
            lines.append(current)
            current = hang + word
        else:
            current = candidate
    if current:
        lines.append(current)
    return lines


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


# ---------------------------------------------------------------- the run's context
def say(text):
    """One progress line on stderr, written at once."""
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


class Checks:
    """The additive checks of one section: each names a total and its parts, and the check
    holds when the parts add up to the total (to within ``TOLERANCE``)."""

    def __init__(self, section):
        self.section = section
        self.count = 0
        self.gaps = []

    def add(self, total_name, total, part_names, parts):
        """Check that ``parts`` (values, named by ``part_names``) add up to ``total``."""
        self.count += 1
        found = float(np.nansum([float(p) for p in parts]))
        gap = found - float(total)
        if not abs(gap) < TOLERANCE:
            self.gaps.append("%s is %s, but %s give %s (gap %s)."
                             % (total_name, pct(total), " + ".join(part_names), pct(found), pct(gap)))

    def lines(self):
        """The checks' outcome in words, for the end of the section."""
        if not self.count:
            return []
        if not self.gaps:
            return wrap("Check: the parts add up to their totals (%d sums, each to within %s)."
                        % (self.count, pct(TOLERANCE, PCT_DIGITS + 1)))
        lines = wrap("Check: %d of %d sums do not add up:" % (len(self.gaps), self.count))
        for gap in self.gaps:
            lines += wrap(gap, "- ", "  ")
        return lines


class Context:
    """What a section's ``run(ctx)`` reads: the parsed options (``args``), the market in use
    (``market``), the shared sample portfolio (``weights``, made on first use); ``say(text)``
    writes a progress line (named by the running section) and ``checks(section)`` opens a
    section's additive checks."""

    def __init__(self, market=None, weights=None, args=None, progress=None):
        self.args = args
        self.section = None  # the name of the running section, which its progress lines start with
        self.market = market if market is not None else tivorac.current_market()
        self._weights = weights
        self._progress = progress
        self.all_checks = []

    @property
    def weights(self):
        if self._weights is None:
            self._weights = sample_portfolio()
        return self._weights

    def say(self, text):
        if self._progress is not None:
            self._progress("[%s] %s" % (self.section, text) if self.section else text)

    def checks(self, section):
        checks = Checks(section)
        self.all_checks.append(checks)
        return checks


class AnnouncedScope(ProgressScope):
    """A progress scope of the analysis context whose steps each become a progress line: an
    entry that runs inside it reports its steps here instead of opening its own scope."""

    def __init__(self, ctx, count, name):
        super().__init__(analysis_context, count, name, None)
        self.ctx = ctx

    def advance(self, text):
        super().advance(text)
        self.ctx.say("    %s, step %d of %d: %s" % (self.name, len(self.steps), self.count, text))
