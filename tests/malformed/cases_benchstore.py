"""Malformed inputs of corvane.analysis.stock_factor.benchstore."""
import pandas as pd

from corvane.analysis.stock_factor import benchstore

from helpers import DAYS_JAN_3_5 as D

from . import Case


def _benchstore_cases(rng):
    impl = benchstore._get_stock_index_factor_and_rtn_impl
    wrapper = benchstore.get_stock_index_factor_and_rtn
    for label, oid in (("id None", None), ("id a number", 300), ("id a mapping", {"$ne": None}), ("unknown id", "NO.SUCH")):
        yield Case("impl: " + label, impl, (oid, D, "v1"))
        yield Case("entry: " + label, wrapper, (oid, D))
    yield Case("impl: empty dates", impl, ("000300.XSHG", pd.DatetimeIndex([]), "v1"))
    yield Case("entry: dates None", wrapper, ("000300.XSHG", None))
    yield Case("entry: texts as dates", wrapper, ("000300.XSHG", ["x", "y"]))
    short = benchstore.mongodb_cache_decorator(lambda oid, dates: (1, 2), "v1")
    yield Case("decorated computation answering two items", short, ("000300.XSHG", D))
    yield Case("decorator without model", benchstore.mongodb_cache_decorator, (None,))


def cases(rng):
    yield from _benchstore_cases(rng)
