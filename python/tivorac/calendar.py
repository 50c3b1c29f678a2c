"""A trading calendar: the trading days of a market's span, weekdays outside it.

Inside the span the calendar holds exactly the listed trading days.  Before and after the
span every weekday counts as a trading day, so that the day before the first or after
the last day of a market can always be answered.
"""

import numpy as np
import pandas as pd


def _ts(value) -> pd.Timestamp:
    ts = pd.Timestamp(value)
    if ts.tzinfo is not None:
        ts = ts.tz_localize(None)
    return ts.normalize()


class Calendar:
    def __init__(self, trading_days, span_start, span_end):
        self.span_start = _ts(span_start)
        self.span_end = _ts(span_end)
        days = pd.DatetimeIndex(sorted(set(pd.to_datetime(list(trading_days)).normalize())))
        # Pad with weekdays on both sides so that look-ups near the ends stay inside the array.
        before = pd.bdate_range(self.span_start - pd.Timedelta(days=3700),
                                self.span_start - pd.Timedelta(days=1))
        after = pd.bdate_range(self.span_end + pd.Timedelta(days=1),
                               self.span_end + pd.Timedelta(days=3700))
        self.days = before.append(days).append(after)
        self._values = self.days.values

    def _outside(self, day: pd.Timestamp) -> bool:
        return not (self.days[0] <= day <= self.days[-1])

    def is_trading(self, day) -> bool:
        day = _ts(day)
        if self._outside(day):
            return day.weekday() < 5
        pos = np.searchsorted(self._values, day.to_datetime64())
        return pos < len(self._values) and self._values[pos] == day.to_datetime64()

    def previous(self, day, n: int = 1) -> pd.Timestamp:
        """The n-th trading day strictly before ``day``."""
        day = _ts(day)
        if self._outside(day):
            return _ts(day - pd.offsets.BDay(n))
        pos = np.searchsorted(self._values, day.to_datetime64(), side="left") - n
        return pd.Timestamp(self._values[pos])

    def next(self, day, n: int = 1) -> pd.Timestamp:
        """The n-th trading day strictly after ``day``."""
        day = _ts(day)
        if self._outside(day):
            return _ts(day + pd.offsets.BDay(n))
        pos = np.searchsorted(self._values, day.to_datetime64(), side="right") + n - 1
        return pd.Timestamp(self._values[pos])

    def between(self, start, end) -> pd.DatetimeIndex:
        """Trading days from ``start`` to ``end``, both included; empty when end < start."""
        start, end = _ts(start), _ts(end)
        if end < start:
            return pd.DatetimeIndex([])
        if self._outside(start) or self._outside(end):
            inner = self.days[(self.days >= start) & (self.days <= end)]
            extra = pd.bdate_range(start, end)
            extra = extra[(extra < self.days[0]) | (extra > self.days[-1])]
            return inner.union(extra)
        lo = np.searchsorted(self._values, start.to_datetime64(), side="left")
        hi = np.searchsorted(self._values, end.to_datetime64(), side="right")
        return self.days[lo:hi]

    def shift(self, days, n: int) -> pd.DatetimeIndex:
        """Position by position, the |n|-th trading day after (n > 0) or before (n < 0)."""
        if isinstance(days, pd.DatetimeIndex) and days.tz is None:
            idx = pd.DatetimeIndex(days.values).normalize()  # no round trip through Timestamps
        else:
            idx = pd.DatetimeIndex(pd.to_datetime(list(days))).normalize()
        if len(idx) == 0:
            return idx
        if (idx < self.days[0]).any() or (idx > self.days[-1]).any():
            step = self.next if n > 0 else self.previous
            return pd.DatetimeIndex([step(d, abs(n)) for d in idx])
        if n > 0:
            pos = np.searchsorted(self._values, idx.values, side="right") + n - 1
        else:
            pos = np.searchsorted(self._values, idx.values, side="left") + n
        return pd.DatetimeIndex(self._values[pos])
