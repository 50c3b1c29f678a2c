"""Reading and checking a market's tables against the layout of ``MARKET_LAYOUT.md``.

``read_table`` reads one CSV file of a market folder into a typed table and refuses
what the layout does not allow, with one short ``ValueError`` naming the file, the line,
the column and the value; ``check_tables`` applies the same rules to tables held in
memory (the sample market's generator, a market built in code).

The rules, table by table (``LAYOUT``): the kind of each column (date, number, text, or
flag), the columns whose values together identify a row (no two rows may share them),
the columns where a missing value has a meaning the layout defines (everywhere else a
value is required), and the columns that hold one of a few given texts. On top of these,
the quotes hang together: a day without a close is a listed suspension or a day outside
the instrument's listing, and a return is missing only where there is no previous close
to measure it from.
"""

import csv
import os
import re
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence

import numpy as np
import pandas as pd

from . import files
from .layout import (BOOL_COLUMNS, DATE_COLUMNS, DATE_DTYPE, OPTIONAL_COLUMNS, REQUIRED_TABLES, STYLE_FACTORS, TABLES,
                     TEXT_COLUMNS, absent_columns, empty_table)

DATE, NUMBER, TEXT, FLAG = "date", "number", "text", "flag"

# What stands for a missing value in a CSV cell, by kind of column. ``<NA>`` is what
# ``save_market`` writes; an empty cell and ``nan`` are what other writers produce.
_MISSING_NUMBER = ["", "<NA>", "nan", "NaN", "NAN"]
_MISSING_DATE = {"", "<NA>", "NaT", "nan", "NaN"}
_MISSING_TEXT = {"", "<NA>"}
# Text columns of ``instruments`` where an empty text is an attribute holding "".
_EMPTY_TEXT_IS_VALUE = {"instruments": ("industry_name", "product", "underlying_order_book_id")}
_FLAG_VALUES = {"true": True, "false": False, "1": True, "0": False, "yes": True, "no": False,
                "1.0": True, "0.0": False}
# UTF-8, with or without the byte-order mark that spreadsheet programs write
_ENCODING = "utf-8-sig"
# Numbers read back exactly as written: pandas before 3.1 parses so only when asked (its own
# Python-backed parser), from 3.1 on by default (and it deprecates the option).
_ROUND_TRIP = ({"float_precision": "round_trip"}
               if tuple(int(p) for p in pd.__version__.split(".")[:2]) < (3, 1) else {})
_ISO_DAY = re.compile(r"\d{4}-\d{2}-\d{2}")
_NUMBER = re.compile(r"\s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*")


class Rules(NamedTuple):
    keys: Sequence[str]
    may_be_missing: Sequence[str] = ()
    values: Dict[str, Sequence[str]] = {}


# The record types of ``instruments`` and the asset types (``corvane.namesets.AssetType``).
INSTRUMENT_TYPES = ("CS", "INDX", "Future", "option", "ETF", "Bond", "Convertible", "Cash", "Repo")
ASSET_TYPES = ("stock", "hk_stock", "fund", "public_fund", "futures", "bond", "convertible", "index",
               "option", "cash", "repo", "other")
# Futures products; "" is an attribute holding an empty text (see _EMPTY_TEXT_IS_VALUE).
FUTURES_PRODUCTS = ("Commodity", "Index", "Government", "")

LAYOUT: Dict[str, Rules] = {
    "calendar": Rules(("date",)),
    "instruments": Rules(("order_book_id",), ("exchange", "industry_name", "product",
                                              "underlying_order_book_id", "de_listed_date"),
                         values={"type": INSTRUMENT_TYPES, "asset_type": ASSET_TYPES,
                                 "product": FUTURES_PRODUCTS}),
    "funds": Rules(("order_book_id",)),
    "indexes": Rules(("order_book_id",), values={"kind": ("stock", "bond")}),
    "industries": Rules(("standard", "industry")),
    "stock_industries": Rules(("order_book_id", "standard", "start_date"), ("end_date",)),
    "index_weights": Rules(("date", "index_id", "order_book_id")),
    "quotes": Rules(("date", "order_book_id"), ("close", "return")),
    "suspensions": Rules(("date", "order_book_id")),
    "index_valuations": Rules(("date", "order_book_id"), ("price_eod",)),
    "bonds": Rules(("order_book_id",), ("sector1", "sector2", "concept_sector", "coupon_rate",
                                        "initial_maturity_date", "base_rating", "curve_name")),
    "bond_valuations": Rules(("date", "order_book_id"), ("implied_credit_rate", "curve_name", "spread")),
    "bond_exposures": Rules(("date", "order_book_id")),
    "bond_cash_flows": Rules(("order_book_id", "kind", "date"), values={"kind": ("initial", "expected")}),
    "bond_prepayments": Rules(("order_book_id", "date")),
    "bond_coupon_adjustments": Rules(("order_book_id", "date")),
    "bond_options": Rules(("order_book_id", "clause_type", "exec_date"), ("exec_date",)),
    "yield_curves": Rules(("curve_name", "kind", "date", "tenor"), ("rate",),
                          values={"kind": ("yield_curve", "spot_rate_curve")}),
    "interbank_rates": Rules(("date", "rate_id")),
    "factor_exposures": Rules(("date", "order_book_id", "model"), tuple(STYLE_FACTORS)),
    "factor_returns": Rules(("date", "model")),
    "convertibles": Rules(("order_book_id",)),
    "conversion_prices": Rules(("order_book_id", "effective_date")),
}


