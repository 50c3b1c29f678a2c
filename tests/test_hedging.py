import math

import numpy as np
import pandas as pd
import pytest

from corvane.analysis.hedging.hedging import get_daily_hedging_attribution, get_linear_derivative_gainsplit
from corvane.namesets import AssetType

from helpers import DAYS_JAN_2_4 as D
from helpers import holding

STOCK, CASH, FUTURES = AssetType.STOCK, AssetType.CASH, AssetType.FUTURES


def pair_weights(entries):
    """A (date, order_book_id) weight series from {(date position, id): weight}."""
    index = pd.MultiIndex.from_tuples([(D[d], i) for d, i in entries], names=["date", "order_book_id"])
    return pd.Series(list(entries.values()), index=index, dtype="float64")


def holdings(rows):
    """A holding series from (date position, id, asset type, value) rows."""
    return holding(rows, name=None, days=D)


def prices(**columns):
    n = len(next(iter(columns.values())))
    return pd.DataFrame(columns, index=D[:n], dtype="float64")


# ----------------------------------------------------------------- linear-derivative split

@pytest.mark.parametrize("weight, residual, long, short", [(0.5, 0.0025, 0.0075, 0.0), (-0.5, -0.0025, 0.0, -0.0075)])
def test_worked_split(weight, residual, long, short):
    # 100 -> 102 over an underlying 99 -> 100.5: residual return 0.005, underlying return 0.015.
    w = pair_weights({(1, "F"): weight})
    ap, up = prices(F=[100.0, 102.0]), prices(I=[99.0, 100.5])
    before = (w.copy(), ap.copy(), up.copy())
    daily_residual, long_sum, short_sum = get_linear_derivative_gainsplit(
        asset_weight=w, asset_prices=ap, underlying_prices=up, derivative_underlying_mapping={"F": "I"})
    assert list(daily_residual.index) == [D[1]] and list(daily_residual.columns) == ["F"]
    assert daily_residual.loc[D[1], "F"] == pytest.approx(residual, abs=1e-15)
    assert list(long_sum.index) == [D[1]] and list(short_sum.index) == [D[1]]
    assert long_sum.iloc[0] == pytest.approx(long, abs=1e-15)
    assert short_sum.iloc[0] == pytest.approx(short, abs=1e-15)
    # residual + underlying part = weight x price return
    assert daily_residual.iloc[0, 0] + long_sum.iloc[0] + short_sum.iloc[0] == pytest.approx(weight * 0.02)
    for given, kept in zip((w, ap, up), before):
        assert given.equals(kept)


def test_split_adds_up_to_the_weighted_price_return():
    rng = np.random.default_rng(7)
    ap = prices(A=100 + rng.normal(0, 1, 3).cumsum(), B=50 + rng.normal(0, 1, 3).cumsum(),
                C=10 + rng.normal(0, 0.1, 3).cumsum())
    up = pd.DataFrame({"X": 99 + rng.normal(0, 1, 3).cumsum(), "Y": 9 + rng.normal(0, 0.1, 3).cumsum()}, index=D)
    mapping = {"A": "X", "B": "X", "C": "Y"}
    w = pair_weights({(1, "A"): 0.3, (1, "B"): -0.2, (2, "A"): 0.1, (2, "C"): -0.4, (2, "B"): 0.0})
    daily_residual, long_sum, short_sum = get_linear_derivative_gainsplit(w, ap, up, mapping)
    price_return = ap.pct_change()
    under = up.diff()[["X", "X", "Y"]].set_axis(["A", "B", "C"], axis=1) / ap.shift()
    for date in D[1:]:
        held = w.xs(date)
        assert (daily_residual.loc[date, held.index] + held * under.loc[date, held.index]).values == \
            pytest.approx((held * price_return.loc[date, held.index]).values, abs=1e-15)
        assert long_sum[date] == pytest.approx((held[held >= 0] * under.loc[date, held[held >= 0].index]).sum())
        assert short_sum[date] == pytest.approx((held[held < 0] * under.loc[date, held[held < 0].index]).sum())


def run_split(weights, ap=None, up=None, mapping=None):
    ap = prices(F=[100.0, 102.0, 101.0], G=[50.0, 51.0, 52.0]) if ap is None else ap
    up = prices(I=[99.0, 100.5, 100.0], J=[49.0, 50.0, 50.5]) if up is None else up
    return get_linear_derivative_gainsplit(pair_weights(weights), ap, up, mapping or {"F": "I", "G": "J"})


