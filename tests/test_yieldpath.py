from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from scipy.interpolate import interp1d

import tivorac
from corvane.analysis.yieldpath import yieldpath as yp
from corvane.exceptions import InvalidInput, MissingData
from corvane.marketdata import daily_return_data, index_weight_data

from helpers import T, bank_days

TERMS = ["income_return", "coupon_return", "premium_discount_return", "yield_curve_return", "shift_return",
         "twist_return", "spread_return"]
SPLIT_KEYS = ["implied_rate_modified_duration", "implied_rate_weight", "implied_rate_spread_return",
              "sector_modified_duration", "sector_weight", "sector_spread_return"]


def edited_market(edit):
    """The small market with some of its tables edited (on copies), put in use."""
    base = tivorac.current_market()
    tables = {name: frame.copy() for name, frame in base.tables.items()}
    edit(tables)
    return tivorac.use_market(tivorac.Market(tables, notes=base.notes))


def stub_bond_data(**answers):
    return SimpleNamespace(**{name: (lambda value: lambda *a, **k: value)(v) for name, v in answers.items()})


# ---------------------------------------------------------------- surface

def test_module_surface():
    assert yp.__all__ == ["calc_portfolio_attribution_terms", "daily_yieldpath_attribution",
                          "multiperiod_yieldpath_attribution"]
    names = [n for n in vars(yp) if not n.startswith("__")]
    assert names == ["pd", "np", "interp1d", "tivorac", "linking_coef", "MissingData", "bond_data",
                     "calc_sectorsplit_attribution", "credit_sector_score", "downgrade_fillna",
                     "get_yield_curve_data", "chinabond_data_preprocessing", "calc_attribution_terms",
                     "get_individual_bond_report", "_sector_map", "get_bonds_sector",
                     "calc_portfolio_attribution_terms", "daily_yieldpath_attribution",
                     "multiperiod_yieldpath_attribution"]
    assert yp.multiperiod_yieldpath_attribution.__defaults__ == (None, None)
    assert yp._sector_map == {("金融债", "政策性银行普通金融债"): "政策性银行债",
                              ("金融债", "政策性银行次级金融债"): "政策性银行债"}


# ---------------------------------------------------------------- valuation panel

def test_panel_layout_and_day_on_day_quantities():
    nb = tivorac.current_market().notes["bonds"]
    bonds = [nb["reset"], nb["rating_suffix"], "NOT.A.BOND"]
    start, end = T("2024-02-26"), T("2024-03-15")
    panel, curve, changes = yp.chinabond_data_preprocessing(bonds, start, end)
    days = bank_days(start, end)
    assert panel.index.names == ["order_book_ids", "date"]
    assert list(panel.index) == [(b, d) for b in bonds for d in days]
    assert list(panel.columns) == ["ytm", "modified_duration", "dirty_price_eod", "accrued_interest_eod",
                                   "period_of_repayment", "implied_credit_rate", "accrued_interest_change",
                                   "delta_ytm", "previous_dirty_price_eod", "previous_modified_duration",
                                   "static_return"]
    assert panel.loc["NOT.A.BOND"].isna().all().all()
    assert list(changes.index) == list(days) and curve.index[0] == T("2024-02-23")

    # the first date takes its previous values from the trading day before the span
    raw = tivorac.bond.get_valuation([nb["reset"]], T("2024-02-23"), end).droplevel(0)
    first = panel.loc[(nb["reset"], start)]
    assert first["delta_ytm"] == raw.loc[start, "ytm"] - raw.loc[T("2024-02-23"), "ytm"]
    assert first["previous_dirty_price_eod"] == raw.loc[T("2024-02-23"), "dirty_price_eod"]
    # Monday after a weekend: three calendar days of income
    monday = panel.loc[(nb["reset"], T("2024-03-04"))]
    assert monday["static_return"] == monday["ytm"] * (3 / 365)
    # the reset bond's coupon date: the accrued interest restarts and the day accrues what it holds
    own = panel.loc[nb["reset"]]
    fall = own.index[own["accrued_interest_eod"].diff() < 0]
    assert len(fall) == 1
    assert own.loc[fall[0], "accrued_interest_change"] == own.loc[fall[0], "accrued_interest_eod"]
    # "AA(2)" is read as "AA"
    ratings = panel.loc[nb["rating_suffix"], "implied_credit_rate"]
    assert set(ratings.dropna()) == {"AA"}
    assert (tivorac.bond.get_valuation([nb["rating_suffix"]], start, end)["implied_credit_rate"]
            .str.endswith("(2)").any())


def test_rating_suffix_only_text_and_valuation_none(monkeypatch):
    def edit(tables):
        v = tables["bond_valuations"]
        v.loc[v["implied_credit_rate"] == "AA(2)", "implied_credit_rate"] = "(2)"
    edited_market(edit)
    bond = tivorac.current_market().notes["bonds"]["rating_suffix"]
    panel, _, _ = yp.chinabond_data_preprocessing([bond], T("2024-01-02"), T("2024-02-29"))
    assert "" in set(panel["implied_credit_rate"]) and "(2)" not in set(panel["implied_credit_rate"])

    # no valuation at all: a MissingData naming the bonds and the period
    monkeypatch.setattr(yp, "bond_data", stub_bond_data(get_chinabond_valuation=None))
    with pytest.raises(MissingData) as err:
        yp.chinabond_data_preprocessing(["X.IB"], T("2024-01-03"), T("2024-01-10"))
    assert err.value.data_name == "中债估值数据" and err.value.order_book_ids == ["X.IB"]
    assert err.value.dates == [T("2024-01-02"), T("2024-01-10")]

    # an answer holding the rating column twice is refused, not read cell by cell across both
    fields = ["ytm", "modified_duration", "dirty_price_eod", "accrued_interest_eod", "period_of_repayment",
              "implied_credit_rate"]
    idx = pd.MultiIndex.from_product([["X.IB"], bank_days("2024-01-02", "2024-01-10")], names=["order_book_id", "date"])
    twice = pd.DataFrame([[0.03, 2.0, 100.0, 0.1, 2.0, "AA", "AA(2)"]] * len(idx), index=idx,
                         columns=fields + ["implied_credit_rate"])
    monkeypatch.setattr(yp, "bond_data", stub_bond_data(get_chinabond_valuation=twice))
    with pytest.raises(ValueError, match="implied_credit_rate"):
        yp.chinabond_data_preprocessing(["X.IB"], T("2024-01-03"), T("2024-01-10"))


