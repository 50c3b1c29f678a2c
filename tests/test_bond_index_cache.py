"""The bond index terms and their day cache: the day documents written and read back, the
missed span, the log lines, and the faults of the store path (on the test store)."""

import types

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis import cache
from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.context import analysis_context
from corvane.exceptions import MissingData, NoData
from corvane.namesets import MongoCollections
from mongo_server import unique_day_index
from test_bond_factor_multiperiod import TERMS

from helpers import T, bank_days, text_labels_as_object

BENCH = "CBA00101.INDX"
LABELS = ["企业债-AA", "国债-AAA"]
# Bond trading days 1..10 of the small market from 2024-03-01.
DAYS = bank_days("2024-03-01", "2024-03-14")


def frames(days, bonds=("B1", "B2"), labels=LABELS):
    """A deterministic triple on `days`: each value is a function of (bond, day, column)."""
    days = pd.DatetimeIndex(days)
    index = pd.MultiIndex.from_product([list(bonds), days], names=["order_book_id", "date"])
    seed = np.array([hash((b, d.value)) % 1000 for b, d in index], dtype=float)
    terms = pd.DataFrame(np.outer(seed, np.arange(1, len(TERMS) + 1)) * 1e-7, index=index, columns=TERMS)
    day_seed = np.array([d.day for d in days], dtype=float)
    weights = pd.DataFrame(np.outer(day_seed, np.arange(1, len(labels) + 1)) / 100.0,
                           index=pd.Index(days, name="date"), columns=list(labels))
    spreads = weights / 1000.0
    return terms, weights, spreads


def computed_days(start, end):
    """The days calc_bond_index_attributions covers: the bond trading days of the span, plus the
    first one after `end` when `end` is not one (its weights moved past the span)."""
    days = list(tivorac.bond.get_trading_dates(start, end))
    if not tivorac.bond.is_trading_date(end):
        days.append(tivorac.bond.get_next_trading_date(end))
    return days


@pytest.fixture
def fake_calc(monkeypatch):
    calls = []

    def calc(benchmark, start, end):
        calls.append((benchmark, start, end))
        return frames(computed_days(start, end))

    monkeypatch.setattr(bf, "calc_bond_index_attributions", calc)
    return calls


@pytest.fixture
def log(monkeypatch):
    lines = []
    monkeypatch.setattr(analysis_context, "logger", types.SimpleNamespace(info=lines.append))
    return lines


def collection(db):
    return db.get_collection(MongoCollections.BENCHMARK_BOND_FACTOR)


def assert_same_triple(got, expected):
    for g, e in zip(got, expected):
        g = g.sort_index()
        e = e.sort_index()
        g.columns.name = e.columns.name
        pd.testing.assert_frame_equal(text_labels_as_object(g), text_labels_as_object(e), check_freq=False)


# ---------------------------------------------------------------- day documents

def test_write_then_read_keeps_nan_and_infinities(mongo_db, nan_capable_server):
    terms, weights, spreads = frames(DAYS[:3])
    terms.iloc[0, 2], terms.iloc[1, 3], terms.iloc[2, 4] = np.nan, np.inf, -np.inf
    spreads.iloc[1, 0] = np.nan
    coll = collection(mongo_db)
    bf.save_bond_index_attributions(coll, BENCH, terms, weights, spreads)
    docs = list(coll.find({}, {"_id": 0}).sort("date", 1))
    assert len(docs) == 3
    assert list(docs[0]) == ["attributions", "sector_weights", "sector_spread_returns", "order_book_id", "date"]
    assert docs[0]["order_book_id"] == BENCH and docs[0]["date"] == DAYS[0].to_pydatetime()
    assert [r["order_book_id"] for r in docs[0]["attributions"]] == ["B1", "B2"]
    assert list(docs[0]["attributions"][0])[:3] == ["order_book_id", "date", "holding_return"]
    assert len(docs[0]["sector_weights"]) == 1 and list(docs[0]["sector_weights"][0]) == ["date"] + LABELS
    got = bf.get_index_attributions_from_cache(coll, BENCH, "2024-03-01", DAYS[2])
    assert_same_triple(got, (terms, weights, spreads))


