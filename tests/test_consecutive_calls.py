"""Consecutive top-level analyses in one process give each call's own answer.

Without a host-selected analysis the portfolio object and the decomposition an entry
stores live only until its progress scope closes; inside ``analysis_context.analysis(id)``
the models share them, as the host pattern intends.
"""
import pandas as pd
import pytest

import tivorac
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.context import analysis_context

from helpers import INDEX_BENCHMARK as INDEX
from helpers import exchange_days

MIXED = {"type": "mixed_index", "detail": {"000905.XSHG": 0.7, "CBA00101.INDX": 0.3}}


def weights(n_stocks, scale):
    market = tivorac.current_market()
    days = exchange_days("2024-01-02", "2024-02-29")
    stocks = list(market.tables["index_weights"].query("index_id == '000300.XSHG'")["order_book_id"].unique()[:n_stocks])
    index = pd.MultiIndex.from_product([days, stocks, ["stock"]], names=["date", "order_book_id", "asset_type"])
    return pd.Series(scale / n_stocks, index=index, name="weight")


def summary(result):
    return ([(r["industry"], r["allocation_return"], r["selection_return"]) for r in result["attribution"]["brinson"]],
            result["gainsplits"][0]["value"],
            result["excel_report"]["income_trends"][-1])


def test_two_different_calls_in_a_row_give_two_own_answers():
    first = summary(brinson_analysis(weights(8, 0.9), None, INDEX))
    second = summary(brinson_analysis(weights(4, 0.6), None, MIXED, analysis_id="other"))
    analysis_context.reset()
    alone = summary(brinson_analysis(weights(4, 0.6), None, MIXED, analysis_id="other"))
    assert second == alone
    assert second[1] != pytest.approx(first[1])
    assert second[2]["benchmark"] != pytest.approx(first[2]["benchmark"])


def test_host_selected_analysis_shares_its_objects_between_calls():
    with analysis_context.analysis("report"):
        first = brinson_analysis(weights(8, 0.9), None, INDEX)
        again = brinson_analysis(weights(4, 0.6), None, MIXED)
    assert again["gainsplits"] is first["gainsplits"]
    assert analysis_context.get_data("bookyield", analysis_id="report") is not None
