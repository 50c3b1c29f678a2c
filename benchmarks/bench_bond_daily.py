"""Bond factor daily attribution: the native daily loop against a lean pandas/NumPy formulation.

    python benchmarks/bench_bond_daily.py [--bonds 100] [--days 258] [--repeat 5] [--before FOLDER [--rounds N]]

The realistic sample market with 100 generated bonds (111 with the planted cases) is built
once, untimed, and cached in the temporary folder. The data of the period are collected once
(valuations, curves, exposures, the cash-flow builder, holding returns) and served from
memory to both sides.

Measured:
  * daily_holding_factor_attribution end to end (memo empty), best of --repeat calls and their
    range, split into data access, builder construction, holding returns, the loop (with the
    builder's schedule look-ups) and the weighting; peak memory (resident rise in a fresh
    process); growth in days. Its target is a multiple of this figure on the same machine.
  * calc_daily_attribution_terms over every pair of days against `lean_daily_terms` (below):
    one table of (bond, day) rows for all pairs, one integer-key look-up per input table, every
    schedule of every day in one long array, NumPy discounting of all payments at once, the
    treasury curves and the valuation curves read by vectorised interpolation. Both sides'
    calls are taken in turn round by round (ratio of the best times, its range over rounds):
      - schedules served from memory: the builder's answers taken once, untimed, and replayed
        to both sides (target 20x);
      - each side's own builder, memo emptied before each call: the module's CashFlowBuilder
        against bench_cashflows.LeanBuilder's whole-day arrays (target 20x);
      - one shared builder, memo emptied before each call: both sides read the module's
        CashFlowBuilder, so that its schedule look-ups count on both sides (target 20x);
    each with peak memory (tracemalloc) and the growth of both sides in bonds and in days; the
    shared row also with the native call's resident rise in a fresh process (tracemalloc sees
    only Python's allocators, the rise every allocation);
  * growth of one native day in payments per schedule;
  * two analyses in two threads against one after the other.

With --before FOLDER (an earlier build's corvane package tree, see _before.py) the end-to-end
call and both daily-terms rows run in child processes of this build and of the earlier one in
turn, --rounds each: before, now and lean side by side with their ranges, and peak memory (the
end to end's resident rise in a fresh process, the daily terms' tracemalloc peak).
"""
import argparse
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _before import compare_rows, record, report_results, use_build_of_environment  # noqa: E402

use_build_of_environment()

import tivorac  # noqa: E402
from _market import realistic_market  # noqa: E402
from _timing import growth_exponent, peak_memory, resident_rise, rounds_alternating, spread_row  # noqa: E402
from corvane.analysis.bond_factor import attribution as bf  # noqa: E402

KRD = ["krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y", "krd_7y", "krd_10y", "krd_30y"]
KEY_TENORS = [0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0]
TERMS = ["change_return", "carry_return", "spread_return", "interest_rate_return", "duration_return",
         "convexity_return", "higher_order_return"] + KRD


# ---------------------------------------------------------------- inputs

def market(n_bonds):
    return realistic_market(n_bonds)


def period(m, n_days):
    days = tivorac.bond.get_trading_dates(m.start, m.end)
    return days[1], days[min(n_days, len(days) - 1)]


def collected(m, n_bonds, n_days):
    bonds = list(m.tables["bonds"]["order_book_id"])[:n_bonds]
    start, end = period(m, n_days)
    val = bf._get_china_bond_valuation(bonds, start, end)
    data = bf.collect_data(bonds, start, end, val)
    principal = bf.calc_daily_holding_returns(val)[2]
    basic, gov, spot, exposures, builder, days, _, curves = data
    return dict(basic_infos=basic, chinabond_valuations=val, gov_curves=gov, gov_spot_curves=spot,
                exposures=exposures, cash_flow_builder=builder, trading_dates=days, principal_payments=principal,
                curve_data=curves)


class Replay:
    """A builder that hands out answers taken beforehand."""

    def __init__(self, builder, dates):
        self.answers = {d: builder.get_cash_flow_at(d) for d in dates}

    def get_cash_flow_at(self, date):
        return self.answers[pd.Timestamp(date)]


# ---------------------------------------------------------------- the lean formulation: every pair at once