def test_split_cases():
    # A weight of 0 is long: it contributes 0 and its residual cell is 0.0.
    residual, long_sum, short_sum = run_split({(1, "F"): 0.0})
    assert long_sum.tolist() == [0.0] and short_sum.tolist() == [0.0] and residual.values.sum() == 0.0

    # Only shorts, only longs: the other side is 0.0 on every weight date.
    _, long_sum, short_sum = run_split({(1, "F"): -0.5, (2, "G"): -0.1})
    assert long_sum.tolist() == [0.0, 0.0] and (short_sum < 0).all()
    _, long_sum, short_sum = run_split({(1, "F"): 0.5, (2, "G"): 0.1})
    assert short_sum.tolist() == [0.0, 0.0] and (long_sum > 0).all()

    # An unweighted price column is a column of 0.0; a price row without weights a row of 0.0.
    residual, _, _ = run_split({(1, "F"): 0.5})
    assert list(residual.columns) == ["F", "G"] and list(residual.index) == list(D[1:])
    assert (residual["G"] == 0.0).all() and (residual.loc[D[2]] == 0.0).all()
    assert residual.loc[D[1], "F"] != 0.0

    # Two derivatives on one underlying passed with the underlying column twice: the first wins.
    up = pd.DataFrame([[99.0, 1.0], [100.5, 7.0]], index=D[:2], columns=["I", "I"])
    ap = prices(F=[100.0, 102.0], G=[100.0, 101.0])
    residual, long_sum, _ = run_split({(1, "F"): 0.5, (1, "G"): 0.5}, ap, up, {"F": "I", "G": "I"})
    assert long_sum.iloc[0] == pytest.approx(0.5 * 0.015 + 0.5 * 0.015)
    assert residual.loc[D[1], "G"] == pytest.approx(0.5 * ((101.0 - 100.5) - (100.0 - 99.0)) / 100.0)


@pytest.mark.parametrize("weights, ap, up, mapping, key", [
    # a weight on the first price row has no underlying return
    ({(0, "F"): 0.5}, None, None, None, (D[0], "F")),
    # the long side fails first, whatever the row order
    ({(0, "G"): -0.5, (0, "F"): 0.5}, None, None, None, (D[0], "F")),
    # a weighted id that is not a price column
    ({(1, "H"): 0.1}, None, None, None, (D[1], "H")),
    # a missing price on the previous row
    ({(1, "F"): 0.1}, prices(F=[np.nan, 102.0]), None, None, (D[1], "F")),
    # a price column without a mapping, a mapped underlying without a price
    ({(1, "F"): 0.1}, None, None, {"G": "J"}, "F"),
    ({(1, "F"): 0.1}, None, None, {"F": "K", "G": "J"}, "K"),
])
def test_split_key_errors(weights, ap, up, mapping, key):
    with pytest.raises(KeyError) as info:
        run_split(weights, ap, up, mapping)
    assert info.value.args[0] == key


def test_zero_previous_price_is_not_guarded():
    # Kept as is: infinities stay, an undefined residual becomes 0.0, and a weighted pair whose
    # underlying return is undefined fails like a missing price.
    ap, up = prices(F=[0.0, 2.0], G=[0.0, 1.0]), prices(I=[99.0, 100.0], J=[49.0, 49.0])
    residual, long_sum, short_sum = run_split({(1, "F"): 0.5}, ap, up)
    assert residual.loc[D[1], "F"] == math.inf and long_sum.iloc[0] == math.inf
    with pytest.raises(KeyError):  # G: underlying 0 / 0
        run_split({(1, "G"): 0.5}, ap, up)
    residual, _, _ = run_split({(1, "F"): 0.5}, prices(F=[0.0, 1.0]), prices(I=[99.0, 100.0]), {"F": "I"})
    assert residual.loc[D[1], "F"] == 0.0  # 0 / 0


def test_split_refuses_malformed_weights():
    with pytest.raises(ValueError, match="duplicate"):
        w = pair_weights({(1, "F"): 0.5})
        get_linear_derivative_gainsplit(pd.concat([w, w]), prices(F=[1.0, 2.0]), prices(I=[1.0, 2.0]), {"F": "I"})
    with pytest.raises(ValueError):
        get_linear_derivative_gainsplit(pd.Series([0.5], index=[D[1]]), prices(F=[1.0, 2.0]), prices(I=[1.0, 2.0]),
                                        {"F": "I"})


# ----------------------------------------------------------------- daily hedging attribution

