"""Argument checks derived from each callable's declared parameter list.

The toolkit reads the annotation each parameter is declared with: `Series` / `DataFrame` must be
a pandas object of that kind (`SeriesOrNone` / `DataFrameOrNone` also take None; a subscript of
texts names the index levels the table must have, in order), `Exact[T]` / `ExactOrNone[T]` exactly of T's class (None refused /
passing), and any other annotation, `pd.Series` included, is not checked before the
implementation runs. The checks run in parameter order; the function Python sees carries the
plain annotation (tests/signatures.py holds what each callable shows).
"""
import pandas as pd
import pytest

from corvane.analysis import benchmark, bookyield, classification, gainsplit, linking, sectorsplit
from corvane.analysis.bond_factor import attribution
from corvane.analysis.brinson import analysis
from corvane.analysis.hedging import hedging
from corvane.analysis.stock_factor import benchstore
from corvane.namesets import StockFactorModel
from helpers import DAYS_JAN_2_4

DAYS = DAYS_JAN_2_4
S = pd.Series([0.01, 0.02, -0.01], index=DAYS)
F = S.to_frame("A")
HOLDING = pd.Series([0.5, 0.5], index=pd.MultiIndex.from_product(
    [DAYS[:1], ["000001.XSHE", "101"], ["stock"]], names=["date", "order_book_id", "asset_type"]))[:2]
BONDS = pd.Series(0.5, index=pd.MultiIndex.from_product([["101"], DAYS], names=["order_book_id", "date"]))

SERIES = "Argument '%s' must be a pandas Series, got %s"
FRAME = "Argument '%s' must be a pandas DataFrame, got %s"
EXACT = "Argument '%s' has incorrect type (expected %s, got %s)"


class Text(str):
    """A text of a subclass: an exact-type check refuses it."""


class Returns(pd.Series):
    """A Series of a subclass: a Series check takes it."""

    @property
    def _constructor(self):
        return Returns


def never_called(*args):
    raise AssertionError("the cached function ran")


REFUSED = [
    # Series / DataFrame: None refused; the first wrong argument in parameter order is named.
    (linking.linking_coef, (F, S), SERIES % ("p_returns", "DataFrame")),
    (linking.linking_coef, (S, None), SERIES % ("b_returns", "NoneType")),
    (linking.linking_coef, (None, 1.0), SERIES % ("p_returns", "NoneType")),
    (sectorsplit.calc_sectorsplit_attribution, (F, S, F, F, S, S), FRAME % ("portfolio_sector_returns", "Series")),
    (sectorsplit.bhb_attribution, (F, F, F, F, S, F), SERIES % ("benchmark_linking", "DataFrame")),
    # SeriesOrNone: None passes, another kind is refused.
    (analysis.brinson_analysis, (HOLDING, 0.5), SERIES % ("daily_returns", "float")),
    (attribution.multiperiod_bond_factor_attribution, (F, S, None), SERIES % ("daily_weights", "DataFrame")),
    # ExactOrNone[str], of a Literal of texts and of an alias of one: exactly str.
    (benchmark.get_index_weights, (5, DAYS), EXACT % ("order_book_id", "str", "int")),
    (benchmark.get_index_weights, (Text("000300.XSHG"), DAYS), EXACT % ("order_book_id", "str", "Text")),
    (benchmark.get_benchmark_weights, (b"index", "x", DAYS), EXACT % ("benchmark_type", "str", "bytes")),
    (gainsplit.get_benchmark_category_weight_and_rtn, (1.5, "x", DAYS), EXACT % ("benchmark_type", "str", "float")),
    (classification.asset_type_2_transaction_type, (3,), EXACT % ("asset_type", "str", "int")),  # Optional[str]
    # A dictionary layout: exactly dict.
    (bookyield.checked_benchmark_info, ([("type", "index")],), EXACT % ("benchmark_info", "dict", "list")),
    # Exact[str] refuses None; a quoted annotation names its class.
    (benchstore._get_stock_index_factor_and_rtn_impl, (None, DAYS, StockFactorModel.V1),
     EXACT % ("order_book_id", "str", "NoneType")),
    (benchstore.mongodb_cache_decorator(never_called, StockFactorModel.V1), (None, DAYS),
     EXACT % ("order_book_id", "str", "NoneType")),
]


@pytest.mark.parametrize("func, args, message", REFUSED,
                         ids=["%s-%d" % (case[0].__name__, i) for i, case in enumerate(REFUSED)])
def test_declared_checks_refuse_with_the_check_message(func, args, message):
    with pytest.raises(TypeError) as err:
        func(*args)
    assert str(err.value) == message


LEVELS = "Argument 'daily_weights' must be indexed by the levels %s in this order, got %s"
BRINSON_LEVELS = "('date', 'order_book_id', 'asset_type')"
WRONG_LEVELS = [
    (analysis.brinson_analysis, (HOLDING.droplevel("asset_type"), None),
     LEVELS % (BRINSON_LEVELS, "('date', 'order_book_id')")),
    (analysis.brinson_analysis, (HOLDING.reorder_levels([1, 0, 2]), None),
     LEVELS % (BRINSON_LEVELS, "('order_book_id', 'date', 'asset_type')")),
    (analysis.brinson_analysis, (HOLDING.iloc[:0].droplevel([1, 2]), None), LEVELS % (BRINSON_LEVELS, "('date')")),
    (analysis.brinson_analysis, (pd.Series([0.5], index=[1]), None), LEVELS % (BRINSON_LEVELS, "(None)")),
    (attribution.multiperiod_bond_factor_attribution, (BONDS.swaplevel(), S, None),
     LEVELS % ("('order_book_id', 'date')", "('date', 'order_book_id')")),
    (attribution.multiperiod_bond_factor_attribution, (BONDS.droplevel("date"), S, None),
     LEVELS % ("('order_book_id', 'date')", "('order_book_id')")),
]


@pytest.mark.parametrize("func, args, message", WRONG_LEVELS, ids=[str(i) for i in range(len(WRONG_LEVELS))])
def test_declared_index_levels_are_checked_by_name_and_order(monkeypatch, func, args, message):
    # before any work: neither the portfolio object nor the progress scope is asked for
    monkeypatch.setattr(analysis, "get_bookyield_from_context", never_called)
    monkeypatch.setattr(attribution, "analysis_context", None)
    with pytest.raises(ValueError) as err:
        func(*args)
    assert str(err.value) == message


def test_what_the_checks_let_through():
    # ExactOrNone: None reaches the implementation (an unknown type is not implemented).
    with pytest.raises(NotImplementedError):
        benchmark.get_benchmark_weights(None, "x", DAYS)
    # A Series subclass is a Series.
    pd.testing.assert_series_equal(linking.linking_coef(Returns(S), S), linking.linking_coef(S, S),
                                   check_series_type=False)
    # pd.Series is not checked: with nothing to decompose the weights are never read.
    got = hedging.get_daily_hedging_attribution(None, None, F, S.rename_axis("date"), {}, False)
    assert list(got.columns) == ["other"]
