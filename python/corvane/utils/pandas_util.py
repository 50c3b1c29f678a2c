"""Table helpers shared by the analysis modules."""

import pandas as pd


def maybe_reindex(series, dates):
    """The series conformed to exactly ``dates``: other dates dropped, missing ones NaN.

    A date index is used as it is (its name included); other sequences become one.
    """
    if not isinstance(dates, pd.DatetimeIndex):
        dates = pd.DatetimeIndex(pd.to_datetime(list(dates)))
    return series.reindex(dates)


def append_level_in_multi_index(index, name, value):
    """``index`` with a further last level ``name`` holding ``value`` on every row."""
    if isinstance(index, pd.MultiIndex):
        arrays = [index.get_level_values(i) for i in range(index.nlevels)]
        names = list(index.names)
    else:
        arrays = [index]
        names = [index.name]
    arrays.append([value] * len(index))
    return pd.MultiIndex.from_arrays(arrays, names=names + [name])


def shift1_by_trading_date(dates, right=True):
    """Position by position, the exchange trading day after (``right=True``) or before each date.

    The calendar is the data client's default (exchange) calendar, the same one that
    ``tivorac.get_next_trading_date`` and ``tivorac.get_previous_trading_date`` follow.
    The result is a DatetimeIndex with as many elements as ``dates``, under the input's
    index name when it has one.
    """
    import tivorac

    name = getattr(dates, "name", None)
    calendar = tivorac.current_market().exchange_calendar
    days = dates if isinstance(dates, pd.DatetimeIndex) else list(dates)
    return pd.DatetimeIndex(calendar.shift(days, 1 if right else -1), name=name)
