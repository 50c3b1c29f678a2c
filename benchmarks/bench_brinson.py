"""Brinson attribution end to end: wall time, peak memory, and where the time goes.

    python benchmarks/bench_brinson.py [--repeat N]

A portfolio of 300 stocks held over 250 days of the realistic sample market is analysed
against the stock index "000300.XSHG" with ``brinson_analysis``. The time of a run is split
into

* stand-in data access: the data client ``tivorac``, the market-data layer
  ``corvane.marketdata`` and the calendar utility (what a real deployment replaces with its
  database and caches);
* the outside Brinson core (``corvane.analysis.brinson.brinson``) and the outside index-
  industry service's own table work (``corvane.analysis.brinson.benchstore``);
* the system's own modules: everything else (the extension modules and the glue between
  them).

Then the same split per step at several sizes (stocks x days) checks that no step grows
faster than linearly in stocks x days.
"""
import argparse
import contextlib
import functools
import inspect
import math
import os
import sys
import time
import tracemalloc
from collections import defaultdict

import numpy as np
import pandas as pd

import tivorac
import corvane.marketdata as marketdata_pkg  # noqa: F401
from corvane.marketdata import (calendar_data, daily_return_data, index_weight_data, industry_data,
                                instruments_data)
from corvane.utils import pandas_util

sys.path.insert(0, os.path.dirname(__file__))

from _timing import Ledger  # noqa: E402

DATA = "data access"
OUTSIDE = "outside core/service"
SYSTEM = "system"


LEDGER = Ledger()


def wrap_module(module, category):
    for name, value in list(vars(module).items()):
        if name.startswith("__") or not callable(value) or inspect.isclass(value) or inspect.ismodule(value):
            continue
        if not (inspect.isfunction(value) or inspect.isbuiltin(value)):
            continue
        setattr(module, name, LEDGER.wrap(value, category))


# The stand-ins' data access is wrapped before the system's modules load, so that the
# getters they bind at import are the timed ones.
for _module in (tivorac, tivorac.bond, tivorac.fund, calendar_data, daily_return_data, index_weight_data,
                industry_data, instruments_data, pandas_util):
    wrap_module(_module, DATA)

from corvane.analysis.brinson import analysis, benchstore, brinson  # noqa: E402
from corvane.analysis.brinson.analysis import brinson_analysis  # noqa: E402
from corvane.analysis.context import analysis_context  # noqa: E402

benchstore.get_index_industry_weight_and_return = LEDGER.wrap(benchstore.get_index_industry_weight_and_return,
                                                              OUTSIDE)
benchstore.classify_by_industry = LEDGER.wrap(benchstore.classify_by_industry, SYSTEM)
benchstore.get_benchmark_weights = LEDGER.wrap(benchstore.get_benchmark_weights, SYSTEM)
for _name in ("get_index_industry_weight_and_return", "brinson_attribution"):
    setattr(analysis, _name, LEDGER.wrap(getattr(benchstore if "industry" in _name else brinson, _name), OUTSIDE))

STEPS = [
    ("portfolio object", "get_bookyield_from_context"),
    ("portfolio industry frames", "classify_by_industry"),
    ("benchmark industry frames", "get_index_industry_weight_and_return"),
    ("linking", "linking_coef"),
    ("Brinson core", "brinson_attribution"),
    ("decomposition by category", "gainsplit_by_category_of_assets"),
]


class StepTimer:
    """Inclusive time per step of the worker, with the data-access and outside parts in it."""

    def __init__(self):
        self.times = defaultdict(lambda: np.zeros(3))

    def install(self):
        for step, attr in STEPS:
            setattr(analysis, attr, self._wrap(step, getattr(analysis, attr)))

    def _wrap(self, step, fn):
        @functools.wraps(fn)
        def timed(*args, **kwargs):
            before = LEDGER.snapshot()
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                after = LEDGER.snapshot()
                self.times[step] += [time.perf_counter() - start,
                                     after.get(DATA, 0) - before.get(DATA, 0),
                                     after.get(OUTSIDE, 0) - before.get(OUTSIDE, 0)]
        return timed


