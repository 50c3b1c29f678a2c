"""Cache layer of the benchmark-derived daily series: the MongoDB database handle, the
registry of benchmark caches and the benchmark date-series store.

Caching is off until the host calls ``configure(uri, database_name)`` (or hands over a
database with ``configure(database=...)``); nothing is read from the environment.  With
caching off ``benchmark_cache_factory.cache_enabled`` is false and
``get_cache_mongo_database()`` answers None, so the analyses compute directly.

A ``BenchmarkDateSeriesCache`` keeps one document per (benchmark id, day) in one
collection; saving a day that is already stored replaces its document.  Reading hands back
whatever the collection holds for the requested days, a day stored twice included.
"""

import datetime
import threading
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional

import pandas as pd

_lock = threading.RLock()
_client = None
_database = None
_owns_client = False


class BenchmarkCacheFactory:
    """Registry of the benchmark stores, keyed by text."""

    def __init__(self):
        self.cache_enabled = False
        self._stores: Dict[str, Any] = {}

    def setdefault(self, key: str, constructor: Callable[[], Any]):
        """The store kept under ``key``; made with ``constructor()`` when there is none."""
        with _lock:
            if key not in self._stores:
                self._stores[key] = constructor()
            return self._stores[key]

    def get(self, key: str, default=None):
        return self._stores.get(key, default)

    def clear(self) -> None:
        with _lock:
            self._stores.clear()

    def __repr__(self):
        return "BenchmarkCacheFactory(enabled=%s, stores=%s)" % (self.cache_enabled,
                                                                 sorted(self._stores))


benchmark_cache_factory = BenchmarkCacheFactory()


def configure(uri: Optional[str] = None, database_name: str = "corvane_cache", *,
              database=None, enabled: bool = True, **client_options) -> None:
    """Point the cache layer at a MongoDB database and switch caching on (or off).

    Give either ``uri`` (a MongoDB connection string; a client is made here and closed by
    ``reset()``) or ``database`` (a pymongo database handle owned by the caller).
    """
    global _client, _database, _owns_client
    if (uri is None) == (database is None):
        raise ValueError("configure needs exactly one of uri or database")
    with _lock:
        _close()
        if database is None:
            import pymongo

            client_options.setdefault("tz_aware", False)
            _client = pymongo.MongoClient(uri, **client_options)
            _database = _client[database_name]
            _owns_client = True
        else:
            _database = database
            _owns_client = False
        benchmark_cache_factory.clear()
        benchmark_cache_factory.cache_enabled = bool(enabled)


def reset() -> None:
    """Switch caching off and forget the database (closing a client made by ``configure``)."""
    with _lock:
        _close()
        benchmark_cache_factory.clear()
        benchmark_cache_factory.cache_enabled = False


def _close() -> None:
    global _client, _database, _owns_client
    if _owns_client and _client is not None:
        _client.close()
    _client, _database, _owns_client = None, None, False


def get_cache_mongo_database():
    """The cache database handle, or None when caching is off (nothing configured, or
    ``configure(..., enabled=False)``)."""
    return _database if benchmark_cache_factory.cache_enabled else None


get_database = get_cache_mongo_database


def is_cache_enabled() -> bool:
    return bool(benchmark_cache_factory.cache_enabled) and _database is not None


def _as_datetime(day) -> datetime.datetime:
    ts = pd.Timestamp(day)
    if ts.tzinfo is not None:
        ts = ts.tz_convert(None)
    return ts.to_pydatetime()


def _check_id(order_book_id) -> Optional[str]:
    # Filters are built from plain texts only: a mapping here would act as a query operator.
    if order_book_id is not None and type(order_book_id) is not str:
        raise TypeError("order_book_id must be a str, got %s" % type(order_book_id).__name__)
    return order_book_id


class BenchmarkDateSeriesCache:
    """Day documents of benchmarks in one collection of the cache database.

    ``collection``: the collection name (a ``MongoCollections`` member); ``projection``:
    the MongoDB projection applied to every read.  Documents carry at least
    ``order_book_id`` (text) and ``date`` (a naive date-time at midnight).
    """

    def __init__(self, collection: str, projection: Optional[Mapping[str, int]] = None):
        self.collection_name = collection
        self.projection = dict(projection) if projection is not None else None

    def __repr__(self):
        return "BenchmarkDateSeriesCache(collection=%r)" % (self.collection_name,)

    __str__ = __repr__

    @property
    def collection(self):
        database = get_cache_mongo_database()
        if database is None:
            raise RuntimeError("the cache database is not configured")
        return database.get_collection(self.collection_name)

    def _stored_days(self, order_book_id: str, days: List[datetime.datetime]):
        if not days:
            return set()
        cursor = self.collection.find(
            {"order_book_id": order_book_id, "date": {"$gte": min(days), "$lte": max(days)}},
            {"date": 1, "_id": 0})
        return {pd.Timestamp(doc["date"]) for doc in cursor}

    def missed_period(self, order_book_id, dates) -> Optional[List[pd.Timestamp]]:
        """The requested days without a document, ascending; None when none is missing."""
        oid = _check_id(order_book_id)
        days = sorted({pd.Timestamp(_as_datetime(d)) for d in dates})
        stored = self._stored_days(oid, [d.to_pydatetime() for d in days])
        missing = [d for d in days if d not in stored]
        return missing or None

    def multi_save(self, docs: Iterable[Mapping[str, Any]]) -> None:
        """Store day documents in one bulk write, replacing a stored (id, day) document."""
        from pymongo import ReplaceOne

        requests = []
        for doc in docs:
            doc = dict(doc)
            doc["order_book_id"] = _check_id(doc.get("order_book_id"))
            doc["date"] = _as_datetime(doc["date"])
            requests.append(ReplaceOne({"order_book_id": doc["order_book_id"], "date": doc["date"]},
                                       doc, upsert=True))
        if requests:
            self.collection.bulk_write(requests)

    def get_period_data(self, order_book_id, dates) -> List[Dict[str, Any]]:
        """The stored documents of the id on the requested days, ascending by date.

        Every document found is returned: a day stored twice comes back twice, and the
        reader decides what to do with it."""
        oid = _check_id(order_book_id)
        days = sorted({_as_datetime(d) for d in dates})
        if not days:
            return []
        cursor = self.collection.find({"order_book_id": oid, "date": {"$in": days}},
                                      self.projection)
        return sorted(cursor, key=lambda doc: (doc.get("date") is None, doc.get("date") or 0))

    def delete(self, order_book_id=None) -> int:
        """Remove the documents of one id (or of every id); the number removed."""
        query = {} if order_book_id is None else {"order_book_id": _check_id(order_book_id)}
        return self.collection.delete_many(query).deleted_count
