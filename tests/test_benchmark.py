import datetime
import inspect
import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis import benchmark as bm
from corvane.analysis import cache
from corvane.exceptions import NoData
from corvane.marketdata import calendar_data, daily_return_data, index_weight_data
from corvane.namesets import AssetType, BenchmarkType, MongoCollections
from corvane.utils import pandas_util

from helpers import T, exchange_days

STOCK_INDEX, OTHER_STOCK_INDEX, EMPTY_INDEX = "000300.XSHG", "000905.XSHG", "000852.XSHG"
BOND_INDEX, UNVALUED_BOND_INDEX = "CBA00101.INDX", "CBA00301.INDX"


class Text(str):
    pass


def manual_holding_return(index_id, dates, bond=False):
    """Sum over constituents of the previous trading day's weight times the day's return."""
    prev = [tivorac.get_previous_trading_date(d) for d in dates]
    get_w = index_weight_data.get_bond_index_weight if bond else index_weight_data.get_stock_index_weight
    get_r = daily_return_data.get_bond_daily_returns if bond else daily_return_data.get_equity_daily_returns
    w = get_w(index_id, prev)
    r = get_r(list(w.columns), dates)
    return pd.Series(np.nansum(w.values * r.values, axis=1), index=dates)


def test_module_binds_its_imports_and_plain_functions():
    assert bm.pd is pd and bm.np is np and bm.tivorac is tivorac
    assert bm.calendar_data is calendar_data and bm.index_weight_data is index_weight_data
    assert bm.maybe_reindex is pandas_util.maybe_reindex
    assert bm.shift1_by_trading_date is pandas_util.shift1_by_trading_date
    assert bm.append_level_in_multi_index is pandas_util.append_level_in_multi_index
    assert bm.BenchmarkType is BenchmarkType and bm.AssetType is AssetType
    assert bm.MongoCollections is MongoCollections
    assert bm.benchmark_cache_factory is cache.benchmark_cache_factory
    for name in ["get_benchmark_daily_return", "_get_index_returns", "get_yield_daily_returns",
                 "get_benchmark_daily_holding_return", "get_index_weights", "get_benchmark_weights",
                 "get_index_holding_return", "_construct_cache", "mongodb_cache_decorator"]:
        fn = getattr(bm, name)
        assert fn.__name__ == fn.__qualname__ == name


# ---------------------------------------------------------------- daily return


def test_cash_daily_return_is_float_on_dates():
    dates = exchange_days("2024-01-02", "2024-01-04")
    r = bm.get_benchmark_daily_return(benchmark_type="cash", benchmark_detail=0.0002, dates=dates)
    assert r.name == "return" and r.dtype == np.float64 and r.index.equals(dates)
    assert r.tolist() == [0.0002] * 3
    assert bm.get_benchmark_daily_return("cash", 1, dates).dtype == np.float64


def test_bond_index_return_compounds_to_price_ratio():
    # January holds a valuation gap day and a NaN price; no bank-only day.
    notes = tivorac.current_market().notes
    dates = exchange_days("2024-01-02", "2024-01-31")
    assert notes["valuation_gap_day"] in dates and notes["valuation_nan_day"] in dates
    r = bm.get_benchmark_daily_return("index", BOND_INDEX, dates)
    assert r.name == "return" and list(r.index) == list(dates) and not r.isna().any()
    assert r[notes["valuation_gap_day"]] == 0.0 and r[notes["valuation_nan_day"]] == 0.0
    base = calendar_data.get_bank_previous_trading_date(dates[0])
    price = tivorac.bond.get_index_valuation(BOND_INDEX, start_date=base, end_date=dates[-1])
    price = price.xs(BOND_INDEX, level=0)["price_eod"]
    assert price.index[0] == base
    assert np.prod(1 + r.values) - 1 == pytest.approx(price.iloc[-1] / price.iloc[0] - 1, abs=1e-12)
    assert r.iloc[0] == pytest.approx(price[dates[0]] / price[base] - 1, abs=1e-15)
    # The index's holding return is served by the bond weights and bond returns.
    h = bm.get_index_holding_return(BOND_INDEX, dates)
    np.testing.assert_allclose(h.values, manual_holding_return(BOND_INDEX, dates, bond=True).values, atol=1e-15)


