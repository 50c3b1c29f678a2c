"""The content of a market's tables hangs together: the checks that ``load_market`` and
``check_tables`` make once every table is read and has the right form.

Where ``checks.py`` looks at one table at a time (kinds, keys, missing values), the rules
here compare tables, or the rows of one table, with each other, and refuse the faults that
real data carry and that would otherwise come out as confident wrong figures:

- every id of every table is an id of ``instruments`` (a public fund's, of ``funds``);
- the calendar holds every calendar day of its span, without a gap;
- every quote falls on a trading day of the calendar: a bond's, cash's or repo's on a
  bank day, any other instrument's on an exchange day;
- a close is above 0;
- a return agrees with the closes, for every instrument whose return the layout defines
  from the closes (every one but bonds), to within the rounding of the closes;
- an index's weights on a day are not negative and add up to 1.

Each refusal is one ``ValueError`` naming the file (or table), the line (or row), the
column and the value, as the checks of form do. The tolerances are those of
``MARKET_LAYOUT.md`` ("The content hangs together"); every rule is vectorised over the
table's rows.
"""

from typing import Callable, Dict, Optional

import numpy as np
import pandas as pd

from .checks import TABLE_RULES, _fail, _first, _key_text, _Place, _shown, _table_place
from .layout import empty_table

# A return may differ from close / previous close - 1 by this much on top of what the
# rounding of the two closes explains: returns written with 5 decimals or more.
RETURN_TOLERANCE = 5e-6
# Closes are taken to be written to the cent at least (a close written "10" may stand for
# 10.00): the price tick assumed for an instrument is 10 ** -max(decimals written, 2).
LEAST_PRICE_DECIMALS = 2
# Beyond this many decimals a close is taken as unrounded.
MOST_PRICE_DECIMALS = 10
# An index's weights on a day add up to 1 within this much.
WEIGHT_SUM_TOLERANCE = 1e-3
# Instrument types quoted on bank days (the interbank calendar); all others on exchange days.
BANK_DAY_TYPES = ("Bond", "Cash", "Repo")
# Instrument types whose return is not close / previous close - 1 (coupons and principal).
OWN_RETURN_TYPES = ("Bond",)
# Columns that hold ids of instruments, by table (``instruments`` and ``funds`` define them;
# an option's or future's underlying may be unknown to the market, and is not checked).
ID_COLUMNS = {"index_weights": ("index_id", "order_book_id"), "convertibles": ("order_book_id", "stock_code")}
_DEFINING = ("instruments", "funds")


def check_content(tables: Dict[str, pd.DataFrame], place_of: Optional[Callable[[str], _Place]] = None,
                  name_of: Optional[Callable[[str], str]] = None) -> None:
    """Refuse the first content fault of ``tables`` (a dict of typed tables that passed the
    checks of form). ``place_of(table)`` says where a table's rows are (a file's lines, by
    default a table's rows); ``name_of(table)`` names a table in a message."""
    place_of = place_of or _table_place
    name_of = name_of or (lambda table: "table %s" % table)

    def table(name):
        frame = tables.get(name)
        return empty_table(name) if frame is None else frame

    check_ids(tables, place_of, name_of)
    check_calendar(table("calendar"), place_of("calendar"))
    check_quote_days(table("quotes"), table("instruments"), table("calendar"), place_of("quotes"),
                     name_of("calendar"))
    check_closes(table("quotes"), table("instruments"), place_of("quotes"))
    check_index_weights(table("index_weights"), place_of("index_weights"))


def check_ids(tables: Dict[str, pd.DataFrame], place_of: Callable[[str], _Place],
              name_of: Callable[[str], str]) -> None:
    """Every id of every table is one of ``instruments`` (or, a public fund's, of ``funds``)."""
    known = pd.Index([])
    for name in _DEFINING:
        if name in tables and len(tables[name]):
            known = known.append(pd.Index(tables[name]["order_book_id"].dropna().unique()))
    known = known.unique()
    defined = " or ".join(name_of(n) for n in _DEFINING)
    for name, frame in tables.items():
        if name in _DEFINING or not len(frame):
            continue
        for column in ID_COLUMNS.get(name, ("order_book_id",)):
            if column not in frame.columns:
                continue
            cells = frame[column]
            odd = _first(cells.notna().to_numpy() & ~cells.isin(known).to_numpy())
            if odd is not None:
                _fail(place_of(name), odd, column, "%s is not an id of %s; every id must be one of theirs, "
                      "written alike (no vendor suffix)" % (_shown(cells.iloc[odd]), defined))


