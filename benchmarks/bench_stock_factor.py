"""Stock factor attribution: native modules next to a pandas formulation of the same work.

    python benchmarks/bench_stock_factor.py [--part exposure|loadwise|index|store ...] [--repeat N]
                                            [--before FOLDER [--rounds N]]

Every comparison takes the calls of both sides in turn, round after round, in one process,
and prints the ratio of the best times with its range over the rounds. With --before, a
folder holding an earlier build's corvane package tree, the parts run in child processes of
this build and of the earlier one in turn, and each row gives both builds' best times, the
lean formulation's, and the speed-up of this build over the earlier one with its spread.

* exposure: ``factor_equity_daily_attribution``, 300 stocks x 250 days x 49 factors, both
  roads fed one prebuilt exposure answer (and a dictionary calendar); peak memory
  (tracemalloc and the resident-set rise), then sizes up to 1,000 x 750 and the growth in
  stocks and in days (300 stocks x 63, 250 and 1,000 days: at 1,000 days the exposure table,
  about 110 MB, outgrows the caches), the days again with the answer built column by column
  as the data client builds it (its values column after column in memory). Target 6x. With
  --before, the growth in days of both builds and of the lean formulation from their best
  times over the rounds.
* loadwise: ``loadwise_attribution`` over 250, 1,000 and 4,000 days x 49 factors, three sides
  with risk and default linking, the two exposure tables on different dates and column sets;
  peak memory; the growth exponent in days of both sides. Target 5x at every size, the native
  exponent no higher than the lean one's. Then the part of the native call that no factor
  costs, and its growth: the call on all 49 factors and on every other one, in turn, extended
  in a straight line to no factor (what a faster kernel could not take away).
* index: ``_get_stock_index_factor_and_rtn_impl`` for "000300.XSHG" on the realistic market
  with caching off; the data client, the calendar and the benchmark services (constituent
  weights and virtual holdings) answer from memory, the same answers to both sides;
  62/125/250 days, peak memory, growth. Target 4x.
* store: ``get_stock_index_factor_and_rtn`` on the document-store test server, cold (empty
  collection) and warm (all stored), split into data access, the benchmark services,
  computation, document build/rebuild and store; 62/125/250 days.

The pandas side is what a pandas expert would write from the same description: whole-table
operations, one join, group-bys; no row-wise look-ups.
"""
import argparse
import functools
import os
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from _before import compare_builds, record, report_results, use_build_of_environment  # noqa: E402

use_build_of_environment()

import tivorac  # noqa: E402
from _timing import (Ledger, growth_exponent, peak_memory, resident_rise, rounds_alternating,  # noqa: E402
                     settle_allocator, spread_row)
from corvane.utils import debug  # noqa: E402
from corvane.analysis.stock_factor.namesets import COUNTRY_FACTORS, INDUSTRY_FACTORS, STYLE_FACTORS  # noqa: E402

STYLES = sorted(STYLE_FACTORS)
INDUSTRIES = sorted(INDUSTRY_FACTORS)
COLUMNS = STYLES + ["comovement"] + INDUSTRIES


# ---------------------------------------------------------------- daily exposure