def test_bond_index_valuation_edge_rows(monkeypatch):
    # No base row, a bank-only day outside the dates, a NaN price, a missing analysis day.
    d1, bank_only, d2, d3, d4 = T("2024-02-02"), T("2024-02-04"), T("2024-02-05"), T("2024-02-06"), T("2024-02-07")
    asked = {}

    def valuation(order_book_id, start_date=None, end_date=None):
        asked.update(id=order_book_id, start=start_date, end=end_date)
        idx = pd.MultiIndex.from_product([[order_book_id], [d1, bank_only, d2, d4]], names=["order_book_id", "date"])
        return pd.DataFrame({"price_eod": [100.0, 101.0, np.nan, 102.01]}, index=idx)

    monkeypatch.setattr(tivorac.bond, "get_index_valuation", valuation)
    dates = pd.DatetimeIndex([d1, d2, d3, d4])
    r = bm.get_benchmark_daily_return("index", BOND_INDEX, dates)
    assert asked == {"id": BOND_INDEX, "start": calendar_data.get_bank_previous_trading_date(d1), "end": d4}
    assert list(r.index) == list(dates) and r.name == "return"
    assert r.tolist() == pytest.approx([0.0, 0.0, 0.0, 0.01], abs=1e-15)


def test_bond_index_without_valuation_and_rate_without_data_give_zeros():
    dates = exchange_days("2024-01-02", "2024-01-05")
    r = bm.get_benchmark_daily_return("index", UNVALUED_BOND_INDEX, dates)
    assert r.name == "return" and r.tolist() == [0.0] * 4 and list(r.index) == list(dates)
    y = bm.get_benchmark_daily_return("yield_rate", "SHIBOR_NONE", dates)
    assert y.name == "returns" and y.dtype == np.float64 and y.tolist() == [0.0] * 4


def test_index_and_instrument_returns_come_from_their_getters(monkeypatch):
    dates = exchange_days("2024-01-02", "2024-01-05")
    r = bm._get_index_returns(STOCK_INDEX, dates)
    expected = daily_return_data.get_equity_daily_returns([STOCK_INDEX], dates)[STOCK_INDEX]
    assert r.name == "return" and r.index.equals(expected.index) and np.array_equal(r.values, expected.values)

    calls = []

    def getter(kind):
        def get(ids, days):
            calls.append((kind, ids))
            return pd.DataFrame({ids[0]: 0.01 if kind == "bond" else 0.02}, index=pd.DatetimeIndex(days))
        return get

    monkeypatch.setattr(bm, "daily_return_data", SimpleNamespace(get_bond_daily_returns=getter("bond"),
                                                                  get_equity_daily_returns=getter("equity")))
    bond = tivorac.current_market().notes["bonds"]["zero_coupon"]
    assert bm.get_benchmark_daily_return("index", bond, dates).tolist() == [0.01] * 4
    assert bm.get_benchmark_daily_return("index", "000001.XSHE", dates).tolist() == [0.02] * 4
    assert calls == [("bond", [bond]), ("equity", ["000001.XSHE"])]


@pytest.mark.parametrize("benchmark_type", ["mixed_index", "custom"])
def test_mix_daily_return_is_weighted_sum_named_returns(monkeypatch, benchmark_type):
    dates = exchange_days("2024-01-02", "2024-01-05")
    parts = {"A": pd.Series([0.01, 0.02, -0.01], index=dates[[0, 1, 3]]),  # lacks dates[2]
             "B": pd.Series([0.03, 0.0, 0.01, 0.02, 0.5], index=dates.append(pd.DatetimeIndex(["2024-01-08"])))}
    monkeypatch.setattr(bm, "_get_index_returns", lambda i, d: parts[i])
    r = bm.get_benchmark_daily_return(benchmark_type, {"A": 0.6, "B": 0.4}, dates)
    assert r.name == "returns" and r.index.equals(dates)
    np.testing.assert_allclose(r.values, [0.6 * 0.01 + 0.4 * 0.03, 0.6 * 0.02, np.nan, 0.6 * -0.01 + 0.4 * 0.02])


