"""Benchmark index factor data and its document store (the real test server)."""
import logging
import math

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis import cache
from corvane.analysis.stock_factor import benchstore
from corvane.exceptions import MissingData
from corvane.namesets import MongoCollections, StockFactorModel
from corvane.utils import debug
from mongo_server import unique_day_index

from helpers import exchange_days, text_labels_as_object

DAYS = exchange_days("2024-01-03", "2024-01-09", name=None)  # five days


@pytest.fixture
def no_debug():
    yield
    debug.set_debug(False)


def computed_triple(days, nan_cells=False):
    """A deterministic computation: exposures (x, comovement), weights and returns of two industries."""
    days = pd.DatetimeIndex(days)
    base = days.day.values / 10.0  # a value of the day itself, whichever days are asked
    tiltmap = pd.DataFrame({"x": base, "comovement": 1.0}, index=days)
    weights = pd.DataFrame({"银行": base / 10, "电子": 1 - base / 10}, index=days)
    returns = pd.DataFrame({"银行": base / 100, "电子": -base / 100}, index=days)
    if nan_cells:
        tiltmap.iloc[1, 0] = weights.iloc[1, 1] = returns.iloc[1, 0] = math.nan
        returns.iloc[2, 0], returns.iloc[2, 1] = math.inf, -math.inf
    return tiltmap, weights, returns


@pytest.fixture
def fake_impl():
    calls = []

    def user_func(order_book_id, dates, nan_cells=False):
        calls.append((order_book_id, list(dates)))
        return computed_triple(dates, nan_cells=order_book_id.startswith("NAN"))
    return user_func, calls


# ---------------------------------------------------------------- index factor data

def test_country_exposure_is_rounded_half_to_even(monkeypatch):
    values = [0.96, 0.94, 0.25, 0.35, 1.05, 1.0, math.nan]
    days = pd.DatetimeIndex(tivorac.get_trading_dates("2024-01-03", "2024-01-11"))[:len(values)]
    exposure = pd.DataFrame({"size": values, "comovement": values}, index=days)
    monkeypatch.setattr(benchstore, "factor_equity_daily_attribution", lambda w, r, dates, model: {
        "exposure": exposure, "industry_exposure": exposure[[]], "industry_returns": exposure[[]]})
    tiltmap, _, _ = benchstore._get_stock_index_factor_and_rtn_impl("000300.XSHG", days, StockFactorModel.V1)
    assert tiltmap is exposure
    np.testing.assert_array_equal(tiltmap["comovement"].values, pd.Series(values).round(1).values)
    assert tiltmap["comovement"].tolist()[:5] == [1.0, 0.9, 0.2, 0.4, pd.Series([1.05]).round(1)[0]]
    assert tiltmap["size"].tolist()[:5] == values[:5]


def test_stock_index_holds_its_stocks_with_comovement_one(no_debug):
    debug.set_debug(True)
    tiltmap, weights, returns = benchstore._get_stock_index_factor_and_rtn_impl("000300.XSHG", DAYS, "v2")
    assert (tiltmap["comovement"] == 1.0).all() and list(tiltmap.index) == list(DAYS)
    np.testing.assert_allclose(weights.sum(axis=1), 1.0)
    assert list(weights.columns) == list(returns.columns) and len(weights.columns) == 31


def test_bond_index_uses_the_zero_weight_placeholder(no_debug):
    tiltmap, weights, returns = benchstore._get_stock_index_factor_and_rtn_impl("CBA00101.INDX", DAYS, "v1")
    assert (tiltmap.values == 0.0).all() and (weights.values == 0.0).all() and (returns.values == 0.0).all()
    assert tiltmap.shape == (5, 49)
    debug.set_debug(True)
    with pytest.raises(AssertionError):
        benchstore._get_stock_index_factor_and_rtn_impl("CBA00101.INDX", DAYS, "v1")


# ---------------------------------------------------------------- document store

def test_caching_off_returns_the_computation_unchanged(fake_impl, caplog):
    user_func, calls = fake_impl
    wrapper = benchstore.mongodb_cache_decorator(user_func, StockFactorModel.V1)
    with caplog.at_level(logging.INFO, logger="corvane"):
        triple = wrapper("000300.XSHG", DAYS)
    for got, expected in zip(triple, computed_triple(DAYS)):
        pd.testing.assert_frame_equal(got, expected)
    assert calls == [("000300.XSHG", list(DAYS))] and caplog.records == []
    assert cache.benchmark_cache_factory.get("tiltmap_and_return") is None
    assert wrapper.__name__ == "wrapper" and wrapper.__annotations__["order_book_id"] == "str"


