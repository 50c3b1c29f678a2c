"""Generators of malformed tables, shared by the ``cases_*.py`` files and the tests.

Each ``*_variants`` function takes a well-formed table and yields ``(label, bad_table)``
pairs, each wrong in one way: empty, missing labels (level codes of -1), NaN and infinite
values, duplicated or unsorted labels, text values, values that do not match the axes,
and objects of another kind. ``substitutions`` turns a valid call into cases that replace
one argument at a time.

``ShortFrame`` / ``ShortSeries`` are pandas objects whose ``to_numpy`` answers one row less
than their index holds: the shape an outside component with a bug could hand over.
``patched`` runs a callable with one attribute of a module replaced, so that a case can make
an outside call (a getter, the data client) answer a malformed table; ``decorating`` runs a
decorator and the function it makes in one call.
"""
import numpy as np
import pandas as pd

from helpers import HOLDING_LEVELS


class ShortFrame(pd.DataFrame):
    """A DataFrame whose values are one row shorter than its index."""

    @property
    def _constructor(self):
        return ShortFrame

    def to_numpy(self, *args, **kwargs):
        return super().to_numpy(*args, **kwargs)[:-1]


class ShortSeries(pd.Series):
    """A Series whose values are one element shorter than its index."""

    @property
    def _constructor(self):
        return ShortSeries

    def to_numpy(self, *args, **kwargs):
        return super().to_numpy(*args, **kwargs)[:-1]


def short(table):
    """The same labels and values, with values one row short of the index."""
    if isinstance(table, pd.DataFrame):
        return ShortFrame(table)
    return ShortSeries(table)


def patched(owner, name, value, func):
    """A callable that runs ``func(*args, **kwargs)`` with ``owner.name`` set to ``value``."""

    def call(*args, **kwargs):
        saved = getattr(owner, name)
        setattr(owner, name, value)
        try:
            return func(*args, **kwargs)
        finally:
            setattr(owner, name, saved)

    call.__name__ = "%s with %s.%s replaced" % (getattr(func, "__name__", "call"), getattr(owner, "__name__", owner), name)
    call.case_target = func
    return call


def decorating(decorator, *extra):
    """A callable that applies ``decorator(func, *extra)`` to its first argument and calls what
    it makes with the rest, so that one case runs the decorator and the function it makes."""

    def call(func, *args, **kwargs):
        return decorator(func, *extra)(*args, **kwargs)

    call.__name__ = getattr(decorator, "__name__", "decorator")
    call.case_target = decorator
    return call


def answering(value):
    """A stand-in for an outside call that answers ``value`` whatever it is asked."""

    def outside(*args, **kwargs):
        return value

    return outside


def not_tables():
    """Objects of another kind where a table is expected."""
    yield "None", None
    yield "a number", 1.5
    yield "a text", "2024-01-02"
    yield "a list", [0.1, 0.2]
    yield "a dict", {"a": 1.0}
    yield "a NumPy array", np.array([[0.1, 0.2]])


def _with_index(series, index):
    return pd.Series(series.to_numpy(), index=index, name=series.name)


