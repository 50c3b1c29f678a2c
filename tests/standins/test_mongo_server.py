"""The test server answers the MongoDB operations that the benchmark caches use."""

import datetime

import pymongo
from pymongo import ReplaceOne

D = lambda day: datetime.datetime(2024, 1, day)  # noqa: E731


def test_find_sort_bulk_upsert_insert_delete(mongo_db):
    col = mongo_db["benchmark_bond_factor"]
    col.bulk_write([ReplaceOne({"order_book_id": "B", "date": D(d)},
                               {"attributions": [{"order_book_id": "X", "date": D(d), "v": 1.0}],
                                "order_book_id": "B", "date": D(d)}, upsert=True)
                    for d in (2, 3, 4)])
    ids = {doc["date"]: doc["_id"] for doc in col.find({"order_book_id": "B"})}
    result = col.bulk_write([ReplaceOne({"order_book_id": "B", "date": D(3)},
                                        {"attributions": [], "order_book_id": "B", "date": D(3)},
                                        upsert=True)])
    assert result.matched_count == 1 and result.upserted_count == 0
    assert {doc["date"]: doc["_id"] for doc in col.find({"order_book_id": "B"})} == ids
    found = list(col.find({"order_book_id": "B", "date": {"$gte": D(3), "$lte": D(4)}}, {"_id": 0}))
    assert sorted(d["date"] for d in found) == [D(3), D(4)]
    assert all("_id" not in d for d in found)
    dates = [d["date"] for d in col.find({"order_book_id": "B"}, {"date": 1, "_id": 0})
             .sort("date", pymongo.DESCENDING)]
    assert dates == [D(4), D(3), D(2)]
    assert found[-1]["attributions"][0]["date"] == D(4)          # datetimes round-trip naive
    col.insert_many([{"order_book_id": "C", "date": D(5)}, {"order_book_id": "C", "date": D(6)}])
    assert col.count_documents({"order_book_id": "C"}) == 2
    assert col.delete_many({"order_book_id": "C"}).deleted_count == 2
    assert col.count_documents({}) == 3