# Long stocks 0.9 (return 0.02), cash 0.1, a short future -0.9 (4000 -> 4040 over an index
# 3990 -> 4029.9), holding return 0.009.
WORKED = [(1, "S", STOCK, 0.9), (1, "CNY", CASH, 0.1), (1, "F", FUTURES, -0.9)]
WORKED_RETURNS = [(1, "S", STOCK, 0.02), (1, "CNY", CASH, 0.0), (1, "F", FUTURES, 0.01)]
WORKED_PRICES = prices(F=[4000.0, 4040.0], I=[3990.0, 4029.9])


def attribute(rows, returns=None, ap=None, holding=None, mapping=None, lookthru=False):
    holding = pd.Series([0.009], index=D[1:2]) if holding is None else holding
    return get_daily_hedging_attribution(holdings(rows), holdings(returns or WORKED_RETURNS),
                                         WORKED_PRICES if ap is None else ap, holding,
                                         {"F": "I"} if mapping is None else mapping, lookthru)


def test_worked_attribution():
    out = attribute(WORKED)
    assert list(out.columns) == ["F", "alpha_return", "market_timing_return", "other_return"]
    assert list(out.index) == [D[1]]
    row = out.iloc[0]
    # residual -0.9 x ((4040 - 4029.9) - (4000 - 3990)) / 4000; the long side 0.018 is 0.9 hedged
    assert row["F"] == pytest.approx(-0.0000225, abs=1e-15)
    assert row["alpha_return"] == pytest.approx(0.0072225, abs=1e-15)
    assert row["market_timing_return"] == pytest.approx(0.0018, abs=1e-15)
    assert row["other_return"] == pytest.approx(0.0, abs=1e-15)

    out = attribute(WORKED, lookthru="yes")
    assert list(out.columns) == ["F", "alpha_return", "other_return"]
    assert out.iloc[0]["alpha_return"] == pytest.approx(0.0090225, abs=1e-15)


@pytest.mark.parametrize("rows, alpha, timing", [
    # no short weight: ratio +inf, the whole long side is market timing
    ([(1, "S", STOCK, 0.9), (1, "F", FUTURES, 0.1)], 0.0, 0.9 * 0.02 + 0.1 * 0.009975),
    # no long weight: ratio 0, the whole short side is market timing
    ([(1, "F", FUTURES, -0.5)], 0.0, -0.5 * 0.009975),
    # equal exposures: ratio 1 takes the first row, everything is alpha
    ([(1, "S", STOCK, 0.5), (1, "F", FUTURES, -0.5)], 0.5 * 0.02 - 0.5 * 0.009975, 0.0),
    # a stock held short still joins the long side, which is then the smaller one
    ([(1, "S", STOCK, -0.2), (1, "CNY", CASH, 0.5), (1, "F", FUTURES, -0.5)],
     -0.2 * 0.02 + (0.5 / 0.7) * -0.5 * 0.009975, (1 - 0.5 / 0.7) * -0.5 * 0.009975),
])
def test_ratio_table(rows, alpha, timing):
    out = attribute(rows).iloc[0]
    assert out["alpha_return"] == pytest.approx(alpha, abs=1e-15)
    assert out["market_timing_return"] == pytest.approx(timing, abs=1e-15)


def test_stock_only_date_is_split_with_its_own_coefficients():
    # The second date holds stocks and cash but no derivative: its stock profit and loss is
    # long-side market timing (no short exposure), not unexplained "other" return.
    rows = WORKED + [(2, "S", STOCK, 0.9), (2, "CNY", CASH, 0.1)]
    returns = WORKED_RETURNS + [(2, "S", STOCK, 0.01), (2, "CNY", CASH, 0.0)]
    ap = prices(F=[4000.0, 4040.0, 4050.0], I=[3990.0, 4029.9, 4035.0])
    holding = pd.Series([0.009, 0.009], index=D[1:3])
    out = attribute(rows, returns, ap, holding)
    assert out.loc[D[2]].tolist() == pytest.approx([0.0, 0.0, 0.009, 0.0], abs=1e-15)
    assert out.loc[D[1], "alpha_return"] == pytest.approx(0.0072225, abs=1e-15)
    assert out.sum(axis=1).tolist() == pytest.approx(holding.tolist(), abs=1e-15)


def test_nothing_to_decompose_gives_the_single_column_other():
    holding = pd.Series([0.009, np.nan], index=D[1:3])
    for mapping in ({}, {"F": "not priced"}):
        for lookthru in (False, True):
            out = get_daily_hedging_attribution(None, None, WORKED_PRICES, holding, mapping, lookthru)
            assert list(out.columns) == ["other"] and out.index.name == "date"
            assert out["other"].equals(holding.rename("other").rename_axis("date"))
    assert holding.index.name is None