def test_bank_day_without_valuations_is_repaired():
    nb = tivorac.current_market().notes["bonds"]
    gap = T("2024-03-12")
    edited_market(lambda t: t.update(bond_valuations=t["bond_valuations"][t["bond_valuations"]["date"] != gap]))
    bonds = [nb["downgraded"], nb["reset"]]
    panel, _, changes = yp.chinabond_data_preprocessing(bonds, T("2024-03-01"), T("2024-03-20"))
    # the downgraded bond's repaired row is zero-filled, the other bond's stays missing
    own = ["ytm", "modified_duration", "dirty_price_eod", "accrued_interest_eod", "period_of_repayment"]
    assert (panel.loc[(nb["downgraded"], gap), own] == 0).all()
    assert panel.loc[(nb["reset"], gap), ["ytm", "static_return"]].isna().all()
    assert np.isnan(changes.loc[gap, nb["reset"]])


def panel_of(rows, extra=np.nan):
    """A small panel indexed by (order_book_id, date): rows of (bond, day, ytm, rating)."""
    index = pd.MultiIndex.from_tuples([(b, T(d)) for b, d, _, _ in rows], names=["order_book_id", "date"])
    ytm = [y for _, _, y, _ in rows]
    if isinstance(extra, np.ndarray) and extra.dtype == object:  # an object column on every pandas
        extra = pd.Series(extra, index=index, dtype=object)
    return pd.DataFrame({"ytm": ytm, "modified_duration": 3.0, "accrued_interest_change": 0.01,
                         "period_of_repayment": 2.0, "implied_credit_rate": [r for *_, r in rows],
                         "other": extra}, index=index)


@pytest.mark.parametrize("ratings, downgraded, filled", [
    (["AA", "AA", "AA-"], True, ["AA", "AA", "AA-"]),
    (["AA-", "AA", "AA"], False, ["AA-", "AA", "AA"]),
    (["AA", "A", "AA"], True, ["AA", "A", "AA"]),             # falls and recovers
    ([None, "AA", None], False, ["AA", "AA", "AA"]),           # back-filled, then forward
    (["无评级", "AA", "AA"], False, ["无评级", "AA", "AA"]),     # unrated first is no downgrade
    ([None, None, None], False, [None, None, None]),
])
def test_downgrade_fillna(ratings, downgraded, filled):
    days = ["2024-01-02", "2024-01-03", "2024-01-04"]
    rows = [("B", d, y, r) for d, y, r in zip(days, [0.03, np.nan, 0.031], ratings)]
    rows += [("Q", d, 0.02, "AAA") for d in days]               # a bond without gaps is untouched
    panel = panel_of(rows)
    out = yp.downgrade_fillna(panel, ["ytm", "modified_duration", "accrued_interest_change",
                                      "period_of_repayment"])
    assert out is panel
    b = panel.loc["B"]
    # (missing ratings as None: pandas 3 holds the ratings in its string dtype, whose missing cells read NaN)
    assert [None if pd.isna(r) else r for r in b["implied_credit_rate"]] == filled
    if downgraded:
        assert (b["ytm"].iloc[1] == 0) and (b["other"] == 0).all()
    else:
        assert np.isnan(b["ytm"].iloc[1]) and b["other"].isna().all()
    assert panel.loc["Q", "other"].isna().all()


@pytest.mark.parametrize("other", [
    [None, "x", np.nan, None, None, None],               # object cells: the missing ones become 0
    [None, "x", np.float32(np.nan), None, None, None],   # a cell of another kind: pandas' own writing
])
def test_downgraded_bond_zeroes_missing_object_cells(other):
    days = ["2024-01-02", "2024-01-03", "2024-01-04"]
    rows = [("B", d, y, r) for d, y, r in zip(days, [0.03, np.nan, 0.031], ["AA", "AA", "AA-"])]
    rows += [("Q", d, 0.02, "AAA") for d in days]
    panel = panel_of(rows, extra=pd.Series(other, dtype=object).to_numpy())
    want = panel["other"].copy()
    want.iloc[:3] = want.iloc[:3].where(want.iloc[:3].notna(), 0)
    yp.downgrade_fillna(panel, ["ytm"])
    pd.testing.assert_series_equal(panel["other"], want)
    assert [type(v) for v in panel["other"].iloc[:3]] == [int, str, int]


PARTS = {  # tables sharing a panel's data, or made from it
    "shallow copy": lambda f: f.copy(deep=False),
    "rows taken by a mask": lambda f: f[f.index.get_level_values(0) != "Z"],
    "rows sliced": lambda f: f.iloc[:6],
}


@pytest.mark.parametrize("ratings", [["AA", "AA", "AA-"], ["AA", "C", "AA"], [None, "AA", "AA"]])
@pytest.mark.parametrize("part", sorted(PARTS))
def test_downgrade_fillna_writes_where_pandas_writes(part, ratings):
    # The fill changes the given table; a table it shares its data with sees the change exactly
    # when pandas' own cell writes reach it: without copy-on-write where they share the arrays,
    # under copy-on-write never.
    days = ["2024-01-02", "2024-01-03", "2024-01-04"]
    rows = [("B", d, y, r) for d, y, r in zip(days, [0.03, np.nan, 0.031], ratings)]
    rows += [("Q", d, 0.02, "AAA") for d in days] + [("Z", days[0], 0.02, "AAA")]
    full = panel_of(rows)
    given = PARTS[part](full)
    untouched = given.copy()
    want = given.copy()
    yp.downgrade_fillna(want, ["ytm", "modified_duration"])
    assert yp.downgrade_fillna(given, ["ytm", "modified_duration"]) is given
    pd.testing.assert_frame_equal(given, want)
    # the same cells written by pandas into a table made the same way
    pandas_full = panel_of(rows)
    pandas_given = PARTS[part](pandas_full)
    for j, name in enumerate(want.columns):
        changed = ~((want[name] == untouched[name]) | (want[name].isna() & untouched[name].isna()))
        rows_changed = np.flatnonzero(changed.to_numpy())
        if len(rows_changed):
            pandas_given.iloc[rows_changed, j] = want[name].iloc[rows_changed].to_numpy()
    pd.testing.assert_frame_equal(pandas_given, want)
    pd.testing.assert_frame_equal(full, pandas_full)