def column_kind(table: str, column: str) -> str:
    """The kind of a column of the layout: date, number, text or flag."""
    if TABLES[table] is None:     # factor_returns: date, model, then one column per factor
        return DATE if column == "date" else TEXT if column == "model" else NUMBER
    if column in DATE_COLUMNS:
        return DATE
    if table == "calendar" and column in BOOL_COLUMNS:
        return FLAG
    if column in TEXT_COLUMNS:
        return TEXT
    return NUMBER


def layout_columns(table: str, columns: Sequence[str]) -> List[str]:
    """The columns among ``columns`` that the layout knows for ``table`` (every column of
    ``factor_returns``: its factor columns are any names)."""
    known = TABLES[table]
    if known is None:
        return list(columns)
    return [c for c in columns if c in known or c in OPTIONAL_COLUMNS.get(table, ())]


class _Place:
    """Where a row is: a line of a CSV file (the header is line 1) or a row of a table."""

    def __init__(self, label: str, unit: str, first: int):
        self.label, self.unit, self.first = label, unit, first

    def row(self, position: int) -> str:
        return "%s, %s %d" % (self.label, self.unit, position + self.first)

    def rows(self, positions: Sequence[int], shown: int = 3) -> str:
        """The rows at ``positions``: the first ``shown`` by number, then how many more."""
        numbers = [str(p + self.first) for p in positions[:shown]]
        if len(positions) > shown:
            return "%ss %s and %d more" % (self.unit, ", ".join(numbers), len(positions) - shown)
        if len(numbers) == 1:
            return "%s %s" % (self.unit, numbers[0])
        return "%ss %s and %s" % (self.unit, ", ".join(numbers[:-1]), numbers[-1])


def file_place(path: str) -> _Place:
    """Rows of the CSV file ``path``, named by their line (the header is line 1)."""
    return _Place(path, "line", 2)


def _table_place(table: str) -> _Place:
    return _Place("table %s" % table, "row", 0)


def _fail(place: _Place, position: int, column: str, message: str) -> None:
    raise ValueError('%s, column "%s": %s' % (place.row(position), column, message))


def _shown(value) -> str:
    if isinstance(value, pd.Timestamp):
        return value.strftime("%Y-%m-%d")
    text = str(value)
    return '"%s"' % (text if len(text) <= 40 else text[:37] + "...")


def _first(mask) -> Optional[int]:
    hits = np.flatnonzero(np.asarray(mask, dtype=bool))
    return int(hits[0]) if len(hits) else None


# -- reading a CSV file ------------------------------------------------------------------