def test_mix_of_sample_indexes():
    dates = exchange_days("2024-02-26", "2024-03-05")
    r = bm.get_benchmark_daily_return("mixed_index", {STOCK_INDEX: 0.7, BOND_INDEX: 0.3}, dates)
    expected = 0.7 * bm._get_index_returns(STOCK_INDEX, dates) + 0.3 * bm._get_index_returns(BOND_INDEX, dates)
    np.testing.assert_allclose(r.values, expected.values, rtol=0, atol=1e-16)


def test_yield_curve_returns_keep_leading_gap_and_fill_forward(monkeypatch):
    dates = exchange_days("2024-01-02", "2024-01-09")  # six days
    asked = {}

    def curve(start, end, tenor=None):
        asked.update(start=start, end=end, tenor=tenor)
        idx = pd.DatetimeIndex([dates[2], dates[3], dates[5]], name="date")
        return pd.DataFrame({"10Y": [0.025, 0.03, np.nan]}, index=idx)

    monkeypatch.setattr(tivorac, "get_yield_curve", curve)
    r = bm.get_yield_daily_returns("YIELD10Y", dates)
    assert asked == {"start": dates[0], "end": dates[-1], "tenor": "10Y"}
    one_day = [(1 + y) ** (1 / 365) - 1 for y in (0.025, 0.03)]
    assert r.name == "return" and list(r.index) == list(dates)
    assert r.iloc[:2].isna().all()
    assert r.iloc[2:].tolist() == pytest.approx([one_day[0], one_day[1], one_day[1], one_day[1]], rel=1e-12)


def test_yield_curve_without_days_in_span_raises_no_data():
    with pytest.raises(NoData) as err:
        bm.get_benchmark_daily_return("yield_rate", "YIELD10Y", [T("2030-01-02"), T("2030-01-03")])
    assert str(err.value) == "缺失收益率曲线数据: 10Y 在 2030-01-02 - 2030-01-03"


def test_interbank_rate_returns_on_sample_market():
    dates = exchange_days("2024-02-01", "2024-02-29")
    r = bm.get_benchmark_daily_return("yield_rate", "SHIBOR_1W", dates)
    rates = tivorac.bond.get_interbank_offered_rate("SHIBOR_1W", dates[0], dates[-1]).reindex(dates).ffill()
    assert r.name == "return" and list(r.index) == list(dates)
    np.testing.assert_allclose(r.values, np.expm1(np.log1p(rates.values) / 365), rtol=1e-14)


# ---------------------------------------------------------------- weights


def test_index_weights_rows_follow_the_table():
    notes = tivorac.current_market().notes
    dates = pd.DatetimeIndex([T("2024-02-29"), T("2024-03-01")], name="date")
    table = index_weight_data.get_stock_index_weight(STOCK_INDEX, dates)
    w = bm.get_index_weights(STOCK_INDEX, dates)
    assert w.name == "weight" and list(w.index.names) == ["date", "order_book_id", "asset_type"]
    assert len(w) == table.notna().values.sum()
    expected = [(d, c) for d in dates for c in table.columns if pd.notna(table.at[d, c])]
    assert [k[:2] for k in w.index] == expected
    assert set(w.index.get_level_values("asset_type")) == {AssetType.STOCK}
    # The leaver has a row before the rebalance only; the joiner after it only.
    ids = {d: set(w.xs(d, level="date").index.get_level_values(0)) for d in dates}
    assert notes["index_leaver"] in ids[dates[0]] - ids[dates[1]]
    assert notes["index_joiner"] in ids[dates[1]] - ids[dates[0]]
    bond_w = bm.get_index_weights(BOND_INDEX, dates)
    assert len(bond_w) and set(bond_w.index.get_level_values("asset_type")) == {AssetType.BOND}

    empty = bm.get_index_weights(EMPTY_INDEX, dates)
    assert len(empty) == 0 and empty.name == "weight"
    assert list(empty.index.names) == ["date", "order_book_id", "asset_type"]


