"""Constants and small table builders the tests share.

Fixtures live in conftest.py; this module holds what a test or a malformed-input case imports
by name: short names, the days the hand-made tables are dated with, the benchmark most tests
use, and builders of holding series and trading-day indexes of the sample market.
"""
import os

import numpy as np
import pandas as pd

T = pd.Timestamp
NAN = float("nan")

# The dtypes an axis of text labels comes in: object, and from pandas 3 on the string dtype that
# pandas itself gives text labels (a table made from a list of texts, say), which an analysis
# keeps where its answer takes the labels from such an axis.
TEXT_LABEL_DTYPES = [np.dtype(object)] + [d for d in [pd.Index(["a"]).dtype] if d != np.dtype(object)]


def _object_labels(axis):
    if isinstance(axis, pd.MultiIndex):
        return axis.set_levels([_object_labels(level) for level in axis.levels], verify_integrity=False)
    return axis.astype(object) if isinstance(axis.dtype, pd.StringDtype) else axis


def text_labels_as_object(table):
    """`table` (an Index, a Series or a DataFrame) with each axis of pandas' string dtype (the
    levels of a MultiIndex included) as an object axis of the same labels, its values as they
    are: two tables compared so may hold their text labels in either dtype and nothing else
    differs. Tables without such an axis (every table before pandas 3) come back unchanged."""
    if isinstance(table, pd.Index):
        return _object_labels(table)
    table = table.set_axis(_object_labels(table.index), axis=0)
    if isinstance(table, pd.DataFrame):
        table = table.set_axis(_object_labels(table.columns), axis=1)
    return table

# The levels of a holding series, in order.
HOLDING_LEVELS = ["date", "order_book_id", "asset_type"]

# Three consecutive exchange days of the sample market (Tuesday to Thursday, and Wednesday to
# Friday), without an index name: the dates of the small hand-made tables.
DAYS_JAN_2_4 = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
DAYS_JAN_3_5 = pd.to_datetime(["2024-01-03", "2024-01-04", "2024-01-05"])

# The stock index benchmark of most analyses.
INDEX_BENCHMARK = {"type": "index", "detail": "000300.XSHG"}


def holding(rows, name="weight", days=None):
    """A holding series from (date, order_book_id, asset_type, value) rows. A row's date is a
    date (text or timestamp), or a position in `days` when `days` is given."""
    dates = [days[d] if days is not None else T(d) for d, *_ in rows]
    index = pd.MultiIndex.from_tuples([(d, i, a) for d, (_, i, a, _) in zip(dates, rows)], names=HOLDING_LEVELS)
    return pd.Series([v for *_, v in rows], index=index, name=name, dtype="float64")


def held_every_day(days, holdings, name="weight"):
    """A weight series holding the same (order_book_id, asset_type, weight) rows on each of `days`."""
    index = pd.MultiIndex.from_tuples([(d, i, t) for d in days for i, t, _ in holdings], names=HOLDING_LEVELS)
    return pd.Series([w for _ in days for _, _, w in holdings], index=index, name=name)


def exchange_days(start, end, name="date"):
    """The sample market's exchange trading days from `start` to `end`."""
    import tivorac

    return pd.DatetimeIndex(tivorac.get_trading_dates(start, end), name=name)


def bank_days(start, end, name=None):
    """The sample market's interbank trading days from `start` to `end`."""
    import tivorac

    return pd.DatetimeIndex(tivorac.bond.get_trading_dates(start, end), name=name)


# ---------------------------------------------------------------- saved market folders

def market_rows(folder, table):
    """The rows of a saved market's table file, its header first, as texts."""
    import csv

    with open(os.path.join(folder, table + ".csv"), encoding="utf-8", newline="") as fh:
        return list(csv.reader(fh))


def write_market_rows(folder, table, rows):
    """Write `rows` as a saved market's table file, as save_market writes one."""
    import csv

    with open(os.path.join(folder, table + ".csv"), "w", encoding="utf-8", newline="") as fh:
        csv.writer(fh, lineterminator="\n").writerows(rows)


def refuse_listing(monkeypatch, folder):
    """Make listing `folder` fail as for a folder without read permission. The tests may run
    as root, for whom no permission bit fails, so the refusal is simulated."""
    folder, real = os.fspath(folder), os.listdir

    def listdir(path="."):
        if os.fspath(path) == folder:
            raise PermissionError(13, "Permission denied", path)
        return real(path)

    monkeypatch.setattr(os, "listdir", listdir)

