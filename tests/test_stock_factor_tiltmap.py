"""Factor name sets and the daily factor exposure of a stock holding, on a fake risk model.

Trading days D0 < D1 < D2 < D3 < D4 of the small market; the analysis dates are D1..D3, so
exposures are requested from D0 to D2 and the row of day d applies on the next day.
"""
import math

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.stock_factor import namesets, tiltmap
from corvane.exceptions import MissingData

D0, D1, D2, D3, D4 = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"])
COLUMNS = ["size", "comovement", "银行", "电子"]

# stock -> {exposure day: (size, 银行, 电子)}; comovement is 1.0 on every row
BASE_EXPOSURES = {
    "A": {D0: (1.0, 1.0, 0.0), D1: (2.0, 1.0, 0.0), D2: (3.0, 1.0, 0.0)},
    "B": {D1: (10.0, 0.0, 1.0), D2: (10.0, 0.0, 1.0)},  # starts late: nothing before D2
}
BASE_WEIGHTS = {D1: {"A": 0.6, "B": 0.4}, D2: {"A": 0.5, "B": 0.5}, D3: {"A": 0.35}}
BASE_RETURNS = {D1: {"A": 0.01, "B": 0.02}, D2: {"A": -0.01, "B": 0.03}, D3: {"A": 0.02}}


def holding(table, names=("date", "order_book_id")):
    pairs = [(d, s) for d, row in table.items() for s in row]
    index = pd.MultiIndex.from_tuples(pairs, names=list(names))
    return pd.Series([table[d][s] for d, s in pairs], index=index, dtype="float64")


def exposure_answer(rows, date_first=False):
    records = [(s, d, x[0], 1.0, x[1], x[2]) for s, by_day in rows.items() for d, x in by_day.items()]
    frame = pd.DataFrame(records, columns=["order_book_id", "date"] + COLUMNS).set_index(["order_book_id", "date"])
    return frame.reorder_levels(["date", "order_book_id"]) if date_first else frame


@pytest.fixture
def fake_model(monkeypatch):
    """get_tiltmap answers the rows of `state["rows"]` within the span; calls are recorded."""
    state = {"rows": BASE_EXPOSURES, "calls": [], "answer": None}

    def get_tiltmap(ids, start, end, model):
        state["calls"].append((list(ids), start, end, model))
        if state["answer"] is not None:
            return state["answer"]
        rows = {s: {d: x for d, x in by_day.items() if start <= d <= end}
                for s, by_day in state["rows"].items() if s in ids}
        return exposure_answer(rows, state.get("date_first", False))

    monkeypatch.setattr(tivorac, "get_tiltmap", get_tiltmap)
    return state


def run(weights=BASE_WEIGHTS, returns=BASE_RETURNS, dates=(D1, D2, D3)):
    return tiltmap.factor_equity_daily_attribution(holding(weights), holding(returns), list(dates), "v1")


def test_name_sets():
    assert (len(namesets.INDUSTRY_FACTORS), len(namesets.STYLE_FACTORS), namesets.COUNTRY_FACTORS) == (31, 17, {"comovement"})
    assert all(type(s) is frozenset for s in (namesets.INDUSTRY_FACTORS, namesets.STYLE_FACTORS))
    assert not namesets.INDUSTRY_FACTORS & namesets.STYLE_FACTORS
    columns = sorted(namesets.STYLE_FACTORS) + ["comovement"] + sorted(namesets.INDUSTRY_FACTORS)
    assert set(columns) - namesets.STYLE_FACTORS - namesets.COUNTRY_FACTORS == namesets.INDUSTRY_FACTORS
    answer = tivorac.get_tiltmap(["600000.XSHG"], D0, D1, model="v1")
    assert set(answer.columns) - namesets.STYLE_FACTORS - namesets.COUNTRY_FACTORS == namesets.INDUSTRY_FACTORS


