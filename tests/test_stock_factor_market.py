"""Stock factor attribution end to end on the small sample market: a portfolio of stocks and
cash against "000300.XSHG", with the market's planted risk-model gaps."""
import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.benchmark import get_index_holding_return
from corvane.analysis.bookyield import prepare_virtual_holding
from corvane.analysis.stock_factor import benchstore, loadwise, tiltmap
from corvane.namesets import AssetType, MongoCollections, StockFactorModel

from helpers import exchange_days, text_labels_as_object

STOCKS = ["000002.XSHE", "000003.XSHE", "000004.XSHE", "600000.XSHG", "600001.XSHG"]


@pytest.fixture
def attribution():
    """Inputs and result of the attribution over the small market's days from 2024-01-02."""
    market = tivorac.current_market()
    gaps = market.notes["factor_gaps"]
    assert {gaps["late_stock"][0], gaps["missing_row"][0], gaps["nan_cell"][0]} <= set(STOCKS)
    held_days = exchange_days("2023-12-29", "2024-03-28")
    ids = STOCKS + ["CNY"]
    types = [AssetType.STOCK] * len(STOCKS) + [AssetType.CASH]
    index = pd.MultiIndex.from_tuples([(d, i, t) for d in held_days for i, t in zip(ids, types)],
                                      names=["date", "order_book_id", "asset_type"])
    weights = pd.Series(np.tile([0.16, 0.14, 0.15, 0.2, 0.1, 0.25], len(held_days)), index=index)
    holdings = prepare_virtual_holding(weights)
    dates = pd.DatetimeIndex(holdings.index.get_level_values("date").unique(), name="date")
    stock_w = holdings["weight"].xs(AssetType.STOCK, level=2)
    stock_r = holdings["return"].xs(AssetType.STOCK, level=2)
    contributions = holdings["weight"] * holdings["return"]
    p_stock = (stock_w * stock_r).groupby(level="date").sum()
    p_total = contributions.groupby(level="date").sum()

    p = tiltmap.factor_equity_daily_attribution(stock_w, stock_r, dates, StockFactorModel.V1)
    b_tiltmap, b_weights, b_returns = benchstore.get_stock_index_factor_and_rtn("000300.XSHG", dates)
    b_stock = get_index_holding_return("000300.XSHG", dates)
    inputs = dict(p_tiltmap=p["exposure"], b_tiltmap=b_tiltmap, p_stock_holding_returns=p_stock,
                  b_stock_holding_returns=b_stock, p_holding_returns=p_total, b_holding_returns=b_stock)
    return dict(dates=dates, stock_w=stock_w, p=p, inputs=inputs, gaps=gaps,
                b=(b_tiltmap, b_weights, b_returns))


def test_terms_add_up_day_by_day_and_over_the_period(attribution):
    inputs, dates = attribution["inputs"], attribution["dates"]
    result = loadwise.loadwise_attribution(**{k: v.copy() for k, v in inputs.items()})
    for side, total in (("portfolio_return", "p_holding_returns"), ("benchmark_return", "b_holding_returns")):
        assert result[side].sum() == pytest.approx(np.prod(1 + inputs[total].values) - 1, abs=1e-14)
    # a linking series that picks one day gives that day's term row
    no_returns_day = attribution["gaps"]["no_factor_return_day"]
    for day in (dates[3], no_returns_day):
        pick = pd.Series((dates == day).astype(float), index=dates)
        row = loadwise.loadwise_attribution(**{k: v.copy() for k, v in inputs.items()},
                                            portfolio_linking=pick, benchmark_linking=pick)
        assert row["portfolio_return"].sum() == pytest.approx(inputs["p_holding_returns"][day], abs=1e-15)
        assert row["benchmark_return"].sum() == pytest.approx(inputs["b_holding_returns"][day], abs=1e-15)
        assert row["portfolio_return"]["other"] == pytest.approx(
            inputs["p_holding_returns"][day] - inputs["p_stock_holding_returns"][day], abs=1e-15)
    # a day without factor returns puts the whole stock return into the specific return
    assert row["portfolio_return"].drop(["specific_return", "other"]).abs().sum() == 0.0
    assert row["portfolio_return"]["specific_return"] == pytest.approx(inputs["p_stock_holding_returns"][no_returns_day])


