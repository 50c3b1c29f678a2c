"""Attribution primitives: native functions against a plain pandas/NumPy formulation.

    python benchmarks/bench_primitives.py [--sectorsplit [--repeat N] [--before FOLDER [--rounds N]]]

--sectorsplit: the class split (calc_sectorsplit_attribution) of 30 classes over 250, 1,000 and
4,000 days beside its pandas formulation, and one period of 10 and 30 classes (unit
coefficients) beside two plain-Python one-period splits: one over lists of (weight, return) per
class, the holdings of each class (HOLDINGS of them), which it first adds up to the class's
weight and return (target: the native call at most 3x its time), and, for comparison, one over
a (weight, return) per class, the numbers the native call is given; interleaved rounds, best
times with the ratio's range over the rounds. With --before,
a folder holding an earlier build's corvane package tree, both builds run in child processes
in turn.
"""
import functools
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _before import record, report_results, run_part, use_build_of_environment  # noqa: E402

use_build_of_environment()

from _timing import best_time, rounds_alternating, row, spread_row  # noqa: E402

from corvane.analysis.gradeorder import credit_sector_score  # noqa: E402
from corvane.analysis.linking import linking_coef  # noqa: E402
from corvane.analysis.sectorsplit import calc_sectorsplit_attribution  # noqa: E402


def pandas_linking_coef(p, b):
    P, B = (1 + p).prod(), (1 + b).prod()
    period = (P - B) / (np.log(P) - np.log(B)) if P != B else B
    daily = (np.log1p(p) - np.log1p(b)) / (p - b)
    daily = daily.where(np.isfinite(daily), 1 / (1 + b))
    return period * daily


def pandas_sectorsplit(pw, pr, bw, br, kp, kb):
    sectors = sorted(set(pw.columns) | set(bw.columns))
    dates = pw.index.union(bw.index).sort_values()
    pw = pw.reindex(index=dates, columns=sectors).ffill().fillna(0.0)
    bw = bw.reindex(index=dates, columns=sectors).ffill().fillna(0.0)
    pr = pr.reindex(index=dates, columns=sectors, fill_value=0)
    br = br.reindex(index=dates, columns=sectors, fill_value=0)
    weights = pd.DataFrame({"portfolio_weight": pw.mean(), "benchmark_weight": bw.mean()})
    weights["active_weight"] = weights["portfolio_weight"] - weights["benchmark_weight"]
    alloc = ((pw - bw) * br.mul(kb, axis=0)).sum()
    sel = (pw * (pr.mul(kp, axis=0) - br.mul(kb, axis=0))).sum()
    return alloc.rename("allocation"), sel.rename("selection"), weights


def plain_one_period(portfolio, benchmark):
    """One period of the class split in plain Python, with what the native call gives: each side
    a list of (class, weight, return), the classes of both sides in sorted order (a class one
    side lacks has weight and return 0 there), unit coefficients. Per class allocation
    (wp - wb) * rb, selection wp * (rp - rb) and the three weights; the sums."""
    p = {c: (w, r) for c, w, r in portfolio}
    b = {c: (w, r) for c, w, r in benchmark}
    allocation, selection, weights = {}, {}, {}
    for c in sorted(p.keys() | b.keys()):
        wp, rp = p.get(c, (0.0, 0.0))
        wb, rb = b.get(c, (0.0, 0.0))
        allocation[c] = (wp - wb) * rb
        selection[c] = wp * (rp - rb)
        weights[c] = (wp, wb, wp - wb)
    return allocation, selection, weights, sum(allocation.values()), sum(selection.values())


HOLDINGS = 10


def holdings_one_period(portfolio, benchmark):
    """One period of the class split in plain Python as a caller holding securities writes it:
    each side a dict of class -> list of (weight, return), one per holding. A class's weight is
    the sum of its holdings' weights, its return their weighted mean (0.0 without weight); then
    the split of plain_one_period."""
    def classes(side):
        out = []
        for c, holdings in side.items():
            weight = sum(w for w, _ in holdings)
            out.append((c, weight, sum(w * r for w, r in holdings) / weight if weight else 0.0))
        return out
    return plain_one_period(classes(portfolio), classes(benchmark))


