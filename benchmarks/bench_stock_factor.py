"""Stock factor attribution: native modules next to a pandas formulation of the same work.

    python benchmarks/bench_stock_factor.py [--part exposure|loadwise|store ...] [--repeat N]

* exposure: ``factor_equity_daily_attribution``, 300 stocks x 250 days x 49 factors, both
  roads fed one prebuilt exposure answer (and a dictionary calendar); wall time, peak memory
  (tracemalloc and the resident-set rise), then sizes up to 1,000 x 750.
* loadwise: ``loadwise_attribution`` over 250 days x 49 factors, three sides with risk and
  default linking; then 750 and 2,500 days; peak memory.
* store: ``get_stock_index_factor_and_rtn`` for "000300.XSHG" on the realistic market and
  the document-store test server, cold (empty collection) and warm (all stored), split into
  data access, the benchmark services (constituent weights and virtual holdings, the same
  calls on both roads), computation, document build/rebuild and store; 62/125/250 days.

The pandas side is what a pandas expert would write from the same description: whole-table
operations, one join, group-bys; no row-wise look-ups.
"""
import argparse
import functools
import math
import os
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import tivorac  # noqa: E402
from _timing import Ledger, best_time, peak_memory, resident_rise, row  # noqa: E402
from corvane.utils import debug  # noqa: E402
from corvane.analysis.stock_factor.namesets import COUNTRY_FACTORS, INDUSTRY_FACTORS, STYLE_FACTORS  # noqa: E402

STYLES = sorted(STYLE_FACTORS)
INDUSTRIES = sorted(INDUSTRY_FACTORS)
COLUMNS = STYLES + ["comovement"] + INDUSTRIES


# ---------------------------------------------------------------- daily exposure

def pandas_exposure(stock_weights, stock_returns, dates, model):
    """The daily exposure computation written with pandas: one hash merge of the exposure rows
    and the holding on (date, stock) columns, a per-stock forward fill, per-date sums."""
    debug.assert_index_equal(stock_weights.index, stock_returns.index, check_names=False)
    index = stock_weights.index.remove_unused_levels()
    start = pd.Timestamp(tivorac.get_previous_trading_date(dates[0]))
    end = pd.Timestamp(tivorac.get_previous_trading_date(dates[-1]))
    tm = tivorac.get_tiltmap(list(index.levels[1]), start, end, model=model)
    factors = list(tm.columns)
    exposures = tm.reset_index()
    days = pd.DatetimeIndex(exposures["date"].unique()).sort_values()
    moved = pd.Series([pd.Timestamp(tivorac.get_next_trading_date(d)) for d in days], index=days)
    exposures["date"] = exposures["date"].map(moved)
    holding = pd.DataFrame({"date": index.get_level_values(0), "order_book_id": index.get_level_values(1),
                            "_w": stock_weights.values, "_r": stock_returns.values})
    holding["_n"] = holding["_w"] / holding.groupby("date")["_w"].transform("sum")
    joined = exposures.merge(holding, on=["date", "order_book_id"], how="outer").sort_values(
        ["order_book_id", "date"], kind="stable")
    filled = joined.groupby("order_book_id", sort=False)[factors].ffill()
    by_date = joined["date"]
    exposure = filled.mul(joined["_w"], axis=0).groupby(by_date).sum()
    norm_exposure = filled.mul(joined["_n"], axis=0).groupby(by_date).sum()
    total = exposure.index.union(pd.DatetimeIndex(dates))
    exposure = exposure.reindex(total).ffill().reindex(dates)
    norm_exposure = norm_exposure.reindex(total).ffill().reindex(dates)
    industries = [c for c in factors if c not in STYLE_FACTORS and c not in COUNTRY_FACTORS]
    industry_exposure = exposure[industries]
    numerator = joined[industries].mul(joined["_w"] * joined["_r"], axis=0).groupby(by_date).sum()
    quotient = numerator.div(industry_exposure).reindex(dates)
    industry_returns = quotient.mask(industry_exposure == 0, 0.0).fillna(0.0)
    for frame in (exposure, norm_exposure, industry_exposure, industry_returns):
        frame.index.name, frame.columns.name = "date", None
    return {"exposure": exposure, "normalized_exposure": norm_exposure,
            "industry_exposure": industry_exposure, "industry_returns": industry_returns}


