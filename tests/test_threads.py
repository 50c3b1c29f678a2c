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


def _race(work, count=8, interval=1e-6):
    """`work(k)` on `count` threads released together at a very short switch interval; the
    results in thread order (an error in any thread fails the test)."""
    results, errors = [None] * count, []
    start = threading.Barrier(count)

    def worker(k):
        try:
            start.wait()
            results[k] = work(k)
        except BaseException as exc:  # reported below, in the test's thread
            errors.append((k, exc))

    old = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    try:
        threads = [threading.Thread(target=worker, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
    finally:
        sys.setswitchinterval(old)
    assert not errors, errors
    return results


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
        # the GIL handed over as often as possible
        results = _race(lambda k: [jobs[pair[k]]() for _ in range(ROUNDS)], count=len(pair), interval=1e-5)
        for name, got in zip(pair, results):
            assert len(got) == ROUNDS and all(same(r, expected[name]) for r in got), name


# ---------------------------------------------------------------- one builder, many threads


def _plain(answer):
    return {bid: (None if s is None else (list(s.index), list(s.values)), flag) for bid, (s, flag) in answer.items()}


def _memo():
    from corvane.analysis.bond_factor import attribution as bf
    return {key: (None if s is None else (list(s.index), list(s.values)), flag)
            for key, (s, flag) in bf.CashFlowBuilder.cash_flow_cache.items()}


def test_threads_making_a_builders_first_lookups_get_the_single_threaded_schedules():
    # The builder reads each bond's records and vendor schedules on first need: threads racing
    # through those first reads must neither free what another thread's kernel is reading nor
    # leave a torn schedule in the process-wide memo.
    import tivorac
    from corvane.analysis.bond_factor import attribution as bf

    market = tivorac.current_market()
    bonds = list(market.tables["bonds"]["order_book_id"])
    start, end = "2024-01-02", "2024-04-03"
    val = bf._get_china_bond_valuation(bonds, start, end)
    collected = bf.collect_data(bonds, start, end, val)
    basic, gov, spot, exposures, _, days, _, curves = collected
    principal = bf.calc_daily_holding_returns(val)[2]

    def fresh():
        return bf.CashFlowBuilder(bonds, basic, val, days)

    def terms(builder):
        return bf.calc_daily_attribution_terms(basic, val, gov, spot, exposures, builder, days, principal, curves)

    memo = bf.CashFlowBuilder.cash_flow_cache
    dates = list(fresh().bond_information_dict)
    memo.clear()
    one = fresh()
    expected = {day: _plain(one.get_cash_flow_at(day)) for day in dates}
    expected_memo = _memo()
    memo.clear()
    expected_terms = terms(fresh())
    assert expected_memo and any(expected.values())

    for _ in range(3):
        memo.clear()
        shared = fresh()
        answers = _race(lambda k: [_plain(shared.get_cash_flow_at(day)) for day in dates[k % 3:] + dates[:k % 3]])
        for k, got in enumerate(answers):
            order = dates[k % 3:] + dates[:k % 3]
            for day, answer in zip(order, got):
                assert answer == expected[day], (k, day)
        assert _memo() == expected_memo
        # later single-threaded look-ups, through a new builder too, see the same schedules
        assert {day: _plain(fresh().get_cash_flow_at(day)) for day in dates[:5]} == \
               {day: expected[day] for day in dates[:5]}

    memo.clear()
    shared = fresh()
    for got in _race(lambda k: terms(shared), count=4):
        pd.testing.assert_frame_equal(got, expected_terms, check_exact=True)


def test_threads_reading_one_unread_day_get_the_one_table_the_mapping_keeps():
    import tivorac
    from corvane.analysis.bond_factor import attribution as bf

    market = tivorac.current_market()
    bonds = list(market.tables["bonds"]["order_book_id"])
    val = bf._get_china_bond_valuation(bonds, "2024-01-02", "2024-04-03")
    basic, _, _, _, builder, _, _, _ = bf.collect_data(bonds, "2024-01-02", "2024-04-03", val)
    for day in list(builder.bond_information_dict)[:6]:
        for read in (lambda t: t[day], lambda t: t.get(day), lambda t: t.setdefault(day)):
            fresh = bf.CashFlowBuilder(bonds, basic, val, [day])
            tables = fresh.bond_information_dict
            got = _race(lambda k: read(tables))
            assert all(t is tables[day] for t in got), day