def class_holdings(rng, classes):
    """One side's holdings: HOLDINGS per class, weights adding up to 1; and the class weights
    and returns they add up to, as holdings_one_period makes them."""
    weights = rng.dirichlet(np.ones(len(classes) * HOLDINGS)).reshape(len(classes), HOLDINGS)
    returns = rng.normal(0, 0.01, weights.shape)
    holdings = {c: list(zip(weights[i].tolist(), returns[i].tolist())) for i, c in enumerate(classes)}
    class_weight = [sum(w for w, _ in h) for h in holdings.values()]
    class_return = [sum(w * r for w, r in h) / cw for h, cw in zip(holdings.values(), class_weight)]
    return holdings, np.array(class_weight), np.array(class_return)


def class_frames(rng, days, n_classes=30):
    """Both sides' weight and return frames over business days: gaps inside the weights, dates
    only one side has, classes only one side has; coefficients over every date."""
    dates = pd.bdate_range("2008-01-01", periods=days)
    classes = ["C%02d" % i for i in range(n_classes)]

    def side(drop_frac):
        w = pd.DataFrame(rng.uniform(0, 1, (days, n_classes)), index=dates, columns=classes)
        w = w.div(w.sum(axis=1), axis=0)
        r = pd.DataFrame(rng.normal(0, 0.01, (days, n_classes)), index=dates, columns=classes)
        w = w.mask(rng.uniform(size=w.shape) < drop_frac)
        keep = rng.uniform(size=days) > 0.05
        return w[keep], r[keep]
    pw, pr = side(0.1)
    bw, br = side(0.02)
    bw = bw.drop(columns=classes[:3])
    pw = pw.drop(columns=classes[-2:])
    p = pd.Series(rng.normal(0.0004, 0.01, days), index=dates)
    zero = pd.Series(0.0, index=dates)
    return pw, pr, bw, br, linking_coef(p, zero), linking_coef(p * 0.8, zero)


def loop(fn, calls):
    def run():
        for _ in range(calls):
            fn()
    return run


def bench_sectorsplit(repeat):
    rng = np.random.default_rng(1)
    print("Class split (calc_sectorsplit_attribution) against its lean formulations; %d cores" % os.cpu_count())
    for days in (250, 1000, 4000):
        tables = class_frames(rng, days)
        got, ref = calc_sectorsplit_attribution(*tables), pandas_sectorsplit(*tables)
        for g, r in zip(got, ref):
            assert np.allclose(g.values, r.values)
        label = "class split, 30 classes x %d days" % days
        times = rounds_alternating([lambda: calc_sectorsplit_attribution(*tables), lambda: pandas_sectorsplit(*tables)],
                                   repeat)
        spread_row(label, times[0], times[1], 5)
        record(label, times[0], times[1])
    calls = 200
    for n in (10, 30):
        day = pd.DatetimeIndex(["2024-01-02"])
        classes = ["C%02d" % i for i in range(n)]
        wp, wb = rng.dirichlet(np.ones(n)), rng.dirichlet(np.ones(n))
        rp, rb = rng.normal(0, 0.01, n), rng.normal(0, 0.01, n)
        frames = [pd.DataFrame([v], index=day, columns=classes) for v in (wp, rp, wb, rb)]
        ones = pd.Series(1.0, index=day)
        portfolio = list(zip(classes, wp.tolist(), rp.tolist()))
        benchmark = list(zip(classes, wb.tolist(), rb.tolist()))
        got = calc_sectorsplit_attribution(*frames, ones, ones)
        ref = plain_one_period(portfolio, benchmark)
        assert np.allclose(got[0].values, list(ref[0].values())) and np.allclose(got[1].values, list(ref[1].values()))
        label = "one period, %d classes (%d calls)" % (n, calls)
        times = rounds_alternating([loop(lambda: calc_sectorsplit_attribution(*frames, ones, ones), calls),
                                    loop(lambda: plain_one_period(portfolio, benchmark), calls)], repeat)
        # shown beside the target's reference below: the split alone, without adding up holdings
        spread_row(label, times[0], times[1], names=("native", "plain Python"))
        record(label, times[0], times[1])

        # the target's reference, the split over lists of (weight, return) per class: at most 3x its time
        p_holdings, wp, rp = class_holdings(rng, classes)
        b_holdings, wb, rb = class_holdings(rng, classes)
        frames = [pd.DataFrame([v], index=day, columns=classes) for v in (wp, rp, wb, rb)]
        got = calc_sectorsplit_attribution(*frames, ones, ones)
        ref = holdings_one_period(p_holdings, b_holdings)
        assert np.allclose(got[0].values, list(ref[0].values())) and np.allclose(got[1].values, list(ref[1].values()))
        label = "one period, %d classes x %d holdings (%d calls)" % (n, HOLDINGS, calls)
        times = rounds_alternating([loop(lambda: calc_sectorsplit_attribution(*frames, ones, ones), calls),
                                    loop(lambda: holdings_one_period(p_holdings, b_holdings), calls)], repeat)
        spread_row(label, times[0], times[1], 1 / 3, names=("native", "plain Python"))
        record(label, times[0], times[1])
    report_results()