def test_exposures_move_to_the_next_day_and_are_weighted(fake_model):
    result = run()
    assert list(result) == ["exposure", "normalized_exposure", "industry_exposure", "industry_returns"]
    (ids, start, end, model), = fake_model["calls"]
    assert (ids, start, end, model) == (["A", "B"], D0, D2, "v1")

    expected = pd.DataFrame([[0.6, 0.6, 0.6, 0.0],          # D1: A's D0 row; B has none yet
                             [1.0 + 5.0, 1.0, 0.5, 0.5],   # D2: rows of D1
                             [1.05, 0.35, 0.35, 0.0]],     # D3: A's D2 row, weights sum to 0.35
                            index=pd.DatetimeIndex([D1, D2, D3], name="date"), columns=COLUMNS)
    pd.testing.assert_frame_equal(result["exposure"], expected)
    normalized = result["normalized_exposure"]
    assert normalized.loc[D3].tolist() == pytest.approx([3.0, 1.0, 1.0, 0.0])
    assert normalized.loc[D1].tolist() == pytest.approx([0.6, 0.6, 0.6, 0.0])  # B's weight counts in the sum
    pd.testing.assert_frame_equal(result["industry_exposure"], expected[["银行", "电子"]])
    returns = result["industry_returns"]
    assert list(returns.columns) == ["银行", "电子"]
    np.testing.assert_allclose(returns.values, [[0.01, 0.0], [-0.01, 0.03], [0.02, 0.0]])


def _gap(rows):
    return {"A": {d: x for d, x in rows["A"].items() if d != D1}, "B": rows["B"]}


# (label, exposure rows, weights, returns, dates, {(key, date, column): value})
EDGE_CASES = [
    ("a missing row carries the stock's last exposure; no raw row, no industry return",
     _gap(BASE_EXPOSURES), BASE_WEIGHTS, BASE_RETURNS, (D1, D2, D3),
     {("exposure", D2, "size"): 0.5 * 1.0 + 5.0, ("industry_returns", D2, "银行"): 0.0,
      ("industry_returns", D2, "电子"): 0.03}),
    ("a date with neither weights nor exposure rows repeats the last row; returns 0.0",
     {"A": {D0: (1.0, 1.0, 0.0), D1: (2.0, 1.0, 0.0)}}, {D1: {"A": 1.0}, D2: {"A": 0.5}}, {D1: {"A": 0.1}, D2: {"A": 0.2}},
     (D1, D2, D3), {("exposure", D3, "size"): 1.0, ("normalized_exposure", D3, "size"): 2.0,
                    ("industry_returns", D3, "银行"): 0.0, ("industry_returns", D2, "银行"): 0.2}),
    ("a date before any row is missing",
     {"A": {D1: (2.0, 1.0, 0.0)}}, {D2: {"A": 1.0}}, {D2: {"A": 0.1}}, (D1, D2),
     {("exposure", D1, "size"): math.nan, ("industry_returns", D1, "银行"): 0.0, ("exposure", D2, "size"): 2.0}),
    ("a day whose weights are all 0 gives 0.0 everywhere",
     BASE_EXPOSURES, {D1: {"A": 0.0, "B": 0.0}}, {D1: {"A": 0.0, "B": 0.0}}, (D1,),
     {("exposure", D1, "size"): 0.0, ("normalized_exposure", D1, "size"): 0.0, ("industry_returns", D1, "银行"): 0.0}),
    ("weights that cancel within an industry give it no return, not an infinite one",
     {"A": {D0: (1.0, 1.0, 0.0)}, "C": {D0: (4.0, 1.0, 0.0)}}, {D1: {"A": 0.5, "C": -0.5}},
     {D1: {"A": 0.02, "C": -0.01}}, (D1,),
     {("industry_exposure", D1, "银行"): 0.0, ("industry_returns", D1, "银行"): 0.0,
      ("exposure", D1, "size"): 0.5 - 2.0}),
]


@pytest.mark.parametrize("label, rows, weights, returns, dates, expected", EDGE_CASES, ids=[c[0] for c in EDGE_CASES])
def test_edge_cases(fake_model, label, rows, weights, returns, dates, expected):
    fake_model["rows"] = rows
    result = run(weights, returns, dates)
    for (key, day, column), value in expected.items():
        got = result[key].loc[day, column]
        assert (math.isnan(got) if math.isnan(value) else got == pytest.approx(value)), (key, day, column, got)
    assert list(result["exposure"].index) == list(dates)


