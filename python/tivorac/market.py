"""The market that the data client serves: a set of pandas tables in one layout.

A ``Market`` holds the tables listed in ``TABLES`` (name -> column list, ``layout.py``).  All dates are
naive midnight timestamps.  The layout is documented in ``MARKET_LAYOUT.md`` beside this
module; in short:

``calendar``            date, exchange, bank                 (one row per calendar day of the span)
``instruments``         order_book_id, symbol, type, asset_type, exchange, industry_name, product,
                        underlying_order_book_id, listed_date, de_listed_date
``funds``               order_book_id, symbol, fund_type
``indexes``             order_book_id, symbol, kind ("stock" | "bond")
``industries``          standard, industry                   (row order = column order of answers)
``stock_industries``    order_book_id, standard, industry, start_date, end_date
``index_weights``       date, index_id, order_book_id, weight (weights at the close of ``date``)
``quotes``              date, order_book_id, close, return
``suspensions``         date, order_book_id                  (days without trading; no close that day)
``index_valuations``    date, order_book_id, price_eod
``bonds``               order_book_id, symbol, sector1, sector2, concept_sector, coupon_method,
                        coupon_frequency, coupon_rate, value_date, maturity_date,
                        initial_maturity_date, maturity_year, par_value, base_rating, curve_name
``bond_valuations``     date, order_book_id, ytm, clean_price, dirty_price_eod, accrued_interest_eod,
                        accrued_interest_intraday, residual_principal, time_to_maturity,
                        modified_duration, period_of_repayment, implied_credit_rate, curve_name,
                        ytm_long, time_to_maturity_long, spread
``bond_exposures``      date, order_book_id, krd_3m ... krd_30y, effective_convexity, modified_duration
``bond_cash_flows``     order_book_id, kind ("initial" | "expected"), date, total_payment
``bond_prepayments``    order_book_id, date, pay_type, prepay_ratio
``bond_coupon_adjustments`` order_book_id, date, publish_date, coupon_rate
``bond_options``        order_book_id, clause_type, exec_date
``yield_curves``        curve_name, kind, date, tenor, rate
``interbank_rates``     date, rate_id, rate
``factor_exposures``    date, order_book_id, model, <17 style factors>
``factor_returns``      date, model, <style factors>, comovement, <industry factors>
``convertibles``        order_book_id, symbol, stock_code, par_value, listed_date
``conversion_prices``   order_book_id, effective_date, conversion_price

Missing values are NaN / NaT, allowed only in the columns where the layout says what they
mean (``checks.LAYOUT``); in the text columns ``industry_name``, ``product`` and
``underlying_order_book_id`` of ``instruments`` a missing value means that the record has no
such attribute, while an empty text is an attribute holding "".  ``load_market`` checks
every table it reads (``checks.py``); ``notes`` (the planted cases of a sample market) are
saved beside the tables as ``notes.json``.
"""

import datetime
import json
import os
from typing import Dict, Iterable, List, Optional

import numpy as np
import pandas as pd

from . import checks, content, files
from .calendar import Calendar
# The layout's names stay importable from here, where the client and the generator read them.
from .layout import (BOOL_COLUMNS, DATE_COLUMNS, DATE_DTYPE, KRD_COLUMNS, OPTIONAL_COLUMNS, REQUIRED_TABLES,  # noqa: F401
                     STYLE_FACTORS, TABLES, TEXT_COLUMNS, absent_columns, empty_table)

COUNTRY_FACTOR = "comovement"

# Tenor labels of the government curve, with their length in years.
TENOR_LABELS = [
    ("0S", 0.0), ("1M", 1 / 12), ("2M", 2 / 12), ("3M", 0.25), ("6M", 0.5), ("9M", 0.75),
    ("1Y", 1.0), ("2Y", 2.0), ("3Y", 3.0), ("4Y", 4.0), ("5Y", 5.0), ("6Y", 6.0), ("7Y", 7.0),
    ("8Y", 8.0), ("9Y", 9.0), ("10Y", 10.0), ("15Y", 15.0), ("20Y", 20.0), ("30Y", 30.0),
    ("40Y", 40.0), ("50Y", 50.0),
]

