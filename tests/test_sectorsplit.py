
import numpy as np
import pandas as pd
import pytest

from corvane.analysis.sectorsplit import bhb_attribution, calc_sectorsplit_attribution

from helpers import TEXT_LABEL_DTYPES

D = pd.to_datetime(["2024-01-02", "2024-01-03"])


def frame(data, index=D):
    return pd.DataFrame(data, index=index, dtype=float)


@pytest.fixture
def worked():
    """Two classes, two dates, every coefficient 1."""
    ones = pd.Series(1.0, index=D)
    return dict(
        portfolio_sector_weights=frame({"Y": [0.4, 0.4], "X": [0.6, 0.6]}),
        portfolio_sector_returns=frame({"X": [0.01, 0.02], "Y": [-0.01, 0.0]}),
        benchmark_sector_weights=frame({"X": [0.5, 0.5], "Y": [0.5, 0.5]}),
        benchmark_sector_returns=frame({"X": [0.01, 0.01], "Y": [0.0, 0.0]}),
        portfolio_linking=ones,
        benchmark_linking=ones,
    )


def test_worked_example(worked):
    allocation, selection, weights = calc_sectorsplit_attribution(**worked)
    assert allocation.name == "allocation" and selection.name == "selection"
    assert allocation.index.name == selection.index.name == "sector"
    assert list(allocation.index) == ["X", "Y"]  # sorted whatever the input order
    assert allocation.tolist() == pytest.approx([0.002, 0.0])
    assert selection.tolist() == pytest.approx([0.006, -0.004])
    assert list(weights.columns) == ["portfolio_weight", "benchmark_weight", "active_weight"]
    assert weights.loc["X"].tolist() == pytest.approx([0.6, 0.5, 0.1])
    assert weights.loc["Y"].tolist() == pytest.approx([0.4, 0.5, -0.1])
    assert allocation.sum() + selection.sum() == pytest.approx(0.014 - 0.01)


def test_gaps_one_sided_classes_and_dates():
    d3 = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04"])
    kp = pd.Series([1.0, 1.1, 0.9], index=d3)
    kb = pd.Series([1.2, 1.0, 0.8], index=d3)
    # The portfolio lacks the middle date, a weight cell (NaN) and class B; the benchmark lacks class P.
    pw = frame({"A": [0.5, np.nan], "P": [0.5, 0.5]}, index=d3[[0, 2]])
    pr = frame({"A": [0.01, 0.02], "P": [0.03, np.nan]}, index=d3[[0, 2]])
    bw = frame({"A": [0.7, 0.6, 0.5], "B": [0.3, 0.4, 0.5]}, index=d3)
    br = frame({"A": [0.02, 0.01, 0.0], "B": [-0.01, 0.02, 0.01]}, index=d3)
    before = (pw.copy(), pr.copy(), bw.copy(), br.copy())
    allocation, selection, weights = calc_sectorsplit_attribution(pw, pr, bw, br, kp, kb)

    # Reference on the aligned grid: weights filled forward then 0, returns 0 where absent.
    W = pw.reindex(index=d3, columns=["A", "B", "P"]).ffill().fillna(0.0)
    R = pr.reindex(index=d3, columns=["A", "B", "P"], fill_value=0.0)
    WB = bw.reindex(columns=["A", "B", "P"]).fillna(0.0)
    RB = br.reindex(columns=["A", "B", "P"], fill_value=0.0)
    alloc = ((W - WB) * RB.mul(kb, axis=0)).sum()
    sel = (W * (R.mul(kp, axis=0) - RB.mul(kb, axis=0))).sum()
    pd.testing.assert_series_equal(allocation, alloc.rename("allocation").rename_axis("sector"))
    pd.testing.assert_series_equal(selection, sel.rename("selection").rename_axis("sector"))
    assert selection["B"] == 0.0  # benchmark-only class: no selection
    assert allocation["P"] == 0.0  # portfolio-only class: all selection
    assert weights["portfolio_weight"].tolist() == pytest.approx([0.5, 0.0, 0.5])
    # The missing return of P on the last date drops out of the sum instead of poisoning it.
    assert np.isfinite(selection["P"])
    for got, was in zip((pw, pr, bw, br), before):
        pd.testing.assert_frame_equal(got, was)  # the caller's frames are unchanged


def test_aligned_weight_frames_with_gaps_are_not_filled_in_place():
    ones = pd.Series(1.0, index=D)
    pw = frame({"A": [0.5, np.nan]})
    bw = frame({"A": [np.nan, 0.5]})
    r = frame({"A": [0.01, 0.01]})
    calc_sectorsplit_attribution(pw, r, bw, r, ones, ones)
    assert np.isnan(pw.iloc[1, 0]) and np.isnan(bw.iloc[0, 0])