def test_layouts_and_names_do_not_change_the_result(fake_model):
    base = run()
    fake_model["date_first"] = True
    weights, returns = holding(BASE_WEIGHTS, (None, "x")), holding(BASE_RETURNS, ("a", "b"))
    before = (weights.copy(), list(weights.index.names), returns.copy())
    other = tiltmap.factor_equity_daily_attribution(weights, returns, pd.DatetimeIndex([D1, D2, D3], name="d"), "v1")
    for key in base:
        np.testing.assert_allclose(other[key].values, base[key].values)
    assert other["exposure"].index.name == "d"
    pd.testing.assert_series_equal(weights, before[0])
    pd.testing.assert_series_equal(returns, before[2])
    assert list(weights.index.names) == before[1]


def test_stock_level_order_and_repeated_dates(fake_model):
    base = run()
    # a stock level that is not in ascending order: the ids are requested in the level's order
    weights, returns = holding(BASE_WEIGHTS), holding(BASE_RETURNS)
    index = weights.index
    flipped = pd.MultiIndex(levels=[index.levels[0], list(index.levels[1])[::-1]],
                            codes=[index.codes[0], len(index.levels[1]) - 1 - index.codes[1]], names=index.names)
    other = tiltmap.factor_equity_daily_attribution(pd.Series(weights.values, index=flipped),
                                                    pd.Series(returns.values, index=flipped), [D1, D2, D3], "v1")
    assert fake_model["calls"][-1][0] == ["B", "A"]
    for key in base:
        np.testing.assert_allclose(other[key].values, base[key].values)
    # a requested date given twice cannot be aligned on, as in the table library
    with pytest.raises(pd.errors.InvalidIndexError):
        run(dates=(D1, D2, D2, D3))


def _many_rows(seed=4, n_stocks=30, n_days=40):
    """A holding and an exposure answer of the model's 49 columns over many rows (several of
    the copies that a column-major table is read in), with missing cells, rows and weights."""
    rng = np.random.default_rng(seed)
    columns = sorted(namesets.STYLE_FACTORS) + ["comovement"] + sorted(namesets.INDUSTRY_FACTORS)
    days = pd.DatetimeIndex(tivorac.get_trading_dates(D0, D0 + pd.Timedelta(days=90))[:n_days + 1])
    ids = ["%06d.XSHE" % (i + 1) for i in range(n_stocks)]
    index = pd.MultiIndex.from_product([ids, days[:-1]], names=["order_book_id", "date"])
    values = rng.standard_normal((len(index), len(columns)))
    values[rng.random(values.shape) < 0.05] = np.nan
    keep = rng.random(len(index)) > 0.1
    answer = pd.DataFrame(values[keep], index=index[keep], columns=columns, copy=False)  # row-major (pandas 3 copies)
    held = pd.MultiIndex.from_product([days[1:], ids], names=["date", "order_book_id"])
    held = held[rng.random(len(held)) > 0.1]
    weights = pd.Series(rng.random(len(held)) / n_stocks, index=held)  # fractions of the holding
    weights.iloc[rng.integers(0, len(held), 20)] = np.nan
    returns = pd.Series(rng.normal(0, 0.02, len(held)), index=held)
    return answer, weights, returns, days


def _by_the_description(answer, weights, returns, days):
    """Exposure and industry returns by whole-table operations: the rows moved to the next day,
    joined with the weights, filled forward per stock, weighted and summed per date."""
    moved = answer.rename(index=dict(zip(days[:-1], days[1:])), level="date")
    moved = moved.reorder_levels(["date", "order_book_id"])
    joined = moved.join(weights.rename("w"), how="outer").sort_index()
    filled = joined[answer.columns].groupby(level="order_book_id").ffill()
    exposure = filled.mul(joined["w"], axis=0).groupby(level="date").sum().reindex(days[1:])
    industries = [c for c in answer.columns if c in namesets.INDUSTRY_FACTORS]
    raw = moved[industries].mul((weights * returns).reindex(moved.index), axis=0).groupby(level="date").sum()
    industry_returns = (raw.reindex(days[1:]) / exposure[industries]).fillna(0.0)
    return exposure, industry_returns


