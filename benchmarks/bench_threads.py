"""Two analyses in two threads: speed-up over running them one after the other.

    taskset -c 0,1 python benchmarks/bench_threads.py [--repeat N]

The native kernels run without the GIL, so two calls in two threads overlap wherever the
work is native. Each figure is (time of two calls in a row) / (time of the same two calls
in two threads at once), best of N; 2.0 is the most two cores can give. The threads are two
long-lived workers, as a host's thread pool keeps them; the figure for threads started anew
for each round is printed beside it (a new thread's first large allocations and page faults
weigh on it).

* calc_sectorsplit_attribution at 20,000 dates x 200 classes (target >= 1.7x on 2 cores);
* brinson_analysis of the report's sample portfolio (300 stocks, 10 bonds and cash over the
  250 days of the realistic sample market), each thread its own analysis (reported: much of
  its time is pandas and stand-in data access, which hold the GIL).
"""
import argparse
import os
import sys
import threading
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))

import tivorac  # noqa: E402
from corvane.analysis.brinson.analysis import brinson_analysis  # noqa: E402
from corvane.analysis.context import analysis_context  # noqa: E402
from corvane.analysis.sectorsplit import calc_sectorsplit_attribution  # noqa: E402
from sections.common import sample_portfolio  # noqa: E402


def sector_frames(dates, classes, seed):
    rng = np.random.default_rng(seed)
    index = pd.date_range("1960-01-01", periods=dates, freq="D")
    columns = ["class%03d" % i for i in range(classes)]

    def frame(scale):
        return pd.DataFrame(rng.uniform(0.0, scale, (dates, classes)), index=index, columns=columns)

    link = pd.Series(rng.uniform(0.9, 1.1, dates), index=index)
    return frame(0.05), frame(0.02), frame(0.05), frame(0.02), link, link * 1.01


def brinson(weights, analysis_id):
    with analysis_context.analysis(analysis_id, discard=True):
        return brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"}, standard="sws")


def in_a_row(jobs):
    start = time.perf_counter()
    for job in jobs:
        job()
    return time.perf_counter() - start


def in_threads(jobs):
    barrier = threading.Barrier(len(jobs) + 1)

    def run(job):
        barrier.wait()
        job()

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start


class Workers:
    """Two long-lived worker threads, as a host's thread pool keeps them: each round hands
    every worker one job and waits until all are done."""

    def __init__(self, n):
        self.start_gate = threading.Barrier(n + 1)
        self.done_gate = threading.Barrier(n + 1)
        self.jobs = [None] * n
        self.threads = [threading.Thread(target=self._serve, args=(i,), daemon=True) for i in range(n)]
        for t in self.threads:
            t.start()

    def _serve(self, i):
        while True:
            self.start_gate.wait()
            job = self.jobs[i]
            if job is None:
                return
            job()
            self.done_gate.wait()

    def run(self, jobs):
        self.jobs[:] = jobs
        start = time.perf_counter()
        self.start_gate.wait()
        self.done_gate.wait()
        return time.perf_counter() - start

    def close(self):
        self.jobs[:] = [None] * len(self.jobs)
        self.start_gate.wait()
        for t in self.threads:
            t.join()


def speed_up(label, jobs, repeat, target=None):
    for job in jobs:  # warm caches and lazy imports
        job()
    workers = Workers(len(jobs))
    workers.run(jobs)  # the workers' first round warms their own allocator arenas
    sequential = min(in_a_row(jobs) for _ in range(repeat))
    pooled = min(workers.run(jobs) for _ in range(repeat))
    fresh = min(in_threads(jobs) for _ in range(repeat))
    workers.close()
    ratio = sequential / pooled
    goal = "" if target is None else ("  target >= %.1fx: %s" % (target, "met" if ratio >= target else "MISSED"))
    print("%s\n    in a row %8.1f ms   worker threads %8.1f ms: %4.2fx%s\n"
          "    (new threads started for the round: %8.1f ms: %4.2fx)"
          % (label, sequential * 1e3, pooled * 1e3, ratio, goal, fresh * 1e3, sequential / fresh))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("cores available to this process: %d" % cores)

    a, b = sector_frames(20_000, 200, 1), sector_frames(20_000, 200, 2)
    speed_up("calc_sectorsplit_attribution, 20,000 x 200",
             [lambda: calc_sectorsplit_attribution(*a), lambda: calc_sectorsplit_attribution(*b)],
             args.repeat, target=1.7)

    tivorac.use_sample_market("realistic")
    w1, w2 = sample_portfolio(3, n_stocks=300, n_bonds=10), sample_portfolio(4, n_stocks=300, n_bonds=10)
    speed_up("brinson_analysis, 300 stocks + 10 bonds x 250 days (reported)",
             [lambda: brinson(w1, "first"), lambda: brinson(w2, "second")], max(2, args.repeat // 2))


if __name__ == "__main__":
    main()
