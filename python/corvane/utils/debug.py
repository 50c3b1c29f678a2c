"""Debug assertions.

``assert_sequence_equal`` and ``assert_index_equal`` always check (callers rely on them to
raise); ``assert_every_element_equal`` is meant to be called only when ``is_debug_on()``.
The switch is off unless the host turns it on with ``set_debug(True)``.
"""

import math

import pandas as pd

_debug_on = False


def set_debug(on: bool = True) -> None:
    """Turn the debug checks on or off."""
    global _debug_on
    _debug_on = bool(on)


def is_debug_on() -> bool:
    return _debug_on


def _same(a, b, check_type):
    if check_type and type(a) is not type(b):
        return False
    if not check_type:
        try:
            a, b = pd.Timestamp(a), pd.Timestamp(b)
        except (TypeError, ValueError):
            pass
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def assert_sequence_equal(a, b, check_type: bool = True) -> None:
    """Raise AssertionError unless ``a`` and ``b`` hold equal elements in the same order.

    With ``check_type=False`` the element types are not compared: timestamps, dates and
    date-times that denote the same instant are equal.
    """
    a, b = list(a), list(b)
    if len(a) != len(b):
        raise AssertionError("sequences differ in length: %d != %d" % (len(a), len(b)))
    for i, (x, y) in enumerate(zip(a, b)):
        if not _same(x, y, check_type):
            raise AssertionError("sequences differ at position %d: %r != %r" % (i, x, y))


def assert_index_equal(a, b, check_names: bool = True) -> None:
    """Raise AssertionError unless two indexes hold the same entries in the same order."""
    # Equal indexes (the common case) pass without building their entries as tuples.
    if a is b or (isinstance(a, pd.Index) and isinstance(b, pd.Index) and type(a) is type(b) and a.equals(b)
                  and (not check_names or list(a.names) == list(b.names))):
        return
    try:
        pd.testing.assert_index_equal(pd.Index(a), pd.Index(b), check_names=check_names,
                                      exact=False)
    except AssertionError as exc:
        raise AssertionError("indexes differ: %s" % exc) from None


def assert_every_element_equal(series, value, tolerance: float = 1e-9) -> None:
    """Raise AssertionError unless every element of ``series`` equals ``value``."""
    values = pd.Series(series, dtype="float64")
    bad = values[~((values - value).abs() <= tolerance)]
    if len(bad):
        raise AssertionError("%d element(s) differ from %r, first at %r: %r"
                             % (len(bad), value, bad.index[0], bad.iloc[0]))