def pandas_exposure(stock_weights, stock_returns, dates, model):
    """The daily exposure computation written with pandas and NumPy: the exposure rows moved to
    their earning day, one as-of look-up of the holding's (stock, day) keys among the exposure
    rows' sorted (stock, day) keys (the stock's latest row on or before the day: the forward
    fill), the rows gathered by position and summed per date over date-sorted segments."""
    debug.assert_index_equal(stock_weights.index, stock_returns.index, check_names=False)
    index = stock_weights.index.remove_unused_levels()
    start = pd.Timestamp(tivorac.get_previous_trading_date(dates[0]))
    end = pd.Timestamp(tivorac.get_previous_trading_date(dates[-1]))
    tm = tivorac.get_tiltmap(list(index.levels[1]), start, end, model=model)
    factors = list(tm.columns)
    values = tm.to_numpy(float)
    exposure_days = tm.index.get_level_values("date")
    days = exposure_days.unique().sort_values()
    moved = pd.DatetimeIndex([pd.Timestamp(tivorac.get_next_trading_date(d)) for d in days])
    row_day = moved[days.get_indexer(exposure_days)]
    held_day, held_stock = index.get_level_values(0), index.get_level_values(1)

    # (stock, day) as one sortable integer on a common day axis and stock numbering
    axis = moved.union(held_day.unique())
    stock_codes, _ = pd.factorize(np.concatenate([tm.index.get_level_values("order_book_id").to_numpy(object),
                                                  held_stock.to_numpy(object)]))
    e_key = stock_codes[:len(tm)] * len(axis) + axis.get_indexer(row_day)
    h_key = stock_codes[len(tm):] * len(axis) + axis.get_indexer(held_day)
    order = np.argsort(e_key, kind="stable")
    sorted_keys = e_key[order]
    if np.isnan(values).any():
        # a missing cell takes the stock's last earlier value, as a missing row does
        filled = pd.DataFrame(values[order]).groupby(sorted_keys // len(axis)).ffill().to_numpy()
        values = np.empty_like(values)
        values[order] = filled
    j = np.searchsorted(sorted_keys, h_key, "right") - 1
    found = (j >= 0) & (sorted_keys[np.maximum(j, 0)] // len(axis) == h_key // len(axis))
    exact = found & (sorted_keys[np.maximum(j, 0)] == h_key)
    x = np.nan_to_num(values)[order[np.maximum(j, 0)]]
    x[~found] = 0.0

    # per-date segments of the holding's rows taken in date order
    by_date = np.argsort(held_day.asi8, kind="stable")
    x, exact = x[by_date], exact[by_date]
    w = stock_weights.to_numpy(float)[by_date]
    r = stock_returns.to_numpy(float)[by_date]
    held_days, first = np.unique(held_day.asi8[by_date], return_index=True)
    held_days = pd.DatetimeIndex(held_days)
    with np.errstate(invalid="ignore", divide="ignore"):
        norm = np.nan_to_num(w / np.repeat(np.add.reduceat(w, first), np.diff(np.append(first, len(w)))))
    w0, wr = np.nan_to_num(w), np.nan_to_num(w * r)
    industries = [c for c in factors if c not in STYLE_FACTORS and c not in COUNTRY_FACTORS]
    ind = [factors.index(c) for c in industries]

    def per_date(products):
        return np.add.reduceat(products, first, axis=0) if len(first) else np.zeros((0, products.shape[1]))
    weighted = per_date(x * w0[:, None])
    normalized = per_date(x * norm[:, None])
    own_day = per_date(np.where(exact[:, None], x[:, ind], 0.0) * wr[:, None])
    # the exposure days without a held stock sum to zero; requested days take the latest
    # earlier day's sums
    total = axis.union(pd.DatetimeIndex(dates))
    both = pd.DataFrame(np.hstack([weighted, normalized]), index=held_days).reindex(axis, fill_value=0.0)
    both = both.reindex(total).ffill().reindex(dates).to_numpy()
    k = len(factors)
    exposure = pd.DataFrame(both[:, :k], index=dates, columns=factors)
    norm_exposure = pd.DataFrame(both[:, k:], index=dates, columns=factors)
    industry_exposure = exposure[industries]
    with np.errstate(divide="ignore", invalid="ignore"):
        quotient = pd.DataFrame(own_day, index=held_days).reindex(dates).to_numpy() / industry_exposure.to_numpy()
    industry_returns = pd.DataFrame(np.where(np.isnan(quotient), 0.0, quotient), index=dates, columns=industries)
    for frame in (exposure, norm_exposure, industry_exposure, industry_returns):
        frame.index.name = "date"
    return {"exposure": exposure, "normalized_exposure": norm_exposure,
            "industry_exposure": industry_exposure, "industry_returns": industry_returns}


def exposure_inputs(n_stocks, n_days, seed=11, by_columns=False):
    """Weights, returns and dates of a holding, and the patched client serving one answer (with
    `by_columns`, built column by column as the data client builds it: its values then lie
    column after column in memory)."""
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2021-01-04", periods=n_days + 1)
    ids = ["%06d.XSHE" % (i + 1) for i in range(n_stocks)]
    index = pd.MultiIndex.from_product([ids, days[:-1]], names=["order_book_id", "date"])
    values = np.zeros((len(index), len(COLUMNS)))
    values[:, :len(STYLES)] = rng.standard_normal((len(index), len(STYLES)))
    values[:, len(STYLES)] = 1.0
    industry = np.repeat(rng.integers(0, len(INDUSTRIES), n_stocks), n_days)
    values[np.arange(len(index)), len(STYLES) + 1 + industry] = 1.0
    answer = pd.DataFrame(values, index=index, columns=COLUMNS)
    if by_columns:
        answer = pd.DataFrame({c: values[:, k] for k, c in enumerate(COLUMNS)}, index=index)
    dates = pd.DatetimeIndex(days[1:], name="date")
    held = pd.MultiIndex.from_product([dates, ids], names=["date", "order_book_id"])
    weights = pd.Series(rng.dirichlet(np.ones(n_stocks), n_days).ravel(), index=held)
    returns = pd.Series(rng.normal(0, 0.02, len(held)), index=held)
    previous = dict(zip(days[1:], days[:-1]))
    following = dict(zip(days[:-1], days[1:]))
    client = {"get_tiltmap": lambda ids, start, end, model: answer,
              "get_previous_trading_date": lambda d: previous[pd.Timestamp(d)],
              "get_next_trading_date": lambda d: following[pd.Timestamp(d)]}
    return weights, returns, dates, client


def compare(label, calls, repeat, target=None, memory=False):
    """Interleaved rounds of the native call and the lean formulation; prints the ratio of the
    best times and its range over the rounds (and with `memory` the peak memory line, the
    resident-set rise recorded for --before). Best times of both."""
    times = rounds_alternating(calls, repeat)
    spread_row(label, times[0], times[1], target)
    record(label, times[0], times[1], memory_line(calls) if memory else None)
    return [min(t) for t in times]


def memory_line(calls):
    """Peak memory of one call of each side (tracemalloc; resident-set rise); the rises."""
    traced = [peak_memory(fn) for fn in calls]
    resident = [resident_rise(fn) or 0 for fn in calls]
    print("    peak memory: tracemalloc native %.1f MiB, lean %.1f MiB; resident rise native %.1f MiB, lean %.1f MiB"
          % (traced[0] / 2 ** 20, traced[1] / 2 ** 20, resident[0] / 2 ** 20, resident[1] / 2 ** 20))
    return resident


# (stocks, days, answer built by columns)
EXPOSURE_SIZES = [(300, 250, False), (100, 250, False), (300, 63, False), (300, 1000, False), (1000, 250, False),
                  (1000, 750, False), (300, 63, True), (300, 250, True), (300, 1000, True)]
EXPOSURE_GROWTH = {"stocks": [(100, 250, False), (300, 250, False), (1000, 250, False)],
                   "days": [(300, 63, False), (300, 250, False), (300, 1000, False)],
                   "days, answer by columns": [(300, 63, True), (300, 250, True), (300, 1000, True)]}
EXPOSURE_MEMORY = [(300, 250, False), (300, 1000, False), (1000, 750, False), (300, 1000, True)]


def exposure_label(n_stocks, n_days, by_columns):
    return "  %d stocks x %d days x 49 factors%s" % (n_stocks, n_days, ", by columns" if by_columns else "")


def exposure_growth_of_builds(found):
    """--before: the growth in days of each build and of the lean formulation, from the best
    time of each size over the rounds."""
    for axis, sizes in EXPOSURE_GROWTH.items():
        labels = [exposure_label(*size) for size in sizes]
        if axis == "stocks" or not all(label in found["now"][0] for label in labels):
            continue
        days = [size[1] for size in sizes]
        best = {side: [min(min(run[label]["native"]) for run in found[side]) for label in labels] for side in found}
        lean = [min(min(run[label]["lean"]) for side in found.values() for run in side) for label in labels]
        print("  growth in %s %s: exponent before %.2f, now %.2f, lean %.2f"
              % (axis, days, growth_exponent(days, best["before"]), growth_exponent(days, best["now"]),
                 growth_exponent(days, lean)))


def bench_exposure(repeat):
    from corvane.analysis.stock_factor.tiltmap import factor_equity_daily_attribution

    print("factor_equity_daily_attribution: one prebuilt exposure answer for both roads")
    saved = {name: getattr(tivorac, name) for name in ("get_tiltmap", "get_previous_trading_date",
                                                       "get_next_trading_date")}
    try:
        times = {}
        for size in EXPOSURE_SIZES:
            weights, returns, dates, client = exposure_inputs(size[0], size[1], by_columns=size[2])
            for name, fn in client.items():
                setattr(tivorac, name, fn)
            calls = [lambda: factor_equity_daily_attribution(weights, returns, dates, "v1"),
                     lambda: pandas_exposure(weights, returns, dates, "v1")]
            got, want = calls[0](), calls[1]()
            for key in want:
                np.testing.assert_allclose(got[key].values, want[key].values, rtol=1e-9, atol=1e-12)
            times[size] = compare(exposure_label(*size), calls, repeat, 6.0 if size == (300, 250, False) else None,
                                  memory=size in EXPOSURE_MEMORY)
        for axis, sizes in EXPOSURE_GROWTH.items():
            units = [s[0] if axis == "stocks" else s[1] for s in sizes]
            print("  growth in %s %s: native exponent %.2f, lean %.2f"
                  % (axis, units, growth_exponent(units, [times[s][0] for s in sizes]),
                     growth_exponent(units, [times[s][1] for s in sizes])))
    finally:
        for name, fn in saved.items():
            setattr(tivorac, name, fn)


# ---------------------------------------------------------------- multi-period attribution

def lean_loadwise(p_tiltmap, b_tiltmap, p_stock, b_stock, p_total, b_total, factor_returns, linking_coef):
    """The multi-period attribution in whole-table pandas and NumPy: both exposure tables
    reindexed to the union of their dates with forward fill, multiplied by the factor returns
    as one array product (three sides at once), the specific return the stock return less the
    row sums, each risk term the covariance of its column with the side's reference return over
    the side's total deviation (one matrix product per side), the linked return a
    coefficient-weighted column sum."""
    dates = p_tiltmap.index.union(b_tiltmap.index)
    p = p_tiltmap.reindex(dates).ffill().fillna(0.0)
    b = b_tiltmap.reindex(dates).ffill().fillna(0.0)
    p_mean, b_mean = p.mean(), b.mean()
    fr = factor_returns.reindex(dates).fillna(0.0)
    factors = fr.columns
    pe = p.reindex(columns=factors, fill_value=0.0).to_numpy()
    be = b.reindex(columns=factors, fill_value=0.0).to_numpy()
    stock = np.stack([s.reindex(dates, fill_value=0.0).to_numpy(float) for s in (p_stock, b_stock)])
    total = np.stack([s.reindex(dates, fill_value=0.0).to_numpy(float) for s in (p_total, b_total)])
    stock, total = np.vstack([stock, stock[:1] - stock[1:]]), np.vstack([total, total[:1] - total[1:]])
    cells = np.stack([pe, be, pe - be]) * fr.to_numpy()
    terms = np.concatenate([cells, (stock - cells.sum(axis=2))[:, :, None], (total - stock)[:, :, None]], axis=2)
    reference = np.stack([total[0], stock[1], stock[2]])
    n = len(dates)
    with np.errstate(invalid="ignore", divide="ignore"):
        deviation = total.std(axis=1, ddof=1) if n > 1 else np.full(3, np.nan)
        centred = reference - reference.mean(axis=1, keepdims=True)
        cov = (np.swapaxes(terms - terms.mean(axis=1, keepdims=True), 1, 2) @ centred[:, :, None])[:, :, 0] / (n - 1)
        risk = cov / deviation[:, None]
    risk[deviation == 0] = 0.0
    zeros = pd.Series(0.0, index=dates)
    link = np.stack([linking_coef(pd.Series(total[i], index=dates), zeros).reindex(dates).to_numpy() for i in (0, 1)])
    p_ret, b_ret = link[0] @ terms[0], link[1] @ terms[1]
    labels = factors.append(pd.Index(["specific_return", "other"]))

    def with_terms(mean):  # the two term entries appended without a value
        return mean.reindex(mean.index.append(pd.Index(["specific_return", "other"])))
    return {"portfolio_return": pd.Series(p_ret, index=labels), "portfolio_exposure": with_terms(p_mean),
            "benchmark_return": pd.Series(b_ret, index=labels), "benchmark_exposure": with_terms(b_mean),
            "portfolio_risk": pd.Series(risk[0], index=labels), "benchmark_risk": pd.Series(risk[1], index=labels),
            "active_risk": pd.Series(risk[2], index=labels), "active_exposure": with_terms(p_mean - b_mean),
            "active_return": pd.Series(p_ret - b_ret, index=labels)}


def loadwise_inputs(n_days, seed=5):
    """The sides' tables over n_days business days: the portfolio lacks every 37th day, the
    benchmark starts two days later and has no "comovement" column; the factor returns and
    total returns cover every day."""
    rng = np.random.default_rng(seed)
    days = pd.DatetimeIndex(pd.bdate_range("2005-01-03", periods=n_days).to_numpy(), name="date")
    p_days, b_days = days.delete(np.arange(3, n_days, 37)), days[2:]
    b_columns = [c for c in COLUMNS if c != "comovement"]
    p = pd.DataFrame(rng.normal(0, 0.5, (len(p_days), len(COLUMNS))), index=p_days, columns=COLUMNS)
    b = pd.DataFrame(rng.normal(0, 0.5, (len(b_days), len(b_columns))), index=b_days, columns=b_columns)
    fr = pd.DataFrame(rng.normal(0, 0.004, (n_days, len(COLUMNS))), index=days, columns=COLUMNS)
    ps = pd.Series(rng.normal(0, 0.01, len(p_days)), index=p_days)
    bs = pd.Series(rng.normal(0, 0.01, len(b_days)), index=b_days)
    ph = ps.reindex(days, fill_value=0.0) + rng.normal(0, 0.001, n_days)
    bh = bs.reindex(days, fill_value=0.0) + rng.normal(0, 0.001, n_days)
    return (p, b, ps, bs, ph, bh), fr


def bench_loadwise(repeat):
    from corvane.analysis.linking import linking_coef
    from corvane.analysis.stock_factor import loadwise

    print("loadwise_attribution: three sides with risk and default linking, 49 factors")
    saved = loadwise.get_factor_return
    try:
        times, factor_free = {}, {}
        for n_days in (250, 1000, 4000):
            args, fr = loadwise_inputs(n_days)
            loadwise.get_factor_return = lambda start, end, model: fr
            calls = [lambda: loadwise.loadwise_attribution(*args),
                     lambda: lean_loadwise(*args, fr, linking_coef)]
            got, want = calls[0](), calls[1]()
            for key in want:
                np.testing.assert_allclose(got[key].values.astype(float), want[key].values.astype(float),
                                           rtol=1e-9, atol=1e-14)
            times[n_days] = compare("  %d days x 49 factors" % n_days, calls, repeat * 3, 5.0)
            if n_days == 250:
                memory_line(calls)
            factor_free[n_days] = factor_free_time(args, fr, repeat * 3)
        days = sorted(times)
        native, lean = (growth_exponent(days, [times[d][i] for d in days]) for i in (0, 1))
        print("  growth in days %s: native exponent %.2f, lean %.2f  target native <= lean: %s"
              % (days, native, lean, "met" if native <= lean else "MISSED"))
        print("  the native call's part that no factor costs (dates, returns, linking, results): %s ms, "
              "exponent %.2f" % (" / ".join("%.2f" % (factor_free[d] * 1e3) for d in days),
                                 growth_exponent(days, [factor_free[d] for d in days])))
    finally:
        loadwise.get_factor_return = saved


def factor_free_time(args, factor_returns, repeat):
    """The native call's time with its cost per factor taken out: the call on all the factors
    and on every other one, in turn round by round, the best times extended in a straight line
    to no factor. What the call spends on the dates, the returns, the linking and the results,
    which a faster kernel cannot take away."""
    from corvane.analysis.stock_factor import loadwise

    p, b, *returns = args
    kept = list(factor_returns.columns[::2])
    fewer = (p[[c for c in p.columns if c in kept]], b[[c for c in b.columns if c in kept]], *returns)
    kept_returns = factor_returns[kept]

    def call(tables, served):
        loadwise.get_factor_return = lambda start, end, model: served
        return loadwise.loadwise_attribution(*tables)

    t_all, t_few = (min(t) for t in rounds_alternating([lambda: call(args, factor_returns),
                                                         lambda: call(fewer, kept_returns)], repeat))
    n_all, n_few = len(factor_returns.columns), len(kept)
    return t_all - (t_all - t_few) * n_all / (n_all - n_few)


# ---------------------------------------------------------------- benchmark index factor data, caching off

class Replayed:
    """A function answering from memory: each distinct call is made once, for real, and its
    answer kept; later calls with equal arguments get the kept object."""

    def __init__(self, fn):
        self.fn, self.answers = fn, {}

    @staticmethod
    def key(value):
        if isinstance(value, (pd.Index, pd.Series, pd.DataFrame)):
            return id(value) if isinstance(value, (pd.Series, pd.DataFrame)) else ("index", tuple(value))
        if isinstance(value, (list, tuple)):
            return tuple(Replayed.key(v) for v in value)
        return value

    def __call__(self, *args, **kwargs):
        key = (self.key(args), tuple(sorted((k, self.key(v)) for k, v in kwargs.items())))
        if key not in self.answers:
            self.answers[key] = self.fn(*args, **kwargs)
        return self.answers[key]


def bench_index(repeat):
    """_get_stock_index_factor_and_rtn_impl with the cache off, against the same steps with the
    pandas exposure computation; data access and the benchmark services served from memory."""
    from corvane.analysis.stock_factor import benchstore

    start = time.perf_counter()
    tivorac.use_sample_market("realistic")
    print("_get_stock_index_factor_and_rtn_impl, \"000300.XSHG\", caching off, data served from memory "
          "(realistic market built in %.1f s, not counted)" % (time.perf_counter() - start))
    replaced = {name: Replayed(getattr(benchstore, name))
                for name in ("shift1_by_trading_date", "get_benchmark_weights", "prepare_virtual_holding")}
    client = {name: Replayed(getattr(tivorac, name))
              for name in ("get_tiltmap", "get_previous_trading_date", "get_next_trading_date")}
    saved_module = {name: getattr(benchstore, name) for name in replaced}
    saved_client = {name: getattr(tivorac, name) for name in client}
    try:
        for name, fn in replaced.items():
            setattr(benchstore, name, fn)
        for name, fn in client.items():
            setattr(tivorac, name, fn)
        days = pd.DatetimeIndex(tivorac.get_trading_dates("2023-01-03", "2024-01-05"))
        times = {}
        for n_days in (62, 125, 250):
            dates = days[-n_days:]
            calls = [lambda: benchstore._get_stock_index_factor_and_rtn_impl("000300.XSHG", dates, "v1"),
                     lambda: pandas_index_factor("000300.XSHG", dates, "v1")]
            want = calls[1]()  # fills the replayed answers
            for got, expected in zip(calls[0](), want):
                np.testing.assert_allclose(got.values, expected.reindex(columns=got.columns).values,
                                           rtol=1e-9, atol=1e-12)
            times[n_days] = compare("  %d days" % n_days, calls, repeat * 3, 4.0 if n_days == 250 else None)
            if n_days == 250:
                memory_line(calls)
        sizes = sorted(times)
        print("  growth in days %s: native exponent %.2f, lean %.2f"
              % (sizes, growth_exponent(sizes, [times[d][0] for d in sizes]),
                 growth_exponent(sizes, [times[d][1] for d in sizes])))
    finally:
        for name, fn in saved_module.items():
            setattr(benchstore, name, fn)
        for name, fn in saved_client.items():
            setattr(tivorac, name, fn)


# ---------------------------------------------------------------- benchmark factor store

# "data access": the stand-ins' data client, market-data layer and calendar utility, and the
# outside debug checks that every call makes. "services": the benchmark module's constituent
# weights and virtual holdings, the same calls on both roads.
DATA, SERVICES, COMPUTE, STORE = "data access", "services", "computation", "store"


def pandas_store_entry(user_func, store_factory, model):
    """The cached entry written with pandas and Python: documents from the frames' rows and the
    read-back pivoted per field."""
    from corvane.analysis import cache
    from corvane.utils.debug import assert_sequence_equal

    def rows(frame, key):
        columns = list(frame.columns)
        return [[{key: c, "value": v} for c, v in zip(columns, values)] for values in frame.to_numpy().tolist()]

    def wrapper(order_book_id, dates):
        store = cache.benchmark_cache_factory.setdefault("pandas_" + model, store_factory)
        missing = store.missed_period(order_book_id, dates)
        if missing is not None:
            tiltmap, weights, returns = user_func(order_book_id, missing)
            docs = {}
            for day, elements in zip(weights.index.to_pydatetime(), rows(weights, "factor")):
                docs[day] = {"date": day, "order_book_id": order_book_id, "industry": elements}
            for day, elements in zip(returns.index.to_pydatetime(), rows(returns, "industry")):
                docs[day]["returns"] = elements
            for day, elements in zip(tiltmap.index.to_pydatetime(), rows(tiltmap, "factor")):
                docs[day]["factors"] = elements
            store.multi_save([docs[d] for d in sorted(docs)])
        lists = {"industry": [], "returns": [], "factors": []}
        for doc in store.get_period_data(order_book_id, dates):
            for field, items in lists.items():
                for element in doc[field]:
                    element["date"] = doc["date"]
                items.extend(doc[field])
        factors = pd.DataFrame(lists["factors"]).pivot(index="date", columns="factor", values="value").ffill()
        weights = pd.DataFrame(lists["industry"]).pivot(index="date", columns="factor", values="value").ffill()
        returns = pd.DataFrame(lists["returns"]).pivot(index="date", columns="industry", values="value").fillna(0.0)
        for frame in (factors, weights, returns):
            assert_sequence_equal(frame.index, dates, check_type=False)
        return factors, weights, returns
    return wrapper


def pandas_index_factor(order_book_id, dates, model):
    """The index computation with the pandas exposure computation in place of the native one
    (the benchmark services for weights and virtual holdings are the same calls)."""
    from corvane.analysis.stock_factor import benchstore

    weights = benchstore.get_benchmark_weights("index", order_book_id,
                                               benchstore.shift1_by_trading_date(dates, right=False))
    holdings = benchstore.prepare_virtual_holding(weights)
    w = holdings["weight"].xs("stock", level=2)
    r = holdings["return"].xs("stock", level=2)
    result = pandas_exposure(w, r, dates, model)
    tiltmap = result["exposure"]
    tiltmap["comovement"] = tiltmap["comovement"].round(1)
    return tiltmap, result["industry_exposure"], result["industry_returns"]


def bench_store(repeat):
    from mongo_server import MongoTestServer

    from corvane.analysis import cache
    from corvane.analysis.stock_factor import benchstore
    from corvane.marketdata import calendar_data, daily_return_data, index_weight_data, instruments_data
    from corvane.utils import debug, pandas_util

    ledger = Ledger()
    for module in (tivorac, calendar_data, daily_return_data, index_weight_data, instruments_data, pandas_util, debug):
        for name, value in list(vars(module).items()):
            if callable(value) and not name.startswith("_") and getattr(value, "__module__", "").startswith(
                    ("tivorac", "corvane.marketdata", "corvane.utils")) and not isinstance(value, type):
                setattr(module, name, ledger.wrap(value, DATA))
    for name in ("missed_period", "multi_save", "get_period_data"):
        setattr(cache.BenchmarkDateSeriesCache, name, ledger.wrap(getattr(cache.BenchmarkDateSeriesCache, name), STORE))

    start = time.perf_counter()
    tivorac.use_sample_market("realistic")
    print("get_stock_index_factor_and_rtn, \"000300.XSHG\" (realistic market built in %.1f s, not counted)"
          % (time.perf_counter() - start))
    # The system modules bound the utilities at import; rebind the timed ones.
    for module_name in ("corvane.analysis.benchmark", "corvane.analysis.bookyield",
                        "corvane.analysis.stock_factor.tiltmap", "corvane.analysis.stock_factor.benchstore"):
        module = sys.modules[module_name]
        for name in dir(module):
            for source in (pandas_util, debug):
                if name in vars(source) and callable(getattr(module, name)):
                    setattr(module, name, getattr(source, name))

    for name in ("get_benchmark_weights", "prepare_virtual_holding"):
        setattr(benchstore, name, ledger.wrap(getattr(benchstore, name), SERVICES))
    native_impl = ledger.wrap(functools.partial(benchstore._get_stock_index_factor_and_rtn_impl, model="v1"), COMPUTE)
    native = benchstore.mongodb_cache_decorator(native_impl, "v1")
    pandas_impl = ledger.wrap(functools.partial(pandas_index_factor, model="v1"), COMPUTE)
    reference = pandas_store_entry(pandas_impl, benchstore._construct_store, "v1")
    days = pd.DatetimeIndex(tivorac.get_trading_dates("2023-01-03", "2024-01-05"))

    with MongoTestServer(os.environ.get("CORVANE_TEST_MONGO_BACKEND", "auto")) as server:
        print("  document store: the %s test server" % server.backend)
        cache.configure(database=server.client["corvane_bench"])
        collection = server.client["corvane_bench"]["benchmark_factor"]
        shares = {}
        try:
            for entry in (native, reference):  # the market's lazily built tables
                collection.delete_many({})
                entry("000300.XSHG", days[-5:])
            for n_days in (250, 125, 62):
                dates = days[-n_days:]
                for label, entry in (("native", native), ("pandas", reference)):
                    for phase in ("cold", "warm"):
                        best = None
                        for _ in range(repeat):
                            if phase == "cold":
                                collection.delete_many({})
                            elif collection.count_documents({}) < n_days:
                                entry("000300.XSHG", dates)
                            ledger.exclusive.clear()
                            t0 = time.perf_counter()
                            entry("000300.XSHG", dates)
                            wall = time.perf_counter() - t0
                            if best is None or wall < best[0]:
                                best = (wall, dict(ledger.exclusive))
                        wall, split = best
                        build = wall - sum(split.values())
                        own = split.get(COMPUTE, 0.0) + build
                        print("  %3d days %-6s %-4s wall %6.3f s | data %5.3f  services %5.3f  computation %5.3f  "
                              "documents %5.3f  store %5.3f | own %5.3f s"
                              % (n_days, label, phase, wall, split.get(DATA, 0.0), split.get(SERVICES, 0.0),
                                 split.get(COMPUTE, 0.0), build, split.get(STORE, 0.0), own))
                        shares[(n_days, label, phase)] = (own, own + split.get(SERVICES, 0.0))
                for phase in ("cold", "warm"):
                    (n_own, n_sys), (p_own, p_sys) = shares[(n_days, "native", phase)], shares[(n_days, "pandas", phase)]
                    print("      %s: the module's own share %.1fx%s; with the shared services %.1fx"
                          % (phase, p_own / n_own, ("  target >= 5.0x: %s" % ("met" if p_own / n_own >= 5 else "MISSED"))
                             if n_days == 250 else "", p_sys / n_sys))
            dates = days[-250:]
            for label, entry in (("native", native), ("pandas", reference)):
                collection.delete_many({})
                print("  peak memory, %s cold, 250 days: %.1f MiB (tracemalloc)"
                      % (label, peak_memory(lambda: entry("000300.XSHG", dates)) / 2 ** 20))
        finally:
            cache.reset()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", nargs="*", default=["exposure", "loadwise", "index", "store"])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--before", help="folder holding an earlier build's corvane package tree: both builds "
                                             "are timed in child processes, in turn")
    parser.add_argument("--rounds", type=int, default=4, help="child processes per build with --before")
    args = parser.parse_args(argv)
    print("machine: %d cores\n" % os.cpu_count())
    # both sides in the allocator's state of a long-running process, whichever parts run
    settle_allocator()
    if args.before:
        parts = [p for p in args.part if p != "store"]
        print("this build against the earlier one in %s, %d child processes each, in turn\n" % (args.before, args.rounds))
        found = compare_builds(os.path.abspath(__file__), ["--part"] + parts + ["--repeat", str(args.repeat)],
                               args.before, args.rounds)
        exposure_growth_of_builds(found)
        return
    for part in args.part:
        {"exposure": bench_exposure, "loadwise": bench_loadwise, "index": bench_index, "store": bench_store}[part](
            args.repeat)
        print()
    report_results()


if __name__ == "__main__":
    main()
