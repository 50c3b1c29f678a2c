import logging

import numpy as np
import pandas as pd
import pytest

from corvane.analysis import bookyield
from corvane.analysis.bookyield import (
    BookYield,
    checked_benchmark_info,
    get_bookyield_from_context,
    prepare_virtual_holding,
)
from corvane.analysis.context import analysis_context
from corvane.exceptions import InvalidInput
from corvane.marketdata import daily_return_data
from corvane.namesets import AssetType

from helpers import INDEX_BENCHMARK as INDEX
from helpers import T, holding


def equity_return(day, order_book_id):
    return daily_return_data.get_equity_daily_returns([order_book_id], [T(day)]).iloc[0, 0]


# ----------------------------------------------------------------- benchmark description

@pytest.mark.parametrize("info, expected", [
    (INDEX, ("000300.XSHG", "index", "000300.XSHG")),
    ({**INDEX, "name": None, "other": 1}, ("000300.XSHG", "index", "000300.XSHG")),
    ({**INDEX, "name": ""}, ("", "index", "000300.XSHG")),
    ({"type": "mixed_index", "detail": {"a": 0.5, "b": 0.5005}}, (None, "mixed_index", {"a": 0.5, "b": 0.5005})),
    ({"type": "yield_rate", "detail": "YIELD1Y"}, ("YIELD1Y", "yield_rate", "YIELD1Y")),
    ({"type": "cash", "detail": 0}, ("0.0", "cash", 0.0)),
    ({"type": "cash", "detail": 3}, ("3.0", "cash", 3.0)),
])
def test_valid_descriptions(info, expected):
    name, type_, detail = checked_benchmark_info(info)
    assert (type_, detail) == expected[1:]
    assert name == (expected[0] if expected[0] is not None else str(info["detail"]))
    assert type(detail) is type(expected[2])


@pytest.mark.parametrize("info, message", [
    ({"detail": "000300.XSHG"}, "基准格式有误: "),
    ({"type": "index"}, "基准格式有误: "),
    ({"type": "unknown", "detail": "x"}, "基准格式有误: "),
    ({"type": "custom", "detail": "x"}, "基准格式有误: "),  # known to the enumeration, not handled
    ({"type": "index", "detail": ["a", "b"]}, "基准格式有误: "),
    ({"type": "mixed_index", "detail": "a"}, "基准格式有误: "),
    ({"type": "cash", "detail": "0.01"}, "基准格式有误: "),
    ({"type": "cash", "detail": float("nan")}, "基准格式有误: "),
    ({"type": "cash", "detail": float("inf")}, "基准格式有误: "),
    ({"type": "mixed_index", "detail": {"a": 0.5, "b": 0.502}}, "混合指数基准权重之和不为100%"),
    ({"type": "mixed_index", "detail": {"a": 0.5, "b": 0.498}}, "混合指数基准权重之和不为100%"),
    ({"type": "mixed_index", "detail": {}}, "混合指数基准权重之和不为100%"),
    ({"type": "mixed_index", "detail": {"a": 0.5, "b": float("nan")}}, "混合指数基准权重之和不为100%"),
])
def test_invalid_descriptions(info, message):
    with pytest.raises(InvalidInput) as err:
        checked_benchmark_info(info)
    assert str(err.value).startswith(message)
    if message.startswith("基准"):
        assert str(err.value) == "基准格式有误: " + str(info)


def test_description_type_errors():
    class Info(dict):
        pass
    with pytest.raises(TypeError, match=r"Argument 'benchmark_info' has incorrect type \(expected dict, got Info\)"):
        checked_benchmark_info(Info(INDEX))
    with pytest.raises(TypeError):
        checked_benchmark_info(None)
    with pytest.raises(TypeError):
        checked_benchmark_info({"type": "mixed_index", "detail": {"a": "x"}})


# ----------------------------------------------------------------- virtual holdings

