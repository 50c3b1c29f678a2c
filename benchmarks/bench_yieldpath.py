"""Campisi yield-curve attribution: native module against a pandas formulation.

    python benchmarks/bench_yieldpath.py [--bonds 100 400 1600] [--days 250] [--repeat 7] [--no-memory] [--no-scaling]
                                         [--before FOLDER [--rounds N]]

On the realistic sample market with each number of generated bonds (111, 411 and 1,611 bonds
with the planted cases), a holding of every bond over ``days`` bond trading days, both sides'
calls taken in turn round by round (ratio of the best times and its range over the rounds):

1. ``calc_attribution_terms`` on a prepared valuation panel;
2. ``calc_portfolio_attribution_terms`` (panel preparation, terms, weighting and the rating
   and sector breakdown) with the stand-ins' data access timed apart: the answers of the data
   client and of the market-data layer are fetched once and served from memory to both sides;
3. peak memory of each side in a fresh process (tracemalloc peak, and the rise of the
   resident set sampled during the call);
4. the growth of both sides' times in bonds (the fitted exponent of each side; the target for
   ``calc_attribution_terms``: the native exponent at most the lean one's + 0.10), and the
   native time at 250 / 500 / 1000 bonds x 62 / 125 / 250 days on the largest market with the
   fitted exponent of time in bonds x days.

The pandas side is what a pandas user would write: unstacked tables and whole-table
arithmetic, group-bys on (date, label), every date's treasury curve read at once; no per-date joins.
Both sides' results are compared before anything is timed.

With --before, a folder holding an earlier build's corvane package tree, the timings run in
child processes of this build and of the earlier one in turn (``--rounds`` each), and each row
gives both builds' best times, the lean formulation's, both ratios and the speed-up of this
build over the earlier one with its spread, and the growth exponents in bonds of both builds
and of the lean formulation; then the peak memory of one call of each build
and of the lean formulation, each in a fresh process.
"""
import argparse
import os
import pickle
import subprocess
import sys
import tempfile
import threading
import time
import tracemalloc
from types import SimpleNamespace

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _before import ENV, compare_builds, record, report_results, use_build_of_environment  # noqa: E402

use_build_of_environment()

import tivorac  # noqa: E402
from corvane.analysis.gradeorder import credit_sector_score  # noqa: E402
from corvane.analysis.yieldpath import yieldpath as yp  # noqa: E402
from corvane.marketdata import bond_data  # noqa: E402

from _market import realistic_market  # noqa: E402
from _timing import growth_exponent, rounds_alternating, spread_row  # noqa: E402

FIELDS = ["ytm", "modified_duration", "dirty_price_eod", "accrued_interest_eod", "period_of_repayment",
          "implied_credit_rate"]
FILLED = ["ytm", "modified_duration", "accrued_interest_change", "period_of_repayment"]


# ---------------------------------------------------------------- pandas formulation

def lay_out(columns):
    """Panel columns as dates x bonds tables, from one unstack of them all."""
    wide = pd.DataFrame(columns).unstack("date")
    return {name: wide[name].T for name in columns}


def ref_attribution_terms(panel, curve, changes):
    price = panel["previous_dirty_price_eod"]
    usable = price.where(np.isfinite(price) & (price != 0))
    wide = lay_out({"income": panel["static_return"], "coupon": panel["accrued_interest_change"] / usable,
                    "duration": panel["previous_modified_duration"], "delta_ytm": panel["delta_ytm"]})
    income = wide["income"].fillna(0).iloc[1:]
    coupon = wide["coupon"].fillna(0).iloc[1:]
    duration = wide["duration"].iloc[1:]
    yield_curve = -(duration * changes.iloc[1:]).fillna(0)
    shift = -duration.mul(curve.diff().mean(axis=1).iloc[2:], axis=0).fillna(0)
    spread = -(duration * (wide["delta_ytm"] - changes).iloc[1:]).fillna(0)
    return {"income_return": income, "coupon_return": coupon, "premium_discount_return": income - coupon,
            "yield_curve_return": yield_curve, "shift_return": shift,
            "twist_return": (yield_curve - shift).fillna(0), "spread_return": spread}


