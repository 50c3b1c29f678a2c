"""Bond factor daily attribution: the native daily loop against a pandas/NumPy formulation.

    python benchmarks/bench_bond_daily.py [--bonds 1000] [--days 250] [--sample-days 25]

The realistic sample market with 1,000 generated bonds (plus the planted cases) is built once,
untimed, and cached in the temporary folder. The data of the period are collected once
(valuations, curves, exposures, the cash-flow builder, holding returns).

Measured:
  * calc_daily_attribution_terms on the collected data against `ref_daily_terms` (below): per-day
    frames from one group-by per table, every schedule of the day in one long array, NumPy
    discounting of all payments at once, SciPy interp1d per curve, one concat at the end.
    Both sides read the same schedules: the builder's answers are taken once, untimed, and
    replayed to both, so the builder's own work is not in either figure. The reference runs on
    --sample-days pairs spread over the period and is scaled by pairs. Target 20x.
  * daily_holding_factor_attribution end to end, split into data access, builder construction,
    the loop (with the builder's schedule look-ups, memo empty) and the weighting;
  * peak memory: rise of the resident size (VmHWM) in a fresh process;
  * growth of the loop time in bonds, days and payments per schedule (fitted exponents);
  * two analyses in two threads against one after the other.
"""
import argparse
import math
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd
from scipy.interpolate import interp1d

sys.path.insert(0, os.path.dirname(__file__))

import tivorac  # noqa: E402
from _market import realistic_market  # noqa: E402
from _timing import resident_rise  # noqa: E402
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


# ---------------------------------------------------------------- the pandas/NumPy formulation

def ref_one_day(info, cur_gov, cur_val, cur_spot, prev_exp, prev_val, prev_gov, prev_spot, cash_flows, principal,
                prev_curves):
    valid = info.index[info.index.isin(prev_exp.index) & info.index.isin(prev_val.index) & info.index.isin(cur_val.index)]
    # every schedule of the day in one long array
    ids, years, amounts, regular = [], [], [], []
    for b in valid:
        pair = cash_flows.get(b)
        if pair is None or pair[0] is None:
            continue
        s = pair[0]
        ids.append(b)
        years.append(s.index.values)
        amounts.append(s.values)
        regular.append(pair[1])
    ids = pd.Index(ids)
    counts = np.array([len(a) for a in amounts])
    owner = np.repeat(np.arange(len(ids)), counts)
    t = np.concatenate(years) if years else np.zeros(0)
    cf = np.concatenate(amounts) if amounts else np.zeros(0)
    prev = prev_val.loc[ids]
    cur_ttm = cur_val["time_to_maturity"].reindex(ids).values
    ytm, prev_ttm = prev["ytm"].values, prev["time_to_maturity"].values
    g_now = interp1d(cur_gov.index.values, cur_gov.values, kind="linear", fill_value="extrapolate")
    g_before = interp1d(prev_gov.index.values, prev_gov.values, kind="linear", fill_value="extrapolate")
    roll = np.full(len(ids), np.nan)
    names = prev["curve_name"]
    for name, rows in prev_curves.groupby(level=0):
        on = (names == name).values
        if on.any() and len(rows) >= 2:
            g = interp1d(rows["tenor"].values, rows["rate"].values, kind="linear", fill_value="extrapolate")
            roll[on] = g(cur_ttm[on]) - g(prev_ttm[on])
    freq = np.where(np.array(regular, dtype=bool), info["coupon_frequency"].reindex(ids).values, np.nan)

    def price(y):
        yy, ff = y[owner], freq[owner]
        single = (counts == 1)[owner]
        simple = cf / (1 + yy * t)
        annual = cf / (1 + yy) ** t
        with np.errstate(divide="ignore", invalid="ignore"):
            compounded = cf / (1 + yy / ff) ** (t * ff)
        term = np.where(single, simple, np.where(np.isnan(ff), annual, compounded))
        return np.bincount(owner, weights=np.nan_to_num(term), minlength=len(ids))

    adjust = prev["dirty_price_eod"].values / price(ytm)
    carry = pd.Series(price(ytm + roll) * adjust, index=ids)
    carry[np.isnan(roll)] = np.nan
    change = pd.Series(price(ytm + g_now(cur_ttm) - g_before(cur_ttm)) * adjust, index=ids)
    change[np.isnan(roll)] = np.nan
    d, ai, pc = prev_val["dirty_price_eod"], prev_val["accrued_interest_eod"], prev_val["clean_price"]
    cc = cur_val["clean_price"]
    carry_clean, change_clean = carry - ai, change - ai
    interest_rate = (change_clean - carry_clean) / d
    ds = cur_spot - prev_spot
    krd = -(prev_exp[KRD] * ds.loc[KEY_TENORS].values)
    duration = krd.sum(axis=1)
    convexity = prev_exp["effective_convexity"] * ds.mean() ** 2 / 2
    out = pd.concat([(cc + principal - carry_clean) / d, (carry_clean - pc) / d, (cc + principal - change_clean) / d,
                     interest_rate, duration, convexity, interest_rate - duration - convexity, krd], axis=1)
    out.columns = TERMS
    return out