def holding_variants(holding, rng):
    """Malformed holding series (date, order_book_id, asset_type) built from a valid one."""
    index = holding.index
    n = len(holding)
    yield "empty", holding.iloc[:0]
    yield "values shorter than the index", short(holding)
    yield "a DataFrame", holding.to_frame()
    yield "a plain date index", pd.Series(holding.to_numpy(), index=index.get_level_values("date"))
    yield "levels renamed", holding.rename_axis(["d", "i", "t"])
    yield "levels in another order", holding.reorder_levels([1, 2, 0])
    for level, missing in (("date", pd.NaT), ("order_book_id", np.nan), ("asset_type", None)):
        for where, rows in (("every row", np.arange(n)), ("one row", rng.choice(n, 1))):
            arrays = [index.get_level_values(k).to_numpy(dtype=object).copy() for k in HOLDING_LEVELS]
            arrays[HOLDING_LEVELS.index(level)][rows] = missing
            bad = pd.MultiIndex.from_arrays(arrays, names=HOLDING_LEVELS)
            yield "missing %s on %s" % (level, where), _with_index(holding, bad)
    yield "duplicated rows", pd.concat([holding, holding.iloc[: max(1, n // 3)]])
    yield "unsorted rows", holding.iloc[rng.permutation(n)]
    for label, value in (("NaN", np.nan), ("infinite", np.inf), ("huge", 1e308)):
        bad = holding.copy()
        bad.iloc[rng.choice(n, max(1, n // 4), replace=False)] = value
        yield "%s values" % label, bad
    yield "text values", holding.astype(object).where(np.arange(n) % 2 == 0, "x")
    yield "nullable values with NA", holding.astype("Float64").where(np.arange(n) % 2 == 0, pd.NA)


def frame_variants(frame, rng):
    """Malformed dates x labels frames built from a valid one."""
    n_rows, n_cols = frame.shape
    yield "empty", frame.iloc[:0, :0]
    yield "no rows", frame.iloc[:0]
    yield "no columns", frame.iloc[:, :0]
    yield "values shorter than the index", short(frame)
    yield "a Series", frame.iloc[:, 0] if n_cols else pd.Series(dtype="float64")
    for label, value in (("NaN", np.nan), ("infinite", -np.inf)):
        bad = frame.copy()
        bad.iloc[rng.choice(n_rows, max(1, n_rows // 3)), rng.choice(n_cols, 1)] = value
        yield "%s cells" % label, bad
    if n_cols:
        yield "duplicated columns", pd.concat([frame, frame.iloc[:, :1]], axis=1)
    yield "duplicated dates", pd.concat([frame, frame.iloc[:1]])
    yield "dates in reverse", frame.iloc[::-1]
    yield "text cells", frame.astype(object).where(rng.uniform(size=frame.shape) < 0.7, "x")
    yield "NaT in the index", frame.set_axis(pd.DatetimeIndex([pd.NaT] + list(frame.index[1:])), axis=0)
    yield "numbers for dates", frame.set_axis(pd.RangeIndex(n_rows), axis=0)
    yield "two-level columns", frame.set_axis(pd.MultiIndex.from_arrays([frame.columns, frame.columns]), axis=1)
    for label, value in not_tables():
        yield label, value


def series_variants(series, rng):
    """Malformed daily series (one value per date) built from a valid one."""
    n = len(series)
    yield "empty", series.iloc[:0]
    yield "values shorter than the index", short(series)
    yield "a DataFrame", series.to_frame()
    for label, value in (("NaN", np.nan), ("infinite", np.inf), ("-1", -1.0), ("below -1", -1.5)):
        bad = series.copy()
        bad.iloc[rng.choice(n, 1)] = value
        yield "%s value" % label, bad
    yield "duplicated dates", pd.concat([series, series.iloc[:1]])
    yield "other dates", series.set_axis(series.index + pd.Timedelta(days=1000))
    yield "NaT in the index", series.set_axis(pd.DatetimeIndex([pd.NaT] + list(series.index[1:])))
    yield "text values", series.astype(object).where(np.arange(n) % 2 == 0, "x")
    for label, value in not_tables():
        yield label, value


def substitutions(func, args, variants, kwargs=None, module=""):
    """Cases that call ``func(*args)`` with one argument at a time replaced by its variants.

    ``variants`` maps an argument's position to an iterable of ``(label, value)`` pairs.
    """
    from . import Case

    for position, options in variants.items():
        for label, value in options:
            call = list(args)
            call[position] = value
            name = getattr(func, "__name__", str(func))
            yield Case("%s%s: argument %d %s" % (module, name, position, label), func, tuple(call), dict(kwargs or {}))


def trading_days(start="2024-01-02", count=6):
    """`count` exchange trading days of the sample market from `start`, named "date"."""
    from corvane.marketdata import calendar_data

    days = calendar_data.get_exchange_trading_dates(start, pd.Timestamp(start) + pd.Timedelta(days=4 * count + 10))
    return pd.DatetimeIndex(list(days)[:count], name="date")


def sample_holding(rng, days, per_type=2, types=("stock", "bond", "futures", "public_fund", "cash", "option")):
    """(weights, returns): holding series of the current sample market, `per_type` ids of each
    asset type held on every day of `days`."""
    import tivorac

    market = tivorac.current_market()
    rows = market.instrument_rows()
    ids = {t: list(rows.index[rows["asset_type"] == t]) for t in types}
    if "public_fund" in types:
        ids["public_fund"] = list(market.fund_rows().index)
    tuples = [(d, i, t) for d in days for t in types for i in ids[t][:per_type]]
    index = pd.MultiIndex.from_tuples(tuples, names=HOLDING_LEVELS)
    weights = pd.Series(rng.uniform(0.01, 0.1, len(index)), index=index)
    returns = pd.Series(rng.normal(0.0, 0.02, len(index)), index=index)
    return weights, returns


def missing_dates():
    """A missing date in each form a caller may give it: NaT, None and an empty text."""
    yield "NaT", pd.NaT
    yield "None", None
    yield "empty text", ""


def with_missing_date(dates):
    """Lists of the dates with the first or the last one missing, in each form."""
    dates = list(dates)
    for label, missing in missing_dates():
        yield "%s as the first date" % label, [missing] + dates[1:]
        yield "%s as the last date" % label, dates[:-1] + [missing]


def dates_variants(dates):
    """Malformed analysed-date lists built from a valid DatetimeIndex."""
    yield "no dates", dates[:0]
    yield "NaT among the dates", pd.DatetimeIndex([pd.NaT] + list(dates[1:]), name=dates.name)
    yield "None among the dates", [None] + list(dates[1:])
    yield "empty text among the dates", list(dates[:-1]) + [""]
    yield "dates in reverse", dates[::-1]
    yield "duplicated dates", dates.append(dates[:1])
    yield "dates as texts", [d.strftime("%Y-%m-%d") for d in dates]
    yield "dates outside the market", dates + pd.Timedelta(days=3650)
    yield "None", None
    yield "a number", 3


def sector_frames(rng, n_dates=8, classes=("银行", "地产", "其他")):
    """Valid arguments of the allocation/selection functions: portfolio and benchmark class
    weights and returns (dates x classes) and the two sides' linking coefficients."""
    dates = pd.DatetimeIndex(pd.bdate_range("2000-01-03", periods=n_dates), name="date")

    def frame(scale):
        return pd.DataFrame(rng.uniform(0.0, scale, (n_dates, len(classes))), index=dates, columns=list(classes))

    link = pd.Series(rng.uniform(0.9, 1.1, n_dates), index=dates)
    return frame(0.5), frame(0.05), frame(0.5), frame(0.05), link, link * 1.01
