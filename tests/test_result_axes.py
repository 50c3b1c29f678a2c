"""The tables of one result carry index and column objects of their own: renaming one table's
axis (what a caller does before joining or writing a report) leaves the other tables as they were."""
import pandas as pd
import pytest
import tivorac

from corvane.analysis.stock_factor import benchstore, loadwise, tiltmap
from corvane.analysis.yieldpath import yieldpath as yp
from corvane.marketdata import calendar_data
from corvane.namesets import StockFactorModel

from helpers import bank_days


def axes(table):
    return [("index", table.index)] + ([("columns", table.columns)] if isinstance(table, pd.DataFrame) else [])


def assert_axes_apart(tables):
    """Renaming each axis of each table in turn changes no axis of any other table."""
    tables = list(tables)
    for k, table in enumerate(tables):
        for axis, _ in axes(table):
            names = [[list(a.names) for _, a in axes(other)] for other in tables]
            getattr(table, axis).names = ["renamed"] * getattr(table, axis).nlevels
            for j, other in enumerate(tables):
                if j != k:
                    assert [list(a.names) for _, a in axes(other)] == names[j], (k, axis, j)


@pytest.fixture(scope="module")
def exchange_days():
    tivorac.use_sample_market("small")
    return pd.DatetimeIndex(calendar_data.get_exchange_trading_dates("2024-01-02", "2024-01-12"), name="date")


def test_yield_curve_term_tables():
    tivorac.use_sample_market("small")
    bonds = list(tivorac.current_market().tables["bonds"]["order_book_id"][:3])
    days = bank_days("2024-01-02", "2024-01-10")
    terms = yp.calc_attribution_terms(*yp.chinabond_data_preprocessing(bonds, days[0], days[-1]))
    assert len(terms) == 7
    assert_axes_apart(terms.values())


@pytest.mark.parametrize("entry", [benchstore.get_stock_index_factor_and_rtn,
                                   benchstore.get_stock_index_factor_and_rtn_v2])
def test_benchmark_factor_tables(exchange_days, entry):
    assert_axes_apart(entry("000300.XSHG", exchange_days))


@pytest.mark.parametrize("model", [StockFactorModel.V1, StockFactorModel.V2])
def test_benchmark_factor_tables_read_from_the_store(mongo_db, exchange_days, model):
    entry = benchstore.get_stock_index_factor_and_rtn if model == StockFactorModel.V1 else \
        benchstore.get_stock_index_factor_and_rtn_v2
    entry("000300.XSHG", exchange_days[:4])
    # partly stored, partly computed
    assert_axes_apart(entry("000300.XSHG", exchange_days))


def test_stock_factor_daily_tables(exchange_days):
    index = pd.MultiIndex.from_product([exchange_days, ["000001.XSHE", "600000.XSHG"]], names=["date", "order_book_id"])
    w = pd.Series(0.5, index=index)
    r = pd.Series(0.01, index=index)
    result = tiltmap.factor_equity_daily_attribution(w, r, exchange_days, StockFactorModel.V1)
    assert_axes_apart(result.values())


def test_multiperiod_factor_series(monkeypatch):
    days = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])
    monkeypatch.setattr(loadwise, "get_factor_return", lambda *a, **k: pd.DataFrame(
        {"f1": [0.01, -0.005, 0.02], "f2": [0.002, 0.001, -0.003]}, index=days))
    tilt = pd.DataFrame({"f1": [1.0, 1.2, 0.8], "f2": [0.5, 0.3, 0.4]}, index=days)
    returns = pd.Series([0.012, -0.004, 0.015], index=days)
    result = loadwise.loadwise_attribution(tilt, tilt.copy(), returns, returns * 0.9, returns, returns * 0.8)
    assert_axes_apart(result.values())