def test_same_day_written_twice_keeps_one_document(mongo_db):
    coll = collection(mongo_db)
    first = frames(DAYS[:1])
    bf.save_bond_index_attributions(coll, BENCH, *first)
    doc_id = coll.find_one({"date": DAYS[0].to_pydatetime()})["_id"]
    second = frames(DAYS[:1], bonds=("B9",))
    bf.save_bond_index_attributions(coll, BENCH, *second)
    docs = list(coll.find({}))
    assert len(docs) == 1 and docs[0]["_id"] == doc_id
    assert [r["order_book_id"] for r in docs[0]["attributions"]] == ["B9"]


def test_reader_refuses_a_day_stored_twice(mongo_db):
    """Writers racing on a collection without its unique index may leave two documents of a day."""
    coll = collection(mongo_db)
    bf.save_bond_index_attributions(coll, BENCH, *frames(DAYS[:2]))
    duplicate = coll.find_one({"date": DAYS[1].to_pydatetime()}, {"_id": 0})
    coll.insert_one(duplicate)
    with pytest.raises(ValueError, match=r"^the cache collection 'benchmark_bond_factor' holds for the index "
                                         r"CBA00101\.INDX on 2024-03-04 more than one document: delete that day"):
        bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[1])


def test_reader_reads_only_the_midnights_of_the_range(mongo_db):
    """A writer whose client shifts time zones stamps a day at another hour."""
    coll = collection(mongo_db)
    written = frames(DAYS[:3])
    bf.save_bond_index_attributions(coll, BENCH, *written)
    shifted = coll.find_one({"date": DAYS[1].to_pydatetime()}, {"_id": 0})
    shifted["date"] += pd.Timedelta(hours=8)
    coll.insert_one(shifted)
    assert_same_triple(bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[2]), written)


def edited_day(coll, edit):
    """Days 1 to 3 stored, then the second day's document changed by edit(document)."""
    bf.save_bond_index_attributions(coll, BENCH, *frames(DAYS[:3]))
    document = coll.find_one({"date": DAYS[1].to_pydatetime()})
    edit(document)
    coll.replace_one({"_id": document["_id"]}, document)


def set_cell(field, column, value):
    def edit(document):
        document[field][0][column] = value
    return edit


@pytest.mark.parametrize("value", [True, "0.001", {"value": 0.001}, [0.001]])
@pytest.mark.parametrize("field, column", [("attributions", "carry_return"), ("sector_weights", "国债-AAA")])
def test_reader_refuses_a_stored_value_that_is_not_a_number(mongo_db, field, column, value):
    coll = collection(mongo_db)
    edited_day(coll, set_cell(field, column, value))
    with pytest.raises(ValueError) as raised:
        bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[2])
    assert str(raised.value).startswith(
        "the cache collection 'benchmark_bond_factor' holds for the index CBA00101.INDX on 2024-03-04 in the field "
        "'%s' a value that is not a number: %r (%s)" % (column, value, type(value).__name__))


def test_reader_takes_a_stored_null_as_missing_and_an_integer_as_a_number(mongo_db):
    coll = collection(mongo_db)
    terms, weights, spreads = frames(DAYS[:3])

    def edit(document):
        document["attributions"][0]["carry_return"] = None
        document["attributions"][1]["carry_return"] = 3
        document["sector_spread_returns"][0]["国债-AAA"] = None

    edited_day(coll, edit)
    got_terms, _, got_spreads = bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[2])
    assert np.isnan(got_terms.loc[("B1", DAYS[1]), "carry_return"])
    assert got_terms.loc[("B2", DAYS[1]), "carry_return"] == 3.0
    assert np.isnan(got_spreads.loc[DAYS[1], "国债-AAA"])
    assert got_spreads.loc[DAYS[1], "企业债-AA"] == spreads.loc[DAYS[1], "企业债-AA"]


def redate_first_term(document):
    document["attributions"][0]["date"] = DAYS[2].to_pydatetime()


def repeat_first(field):
    def edit(document):
        document[field].append(dict(document[field][0]))
    return edit