def test_rating_c_rows_are_zeroed():
    rows = [("B", "2024-01-02", 0.03, "AA"), ("B", "2024-01-03", 0.05, "C"), ("B", "2024-01-04", 0.04, "AA")]
    panel = panel_of(rows, extra=7.0)
    yp.downgrade_fillna(panel, ["ytm", "modified_duration"])
    c = panel.loc[("B", T("2024-01-03"))]
    assert c["ytm"] == 0 and c["modified_duration"] == 0 and c["accrued_interest_change"] == 0.01
    assert c["other"] == 7.0 and panel.loc[("B", T("2024-01-04")), "ytm"] == 0.04


# ---------------------------------------------------------------- treasury curve

def curve_panel(days, terms):
    idx = pd.MultiIndex.from_product([list(terms), days], names=["order_book_id", "date"])
    return pd.DataFrame({"period_of_repayment": [t for t in terms.values() for _ in days]}, index=idx)


def test_interpolation_at_remaining_terms(monkeypatch):
    days = [T("2024-01-02"), T("2024-01-03")]
    curve = pd.DataFrame([[0.02, 0.025, 0.03]] * 2, index=days, columns=[1.0, 3.0, 5.0])
    monkeypatch.setattr(yp, "bond_data", stub_bond_data(get_treasury_bond_yield=curve))
    terms = {"A": 2.0, "B": 0.0, "C": 7.0, "D": np.nan, "E": 3.0}
    got_curve, rates = yp.get_yield_curve_data(curve_panel(days, terms), days)
    assert got_curve is curve and list(rates.index) == days and list(rates.columns) == list("ABCDE")
    assert rates.loc[days[0], ["A", "B", "C", "E"]].tolist() == pytest.approx([0.0225, 0.0175, 0.035, 0.025], abs=1e-15)
    assert np.isnan(rates.loc[days[0], "D"])


def test_interpolation_equals_scipy(monkeypatch):
    rng = np.random.default_rng(5)
    tenors = [5.0, 0.25, 1.0, 3.0, 10.0, 30.0]
    days = list(pd.date_range("2024-01-02", periods=4))
    values = rng.uniform(0.01, 0.04, (4, len(tenors)))
    values[2, 3] = np.nan                                        # a hole in one day's curve
    curve = pd.DataFrame(values, index=days, columns=tenors)
    monkeypatch.setattr(yp, "bond_data", stub_bond_data(get_treasury_bond_yield=curve))
    terms = dict(zip("abcdefgh", [0.0, 0.1, 1.0, 2.7, 3.0, 9.9, 45.0, np.nan]))
    _, rates = yp.get_yield_curve_data(curve_panel(days, terms), days)
    at = np.array(list(terms.values()))
    order = np.argsort(tenors, kind="stable")
    x = np.array(tenors)[order]
    hi = np.clip(np.searchsorted(x, at), 1, len(x) - 1)
    for d, row in zip(days, values):
        want = interp1d(np.array(tenors), row, kind="linear", fill_value="extrapolate")(at)
        # SciPy up to 1.17 takes a segment's slope from its left end; 1.18 weighs its two ends,
        # a few units in the last place apart. The curve keeps the slope on every configuration,
        # to the bit, and equals the SciPy in use to rounding.
        y = row[order]
        slope = (y[hi] - y[hi - 1]) / (x[hi] - x[hi - 1])
        np.testing.assert_array_equal(rates.loc[d].to_numpy(), slope * (at - x[hi - 1]) + y[hi - 1])
        np.testing.assert_allclose(rates.loc[d].to_numpy(), want, rtol=1e-14, atol=0)


@pytest.mark.parametrize("drop_panel, drop_curve, name, day", [
    (1, None, "中债估值数据", 1),
    (None, 1, "中债国债收益率曲线", 1),
    (2, 1, "中债国债收益率曲线", 1),      # curve missing first, valuation later
    (1, 1, "中债估值数据", 1),           # both missing on one date: valuation first
])
def test_missing_data_order(monkeypatch, drop_panel, drop_curve, name, day):
    days = list(pd.date_range("2024-01-02", periods=3))
    curve = pd.DataFrame([[0.02, 0.03]] * 3, index=days, columns=[1.0, 5.0])
    if drop_curve is not None:
        curve = curve.drop(days[drop_curve])
    panel = curve_panel(days, {"A": 2.0})
    if drop_panel is not None:
        panel = panel.drop(days[drop_panel], level="date")
    monkeypatch.setattr(yp, "bond_data", stub_bond_data(get_treasury_bond_yield=curve))
    with pytest.raises(MissingData) as err:
        yp.get_yield_curve_data(panel, days)
    assert err.value.data_name == name and err.value.dates == [days[day]]


def test_curve_with_one_tenor_raises(monkeypatch):
    days = [T("2024-01-02")]
    curve = pd.DataFrame([[0.02]], index=days, columns=[1.0])
    monkeypatch.setattr(yp, "bond_data", stub_bond_data(get_treasury_bond_yield=curve))
    with pytest.raises(ValueError):
        yp.get_yield_curve_data(curve_panel(days, {"A": 2.0}), days)


# ---------------------------------------------------------------- per-bond terms

D = [T("2024-01-02"), T("2024-01-03"), T("2024-01-04")]    # T0, T1, T2; T("2024-01-01") the day before