def check_calendar(calendar: pd.DataFrame, place: _Place) -> None:
    """One row for every calendar day from the calendar's first day to its last."""
    if len(calendar) < 2:
        return
    days = calendar["date"].to_numpy(dtype="datetime64[ns]")
    order = np.argsort(days, kind="stable")
    ordered = days[order]
    steps = np.diff(ordered) // np.timedelta64(1, "D")
    gap = _first(steps > 1)
    if gap is None:
        return
    before, after = pd.Timestamp(ordered[gap]), pd.Timestamp(ordered[gap + 1])
    lacking = before + pd.Timedelta(days=1)
    _fail(place, int(order[gap + 1]), "date", "%s comes after %s: the calendar lacks %s%s; it needs one row for "
          "every calendar day from its first (%s) to its last (%s), trading or not"
          % (_key_text(after), _key_text(before), _key_text(lacking),
             "" if steps[gap] == 2 else " and the %d days after it" % (steps[gap] - 2),
             _key_text(pd.Timestamp(ordered[0])), _key_text(pd.Timestamp(ordered[-1]))))


def _types(ids: pd.Series, instruments: pd.DataFrame) -> np.ndarray:
    """The instrument type of each id (missing for an id ``instruments`` lacks, a fund's)."""
    listing = instruments.drop_duplicates("order_book_id").set_index("order_book_id")["type"]
    return ids.map(listing).to_numpy(dtype=object)


def check_quote_days(quotes: pd.DataFrame, instruments: pd.DataFrame, calendar: pd.DataFrame, place: _Place,
                     calendar_name: str) -> None:
    """Every quote falls on a day of the calendar, and on a trading day of its market: a
    bond's, cash's or repo's on a bank day, any other instrument's on an exchange day."""
    if quotes.empty or calendar.empty:
        return
    flags = calendar.drop_duplicates("date").set_index("date")
    days = quotes["date"]
    exchange = days.map(flags["exchange"].astype(bool))
    bank = days.map(flags["bank"].astype(bool))
    outside = _first(exchange.isna())
    if outside is not None:
        _fail(place, outside, "date", "%s is not a day of %s, which runs from %s to %s"
              % (_key_text(days.iloc[outside]), calendar_name, _key_text(flags.index.min()),
                 _key_text(flags.index.max())))
    on_bank_days = np.isin(_types(quotes["order_book_id"], instruments), BANK_DAY_TYPES)
    wrong = np.where(on_bank_days, ~bank.to_numpy(dtype=bool), ~exchange.to_numpy(dtype=bool))
    odd = _first(wrong)
    if odd is not None:
        kind = "bank" if on_bank_days[odd] else "exchange"
        _fail(place, odd, "date", "%s is no %s day in %s (a %s); %s is quoted on %s days only"
              % (_key_text(days.iloc[odd]), kind, calendar_name, days.iloc[odd].day_name(),
                 quotes["order_book_id"].iloc[odd], kind))


def _decimals(values: np.ndarray) -> np.ndarray:
    """The decimals each number is written with, between the least and the most counted."""
    out = np.full(len(values), MOST_PRICE_DECIMALS, dtype=np.int64)
    scale = np.maximum(np.abs(values), 1.0)
    for k in range(MOST_PRICE_DECIMALS - 1, LEAST_PRICE_DECIMALS - 1, -1):
        with np.errstate(invalid="ignore"):
            exact = np.abs(values - np.round(values, k)) <= 1e-12 * scale
        out[exact] = k
    return out


