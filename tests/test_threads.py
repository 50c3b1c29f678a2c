"""Two analyses in two threads at once give exactly the results of running them one after
the other: the native kernels release the GIL and share no state between calls."""
import sys
import threading

import numpy as np
import pandas as pd

from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.classification import classify_by_asset_type
from corvane.analysis.context import analysis_context
from corvane.analysis.linking import linking_coef
from corvane.analysis.sectorsplit import bhb_attribution, calc_sectorsplit_attribution

from malformed._child import same  # exact equality of nested results, NaN equal to NaN
from malformed.tables import sample_holding, sector_frames, trading_days

ROUNDS = 3


def brinson(weights, analysis_id):
    with analysis_context.analysis(analysis_id, discard=True):
        return brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"}, standard="sws")


def sector_work(frames, holding):
    """Allocation and selection on a large grid, linking and classing: no data client."""
    kp = linking_coef(frames[4], frames[4] * 0)
    return (calc_sectorsplit_attribution(*frames), bhb_attribution(*frames[:4], kp, frames[5]),
            classify_by_asset_type(*holding))


def test_two_analyses_in_two_threads_give_the_sequential_results():
    rng = np.random.default_rng(17)
    frames = sector_frames(rng, 3000, ["c%03d" % i for i in range(60)])
    days = trading_days(count=20)
    holding = sample_holding(rng, days[:10], per_type=3) + (days[:10],)
    weights_a, weights_b = (sample_holding(rng, days, per_type=12, types=("stock", "cash"))[0] for _ in range(2))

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