def terms_inputs():
    idx = pd.MultiIndex.from_product([["A", "B"], D], names=["order_book_ids", "date"])
    panel = pd.DataFrame({
        "static_return":              [0.0001, 0.0002, 0.0002, 0.0003, 0.0003, 0.0004],
        "accrued_interest_change":    [0.02, 0.025, 0.02, 0.01, 0.01, 0.5],
        "previous_dirty_price_eod":   [100.0, 100.0, 100.0, 100.0, 101.0, 0.0],
        "previous_modified_duration": [5.0, 5.0, 5.0, 4.0, np.nan, 4.0],
        "delta_ytm":                  [0.0, 0.0015, 0.0, 0.0, 0.002, 0.0],
    }, index=idx)
    curve = pd.DataFrame([[0.020, 0.030], [0.021, 0.031], [0.022, 0.032], [0.023, np.nan]],
                         index=[T("2024-01-01")] + D, columns=[1.0, 5.0])
    changes = pd.DataFrame({"A": [0.0005, 0.001, 0.0], "B": [0.0, 0.001, 0.002]}, index=D)
    return panel, curve, changes


def test_attribution_terms_worked_numbers():
    panel, curve, changes = terms_inputs()
    before = [x.copy() for x in (panel, curve, changes)]
    terms = yp.calc_attribution_terms(panel, curve, changes)
    assert list(terms) == TERMS
    for name, frame in terms.items():
        assert list(frame.index) == D[1:] and list(frame.columns) == ["A", "B"], name
        assert frame.notna().all().all()
    a = {k: v.loc[D[1], "A"] for k, v in terms.items()}
    assert a["income_return"] == 0.0002 and a["coupon_return"] == 0.00025
    assert a["premium_discount_return"] == pytest.approx(-0.00005, abs=1e-18)
    assert a["yield_curve_return"] == pytest.approx(-0.005) and a["shift_return"] == pytest.approx(-0.005)
    assert a["twist_return"] == pytest.approx(0.0, abs=1e-15) and a["spread_return"] == pytest.approx(-0.0025)
    # no duration: the curve and spread terms are 0, the income terms are not
    b1 = {k: v.loc[D[1], "B"] for k, v in terms.items()}
    assert [b1[k] for k in ("yield_curve_return", "shift_return", "twist_return", "spread_return")] == [0, 0, 0, 0]
    assert b1["income_return"] == 0.0003
    # a tenor missing on T2 leaves the other tenor's change as that day's shift
    assert terms["shift_return"].loc[D[2], "A"] == pytest.approx(-5.0 * 0.001)
    for x, y in zip(before, (panel, curve, changes)):
        pd.testing.assert_frame_equal(x, y)


def test_zero_previous_dirty_price_has_no_coupon_return():
    panel, curve, changes = terms_inputs()
    terms = yp.calc_attribution_terms(panel, curve, changes)
    # B on T2: previous dirty price 0 with an accrual of 0.5
    assert terms["coupon_return"].loc[D[2], "B"] == 0.0
    assert terms["premium_discount_return"].loc[D[2], "B"] == terms["income_return"].loc[D[2], "B"] == 0.0004
    assert np.isfinite(terms["yield_curve_return"].loc[D[2], "B"])
    for bad in (np.inf, np.nan):
        panel.loc[("B", D[2]), "previous_dirty_price_eod"] = bad
        assert yp.calc_attribution_terms(panel, curve, changes)["coupon_return"].loc[D[2], "B"] == 0.0

@pytest.mark.parametrize("reshape, dropped", [
    (lambda p, c, r: (p, c, r.assign(Z=0.001)), False),                                      # changes of another bond
    (lambda p, c, r: (p, pd.concat([c.iloc[:1].set_axis([T("2023-12-29")]), c]), r), False),  # curve from a day earlier
    (lambda p, c, r: (p, c, r.set_axis(pd.Index(list(r.index), dtype=object))), False),       # changes on date objects
    (lambda p, c, r: (p.drop(("B", D[1])), c, r), True),                                     # a bond-day without a row
], ids=["other bond", "earlier curve day", "object dates", "missing row"])
def test_terms_on_other_labels_match_the_panel_grid(reshape, dropped):
    # the same inputs on other labels give the same terms on the panel's grid; a bond-day
    # without a row has all its terms 0
    panel, curve, changes = terms_inputs()
    aligned = yp.calc_attribution_terms(panel, curve, changes)
    other = yp.calc_attribution_terms(*reshape(panel, curve, changes))
    for name in TERMS:
        want = aligned[name]
        got = other[name].reindex(index=want.index, columns=want.columns)
        if dropped:
            assert got.loc[D[1], "B"] == 0, name
            got.loc[D[1], "B"] = want.loc[D[1], "B"]
        pd.testing.assert_frame_equal(got, want, check_exact=True)


def table_terms(panel, curve, changes):
    """The terms as whole-table pandas operations give them."""
    price = panel["previous_dirty_price_eod"]
    coupon = panel["accrued_interest_change"] / price.where(np.isfinite(price) & (price != 0))
    wide = pd.DataFrame({"income": panel["static_return"], "coupon": coupon,
                         "duration": panel["previous_modified_duration"], "dy": panel["delta_ytm"]}).unstack("date")
    income, coupon = wide["income"].T.fillna(0).iloc[1:], wide["coupon"].T.fillna(0).iloc[1:]
    duration = wide["duration"].T.iloc[1:]
    yield_curve = -(duration * changes.iloc[1:]).fillna(0)
    shift = -duration.mul(curve.diff().mean(axis=1).iloc[2:], axis=0).fillna(0)
    return {"income_return": income, "coupon_return": coupon, "premium_discount_return": income - coupon,
            "yield_curve_return": yield_curve, "shift_return": shift, "twist_return": (yield_curve - shift).fillna(0),
            "spread_return": -(duration * (wide["dy"].T - changes).iloc[1:]).fillna(0)}