def read_table(folder: str, table: str) -> pd.DataFrame:
    """The table ``table`` of a market folder, typed and checked.

    An empty file (0 bytes, or no header line) is an empty table, except for the tables a
    market requires, which are refused. Dates are ISO days (YYYY-MM-DD); number columns
    hold numbers or a missing value; text columns keep their texts; calendar flags are
    true/false (also 1/0, yes/no).
    """
    path = os.path.join(folder, table + ".csv")
    place = file_place(path)
    files.refuse_control_characters(path, _ENCODING)
    try:
        with open(path, encoding=_ENCODING, newline="") as fh:
            header = next(csv.reader(fh), [])
    except UnicodeDecodeError as exc:
        raise ValueError("%s is not UTF-8 text: %s" % (path, _one_line(exc))) from None
    except csv.Error as exc:
        raise ValueError("%s is not a well-formed CSV file: %s" % (path, _one_line(exc))) from None
    if not header or header == [""]:
        if table in REQUIRED_TABLES:
            raise ValueError("%s is empty: a market needs its %s table (MARKET_LAYOUT.md)" % (path, table))
        return empty_table(table)
    repeated = sorted({c for c in header if header.count(c) > 1})
    if repeated:
        raise ValueError("%s names a column twice in its header line: %s" % (path, ", ".join(repeated)))
    lacking = absent_columns(table, pd.DataFrame(columns=header))
    if lacking:
        raise ValueError("%s lacks the columns: %s" % (path, lacking.split(": ", 1)[1]))
    known = layout_columns(table, header)
    kinds = {c: column_kind(table, c) for c in known}
    numbers = [c for c, k in kinds.items() if k == NUMBER]
    dtype = {c: (float if kinds.get(c) == NUMBER else str) for c in header}
    na_values = {c: (_MISSING_NUMBER if kinds.get(c) == NUMBER else []) for c in header}
    failure = None
    try:
        frame = pd.read_csv(path, dtype=dtype, keep_default_na=False, na_values=na_values,
                            encoding=_ENCODING, **_ROUND_TRIP)
    except pd.errors.ParserError as exc:
        raise ValueError("%s is not a well-formed CSV file: %s" % (path, _one_line(exc))) from None
    except UnicodeDecodeError as exc:
        raise ValueError("%s is not UTF-8 text: %s" % (path, _one_line(exc))) from None
    except ValueError as exc:  # a cell of a number column that is no number
        failure = _one_line(exc)
    if failure is not None:
        # outside the handler, so that the reader's own error is not chained to ours
        _diagnose_numbers(path, place, numbers)
        raise ValueError("%s: %s" % (path, failure))
    if table in REQUIRED_TABLES and frame.empty:
        raise ValueError("%s has no rows: a market needs its %s table (MARKET_LAYOUT.md)" % (path, table))
    for column in header:
        kind = kinds.get(column)
        if kind == DATE:
            frame[column] = _read_dates(frame[column], place, column)
        elif kind == FLAG:
            frame[column] = _read_flags(frame[column], place, column)
        elif kind == TEXT or kind is None:
            keep_empty = column in _EMPTY_TEXT_IS_VALUE.get(table, ())
            missing = frame[column].isin({"<NA>"} if keep_empty else _MISSING_TEXT)
            if missing.any():
                frame[column] = frame[column].where(~missing, np.nan)
    check_table(table, frame, place)
    return frame


def _one_line(exc: Exception) -> str:
    text = str(exc).strip().splitlines()
    return text[0] if text else type(exc).__name__


def _diagnose_numbers(path: str, place: _Place, numbers: Sequence[str]) -> None:
    """Raise for the first cell of a number column that holds no number."""
    raw = pd.read_csv(path, dtype=str, keep_default_na=False, na_filter=False, encoding=_ENCODING,
                      usecols=list(numbers))
    for column in numbers:
        cells = raw[column]
        ok = cells.isin(_MISSING_NUMBER) | cells.str.fullmatch(_NUMBER.pattern) \
            | cells.str.strip().str.lower().isin(["inf", "+inf", "-inf", "infinity", "+infinity", "-infinity"])
        bad = _first(~ok)
        if bad is not None:
            _fail(place, bad, column, "%s is not a number" % _shown(cells.iloc[bad]))


def _read_dates(cells: pd.Series, place: _Place, column: str) -> pd.Series:
    codes, values = pd.factorize(cells)
    days = np.empty(len(values), dtype=DATE_DTYPE)
    for k, value in enumerate(values):
        if not isinstance(value, str) or value in _MISSING_DATE:   # a short line gives NaN
            days[k] = np.datetime64("NaT")
            continue
        day = None
        if _ISO_DAY.fullmatch(value):
            try:
                day = pd.Timestamp(value)
            except ValueError:
                day = None
        if day is None:
            _fail(place, _first(codes == k), column, "%s is not a date in the form YYYY-MM-DD" % _shown(value))
        days[k] = day.to_datetime64()
    return pd.Series(days[codes] if len(codes) else days[:0], index=cells.index, name=cells.name)