def test_missing_days_are_computed_once_saved_once_and_read_back(mongo_db, fake_impl, caplog):
    user_func, calls = fake_impl
    wrapper = benchstore.mongodb_cache_decorator(user_func, StockFactorModel.V1)
    wrapper("000300.XSHG", DAYS[[0, 2, 4]])
    store = cache.benchmark_cache_factory.get("tiltmap_and_return")
    saves = []
    original = store.multi_save
    store.multi_save = lambda docs: (saves.append([d["date"] for d in docs]), original(docs))
    calls.clear()
    with caplog.at_level(logging.INFO, logger="corvane"):
        tiltmap, weights, returns = wrapper("000300.XSHG", DAYS)

    assert calls == [("000300.XSHG", list(DAYS[[1, 3]]))]
    assert saves == [[DAYS[1].to_pydatetime(), DAYS[3].to_pydatetime()]]
    messages = [r.getMessage() for r in caplog.records]
    d2, d4 = DAYS[1], DAYS[3]
    assert messages == [
        "read mongodb benchmark cache %s" % store,
        "start compute benchmark(000300.XSHG) stock factor exposure %s, %s" % (d2, d4),
        "finish benchmark(000300.XSHG) factor exposure: input=%s, %s, output=%s, %s"
        % (d2, d4, d2.to_pydatetime(), d4.to_pydatetime())]
    expected = computed_triple(DAYS)
    for got, want, axis in zip((tiltmap, weights, returns), expected, ("factor", "factor", "industry")):
        pd.testing.assert_frame_equal(text_labels_as_object(got), text_labels_as_object(want.sort_index(axis=1)),
                                      check_names=False, check_freq=False)
        assert got.index.name == "date" and got.columns.name == axis
    doc = mongo_db[MongoCollections.BENCHMARK_FACTOR].find_one({"date": d2.to_pydatetime()}, {"_id": 0})
    assert list(doc) == ["date", "order_book_id", "industry", "returns", "factors"]
    assert doc["industry"][0] == {"factor": "银行", "value": expected[1].iloc[1, 0]}
    assert doc["returns"][1] == {"industry": "电子", "value": expected[2].iloc[1, 1]}

    # everything stored now: one log line, no computation
    calls.clear()
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="corvane"):
        wrapper("000300.XSHG", DAYS)
    assert calls == [] and len(caplog.records) == 1


def test_days_stored_with_other_names_or_orders_are_read_by_name(mongo_db, fake_impl):
    # Days saved by different computations: names swapped, replaced, missing or added.
    layouts = [("a", "b"), ("b", "a"), ("a", "c"), ("a",), ("c", "a", "b")]
    docs = []
    for i, (day, names) in enumerate(zip(DAYS, layouts)):
        elements = lambda key: [{key: n, "value": 10.0 * i + ord(n) - ord("a")} for n in names]  # noqa: E731
        docs.append({"date": day.to_pydatetime(), "order_book_id": "000300.XSHG",
                     "industry": elements("factor"), "returns": elements("industry"), "factors": elements("factor")})
    mongo_db[MongoCollections.BENCHMARK_FACTOR].insert_many(docs)
    user_func, calls = fake_impl
    tiltmap, weights, returns = benchstore.mongodb_cache_decorator(user_func, StockFactorModel.V1)("000300.XSHG", DAYS)

    assert calls == []
    long = pd.DataFrame([dict(e, date=d["date"]) for d in docs for e in d["factors"]])
    pivot = long.pivot(index="date", columns="factor", values="value")
    for got, want in ((tiltmap, pivot.ffill()), (weights, pivot.ffill()), (returns, pivot.fillna(0.0))):
        pd.testing.assert_frame_equal(text_labels_as_object(got), text_labels_as_object(want), check_names=False,
                                      check_freq=False)
    assert list(returns.columns) == ["a", "b", "c"] and returns.loc[DAYS[2], "b"] == 0.0
    assert tiltmap.loc[DAYS[3], "c"] == 22.0  # filled forward from the day before