def varied_terms_inputs(n_bonds=7, n_days=12, seed=5):
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2024-03-01", periods=n_days)
    bonds = ["B%02d" % i for i in range(n_bonds)]
    idx = pd.MultiIndex.from_product([bonds, days], names=["order_book_ids", "date"])
    n = len(idx)
    panel = pd.DataFrame({
        "static_return": rng.normal(1e-4, 1e-5, n), "accrued_interest_change": rng.uniform(0, 0.03, n),
        "previous_dirty_price_eod": rng.uniform(95, 105, n), "previous_modified_duration": rng.uniform(1, 8, n),
        "delta_ytm": rng.normal(0, 1e-3, n)}, index=idx)
    for col, bad in [("static_return", np.nan), ("previous_dirty_price_eod", 0.0), ("previous_dirty_price_eod", np.inf),
                     ("previous_dirty_price_eod", np.nan), ("previous_modified_duration", np.nan),
                     ("previous_modified_duration", np.inf), ("delta_ytm", np.nan), ("accrued_interest_change", np.nan)]:
        panel.iloc[rng.choice(n, 4, replace=False), panel.columns.get_loc(col)] = bad
    curve = pd.DataFrame(rng.uniform(0.01, 0.04, (n_days + 1, 3)), index=[days[0] - pd.Timedelta(days=3)] + list(days),
                         columns=[1.0, 3.0, 5.0])
    curve.iloc[4, 1] = np.nan
    changes = pd.DataFrame(rng.normal(0, 1e-3, (n_days, n_bonds)), index=days, columns=bonds)
    changes.iloc[3, 2] = np.nan
    return panel, curve, changes


@pytest.mark.parametrize("reshape", [
    lambda p, c, r: (p, c, r),
    lambda p, c, r: (p.sample(frac=1, random_state=1), c, r),                            # rows in no order
    lambda p, c, r: (p.iloc[::-1], c, r),                                                 # dates descending
    lambda p, c, r: (pd.concat([p.loc[[b]] for b in ["B03", "B00", "B06", "B01", "B05", "B02", "B04"]]), c, r),
    lambda p, c, r: (p.drop([("B01", p.index[13][1]), ("B04", p.index[0][1])]).drop("B02", level=0), c,
                     r.drop(columns="B02")),                                              # bond-days without a row
    lambda p, c, r: (p, c, pd.DataFrame(np.ascontiguousarray(r.to_numpy()), index=r.index, columns=r.columns)),
], ids=["ordered", "shuffled", "reversed", "bonds in turn", "missing rows", "row-major changes"])
def test_terms_match_table_operations_to_the_bit(reshape):
    panel, curve, changes = reshape(*varied_terms_inputs())
    got, want = yp.calc_attribution_terms(panel, curve, changes), table_terms(panel, curve, changes)
    assert list(got) == TERMS
    for name in TERMS:
        pd.testing.assert_frame_equal(got[name], want[name], check_exact=True, check_freq=False, obj=name)
        # signed zeros included
        assert got[name].to_numpy().tobytes() == want[name].to_numpy().tobytes(), name


@pytest.mark.parametrize("order", [None, ["B03", "B00", "B06", "B01", "B05", "B02", "B04"]], ids=["ordered", "bonds in turn"])
def test_terms_of_a_long_panel_match_table_operations_to_the_bit(order):
    # 150 dates: the index holds the date codes in 16 bits, the bond codes in 8
    panel, curve, changes = varied_terms_inputs(n_days=150)
    if order is not None:
        panel = pd.concat([panel.loc[[b]] for b in order])
    assert [codes.dtype.itemsize for codes in panel.index.codes] == [1, 2]
    got, want = yp.calc_attribution_terms(panel, curve, changes), table_terms(panel, curve, changes)
    for name in TERMS:
        pd.testing.assert_frame_equal(got[name], want[name], check_exact=True, check_freq=False, obj=name)
        assert got[name].to_numpy().tobytes() == want[name].to_numpy().tobytes(), name


def test_terms_of_a_panel_without_bonds_have_no_term_dates():
    # dates on their level but no bond level labels and no rows: no row uses the dates either
    days = pd.DatetimeIndex(list(pd.bdate_range("2024-03-01", periods=5)))
    idx = pd.MultiIndex.from_product([[], days], names=["order_book_ids", "date"])
    panel = pd.DataFrame({c: np.zeros(0) for c in ["static_return", "accrued_interest_change", "previous_dirty_price_eod",
                                                     "previous_modified_duration", "delta_ytm"]}, index=idx)
    curve = pd.DataFrame(0.01, index=[days[0] - pd.Timedelta(days=3)] + list(days), columns=[1.0, 3.0])
    changes = pd.DataFrame(0.0, index=days, columns=pd.Index([], dtype=object))
    terms = yp.calc_attribution_terms(panel, curve, changes)
    assert terms["income_return"].shape == (0, 0) and terms["coupon_return"].shape == (0, 0)


def bond_twice_in_turn(panel):
    # whole columns in turn, B01's twice
    return pd.concat([panel.loc[["B00", "B01"]], panel.loc[["B01"]]])


def bond_row_inside_another(panel):
    # B00's and B01's columns in turn, but B00's second row carries B01's label: one of
    # B01's cells twice, one of B00's missing
    both = panel.loc[["B00", "B01"]]
    labels = list(both.index)
    labels[1] = ("B01", labels[1][1])
    return both.set_axis(pd.MultiIndex.from_tuples(labels, names=both.index.names))


@pytest.mark.parametrize("repeat", [bond_twice_in_turn, bond_row_inside_another])
def test_terms_of_a_panel_holding_a_cell_twice_raise(repeat):
    panel, curve, changes = varied_terms_inputs()
    with pytest.raises(ValueError, match="duplicate"):
        yp.calc_attribution_terms(repeat(panel), curve, changes)


# ---------------------------------------------------------------- portfolio terms

def test_portfolio_terms_dates_and_appended_row():
    nb = tivorac.current_market().notes["bonds"]
    days = bank_days("2024-03-05", "2024-03-07")
    weights = pd.DataFrame({nb["reset"]: [0.5, 0.5, 0.4], nb["no_sector"]: [0.5, np.nan, 0.6]}, index=days)
    terms, split = yp.calc_portfolio_attribution_terms(weights)
    later = list(days[1:]) + [T("2024-03-08")]
    assert list(terms.columns) == TERMS and list(terms.index) == later
    assert list(split) == SPLIT_KEYS
    for frame in split.values():
        assert list(frame.index) == later and frame.notna().all().all()
    assert list(weights.index) == list(days) + [T("2024-03-08")] and weights.iloc[-1].isna().all()
    # label weights add up to the weights of the previous close
    np.testing.assert_allclose(split["sector_weight"].sum(axis=1), [1.0, 0.5, 1.0])
    assert "其他" in split["sector_weight"].columns