def ref_panel(bonds, answers):
    """The valuation panel, curve and curve changes from the fetched answers."""
    p = answers.fresh.pop() if answers.fresh else answers.valuation.copy()
    # a handful of distinct ratings: the suffix is cut on those, not on every row
    rating = p["implied_credit_rate"]
    suffixed = {r: r[:-3] for r in rating.dropna().unique() if isinstance(r, str) and r.endswith("(2)")}
    if suffixed:
        p["implied_credit_rate"] = rating.replace(suffixed)
    days = answers.trading_dates
    if not days.isin(p.index.get_level_values(1)).all():
        p = p.reindex(pd.MultiIndex.from_product([p.index.get_level_values(0).unique(), days], names=p.index.names))
    by_bond = p.groupby(level=0)
    change = by_bond["accrued_interest_eod"].diff()
    p["accrued_interest_change"] = change.where(~(change < 0), p["accrued_interest_eod"])
    p["delta_ytm"] = by_bond["ytm"].diff()
    p["previous_dirty_price_eod"] = by_bond["dirty_price_eod"].shift()
    p["previous_modified_duration"] = by_bond["modified_duration"].shift()

    # gap filling: "C" rows, rating fill of bonds with gaps, downgraded bonds zero-filled
    p.loc[p["implied_credit_rate"] == "C", FILLED] = 0
    gaps = p[FILLED].isna().any(axis=1).groupby(level=0).transform("any")
    filled = p["implied_credit_rate"].groupby(level=0).ffill().groupby(level=0).bfill()
    p["implied_credit_rate"] = p["implied_credit_rate"].where(~gaps, filled)
    labels = p["implied_credit_rate"].dropna().unique()
    score = p["implied_credit_rate"].map(dict(zip(labels, map(credit_sector_score, labels))))
    first = score.groupby(level=0).transform("first")
    down = (gaps & (score < first)).groupby(level=0).transform("any")
    p[down] = p[down].fillna(0)

    # treasury yield at each bond's remaining term, one interpolator per date
    terms = p["period_of_repayment"].unstack(0).reindex(days)
    curve = answers.curve.sort_index(axis=1)
    tenors, curve_rows = curve.columns.to_numpy(float), curve.reindex(days).to_numpy()
    # every (date, bond) at once: linear between the date's nodes, straight on past both ends
    at = terms.to_numpy()
    j = np.clip(np.searchsorted(tenors, at, "left"), 1, len(tenors) - 1)
    y0 = np.take_along_axis(curve_rows, j - 1, axis=1)
    y1 = np.take_along_axis(curve_rows, j, axis=1)
    x0, x1 = tenors[j - 1], tenors[j]
    rates = pd.DataFrame((y1 - y0) / (x1 - x0) * (at - x0) + y0, index=days, columns=terms.columns)
    changes = rates.diff().iloc[1:]
    p = p.reindex(pd.MultiIndex.from_product([bonds, days[1:]], names=["order_book_ids", "date"]))
    fraction = pd.Series(np.diff(days.asi8) // 86_400_000_000_000 / 365, index=days[1:])
    p["static_return"] = p["ytm"] * fraction.reindex(p.index.get_level_values("date")).to_numpy()
    return p, curve, changes


def ref_portfolio_terms(weights, answers):
    bonds = list(weights.columns)
    panel, curve, changes = ref_panel(bonds, answers)
    terms = ref_attribution_terms(panel, curve, changes)
    earn = weights.index[1:].append(pd.DatetimeIndex([answers.shifted_end]))
    held = weights.set_axis(earn)
    out = pd.DataFrame({k: (held * t).sum(axis=1) for k, t in terms.items()})

    def flat(table):
        return table.reindex(index=earn, columns=bonds).to_numpy().ravel()
    wide = lay_out({"d": panel["previous_modified_duration"], "rating": panel["implied_credit_rate"]})
    long = pd.DataFrame({"w": flat(held), "s": flat(terms["spread_return"]), "d": flat(wide["d"]),
                         "rating": flat(wide["rating"].fillna("other")),
                         "sector": np.tile(answers.sectors.fillna("其他").reindex(bonds).to_numpy(), len(earn)),
                         "date": np.repeat(earn, len(bonds))})
    long["ws"], long["wd"] = long["w"] * long["s"], long["w"] * long["d"]
    split = {}
    for label in ("rating", "sector"):
        sums = long.groupby(["date", label])[["w", "ws", "wd"]].sum()
        prefix = "implied_rate" if label == "rating" else "sector"
        split[prefix + "_modified_duration"] = (sums["wd"] / sums["w"]).unstack().fillna(0)
        split[prefix + "_weight"] = sums["w"].unstack().fillna(0)
        split[prefix + "_spread_return"] = (sums["ws"] / sums["w"]).unstack().fillna(0)
    return out, split


# ---------------------------------------------------------------- data access, served from memory

def fetch(weights):
    """The stand-ins' answers for one call of calc_portfolio_attribution_terms."""
    bonds = list(weights.columns)
    shifted_end = pd.Timestamp(tivorac.bond.get_next_trading_date(weights.index[-1]))
    previous = tivorac.bond.get_previous_trading_date(weights.index[0])
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(previous, shifted_end))
    return SimpleNamespace(
        bonds=bonds, shifted_end=shifted_end, previous=previous, trading_dates=days,
        valuation=bond_data.get_chinabond_valuation(bonds, FIELDS, previous, shifted_end),
        curve=bond_data.get_treasury_bond_yield(days),
        basic_info=tivorac.bond.get_basic_info(bonds, fields=["sector1", "sector2"]),
        sectors=yp.get_bonds_sector(bonds), fresh=[])