def test_mixed_benchmark_weights_run_index_by_index():
    dates = exchange_days("2024-01-02", "2024-01-03")
    w1, w2 = bm.get_index_weights(STOCK_INDEX, dates), bm.get_index_weights(OTHER_STOCK_INDEX, dates)
    w = bm.get_benchmark_weights(BenchmarkType.MIXED_INDEX, {STOCK_INDEX: 0.5, OTHER_STOCK_INDEX: 0.5}, dates)
    assert w.name == "weight" and len(w) == len(w1) + len(w2)
    assert w.index[: len(w1)].equals(w1.index) and w.index[len(w1):].equals(w2.index)
    np.testing.assert_allclose(w.values, np.r_[w1.values, w2.values] * 0.5)
    shared = sorted(set(w1.index.get_level_values(1)) & set(w2.index.get_level_values(1)))
    assert len(shared) == 3
    rows = w.xs((dates[0], shared[0]), level=("date", "order_book_id"))
    assert rows.tolist() == pytest.approx([w1[(dates[0], shared[0], "stock")] / 2, w2[(dates[0], shared[0], "stock")] / 2])
    single = bm.get_benchmark_weights("index", STOCK_INDEX, dates)
    pd.testing.assert_series_equal(single, w1)


@pytest.mark.parametrize("benchmark_type", ["cash", "yield_rate", "custom", None])
def test_benchmark_weights_refuse_other_types(benchmark_type):
    with pytest.raises(NotImplementedError) as err:
        bm.get_benchmark_weights(benchmark_type, "x", exchange_days("2024-01-02", "2024-01-03"))
    assert err.value.args == (benchmark_type,)


@pytest.mark.parametrize("fn, param", [(lambda v: bm.get_index_weights(v, []), "order_book_id"),
                                       (lambda v: bm.get_index_holding_return(v, []), "order_book_id"),
                                       (lambda v: bm.get_benchmark_weights(v, "x", []), "benchmark_type")])
@pytest.mark.parametrize("value, got", [(5, "int"), (Text("index"), "Text"), ({"$ne": None}, "dict")])
def test_text_parameters_refuse_other_types_before_any_request(monkeypatch, fn, param, value, got):
    def forbidden(*a, **k):
        raise AssertionError("no data request expected")

    monkeypatch.setattr(bm, "instruments_data", SimpleNamespace(maybe_bond_index=forbidden))
    monkeypatch.setattr(bm, "shift1_by_trading_date", forbidden)
    with pytest.raises(TypeError) as err:
        fn(value)
    assert str(err.value) == "Argument '%s' has incorrect type (expected str, got %s)" % (param, got)


# ---------------------------------------------------------------- holding return


def test_index_holding_return_on_sample_market():
    # Spans a weekend, the March rebalance and the February holiday block.
    dates = exchange_days("2024-02-05", "2024-03-05")
    h = bm.get_index_holding_return(STOCK_INDEX, dates)
    assert h.name == "return" and list(h.index) == list(dates)
    np.testing.assert_allclose(h.values, manual_holding_return(STOCK_INDEX, dates).values, rtol=0, atol=1e-16)
    # The sample index's own return compounds the previous day's weights, so they agree.
    np.testing.assert_allclose(h.values, bm._get_index_returns(STOCK_INDEX, dates).values, atol=1e-12)
    one = bm.get_index_holding_return(STOCK_INDEX, [T("2024-03-04")])  # a Monday: Friday's weights
    assert one.tolist() == pytest.approx([h[T("2024-03-04")]], abs=1e-16)