def _read_flags(cells: pd.Series, place: _Place, column: str) -> pd.Series:
    lowered = cells.str.strip().str.lower()
    known = lowered.isin(list(_FLAG_VALUES))
    bad = _first(~known)
    if bad is not None:
        _fail(place, bad, column, "%s is not true or false" % _shown(cells.iloc[bad]))
    return lowered.map(_FLAG_VALUES).astype(bool)


# -- the rules of a table ----------------------------------------------------------------

def check_table(table: str, frame: pd.DataFrame, place: Optional[_Place] = None) -> None:
    """Refuse what the layout does not allow in one typed table: a missing value where a
    value is required, a number that is not finite, a text outside a column's given
    values, two rows with one key."""
    if table not in LAYOUT:
        raise ValueError("unknown market table %r" % (table,))
    if not isinstance(frame, pd.DataFrame):
        raise TypeError("table %s must be a DataFrame, not %s" % (table, type(frame).__name__))
    place = place or _table_place(table)
    rules = LAYOUT[table]
    known = layout_columns(table, frame.columns)
    for column in known:
        cells = frame[column]
        if column not in rules.may_be_missing:
            missing = _first(cells.isna())
            if missing is not None:
                _fail(place, missing, column, "the value is missing, and this column needs one "
                      "(MARKET_LAYOUT.md, table %s)" % table)
        if cells.dtype.kind == "f":
            infinite = _first(np.isinf(cells.to_numpy()))
            if infinite is not None:
                _fail(place, infinite, column, "%s is not a finite number" % _shown(cells.iloc[infinite]))
        allowed = rules.values.get(column)
        if allowed:
            outside = _first(cells.notna() & ~cells.isin(allowed))
            if outside is not None:
                _fail(place, outside, column, "%s is not one of %s"
                      % (_shown(cells.iloc[outside]), ", ".join('"%s"' % v for v in allowed)))
    if table == "bonds" and len(frame):
        # Only a zero-coupon bond may leave its coupon rate out.
        odd = _first(frame["coupon_rate"].isna() & (frame["coupon_frequency"] != 0))
        if odd is not None:
            _fail(place, odd, "coupon_rate", "the value is missing for %s, whose coupon_frequency is %s; "
                  "only a zero-coupon bond (coupon_frequency 0) may leave it out"
                  % (frame["order_book_id"].iloc[odd], _shown(frame["coupon_frequency"].iloc[odd])))
    _refuse_repeated_keys(table, frame, rules.keys, place)


def _refuse_repeated_keys(table: str, frame: pd.DataFrame, keys: Sequence[str], place: _Place,
                          shown: int = 3) -> None:
    if frame.empty:
        return
    repeated = frame.duplicated(list(keys), keep=False).to_numpy()
    if not repeated.any():
        return
    rows = frame.loc[repeated, list(keys)].copy()
    rows["_position"] = np.flatnonzero(repeated)
    groups = list(rows.groupby(list(keys), sort=False, dropna=False)["_position"])
    groups.sort(key=lambda g: g[1].iloc[0])
    parts = []
    for key, positions in groups[:shown]:
        key = key if isinstance(key, tuple) else (key,)
        parts.append("%s (%s)" % (place.rows(list(positions)), ", ".join(_key_text(k) for k in key)))
    more = "; and %d more" % (len(groups) - shown) if len(groups) > shown else ""
    raise ValueError("%s: %d rows repeat a key (%s), which must be unique: %s%s"
                     % (place.label, int(repeated.sum()), ", ".join(keys), "; ".join(parts), more))


def _key_text(value) -> str:
    if isinstance(value, pd.Timestamp):
        return value.strftime("%Y-%m-%d")
    if value is None or (isinstance(value, float) and np.isnan(value)) or value is pd.NaT:
        return "<NA>"
    return str(value)


# -- the quotes hang together -------------------------------------------------------------