def test_virtual_holdings_pair_weights_with_the_next_days_returns():
    weights = holding([
        ("2024-01-05", "CNY", AssetType.CASH, 0.1),
        ("2024-01-05", "600000.XSHG", AssetType.STOCK, 0.5),
        ("2024-01-05", "240002.IB", AssetType.BOND, 0.4),
        ("2024-01-04", "600000.XSHG", AssetType.STOCK, 1.0),  # unsorted on purpose
    ])
    before = weights.copy()
    frame = prepare_virtual_holding(weights)
    assert list(frame.columns) == ["weight", "return"]
    assert frame.index.names == ["date", "order_book_id", "asset_type"]
    assert frame.index.is_monotonic_increasing and len(frame) == len(weights)
    # Friday's weights earn Monday's returns; Thursday's earn Friday's.
    row = frame.loc[(T("2024-01-08"), "600000.XSHG", AssetType.STOCK)]
    assert row["weight"] == 0.5
    assert row["return"] == equity_return("2024-01-08", "600000.XSHG")
    assert frame.loc[(T("2024-01-05"), "600000.XSHG", AssetType.STOCK), "weight"] == 1.0
    bond = daily_return_data.get_bond_daily_returns(["240002.IB"], [T("2024-01-08")]).iloc[0, 0]
    assert frame.loc[(T("2024-01-08"), "240002.IB", AssetType.BOND), "return"] == bond
    pd.testing.assert_series_equal(weights, before)


def test_one_return_request_per_group_and_none_for_groups_not_held(monkeypatch):
    calls = []

    def recording(getter):
        def get(ids, dates):
            calls.append((list(ids), list(dates)))
            return getter(ids, dates)
        return get

    table = [(types, recording(getter)) for types, getter in bookyield._virtual_holding_map]
    monkeypatch.setattr(bookyield, "_virtual_holding_map", table)
    weights = holding([
        ("2024-01-04", "000002.XSHE", AssetType.STOCK, 0.3),
        ("2024-01-04", "000001.XSHE", AssetType.STOCK, 0.7),
        ("2024-01-05", "000001.XSHE", AssetType.STOCK, 1.0),
    ])
    prepare_virtual_holding(weights)
    assert calls == [(["000002.XSHE", "000001.XSHE"], [T("2024-01-05"), T("2024-01-08")])]


def test_other_asset_types_take_special_returns_over_weight_or_zero():
    weights = holding([
        ("2024-01-05", "204001.XSHG", AssetType.REPO, 0.2),
        ("2024-01-05", "X1", AssetType.OTHER, 0.5),
        ("2024-01-08", "X1", AssetType.OTHER, 0.5),
    ])
    zero = prepare_virtual_holding(weights)
    assert (zero["return"] == 0.0).all()
    special = holding([
        ("2024-01-08", "204001.XSHG", AssetType.REPO, 0.002),
        ("2024-01-08", "X1", AssetType.OTHER, 0.001),
        ("2024-01-08", "NOT.HELD", AssetType.OTHER, 9.0),
    ], name="return")
    frame = prepare_virtual_holding(weights, special)
    assert frame.loc[(T("2024-01-08"), "204001.XSHG", AssetType.REPO), "return"] == pytest.approx(0.01)
    assert frame.loc[(T("2024-01-08"), "X1", AssetType.OTHER), "return"] == pytest.approx(0.002)
    assert frame.loc[(T("2024-01-09"), "X1", AssetType.OTHER), "return"] == 0.0  # pair not supplied