def test_table_layouts_and_row_orders_give_one_result(fake_model):
    answer, weights, returns, days = _many_rows()
    column_major = pd.DataFrame({c: answer[c].to_numpy() for c in answer.columns}, index=answer.index)
    assert column_major.to_numpy().flags["F_CONTIGUOUS"] and answer.to_numpy().flags["C_CONTIGUOUS"]
    dates = days[1:].rename("date")
    results = []
    for table in (answer, column_major, column_major.sample(frac=1.0, random_state=1),
                  answer.reorder_levels(["date", "order_book_id"]).sort_index()):
        fake_model["answer"] = table
        results.append(tiltmap.factor_equity_daily_attribution(weights, returns, dates, "v1"))
    for other in results[1:]:
        for key in results[0]:
            pd.testing.assert_frame_equal(other[key], results[0][key], check_exact=True)

    exposure, industry_returns = _by_the_description(answer, weights, returns, days)
    np.testing.assert_allclose(results[0]["exposure"].to_numpy(), exposure.to_numpy(), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(results[0]["industry_returns"][industry_returns.columns].to_numpy(),
                               industry_returns.to_numpy(), rtol=1e-9, atol=1e-12)

    # a stock's second row of one day, in either layout
    twice = pd.concat([column_major, column_major.iloc[[500]]])
    for table in (twice, pd.DataFrame(twice.to_numpy(), index=twice.index, columns=twice.columns)):
        fake_model["answer"] = table
        with pytest.raises(ValueError, match="two exposure rows for one stock on one day"):
            tiltmap.factor_equity_daily_attribution(weights, returns, dates, "v1")


@pytest.mark.parametrize("answer", [None, ValueError("no data")])
def test_no_exposure_data_is_missing_data(fake_model, monkeypatch, answer):
    def get_tiltmap(*args, **kwargs):
        if answer is not None:
            raise answer
    monkeypatch.setattr(tivorac, "get_tiltmap", get_tiltmap)
    with pytest.raises(MissingData) as info:
        run()
    assert info.value.args[0] == "因子数据" and list(info.value.args[1]) == ["A", "B"]


def test_inputs_are_checked_before_any_fetch(fake_model):
    weights = holding(BASE_WEIGHTS)
    with pytest.raises(AssertionError):
        tiltmap.factor_equity_daily_attribution(weights, weights.iloc[::-1], [D1, D2, D3], "v1")
    with pytest.raises(IndexError):
        tiltmap.factor_equity_daily_attribution(weights, weights, [], "v1")
    with pytest.raises(KeyError):  # an answer whose levels are not named order_book_id and date
        fake_model["answer"] = exposure_answer(BASE_EXPOSURES).rename_axis(["id", "day"])
        run()
    assert len(fake_model["calls"]) == 1


def test_safe_multiply_moves_sums_onto_dates():
    index = pd.MultiIndex.from_tuples([(D1, "A"), (D1, "B"), (D3, "A")], names=["date", "order_book_id"])
    exposures = pd.DataFrame({"size": [1.0, 2.0, 3.0]}, index=index)
    weights = pd.Series([0.5, 0.5, 1.0], index=index.set_names([None, None]))
    moved = tiltmap._safe_multiply(weights, exposures, pd.DatetimeIndex([D1, D2, D3, D4]))
    assert moved["size"].tolist() == [1.5, 3.0, 3.0, 3.0]


@pytest.mark.parametrize("weight_names", [[None, None], ["date", "order_book_id"], ["d", "id"]])
def test_safe_multiply_reads_exposure_levels_by_name(weight_names):
    # The data client's own order (order_book_id, date) gives the numbers of (date, order_book_id).
    exposures = exposure_answer(BASE_EXPOSURES)
    weights = holding({D0: {"A": 0.5, "B": 0.5}, D1: {"A": 0.6, "B": 0.4}, D2: {"A": 0.5, "B": 0.5},
                       D3: {"A": 1.0}}, names=weight_names)
    dates = pd.DatetimeIndex([D1, D2, D3, D4])
    stock_first = tiltmap._safe_multiply(weights, exposures, dates)
    date_first = tiltmap._safe_multiply(weights, exposures.reorder_levels(["date", "order_book_id"]), dates)
    pd.testing.assert_frame_equal(stock_first, date_first)
    # sums of D0 0.5 (A alone: B has no exposure row), D1 2 x 0.6 + 10 x 0.4, D2 3 x 0.5 + 10 x 0.5,
    # each from the date after the next exposure date; the first row takes D0's
    assert stock_first["size"].tolist() == [0.5, 6.5, 6.5, 6.5]
    assert list(exposures.index.names) == ["order_book_id", "date"] and list(weights.index.names) == weight_names