def test_missing_coefficient_date_contributes_nothing(worked):
    worked["portfolio_linking"] = worked["portfolio_linking"].iloc[:1]
    allocation, selection, _ = calc_sectorsplit_attribution(**worked)
    # Day 2 has no portfolio coefficient: its selection is missing and skipped.
    assert selection.tolist() == pytest.approx([0.6 * (0.01 - 0.01), 0.4 * (-0.01 - 0.0)])
    assert allocation.tolist() == pytest.approx([0.002, 0.0])


def test_empty_frames():
    empty = pd.DataFrame(dtype=float)
    k = pd.Series(dtype=float)
    allocation, selection, weights = calc_sectorsplit_attribution(empty, empty, empty, empty, k, k)
    assert len(allocation) == len(selection) == len(weights) == 0
    assert list(weights.columns) == ["portfolio_weight", "benchmark_weight", "active_weight"]


def test_bhb_daily_effects_follow_frame_arithmetic(worked):
    wp, rp, wb, rb, kp, kb = worked.values()
    kp = kp * 1.1
    rb = rb.drop(columns="Y")  # a class missing from one operand gives missing effects
    alloc, sel = bhb_attribution(wp, rp, wb, rb, kp, kb)
    pd.testing.assert_frame_equal(alloc, (wp - wb) * rb.mul(kb, axis=0))
    pd.testing.assert_frame_equal(sel, wp * (rp.mul(kp, axis=0) - rb.mul(kb, axis=0)))
    assert alloc["Y"].isna().all()


def test_a_missing_table_is_named(worked):
    worked["benchmark_sector_weights"] = None
    with pytest.raises(TypeError, match="benchmark_sector_weights"):
        calc_sectorsplit_attribution(**worked)


D4 = pd.to_datetime(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])


def on(dates, columns, name=None, columns_name=None, seed=0):
    rng = np.random.default_rng(seed)
    f = pd.DataFrame(rng.uniform(-0.02, 0.5, (len(dates), len(columns))), index=dates, columns=columns)
    f.index.name, f.columns.name = name, columns_name
    return f


# (portfolio axes, benchmark axes, benchmark return axes): each (dates, columns, date name, column name)
AXIS_CASES = {
    "same axes": ((D4, ["X", "Y"], None, None),) * 3,
    "texts in other orders, partly shared": (
        (D4, ["Y", "X"], None, None), (D4, ["X", "Z", "Y"], None, None), (D4, ["Z", "X"], None, None)),
    "dates with gaps on each side": (
        (D4[[0, 2]], ["X", "Y"], None, None), (D4[1:], ["Y", "X"], None, None), (D4[[0, 3]], ["X"], None, None)),
    "names kept where they agree, dropped where not": (
        (D4[:3], ["Y", "X"], "date", "sector"), (D4[1:], ["X", "Z"], "date", "sector"),
        (D4, ["Z", "Y"], None, "industry")),
    "a date axis with a frequency": (
        (pd.date_range("2024-01-02", periods=4, freq="D"), ["X"], None, None), (D4[1:], ["X"], None, None),
        (D4, ["X"], None, None)),
    "labels that are not texts": ((D4, [2, 1], None, None), (D4, [1, 3], None, None), (D4, [3, 2], None, None)),
}


@pytest.mark.parametrize("case", list(AXIS_CASES))
def test_bhb_daily_effects_align_as_frame_arithmetic_does(case):
    (p_dates, pc, pn, pcn), (bd, bc, bn, bcn), (rd, rc, rn, rcn) = AXIS_CASES[case]
    wp, rp = on(p_dates, pc, pn, pcn, 1), on(p_dates, pc, pn, pcn, 2)
    wb, rb = on(bd, bc, bn, bcn, 3), on(rd, rc, rn, rcn, 4)
    kp = pd.Series(1.1, index=p_dates)
    kb = pd.Series(0.9, index=D4[1:], name="k")
    alloc, sel = bhb_attribution(wp, rp, wb, rb, kp, kb)
    # Index and column labels, their order, names and frequencies included.
    pd.testing.assert_frame_equal(alloc, (wp - wb) * rb.mul(kb, axis=0))
    pd.testing.assert_frame_equal(sel, wp * (rp.mul(kp, axis=0) - rb.mul(kb, axis=0)))


def mixed_blocks(f):
    """The same values held in two blocks, one of them integer-free floats spread over columns."""
    g = f.copy()
    g[g.columns[0]] = g[g.columns[0]].astype(object)
    return g.infer_objects().pipe(lambda h: pd.concat([h[[c]] for c in h.columns], axis=1))