def test_portfolio_terms_of_date_texts_equal_those_of_dates():
    days = bank_days("2024-03-05", "2024-03-07")
    bonds = list(tivorac.current_market().notes["bonds"].values())[:2]
    on_days = pd.DataFrame({bonds[0]: [0.5, 0.5, 0.4], bonds[1]: [0.5, 0.5, 0.6]}, index=days)
    on_texts = on_days.rename(index=lambda day: day.strftime("%Y-%m-%d"))
    (terms, split), (text_terms, text_split) = (yp.calc_portfolio_attribution_terms(on_days),
                                                yp.calc_portfolio_attribution_terms(on_texts))
    pd.testing.assert_frame_equal(text_terms, terms)
    for key in split:
        pd.testing.assert_frame_equal(text_split[key], split[key])
    assert list(on_texts.index[:3]) == ["2024-03-05", "2024-03-06", "2024-03-07"]


@pytest.mark.parametrize("order, message", [
    ([0, 2, 1], "portfolio_weight 的日期须按升序排列: 第 2 行 2024-03-07 之后是第 3 行 2024-03-06"),
    ([2, 1, 0], "portfolio_weight 的日期须按升序排列: 第 1 行 2024-03-07 之后是第 2 行 2024-03-06"),
    ([0, None, 2], "portfolio_weight 第 2 行的日期缺失"),
], ids=["D0 D2 D1", "reversed", "a missing date"])
def test_portfolio_weights_out_of_date_order_are_refused_untouched(monkeypatch, order, message):
    days = bank_days("2024-03-05", "2024-03-07")
    fetched = []
    monkeypatch.setattr(yp, "chinabond_data_preprocessing", lambda *a: fetched.append(a))
    index = pd.DatetimeIndex([pd.NaT if k is None else days[k] for k in order])
    weights = pd.DataFrame({"X": [0.5, 0.4, 0.3], "Y": [0.5, 0.6, 0.7]}, index=index)
    before = weights.copy()
    with pytest.raises(InvalidInput) as info:
        yp.calc_portfolio_attribution_terms(weights)
    assert str(info.value) == message and fetched == []
    pd.testing.assert_frame_equal(weights, before)
    # the same dates as texts read as dates
    with pytest.raises(InvalidInput):
        yp.calc_portfolio_attribution_terms(weights.set_axis([str(d) for d in index]))


def test_portfolio_weights_keep_their_rows_when_the_next_day_is_held(monkeypatch):
    d0, d1 = two_bond_panel(monkeypatch)
    weights = pd.DataFrame({"X": [0.4, 0.5], "Y": [0.6, 0.5]}, index=[d0, d1])
    before = weights.copy()
    # a data client that answers a date the table holds
    monkeypatch.setattr(yp, "tivorac", SimpleNamespace(bond=SimpleNamespace(get_next_trading_date=lambda d: d1)))
    with pytest.raises(ValueError, match="2024-03-06, a date portfolio_weight holds already"):
        yp.calc_portfolio_attribution_terms(weights)
    pd.testing.assert_frame_equal(weights, before)


def test_dates_out_of_order_are_named_by_their_rows(monkeypatch):
    # A second call on a table the first call grew by a row: the message numbers the rows, so
    # the row the first call appended is found in the caller's table.
    d0, d1 = two_bond_panel(monkeypatch)
    weights = pd.DataFrame({"X": [0.4], "Y": [0.6]}, index=[d0])
    yp.calc_portfolio_attribution_terms(weights)
    assert list(weights.index) == [d0, d1]
    with pytest.raises(InvalidInput) as info:
        yp.calc_portfolio_attribution_terms(weights.iloc[::-1])
    assert str(info.value) == "portfolio_weight 的日期须按升序排列: 第 1 行 2024-03-06 之后是第 2 行 2024-03-05"


def two_bond_panel(monkeypatch):
    """Bonds X and Y on 2024-03-05 and 2024-03-06, served in place of the prepared panel."""
    d0, d1 = T("2024-03-05"), T("2024-03-06")
    idx = pd.MultiIndex.from_product([["X", "Y"], [d0, d1]], names=["order_book_ids", "date"])
    panel = pd.DataFrame({"static_return": 0.0001, "accrued_interest_change": 0.01,
                          "previous_dirty_price_eod": 100.0,
                          "previous_modified_duration": [2.0, 2.0, 4.0, 4.0],
                          "delta_ytm": -0.0005, "implied_credit_rate": ["A", "AA", np.nan, "AA"]}, index=idx)
    curve = pd.DataFrame([[0.02, 0.03]] * 3, index=[T("2024-03-04"), d0, d1], columns=[1.0, 5.0])
    changes = pd.DataFrame(0.0, index=[d0, d1], columns=["X", "Y"])
    monkeypatch.setattr(yp, "chinabond_data_preprocessing", lambda *a: (panel, curve, changes))
    return d0, d1


def test_portfolio_breakdown_worked_numbers(monkeypatch):
    d0, d1 = two_bond_panel(monkeypatch)
    weights = pd.DataFrame({"X": [0.4], "Y": [0.6]}, index=[d0])
    terms, split = yp.calc_portfolio_attribution_terms(weights)
    assert list(terms.index) == [d1]
    assert split["implied_rate_weight"].loc[d1].to_dict() == {"AA": 1.0}   # A at the close, AA on the day
    assert split["implied_rate_spread_return"].loc[d1, "AA"] == pytest.approx(0.0016, abs=1e-15)
    assert split["implied_rate_modified_duration"].loc[d1, "AA"] == pytest.approx(3.2, abs=1e-13)
    assert split["sector_weight"].loc[d1].to_dict() == {"其他": 1.0}
    assert terms.loc[d1, "spread_return"] == pytest.approx(0.0016, abs=1e-15)