def serve(answers):
    """Point the module at in-memory answers. The module edits the valuation frame it gets, as
    any fresh answer of the data client: each call takes a copy made beforehand by
    ``fresh_valuations`` (outside the timed region), or a new copy."""
    bond = SimpleNamespace(
        get_next_trading_date=lambda d: answers.shifted_end,
        get_previous_trading_date=lambda d: answers.previous,
        get_trading_dates=lambda a, b: list(answers.trading_dates),
        get_basic_info=lambda ids, fields: answers.basic_info)
    yp.tivorac = SimpleNamespace(bond=bond)
    def valuation(*args):
        return answers.fresh.pop() if answers.fresh else answers.valuation.copy()
    yp.bond_data = SimpleNamespace(get_chinabond_valuation=valuation, get_treasury_bond_yield=lambda dates: answers.curve)


def fresh_valuations(answers, n):
    answers.fresh = [answers.valuation.copy() for _ in range(n)]
    return answers.fresh


def timed_rounds(calls, answers, repeat):
    """Seconds of every call of each of ``calls`` (a function of the weight table), the calls
    taken in turn round by round so that a change of the machine's load reaches every side
    alike. Each call gets a fresh copy of the valuation answer and of the weight table (the
    native side appends a row to it), made outside the timed region."""
    times = [[] for _ in calls]
    for r in range(repeat):
        order = list(enumerate(calls))
        for i, (fn, weights) in (order if r % 2 == 0 else order[::-1]):
            fresh_valuations(answers, 1)
            table = weights.copy()
            start = time.perf_counter()
            fn(table)
            times[i].append(time.perf_counter() - start)
    return times


def timed(calls, answers, repeat):
    return [min(t) for t in timed_rounds(calls, answers, repeat)]


def holding(market_bonds, n_bonds, n_days):
    market = tivorac.current_market()
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(market.start, market.end))
    days = days[1:n_days + 1]
    rng = np.random.default_rng(3)
    w = pd.DataFrame(rng.uniform(0.1, 1.0, (len(days), n_bonds)), index=days, columns=market_bonds[:n_bonds])
    return w.div(w.sum(axis=1), axis=0)


def check_same(native, reference, what):
    for key in reference:
        got, want = native[key], reference[key]
        want = want.reindex(index=got.index, columns=got.columns)
        if not np.allclose(got.to_numpy(float), want.to_numpy(float), rtol=1e-9, atol=1e-12, equal_nan=True):
            raise SystemExit("%s: %s differs between the two sides" % (what, key))


# ---------------------------------------------------------------- memory in a fresh process