def score_py(r):
    if r in ("total", "汇总"):
        return -3
    if r in ("other", "其他", "无评级"):
        return -2
    if r in ("cash", "现金"):
        return -1
    if pd.isna(r):
        return 0
    total = 0
    for ch in r:
        total += {"A": 200000, "B": 20000, "C": 2000, "D": 200, "+": 100, "-": -100}.get(ch, 0)
    return total + 100000 - len(r)


def main():
    rng = np.random.default_rng(1)
    print("Attribution primitives (best of 7)")

    dates = pd.bdate_range("2015-01-01", periods=2500)
    p = pd.Series(rng.normal(0.0004, 0.01, len(dates)), index=dates)
    zero = pd.Series(0.0, index=dates)
    assert np.allclose(linking_coef(p, zero), pandas_linking_coef(p, zero))
    row("linking_coef, 2,500 dates", best_time(lambda: linking_coef(p, zero)),
        best_time(lambda: pandas_linking_coef(p, zero)), 5)

    classes = ["C%02d" % i for i in range(30)]
    def side(seed_shift, drop_frac):
        w = pd.DataFrame(rng.uniform(0, 1, (len(dates), 30)), index=dates, columns=classes)
        w = w.div(w.sum(axis=1), axis=0)
        r = pd.DataFrame(rng.normal(0, 0.01, (len(dates), 30)), index=dates, columns=classes)
        w = w.mask(rng.uniform(size=w.shape) < drop_frac)  # gaps inside the frame
        keep = rng.uniform(size=len(dates)) > 0.05  # dates only the other side has
        return w[keep], r[keep]
    pw, pr = side(0, 0.1)
    bw, br = side(1, 0.02)
    bw = bw.drop(columns=classes[:3])
    pw = pw.drop(columns=classes[-2:])
    kp = linking_coef(p, zero)
    kb = linking_coef(p * 0.8, zero)
    got = calc_sectorsplit_attribution(pw, pr, bw, br, kp, kb)
    ref = pandas_sectorsplit(pw, pr, bw, br, kp, kb)
    for g, r in zip(got, ref):
        assert np.allclose(g.values, r.values)
    row("calc_sectorsplit_attribution, 2,500 x 30", best_time(lambda: calc_sectorsplit_attribution(pw, pr, bw, br, kp, kb)),
        best_time(lambda: pandas_sectorsplit(pw, pr, bw, br, kp, kb)), 3)

    labels = ["%s-%s" % (s, r) for s in ("城投债", "金融债", "产业债", "地方债", "other")
              for r in ("AAA", "AA+", "AA", "AA-", "A+", "A", "BBB", "BB", "C", "无评级")] * 10
    labels = [l + str(i) for i, l in enumerate(labels)][:500]
    calls = [labels[i] for i in rng.integers(0, 500, 100_000)]
    cached_py = functools.lru_cache(maxsize=128)(score_py)
    def run(fn):
        fn.cache_clear()
        for label in calls:
            fn(label)
    row("credit_sector_score, 100,000 calls / 500 labels", best_time(lambda: run(credit_sector_score), 3, 1),
        best_time(lambda: run(cached_py), 3, 1))
    hot = "金融债-AAA"
    credit_sector_score(hot)
    cached_py(hot)
    t_native = best_time(lambda: credit_sector_score(hot))
    t_lru = best_time(lambda: cached_py(hot))
    ratio = t_native / t_lru
    print("%-46s native %10.3f us   lru_cache  %10.3f us   ratio %5.2fx  target <= 2.0x: %s"
          % ("credit_sector_score memo hit", t_native * 1e6, t_lru * 1e6, ratio, "met" if ratio <= 2 else "MISSED"))


if __name__ == "__main__":
    if "--sectorsplit" in sys.argv:
        run_part(__file__, "--sectorsplit", bench_sectorsplit)
    else:
        main()
