"""Type aliases used in annotations across the package."""

import datetime
from typing import Mapping, Sequence, TypeVar, Union

import pandas as pd

T = TypeVar("T")

# One value or a sequence of them (e.g. one instrument id or a list of ids).
SingleOrMany = Union[T, Sequence[T]]

# Anything that ``pandas.Timestamp`` accepts as a day.
DateLike = Union[str, datetime.date, datetime.datetime, pd.Timestamp]
DatesLike = Union[Sequence[DateLike], pd.DatetimeIndex]

OrderBookId = str
OrderBookIds = SingleOrMany[str]

# A benchmark description as the host hands it over.
BenchmarkInfo = Mapping[str, object]