def check_quotes(quotes: pd.DataFrame, instruments: pd.DataFrame, suspensions: pd.DataFrame,
                 calendar: pd.DataFrame, place: Optional[_Place] = None,
                 suspensions_name: str = "the suspensions table") -> None:
    """A quote without a close is a listed suspension or a day outside the instrument's
    listing, and has no return either; a quote with a close has a return unless there is no
    previous close to measure it from (the instrument's first quote, or the first close after
    a day without one); a listed suspension has no close. Every instrument but a bond has a
    row on each exchange day from its first quote to its last."""
    place = place or _table_place("quotes")
    if quotes.empty:
        return
    _refuse_missing_rows(quotes, instruments, calendar, place, suspensions_name)
    ids, days = quotes["order_book_id"], quotes["date"]
    no_close, no_return = quotes["close"].isna().to_numpy(), quotes["return"].isna().to_numpy()
    odd = _first(no_close & ~no_return)
    if odd is not None:
        _fail(place, odd, "close", "%s has no close on %s, but a return (%s); give the close, or leave "
              "the return out too on a day without trading"
              % (ids.iloc[odd], _key_text(days.iloc[odd]), _shown(quotes["return"].iloc[odd])))
    suspended = np.zeros(len(quotes), dtype=bool)
    if len(suspensions):
        rows = pd.DataFrame({"order_book_id": ids.to_numpy(), "date": days.to_numpy(),
                             "_position": np.arange(len(quotes))})
        listed_days = suspensions[["order_book_id", "date"]].drop_duplicates()
        suspended[rows.merge(listed_days, on=["order_book_id", "date"])["_position"].to_numpy()] = True
    odd = _first(suspended & ~no_close)
    if odd is not None:
        _fail(place, odd, "close", "%s is listed in %s as suspended on %s, but has a close (%s) that day"
              % (ids.iloc[odd], suspensions_name, _key_text(days.iloc[odd]), _shown(quotes["close"].iloc[odd])))
    listing = instruments.drop_duplicates("order_book_id").set_index("order_book_id")
    at = listing.index.get_indexer(ids)
    known = at >= 0

    def per_quote(column):
        values = np.full(len(quotes), np.datetime64("NaT"), dtype="datetime64[ns]")
        values[known] = listing[column].to_numpy(dtype="datetime64[ns]")[at[known]]
        return values

    listed, delisted = per_quote("listed_date"), per_quote("de_listed_date")
    day_values = days.to_numpy(dtype="datetime64[ns]")
    with np.errstate(invalid="ignore"):
        outside = (day_values < listed) | (day_values > delisted)
    odd = _first(no_close & ~suspended & ~outside)
    if odd is not None:
        since = listing["listed_date"].get(ids.iloc[odd], pd.NaT)
        _fail(place, odd, "close", "%s has no close on %s, a day inside its listing%s that is no suspension "
              "of %s; give the close and return, or list the day as a suspension"
              % (ids.iloc[odd], _key_text(days.iloc[odd]),
                 "" if pd.isna(since) else " (listed %s)" % _key_text(since), suspensions_name))
    # The previous quote of the same instrument, in date order.
    order = np.lexsort((day_values, ids.to_numpy()))
    sorted_ids = ids.to_numpy()[order]
    first_of_id = np.ones(len(order), dtype=bool)
    first_of_id[1:] = sorted_ids[1:] != sorted_ids[:-1]
    previous_no_close = np.zeros(len(order), dtype=bool)
    previous_no_close[1:] = no_close[order][:-1]
    measurable = ~first_of_id & ~previous_no_close
    unmeasured = np.zeros(len(order), dtype=bool)
    unmeasured[order] = measurable & no_return[order] & ~no_close[order]
    odd = _first(unmeasured)
    if odd is not None:
        _fail(place, odd, "return", "%s has a close on %s but no return, although its previous quote has "
              "a close to measure it from" % (ids.iloc[odd], _key_text(days.iloc[odd])))


def _refuse_missing_rows(quotes: pd.DataFrame, instruments: pd.DataFrame, calendar: pd.DataFrame,
                         place: _Place, suspensions_name: str) -> None:
    """A day without a row would read as a day without return: refuse it, except for bonds,
    which are valued on bank days and may lack a valuation (and so a quote) on some."""
    if calendar.empty:
        return
    exchange_days = np.sort(calendar.loc[calendar["exchange"].astype(bool), "date"].to_numpy(dtype="datetime64[ns]"))
    bonds = set(instruments.loc[instruments["type"] == "Bond", "order_book_id"])
    days = quotes["date"].to_numpy(dtype="datetime64[ns]")
    ids = quotes["order_book_id"].to_numpy()
    at = np.searchsorted(exchange_days, days)
    on_exchange_day = (at < len(exchange_days)) & (exchange_days[np.minimum(at, len(exchange_days) - 1)] == days)
    frame = pd.DataFrame({"id": ids, "at": at, "on": on_exchange_day})
    frame = frame[~frame["id"].isin(bonds)]
    spans = frame.groupby("id", sort=False).agg(first=("at", "min"), last=("at", "max"), rows=("on", "sum"))
    # the first and last quote may fall on days the exchange is closed (cash): count from the
    # first exchange day on or after the first quote to the last one on or before the last quote
    last_on = frame[frame["on"]].groupby("id", sort=False)["at"].max()
    spans["last"] = last_on.reindex(spans.index).fillna(-1).astype(int)
    expected = (spans["last"] - spans["first"] + 1).clip(lower=0)
    short = spans.index[spans["rows"].to_numpy() < expected.to_numpy()]
    if len(short) == 0:
        return
    oid = short[0]
    mine = frame[frame["id"] == oid]
    have = set(mine.loc[mine["on"], "at"])
    first, last = int(spans.at[oid, "first"]), int(spans.at[oid, "last"])
    gap = next(k for k in range(first, last + 1) if k not in have)
    day = lambda k: _key_text(pd.Timestamp(exchange_days[k]))
    raise ValueError("%s: %s has no row on %s, an exchange day between its first and last quote (%s, %s); "
                     "a day without trading is a row without close, listed in %s"
                     % (place.label, oid, day(gap), day(first), day(last), suspensions_name))


