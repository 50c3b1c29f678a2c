import datetime
import math

import pandas as pd
import pytest

from corvane.analysis import cache
from corvane.namesets import MongoCollections

from helpers import T
PROJECTION = {"_id": 0, "date": 1, "return": 1}


def test_caching_is_off_unless_configured():
    assert cache.benchmark_cache_factory.cache_enabled is False
    assert cache.get_cache_mongo_database() is None
    with pytest.raises(RuntimeError):
        cache.BenchmarkDateSeriesCache(MongoCollections.BENCHMARK_HOLDING_RETURNS,
                                       PROJECTION).missed_period("X", [T("2024-01-02")])


@pytest.mark.parametrize("uri", [
    "mongodb://user:s3cret@127.0.0.1:9/?authSource=admin",
    "mongodb://user:s3cret@127.0.0.1:9/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:s3cret",
    "mongodb://127.0.0.1:9/?tlsCertificateKeyFilePassword=s3cret",
])
def test_text_forms_carry_no_connection_secret(uri):
    cache.configure(uri, "db", serverSelectionTimeoutMS=10)
    database = cache.get_cache_mongo_database()
    assert "s3cret" not in repr(database) and "s3cret" not in repr(database.client)
    store = cache.benchmark_cache_factory.setdefault(
        "index_holding_returns",
        lambda: cache.BenchmarkDateSeriesCache(MongoCollections.BENCHMARK_HOLDING_RETURNS, PROJECTION))
    for text in (str(store), repr(store), repr(cache.benchmark_cache_factory)):
        assert "s3cret" not in text and "mongodb://" not in text
    assert cache.benchmark_cache_factory.cache_enabled
    cache.reset()
    assert cache.get_cache_mongo_database() is None and not cache.benchmark_cache_factory.cache_enabled


def test_factory_builds_each_store_once():
    calls = []

    def make():
        calls.append(1)
        return object()

    first = cache.benchmark_cache_factory.setdefault("k", make)
    assert cache.benchmark_cache_factory.setdefault("k", make) is first and len(calls) == 1


def _doc(oid, day, value):
    return {"date": T(day).to_pydatetime(), "return": value, "order_book_id": oid}


def test_store_round_trip(mongo_db):
    store = cache.BenchmarkDateSeriesCache(MongoCollections.BENCHMARK_HOLDING_RETURNS, PROJECTION)
    days = [T("2024-01-02"), T("2024-01-03"), T("2024-01-04"), T("2024-01-05")]
    assert store.missed_period("IDX", days) == days
    store.multi_save([_doc("IDX", "2024-01-04", 0.3), _doc("IDX", "2024-01-02", 0.1),
                      _doc("OTHER", "2024-01-03", 9.0)])
    assert store.missed_period("IDX", pd.DatetimeIndex(days)) == [T("2024-01-03"), T("2024-01-05")]
    store.multi_save([_doc("IDX", "2024-01-02", 0.15), _doc("IDX", "2024-01-03", 0.2),
                      _doc("IDX", "2024-01-05", 0.5)])             # 01-02 is replaced, not doubled
    assert store.missed_period("IDX", days) is None
    docs = store.get_period_data("IDX", [T("2024-01-05"), T("2024-01-02"), T("2024-01-03")])
    assert docs == [{"date": datetime.datetime(2024, 1, 2), "return": 0.15},
                    {"date": datetime.datetime(2024, 1, 3), "return": 0.2},
                    {"date": datetime.datetime(2024, 1, 5), "return": 0.5}]
    assert mongo_db[MongoCollections.BENCHMARK_HOLDING_RETURNS].count_documents({}) == 5
    assert cache.get_cache_mongo_database() is mongo_db


def test_store_hands_back_a_day_stored_twice(mongo_db):
    store = cache.BenchmarkDateSeriesCache(MongoCollections.BENCHMARK_HOLDING_RETURNS, PROJECTION)
    store.collection.insert_many([_doc("IDX", "2024-01-03", 0.3), _doc("IDX", "2024-01-02", 0.1),
                                  _doc("IDX", "2024-01-03", 0.4)])
    docs = store.get_period_data("IDX", [T("2024-01-02"), T("2024-01-03")])
    assert [(d["date"].day, d["return"]) for d in docs] == [(2, 0.1), (3, 0.3), (3, 0.4)]


def test_store_refuses_non_text_ids(mongo_db):
    store = cache.BenchmarkDateSeriesCache(MongoCollections.BENCHMARK_FACTOR, None)
    with pytest.raises(TypeError):
        store.missed_period({"$ne": None}, [T("2024-01-02")])
    with pytest.raises(TypeError):
        store.get_period_data(5, [T("2024-01-02")])


def test_nan_values_round_trip_when_the_server_stores_them(mongo_db, nan_capable_server):
    store = cache.BenchmarkDateSeriesCache(MongoCollections.BENCHMARK_FACTOR,
                                           {"_id": 0, "date": 1, "factors": 1})
    store.multi_save([{"date": T("2024-01-02"), "order_book_id": "IDX",
                       "factors": [{"factor": "size", "value": float("nan")}]}])
    (doc,) = store.get_period_data("IDX", [T("2024-01-02")])
    assert math.isnan(doc["factors"][0]["value"])