TREASURY_CURVE = "中债国债收益率曲线"

# Text columns of ``instruments`` where an empty text differs from a missing value.
_NA_TOKEN = "<NA>"


class Market:
    """A consistent synthetic (or user-supplied) market held as pandas tables.

    ``tables`` maps each name of ``TABLES`` to a DataFrame with (at least) the listed
    columns.  Look-up structures (wide return matrices, record maps) are built lazily from
    the tables; treat the tables as read-only once the market is in use.
    """

    def __init__(self, tables: Dict[str, pd.DataFrame], description: str = "custom market",
                 notes: Optional[Dict[str, object]] = None):
        missing = [name for name in REQUIRED_TABLES if name not in tables]
        if missing:
            raise ValueError("market lacks the required tables: %s" % ", ".join(missing))
        problems = [absent_columns(name, tables[name]) for name in TABLES if name in tables]
        problems = [p for p in problems if p]
        if problems:
            raise ValueError("market tables lack columns: %s" % "; ".join(problems))
        self.tables = {name: _normalise(name, tables[name] if name in tables else empty_table(name))
                       for name in TABLES}
        self.description = description
        self.notes = dict(notes or {})
        cal = self.tables["calendar"]
        self.exchange_calendar = Calendar(cal.loc[cal["exchange"], "date"], cal["date"].min(),
                                          cal["date"].max())
        self.bank_calendar = Calendar(cal.loc[cal["bank"], "date"], cal["date"].min(),
                                      cal["date"].max())
        self._cache: Dict[str, object] = {}

    def __repr__(self):
        cal = self.tables["calendar"]
        return "Market(%s, %s - %s)" % (self.description, cal["date"].min().date(),
                                        cal["date"].max().date())

    # -- shared look-up structures -------------------------------------------------

    def _cached(self, key, build):
        if key not in self._cache:
            self._cache[key] = build()
        return self._cache[key]

    @property
    def start(self) -> pd.Timestamp:
        return self.tables["calendar"]["date"].min()

    @property
    def end(self) -> pd.Timestamp:
        return self.tables["calendar"]["date"].max()

    def quote_matrix(self, field: str) -> pd.DataFrame:
        """Wide table of a ``quotes`` column: rows the quoted days, one column per id."""
        def build():
            q = self.tables["quotes"]
            return q.pivot(index="date", columns="order_book_id", values=field).sort_index()
        return self._cached("quotes:" + field, build)

    def instrument_rows(self) -> pd.DataFrame:
        return self._cached("instruments", lambda: self.tables["instruments"]
                            .drop_duplicates("order_book_id").set_index("order_book_id"))

    def fund_rows(self) -> pd.DataFrame:
        return self._cached("funds", lambda: self.tables["funds"]
                            .drop_duplicates("order_book_id").set_index("order_book_id"))

    def bond_rows(self) -> pd.DataFrame:
        return self._cached("bonds", lambda: self.tables["bonds"]
                            .drop_duplicates("order_book_id").set_index("order_book_id"))

    def index_kinds(self) -> Dict[str, str]:
        return self._cached("index_kinds", lambda: dict(
            zip(self.tables["indexes"]["order_book_id"], self.tables["indexes"]["kind"])))

    def weight_matrix(self, index_id: str) -> pd.DataFrame:
        """Wide weights of one index: rows the index's weight days, columns its constituents."""
        def build():
            w = self.tables["index_weights"]
            w = w[w["index_id"] == index_id]
            if w.empty:
                return pd.DataFrame()
            return w.pivot(index="date", columns="order_book_id", values="weight").sort_index()
        return self._cached("weights:" + index_id, build)

    def industry_names(self, standard: str) -> List[str]:
        ind = self.tables["industries"]
        return list(ind.loc[ind["standard"] == standard, "industry"])

    def industry_exposure(self, standard: str) -> pd.DataFrame:
        """0/1 memberships of the stocks on the exchange days of the span, indexed by
        (``order_book_id``, ``date``), one column per industry of the standard; only the
        stock-days that have a membership have a row."""
        def build():
            names = self.industry_names(standard)
            si = self.tables["stock_industries"]
            si = si[si["standard"] == standard]
            days = self.exchange_calendar.between(self.start, self.end)
            parts = []
            for sid, ind, s, e in zip(si["order_book_id"], si["industry"], si["start_date"],
                                      si["end_date"]):
                sel = days[(days >= s) & ((days <= e) if not pd.isna(e) else True)]
                parts.append(pd.DataFrame({"order_book_id": sid, "date": sel, "industry": ind}))
            index = pd.MultiIndex.from_arrays([[], []], names=["order_book_id", "date"])
            if not parts:
                return pd.DataFrame(index=index, columns=pd.Index(names, name="industry"), dtype=float)
            long = pd.concat(parts, ignore_index=True)
            long["v"] = 1.0
            wide = long.pivot_table(index=["order_book_id", "date"], columns="industry", values="v",
                                    aggfunc="max", fill_value=0.0)
            wide = wide.reindex(columns=names, fill_value=0.0).astype(float)
            wide.columns.name = "industry"
            return wide
        return self._cached("industry_exposure:" + standard, build)

    def valuation_frame(self) -> pd.DataFrame:
        return self._cached("bond_valuations", lambda: self.tables["bond_valuations"]
                            .sort_values(["order_book_id", "date"], kind="stable")
                            .set_index(["order_book_id", "date"]))

    def curve_frame(self) -> pd.DataFrame:
        return self._cached("yield_curves", lambda: self.tables["yield_curves"]
                            .sort_values(["curve_name", "kind", "date", "tenor"], kind="stable")
                            .reset_index(drop=True))

    # -- persistence ---------------------------------------------------------------

    def save(self, path: str) -> None:
        """Write the tables as ``<path>/<table>.csv`` (UTF-8), one file per table, the
        description as ``DESCRIPTION.txt`` and the notes as ``notes.json``."""
        os.makedirs(path, exist_ok=True)
        for name in TABLES:
            frame = self.tables[name]
            frame.to_csv(os.path.join(path, name + ".csv"), index=False, na_rep=_NA_TOKEN,
                         date_format="%Y-%m-%d", encoding="utf-8")
        with open(os.path.join(path, "DESCRIPTION.txt"), "w", encoding="utf-8") as fh:
            fh.write(self.description + "\n")
        with open(os.path.join(path, NOTES_FILE), "w", encoding="utf-8") as fh:
            json.dump(_notes_to_json(self.notes), fh, ensure_ascii=False, indent=1)
            fh.write("\n")

    @classmethod
    def load(cls, path: str) -> "Market":
        """Read a market written by ``save`` (or a user's own tables in the same layout).

        Only the tables of ``REQUIRED_TABLES`` must be there; a missing file of any other
        table is an empty table. One error lists every missing required file. Every table
        is checked as it is read (``checks.py``), then the tables against each other
        (``content.py``): a value the layout does not allow raises one ``ValueError`` naming
        the file, the line, the column and the value.
        """
        files.check_folder(path)
        present = {name: files.market_file(path, name + ".csv") is not None for name in TABLES}
        missing = [name + ".csv" for name in REQUIRED_TABLES if not present[name]]
        if missing:
            raise FileNotFoundError("market folder %s lacks the required tables: %s"
                                    % (path, ", ".join(missing)))
        tables = {}
        for name in TABLES:
            if present[name]:
                tables[name] = checks.read_table(path, name)
        checks.check_quotes(tables["quotes"], tables["instruments"],
                            tables["suspensions"] if "suspensions" in tables else empty_table("suspensions"),
                            tables["calendar"], checks.file_place(os.path.join(path, "quotes.csv")),
                            "suspensions.csv")
        content.check_content(tables, lambda name: checks.file_place(os.path.join(path, name + ".csv")),
                              lambda name: name + ".csv")
        description = "loaded from %s" % path
        desc_file = files.market_file(path, "DESCRIPTION.txt")
        if desc_file is not None:
            with open(desc_file, encoding="utf-8") as fh:
                description = fh.read().strip() or description
        return cls(tables, description=description, notes=_read_notes(path))