STEP_TIMER = StepTimer()
STEP_TIMER.install()


def portfolio(n_stocks, n_days, seed=3):
    """Weights of `n_stocks` index constituents (and cash) at the closes of `n_days` days."""
    market = tivorac.current_market()
    rng = np.random.default_rng(seed)
    days = pd.DatetimeIndex(tivorac.get_trading_dates(market.start, market.end)[:-1], name="date")[-n_days:]
    members = market.tables["index_weights"].query("index_id == '000300.XSHG'")["order_book_id"].unique()
    stocks = list(rng.choice(members, n_stocks, replace=False))
    ids = stocks + ["CNY"]
    types = ["stock"] * n_stocks + ["cash"]
    w = np.hstack([0.95 * rng.dirichlet(np.ones(n_stocks), len(days)), np.full((len(days), 1), 0.05)])
    index = pd.MultiIndex.from_arrays([np.repeat(days, len(ids)), np.tile(ids, len(days)),
                                       np.tile(types, len(days))], names=["date", "order_book_id", "asset_type"])
    return pd.Series(w.ravel(), index=index, name="weight")


BENCHMARK = {"type": "index", "detail": "000300.XSHG"}


def run(weights):
    analysis_context.reset()
    with analysis_context.analysis("bench", discard=True):
        return brinson_analysis(weights, None, BENCHMARK, standard="sws")


import lean_brinson  # noqa: E402  (after the stand-ins are wrapped: it binds some of them at import)


@contextlib.contextmanager
def lean_service():
    """The outside index-industry service calling the lean classing and benchmark weights."""
    saved = benchstore.classify_by_industry, benchstore.get_benchmark_weights
    benchstore.classify_by_industry = LEDGER.wrap(lean_brinson.classify_by_industry, SYSTEM)
    benchstore.get_benchmark_weights = LEDGER.wrap(lean_brinson.get_benchmark_weights, SYSTEM)
    try:
        yield
    finally:
        benchstore.classify_by_industry, benchstore.get_benchmark_weights = saved


def lean_run(weights):
    analysis_context.reset()
    with analysis_context.analysis("bench", discard=True), lean_service():
        return lean_brinson.brinson_analysis(weights, BENCHMARK, "sws", analysis.get_index_industry_weight_and_return,
                                             analysis.brinson_attribution)