def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure_child(market_file, n_bonds, n_days, what):
    with open(market_file, "rb") as fh:
        tivorac.use_market(pickle.load(fh))
    weights = holding(list(tivorac.current_market().tables["bonds"]["order_book_id"]), n_bonds, n_days)
    answers = fetch(weights)
    serve(answers)
    panel, curve, changes = yp.chinabond_data_preprocessing(list(weights.columns), weights.index[0], answers.shifted_end)
    calls = {"native terms": lambda: yp.calc_attribution_terms(panel, curve, changes),
             "pandas terms": lambda: ref_attribution_terms(panel, curve, changes),
             "native portfolio": lambda: yp.calc_portfolio_attribution_terms(weights.copy()),
             "pandas portfolio": lambda: ref_portfolio_terms(weights, answers)}
    call = calls[what]
    fresh_valuations(answers, 1)
    base, peak, done = rss_bytes(), [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_bytes())
            time.sleep(0.0005)
    sampler = threading.Thread(target=sample)
    sampler.start()
    tracemalloc.start()
    call()
    traced = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    done.set()
    sampler.join()
    print("%d %d" % (traced, max(peak[0], rss_bytes()) - base))


def memory(market_file, n_bonds, n_days, builds=(("", None),)):
    """Peak memory of one call of each side, each in a fresh process; the native side once per
    build in ``builds`` (label, folder of an earlier build or None for this one)."""
    print("\nPeak memory of one call, each in a fresh process (%d bonds x %d days)" % (n_bonds, n_days))
    runs = []
    for entry in ("terms", "portfolio"):
        runs += [(("native " + entry + " " + label).strip(), folder, "native " + entry) for label, folder in builds]
        runs.append(("pandas " + entry, None, "pandas " + entry))
    for label, folder, what in runs:
        env = dict(os.environ)
        env.pop(ENV, None)
        if folder:
            env[ENV] = folder
        out = subprocess.run([sys.executable, __file__, "--child", market_file, str(n_bonds), str(n_days), what],
                             capture_output=True, text=True, check=True, env=env).stdout.split()
        print("  %-25s tracemalloc peak %8.1f MB   RSS rise %8.1f MB"
              % (label, int(out[0]) / 2**20, int(out[1]) / 2**20))


# ---------------------------------------------------------------- main

TERMS_ROW = "calc_attribution_terms, %d bonds"


def growth_target(native, lean):
    met = native <= lean + 0.10
    return ("calc_attribution_terms: native exponent %.2f, target <= lean %.2f + 0.10: %s"
            % (native, lean, "met" if met else "MISSED"))