@pytest.mark.parametrize("weights", [
    pd.DataFrame({"X": [0.4], "Y": [0.6]}, index=pd.DatetimeIndex(["2024-03-05"], name="date", freq="D"))
    .rename_axis(columns="bond"),
    pd.DataFrame({"X": [1], "Y": [0.6]}, index=[T("2024-03-05")]),   # an integer column
    pd.DataFrame({"X": [0.4], "Y": [0.6]}, index=["2024-03-05"]),    # dates as text
], ids=["float", "integer column", "text dates"])
def test_appended_row_is_the_row_pandas_appends(monkeypatch, weights):
    two_bond_panel(monkeypatch)
    expected = weights.copy()
    expected.loc[T("2024-03-06")] = np.nan
    cached = weights["X"]                      # a column the frame keeps in its item cache
    yp.calc_portfolio_attribution_terms(weights)
    pd.testing.assert_frame_equal(weights, expected)
    assert getattr(weights.index, "freq", None) == getattr(expected.index, "freq", None)
    assert weights["X"] is not cached and len(weights["X"]) == 2


def test_bonds_sector_labels(monkeypatch):
    info = pd.DataFrame({"sector1": ["政府债券", "政府债券", "金融债", "金融债", "金融债", None, "企业债", "企业债"],
                         "sector2": ["国债", None, "政策性银行普通金融债", "政策性银行次级金融债", "商业银行债",
                                     "国债", None, "x"]},
                        index=["a", "b", "c", "d", "e", "f", "g", "zz"])
    stub = SimpleNamespace(bond=SimpleNamespace(get_basic_info=lambda ids, fields: info.loc[info.index.isin(ids) | (info.index == "zz")]))
    monkeypatch.setattr(yp, "tivorac", stub)
    got = yp.get_bonds_sector(list("abcdefgh"))
    assert list(got.index) == list("abcdefgh")
    assert got.where(got.notna(), None).tolist() == ["国债", None, "政策性银行债", "政策性银行债", "金融债",
                                                      None, "企业债", None]
    stub.bond.get_basic_info = lambda ids, fields: None
    assert yp.get_bonds_sector(["a"]).isna().all()


# ---------------------------------------------------------------- daily and linked attribution

def side(dates, income, curve, spread):
    frame = pd.DataFrame(0.0, index=dates, columns=TERMS)
    frame["income_return"], frame["yield_curve_return"], frame["spread_return"] = income, curve, spread
    return frame


def test_daily_and_linked_worked_numbers():
    dates = pd.DatetimeIndex(["2024-03-05", "2024-03-06"])
    returns = pd.Series([0.01, 0.02], index=dates)
    p = side(dates, 0.0001, [0.003, -0.001], [0.002, 0.004])
    b = side(dates, 0.0001, [0.003, -0.001], [0.002, 0.004])
    out = yp.daily_yieldpath_attribution(returns, p, returns, b)
    assert out["portfolio"] is p and list(p.columns) == TERMS + ["total", "residual"]
    np.testing.assert_allclose(p["residual"], [0.0049, 0.0169], atol=1e-15)
    one = pd.DataFrame({"AA": [1.0, 1.0]}, index=dates)
    spreads = pd.DataFrame({"AA": [0.002, 0.004]}, index=dates)
    split = {"implied_rate_modified_duration": one * 3, "implied_rate_weight": one,
             "implied_rate_spread_return": spreads, "sector_modified_duration": one * 3,
             "sector_weight": one, "sector_spread_return": spreads}
    overall, spread = yp.multiperiod_yieldpath_attribution(returns, returns, out, split, split)
    assert overall.loc["total", "portfolio"] == pytest.approx(1.01 * 1.02 - 1, abs=1e-15)
    assert list(overall.index) == TERMS + ["total", "residual", "allocation_return", "selection_return"]
    assert overall.loc[["allocation_return", "selection_return"], ["portfolio", "benchmark"]].isna().all().all()
    assert list(spread["sector"].index) == ["AA", "total"]
    assert spread["implied_rate"].loc["AA", "portfolio_modified_duration"] == 3.0
    # given coefficients must cover the terms' dates exactly, in any order
    reversed_k = pd.Series([1.0, 1.0], index=dates[::-1])
    yp.multiperiod_yieldpath_attribution(returns, returns, out, split, split, reversed_k, reversed_k)
    for k in (pd.Series([1.0], index=dates[:1]), pd.Series(1.0, index=dates.append(pd.DatetimeIndex(["2024-03-07"])))):
        with pytest.raises(ValueError, match="^matrices are not aligned$"):
            yp.multiperiod_yieldpath_attribution(returns, returns, out, split, split, k, k)


def test_daily_attribution_checks_columns_before_writing():
    dates = pd.DatetimeIndex(["2024-03-05"])
    r = pd.Series([0.01], index=dates)
    p = side(dates, 0.0, 0.0, 0.0)
    b = side(dates, 0.0, 0.0, 0.0).drop(columns="spread_return")
    with pytest.raises(KeyError, match="spread_return"):
        yp.daily_yieldpath_attribution(r, p, r, b)
    assert "total" not in p.columns and "total" not in b.columns


# ---------------------------------------------------------------- bond report

def test_individual_bond_report(monkeypatch):
    bonds = ["B%02d" % i for i in range(25)]
    dates = bank_days("2024-03-05", "2024-03-07")
    weights = pd.DataFrame(np.arange(75, dtype=float).reshape(3, 25) / 1000, index=dates, columns=bonds)
    weights["B24"] = np.nan                       # never held: sorts last (and is cut)
    panel = pd.DataFrame({"modified_duration": 2.0},
                         index=pd.MultiIndex.from_product([bonds, dates], names=["order_book_ids", "date"]))
    ratings = pd.DataFrame("AA", index=dates, columns=bonds)
    ratings.iloc[-1, 23] = None                   # takes its latest earlier rating
    sectors = pd.Series("企业债", index=bonds)
    names = {b: SimpleNamespace(abbrev_symbol="name" + b) for b in bonds}
    names["B23"] = None                           # unknown to the data client
    monkeypatch.setattr(yp, "tivorac", SimpleNamespace(bond=SimpleNamespace(instruments=names.get)))
    report = yp.get_individual_bond_report(weights, panel, ratings, sectors)
    assert len(report) == 20 and report.index[0] == "B23" and "B24" not in report.index
    assert list(report.columns) == ["averaged_weight", "averaged_modified_duration", "implied_rate", "sector",
                                    "symbol_abbreviation"]
    assert report["averaged_weight"].is_monotonic_decreasing
    assert report.loc["B23", "implied_rate"] == "AA" and pd.isna(report.loc["B23", "symbol_abbreviation"])
    assert report.loc["B22", "symbol_abbreviation"] == "nameB22"