def test_residual_columns_are_ascending_also_when_not_held():
    ap = prices(IF=[1.0, 2.0], IC=[1.0, 2.0], I=[1.0, 1.5], J=[1.0, 2.0])
    out = attribute([(1, "S", STOCK, 1.0)], [(1, "S", STOCK, 0.01)], ap, pd.Series([0.01], index=D[1:2]),
                    {"IF": "I", "IC": "J"})
    assert list(out.columns) == ["IC", "IF", "alpha_return", "market_timing_return", "other_return"]
    assert out.iloc[0].tolist() == pytest.approx([0.0, 0.0, 0.0, 0.01, 0.0])


def test_undecomposed_entry_still_counts_in_the_exposures():
    # G's underlying has no price: no column for it, its return stays in "other", but its
    # short weight makes the short side the larger one.
    rows = WORKED + [(1, "G", FUTURES, -0.9)]
    out = attribute(rows, WORKED_RETURNS + [(1, "G", FUTURES, 0.01)], holding=pd.Series([0.0], index=D[1:2]),
                    mapping={"F": "I", "G": "J"})
    assert list(out.columns) == ["F", "alpha_return", "market_timing_return", "other_return"]
    long_side, short_side = 0.9 * 0.02, -0.9 * 0.009975
    r = 1.0 / 1.8
    assert out.iloc[0]["alpha_return"] == pytest.approx(long_side + r * short_side, abs=1e-15)
    assert out.iloc[0]["market_timing_return"] == pytest.approx((1 - r) * short_side, abs=1e-15)


def test_dates_without_holdings_and_missing_holding_returns():
    holding = pd.Series([0.009, 0.004, np.nan], index=D)
    out = attribute(WORKED, holding=holding)
    assert list(out.index) == list(D)
    assert out.loc[D[0]].tolist() == [0.0, 0.0, 0.0, 0.009]
    assert out.loc[D[2]].tolist() == [0.0, 0.0, 0.0, 0.0]
    assert not out.isna().any().any()


@pytest.mark.parametrize("change, key", [
    # a weight date outside the holding return's index (the ratio is looked up by date)
    (dict(holding=pd.Series([0.009], index=D[2:3])), D[1]),
    # stock weights but no stock returns
    (dict(returns=[(1, "F", FUTURES, 0.01)]), STOCK),
    # a decomposed id that is not a price column itself
    (dict(ap=prices(I=[3990.0, 4029.9])), None),
])
def test_attribution_key_errors(change, key):
    with pytest.raises(KeyError) as info:
        attribute(WORKED, **change)
    if key is not None:
        assert info.value.args[0] == key


# How the price table reaches the attribution: each layout must give the plain float table's
# numbers to the bit (the derivatives' and underlyings' columns are taken from it).
PRICE_LAYOUTS = {
    "integer prices": lambda p: p.astype("int64"),
    "one block per column": lambda p: pd.concat([p[[c]] for c in p.columns], axis=1),
    "nullable floats": lambda p: p.astype("Float64"),
    "a repeated unrelated column": lambda p: pd.concat([p, p[["X"]]], axis=1),
    "columns named": lambda p: p.rename_axis(columns="id"),
    "an underlying priced twice": lambda p: pd.concat([p, p[["I"]] + 1.0], axis=1),
}


@pytest.mark.parametrize("layout", list(PRICE_LAYOUTS))
@pytest.mark.parametrize("lookthru", [False, True])
def test_price_table_layouts_give_the_same_attribution(layout, lookthru):
    plain = pd.DataFrame({"F": [4000.0, 4040.0, 4020.0], "I": [3990.0, 4030.0, 4000.0], "X": [1.0, 2.0, 3.0],
                          "G": [100.0, 99.0, 101.0]}, index=D[:3])
    rows = [(1, "S", STOCK, 0.9), (1, "F", FUTURES, -0.5), (1, "G", FUTURES, -0.3), (2, "S", STOCK, 0.8),
            (2, "F", FUTURES, -0.6)]
    returns = [(1, "S", STOCK, 0.02), (1, "F", FUTURES, 0.01), (1, "G", FUTURES, 0.0), (2, "S", STOCK, -0.01),
               (2, "F", FUTURES, 0.0)]
    holding = pd.Series([0.009, -0.004], index=D[1:3])
    mapping = {"F": "I", "G": "I"}
    expected = attribute(rows, returns, plain, holding, mapping, lookthru)
    got = attribute(rows, returns, PRICE_LAYOUTS[layout](plain), holding, mapping, lookthru)
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