def exposure_inputs(n_stocks, n_days, seed=11):
    """Weights, returns and dates of a holding, and the patched client serving one answer."""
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


def bench_exposure(repeat):
    from corvane.analysis.stock_factor.tiltmap import factor_equity_daily_attribution

    print("factor_equity_daily_attribution: one prebuilt exposure answer for both roads")
    saved = {name: getattr(tivorac, name) for name in ("get_tiltmap", "get_previous_trading_date",
                                                       "get_next_trading_date")}
    try:
        times = {}
        for n_stocks, n_days in [(300, 250), (100, 250), (300, 62), (1000, 250), (1000, 750)]:
            weights, returns, dates, client = exposure_inputs(n_stocks, n_days)
            for name, fn in client.items():
                setattr(tivorac, name, fn)
            native = lambda: factor_equity_daily_attribution(weights, returns, dates, "v1")  # noqa: E731
            reference = lambda: pandas_exposure(weights, returns, dates, "v1")  # noqa: E731
            got, want = native(), reference()
            for key in want:
                np.testing.assert_allclose(got[key].values, want[key].values, rtol=1e-9, atol=1e-12)
            t_native = best_time(native, repeat, 1)
            t_pandas = best_time(reference, repeat, 1)
            times[(n_stocks, n_days)] = t_native
            row("  %d stocks x %d days x 49 factors" % (n_stocks, n_days), t_native, t_pandas,
                5.0 if (n_stocks, n_days) == (300, 250) else None)
            if (n_stocks, n_days) in ((300, 250), (1000, 750)):
                m_native, m_pandas = peak_memory(native), peak_memory(reference)
                r_native, r_pandas = (resident_rise(native) or 0), (resident_rise(reference) or 0)
                print("    peak memory: tracemalloc native %.1f MiB, pandas %.1f MiB (%s); resident rise native "
                      "%.1f MiB, pandas %.1f MiB (%s)"
                      % (m_native / 2 ** 20, m_pandas / 2 ** 20, "not above" if m_native <= m_pandas else "ABOVE",
                         r_native / 2 ** 20, r_pandas / 2 ** 20, "not above" if r_native <= r_pandas else "ABOVE"))
        base = 300 * 250
        exponent = math.log(times[(1000, 750)] / times[(300, 250)]) / math.log(1000 * 750 / base)
        print("  growth exponent from 300 x 250 to 1,000 x 750: %.2f (%s)"
              % (exponent, "no worse than linear" if exponent <= 1.1 else "SUPERLINEAR"))
    finally:
        for name, fn in saved.items():
            setattr(tivorac, name, fn)


# ---------------------------------------------------------------- multi-period attribution