# ---------------------------------------------------------------- closure on the small market

@pytest.fixture(scope="module")
def closure():
    tivorac.use_sample_market("small")
    m = tivorac.current_market()
    nb = m.notes["bonds"]
    bonds = [b for b in m.tables["bonds"]["order_book_id"] if b not in (nb["valuation_gaps"], nb["rating_c"])]
    days = bank_days("2024-01-02", "2024-03-28")
    rng = np.random.default_rng(7)
    pw = pd.DataFrame(rng.uniform(0.2, 1.0, (len(days), len(bonds))), index=days, columns=bonds)
    pw = pw.div(pw.sum(axis=1), axis=0)
    bw = index_weight_data.get_bond_index_weight("CBA00101.INDX", list(days))

    def holding_return(weights):
        earn = list(days[1:]) + [tivorac.bond.get_next_trading_date(days[-1])]
        r = daily_return_data.get_bond_daily_returns(list(weights.columns), earn).reindex(earn)
        w = weights.set_axis(earn)
        return (w * r).sum(axis=1)

    p_hr, b_hr = holding_return(pw), holding_return(bw)
    panel, curve, changes = yp.chinabond_data_preprocessing(bonds, days[0], days[-1])
    bond_terms = yp.calc_attribution_terms(panel, curve, changes)
    p_terms, p_split = yp.calc_portfolio_attribution_terms(pw)
    b_terms, b_split = yp.calc_portfolio_attribution_terms(bw)
    daily = yp.daily_yieldpath_attribution(p_hr, p_terms, b_hr, b_terms)
    overall, spread = yp.multiperiod_yieldpath_attribution(p_hr, b_hr, daily, p_split, b_split)
    return SimpleNamespace(market=m, bonds=bonds, panel=panel, curve=curve, changes=changes, bond_terms=bond_terms,
                           p_hr=p_hr, b_hr=b_hr,
                           daily=daily, overall=overall, spread=spread, p_split=p_split, b_split=b_split)


def test_closure_per_bond(closure):
    t = closure.bond_terms
    returns = daily_return_data.get_bond_daily_returns(closure.bonds, list(t["income_return"].index))
    model = t["income_return"] + t["yield_curve_return"] + t["spread_return"]
    assert (returns - model).abs().max().max() <= 1e-4
    # the spread term follows the bonds' spread over the treasury curve
    val = closure.market.tables["bond_valuations"]
    spread = val.pivot(index="date", columns="order_book_id", values="spread").diff()
    duration = closure.panel["previous_modified_duration"].unstack("order_book_ids")
    dates, cols = t["spread_return"].index, t["spread_return"].columns
    gap = t["spread_return"] + duration.loc[dates, cols] * spread.loc[dates, cols]
    assert gap.abs().max().max() <= 5e-5


def test_closure_portfolio_and_identities(closure):
    p, b = closure.daily["portfolio"], closure.daily["benchmark"]
    assert p["residual"].abs().max() <= 1e-4
    assert abs(closure.overall.loc["residual", "portfolio"]) <= 5e-4
    for frame in (p, b):
        np.testing.assert_allclose(frame["income_return"], frame["coupon_return"] + frame["premium_discount_return"],
                                   rtol=0, atol=1e-12)
        np.testing.assert_allclose(frame["yield_curve_return"], frame["shift_return"] + frame["twist_return"],
                                   rtol=0, atol=1e-12)
        np.testing.assert_allclose(frame["total"] - frame["residual"],
                                   frame["income_return"] + frame["yield_curve_return"] + frame["spread_return"],
                                   rtol=0, atol=1e-12)
    o = closure.overall
    assert o.loc["total", "portfolio"] == pytest.approx((1 + closure.p_hr).prod() - 1, abs=1e-12)
    assert o.loc["total", "benchmark"] == pytest.approx((1 + closure.b_hr).prod() - 1, abs=1e-12)
    active_spread = o.loc["spread_return", "active"]
    assert o.loc["allocation_return", "active"] + o.loc["selection_return", "active"] == pytest.approx(active_spread, abs=1e-12)
    for table in closure.spread.values():
        assert table.index[-1] == "total"
        assert table.loc["total", "spread_return"] == pytest.approx(active_spread, abs=1e-12)
        assert table.loc["total", "portfolio_modified_duration"] == pytest.approx(
            table["portfolio_modified_duration"].iloc[:-1].sum(), abs=1e-12)


def test_terms_equal_table_arithmetic(closure):
    """The per-bond terms against the same definitions written as pandas table arithmetic."""
    panel, curve, changes, got = closure.panel, closure.curve, closure.changes, closure.bond_terms

    def lay(column):
        return panel[column].unstack("date").T
    price = panel["previous_dirty_price_eod"]
    income = lay("static_return").fillna(0).iloc[1:]
    coupon = (panel["accrued_interest_change"] / price.where(np.isfinite(price) & (price != 0))).unstack("date").T
    coupon = coupon.fillna(0).iloc[1:]
    duration = lay("previous_modified_duration").iloc[1:]
    shift = -duration.mul(curve.diff().mean(axis=1).iloc[2:], axis=0).fillna(0)
    curve_term = -(duration * changes.iloc[1:]).fillna(0)
    want = {"income_return": income, "coupon_return": coupon, "premium_discount_return": income - coupon,
            "yield_curve_return": curve_term, "shift_return": shift, "twist_return": (curve_term - shift).fillna(0),
            "spread_return": -(duration * (lay("delta_ytm") - changes).iloc[1:]).fillna(0)}
    for name in TERMS:
        pd.testing.assert_frame_equal(got[name], want[name], check_names=False, rtol=1e-12, atol=1e-15)
