"""pandas idioms of the lean formulations that changed between the pandas versions they run on.

Each lean side is written as a pandas user would write it on the pandas in use, so that its
time is that of the idiom current on that version, and its answer the same everywhere.
"""
import pandas as pd

_MAJOR_MINOR = tuple(int(p) for p in pd.__version__.split(".")[:2])


def stacked(frame):
    """The frame's cells as a Series on (row, column), row by row, missing cells left out: what
    DataFrame.stack() gave before pandas 2.1. pandas 2.1 to 2.x warns about that behaviour and
    offers future_stack=True (every cell kept); pandas 3 keeps every cell by default."""
    if _MAJOR_MINOR < (2, 1):
        return frame.stack()
    if _MAJOR_MINOR < (3, 0):
        return frame.stack(future_stack=True).dropna()
    return frame.stack().dropna()


def every_cell(frame):
    """The frame's cells as a Series on (row, column), row by row, missing cells kept: what
    DataFrame.stack(dropna=False) gave before pandas 3 refused that option."""
    if _MAJOR_MINOR < (2, 1):
        return frame.stack(dropna=False)
    if _MAJOR_MINOR < (3, 0):
        return frame.stack(future_stack=True)
    return frame.stack()