@pytest.mark.parametrize("edit, fault", [
    (redate_first_term, "a record of 'attributions' dated 2024-03-05"),
    (repeat_first("attributions"), "two records of the bond 'B1' in 'attributions'"),
    (repeat_first("sector_weights"), "more than one record of 'sector_weights'"),
    (repeat_first("sector_spread_returns"), "more than one record of 'sector_spread_returns'"),
])
def test_reader_refuses_a_day_whose_records_contradict_it(mongo_db, edit, fault):
    coll = collection(mongo_db)
    edited_day(coll, edit)
    with pytest.raises(ValueError) as raised:
        bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[2])
    assert str(raised.value).startswith("the cache collection 'benchmark_bond_factor' holds for the index "
                                        "CBA00101.INDX on 2024-03-04 " + fault + ": delete that day")


def test_label_missing_from_a_days_record_reads_as_zero(mongo_db, nan_capable_server):
    coll = collection(mongo_db)
    day1 = frames(DAYS[:1], labels=["企业债-AA"])
    day2 = frames(DAYS[1:2], labels=["国债-AAA"])
    day2[2].iloc[0, 0] = np.nan  # a stored NaN stays NaN
    bf.save_bond_index_attributions(coll, BENCH, *day1)
    bf.save_bond_index_attributions(coll, BENCH, *day2)
    _, weights, spreads = bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[1])
    weights, spreads = weights.sort_index(), spreads.sort_index()
    assert weights.loc[DAYS[0], "国债-AAA"] == 0.0 and weights.loc[DAYS[1], "企业债-AA"] == 0.0
    assert spreads.loc[DAYS[0], "国债-AAA"] == 0.0 and np.isnan(spreads.loc[DAYS[1], "国债-AAA"])


def test_frames_without_rows_write_nothing(mongo_db):
    coll = collection(mongo_db)
    empty = [f.iloc[:0] for f in frames(DAYS[:1])]
    assert bf.save_bond_index_attributions(coll, BENCH, *empty) is None
    assert coll.count_documents({}) == 0


def test_reader_failures(mongo_db):
    coll = collection(mongo_db)
    with pytest.raises(KeyError):
        bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[-1])
    _, weights, spreads = frames(DAYS[:1])
    bf.save_bond_index_attributions(coll, BENCH, frames(DAYS[:0])[0], weights, spreads)  # no terms that day
    with pytest.raises(KeyError, match="attributions"):
        bf.get_index_attributions_from_cache(coll, BENCH, DAYS[0], DAYS[-1])


def test_writer_needs_a_date_level():
    terms, weights, spreads = frames(DAYS[:1])
    with pytest.raises(ValueError, match=r"'sector_weights' must be indexed by the levels \('date'\) in this order, "
                                         r"got \('day'\)"):
        bf.save_bond_index_attributions(object(), BENCH, terms, weights.rename_axis("day"), spreads)


class KeptRequests:
    """A collection that keeps the requests of the bulk write."""

    def bulk_write(self, requests):
        self.documents = [r._doc for r in requests]


@pytest.mark.parametrize("relabel, first_term_labels", [
    # the MultiIndex's codes give each row its labels; a missing bond id stays NaN
    (lambda i: i.set_codes([[1, -1, 0] * 2, [0] * 3 + [1] * 3]), [("B2", 0), ("nan", 0), ("B1", 0)]),
    # days with a time zone keep it
    (lambda i: i.set_levels(i.levels[1].tz_localize("Asia/Shanghai"), level=1), [("B1", 0), ("B2", 0), ("B3", 0)]),
])
def test_records_carry_each_rows_own_labels(relabel, first_term_labels):
    terms, weights, spreads = frames(DAYS[:3], bonds=("B1", "B2", "B3"))
    terms = terms.sort_index(level="date", sort_remaining=False).iloc[:6]
    terms.index = relabel(terms.index)
    coll = KeptRequests()
    bf.save_bond_index_attributions(coll, BENCH, terms, weights, spreads)
    first = coll.documents[0]["attributions"]
    assert [(str(r["order_book_id"]), r["date"].hour) for r in first] == first_term_labels
    assert [r["date"] for r in first] == [terms.index.get_level_values("date")[0].to_pydatetime()] * len(first)
    for doc in coll.documents:
        assert [r["date"] for r in doc.get("sector_weights", [])] in ([doc["date"]], [])