NOTES_FILE = "notes.json"


def _notes_to_json(value, where="notes"):
    """``notes`` as JSON: days become {"day": "YYYY-MM-DD"}, tuples {"tuple": [...]}."""
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise TypeError("%s: a note's key must be a text, not %r" % (where, key))
            out[key] = _notes_to_json(item, "%s[%r]" % (where, key))
        return out
    if isinstance(value, tuple):
        return {"tuple": [_notes_to_json(v, where) for v in value]}
    if isinstance(value, list):
        return [_notes_to_json(v, where) for v in value]
    if isinstance(value, (pd.Timestamp, datetime.date)):
        day = pd.Timestamp(value)
        if day != day.normalize():
            raise TypeError("%s: %s is not a day" % (where, value))
        return {"day": day.strftime("%Y-%m-%d")}
    if isinstance(value, (np.integer, np.floating, np.bool_)):
        return value.item()
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    raise TypeError("%s: %s cannot be saved" % (where, type(value).__name__))


def _notes_from_json(value, depth=0):
    if depth > files.NOTES_MAX_DEPTH:
        raise RecursionError
    if isinstance(value, dict):
        if set(value) == {"day"}:
            return pd.Timestamp(value["day"])
        if set(value) == {"tuple"}:
            return tuple(_notes_from_json(v, depth + 1) for v in value["tuple"])
        return {key: _notes_from_json(item, depth + 1) for key, item in value.items()}
    if isinstance(value, list):
        return [_notes_from_json(v, depth + 1) for v in value]
    return value


