"""Bad input reaches the caller as a clear Python exception, never as a crash or garbage.

Rows whose index labels are missing (level codes of -1), tables whose values do not match
their axes (an argument or an outside call's answer), and answers of the wrong kind.
"""
import numpy as np
import pandas as pd
import pytest

from corvane.analysis import benchmark, bookyield, classification
from corvane.analysis.linking import linking_coef
from corvane.analysis.sectorsplit import calc_sectorsplit_attribution
from corvane.exceptions import InvalidInput

from malformed.tables import ShortFrame, answering, sample_holding, short, trading_days

from helpers import T



def one_row(order_book_id, asset_type, day="2024-01-03"):
    index = pd.MultiIndex.from_tuples([(T(day), order_book_id, asset_type)],
                                      names=["date", "order_book_id", "asset_type"])
    return pd.Series([0.1], index), pd.Series([0.01], index)


# ------------------------------------------------------------------ missing labels
# (standard, classed asset type, an id of that type, whether a holding of no id at all classes)
CLASSED = [("nation_econ", "stock", "000001.XSHE", True), ("futures_varieties", "futures", None, True),
           ("bond_sector1", "bond", "138001.XSHG", True), ("bond_sector2", "bond", "138001.XSHG", True),
           ("sws", "stock", "000001.XSHE", False)]  # no stock id to ask industries for: MissingData


@pytest.mark.parametrize("standard, asset_type, known, alone", CLASSED)
def test_a_classed_row_without_an_id_counts_in_no_class(standard, asset_type, known, alone):
    if known is None:  # a futures id of the sample market
        rows = classification.tivorac.current_market().instrument_rows()
        known = rows.index[rows["asset_type"] == "futures"][0]
    days = pd.DatetimeIndex(["2024-01-03"])
    for missing in (np.nan, None):
        w, r = one_row(missing, asset_type)
        if alone:
            weights, returns = classification.classify_by_industry(w, r, days, standard)
            assert list(weights.index) == list(days)
            assert weights.to_numpy().sum() == 0.0 and returns.to_numpy().sum() == 0.0

    # Beside a row with a real id the missing one changes nothing.
    w_known, r_known = one_row(known, asset_type)
    w_both, r_both = pd.concat([w_known, w]), pd.concat([r_known, r])
    expected = classification.classify_by_industry(w_known, r_known, days, standard)
    got = classification.classify_by_industry(w_both, r_both, days, standard)
    for g, e in zip(got, expected):
        pd.testing.assert_frame_equal(g, e)


def test_virtual_holdings_without_any_asset_type():
    w, _ = one_row("000001.XSHE", None)
    with pytest.raises(InvalidInput, match="asset_type"):
        bookyield.prepare_virtual_holding(w)


# ------------------------------------------------------------------ values against axes
def sector_frames():
    dates = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04"])
    frame = pd.DataFrame({"A": [0.5, 0.5, 0.4], "B": [0.5, 0.5, 0.6]}, index=dates)
    link = pd.Series(1.0, index=dates)
    return [frame, frame * 0.01, frame, frame * 0.02, link, link]


@pytest.mark.parametrize("position, name", [(0, "portfolio_sector_weights"), (3, "benchmark_sector_returns"),
                                            (5, "benchmark_linking")])
def test_arguments_whose_values_do_not_match_their_axes(position, name):
    args = sector_frames()
    args[position] = short(args[position])
    with pytest.raises(ValueError, match=r"Argument '%s' has values of shape \(2(, 2)?,?\) that do not match" % name):
        calc_sectorsplit_attribution(*args)
    with pytest.raises(ValueError, match="Argument 'b_returns' has values of shape"):
        linking_coef(args[4], short(args[4]))


@pytest.fixture
def holding():
    days = trading_days(count=3)
    w, r = sample_holding(np.random.default_rng(5), days, types=("stock",))
    return w, r, days


def answers(table):
    """A stand-in for an outside call answering a table of the wrong kind or shape."""
    return [(table.iloc[:, 0], "must be a DataFrame, got Series"),
            (ShortFrame(table), "has values of shape"),
            (None, "must be a DataFrame, got NoneType")]


def test_outside_answers_of_the_wrong_kind_or_shape(holding, monkeypatch):
    w, r, days = holding
    industries = pd.DataFrame({"银行": 1.0, "地产": 0.0}, index=pd.MultiIndex.from_product([days, ["x"]]))
    for answer, problem in answers(industries)[:2]:
        monkeypatch.setattr(classification.industry_data, "get_stock_industry", answering(answer))
        with pytest.raises(ValueError, match="^The answer of industry_data.get_stock_industry " + problem):
            classification.classify_by_industry(w, r, days, "sws")

    def get_equity_daily_returns(order_book_ids, dates):
        return current

    for current, problem in answers(pd.DataFrame(0.01, index=days, columns=["000001.XSHE"])):
        with pytest.raises(ValueError, match=r"^The answer of test_input_checks\..*get_equity_daily_returns " + problem):
            bookyield._compute_by_asset_type(w, ["stock"], get_equity_daily_returns)

    weights = benchmark.index_weight_data.get_stock_index_weight("000300.XSHG", days)
    for answer, problem in answers(weights):
        monkeypatch.setattr(benchmark.index_weight_data, "get_stock_index_weight", answering(answer))
        with pytest.raises(ValueError, match="^The answer of index_weight_data.get_stock_index_weight " + problem):
            benchmark.get_index_holding_return("000300.XSHG", days)


# ------------------------------------------------------------------ misuses from Python
def test_misuses_are_refused_in_one_line_naming_the_argument():
    from malformed.cases_misuses import MISUSES

    for label, func, args, kind, text in MISUSES:
        with pytest.raises(kind) as err:
            func(*args)
        message = str(err.value)
        assert text in message and "\n" not in message, (func.__name__, label, message)
        assert "Argument '" in message, (func.__name__, label, message)