def fake_index_data(monkeypatch, weights, returns):
    """Serve one weight table object and one return table; record the return requests."""
    asked = []

    def get_returns(ids, dates):
        asked.append((list(ids), list(dates)))
        return returns

    monkeypatch.setattr(bm, "instruments_data", SimpleNamespace(maybe_bond_index=lambda i: False))
    monkeypatch.setattr(bm, "index_weight_data", SimpleNamespace(get_stock_index_weight=lambda i, d: weights))
    monkeypatch.setattr(bm, "daily_return_data", SimpleNamespace(get_equity_daily_returns=get_returns))
    return asked


def test_index_holding_return_worked_example_and_gaps(monkeypatch):
    fri, mon, tue, wed = T("2024-01-05"), T("2024-01-08"), T("2024-01-09"), T("2024-01-10")
    weights = pd.DataFrame({"A": [0.5, 0.6, 0.6], "B": [0.5, 0.4, np.nan], "C": [np.nan, 0.0, 0.4]},
                           index=pd.DatetimeIndex([fri, mon, tue], name="date"))
    returns = pd.DataFrame({"A": [0.02, 0.01, np.nan], "B": [0.0, -0.02, 0.05], "D": [0.3, 0.3, 0.3]},
                           index=pd.DatetimeIndex([mon, tue, wed], name="date"))
    asked = fake_index_data(monkeypatch, weights, returns)
    dates = pd.DatetimeIndex([mon, tue, wed], name="date")
    h = bm.get_index_holding_return(STOCK_INDEX, dates)
    # Tuesday: Monday's A 0.6 x 0.01 + B 0.4 x -0.02; Wednesday: no constituent has both.
    assert h.name == "return" and list(h.index) == list(dates)
    assert h.tolist() == pytest.approx([0.5 * 0.02, -0.002, 0.0], abs=1e-16)
    assert asked == [(["A", "B", "C"], list(dates))]
    assert list(weights.index) == list(dates)  # the layer's table was relabelled in place


def test_index_holding_return_on_union_of_days(monkeypatch):
    mon, tue, wed = T("2024-01-08"), T("2024-01-09"), T("2024-01-10")
    weights = pd.DataFrame({"A": [1.0, 1.0]}, index=pd.DatetimeIndex([T("2024-01-05"), mon]))
    returns = pd.DataFrame({"A": [0.02, 0.03]}, index=pd.DatetimeIndex([wed, mon]))
    fake_index_data(monkeypatch, weights, returns)
    h = bm.get_index_holding_return(STOCK_INDEX, [tue, mon])
    # Tuesday has no return and Wednesday no weight: both 0.0, on the ascending union.
    assert list(h.index) == [mon, tue, wed] and h.tolist() == [0.03, 0.0, 0.0]
    with pytest.raises(ValueError):  # a table that does not match the days cannot be relabelled
        bm.get_index_holding_return(STOCK_INDEX, [mon])


def test_index_without_weights_gives_zeros_without_return_request(monkeypatch):
    def forbidden(*a, **k):
        raise AssertionError("no return request expected")

    monkeypatch.setattr(bm, "daily_return_data", SimpleNamespace(get_equity_daily_returns=forbidden))
    dates = exchange_days("2024-01-02", "2024-01-05")
    h = bm.get_index_holding_return(EMPTY_INDEX, dates)
    assert h.name == "return" and h.tolist() == [0.0] * 4 and list(h.index) == list(dates)