def reference_virtual_holding(weights):
    """The virtual holdings by the plain pandas steps: per group select, shift, look up, join, sort."""
    from corvane.utils.pandas_util import shift1_by_trading_date
    types = weights.index.get_level_values("asset_type")
    groups = list(bookyield._virtual_holding_map)
    handled = {t for group, _ in groups for t in group}
    others = [t for t in types.unique() if t not in handled]
    groups.append((others, lambda ids, dates: pd.DataFrame(0.0, index=dates, columns=ids)))
    parts = []
    for group, getter in groups:
        held = weights[types.isin(group)]
        if held.empty:
            continue
        index = held.index.remove_unused_levels()
        index = index.set_levels(shift1_by_trading_date(index.levels[index.names.index("date")]), level="date")
        dates, ids = index.get_level_values("date"), index.get_level_values("order_book_id")
        answer = getter(ids.unique(), dates.unique().sort_values())
        every_cell = pd.Series(answer.to_numpy().ravel(), index=pd.MultiIndex.from_product([answer.index, answer.columns]))
        returns = every_cell.reindex(pd.MultiIndex.from_arrays([dates, ids])).to_numpy()
        parts.append(pd.DataFrame({"weight": held.to_numpy(), "return": returns}, index=index))
    return pd.concat(parts).sort_index()


def test_virtual_holdings_of_unordered_interleaved_and_repeated_rows():
    rows = [
        ("2024-01-08", "CNY", AssetType.CASH, 0.1),
        ("2024-01-05", "600000.XSHG", AssetType.STOCK, 0.5),
        ("2024-01-08", "204001.XSHG", AssetType.REPO, 0.2),
        ("2024-01-05", "240002.IB", AssetType.BOND, 0.4),
        ("2024-01-04", "600000.XSHG", AssetType.STOCK, 1.0),
        ("2024-01-05", "000001.XSHE", AssetType.STOCK, 0.3),
        ("2024-01-05", "600000.XSHG", AssetType.STOCK, 0.25),  # the same holding twice
        ("2024-01-08", "000001.XSHE", AssetType.STOCK, 0.7),
    ]
    weights = holding(rows)
    # Levels carrying labels no row uses, and an id level in descending order.
    padded = holding(rows + [("2024-01-09", "ZZZ", AssetType.FUTURES, 1.0)]).iloc[:-1]
    index = weights.index
    ids = sorted(set(index.get_level_values(1)), reverse=True)
    descending = pd.MultiIndex(levels=[index.levels[0], ids, index.levels[2]],
                               codes=[index.codes[0], [ids.index(i) for i in index.get_level_values(1)],
                                      index.codes[2]], names=index.names)
    assert not descending.levels[1].is_monotonic_increasing
    # Levels in another order, and a further level.
    reordered = weights.reorder_levels(["order_book_id", "date", "asset_type"])
    extra = pd.Series(weights.to_numpy(), pd.MultiIndex.from_arrays(
        [index.get_level_values(i) for i in range(3)] + [["x"] * len(index)], names=index.names + ["book"]))
    for case in (weights, padded, pd.Series(weights.to_numpy(), descending, name="weight"), reordered, extra):
        frame = prepare_virtual_holding(case)
        expected = reference_virtual_holding(case)
        pd.testing.assert_frame_equal(frame, expected)
        assert frame.index.is_monotonic_increasing
        held_twice = frame["weight"].xs((T("2024-01-08"), "600000.XSHG"), level=["date", "order_book_id"])
        assert list(held_twice) == [0.5, 0.25]


def test_holdings_without_any_asset_type_are_refused():
    weights = holding([("2024-01-05", "000001.XSHE", np.nan, 0.5)])
    with pytest.raises(InvalidInput, match="asset_type"):
        prepare_virtual_holding(weights)


@pytest.mark.parametrize("weights, message", [
    (holding([]), "持仓权重为空"),
    # Friday and the Saturday after both earn on Monday.
    (holding([("2024-01-05", "000001.XSHE", AssetType.STOCK, 0.5),
              ("2024-01-06", "000001.XSHE", AssetType.STOCK, 0.5)]), "同一收益日"),
])
def test_holdings_that_cannot_be_virtualised(weights, message):
    with pytest.raises(InvalidInput, match=message):
        prepare_virtual_holding(weights)