def _read_notes(path: str) -> Dict[str, object]:
    file = files.market_file(path, NOTES_FILE)
    if file is None or os.path.getsize(file) == 0:
        return {}
    files.check_notes_size(file)
    try:
        with open(file, encoding="utf-8") as fh:
            notes = _notes_from_json(json.load(fh))
    except (ValueError, UnicodeDecodeError) as exc:
        raise ValueError("%s is not a JSON object of notes: %s" % (file, exc)) from None
    except RecursionError:
        raise files.notes_too_deep(file) from None
    if not isinstance(notes, dict):
        raise ValueError("%s is not a JSON object of notes" % file)
    return notes


def _normalise(name: str, frame: pd.DataFrame) -> pd.DataFrame:
    frame = frame.copy()
    for col in OPTIONAL_COLUMNS.get(name, ()):
        if col not in frame.columns:
            frame[col] = np.nan
    problem = absent_columns(name, frame)
    if problem:
        raise ValueError("table %s" % problem.replace(":", " lacks the columns:", 1))
    for col in frame.columns:
        if col in DATE_COLUMNS:
            frame[col] = pd.to_datetime(frame[col]).dt.normalize().astype(DATE_DTYPE)
        elif col in BOOL_COLUMNS and name == "calendar":
            frame[col] = frame[col].map(_to_bool).astype(bool)
    return frame.reset_index(drop=True)


def _to_bool(value) -> bool:
    if isinstance(value, str):
        return value.strip().lower() in ("true", "1", "yes")
    return bool(value)


def to_timestamp(value) -> pd.Timestamp:
    """A day as a naive midnight timestamp."""
    ts = pd.Timestamp(value)
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


def to_timestamps(values: Iterable) -> pd.DatetimeIndex:
    if isinstance(values, (str, datetime.date, pd.Timestamp)):
        values = [values]
    return pd.DatetimeIndex([to_timestamp(v) for v in values])