def measured(weights, repeat, fn=run):
    """Best-of-`repeat` wall time with its split, and the per-step split of that run."""
    best = None
    for _ in range(repeat):
        LEDGER.exclusive.clear()
        STEP_TIMER.times.clear()
        start = time.perf_counter()
        fn(weights)
        wall = time.perf_counter() - start
        if best is None or wall < best[0]:
            best = (wall, dict(LEDGER.exclusive), {k: v.copy() for k, v in STEP_TIMER.times.items()})
    return best


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)

    start = time.perf_counter()
    tivorac.use_sample_market("realistic")
    print("Realistic sample market built in %.1f s (not counted below)" % (time.perf_counter() - start))

    weights = portfolio(300, 250)
    run(weights)  # warm the market's lazily built tables
    lean_brinson.assert_same_result(run(weights), lean_run(weights))
    # Native and lean runs alternate, so that a change of the machine's load reaches both sides.
    native_best = lean_best = None
    for _ in range(args.repeat):
        native_run, lean_result = measured(weights, 1), measured(weights, 1, lean_run)
        native_best = native_run if native_best is None or native_run[0] < native_best[0] else native_best
        lean_best = lean_result if lean_best is None or lean_result[0] < lean_best[0] else lean_best
    wall, split, steps = native_best
    data, outside = split.get(DATA, 0.0), split.get(OUTSIDE, 0.0)
    own = wall - data - outside
    print("\nbrinson_analysis, 300 stocks x 250 days, index benchmark (best of %d)" % args.repeat)
    print("  wall time                          %8.3f s" % wall)
    print("  stand-in data access               %8.3f s" % data)
    print("  outside Brinson core and service   %8.3f s" % outside)
    print("  the system's own modules           %8.3f s   target well under 1 s: %s"
          % (own, "met" if own < 0.5 else "MISSED"))

    l_wall, l_split, _ = lean_best
    l_data, l_outside = l_split.get(DATA, 0.0), l_split.get(OUTSIDE, 0.0)
    l_own = l_wall - l_data - l_outside
    print("\nThe same analysis, lean pandas formulation of the system's steps (same result, best of %d)"
          % args.repeat)
    print("  %-34s %10s %10s" % ("", "native", "pandas"))
    for label, a, b in (("wall time", wall, l_wall), ("stand-in data access", data, l_data),
                        ("outside Brinson core and service", outside, l_outside), ("the system's own work", own, l_own)):
        print("  %-34s %9.3fs %9.3fs" % (label, a, b))
    ratio = l_own / own
    print("  own work: speed-up %.1fx   target >= 3x: %s" % (ratio, "met" if ratio >= 3 else "MISSED"))

    tracemalloc.start()
    run(weights)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    holding_bytes = weights.memory_usage(deep=False)
    print("  peak memory (Python allocators)    %8.1f MiB  (the weights series itself: %.1f MiB)"
          % (peak / 2 ** 20, holding_bytes / 2 ** 20))
    # The largest single allocation of a run is the market-data layer's answer of industry
    # memberships: one 0/1 row per (date, stock) and one column per industry.
    days = weights.index.get_level_values("date").unique()
    stocks = list(weights.index.get_level_values("order_book_id").unique())
    tracemalloc.start()
    answer = industry_data.get_stock_industry(stocks, days, "sws")
    data_peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print("  of which the stand-in's industry membership answer alone (%d x %d): %.1f MiB"
          % (answer.shape[0], answer.shape[1], data_peak / 2 ** 20))

    print("\nPer step, the system's own share (data access and outside work taken out):")
    print("  %-28s %10s %10s %10s" % ("step", "inclusive", "data", "own"))
    for step, _ in STEPS:
        inclusive, d, o = steps.get(step, np.zeros(3))
        print("  %-28s %9.3fs %9.3fs %9.3fs" % (step, inclusive, d, inclusive - d - o))
    rest = wall - sum(v[0] for v in steps.values())
    print("  %-28s %9.3fs" % ("entry, records and trends", rest))

    print("\nScaling of the system's own time per step with stocks x days:")
    sizes = [(75, 250), (150, 250), (300, 250), (300, 125), (300, 62)]
    results = {}
    for n_stocks, n_days in sizes:
        _, _, st = measured(portfolio(n_stocks, n_days), args.repeat)
        results[(n_stocks, n_days)] = {k: v[0] - v[1] - v[2] for k, v in st.items()}
    header = "  %-28s" % "step" + "".join("%11s" % ("%dx%d" % s) for s in sizes) + "   exponent"
    print(header)
    worst = 0.0
    for step, _ in STEPS:
        row = [results[s].get(step, 0.0) for s in sizes]
        # Growth exponent from the smallest to the largest cell count (1 = linear).
        small = min(sizes, key=lambda s: s[0] * s[1])
        t_small, t_big = results[small].get(step, 0.0), results[(300, 250)].get(step, 0.0)
        ratio = (300 * 250) / (small[0] * small[1])
        exponent = math.log(max(t_big, 1e-9) / max(t_small, 1e-9)) / math.log(ratio)
        worst = max(worst, exponent)
        print("  %-28s" % step + "".join("%10.1fm" % (1000 * t) for t in row) + "   %8.2f" % exponent)
    print("  largest exponent %.2f: %s" % (worst, "no step grows faster than linearly" if worst <= 1.15
                                           else "SUPERLINEAR step"))


if __name__ == "__main__":
    main()