def test_missing_return_pair_reaches_the_caller(monkeypatch):
    def short(ids, dates):
        return pd.DataFrame(0.0, index=dates[:1], columns=ids)
    monkeypatch.setattr(bookyield, "_virtual_holding_map", [([AssetType.STOCK], short)])
    weights = holding([("2024-01-04", "000001.XSHE", AssetType.STOCK, 0.5),
                       ("2024-01-05", "000001.XSHE", AssetType.STOCK, 0.5)])
    with pytest.raises(KeyError) as info:
        prepare_virtual_holding(weights)
    # The missing (return day, id) pair is the one argument, as `raise KeyError(key)` gives it.
    assert info.value.args == ((T("2024-01-08"), "000001.XSHE"),)


def test_return_answer_whose_values_do_not_fit_its_axes_is_refused(monkeypatch):
    class Answer:  # a table-like answer with fewer values than its axes promise
        def __init__(self, ids, dates):
            self.index, self.columns = pd.Index(dates), pd.Index(ids)

        def to_numpy(self, **kwargs):
            return np.zeros((1, 1))
    monkeypatch.setattr(bookyield, "_virtual_holding_map", [([AssetType.STOCK], Answer)])
    weights = holding([("2024-01-04", "000001.XSHE", AssetType.STOCK, 0.5),
                       ("2024-01-05", "000002.XSHE", AssetType.STOCK, 0.5)])
    with pytest.raises(ValueError):
        prepare_virtual_holding(weights)


# ----------------------------------------------------------------- BookYield

@pytest.fixture
def two_days():
    """Holdings on two holding dates, earning on Jan 5 and Jan 8."""
    return holding([
        ("2024-01-04", "000001.XSHE", AssetType.STOCK, 0.6),
        ("2024-01-04", "CNY", AssetType.CASH, 0.4),
        ("2024-01-05", "000001.XSHE", AssetType.STOCK, 0.8),
    ])


def test_members_and_class_shape(two_days):
    book = BookYield(two_days, INDEX)
    assert BookYield.__bases__ == (object,)
    assert book.asset_weight is two_days and book.benchmark_info is INDEX
    assert (book.benchmark_name, book.benchmark_type, book.benchmark_detail) == ("000300.XSHG", "index", "000300.XSHG")
    assert book.shifted_asset_weight.name == "weight" and book.asset_holding_return.name == "return"
    # Without leverage the de-levered weights are the weight column itself, kept once read.
    assert book.shifted_asset_weight_no_leverage is book.shifted_asset_weight_no_leverage
    pd.testing.assert_series_equal(book.shifted_asset_weight_no_leverage, book.shifted_asset_weight)
    dates = book.dates
    assert dates.name == "date" and dates is not book.dates
    dates.name = "changed"
    assert book.portfolio_daily_return.index.name != "changed"


def test_derived_daily_return_fills_days_without_holdings():
    weights = holding([("2024-01-04", "000001.XSHE", AssetType.STOCK, 1.0),
                       ("2024-01-08", "000001.XSHE", AssetType.STOCK, 1.0)])
    book = BookYield(weights, INDEX)
    # Earning days Jan 5 and Jan 9; the trading day between them (Jan 8) gets 0.0.
    assert list(book.portfolio_daily_return.index) == [T("2024-01-05"), T("2024-01-08"), T("2024-01-09")]
    assert book.portfolio_daily_return.iloc[1] == 0.0
    assert book.portfolio_daily_return.iloc[0] == equity_return("2024-01-05", "000001.XSHE")
    no_lev = book.portfolio_holding_return_no_leverage
    assert np.isnan(no_lev.iloc[1]) and no_lev.index.equals(book.dates)