def build_growth(found):
    """Growth in bonds of calc_attribution_terms from the children's rows of both builds: the
    fitted exponent of each build's best times and of the lean formulation's."""
    sizes = sorted(int(label.split(", ")[1].split()[0]) for label in found["now"][0]
                   if label.startswith(TERMS_ROW.split(",")[0]))
    if len(sizes) < 2:
        return
    def best(side, kind, n):
        return min(min(run[TERMS_ROW % n][kind]) for run in found[side])
    now = growth_exponent(sizes, [best("now", "native", n) for n in sizes])
    before = growth_exponent(sizes, [best("before", "native", n) for n in sizes])
    lean = growth_exponent(sizes, [min(best("now", "lean", n), best("before", "lean", n)) for n in sizes])
    print("\nGrowth in bonds %s (fitted exponents of time), calc_attribution_terms: before %.2f, now %.2f, lean %.2f"
          % (sizes, before, now, lean))
    print(growth_target(now, lean))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bonds", type=int, nargs="+", default=[100, 400, 1600],
                        help="generated bonds of each market (the planted cases come on top)")
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--no-scaling", action="store_true")
    parser.add_argument("--before", help="folder holding an earlier build's corvane package tree: both builds "
                                         "are timed in child processes, in turn")
    parser.add_argument("--rounds", type=int, default=4, help="child processes per build with --before")
    args = parser.parse_args()
    print("%d cores on this machine" % os.cpu_count())
    if args.before:
        folder = os.path.abspath(args.before)
        print("this build against the earlier one in %s, %d child processes each, in turn\n" % (folder, args.rounds))
        found = compare_builds(os.path.abspath(__file__), ["--bonds"] + [str(b) for b in args.bonds] +
                               ["--days", str(args.days), "--repeat", str(args.repeat), "--no-memory", "--no-scaling"],
                               folder, args.rounds)
        build_growth(found)
        if not args.no_memory:
            market = realistic_market(args.bonds[0])
            n_bonds = len(market.tables["bonds"])
            with tempfile.TemporaryDirectory() as tmp:
                market_file = os.path.join(tmp, "market.pickle")
                with open(market_file, "wb") as fh:
                    pickle.dump(market, fh)
                memory(market_file, n_bonds, args.days, builds=(("(now)", None), ("(before)", folder)))
        return
    real_client, real_bond_data = yp.tivorac, yp.bond_data
    sizes, found = [], {}
    for generated in args.bonds:
        yp.tivorac, yp.bond_data = real_client, real_bond_data
        start = time.perf_counter()
        market = realistic_market(generated)
        all_bonds = list(market.tables["bonds"]["order_book_id"])
        n_bonds = len(all_bonds)
        print("\nRealistic market with %d bonds (built or loaded in %.1f s)" % (n_bonds, time.perf_counter() - start))
        weights = holding(all_bonds, n_bonds, args.days)
        start = time.perf_counter()
        answers = fetch(weights)
        print("Stand-in data access of one call (valuations, curve, calendar, basic info): %.3f s, served from memory "
              "to both sides" % (time.perf_counter() - start))
        serve(answers)
        panel, curve, changes = yp.chinabond_data_preprocessing(all_bonds, weights.index[0], answers.shifted_end)

        print("%d bonds x %d days" % (n_bonds, args.days))
        check_same(yp.calc_attribution_terms(panel, curve, changes), ref_attribution_terms(panel, curve, changes),
                   "calc_attribution_terms")
        terms = rounds_alternating([lambda: yp.calc_attribution_terms(panel, curve, changes),
                                    lambda: ref_attribution_terms(panel, curve, changes)], args.repeat)
        spread_row("calc_attribution_terms (prepared panel)", terms[0], terms[1], 10 if n_bonds < 500 else None)
        record(TERMS_ROW % n_bonds, terms[0], terms[1])

        got_terms, got_split = yp.calc_portfolio_attribution_terms(weights.copy())
        want_terms, want_split = ref_portfolio_terms(weights, answers)
        check_same({"terms": got_terms}, {"terms": want_terms}, "calc_portfolio_attribution_terms")
        check_same(got_split, want_split, "calc_portfolio_attribution_terms")
        portfolio = timed_rounds([(yp.calc_portfolio_attribution_terms, weights),
                                  (lambda w: ref_portfolio_terms(w, answers), weights)], answers, args.repeat)
        spread_row("calc_portfolio_attribution_terms (no data access)", portfolio[0], portfolio[1], 10)
        record("calc_portfolio_attribution_terms, %d bonds" % n_bonds, portfolio[0], portfolio[1])
        sizes.append(n_bonds)
        found[n_bonds] = [min(t) for t in terms + portfolio]

        if not args.no_memory and len(sizes) == 1:
            with tempfile.TemporaryDirectory() as tmp:
                market_file = os.path.join(tmp, "market.pickle")
                with open(market_file, "wb") as fh:
                    pickle.dump(market, fh)
                yp.tivorac, yp.bond_data = real_client, real_bond_data
                memory(market_file, n_bonds, args.days)
    if len(sizes) > 1:
        exponents = [growth_exponent(sizes, [found[n][i] for n in sizes]) for i in range(4)]
        print("\nGrowth in bonds %s (fitted exponents of time): terms native %.2f, lean %.2f; portfolio native %.2f, "
              "lean %.2f" % tuple([sizes] + exponents))
        print(growth_target(exponents[0], exponents[1]))

    if not args.no_scaling:
        print("\nNative time of calc_portfolio_attribution_terms (no data access) by size, largest market")
        points, times = [], []
        for n_bonds in (250, 500, 1000):
            for n_days in (62, 125, 250):
                if n_bonds > len(all_bonds) or n_days > args.days:
                    continue
                w = holding(all_bonds, n_bonds, n_days)
                yp.tivorac, yp.bond_data = real_client, real_bond_data
                sized = fetch(w)
                serve(sized)
                t, = timed([(yp.calc_portfolio_attribution_terms, w)], sized, args.repeat)
                points.append(n_bonds * n_days)
                times.append(t)
                print("  %5d bonds x %3d days   %8.1f ms" % (n_bonds, n_days, t * 1e3))
        if len(points) > 1:
            print("  fitted exponent of time in bonds x days: %.2f" % growth_exponent(points, times))
    yp.tivorac, yp.bond_data = real_client, real_bond_data
    report_results()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        measure_child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    else:
        main()