def interp_on_grid(x, table, rows, t):
    """Linear interpolation with straight-line extension past both ends (as SciPy's interp1d
    with fill_value="extrapolate") of t[i] on the curve table[rows[i]], all curves sharing the
    nodes x (ascending)."""
    j = np.clip(np.searchsorted(x, t, "left"), 1, len(x) - 1)
    x0, x1 = x[j - 1], x[j]
    y0, y1 = table[rows, j - 1], table[rows, j]
    return (y1 - y0) / (x1 - x0) * (t - x0) + y0


def interp_in_groups(group, x, y, q_group, q):
    """The same rule where each curve has nodes of its own: node i belongs to curve group[i],
    query k to curve q_group[k] (-1: none); a curve of fewer than two nodes gives NaN."""
    out = np.full(len(q), np.nan)
    n_groups = int(group.max()) + 1 if len(group) else 0
    order = np.lexsort((x, group))
    g, xs, ys = group[order], x[order], y[order]
    starts = np.searchsorted(g, np.arange(n_groups), "left")
    ends = np.searchsorted(g, np.arange(n_groups), "right")
    ok = (q_group >= 0) & np.isfinite(q)
    ok[ok] &= (ends - starts)[q_group[ok]] >= 2
    if not ok.any():
        return out
    qg, qx = q_group[ok], q[ok]
    low = min(xs.min(), qx.min())
    width = max(xs.max(), qx.max()) - low + 1.0
    composite = g * width + (xs - low)        # one sorted key: curve first, then tenor
    j = np.searchsorted(composite, qg * width + (qx - low), "left")
    j = np.clip(j, starts[qg] + 1, ends[qg] - 1)
    x0, x1, y0, y1 = xs[j - 1], xs[j], ys[j - 1], ys[j]
    out[ok] = (y1 - y0) / (x1 - x0) * (qx - x0) + y0
    return out


