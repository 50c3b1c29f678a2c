"""Two analyses in two threads at once give exactly the results of running them one after
the other: the native kernels release the GIL and share no state between calls."""
import math
import sys
import threading

import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.classification import classify_by_asset_type
from corvane.analysis.context import analysis_context
from corvane.analysis.linking import linking_coef
from corvane.analysis.sectorsplit import bhb_attribution, calc_sectorsplit_attribution

from malformed.tables import sample_holding, trading_days

ROUNDS = 3


def portfolio(seed):
    """Weights of the index constituents and cash of the small market over 20 days."""
    market = tivorac.current_market()
    rng = np.random.default_rng(seed)
    days = trading_days("2024-01-02", 20)
    stocks = list(market.tables["index_weights"].query("index_id == '000300.XSHG'")["order_book_id"].unique())
    ids, types = stocks + ["CNY"], ["stock"] * len(stocks) + ["cash"]
    w = np.hstack([0.9 * rng.dirichlet(np.ones(len(stocks)), len(days)), np.full((len(days), 1), 0.1)])
    index = pd.MultiIndex.from_arrays([np.repeat(days, len(ids)), np.tile(ids, len(days)), np.tile(types, len(days))],
                                      names=["date", "order_book_id", "asset_type"])
    return pd.Series(w.ravel(), index=index, name="weight")


def brinson(weights, analysis_id):
    with analysis_context.analysis(analysis_id, discard=True):
        return brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"}, standard="sws")


def sector_work(frames, holding):
    """Allocation and selection on a large grid, linking and classing: no data client."""
    kp = linking_coef(frames[4], frames[4] * 0)
    return (calc_sectorsplit_attribution(*frames), bhb_attribution(*frames[:4], kp, frames[5]),
            classify_by_asset_type(*holding))


def large_frames(rng, dates=3000, classes=60):
    index = pd.date_range("2000-01-03", periods=dates, freq="D")
    columns = ["c%03d" % i for i in range(classes)]

    def frame(scale):
        return pd.DataFrame(rng.uniform(0, scale, (dates, classes)), index=index, columns=columns)

    link = pd.Series(rng.uniform(0.9, 1.1, dates), index=index)
    return frame(0.05), frame(0.02), frame(0.05), frame(0.02), link, link * 1.01


def same(a, b):
    """Exact equality of nested results (NaN equal to NaN)."""
    if isinstance(a, (pd.DataFrame, pd.Series)):
        return type(a) is type(b) and a.equals(b) and a.index.equals(b.index)
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b


def test_two_analyses_in_two_threads_give_the_sequential_results():
    rng = np.random.default_rng(17)
    frames = large_frames(rng)
    days = trading_days(count=10)
    holding = sample_holding(rng, days, per_type=3) + (days,)
    weights_a, weights_b = portfolio(1), portfolio(2)

    expected = {"a": brinson(weights_a, "a"), "b": brinson(weights_b, "b"), "sectors": sector_work(frames, holding)}
    jobs = {"a": lambda: brinson(weights_a, "a"), "b": lambda: brinson(weights_b, "b"),
            "sectors": lambda: sector_work(frames, holding)}

    for pair in (("a", "sectors"), ("a", "b")):
        results = {name: [] for name in pair}
        errors = []
        start = threading.Barrier(len(pair))

        def worker(name):
            try:
                start.wait()
                for _ in range(ROUNDS):
                    results[name].append(jobs[name]())
            except BaseException as exc:  # reported below, in the test's thread
                errors.append((name, exc))

        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-5)  # hand the GIL over as often as possible
        try:
            threads = [threading.Thread(target=worker, args=(name,)) for name in pair]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
        finally:
            sys.setswitchinterval(interval)
        assert not errors, errors
        for name in pair:
            assert len(results[name]) == ROUNDS
            assert all(same(r, expected[name]) for r in results[name]), name