def pandas_loadwise(p_tiltmap, b_tiltmap, p_stock, b_stock, p_total, b_total, factor_returns, linking_coef):
    """The multi-period attribution written with pandas (zero-deviation guard on every side)."""
    dates = p_tiltmap.index.union(b_tiltmap.index)
    p = p_tiltmap.reindex(dates).ffill().fillna(0.0)
    b = b_tiltmap.reindex(dates).ffill().fillna(0.0)
    p_mean, b_mean = p.mean(), b.mean()
    fr = factor_returns.reindex(dates).fillna(0)
    p = p.reindex(columns=fr.columns, fill_value=0)
    b = b.reindex(columns=fr.columns, fill_value=0)
    ps, bs = p_stock.reindex(dates, fill_value=0), b_stock.reindex(dates, fill_value=0)
    ph, bh = p_total.reindex(dates, fill_value=0.0), b_total.reindex(dates, fill_value=0.0)
    tables = {}
    for side, x, stock, total in (("p", p, ps, ph), ("b", b, bs, bh), ("a", p - b, ps - bs, ph - bh)):
        terms = x * fr
        daily = terms.sum(axis=1)
        terms["specific_return"] = stock - daily
        terms["other"] = total - stock
        tables[side] = terms

    def risk(terms, reference, total):
        deviation = total.std()
        if deviation == 0:
            return pd.Series(0.0, index=terms.columns)
        n = len(reference)
        cov = terms.sub(terms.mean()).mul(reference - reference.mean(), axis=0).sum() / (n - 1)
        return cov / deviation

    zeros = pd.Series(0.0, index=dates)
    p_link, b_link = linking_coef(ph, zeros), linking_coef(bh, zeros)
    p_ret, b_ret = p_link.dot(tables["p"]), b_link.dot(tables["b"])
    means = {"p": p_mean, "b": b_mean, "a": p_mean - b_mean}
    for m in means.values():
        m["specific_return"] = None
        m["other"] = None
    return {"portfolio_return": p_ret, "portfolio_exposure": means["p"], "benchmark_return": b_ret,
            "benchmark_exposure": means["b"], "portfolio_risk": risk(tables["p"], ph, ph),
            "benchmark_risk": risk(tables["b"], bs, bh), "active_risk": risk(tables["a"], ps - bs, ph - bh),
            "active_exposure": means["a"], "active_return": p_ret - b_ret}


def loadwise_inputs(n_days, seed=5):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2015-01-05", periods=n_days, name="date")
    p = pd.DataFrame(rng.normal(0, 0.5, (n_days, 49)), index=dates, columns=COLUMNS)
    b = pd.DataFrame(rng.normal(0, 0.5, (n_days, 49)), index=dates, columns=COLUMNS)
    fr = pd.DataFrame(rng.normal(0, 0.004, (n_days, 49)), index=dates, columns=COLUMNS)
    ps, bs = (pd.Series(rng.normal(0, 0.01, n_days), index=dates) for _ in range(2))
    ph, bh = ps + rng.normal(0, 0.001, n_days), bs + rng.normal(0, 0.001, n_days)
    return (p, b, ps, bs, ph, bh), fr


def bench_loadwise(repeat):
    from corvane.analysis.linking import linking_coef
    from corvane.analysis.stock_factor import loadwise

    print("loadwise_attribution: three sides with risk and default linking, 49 factors")
    saved = loadwise.get_factor_return
    try:
        for n_days in (250, 750, 2500):
            args, fr = loadwise_inputs(n_days)
            loadwise.get_factor_return = lambda start, end, model: fr
            native = lambda: loadwise.loadwise_attribution(*args)  # noqa: E731
            reference = lambda: pandas_loadwise(*args, fr, linking_coef)  # noqa: E731
            got, want = native(), reference()
            for key in want:
                np.testing.assert_allclose(got[key].values.astype(float), want[key].values.astype(float),
                                           rtol=1e-9, atol=1e-14)
            row("  %d days x 49 factors" % n_days, best_time(native, repeat), best_time(reference, repeat),
                5.0 if n_days == 250 else None)
            if n_days == 250:
                print("    peak memory: tracemalloc native %.2f MiB, pandas %.2f MiB"
                      % (peak_memory(native) / 2 ** 20, peak_memory(reference) / 2 ** 20))
    finally:
        loadwise.get_factor_return = saved


# ---------------------------------------------------------------- benchmark factor store

# "data access": the stand-ins' data client, market-data layer and calendar utility, and the
# outside debug checks that every call makes. "services": the benchmark subsystem's constituent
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
    parser.add_argument("--part", nargs="*", default=["exposure", "loadwise", "store"])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    print("machine: %d cores\n" % os.cpu_count())
    for part in args.part:
        {"exposure": bench_exposure, "loadwise": bench_loadwise, "store": bench_store}[part](args.repeat)
        print()


if __name__ == "__main__":
    main()
