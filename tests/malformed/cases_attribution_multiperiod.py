"""Malformed inputs of the multi-period bond factor callables and the bond index day cache of
corvane.analysis.bond_factor.attribution."""

import numpy as np
import pandas as pd

from corvane.analysis.bond_factor import attribution as bf
from helpers import T
from tests.malformed import Case

DAYS = pd.DatetimeIndex(["2024-03-04", "2024-03-05"], name="date")


class _Collection:
    """A collection whose reads answer the given documents and whose writes are dropped."""

    def __init__(self, documents):
        self.documents = documents

    def find(self, *args, **kwargs):
        return iter(self.documents)

    def bulk_write(self, requests):
        return None


def _terms(index=None, columns=("holding_return", "spread_return")):
    index = index if index is not None else pd.MultiIndex.from_product([["B1"], DAYS], names=["order_book_id", "date"])
    return pd.DataFrame(0.001, index=index, columns=list(columns))


def _sector():
    return pd.DataFrame({"国债-AAA": [0.5, 0.5]}, index=DAYS)


def cases(rng):
    returns = pd.Series(rng.normal(0, 0.001, 2), index=DAYS)
    weights = pd.Series(0.5, index=pd.MultiIndex.from_product([["B1"], DAYS], names=["order_book_id", "date"]))
    entry = bf.multiperiod_bond_factor_attribution
    yield Case("daily_returns not a Series", entry, (None, [0.01, 0.02], None))
    yield Case("daily_returns empty", entry, (None, pd.Series([], dtype=float), None))
    yield Case("daily_returns with NaN", entry, (None, pd.Series([np.nan, 0.01], index=DAYS), None))
    yield Case("benchmark a query mapping", entry, (None, returns, {"$ne": None}))
    yield Case("weights a frame", entry, (weights.to_frame(), returns, None), mutates=True)
    yield Case("weights on a single-level index", entry, (pd.Series([0.5], index=["B1"]), returns, None),
               mutates=True)
    levels = "Argument 'daily_weights' must be indexed by the levels ('order_book_id', 'date') in this order, got "
    yield Case("weights without the date level", entry, (weights.droplevel("date"), returns, None),
               raises=(ValueError, levels + "('order_book_id')"))
    yield Case("weights in (date, id) order", entry, (weights.swaplevel(), returns, None),
               raises=(ValueError, levels + "('date', 'order_book_id')"))
    yield Case("weights of an unknown bond", entry, (weights.copy(), returns, None), mutates=True)
    yield Case("leverage a text", entry, (weights.copy(), returns, None, "2"), mutates=True)
    yield Case("leverage a Series of texts", entry,
               (weights.copy(), returns, None, pd.Series(["x", "y"], index=DAYS)), mutates=True)

    yield Case("index cache: benchmark a number", bf.get_bond_index_attributions, (101, DAYS[0], DAYS[1]))
    yield Case("index cache: dates not dates", bf.get_bond_index_attributions, ("CBA00101.INDX", "x", None))
    yield Case("index terms: unknown index", bf.calc_bond_index_attributions, ("NOPE.INDX", DAYS[0], DAYS[1]))
    yield Case("missed span: documents without date", bf._find_cache_missed_period,
               (_Collection([{"order_book_id": "I"}]), "I", DAYS[0], DAYS[1]))

    coll = _Collection([])
    save = bf.save_bond_index_attributions
    yield Case("save: frames None", save, (coll, "I", None, None, None))
    yield Case("save: a Series for the terms", save, (coll, "I", _terms()["spread_return"], _sector(), _sector()))
    yield Case("save: terms without a date level", save,
               (coll, "I", _terms().droplevel("date"), _sector(), _sector()))
    nat = pd.MultiIndex.from_arrays([["B1", "B1"], pd.DatetimeIndex([DAYS[0], pd.NaT])], names=["order_book_id", "date"])
    yield Case("save: a row without date", save, (coll, "I", _terms(nat), _sector(), _sector()))
    yield Case("save: text values", save, (coll, "I", _terms().astype(str), _sector(), _sector()))

    read = bf.get_index_attributions_from_cache
    day = T("2024-03-04").to_pydatetime()
    good = {"attributions": [{"order_book_id": "B1", "date": day, "holding_return": 0.001}],
            "sector_weights": [{"date": day, "国债-AAA": 0.5}], "sector_spread_returns": [{"date": day, "国债-AAA": 0.0}],
            "order_book_id": "I", "date": day}
    yield Case("read: no documents", read, (_Collection([]), "I", DAYS[0], DAYS[1]))
    yield Case("read: records not documents", read,
               (_Collection([dict(good, attributions=[1, 2])]), "I", DAYS[0], DAYS[1]))
    yield Case("read: a list field not a list", read,
               (_Collection([dict(good, sector_weights=None)]), "I", DAYS[0], DAYS[1]))
    yield Case("read: text numbers", read,
               (_Collection([dict(good, sector_weights=[{"date": day, "国债-AAA": "half"}])]), "I", DAYS[0], DAYS[1]))
    yield Case("read: records without index fields", read,
               (_Collection([dict(good, attributions=[{"holding_return": 0.1}])]), "I", DAYS[0], DAYS[1]))
    yield Case("read: a document without date", read, (_Collection([{"attributions": []}]), "I", DAYS[0], DAYS[1]))
    yield Case("read: a day twice", read, (_Collection([good, dict(good)]), "I", DAYS[0], DAYS[1]))
    other_day = dict(good["attributions"][0], date=T("2024-03-05").to_pydatetime())
    yield Case("read: a record of another day", read,
               (_Collection([dict(good, attributions=[other_day])]), "I", DAYS[0], DAYS[1]))
    yield Case("read: a bond twice in a day", read,
               (_Collection([dict(good, attributions=good["attributions"] * 2)]), "I", DAYS[0], DAYS[1]))
    yield Case("read: a boolean value", read,
               (_Collection([dict(good, sector_weights=[{"date": day, "国债-AAA": True}])]), "I", DAYS[0], DAYS[1]))