def ref_daily_terms(basic_infos, chinabond_valuations, gov_curves, gov_spot_curves, exposures, cash_flow_builder,
                    trading_dates, principal_payments, curve_data, pairs=None):
    by_date = lambda x: {d: g.droplevel("date") for d, g in x.groupby(level="date")}
    val, ex, pr, cv = (by_date(x) for x in (chinabond_valuations, exposures, principal_payments, curve_data))
    gov, spot = dict(gov_curves.iterrows()), dict(gov_spot_curves.iterrows())
    total = {}
    for k in (range(len(trading_dates) - 1) if pairs is None else pairs):
        p, c = trading_dates[k], trading_dates[k + 1]
        if c not in val or p not in val or p not in ex:
            continue
        total[c] = ref_one_day(basic_infos, gov[c], val[c], spot[c], ex[p], val[p], gov[p], spot[p],
                               cash_flow_builder.get_cash_flow_at(p), pr[c], cv[p])
    out = pd.concat(total, names=["date", "order_book_id"]).swaplevel()
    return out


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
    weights, start, end = holding(m, args.bonds, args.days)
    rise = resident_rise(lambda: bf.daily_holding_factor_attribution(weights, start, end))
    return float("nan") if rise is None else rise


def exponent(sizes, seconds):
    return np.polyfit(np.log(sizes), np.log(seconds), 1)[0]


def loop_time(m, n_bonds, n_days):
    inputs = collected(m, n_bonds, n_days)
    inputs["cash_flow_builder"] = Replay(inputs["cash_flow_builder"], inputs["trading_dates"])
    return best(lambda: bf.calc_daily_attribution_terms(**inputs), repeat=5)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bonds", type=int, default=1000)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--sample-days", type=int, default=25)
    parser.add_argument("--rss", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.rss:
        print(measure_rss(args))
        return
    import logging

    logging.getLogger().setLevel(logging.ERROR)
    logging.getLogger("corvane").setLevel(logging.ERROR)
    print("cores: %d" % os.cpu_count())
    t, m = timed(lambda: market(args.bonds))
    print("market: %d bonds (built or loaded in %.1f s)" % (len(m.tables["bonds"]), t))

    inputs = collected(m, args.bonds, args.days)
    dates = inputs["trading_dates"]
    inputs["cash_flow_builder"] = Replay(inputs["cash_flow_builder"], dates)
    native = best(lambda: bf.calc_daily_attribution_terms(**inputs))
    rows = len(bf.calc_daily_attribution_terms(**inputs))
    pairs = sorted(set(np.linspace(0, len(dates) - 2, args.sample_days).astype(int)))
    ref_s, ref = timed(lambda: ref_daily_terms(**inputs, pairs=pairs))
    ref_scaled = ref_s * (len(dates) - 1) / len(pairs)
    got = bf.calc_daily_attribution_terms(**inputs).reindex(ref.index)
    diff = float(np.nanmax(np.abs(got.values - ref[TERMS].values)))
    ratio = ref_scaled / native
    print("daily loop, %d bonds x %d pairs (%d rows): native %.3f s, pandas/NumPy %.2f s (%d pairs, scaled)"
          " -> %.1fx (target 20x: %s); max |difference| %.1e"
          % (args.bonds, len(dates) - 1, rows, native, ref_scaled, len(pairs), ratio,
             "met" if ratio >= 20 else "MISSED", diff))

    total, data_access, builder, returns, loop, weighting = split_end_to_end(m, args.bonds, args.days)
    print("daily_holding_factor_attribution end to end %.2f s: data access %.2f, builder %.2f, holding returns %.2f,"
          " loop with look-ups %.2f, weighting and the rest %.2f" % (total, data_access, builder, returns, loop, weighting))
    print("peak memory (resident rise, fresh process): %.0f MB" % (rss_rise(args) / 2 ** 20))

    sizes = [args.bonds // 4, args.bonds // 2, args.bonds]
    by_bonds = [loop_time(m, n, args.days) for n in sizes]
    day_sizes = [args.days // 4, args.days // 2, args.days]
    by_days = [loop_time(m, args.bonds, n) for n in day_sizes]
    periods = [4, 16, 64]
    by_payments = payments_growth(periods)
    print("growth of the loop: bonds %s -> %s s (exponent %.2f); days %s -> %s s (exponent %.2f);"
          " payments %s -> %s s per day (exponent %.2f)"
          % (sizes, ["%.3f" % s for s in by_bonds], exponent(sizes, by_bonds), day_sizes,
             ["%.3f" % s for s in by_days], exponent(day_sizes, by_days), periods,
             ["%.4f" % s for s in by_payments], exponent(periods, by_payments)))

    first, start, end = holding(m, args.bonds // 2, args.days, seed=1)
    second, _, _ = holding(m, args.bonds // 2, args.days, every=5, seed=2)
    run = lambda w: bf.daily_holding_factor_attribution(w, start, end)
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
          % (args.bonds // 2, sequential, threaded, sequential / threaded))


if __name__ == "__main__":
    main()