# -- tables in memory ----------------------------------------------------------------------

# Rules over all the tables, applied by ``check_tables`` after this module's own: the content
# checks of ``content.py`` (which builds on this module and adds itself here when loaded, as
# the package loads it).
TABLE_RULES: List[Callable[[Dict[str, pd.DataFrame]], None]] = []


def check_tables(tables: Dict[str, pd.DataFrame]) -> None:
    """Apply the layout's rules to tables held in memory (such as a generated market's):
    the kinds of the columns, then every rule that ``load_market`` applies to a file."""
    if not isinstance(tables, dict):
        raise TypeError("check_tables expects a dict of tables, not %s" % type(tables).__name__)
    absent = [name for name in REQUIRED_TABLES if name not in tables]
    if absent:
        raise ValueError("the tables lack the required tables: %s" % ", ".join(absent))
    for table, frame in tables.items():
        if table not in LAYOUT:
            continue
        if not isinstance(frame, pd.DataFrame):
            raise TypeError("table %s must be a DataFrame, not %s" % (table, type(frame).__name__))
        if table in REQUIRED_TABLES and frame.empty:
            raise ValueError("table %s has no rows: a market needs it (MARKET_LAYOUT.md)" % table)
        lacking = absent_columns(table, frame)
        if lacking:
            raise ValueError("table %s" % lacking.replace(":", " lacks the columns:", 1))
        place = _table_place(table)
        for column in layout_columns(table, frame.columns):
            _check_kind(table, frame[column], column_kind(table, column), place, column)
        check_table(table, frame, place)
    empty = pd.DataFrame({"date": pd.Series(dtype="datetime64[ns]"), "order_book_id": pd.Series(dtype=object)})
    check_quotes(tables["quotes"], tables["instruments"], tables.get("suspensions", empty), tables["calendar"])
    for rule in TABLE_RULES:
        rule({name: frame for name, frame in tables.items() if name in LAYOUT})


def _check_kind(table: str, cells: pd.Series, kind: str, place: _Place, column: str) -> None:
    values = cells.to_numpy()
    if kind == DATE:
        if not (cells.dtype.kind == "M" or cells.isna().all()):
            raise ValueError("table %s, column \"%s\": holds %s, not dates" % (table, column, cells.dtype))
        if cells.dtype.kind == "M" and cells.dt.tz is None:
            odd = _first(cells.notna() & (cells != cells.dt.normalize()))
            if odd is not None:
                _fail(place, odd, column, "%s is not a day (it has a time of day)" % cells.iloc[odd])
    elif kind == NUMBER:
        if cells.dtype.kind not in "fiu" and not cells.isna().all():
            bad = _first([not _is_number(v) for v in values])
            _fail(place, bad if bad is not None else 0, column,
                  "%s is not a number" % _shown(values[bad if bad is not None else 0]))
    elif kind == FLAG:
        if cells.dtype.kind != "b":
            raise ValueError("table %s, column \"%s\": holds %s, not true/false flags" % (table, column, cells.dtype))
    else:
        bad = _first([not (isinstance(v, str) or v is None or (isinstance(v, float) and np.isnan(v)))
                      for v in values])
        if bad is not None:
            _fail(place, bad, column, "%r is not a text" % (values[bad],))


def _is_number(value) -> bool:
    if isinstance(value, (bool, np.bool_)):
        return False
    return isinstance(value, (int, float, np.integer, np.floating)) or value is None