def lean_daily_terms(basic_infos, chinabond_valuations, gov_curves, gov_spot_curves, exposures, cash_flow_builder,
                     trading_dates, principal_payments, curve_data):
    """The daily terms of every pair of days at once: one table of (bond, day) rows, one index
    look-up per input table, every schedule of every day in one long array, the pricing by
    bincount, the curves read by vectorised interpolation."""
    days = pd.DatetimeIndex(trading_dates)
    val_days = chinabond_valuations.index.get_level_values("date")
    exp_days = exposures.index.get_level_values("date")
    prev_days, cur_days = days[:-1], days[1:]
    keep = prev_days.isin(val_days) & cur_days.isin(val_days) & prev_days.isin(exp_days)
    prev_days, cur_days = prev_days[keep], cur_days[keep]
    prev_of = pd.Series(prev_days, index=cur_days)
    cur_of = pd.Series(cur_days, index=prev_days)

    # the rows: every bond that the current day's valuations or principal payments, or the
    # previous day's valuations or exposures name
    def keyed(index, move):
        bonds, dates = index.get_level_values("order_book_id"), index.get_level_values("date")
        moved = cur_of.reindex(dates).to_numpy() if move else \
            np.where(dates.isin(cur_days), dates.values, np.datetime64("NaT", "ns"))
        return pd.DataFrame({"order_book_id": bonds, "date": moved})
    keys = pd.concat([keyed(chinabond_valuations.index, False), keyed(principal_payments.index, False),
                      keyed(chinabond_valuations.index, True), keyed(exposures.index, True)]).dropna()
    keys = keys.drop_duplicates().sort_values(["date", "order_book_id"], kind="stable")
    bond = keys["order_book_id"].to_numpy()
    cur = pd.DatetimeIndex(keys["date"])
    prev = pd.DatetimeIndex(prev_of.reindex(cur).to_numpy())
    # (bond, day) as one integer over one bond numbering and the trading days, so that every
    # look-up is one integer index's
    bond_axis = pd.Index(pd.unique(np.concatenate([np.asarray(bond, dtype=object),
                                                   chinabond_valuations.index.levels[0].to_numpy(object),
                                                   exposures.index.levels[0].to_numpy(object)])))
    n_days = len(days)

    def number(bonds, dates):
        return bond_axis.get_indexer(bonds) * n_days + days.get_indexer(dates)

    def numbered(index):
        levels, codes = index.levels, index.codes
        b = index.names.index("order_book_id")
        d = 1 - b
        return pd.Index(bond_axis.get_indexer(levels[b])[codes[b]] * n_days + days.get_indexer(levels[d])[codes[d]])
    at_cur, at_prev = number(bond, cur), number(bond, prev)

    def take(frame, where, columns):
        pos = numbered(frame.index).get_indexer(where)
        values = frame[columns].to_numpy()[pos]
        return np.where((pos >= 0)[:, None] if values.ndim == 2 else pos >= 0, values, np.nan), pos >= 0
    valuation = chinabond_valuations
    numbers = ["ytm", "time_to_maturity", "dirty_price_eod", "clean_price", "accrued_interest_eod"]
    p_val, has_prev = take(valuation, at_prev, numbers)
    c_val, has_cur = take(valuation, at_cur, ["time_to_maturity", "clean_price"])
    curve_name = valuation["curve_name"].to_numpy()[numbered(valuation.index).get_indexer(at_prev)]
    krd_exp, has_exp = take(exposures, at_prev, KRD + ["effective_convexity"])
    principal = take(principal_payments.to_frame("p"), at_cur, ["p"])[0][:, 0]
    ytm, prev_ttm, dirty, prev_clean, accrued = p_val.T
    cur_ttm, cur_clean = c_val.T

    # every schedule of every previous day, as one long array
    times, amounts, counts, sched_bond, sched_day, regular = [], [], [], [], [], []
    for day in prev_days:
        for b, (schedule, flag) in cash_flow_builder.get_cash_flow_at(day).items():
            if schedule is None:
                continue
            times.append(schedule.index.values)
            amounts.append(schedule.values)
            counts.append(len(schedule))
            sched_bond.append(b)
            sched_day.append(day)
            regular.append(bool(flag))
    counts = np.asarray(counts, dtype=np.int64)
    offsets = np.concatenate([[0], np.cumsum(counts)[:-1]]) if len(counts) else counts
    t_all = np.concatenate(times).astype(float) if times else np.zeros(0)
    cf_all = np.concatenate(amounts).astype(float) if amounts else np.zeros(0)
    sched_at = pd.Index(number(sched_bond, pd.DatetimeIndex(sched_day))).get_indexer(at_prev) \
        if counts.size else np.full(len(keys), -1)

    priced = has_prev & has_cur & has_exp & (sched_at >= 0) & pd.Index(bond).isin(basic_infos.index)
    rows = np.flatnonzero(priced)
    s = sched_at[rows]
    n = counts[s]
    owner = np.repeat(np.arange(len(rows)), n)
    flat = np.repeat(offsets[s] - np.concatenate([[0], np.cumsum(n)[:-1]]), n) + np.arange(n.sum())
    t, cf = t_all[flat], cf_all[flat]
    freq = basic_infos["coupon_frequency"].reindex(bond[rows]).to_numpy(float)
    freq = np.where(np.asarray(regular, dtype=bool)[s] if len(s) else np.zeros(0, bool), freq, np.nan)

    def price(y):
        yy, ff = y[owner], freq[owner]
        single = (n == 1)[owner]
        with np.errstate(divide="ignore", invalid="ignore"):
            term = np.where(single, cf / (1 + yy * t),
                            np.where(np.isnan(ff), cf / (1 + yy) ** t, cf / (1 + yy / ff) ** (t * ff)))
        return np.bincount(owner, weights=np.nan_to_num(term), minlength=len(rows))

    # treasury curves: one table, shared tenors
    gov = gov_curves.sort_index(axis=1)
    g_x, g_table = gov.columns.to_numpy(float), gov.to_numpy(float)
    g_cur = gov.index.get_indexer(cur[rows])
    g_prev = gov.index.get_indexer(prev[rows])
    if (g_cur < 0).any() or (g_prev < 0).any():
        raise KeyError("a day without a treasury curve")
    rate_move = interp_on_grid(g_x, g_table, g_cur, cur_ttm[rows]) - interp_on_grid(g_x, g_table, g_prev, cur_ttm[rows])

    # valuation curves: one group per (day, curve name)
    cd = curve_data.reset_index()
    cd_name = [c for c in curve_data.index.names if c != "date"][0]
    name_axis = pd.Index(pd.unique(cd[cd_name].to_numpy(object)))
    curve_keys = name_axis.get_indexer(cd[cd_name]) * n_days + days.get_indexer(cd["date"])
    codes, uniques = pd.factorize(curve_keys)
    q_group = pd.Index(uniques).get_indexer(name_axis.get_indexer(curve_name[rows]) * n_days
                                            + days.get_indexer(prev[rows]))
    q_group[name_axis.get_indexer(curve_name[rows]) < 0] = -1
    cd_x, cd_y = cd["tenor"].to_numpy(float), cd["rate"].to_numpy(float)
    roll = (interp_in_groups(codes, cd_x, cd_y, q_group, cur_ttm[rows])
            - interp_in_groups(codes, cd_x, cd_y, q_group, prev_ttm[rows]))

    with np.errstate(divide="ignore", invalid="ignore"):
        adjust = dirty[rows] / price(ytm[rows])
        carry_dirty = np.where(np.isnan(roll), np.nan, price(ytm[rows] + roll) * adjust)
        change_dirty = np.where(np.isnan(roll), np.nan, price(ytm[rows] + rate_move) * adjust)
    carry_clean = np.full(len(keys), np.nan)
    change_clean = np.full(len(keys), np.nan)
    carry_clean[rows] = carry_dirty - accrued[rows]
    change_clean[rows] = change_dirty - accrued[rows]

    # key rates: the spot-curve move of each pair at the key tenors
    spot = gov_spot_curves
    move = spot.reindex(cur).to_numpy(float) - spot.reindex(prev).to_numpy(float)
    key_cols = spot.columns.get_indexer(KEY_TENORS)
    krd = -(krd_exp[:, :8] * move[:, key_cols])
    with np.errstate(invalid="ignore"):
        mean_move = np.nanmean(move, axis=1)
    duration = np.where(has_exp, np.nansum(krd, axis=1), np.nan)
    convexity = krd_exp[:, 8] * mean_move ** 2 / 2
    with np.errstate(divide="ignore", invalid="ignore"):
        interest_rate = (change_clean - carry_clean) / dirty
        out = np.column_stack([(cur_clean + principal - carry_clean) / dirty, (carry_clean - prev_clean) / dirty,
                               (cur_clean + principal - change_clean) / dirty, interest_rate, duration, convexity,
                               interest_rate - duration - convexity, krd])
    return pd.DataFrame(out, index=pd.MultiIndex.from_arrays([bond, cur], names=["order_book_id", "date"]),
                        columns=TERMS)