# How the tables reach the class split: (transform of each frame, transform of each coefficient series)
LAYOUTS = {
    "single float blocks": (lambda f: f, lambda s: s),
    "frames of one block per column": (mixed_blocks, lambda s: s),
    "nullable float columns": (lambda f: f.astype("Float64"), lambda s: s.astype("Float64")),
    "coefficients read from a frame's column": (lambda f: f, lambda s: s.to_frame("k").assign(z=0.0)["k"]),
    "dates with a frequency": (lambda f: f.set_axis(pd.DatetimeIndex(f.index, freq="infer"), axis=0),
                               lambda s: s.set_axis(pd.DatetimeIndex(s.index, freq="infer"))),
    "dates in descending order": (lambda f: f.iloc[::-1], lambda s: s.iloc[::-1]),
    "dates in a time zone": (lambda f: f.tz_localize("Asia/Shanghai"), lambda s: s.tz_localize("Asia/Shanghai")),
    "class labels that are not texts": (lambda f: f.set_axis([ord(c) for c in f.columns], axis=1), lambda s: s),
}


def test_long_date_axes_out_of_order_far_in_align_as_frame_arithmetic_does():
    # Dates in order but for two swapped far in, and a date one side lacks: the order of the
    # whole axis counts, not only of its first dates.
    dates = pd.bdate_range("2020-01-01", periods=600)
    swapped = dates[list(range(400)) + [401, 400] + list(range(402, 600))]
    gappy = dates.delete(300)
    wp, rp = on(swapped, ["X", "Y"], seed=1), on(swapped, ["X", "Y"], seed=2)
    wb, rb = on(gappy, ["Y", "X"], seed=3), on(dates, ["X", "Y"], seed=4)
    kp, kb = pd.Series(1.1, index=swapped), pd.Series(0.9, index=gappy)
    alloc, sel = bhb_attribution(wp, rp, wb, rb, kp, kb)
    pd.testing.assert_frame_equal(alloc, (wp - wb) * rb.mul(kb, axis=0))
    pd.testing.assert_frame_equal(sel, wp * (rp.mul(kp, axis=0) - rb.mul(kb, axis=0)))
    # the class split walks the dates in order: the swapped tables give what sorted ones give
    got = calc_sectorsplit_attribution(wp, rp, wb, rb, kp, kb)
    base = calc_sectorsplit_attribution(wp.sort_index(), rp.sort_index(), wb, rb, kp.sort_index(), kb)
    for g, b in zip(got, base):
        np.testing.assert_array_equal(g.to_numpy(), b.to_numpy())


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_class_split_reads_every_table_layout_alike(layout):
    on_frame, on_series = LAYOUTS[layout]
    days = pd.date_range("2024-01-02", periods=6, freq="D")
    pw = on(days[[0, 1, 2, 3, 4, 5]], ["B", "A", "C"], seed=1).mask(lambda f: f > 0.4)
    pr = on(days[[0, 1, 2, 3, 4, 5]], ["A", "C", "B"], seed=2)
    bw = on(days[[0, 1, 2, 3, 4, 5]], ["A", "D", "B"], seed=3)
    br = on(days[[0, 1, 2, 3, 4, 5]], ["D", "B", "A"], seed=4)
    pw, bw = pw.drop(days[2]), bw.drop(days[4])  # dates only one side has
    kp = pd.Series(np.linspace(0.9, 1.1, 6), index=days)
    kb = pd.Series(np.linspace(1.2, 0.8, 6), index=days).drop(days[1])
    tables = [on_frame(f) for f in (pw, pr, bw, br)] + [on_series(kp), on_series(kb)]
    got = calc_sectorsplit_attribution(*tables)
    # the same numbers, to the bit, as the plain layout (float frames of one block, text
    # labels, ascending dates without a frequency) gives
    base = calc_sectorsplit_attribution(pw, pr, bw, br, kp, kb)
    for g, b in zip(got, base):
        np.testing.assert_array_equal(g.to_numpy(), b.to_numpy())
        assert g.index.name == "sector"
    if layout != "class labels that are not texts":
        for g, b in zip(got, base):
            assert g.index.equals(b.index) and g.index.dtype in TEXT_LABEL_DTYPES
    pd.testing.assert_index_equal(got[2].columns, base[2].columns)


def test_class_split_of_tables_sharing_classes_out_of_text_order_is_in_text_order():
    days = pd.date_range("2024-01-02", periods=3, freq="D")
    tables = [on(days, ["Y", "X"], seed=s) for s in (1, 2, 3, 4)]
    k = pd.Series(1.0, index=days)
    got = calc_sectorsplit_attribution(*tables, k, k)
    want = calc_sectorsplit_attribution(*[t[["X", "Y"]] for t in tables], k, k)
    for g, w in zip(got, want):
        assert list(g.index) == ["X", "Y"] and g.index.name == "sector"
        np.testing.assert_array_equal(g.to_numpy(), w.to_numpy())


def test_class_split_repeated_labels_raise_as_pandas_does(worked):
    tables = dict(worked)
    tables["portfolio_sector_returns"] = tables["portfolio_sector_returns"].set_axis(["X", "X"], axis=1)
    with pytest.raises(Exception) as got:
        calc_sectorsplit_attribution(**tables)
    with pytest.raises(type(got.value), match="^" + __import__("re").escape(str(got.value)) + "$"):
        pd.Index(["X", "X"]).get_indexer(pd.Index(["X", "Y"]))