def test_benchmark_holding_return_by_type(monkeypatch):
    dates = exchange_days("2024-01-02", "2024-01-04")
    h1, h2 = bm.get_index_holding_return(STOCK_INDEX, dates), bm.get_index_holding_return(OTHER_STOCK_INDEX, dates)
    mixed = bm.get_benchmark_daily_holding_return("mixed_index", {STOCK_INDEX: 0.7, OTHER_STOCK_INDEX: 0.3}, dates)
    assert mixed.name == "return"
    np.testing.assert_allclose(mixed.values, 0.7 * h1.values + 0.3 * h2.values, rtol=0, atol=1e-17)
    pd.testing.assert_series_equal(bm.get_benchmark_daily_holding_return("index", STOCK_INDEX, dates), h1)

    cash = bm.get_benchmark_daily_holding_return("cash", 0.0002, dates)
    assert cash.name == "return" and cash.tolist() == [0.0002] * 3 and cash.dtype == np.float64
    assert bm.get_benchmark_daily_holding_return("cash", 1, dates).dtype == np.int64  # kept as given

    y = bm.get_benchmark_daily_holding_return("yield_rate", "YIELD1Y", dates)
    pd.testing.assert_series_equal(y, bm.get_benchmark_daily_return("yield_rate", "YIELD1Y", dates))
    ibor = bm.get_benchmark_daily_holding_return("yield_rate", "SHIBOR_NONE", dates)
    assert ibor.name == "returns"

    with pytest.raises(NotImplementedError) as err:
        bm.get_benchmark_daily_holding_return("custom", {STOCK_INDEX: 1.0}, dates)
    assert err.value.args == ("custom",)

    # A part without a value on a date leaves the mix missing there.
    monkeypatch.setattr(bm, "get_index_holding_return", lambda i, d: pd.Series([0.01], index=d[:1]))
    assert bm.get_benchmark_daily_holding_return("mixed_index", {"A": 1.0}, dates).isna().tolist() == [False, True, True]


# ---------------------------------------------------------------- cache decorator


class FakeStore:
    def __init__(self, stored, missing):
        self.stored = dict(stored)  # day -> return
        self.missing = missing
        self.saved = []

    def __str__(self):
        return "FakeStore"

    def missed_period(self, order_book_id, dates):
        return self.missing

    def multi_save(self, docs):
        self.saved.append(docs)
        self.stored.update({pd.Timestamp(d["date"]): d["return"] for d in docs})

    def get_period_data(self, order_book_id, dates):
        # Answered out of date order: the wrapper sorts.
        return [{"date": d.to_pydatetime(), "return": self.stored[d]} for d in reversed(list(dates))]


@pytest.fixture
def fake_cache(monkeypatch):
    def install(stored, missing):
        store = FakeStore(stored, missing)
        made = []
        factory = SimpleNamespace(cache_enabled=True,
                                  setdefault=lambda key, ctor: made.append((key, ctor)) or store)
        monkeypatch.setattr(bm, "benchmark_cache_factory", factory)
        return store, made
    return install


def recording(answer=None):
    calls = []

    def user_func(order_book_id, dates):
        calls.append((order_book_id, list(dates)))
        return answer if answer is not None else pd.Series([0.001 * (i + 1) for i in range(len(dates))],
                                                           index=pd.DatetimeIndex(dates))
    return user_func, calls


def test_wrapper_with_caching_off_returns_the_answer_itself(caplog):
    caplog.set_level(logging.DEBUG)
    answer = pd.Series([1.0])
    user_func, calls = recording(answer)
    wrapper = bm.mongodb_cache_decorator(user_func)
    assert wrapper.__name__ == "wrapper" and wrapper.__qualname__ == "mongodb_cache_decorator.<locals>.wrapper"
    assert str(inspect.signature(wrapper)) == "(order_book_id, dates)" and wrapper.__doc__ is None
    assert wrapper is not bm.mongodb_cache_decorator(user_func)
    assert wrapper(dates=[T("2024-01-02")], order_book_id=STOCK_INDEX) is answer
    assert calls == [(STOCK_INDEX, [T("2024-01-02")])] and caplog.records == []
    with pytest.raises(TypeError, match=r"Argument 'order_book_id' has incorrect type \(expected str, got dict\)"):
        wrapper({"$ne": None}, [T("2024-01-02")])


