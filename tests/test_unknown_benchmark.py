"""A benchmark the market data do not know never reads as a benchmark that earns nothing.

Where zeros are the stated answer (a bond index without valuation, an offered rate without
data, an index without weights) they stay, with one warning naming the id and the span;
an id without any daily return, or an index without any weights for the industry frames,
raises MissingData naming the id and the span.
"""
import logging

import pandas as pd
import pytest

from corvane.analysis import benchmark as bm
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.exceptions import MissingData

from helpers import exchange_days


@pytest.fixture
def dates():
    return exchange_days("2024-01-02", "2024-01-05")


@pytest.mark.parametrize("call, named", [
    (lambda d: bm.get_benchmark_daily_return("index", "CBA00301.INDX", d), "CBA00301.INDX"),   # no valuation
    (lambda d: bm.get_benchmark_daily_return("yield_rate", "SHIBOR_NONE", d), "SHIBOR_NONE"),
    (lambda d: bm.get_index_holding_return("000852.XSHG", d), "000852.XSHG"),                  # no weights
])
def test_stated_zeros_are_kept_with_one_warning(dates, caplog, call, named):
    with caplog.at_level(logging.WARNING, logger="corvane"):
        result = call(dates)
    assert result.tolist() == [0.0] * len(dates)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert named in warnings[0] and "2024-01-02" in warnings[0] and "2024-01-05" in warnings[0]


@pytest.mark.parametrize("benchmark_type, detail", [
    ("index", "999999.XSHG"),
    ("mixed_index", {"000300.XSHG": 0.5, "999999.XSHG": 0.5}),
])
def test_unknown_id_has_no_daily_return(dates, benchmark_type, detail):
    with pytest.raises(MissingData) as info:
        bm.get_benchmark_daily_return(benchmark_type, detail, dates)
    assert "999999.XSHG" in str(info.value) and "2024-01-02" in str(info.value)


def test_brinson_against_an_unknown_index_raises(dates):
    stocks = ["000001.XSHE", "000002.XSHE"]
    index = pd.MultiIndex.from_product([dates, stocks, ["stock"]], names=["date", "order_book_id", "asset_type"])
    weights = pd.Series(0.5, index=index, name="weight")
    with pytest.raises(MissingData, match="999999.XSHG"):
        brinson_analysis(weights, None, {"type": "index", "detail": "999999.XSHG"})