def test_comovement_is_the_weight_of_stocks_with_exposures(attribution):
    late_stock, first_day = attribution["gaps"]["late_stock"]
    weights = attribution["stock_w"]
    day_of = weights.index.get_level_values(0)
    # exposures of day d apply from the next trading day: the late stock counts after first_day
    counted = ~((weights.index.get_level_values(1) == late_stock) & (day_of <= first_day))
    expected = weights[counted].groupby(level=0).sum().reindex(attribution["dates"])
    np.testing.assert_allclose(attribution["p"]["exposure"]["comovement"].values, expected.values, rtol=1e-14)
    assert expected.iloc[0] < weights.groupby(level=0).sum().iloc[0]


def test_index_specific_return_is_small_only_with_aligned_factor_returns(attribution):
    b_tiltmap = attribution["b"][0]
    dates = attribution["dates"]
    b_stock = attribution["inputs"]["b_stock_holding_returns"]
    fr = tivorac.get_factor_return(dates[0] - pd.Timedelta(days=10), dates[-1], model="v1")
    factors = list(fr.columns)

    def specific_deviation(returns):
        explained = (b_tiltmap[factors] * returns.reindex(dates).fillna(0.0)).sum(axis=1)
        return (b_stock - explained).std() / b_stock.std()

    assert specific_deviation(fr) < 0.5
    assert specific_deviation(fr.shift(1)) > 1.0


def test_cached_road_equals_the_computation(mongo_db, attribution):
    dates = attribution["dates"]
    mongo_db.drop_collection(MongoCollections.BENCHMARK_FACTOR)  # the fixture's call stored them
    computed = benchstore._get_stock_index_factor_and_rtn_impl("000300.XSHG", dates, StockFactorModel.V1)
    first = benchstore.get_stock_index_factor_and_rtn("000300.XSHG", dates[::2])
    cached = benchstore.get_stock_index_factor_and_rtn("000300.XSHG", dates)
    assert not any(frame.isna().any().any() for frame in computed)
    for got, want in zip(cached, computed):
        pd.testing.assert_frame_equal(text_labels_as_object(got), text_labels_as_object(want.sort_index(axis=1)),
                                      check_names=False, check_freq=False, check_exact=True)
    assert len(first[0]) == len(dates[::2])
    assert mongo_db[MongoCollections.BENCHMARK_FACTOR].count_documents({}) == len(dates)


def test_planted_risk_model_gaps():
    market = tivorac.current_market()
    gaps = market.notes["factor_gaps"]
    exposures = market.tables["factor_exposures"]
    for model in ("v1", "v2"):
        rows = exposures[exposures["model"] == model]
        stock, day = gaps["missing_row"]
        assert not ((rows["order_book_id"] == stock) & (rows["date"] == day)).any()
        late, first_day = gaps["late_stock"]
        assert rows.loc[rows["order_book_id"] == late, "date"].min() == first_day
        assert (rows["order_book_id"] == "000001.XSHE").sum() == market.tables["calendar"]["exchange"].sum()
    stock, day, factor = gaps["nan_cell"]
    cell = exposures.loc[(exposures["order_book_id"] == stock) & (exposures["date"] == day), factor]
    assert cell.isna().all() and len(cell) == 2
    no_returns = gaps["no_factor_return_day"]
    assert no_returns not in set(market.tables["factor_returns"]["date"])
    assert tivorac.get_factor_return(no_returns, no_returns, model="v1").empty
    assert list(tivorac.get_factor_return(no_returns, no_returns, model="v1").columns) == list(
        tivorac.get_factor_return(gaps["late_stock"][1], gaps["late_stock"][1], model="v1").columns)