def test_sector_frames_dated_by_text_are_grouped_by_that_text():
    terms, weights, spreads = frames(DAYS[:2])
    weights.index = spreads.index = pd.Index(["d1", "d2"], name="date")
    coll = KeptRequests()
    bf.save_bond_index_attributions(coll, BENCH, terms, weights, spreads)
    assert [d["date"] for d in coll.documents] == [d.to_pydatetime() for d in DAYS[:2]] + ["d1", "d2"]
    assert coll.documents[-1]["sector_spread_returns"][0]["date"] == "d2"


class RecordingCollection:
    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *a, **k: self.calls.append(name) or []


@pytest.mark.parametrize("benchmark", [{"$ne": None}, None, 7])
def test_store_functions_refuse_a_benchmark_that_is_not_text(benchmark, fake_calc):
    coll = RecordingCollection()
    terms, weights, spreads = frames(DAYS[:1])
    calls = [lambda: bf.save_bond_index_attributions(coll, benchmark, terms, weights, spreads),
             lambda: bf.get_index_attributions_from_cache(coll, benchmark, DAYS[0], DAYS[1]),
             lambda: bf._find_cache_missed_period(coll, benchmark, DAYS[0], DAYS[1]),
             lambda: bf.get_bond_index_attributions(benchmark, DAYS[0], DAYS[1])]
    for call in calls:
        with pytest.raises(TypeError, match="benchmark"):
            call()
    assert coll.calls == [] and fake_calc == []


# ---------------------------------------------------------------- missed span

def store_days(db, days, benchmark=BENCH):
    collection(db).insert_many([{"order_book_id": benchmark, "date": T(d).to_pydatetime()} for d in days])


@pytest.mark.parametrize("stored, expected", [
    ([], ("2024-03-02", "2024-03-14")),                      # nothing stored: the range as received
    (list(DAYS[:3]) + list(DAYS[5:]), (DAYS[3], DAYS[4])),
    (list(DAYS[3:6]), (DAYS[0], DAYS[9])),                   # stored days inside the span are recomputed
    (list(DAYS), None),
    (["2024-03-03"], (DAYS[0], DAYS[9])),                    # a stored Sunday marks no day present
])
def test_missed_span(mongo_db, stored, expected):
    if stored:
        store_days(mongo_db, stored)
    store_days(mongo_db, DAYS, benchmark="CBA00301.INDX")
    start = "2024-03-02" if not stored else "2024-03-01"
    span = bf._find_cache_missed_period(collection(mongo_db), BENCH, start, "2024-03-14")
    if expected is None:
        assert span is None
    else:
        assert tuple(T(x) for x in span) == tuple(T(x) for x in expected)


# ---------------------------------------------------------------- the cache

def test_no_store_computes_directly(fake_calc, log, monkeypatch):
    monkeypatch.setattr(bf, "_find_cache_missed_period", None)  # never reached
    got = bf.get_bond_index_attributions(BENCH, "2024-03-01", "2024-03-14")
    assert fake_calc == [(BENCH, "2024-03-01", "2024-03-14")] and log == []
    assert_same_triple(got, frames(DAYS))


def test_disabled_cache_answers_no_database(mongo_db):
    cache.configure(database=mongo_db, enabled=False)
    assert cache.get_cache_mongo_database() is None


def test_cold_store_logs_and_reads_back(mongo_db, fake_calc, log, monkeypatch):
    clock = iter([100.0, 112.3456])
    monkeypatch.setattr(bf, "time", types.SimpleNamespace(time=lambda: next(clock)))
    got = bf.get_bond_index_attributions(BENCH, "2024-03-01", "2024-03-14")
    assert log == ["compute bond index factor: CBA00101.INDX at 2024-03-01 00:00:00 - 2024-03-14 00:00:00",
                   "finish bond index factor: 2024-03-01 00:00:00 - 2024-03-14 00:00:00, spend 12.346 s"]
    assert_same_triple(got, frames(DAYS))
    # warm: nothing computed, nothing logged
    log.clear()
    again = bf.get_bond_index_attributions(BENCH, "2024-03-01", "2024-03-14")
    assert len(fake_calc) == 1 and log == []
    assert_same_triple(again, frames(DAYS))