@pytest.mark.parametrize("model, key, collection", [
    (StockFactorModel.V1, "tiltmap_and_return", MongoCollections.BENCHMARK_FACTOR),
    (StockFactorModel.V2, "tiltmap_and_return_v2", MongoCollections.BENCHMARK_FACTOR_V2),
    ("v9", "tiltmap_and_return_v2", MongoCollections.BENCHMARK_FACTOR_V2),
])
def test_model_chooses_the_store(mongo_db, fake_impl, model, key, collection):
    benchstore.mongodb_cache_decorator(fake_impl[0], model)("000300.XSHG", DAYS[:2])
    assert cache.benchmark_cache_factory.get(key).collection_name == collection
    assert mongo_db[collection].count_documents({}) == 2


def test_public_entries_bind_their_model():
    assert benchstore.get_stock_index_factor_and_rtn.__qualname__ == "mongodb_cache_decorator.<locals>.wrapper"


def test_nan_and_infinities_round_trip(mongo_db, nan_capable_server, fake_impl):
    wrapper = benchstore.mongodb_cache_decorator(fake_impl[0], StockFactorModel.V1)
    tiltmap, weights, returns = wrapper("NAN.INDX", DAYS)
    doc = mongo_db[MongoCollections.BENCHMARK_FACTOR].find_one({"date": DAYS[1].to_pydatetime()})
    assert math.isnan(doc["factors"][0]["value"])
    expected = computed_triple(DAYS)
    # a stored NaN exposure or weight reads back as the day before's, a NaN return as 0.0
    assert tiltmap["x"].iloc[1] == expected[0]["x"].iloc[0]
    assert weights["电子"].iloc[1] == expected[1]["电子"].iloc[0]
    assert returns["银行"].iloc[1] == 0.0
    assert returns["银行"].iloc[2] == math.inf and returns["电子"].iloc[2] == -math.inf


def test_days_the_store_lost_are_computed_once_more(mongo_db, fake_impl, lossy_store):
    user_func, calls = fake_impl
    lost = lossy_store(lambda doc: doc["date"] < DAYS[2], saves=1)
    tiltmap, weights, returns = benchstore.mongodb_cache_decorator(user_func, StockFactorModel.V1)("000300.XSHG", DAYS)
    assert [d["date"] for d in lost] == [d.to_pydatetime() for d in DAYS[2:]]
    assert calls == [("000300.XSHG", list(DAYS)), ("000300.XSHG", list(DAYS[2:]))]
    for got, want in zip((tiltmap, weights, returns), computed_triple(DAYS)):
        pd.testing.assert_frame_equal(text_labels_as_object(got), text_labels_as_object(want.sort_index(axis=1)),
                                      check_names=False, check_freq=False)


def test_days_the_store_keeps_losing_raise_missing_data(mongo_db, fake_impl, lossy_store):
    user_func, calls = fake_impl
    lossy_store(lambda doc: doc["date"] < DAYS[2])
    with pytest.raises(MissingData) as raised:
        benchstore.mongodb_cache_decorator(user_func, StockFactorModel.V2)("000300.XSHG", DAYS)
    assert str(raised.value) == ("缺少缓存集合 benchmark_factor_v2 中的日文档(共 3 天, 最先缺少 2024-01-05, 2024-01-08, "
                                 "2024-01-09): 000300.XSHG 2024-01-05 00:00:00 至 2024-01-09 00:00:00")
    assert len(calls) == 2


def stored_days(db, edit):
    """Five days stored through the cache, then the third day's document changed by edit(document);
    answers the call that reads them back."""
    wrapper = benchstore.mongodb_cache_decorator(lambda oid, dates: computed_triple(dates), StockFactorModel.V1)
    wrapper("000300.XSHG", DAYS)
    coll = db[MongoCollections.BENCHMARK_FACTOR]
    doc = coll.find_one({"date": DAYS[2].to_pydatetime()})
    edit(doc)
    coll.replace_one({"_id": doc["_id"]}, doc)
    return lambda: wrapper("000300.XSHG", DAYS)


def set_first_value(**values):
    def edit(doc):
        for field, value in values.items():
            doc[field][0]["value"] = value
    return edit