def test_given_daily_returns_are_kept_as_the_same_object(two_days, monkeypatch):
    daily = pd.Series([0.01, 0.02, 0.03], index=pd.to_datetime(["2024-01-05", "2024-01-08", "2024-01-09"]))
    calls = []
    monkeypatch.setattr(bookyield, "get_benchmark_daily_return",
                        lambda t, d, dates: calls.append(list(dates)) or pd.Series(0.0, index=dates))
    book = BookYield(two_days, INDEX, daily)
    assert book.portfolio_daily_return is daily
    first = book.benchmark_daily_return
    assert book.benchmark_daily_return is first and len(calls) == 1
    assert calls[0] == list(daily.index)


@pytest.mark.parametrize("ratio, factors", [
    (2, [0.5, 0.5]),
    (2.0, [0.5, 0.5]),
    (0, [1.0, 1.0]),            # no leverage information: weights unchanged
    (0.0, [1.0, 1.0]),
    (float("nan"), [1.0, 1.0]),
    (float("inf"), [0.0, 0.0]),
    ([2.0, 4.0], [0.5, 0.25]),
    ([0.0, np.nan], [1.0, 1.0]),
])
def test_leverage_is_taken_out_by_the_multiplier_rule(two_days, ratio, factors):
    if isinstance(ratio, list):
        # The caller's dates are replaced, by position, with the earning dates.
        ratio = pd.Series(ratio, index=pd.to_datetime(["2030-01-01", "2030-06-01"]))
    book = BookYield(two_days, INDEX, leverage_ratio=ratio)
    weights = book.shifted_asset_weight
    expected = weights * weights.index.get_level_values("date").map(
        {T("2024-01-05"): factors[0], T("2024-01-08"): factors[1]}).values
    np.testing.assert_allclose(book.shifted_asset_weight_no_leverage.values, expected.values)
    assert np.isfinite(book.shifted_asset_weight_no_leverage).all()
    if isinstance(ratio, pd.Series):
        assert list(ratio.index) == [T("2024-01-05"), T("2024-01-08")]
        assert book.shifted_leverage_ratio is ratio


def test_failed_construction_leaves_the_leverage_series_alone(two_days):
    old = pd.to_datetime(["2030-01-01", "2030-06-01", "2030-07-01"])
    three = pd.Series([1.0, 2.0, 3.0], index=old)
    with pytest.raises(ValueError, match="Length mismatch"):
        BookYield(two_days, INDEX, leverage_ratio=three)
    assert three.index.equals(old)
    two = pd.Series([1.0, 2.0], index=old[:2])
    with pytest.raises(InvalidInput):
        BookYield(two_days, {"type": "nope", "detail": "x"}, leverage_ratio=two)
    assert two.index.equals(old[:2])


def test_context_accessor_builds_once_per_analysis(two_days, caplog):
    caplog.set_level(logging.DEBUG)
    ratio = pd.Series([1.0, 1.0], index=pd.to_datetime(["2030-01-01", "2030-06-01"]))
    with analysis_context.analysis("a1"):
        first = get_bookyield_from_context(two_days, INDEX)
        other = pd.Series([3.0, 3.0], index=pd.to_datetime(["2031-01-01", "2031-06-01"]))
        again = get_bookyield_from_context(two_days.iloc[:1], {"type": "cash", "detail": 0.1}, None, None, other)
        assert again is first
        assert list(other.index) == [T("2031-01-01"), T("2031-06-01")]  # untouched
    with analysis_context.analysis("a2"):
        with pytest.raises(ValueError):
            get_bookyield_from_context(two_days, INDEX, leverage_ratio=ratio.iloc[:1])
        assert analysis_context.get_data("bookyield") is None
        assert get_bookyield_from_context(two_days, INDEX) is not first
    messages = [r.getMessage() for r in caplog.records if r.getMessage().startswith("benchmark_info: ")]
    assert len(messages) == 4
    assert messages[1] == ("benchmark_info: {'type': 'cash', 'detail': 0.1}, leverage_ratio: %s, "
                           "special_assets_return: None" % other)