def test_span_ending_on_a_closed_day_stores_only_its_own_days(mongo_db, fake_calc, log):
    # 2024-03-16 is a Saturday: the computation holds 2024-03-18 as well, which stays unstored
    bf.get_bond_index_attributions(BENCH, "2024-03-11", "2024-03-16")
    stored = sorted(d["date"] for d in collection(mongo_db).find({}, {"date": 1}))
    assert stored == [T(d).to_pydatetime() for d in tivorac.bond.get_trading_dates("2024-03-11", "2024-03-16")]
    # a later range over the 18th computes it instead of serving zeros stored by accident
    bf.get_bond_index_attributions(BENCH, "2024-03-11", "2024-03-18")
    assert T(fake_calc[-1][1]) == T("2024-03-18")


def test_index_filled_in_parts_gives_the_direct_result(mongo_db, fake_calc, log):
    bf.get_bond_index_attributions(BENCH, DAYS[2], DAYS[4])
    bf.get_bond_index_attributions(BENCH, DAYS[7], DAYS[9])
    got = bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[9])
    assert [tuple(T(x) for x in c[1:]) for c in fake_calc][-1] == (DAYS[0], DAYS[6])
    assert_same_triple(got, frames(DAYS))


def test_days_the_store_lost_are_computed_once_more(mongo_db, fake_calc, log, lossy_store):
    lost = lossy_store(lambda doc: doc["date"] < DAYS[4], saves=1)
    got = bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[9])
    assert [d["date"] for d in lost] == [d.to_pydatetime() for d in DAYS[4:]]
    assert [tuple(T(x) for x in c[1:]) for c in fake_calc] == [(DAYS[0], DAYS[9]), (DAYS[4], DAYS[9])]
    assert log[2] == "compute bond index factor: CBA00101.INDX at 2024-03-07 00:00:00 - 2024-03-14 00:00:00"
    assert_same_triple(got, frames(DAYS))


def test_days_the_store_keeps_losing_raise_missing_data(mongo_db, fake_calc, log, lossy_store):
    lossy_store(lambda doc: doc["date"] < DAYS[4])
    with pytest.raises(MissingData) as raised:
        bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[9])
    assert str(raised.value) == ("缺少缓存集合 benchmark_bond_factor 中的日文档(共 6 天, 最先缺少 2024-03-07, "
                                 "2024-03-08, 2024-03-11 等): CBA00101.INDX 2024-03-07 00:00:00 至 2024-03-14 00:00:00")
    assert len(fake_calc) == 2


def test_a_day_stamped_at_another_hour_is_computed_at_midnight(mongo_db, fake_calc, log):
    bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[9])
    collection(mongo_db).update_one({"date": DAYS[3].to_pydatetime()}, {"$set": {"date": DAYS[3] + pd.Timedelta(hours=8)}})
    got = bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[9])
    assert [T(x) for x in fake_calc[-1][1:]] == [DAYS[3], DAYS[3]]
    assert_same_triple(got, frames(DAYS))


def warnings_to(monkeypatch):
    lines = []
    monkeypatch.setattr(analysis_context, "logger", types.SimpleNamespace(info=lambda text: None, warning=lines.append))
    return lines


def test_first_use_in_a_process_makes_the_day_index_unique(fresh_cache_db, fake_calc, monkeypatch):
    import pymongo.collection
    created = []
    real = pymongo.collection.Collection.create_index
    monkeypatch.setattr(pymongo.collection.Collection, "create_index",
                        lambda self, keys, **kw: created.append((list(keys), kw)) or real(self, keys, **kw))
    warnings = warnings_to(monkeypatch)
    bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[2])
    bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[3])
    assert created == [([("order_book_id", 1), ("date", 1)], {"unique": True})] and warnings == []
    coll = collection(fresh_cache_db)
    assert unique_day_index(coll)
    with pytest.raises(pymongo.errors.DuplicateKeyError):
        coll.insert_one(coll.find_one({"date": DAYS[1].to_pydatetime()}, {"_id": 0}))