def test_a_day_stored_twice_is_refused(mongo_db):
    read = stored_days(mongo_db, lambda doc: None)
    mongo_db[MongoCollections.BENCHMARK_FACTOR].insert_one(
        mongo_db[MongoCollections.BENCHMARK_FACTOR].find_one({"date": DAYS[2].to_pydatetime()}, {"_id": 0}))
    with pytest.raises(ValueError, match=r"^the cache collection 'benchmark_factor' holds for the index 000300\.XSHG "
                                         r"on 2024-01-05 more than one document: delete that day"):
        read()


@pytest.mark.parametrize("value", [True, "0.5", {"v": 0.5}, [0.5]])
@pytest.mark.parametrize("field, element", [("industry", "factor '银行'"), ("returns", "industry '银行'"),
                                            ("factors", "factor 'x'")])
def test_a_stored_value_that_is_not_a_number_is_refused(mongo_db, field, element, value):
    read = stored_days(mongo_db, set_first_value(**{field: value}))
    with pytest.raises(ValueError) as raised:
        read()
    assert str(raised.value).startswith(
        "the cache collection 'benchmark_factor' holds for the index 000300.XSHG on 2024-01-05 in the field "
        "'%s' (%s) a value that is not a number: %r (%s)" % (field, element, value, type(value).__name__))


def test_a_stored_null_is_missing(mongo_db):
    read = stored_days(mongo_db, set_first_value(industry=None, returns=None))
    _, weights, returns = read()
    expected = computed_triple(DAYS)
    assert weights["银行"].iloc[2] == expected[1]["银行"].iloc[1]  # the day before's weight
    assert returns["银行"].iloc[2] == 0.0


def test_first_use_in_a_process_makes_the_day_index_unique(fresh_cache_db, fake_impl, caplog):
    wrapper = benchstore.mongodb_cache_decorator(fake_impl[0], StockFactorModel.V1)
    coll = fresh_cache_db[MongoCollections.BENCHMARK_FACTOR]
    coll.insert_many([{"date": DAYS[0].to_pydatetime(), "order_book_id": "OTHER.INDX"} for _ in range(2)])
    with caplog.at_level(logging.WARNING, logger="corvane"):
        wrapper("000300.XSHG", DAYS)
    (warning,) = [r.getMessage() for r in caplog.records]
    assert warning.startswith("no unique index on (order_book_id, date) for the cache collection 'benchmark_factor': ")
    wrapper = benchstore.mongodb_cache_decorator(fake_impl[0], StockFactorModel.V2)
    wrapper("000300.XSHG", DAYS)
    assert unique_day_index(fresh_cache_db[MongoCollections.BENCHMARK_FACTOR_V2])
    assert not unique_day_index(coll)


@pytest.mark.parametrize("order_book_id, got", [(None, "NoneType"), (300, "int")])
@pytest.mark.parametrize("caching", [True, False])
def test_non_text_ids_are_refused_before_anything(request, fake_impl, order_book_id, got, caching):
    if caching:
        request.getfixturevalue("mongo_db")
    user_func, calls = fake_impl
    for entry in (benchstore.mongodb_cache_decorator(user_func, StockFactorModel.V1),
                  benchstore._get_stock_index_factor_and_rtn_impl):
        with pytest.raises(TypeError, match=r"^Argument 'order_book_id' has incorrect type \(expected str, got %s\)$" % got):
            entry(order_book_id, DAYS) if entry is not benchstore._get_stock_index_factor_and_rtn_impl \
                else entry(order_book_id, DAYS, StockFactorModel.V1)
    assert calls == [] and cache.benchmark_cache_factory.get("tiltmap_and_return") is None


def test_store_log_line_names_no_credentials(fake_impl, caplog):
    cache.configure(uri="mongodb://corvane:s3cret-word@127.0.0.1:9/?serverSelectionTimeoutMS=50")
    wrapper = benchstore.mongodb_cache_decorator(fake_impl[0], StockFactorModel.V1)
    with caplog.at_level(logging.INFO, logger="corvane"), pytest.raises(Exception):
        wrapper("000300.XSHG", DAYS)
    (line,) = [r.getMessage() for r in caplog.records]
    assert line == "read mongodb benchmark cache BenchmarkDateSeriesCache(collection='benchmark_factor')"
    assert "s3cret" not in line and "corvane:" not in line