def test_wrapper_computes_missing_days_once_and_reads_back(fake_cache, caplog):
    caplog.set_level(logging.INFO, logger="corvane")
    thu, fri, sat, sun, mon, tue = pd.date_range("2024-01-04", "2024-01-09")
    store, made = fake_cache({thu: 0.1, tue: 0.2}, [sat, sun, mon])
    user_func, calls = recording()
    r = bm.mongodb_cache_decorator(user_func)(STOCK_INDEX, [thu, fri, sat, sun, mon, tue])
    assert made == [("index_holding_returns", bm._construct_cache)]
    assert calls == [(STOCK_INDEX, [fri, sat, sun, mon])]
    assert store.missing == [fri, sat, sun, mon]  # widened in place
    (docs,) = store.saved
    assert [list(d) for d in docs] == [["date", "return", "order_book_id"]] * 4
    assert type(docs[0]["date"]) is datetime.datetime and docs[0]["return"] == 0.001
    assert [m.getMessage() for m in caplog.records] == [
        "read mongodb benchmark cache FakeStore",
        "start compute benchmark(000300.XSHG) holding returns %s, %s" % (sat, mon),
        "finish benchmark(000300.XSHG) holding-return: input=%s, %s, output=%s, %s"
        % (fri, mon, fri.to_pydatetime(), mon.to_pydatetime()),
    ]
    assert r.name == "return" and r.index.name == "date"
    assert list(r.index) == [thu, fri, sat, sun, mon, tue]
    assert r.tolist() == [0.1, 0.001, 0.002, 0.003, 0.004, 0.2]


@pytest.mark.parametrize("missing, widened", [
    (["2024-01-06", "2024-01-08"], ["2024-01-05", "2024-01-06", "2024-01-08"]),  # starts on a Saturday
    (["2024-01-05", "2024-01-07"], ["2024-01-05", "2024-01-07", "2024-01-08"]),  # ends on a Sunday
    (["2024-01-07"], ["2024-01-05", "2024-01-07", "2024-01-08"]),  # one day off: both neighbours
    (["2024-01-05", "2024-01-08"], ["2024-01-05", "2024-01-08"]),  # trading days: unchanged
])
def test_wrapper_widens_to_exchange_days(fake_cache, missing, widened):
    days = list(pd.date_range("2024-01-05", "2024-01-08"))
    store, _ = fake_cache({d: 0.0 for d in days}, [T(d) for d in missing])
    user_func, calls = recording()
    bm.mongodb_cache_decorator(user_func)(STOCK_INDEX, days)
    assert calls == [(STOCK_INDEX, [T(d) for d in widened])]
    assert all(type(d) is pd.Timestamp for d in calls[0][1])


def test_wrapper_with_everything_stored_computes_nothing(fake_cache, caplog):
    caplog.set_level(logging.INFO, logger="corvane")
    days = list(pd.date_range("2024-01-08", "2024-01-10"))
    store, _ = fake_cache({d: 0.01 for d in days}, None)
    user_func, calls = recording()
    r = bm.mongodb_cache_decorator(user_func)(STOCK_INDEX, days)
    assert calls == [] and store.saved == [] and len(caplog.records) == 1
    assert list(r.index) == days and r.tolist() == [0.01] * 3


def test_construct_cache_builds_the_holding_return_store():
    store = bm._construct_cache()
    assert isinstance(store, cache.BenchmarkDateSeriesCache)
    assert store.collection_name == MongoCollections.BENCHMARK_HOLDING_RETURNS
    assert list(store.projection.items()) == [("_id", 0), ("date", 1), ("return", 1)]


def test_wrapper_round_trip_through_the_real_store(mongo_db):
    dates = exchange_days("2024-01-02", "2024-01-12")
    calls = []

    def user_func(order_book_id, days):
        calls.append(list(days))
        return bm.get_index_holding_return(order_book_id, days)

    wrapped = bm.mongodb_cache_decorator(user_func)
    first = wrapped(STOCK_INDEX, dates[:5])
    second = wrapped(STOCK_INDEX, dates)
    third = wrapped(STOCK_INDEX, dates)
    assert calls == [list(dates[:5]), list(dates[5:])]
    expected = bm.get_index_holding_return(STOCK_INDEX, dates)
    for got in (first, second, third):
        assert got.name == "return" and got.index.name == "date"
        np.testing.assert_allclose(got.values, expected.values[: len(got)], rtol=0, atol=1e-17)
    assert mongo_db[MongoCollections.BENCHMARK_HOLDING_RETURNS].count_documents({}) == len(dates)