# ---------------------------------------------------------------- measurements

def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def best(fn, repeat=3):
    return min(timed(fn)[0] for _ in range(repeat))


def holding(m, n_bonds, n_days, every=1, seed=0):
    bonds = list(m.tables["bonds"]["order_book_id"])[:n_bonds]
    start, end = period(m, n_days)
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(start, end))[::every]
    rng = np.random.default_rng(seed)
    w = rng.uniform(0.5, 1.5, len(bonds) * len(days))
    return pd.Series(w / w.sum() * len(days), index=pd.MultiIndex.from_product([bonds, days],
                                                                                 names=["order_book_id", "date"])), start, end


def split_end_to_end(m, n_bonds, n_days):
    """Seconds of one end-to-end call (memo empty), split by timing the module's own calls
    while it runs: data access (valuations and collect_data without the builder), builder
    construction, holding returns, the loop (with the builder's look-ups) and the weighting
    (the rest: the term table and the holding weights)."""
    bf.CashFlowBuilder.cash_flow_cache.clear()
    weights, start, end = holding(m, n_bonds, n_days)
    spent = {}
    saved = {name: getattr(bf, name) for name in ("_get_china_bond_valuation", "collect_data", "CashFlowBuilder",
                                                  "calc_daily_holding_returns", "calc_daily_attribution_terms")}

    def timing(name, fn):
        def call(*args, **kwargs):
            start_ = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                spent[name] = spent.get(name, 0.0) + time.perf_counter() - start_
        return call

    for name, fn in saved.items():
        setattr(bf, name, timing(name, fn))
    try:
        total, _ = timed(lambda: bf.daily_holding_factor_attribution(weights, start, end))
    finally:
        for name, fn in saved.items():
            setattr(bf, name, fn)
    builder = spent["CashFlowBuilder"]
    data_access = spent["_get_china_bond_valuation"] + spent["collect_data"] - builder
    returns, loop = spent["calc_daily_holding_returns"], spent["calc_daily_attribution_terms"]
    return total, data_access, builder, returns, loop, total - data_access - builder - returns - loop