def check_closes(quotes: pd.DataFrame, instruments: pd.DataFrame, place: _Place) -> None:
    """A close is above 0, and a return agrees with the closes: return = close / previous
    close - 1 (the previous close being the instrument's last one before, across days
    without trading), for every instrument but a bond, within ``RETURN_TOLERANCE`` of the
    returns of the prices that the two closes may stand for (each within half a tick)."""
    if quotes.empty:
        return
    close = quotes["close"].to_numpy(dtype="float64")
    with np.errstate(invalid="ignore"):
        odd = _first(close <= 0)
    if odd is not None:
        _fail(place, odd, "close", "%s is not above 0: a close is a price (of %s on %s)"
              % (_shown(quotes["close"].iloc[odd]), quotes["order_book_id"].iloc[odd],
                 _key_text(quotes["date"].iloc[odd])))
    ids = quotes["order_book_id"].to_numpy(dtype=object)
    own = np.isin(_types(quotes["order_book_id"], instruments), OWN_RETURN_TYPES)
    rows = np.flatnonzero(~own)
    if not len(rows):
        return
    codes = pd.factorize(ids[rows])[0]
    day_values = quotes["date"].to_numpy(dtype="datetime64[ns]")[rows]
    local = np.lexsort((day_values, codes))
    order, sorted_codes = rows[local], codes[local]
    c = close[order]
    r = quotes["return"].to_numpy(dtype="float64")[order]
    # The instrument's last close before each row (across rows without a close).
    n = len(order)
    has_close = ~np.isnan(c)
    last_with_close = np.maximum.accumulate(np.where(has_close, np.arange(n), -1))
    previous = np.full(n, -1, dtype=np.int64)
    previous[1:] = last_with_close[:-1]
    same = previous >= 0
    same[same] = sorted_codes[previous[same]] == sorted_codes[same]
    p = np.where(same, c[np.maximum(previous, 0)], np.nan)
    # The price tick of each instrument: its closes' finest written decimal, at least a cent.
    decimals = pd.Series(np.where(has_close, _decimals(np.nan_to_num(c)), LEAST_PRICE_DECIMALS)) \
        .groupby(sorted_codes).transform("max").to_numpy()
    half_tick = 0.5 * 10.0 ** -decimals
    with np.errstate(invalid="ignore", divide="ignore"):
        implied = c / p - 1.0
        # The closes stand for any prices within half a tick of them: the return of such
        # prices lies between these two bounds (none above when the previous close may be 0).
        low = (c - half_tick) / (p + half_tick) - 1.0 - RETURN_TOLERANCE
        high = np.where(p > half_tick, (c + half_tick) / (p - half_tick) - 1.0 + RETURN_TOLERANCE, np.inf)
        wrong = same & has_close & ~np.isnan(r) & ~((r >= low) & (r <= high))
    at = _first(wrong)
    if at is None:
        return
    odd = int(order[at])
    _fail(place, odd, "return", "%s does not agree with the closes: %s closed at %s on %s after %s, a return of "
          "%.6g (returns are decimals, 0.01 for one per cent, and a return is close / previous close - 1 "
          "to within %.1g and the closes' rounding)"
          % (_shown(quotes["return"].iloc[odd]), ids[odd], _number(c[at]), _key_text(quotes["date"].iloc[odd]),
             _number(p[at]), implied[at], RETURN_TOLERANCE))


def _number(value: float) -> str:
    return "%.10g" % value


def check_index_weights(weights: pd.DataFrame, place: _Place) -> None:
    """An index's weights on a day are not negative and add up to 1 within
    ``WEIGHT_SUM_TOLERANCE``."""
    if weights.empty:
        return
    values = weights["weight"].to_numpy(dtype="float64")
    odd = _first(values < 0)
    if odd is not None:
        _fail(place, odd, "weight", "%s is negative: the weight of %s in %s on %s is a share of the index"
              % (_shown(weights["weight"].iloc[odd]), weights["order_book_id"].iloc[odd],
                 weights["index_id"].iloc[odd], _key_text(weights["date"].iloc[odd])))
    keys = [weights["index_id"], weights["date"]]
    sums = weights["weight"].groupby(keys, sort=False).transform("sum").to_numpy(dtype="float64")
    odd = _first(~(np.abs(sums - 1.0) <= WEIGHT_SUM_TOLERANCE))
    if odd is not None:
        count = int(((weights["index_id"] == weights["index_id"].iloc[odd])
                     & (weights["date"] == weights["date"].iloc[odd])).sum())
        _fail(place, odd, "weight", "%s and the %d other weights of %s on %s add up to %s, not 1 (within %g): "
              "weights are fractions of the index%s"
              % (_shown(weights["weight"].iloc[odd]), count - 1, weights["index_id"].iloc[odd],
                 _key_text(weights["date"].iloc[odd]), _number(sums[odd]), WEIGHT_SUM_TOLERANCE,
                 ", not per cent" if 50 < sums[odd] < 150 else ""))


# ``checks.check_tables`` applies the same rules to tables in memory.
TABLE_RULES.append(check_content)