def test_days_already_stored_twice_leave_the_collection_without_index(fresh_cache_db, fake_calc, monkeypatch):
    coll = collection(fresh_cache_db)
    bf.save_bond_index_attributions(coll, BENCH, *frames(DAYS[:3]))
    coll.insert_one(coll.find_one({"date": DAYS[1].to_pydatetime()}, {"_id": 0}))
    warnings = warnings_to(monkeypatch)
    with pytest.raises(ValueError, match="holds for the index CBA00101.INDX on 2024-03-04 more than one document"):
        bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[2])
    assert len(warnings) == 1 and "for the cache collection 'benchmark_bond_factor': " in warnings[0]
    assert not unique_day_index(coll)
    coll.delete_many({"date": DAYS[1].to_pydatetime()})  # as the message says: the day is computed again
    assert_same_triple(bf.get_bond_index_attributions(BENCH, DAYS[0], DAYS[2]), frames(DAYS[:3]))


# ---------------------------------------------------------------- bond index terms

@pytest.mark.parametrize("answer", [
    None,
    pd.DataFrame(index=pd.DatetimeIndex([], name="date"), dtype=float),
    pd.DataFrame({"B1": [np.nan, np.nan]}, index=pd.DatetimeIndex(["2024-03-01", "2024-03-04"], name="date")),
])
def test_index_without_weights_raises_no_data(monkeypatch, answer):
    asked = []
    monkeypatch.setattr(bf, "index_weight_data", types.SimpleNamespace(
        get_bond_index_weight=lambda b, dates: asked.append(list(dates)) or answer))
    monkeypatch.setattr(bf, "daily_holding_factor_attribution", None, raising=False)  # never reached
    with pytest.raises(NoData) as raised:
        bf.calc_bond_index_attributions("CBA00201.INDX", "2024-03-04", "2024-03-14")
    pre_start, pre_end = tivorac.bond.get_previous_trading_date("2024-03-04"), \
        tivorac.bond.get_previous_trading_date("2024-03-14")
    assert str(raised.value) == "缺失基准 CBA00201.INDX 从 %s 到 %s 的权重数据" % (pre_start, pre_end)
    assert asked == [list(pd.DatetimeIndex(tivorac.bond.get_trading_dates(pre_start, pre_end)))]


def test_index_without_weights_stores_nothing(mongo_db, log):
    with pytest.raises(NoData):
        bf.get_bond_index_attributions("CBA00201.INDX", "2024-03-04", "2024-03-14")
    assert collection(mongo_db).count_documents({}) == 0


def test_index_weights_stacked_by_bond_then_date(monkeypatch):
    seen = []
    weights = pd.DataFrame({"B2": [0.5, np.nan], "B1": [0.5, 1.0]},
                           index=pd.DatetimeIndex(["2024-03-01", "2024-03-04"], name="date"))
    weights.columns.name = "order_book_id"
    monkeypatch.setattr(bf, "index_weight_data", types.SimpleNamespace(get_bond_index_weight=lambda b, d: weights))

    def holding(daily_weights, start, end):
        seen.append((daily_weights, start, end))
        return "terms", "weights", "spreads", "krd"

    monkeypatch.setattr(bf, "daily_holding_factor_attribution", holding, raising=False)
    assert bf.calc_bond_index_attributions(BENCH, "2024-03-04", "2024-03-05") == ("terms", "weights", "spreads")
    (series, start, end), = seen
    assert (start, end) == ("2024-03-04", "2024-03-05")
    assert list(series.index.names) == ["order_book_id", "date"]
    assert list(series.items()) == [(("B1", T("2024-03-01")), 0.5), (("B1", T("2024-03-04")), 1.0),
                                    (("B2", T("2024-03-01")), 0.5)]