def rss_rise(args):
    out = subprocess.run([sys.executable, __file__, "--rss", "--bonds", str(args.bonds), "--days", str(args.days)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def measure_rss(args):
    m = market(args.bonds)
    weights, start, end = holding(m, len(m.tables["bonds"]), args.days)
    rise = resident_rise(lambda: bf.daily_holding_factor_attribution(weights, start, end))
    return float("nan") if rise is None else rise


def terms_rss_rise(args):
    """Resident rise of one shared-builder daily-terms call (memo emptied first) in a fresh
    process: unlike tracemalloc it sees the builder's native allocations as well as Python's."""
    out = subprocess.run([sys.executable, __file__, "--rss-terms", "--bonds", str(args.bonds), "--days", str(args.days)],
                         capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def measure_terms_rss(args):
    m = market(args.bonds)
    inputs = collected(m, len(m.tables["bonds"]), args.days)
    bf.CashFlowBuilder.cash_flow_cache.clear()
    rise = resident_rise(lambda: bf.calc_daily_attribution_terms(**inputs))
    return float("nan") if rise is None else rise


def payments_growth(periods_list, n_bonds=1000):
    """One day of n_bonds bonds whose schedules hold `periods` payments each."""
    ids = pd.Index(["b%04d" % i for i in range(n_bonds)])
    out = []
    for periods in periods_list:
        years = np.arange(1, periods + 1) / 2.0
        schedule = pd.Series(np.r_[np.full(periods - 1, 1.5), 101.5], index=years)
        flows = {b: (schedule, True) for b in ids}
        prev = pd.DataFrame({"ytm": 0.03, "time_to_maturity": years[-1], "curve_name": "c", "dirty_price_eod": 100.0,
                             "clean_price": 99.0, "accrued_interest_eod": 1.0}, index=ids)
        cur = pd.DataFrame({"time_to_maturity": years[-1] - 1 / 365, "clean_price": 99.1}, index=ids)
        args = (pd.DataFrame({"coupon_frequency": 2.0}, index=ids), pd.Series([0.02, 0.03], index=[0.5, 30.0]), cur,
                pd.Series(0.02, index=KEY_TENORS), pd.DataFrame(1.0, index=ids, columns=KRD + ["effective_convexity"]),
                prev, pd.Series([0.021, 0.03], index=[0.5, 30.0]), pd.Series(0.021, index=KEY_TENORS), flows,
                pd.Series(0.0, index=ids),
                pd.DataFrame({"tenor": [0.5, 30.0], "rate": [0.03, 0.04]}, index=["c", "c"]))
        out.append(best(lambda: bf.calc_one_day_attribution_terms(*args)))
    return out


def lean_builder(m, inputs):
    """The lean builder (bench_cashflows.LeanBuilder) over the bonds and days of `inputs`, from
    the same basic information and valuations as the module's builder."""
    from bench_cashflows import FIELDS as CASH_FIELDS, LeanBuilder

    bonds = list(inputs["basic_infos"].index)
    infos = tivorac.bond.get_basic_info(bonds, CASH_FIELDS)
    zero = infos["coupon_frequency"] == 0
    infos.loc[zero, "coupon_method"] = "zero_coupon"
    infos.loc[zero & infos["coupon_rate"].isna(), "coupon_rate"] = 0.0
    days = inputs["trading_dates"]
    valuation = tivorac.bond.get_valuation(bonds, days[0], days[-1])
    return LeanBuilder(bonds, infos, valuation[~valuation.index.duplicated()], days)


def same_terms(native, lean, what):
    got = native.reindex(lean.index)
    if len(native) != len(lean) or got.isna().all(axis=1).any() and not lean.isna().all(axis=1).any():
        raise SystemExit("%s: the rows differ (native %d, lean %d)" % (what, len(native), len(lean)))
    a, b = got[TERMS].to_numpy(float), lean[TERMS].to_numpy(float)
    if not np.allclose(a, b, rtol=1e-9, atol=1e-12, equal_nan=True):
        bad = ~np.isclose(a, b, rtol=1e-9, atol=1e-12, equal_nan=True)
        raise SystemExit("%s: %d cells differ, first at %s %s" % (what, bad.sum(), lean.index[bad.any(axis=1)][0],
                                                                  np.array(TERMS)[bad.any(axis=0)].tolist()))


def terms_rows(m, n_bonds, n_days, repeat, label, with_builder, target=20, shared=False):
    """Native against lean daily terms over every pair of days, in turn round by round; with
    `with_builder` each side reads its own builder, memo cleared before each call; with `shared`
    both read the module's builder, memo cleared before each call."""
    inputs = collected(m, n_bonds, n_days)
    dates = inputs["trading_dates"]
    native_in, lean_in = dict(inputs), dict(inputs)
    if shared:
        def native():
            bf.CashFlowBuilder.cash_flow_cache.clear()
            return bf.calc_daily_attribution_terms(**native_in)

        def lean():
            bf.CashFlowBuilder.cash_flow_cache.clear()
            return lean_daily_terms(**lean_in)
    elif with_builder:
        lean_in["cash_flow_builder"] = lean_builder(m, inputs)
        lean_memo = type(lean_in["cash_flow_builder"]).cash_flow_cache

        def native():
            bf.CashFlowBuilder.cash_flow_cache.clear()
            return bf.calc_daily_attribution_terms(**native_in)

        def lean():
            lean_memo.clear()
            return lean_daily_terms(**lean_in)
    else:
        native_in["cash_flow_builder"] = lean_in["cash_flow_builder"] = Replay(inputs["cash_flow_builder"], dates)
        native = lambda: bf.calc_daily_attribution_terms(**native_in)  # noqa: E731
        lean = lambda: lean_daily_terms(**lean_in)  # noqa: E731
    same_terms(native(), lean(), label)
    times = rounds_alternating([native, lean], repeat)
    spread_row("%s, %d bonds x %d pairs" % (label, len(inputs["basic_infos"]), len(dates) - 1),
               times[0], times[1], target)
    return [min(t) for t in times], (native, lean), times


def rows(args):
    """The end-to-end call and both daily-terms rows with their peak memory, recorded for the
    parent of a --before run (one child per round and build)."""
    import logging

    logging.getLogger().setLevel(logging.ERROR)
    logging.getLogger("corvane").setLevel(logging.ERROR)
    m = market(args.bonds)
    n_all = len(m.tables["bonds"])
    walls = [split_end_to_end(m, n_all, args.days)[0] for _ in range(args.repeat)]
    record("end to end, %d bonds x %d days" % (n_all, args.days), walls, (), [rss_rise(args), None])
    for with_builder, label in ((False, "daily terms, schedules from memory"), (True, "daily terms, own builder")):
        _, (native, lean), times = terms_rows(m, n_all, args.days, args.repeat, label, with_builder)
        record(label, times[0], times[1], [peak_memory(native), peak_memory(lean)])
    label = "daily terms, shared builder"
    _, (native, lean), times = terms_rows(m, n_all, args.days, args.repeat, label, False, shared=True)
    record(label, times[0], times[1], [peak_memory(native), peak_memory(lean), terms_rss_rise(args)])
    bf.CashFlowBuilder.cash_flow_cache.clear()
    report_results()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bonds", type=int, default=100, help="generated bonds (the planted cases come on top)")
    parser.add_argument("--days", type=int, default=258)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--before", help="folder holding an earlier build's corvane package tree: both builds "
                                             "are timed in child processes, in turn")
    parser.add_argument("--rounds", type=int, default=4, help="child processes per build with --before")
    parser.add_argument("--rows", action="store_true", help="end to end and the daily terms only, results recorded")
    parser.add_argument("--rss", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--rss-terms", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss:
        print(measure_rss(args))
        return
    if args.rss_terms:
        print(measure_terms_rss(args))
        return
    if args.before:
        market(args.bonds)   # built (and cached) once, before the children load it
        print("cores: %d" % os.cpu_count())
        compare_rows(os.path.abspath(__file__), args)
        return
    if args.rows:
        rows(args)
        return
    import logging

    logging.getLogger().setLevel(logging.ERROR)
    logging.getLogger("corvane").setLevel(logging.ERROR)
    print("cores: %d" % os.cpu_count())
    t, m = timed(lambda: market(args.bonds))
    n_all = len(m.tables["bonds"])
    print("market: %d bonds (built or loaded in %.1f s); data access served from memory to both sides" % (n_all, t))

    # 1. end to end
    walls = []
    for _ in range(args.repeat):
        walls.append(split_end_to_end(m, n_all, args.days))
    total, data_access, builder, returns, loop, weighting = min(walls)
    totals = [w[0] for w in walls]
    print("daily_holding_factor_attribution end to end, %d bonds x %d days: best %.2f s (rounds %.2f-%.2f s): "
          "data access %.2f, builder %.2f, holding returns %.2f, loop with look-ups %.2f, weighting and the rest %.2f"
          % (n_all, args.days, total, min(totals), max(totals), data_access, builder, returns, loop, weighting))
    print("  peak memory (resident rise, fresh process): %.0f MiB" % (rss_rise(args) / 2 ** 20))
    e2e = {}
    for n_days in (args.days // 4, args.days // 2, args.days):
        e2e[n_days] = min(split_end_to_end(m, n_all, n_days)[0] for _ in range(2))
    sizes = sorted(e2e)
    print("  growth in days %s -> %s s: exponent %.2f" % (sizes, ["%.2f" % e2e[d] for d in sizes],
                                                           growth_exponent(sizes, [e2e[d] for d in sizes])))

    # 2. the daily terms, schedules served from memory / from each side's builder
    found = {}
    for with_builder, label in ((False, "daily terms, schedules from memory"), (True, "daily terms, own builder")):
        best_pair, (native, lean), _ = terms_rows(m, n_all, args.days, args.repeat, label, with_builder)
        traced = [peak_memory(native), peak_memory(lean)]
        print("  peak memory (tracemalloc): native %.1f MiB, lean %.1f MiB" % (traced[0] / 2 ** 20, traced[1] / 2 ** 20))
        for n_bonds, n_days in ((n_all // 4, args.days), (n_all // 2, args.days), (n_all, args.days // 4),
                                (n_all, args.days // 2)):
            found[(with_builder, n_bonds, n_days)] = terms_rows(m, n_bonds, n_days, max(args.repeat // 2, 2),
                                                                "  " + label, with_builder, None)[0]
        found[(with_builder, n_all, args.days)] = best_pair
        for axis, keys in (("bonds", [(n_all // 4, args.days), (n_all // 2, args.days), (n_all, args.days)]),
                           ("days", [(n_all, args.days // 4), (n_all, args.days // 2), (n_all, args.days)])):
            units = [k[0] if axis == "bonds" else k[1] for k in keys]
            native_t = [found[(with_builder,) + k][0] for k in keys]
            lean_t = [found[(with_builder,) + k][1] for k in keys]
            print("  growth in %s %s: native exponent %.2f, lean %.2f; ratio %s"
                  % (axis, units, growth_exponent(units, native_t), growth_exponent(units, lean_t),
                     " ".join("%.1fx" % (b / a) for a, b in zip(native_t, lean_t))))

    label = "daily terms, shared builder"
    _, (native, lean), _ = terms_rows(m, n_all, args.days, args.repeat, label, False, shared=True)
    traced = [peak_memory(native), peak_memory(lean)]
    print("  peak memory (tracemalloc): native %.1f MiB, lean %.1f MiB; native resident rise (fresh process) %.1f MiB"
          % (traced[0] / 2 ** 20, traced[1] / 2 ** 20, terms_rss_rise(args) / 2 ** 20))

    by_payments = payments_growth([4, 16, 64])
    print("growth of one native day in payments per schedule [4, 16, 64] -> %s s per day (exponent %.2f)"
          % (["%.4f" % s for s in by_payments], growth_exponent([4, 16, 64], by_payments)))

    first, start, end = holding(m, n_all // 2, args.days, seed=1)
    second, _, _ = holding(m, n_all // 2, args.days, every=5, seed=2)
    run = lambda w: bf.daily_holding_factor_attribution(w, start, end)  # noqa: E731
    bf.CashFlowBuilder.cash_flow_cache.clear()
    sequential, _ = timed(lambda: (run(first), run(second)))
    bf.CashFlowBuilder.cash_flow_cache.clear()

    def both():
        threads = [threading.Thread(target=run, args=(w,)) for w in (first, second)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    threaded, _ = timed(both)
    print("two analyses of %d bonds: one after the other %.2f s, in two threads %.2f s (%.2fx)"
          % (n_all // 2, sequential, threaded, sequential / threaded))


if __name__ == "__main__":
    main()
