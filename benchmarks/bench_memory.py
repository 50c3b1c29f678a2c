"""Peak memory of one native call at the largest size of each speed row, this build against an
earlier one.

    python benchmarks/bench_memory.py [--rounds N] [--before FOLDER] [--only NAME]

Each figure is the peak of one call in a fresh process, two ways, each in a process of its own:

* tracemalloc: the peak of what Python's allocators hold during the call (NumPy's and pandas'
  buffers included, the C++ core's own vectors not);
* resident: the rise of the peak resident size (VmHWM) over the resident size before the call,
  which sees every allocation, native ones too, once it touches its pages.

The two can disagree: a build that keeps its working arrays in C++ shows a low tracemalloc peak
beside a high resident rise, and one that moved them into NumPy arrays or Python objects shows
a higher tracemalloc peak with a lower resident rise. Both are printed; the last column marks a
row whose two ways move in opposite directions between the builds.

The rows, their inputs built as the speed benchmark of each row builds them (its functions are
imported from it):

    loadwise          loadwise_attribution, 49 factors x 4,000 days (bench_stock_factor)
    exposure          factor_equity_daily_attribution, 300 stocks x 1,000 days (bench_stock_factor)
    sectorsplit       calc_sectorsplit_attribution, 30 classes x 4,000 days (bench_primitives)
    hedging           hedging attribution, 300 stocks x 640 days (bench_hedging)
    hedging-lookthru  the same with look-through
    yieldpath         calc_attribution_terms, 1,611 bonds x 250 days (bench_yieldpath)
    bond-daily        calc_daily_attribution_terms, 111 bonds x 258 days, the module's own
                      CashFlowBuilder, its memo emptied before the call (bench_bond_daily)

In every child the inputs are built untimed before the measured call, and the call is first made
once on a tiny input built the same way (lazy imports and first-call set-up are not counted;
the same for both builds). With --before, a folder holding an earlier build's corvane package
tree, the children of the two builds alternate round by round, --rounds each per way; the table
gives the highest figure of each build's rounds with the range over the rounds, in MiB, and the
ratio now / before. Without --before, this build only.

The machine may be shared: pin the run, e.g. ``taskset -c 0,1 python benchmarks/bench_memory.py``
(the children inherit the pinning).
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _before import ENV, use_build_of_environment  # noqa: E402

use_build_of_environment()

MiB = 2 ** 20


# ---------------------------------------------------------------- the rows: each builds its inputs and
# returns the call to measure, after one call on a tiny input

def loadwise_row():
    from bench_stock_factor import loadwise_inputs
    from corvane.analysis.stock_factor import loadwise

    def prepared(n_days):
        args, fr = loadwise_inputs(n_days)
        loadwise.get_factor_return = lambda start, end, model: fr
        return lambda: loadwise.loadwise_attribution(*args)
    prepared(20)()
    return prepared(4000)


def exposure_row():
    import tivorac
    from bench_stock_factor import exposure_inputs
    from corvane.analysis.stock_factor.tiltmap import factor_equity_daily_attribution

    def prepared(n_stocks, n_days):
        weights, returns, dates, client = exposure_inputs(n_stocks, n_days)
        for name, fn in client.items():
            setattr(tivorac, name, fn)
        return lambda: factor_equity_daily_attribution(weights, returns, dates, "v1")
    prepared(10, 5)()
    return prepared(300, 1000)


def sectorsplit_row():
    import numpy as np
    from bench_primitives import class_frames
    from corvane.analysis.sectorsplit import calc_sectorsplit_attribution

    calc_sectorsplit_attribution(*class_frames(np.random.default_rng(2), 20))
    # the speed row's generator, drawn through its smaller sizes first
    rng = np.random.default_rng(1)
    for days in (250, 1000):
        class_frames(rng, days)
    tables = class_frames(rng, 4000)
    return lambda: calc_sectorsplit_attribution(*tables)


def hedging_row(lookthru):
    from bench_hedging import synthetic_case
    from corvane.analysis.hedging.hedging import get_daily_hedging_attribution

    get_daily_hedging_attribution(*synthetic_case(5, n_stocks=10), lookthru)
    weights, returns, prices, holding, index_map = synthetic_case(640)
    return lambda: get_daily_hedging_attribution(weights, returns, prices, holding, index_map, lookthru)


def yieldpath_row():
    from _market import realistic_market
    from bench_yieldpath import fetch, holding, serve
    from corvane.analysis.yieldpath import yieldpath as yp

    market = realistic_market(1600)
    bonds = list(market.tables["bonds"]["order_book_id"])
    client, bond_data = yp.tivorac, yp.bond_data

    def prepared(n_bonds, n_days):
        yp.tivorac, yp.bond_data = client, bond_data
        weights = holding(bonds, n_bonds, n_days)
        answers = fetch(weights)
        serve(answers)
        panel, curve, changes = yp.chinabond_data_preprocessing(bonds[:n_bonds], weights.index[0],
                                                                answers.shifted_end)
        return lambda: yp.calc_attribution_terms(panel, curve, changes)
    prepared(20, 10)()
    assert len(bonds) == 1611
    return prepared(len(bonds), 250)


def bond_daily_row():
    import logging

    from bench_bond_daily import collected, market
    from corvane.analysis.bond_factor import attribution as bf

    logging.getLogger("corvane").setLevel(logging.ERROR)
    m = market(100)
    memo = bf.CashFlowBuilder.cash_flow_cache
    bf.calc_daily_attribution_terms(**collected(m, 10, 5))
    inputs = collected(m, len(m.tables["bonds"]), 258)
    assert len(inputs["basic_infos"]) == 111
    memo.clear()
    return lambda: bf.calc_daily_attribution_terms(**inputs)


ROWS = {
    "loadwise": ("loadwise_attribution, 49 factors x 4,000 days", loadwise_row),
    "exposure": ("factor_equity_daily_attribution, 300 stocks x 1,000 days", exposure_row),
    "sectorsplit": ("calc_sectorsplit_attribution, 30 classes x 4,000 days", sectorsplit_row),
    "hedging": ("hedging attribution, 300 stocks x 640 days", lambda: hedging_row(False)),
    "hedging-lookthru": ("  with look-through", lambda: hedging_row(True)),
    "yieldpath": ("calc_attribution_terms, 1,611 bonds x 250 days", yieldpath_row),
    "bond-daily": ("calc_daily_attribution_terms, 111 bonds x 258 days", bond_daily_row),
}
WAYS = ("tracemalloc", "resident")
ROW = "%-57s %-14s %-14s %10s | %-18s %-18s %10s%s"


def child(name, way):
    from _timing import peak_memory, resident_rise

    call = ROWS[name][1]()
    print("RESULT " + json.dumps((peak_memory if way == "tracemalloc" else resident_rise)(call)), flush=True)


# ---------------------------------------------------------------- the parent

def measure(name, way, folder):
    env = dict(os.environ, **{ENV: folder})
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name, way], env=env,
                         capture_output=True, text=True)
    lines = [line for line in out.stdout.splitlines() if line.startswith("RESULT ")]
    if out.returncode != 0 or not lines:
        raise SystemExit("%s (%s, %s) child failed:\n%s\n%s"
                         % (name, way, folder or "this build", out.stdout[-2000:], out.stderr[-4000:]))
    return json.loads(lines[-1][len("RESULT "):])


def figure(values):
    """Highest of the rounds in MiB, with the range where the rounds differ by 0.1 MiB or more."""
    if any(v is None for v in values):
        return "n/a"
    high, low = max(values) / MiB, min(values) / MiB
    return "%.1f" % high if high - low < 0.1 else "%.1f (%.1f-%.1f)" % (high, low, high)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="fresh child processes per build and way")
    parser.add_argument("--before", help="folder holding an earlier build's corvane package tree")
    parser.add_argument("--only", choices=sorted(ROWS), nargs="+", help="these rows only")
    args = parser.parse_args()
    names = args.only or list(ROWS)
    sides = [("now", "")] + ([("before", os.path.abspath(args.before))] if args.before else [])
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    print("peak memory of one call, each figure from a fresh process; %d rounds per build and way; %d of %d cores "
          "usable%s" % (args.rounds, cores, os.cpu_count(), "; before: " + sides[1][1] if args.before else ""))
    print("MiB, the highest of the rounds (range over the rounds)\n")
    if args.before:
        print("%-57s %-40s | %s" % ("", "tracemalloc", "resident"))
        print(ROW % ("", "before", "now", "now/before", "before", "now", "now/before", ""))
    else:
        print("%-57s %-16s %s" % ("", "tracemalloc", "resident"))
    for name in names:
        found = {(side, way): [] for side, _ in sides for way in WAYS}
        for r in range(args.rounds):
            for side, folder in (sides if r % 2 == 0 else sides[::-1]):
                for way in WAYS:
                    found[side, way].append(measure(name, way, folder))
        label = ROWS[name][0]
        if not args.before:
            print("%-57s %-16s %s" % (label, figure(found["now", "tracemalloc"]), figure(found["now", "resident"])),
                  flush=True)
            continue
        cells, moves = [], []
        for way in WAYS:
            before, now = found["before", way], found["now", way]
            if None in before or None in now:
                cells += [figure(before), figure(now), "n/a"]
                continue
            ratio = max(now) / max(before) if max(before) else float("inf")
            cells += [figure(before), figure(now), "%.2fx" % ratio]
            moves.append(ratio)
        # the two ways disagreeing: one grew by more than 10%, the other shrank by more than 10%
        apart = len(moves) == 2 and (moves[0] - 1) * (moves[1] - 1) < 0 and min(abs(m - 1) for m in moves) > 0.1
        print(ROW % tuple([label] + cells + ["  ways disagree" if apart else ""]), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
