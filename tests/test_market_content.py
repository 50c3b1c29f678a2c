"""A user's market whose content does not hang together is refused as it is loaded: one line
naming the file, the line, the column and the value, and the report stops with exit code 2.
Each case is a copy of the saved small sample market carrying one fault that real data carry."""
import os
import re
import shutil
import sys

import numpy as np
import pandas as pd
import pytest

import tivorac
from tivorac import content
from tivorac.checks import check_tables

from helpers import market_rows, write_market_rows

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")
sys.path.insert(0, EXAMPLES)

import report  # noqa: E402


@pytest.fixture(scope="session")
def saved_sample(tmp_path_factory):
    folder = tmp_path_factory.mktemp("content") / "market"
    tivorac.save_market(tivorac.use_sample_market("small"), str(folder))
    return folder



def _line_of(rows, **cells):
    """The line (the header is line 1) of the first row holding ``cells``."""
    head = rows[0]
    return next(k + 1 for k, r in enumerate(rows) if k and all(r[head.index(c)] == v for c, v in cells.items()))


def _each(column, change, keep=lambda row, head: True):
    """An edit applying ``change`` to ``column`` of every row that ``keep`` keeps; the line
    named is that of the first row changed."""
    def edit(rows):
        head = rows[0]
        first = None
        for k, row in enumerate(rows[1:], start=2):
            if keep(row, head) and row[head.index(column)] != "<NA>":
                row[head.index(column)] = change(row[head.index(column)])
                first = first or k
        return rows, first
    return edit


def _cell(column, value, **where):
    def edit(rows):
        line = _line_of(rows, **where)
        rows[line - 1][rows[0].index(column)] = value(rows[line - 1][rows[0].index(column)]) \
            if callable(value) else value
        return rows, line
    return edit


def _drop_day(day):
    def edit(rows):
        line = _line_of(rows, date=day)
        return rows[:line - 1] + rows[line:], line   # the next day's row takes its line
    return edit


def _appended(**changes):
    """An edit appending a copy of the stock's quote of 2024-01-12 with ``changes``."""
    def edit(rows):
        head = rows[0]
        row = list(rows[_line_of(rows, date="2024-01-12", order_book_id="000001.XSHE") - 1])
        for column, value in changes.items():
            row[head.index(column)] = value
        return rows + [row], len(rows) + 1
    return edit


def _suffix(text):
    return text.replace(".XSHE", ".SZ").replace(".XSHG", ".SH")


def _is_stock(row, head):
    return row[head.index("order_book_id")].endswith((".XSHE", ".XSHG")) \
        and not row[head.index("order_book_id")].startswith(("000300", "000905", "0009"))


STOCK = "000001.XSHE"
CONTENT_FAULTS = {
    "returns in percent": (
        "quotes", _each("return", lambda v: repr(float(v) * 100), lambda r, h: r[h.index("order_book_id")] == STOCK),
        r'quotes.csv, line {n}, column "return": "[-0-9.e]+" does not agree with the closes: 000001.XSHE closed at '),
    "one glitched return": (
        "quotes", _cell("return", lambda v: repr(float(v) + 0.5), date="2024-01-10", order_book_id=STOCK),
        r'quotes.csv, line {n}, column "return": "[-0-9.e]+" does not agree with the closes: 000001.XSHE closed at '
        r'[0-9.]+ on 2024-01-10 after [0-9.]+, a return of'),
    "a close of 0": (
        "quotes", _cell("close", "0", date="2024-01-10", order_book_id=STOCK),
        r'quotes.csv, line {n}, column "close": "0.0" is not above 0: a close is a price \(of 000001.XSHE on '
        r'2024-01-10\)'),
    "a negative close": (
        "quotes", _cell("close", lambda v: "-" + v, date="2024-01-10", order_book_id=STOCK),
        r'quotes.csv, line {n}, column "close": "-[0-9.]+" is not above 0'),
    "weights in percent": (
        "index_weights", _each("weight", lambda v: repr(float(v) * 100)),
        r'index_weights.csv, line {n}, column "weight": "[0-9.e-]+" and the \d+ other weights of \S+ on '
        r'\S+ add up to 100(\.0+\d*)?, not 1 \(within 0.001\): weights are fractions of the index, not per cent'),
    "a negative weight": (
        "index_weights", _cell("weight", lambda v: "-" + v, date="2024-01-10", index_id="000300.XSHG"),
        r'index_weights.csv, line {n}, column "weight": "-[0-9.e-]+" is negative: the weight of \S+ in '
        r'000300.XSHG on 2024-01-10 is a share of the index'),
    "weights short of 1": (
        "index_weights", _cell("weight", "0", date="2024-01-10", index_id="000300.XSHG"),
        r'index_weights.csv, line {n}, column "weight": "0.0" and the \d+ other weights of 000300.XSHG on '
        r'2024-01-10 add up to 0.9\d+, not 1'),
    "a missing exchange day": (
        "calendar", _drop_day("2024-01-10"),
        r'calendar.csv, line {n}, column "date": 2024-01-11 comes after 2024-01-09: the calendar lacks '
        r'2024-01-10; it needs one row for every calendar day from its first \(2023-12-25\) to its last'),
    "a Saturday quote": (
        "quotes", _appended(date="2024-01-13"),
        r'quotes.csv, line {n}, column "date": 2024-01-13 is no exchange day in calendar.csv \(a Saturday\); '
        r'000001.XSHE is quoted on exchange days only'),
    "a quote outside the calendar": (
        "quotes", _appended(date="2025-01-06"),
        r'quotes.csv, line {n}, column "date": 2025-01-06 is not a day of calendar.csv, which runs from '
        r'2023-12-25 to 2024-04-03'),
    "vendor suffixes in stock_industries": (
        "stock_industries", _each("order_book_id", _suffix),
        r'stock_industries.csv, line {n}, column "order_book_id": "\d{{6}}.(SZ|SH)" is not an id of instruments.csv '
        r'or funds.csv; every id must be one of theirs, written alike \(no vendor suffix\)'),
    "an unknown id in the quotes": (
        "quotes", _appended(order_book_id="000001.SZ"),
        r'quotes.csv, line {n}, column "order_book_id": "000001.SZ" is not an id of instruments.csv'),
    "an unknown index in the weights": (
        "index_weights", _cell("index_id", "000300.SH", date="2024-01-10", index_id="000300.XSHG"),
        r'index_weights.csv, line {n}, column "index_id": "000300.SH" is not an id'),
}


