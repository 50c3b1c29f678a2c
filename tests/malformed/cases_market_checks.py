"""Malformed inputs of the market checks of the data client (tivorac.checks)."""
import numpy as np
import pandas as pd

import tivorac
from tivorac.checks import check_quotes, check_table, check_tables

from . import Case


def cases(rng):
    tables = tivorac.current_market().tables
    quotes, instruments, calendar = tables["quotes"], tables["instruments"], tables["calendar"]
    suspensions = tables["suspensions"]
    yield Case("check_tables(None)", check_tables, (None,))
    yield Case("check_tables({})", check_tables, ({},))
    yield Case("check_tables(quotes of a list)", check_tables, (dict(tables, quotes=[1, 2]),))
    yield Case("check_tables(empty frames)", check_tables,
               ({name: pd.DataFrame() for name in ("calendar", "instruments", "quotes")},))
    yield Case("check_tables(no rows)", check_tables, ({name: frame.iloc[:0] for name, frame in tables.items()},))
    shuffled = quotes.sample(frac=1.0, random_state=int(rng.integers(1 << 30)))
    yield Case("check_tables(quotes out of order)", check_tables, (dict(tables, quotes=shuffled),))
    texts = quotes.assign(close=quotes["close"].astype(str))
    yield Case("check_tables(closes as texts)", check_tables, (dict(tables, quotes=texts),))
    yield Case("check_tables(days as texts)", check_tables,
               (dict(tables, quotes=quotes.assign(date=quotes["date"].astype(str))),))
    yield Case("check_tables(a MultiIndex of rows)", check_tables,
               (dict(tables, quotes=quotes.set_index(["date", "order_book_id"], drop=False)),))
    yield Case("check_tables(NaT days)", check_tables, (dict(tables, quotes=quotes.assign(date=pd.NaT)),))
    yield Case("check_tables(infinite weight)", check_tables,
               (dict(tables, index_weights=tables["index_weights"].assign(weight=np.inf)),))
    yield Case("check_table(unknown table)", check_table, ("nothing", quotes))
    yield Case("check_table(None)", check_table, ("quotes", None))
    yield Case("check_table(no columns)", check_table, ("quotes", pd.DataFrame(index=range(3))))
    yield Case("check_quotes(empty calendar)", check_quotes, (quotes, instruments, suspensions, calendar.iloc[:0]))
    yield Case("check_quotes(no instruments)", check_quotes, (quotes, instruments.iloc[:0], suspensions, calendar))
    yield Case("check_quotes(unknown suspension)", check_quotes,
               (quotes, instruments, pd.DataFrame({"date": [pd.Timestamp("1990-01-01")], "order_book_id": ["X"]}),
                calendar))
