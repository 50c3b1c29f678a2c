"""Exceptions of the corvane package.

Each class carries the message text (or the arguments) it was raised with; messages are
Chinese texts written by the raising code.
"""


class CorvaneError(Exception):
    """Base class of the package's own failures."""

    @property
    def message(self):
        return self.args[0] if self.args else ""


class AnalysisError(CorvaneError):
    """An analysis that cannot be carried out (e.g. a cumulative net value below zero)."""


class InvalidInput(CorvaneError):
    """A caller's bad input."""


class NoData(CorvaneError):
    """Reference data are missing: the message names what, the first ids and the period."""


class MissingData(CorvaneError):
    """Data the analysis needs are missing: a data name, the ids and the dates.

    Made as ``MissingData(data_name, order_book_ids, dates)``; the text names the data,
    the first three ids and the first and last date.
    """

    def __init__(self, data_name, order_book_ids=None, dates=None):
        super().__init__(data_name, order_book_ids, dates)
        self.data_name = data_name
        self.order_book_ids = order_book_ids
        self.dates = dates

    def __str__(self):
        ids = list(self.order_book_ids) if self.order_book_ids is not None else []
        dates = list(self.dates) if self.dates is not None else []
        shown = ", ".join(str(i) for i in ids[:3]) + (" 等%d个" % len(ids) if len(ids) > 3 else "")
        period = "%s 至 %s" % (dates[0], dates[-1]) if dates else ""
        return "缺少%s: %s %s" % (self.data_name, shown, period)