@pytest.mark.parametrize("case", list(CONTENT_FAULTS))
def test_a_market_whose_content_does_not_hang_together_is_refused(saved_sample, tmp_path, case, capsys,
                                                                 monkeypatch):
    table, edit, expected = CONTENT_FAULTS[case]
    folder = tmp_path / "market"
    shutil.copytree(saved_sample, folder)
    rows, line = edit(market_rows(folder, table))
    write_market_rows(folder, table, rows)
    pattern = expected.format(n=line)
    with pytest.raises(ValueError) as info:
        tivorac.load_market(str(folder))
    message = str(info.value)
    assert re.search(pattern, message), message
    assert "\n" not in message and str(folder) in message
    # the report stops before any section, with the loader's line, signed as the user typed it
    monkeypatch.setenv(report.COMMAND_VARIABLE, "example.sh")
    assert report.main(["--market", str(folder), "--only", "hedging"]) == 2
    out, err = capsys.readouterr()
    errors = [e for e in err.splitlines() if not re.match(r"^ *\d+\.\d s  ", e)]
    assert out == "" and len(errors) == 1, err
    assert errors[0].startswith("example.sh: error: argument --market: ") and re.search(pattern, errors[0])


def test_vendor_rounding_passes_and_the_rules_hold_for_tables_in_memory():
    """Closes rounded to the cent with returns of the unrounded prices, and index weights
    rounded to 1e-5, are what vendors deliver: they load. The same rules refuse a fault in
    tables held in memory, naming the table and row."""
    market = tivorac.current_market()
    tables = dict(market.tables)
    quotes = tables["quotes"].copy()
    bonds = market.tables["instruments"].query("type == 'Bond'")["order_book_id"]
    stocks = market.tables["instruments"].query("type == 'CS'")["order_book_id"]
    cents = quotes["order_book_id"].isin(stocks)
    others = ~cents & ~quotes["order_book_id"].isin(bonds)
    quotes.loc[cents, "close"] = quotes.loc[cents, "close"].round(2)     # to the cent
    quotes.loc[others, "close"] = quotes.loc[others, "close"].round(4)   # a net value's 4 decimals
    quotes["return"] = quotes["return"].round(6)
    weights = tables["index_weights"].copy()
    weights["weight"] = weights["weight"].round(5)
    tables.update(quotes=quotes, index_weights=weights)
    check_tables(tables)

    at = quotes.index[(quotes["order_book_id"] == STOCK) & (quotes["date"] == "2024-01-10")][0]
    glitched = quotes.copy()
    glitched.loc[at, "return"] += 0.01   # one per cent off: far beyond a cent's rounding
    with pytest.raises(ValueError, match=r'^table quotes, row %d, column "return": .* does not agree' % at):
        check_tables(dict(tables, quotes=glitched))
    calendar = tables["calendar"].drop(index=10)
    with pytest.raises(ValueError, match=r'^table calendar, row 10, column "date": .* the calendar lacks'):
        check_tables(dict(tables, calendar=calendar))


def test_the_tolerances_are_those_the_layout_states():
    text = open(os.path.join(os.path.dirname(tivorac.__file__), "MARKET_LAYOUT.md"), encoding="utf-8").read()
    assert content.RETURN_TOLERANCE == 5e-6 and "5e-6" in text
    assert content.WEIGHT_SUM_TOLERANCE == 1e-3 and "0.001" in text
    assert content.LEAST_PRICE_DECIMALS == 2 and "a cent" in text
