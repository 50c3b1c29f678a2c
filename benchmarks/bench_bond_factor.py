"""Benchmark of the bond factor multi-period attribution: 200 bonds against a 1,000-member bond
index over 250 days.

1. Own multi-period steps (linking, allocation-selection, trees, key-rate and per-bond tables,
   day-document records and their rebuild) on precomputed daily terms, against a plain pandas
   formulation of the same steps in this script. Target: at least 20x.
2. End to end, cache off, cold (empty store) and warm, on a loopback test store: wall time split
   into stand-in data access, the document store (driver and server) and the system's own
   modules; peak memory (tracemalloc and resident-size rise). Target: warm at least 5x faster
   than cold.
3. Growth of the own steps over 50 to 200 bonds, 250 to 1,000 members and 62 to 250 days.

With --cache-off only the entry end to end with caching off: best of three calls and their
range, peak memory, growth in days (the figure later work on the daily pipelines is held to).

The market (1,400 bonds, 1,000 of them in "CBA00101.INDX") is built untimed first (about a
minute). Run: python benchmarks/bench_bond_factor.py [--own-only | --cache-off]

With --before FOLDER [--rounds N] (an earlier build's corvane package tree, see _before.py)
the caching-off row is timed in child processes, this build and the earlier one in turn, N
each (default 2; each child builds the market, then makes two calls, the second under the
resident-size measurement): best times of both builds, the speed-up and its range over the
rounds, and peak memory (resident rise).
"""
import collections
import functools
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from _pandas import stacked  # noqa: E402
from _before import compare_builds, record, report_results, use_build_of_environment  # noqa: E402

use_build_of_environment()

import tivorac  # noqa: E402
from tivorac.generator import generate_market  # noqa: E402
from _timing import best_time, growth_exponent, peak_memory, resident_rise  # noqa: E402
from corvane.analysis import cache  # noqa: E402
from corvane.analysis.bond_factor import attribution as bf  # noqa: E402
from corvane.analysis.gradeorder import credit_sector_score  # noqa: E402

BENCH = "CBA00101.INDX"
LEVERAGE = 1.2


# ---------------------------------------------------------------- inputs

def holding(market, n_bonds=200, seed=3):
    rng = np.random.default_rng(seed)
    w = market.tables["index_weights"]
    members = sorted(w.loc[w["index_id"] == BENCH, "order_book_id"].unique())
    others = sorted(set(market.tables["bonds"]["order_book_id"]) - set(members))
    bonds = list(rng.choice(members, n_bonds // 2, replace=False)) + list(rng.choice(others, n_bonds - n_bonds // 2,
                                                                                     replace=False))
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(market.start, market.end)[:-2], name="date")
    valued = market.quote_matrix("close").reindex(index=days, columns=bonds).notna()
    frame = pd.DataFrame(rng.uniform(0.5, 1.5, (len(days), len(bonds))), index=days, columns=bonds).where(valued)
    frame = frame.div(frame.sum(axis=1), axis=0)
    frame.columns.name = "order_book_id"
    weights = stacked(frame).reorder_levels(["order_book_id", "date"]).sort_index().rename("weight")
    dates = pd.DatetimeIndex(tivorac.bond.get_trading_dates(days[1], days[-1]))
    previous = pd.DatetimeIndex([tivorac.bond.get_previous_trading_date(d) for d in dates])
    r = market.quote_matrix("return").reindex(index=dates, columns=bonds).fillna(0.0).to_numpy()
    returns = pd.Series(LEVERAGE * (frame.reindex(previous).fillna(0.0).to_numpy() * r).sum(axis=1), index=dates)
    return weights, returns


# ---------------------------------------------------------------- pandas formulation

def linking_reference(p, b):
    p_nv, b_nv = (1 + p).prod(), (1 + b).prod()
    alpha = (p_nv - b_nv) / (np.log(p_nv) - np.log(b_nv)) if p_nv != b_nv else b_nv
    with np.errstate(divide="ignore", invalid="ignore"):
        k = (np.log1p(p) - np.log1p(b)) / (p - b)
    k = k.where(np.isfinite(k), 1 / (1 + b))
    return alpha * k


def sectorsplit_reference(pw, pr, bw, br, pk, bk):
    labels = pw.columns.union(bw.columns).sort_values()
    dates = pw.index.union(bw.index).sort_values()
    pw, bw = (f.reindex(index=dates, columns=labels).ffill().fillna(0.0) for f in (pw, bw))
    pr, br = (f.reindex(index=dates, columns=labels).fillna(0.0) for f in (pr, br))
    pk, bk = pk.reindex(dates).fillna(0.0), bk.reindex(dates).fillna(0.0)
    allocation = ((pw - bw) * br).mul(bk, axis=0).sum().rename("allocation")
    selection = (pw * (pr.mul(pk, axis=0) - br.mul(bk, axis=0))).sum().rename("selection")
    weights = pd.DataFrame({"portfolio_weight": pw.mean(), "benchmark_weight": bw.mean()})
    weights["active_weight"] = weights["portfolio_weight"] - weights["benchmark_weight"]
    return allocation, selection, weights


def trees_reference(weights, allocation, selection):
    credit, sector = {}, {}
    for label, row in weights.iterrows():
        s, r = label.split("-", 1)
        a, sel = allocation.get(label, 0.0), selection.get(label, 0.0)
        child = dict(portfolio_weight=row["portfolio_weight"], benchmark_weight=row["benchmark_weight"],
                     active_weight=row["active_weight"], allocation_return=a, selection_return=sel,
                     active_return=a + sel)
        for tree, parent, name in ((credit, r, s), (sector, s, r)):
            node = tree.setdefault(parent, dict(classification=parent, **dict.fromkeys(child, 0.0), children=[]))
            for k, v in child.items():
                node[k] += v
            node["children"].append(dict(classification=name, **child))
    total = dict(classification="汇总", portfolio_weight=sum(n["portfolio_weight"] for n in sector.values()),
                 benchmark_weight=sum(n["benchmark_weight"] for n in sector.values()),
                 active_weight=sum(n["active_weight"] for n in sector.values()), allocation_return=None,
                 selection_return=None, active_return=selection.sum() + allocation.sum())
    out = []
    for tree in (sector, credit):
        nodes = list(tree.values()) + [total]
        key = functools.partial(lambda n: credit_sector_score(n["classification"]))
        for n in nodes:
            if n.get("children"):
                n["children"].sort(key=key, reverse=True)
        out.append(sorted(nodes, key=key, reverse=True))
    return out


def documents_reference(terms, weights, spreads):
    data = collections.defaultdict(lambda: collections.defaultdict(list))
    for field, frame in (("attributions", terms), ("sector_weights", weights), ("sector_spread_returns", spreads)):
        for record in frame.reset_index().to_dict("records"):
            data[record["date"]][field].append(record)
    return [dict(doc, order_book_id=BENCH, date=day) for day, doc in data.items()]


def rebuild_reference(documents):
    lists = [[], [], []]
    for doc in documents:
        for out, field in zip(lists, ("attributions", "sector_weights", "sector_spread_returns")):
            out.extend(doc[field])
    terms = pd.DataFrame(lists[0]).set_index(["order_book_id", "date"])
    return terms, pd.DataFrame(lists[1]).set_index("date"), pd.DataFrame(lists[2]).set_index("date")


def reference(weights, returns, b_returns, p_sides, b_sides):
    p_terms, p_weights, p_spreads, krd = p_sides
    b_terms, b_weights, b_spreads = b_sides
    dates = returns.index
    w = weights.sort_index().groupby(level="order_book_id", group_keys=True).apply(
        lambda x: x.droplevel("order_book_id") * LEVERAGE)
    zero = pd.Series(0.0, index=dates)
    pk, bk = linking_reference(returns, zero), linking_reference(b_returns, zero)
    allocation, selection, split_weights = sectorsplit_reference(p_weights, p_spreads, b_weights, b_spreads, pk, bk)
    per_bond = p_terms.groupby(level="order_book_id").apply(
        lambda df: df.droplevel("order_book_id").reindex(pk.index, fill_value=0.0).T.dot(pk))
    p_attr = per_bond.sum()
    b_attr = bk.dot(b_terms.groupby(level="date").sum().reindex(dates, fill_value=0.0))
    trees = trees_reference(split_weights, allocation, selection)
    krd_table = {"krd_duration": {c[4:].upper(): v for c, v in krd.mean().items()},
                 "krd_return": {c[4:].upper(): p_attr.get(c, 0.0) for c in krd.columns}}
    means = w.groupby(level="order_book_id").mean().sort_values()
    bonds = [b for b in means.index if b in per_bond.index]
    names = tivorac.bond.get_basic_info(bonds, fields="abbrev_symbol")["abbrev_symbol"]
    records = [dict(per_bond.loc[b].to_dict(), order_book_id=b, symbol=names.get(b, "未知"), weight=means[b])
               for b in bonds]
    return p_attr, b_attr, trees, krd_table, records


# ---------------------------------------------------------------- own steps on precomputed terms

class _Requests:
    """A collection that keeps the written documents and serves them back."""

    def __init__(self):
        self.documents = []

    def bulk_write(self, requests):
        self.documents = [r._doc for r in requests]

    def find(self, *args, **kwargs):
        return iter(self.documents)


def own(weights, returns, b_returns, p_sides, b_sides):
    """The entry on precomputed daily terms (the day documents are timed on their own)."""
    bf.daily_holding_factor_attribution = lambda w, s, e: p_sides
    bf.get_benchmark_daily_return = lambda kind, b, dates: b_returns
    bf.get_bond_index_attributions = lambda b, s, e: b_sides
    return bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH, leverage_ratio=LEVERAGE)


def once(fn):
    """Seconds of one call, the result kept alive until after the clock stops (freeing a
    quarter of a million records is not part of either side's work)."""
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def restore(saved):
    for name, value in saved.items():
        setattr(bf, name, value)


# ---------------------------------------------------------------- end to end with timers

class Timer:
    def __init__(self):
        self.seconds = collections.Counter()

    def wrap(self, kind, fn):
        @functools.wraps(fn)
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds[kind] += time.perf_counter() - start
        return timed


class TimedCollection:
    def __init__(self, collection, timer):
        self._c, self._t = collection, timer

    def find(self, *args, **kwargs):
        return self._t.wrap("store", lambda: list(self._c.find(*args, **kwargs)))()

    def bulk_write(self, requests):
        return self._t.wrap("store", self._c.bulk_write)(requests)

    def __getattr__(self, name):  # the rest (the collection's names, its index) untimed
        return getattr(self._c, name)


class TimedDatabase:
    def __init__(self, database, timer):
        self._d, self._t = database, timer

    def get_collection(self, name):
        return TimedCollection(self._d.get_collection(name), self._t)


def instrument_data_access(timer):
    """Times every call of the stand-ins' data access: the data client and the market-data layer."""
    import corvane.marketdata.index_weight_data as iw
    saved = []
    for module in (tivorac, tivorac.bond, iw):
        for name in dir(module):
            fn = getattr(module, name)
            if name.startswith("_") or not callable(fn) or isinstance(fn, type) or getattr(fn, "__module__", "") \
                    not in (module.__name__,):
                continue
            saved.append((module, name, fn))
            setattr(module, name, timer.wrap("data", fn))
    return saved


def end_to_end(weights, returns, database, timer):
    bf.CashFlowBuilder.cash_flow_cache.clear()
    cache.configure(database=TimedDatabase(database, timer)) if database is not None else cache.reset()
    start = time.perf_counter()
    bf.multiperiod_bond_factor_attribution(weights.copy(), returns, BENCH, leverage_ratio=LEVERAGE)
    return time.perf_counter() - start


def growth(weights, returns, b_returns, p_sides, b_sides):
    print("\n3. Growth of the own steps (time per unit relative to the smallest size; linear: about 1.0)")
    bonds = weights.index.get_level_values("order_book_id").unique()
    members = b_sides[0].index.get_level_values("order_book_id").unique()

    def subset(n_bonds=len(bonds), n_members=len(members), n_days=len(returns)):
        dates = returns.index[:n_days]
        keep_b = bonds[:n_bonds]
        w = weights[weights.index.get_level_values(0).isin(keep_b)]
        w = w[w.index.get_level_values(1) < dates[-1]]
        pt = p_sides[0]
        pt = pt[pt.index.get_level_values(0).isin(keep_b) & (pt.index.get_level_values(1) <= dates[-1])]
        bt = b_sides[0]
        bt = bt[bt.index.get_level_values(0).isin(members[:n_members]) & (bt.index.get_level_values(1) <= dates[-1])]
        ps = (pt, p_sides[1].loc[:dates[-1]], p_sides[2].loc[:dates[-1]], p_sides[3].loc[:dates[-1]])
        bs = (bt, b_sides[1].loc[:dates[-1]], b_sides[2].loc[:dates[-1]])
        return w, returns.iloc[:n_days], b_returns.iloc[:n_days], ps, bs

    for axis, sizes in (("bonds", (50, 100, 200)), ("members", (250, 500, 1000)), ("days", (62, 125, 250))):
        times = []
        for size in sizes:
            args = subset(**{{"bonds": "n_bonds", "members": "n_members", "days": "n_days"}[axis]: size})
            times.append(best_time(lambda: own(*args), repeat=3, number=1))
        per_unit = [t / s for t, s in zip(times, sizes)]
        print("   %-8s %s   per unit %s" % (axis, "  ".join("%d: %.3f s" % (s, t) for s, t in zip(sizes, times)),
                                          "  ".join("%.2f" % (u / per_unit[0]) for u in per_unit)))


def cache_off_row(weights, returns, repeat):
    """The entry end to end with caching off (both daily pipelines included), cash-flow memo
    cleared before each call: best time and its range over calls, peak memory, growth in days."""
    print("\nEnd to end, caching off, memo cleared before each call (%d calls)" % repeat)
    timer = Timer()
    walls = [end_to_end(weights, returns, None, timer) for _ in range(repeat)]
    print("   %d bonds x %d days: best %.2f s (calls %.2f-%.2f s)"
          % (weights.index.get_level_values(0).nunique(), len(returns), min(walls), min(walls), max(walls)))
    rise = resident_rise(lambda: end_to_end(weights, returns, None, timer))
    print("   peak memory: resident rise %s" % ("n/a" if rise is None else "%.1f MiB" % (rise / 2 ** 20)))
    sizes, times = [], []
    for n_days in (len(returns) // 4, len(returns) // 2, len(returns)):
        dates = returns.index[:n_days]
        w = weights[weights.index.get_level_values("date") < dates[-1]]
        times.append(min(end_to_end(w, returns.iloc[:n_days], None, timer) for _ in range(2)))
        sizes.append(n_days)
    print("   growth in days %s -> %s s: exponent %.2f"
          % (sizes, ["%.2f" % t for t in times], growth_exponent(sizes, times)))


def cache_off_rounds(weights, returns):
    """Two calls with caching off for the parent of a --before run, the second under the
    resident-size measurement."""
    import logging

    logging.getLogger("corvane").setLevel(logging.ERROR)
    timer = Timer()
    walls = [end_to_end(weights, returns, None, timer)]
    rise = resident_rise(lambda: walls.append(end_to_end(weights, returns, None, timer)))
    print("   caching off: calls %s s, resident rise %s" % (" ".join("%.2f" % w for w in walls), rise))
    record("entry end to end, caching off", walls, (), [rise, None])
    report_results()


def main():
    if "--before" in sys.argv:
        folder = sys.argv[sys.argv.index("--before") + 1]
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 2
        print("cores: %d; this build against the earlier one in %s, %d child processes each, in turn\n"
              % (os.cpu_count(), folder, rounds))
        compare_builds(os.path.abspath(__file__), ["--cache-off-rounds"], folder, rounds)
        return
    print("cores: %d" % os.cpu_count())
    start = time.perf_counter()
    market = tivorac.use_market(generate_market("realistic", n_bonds=1400, index_bonds=1000))
    weights, returns = holding(market)
    n_members = market.tables["index_weights"].query("index_id == @BENCH")["order_book_id"].nunique()
    print("market built in %.0f s (untimed): %d bonds held, %d index members, %d days"
          % (time.perf_counter() - start, weights.index.get_level_values(0).nunique(), n_members, len(returns)))
    if "--cache-off-rounds" in sys.argv:
        cache_off_rounds(weights, returns)
        return
    if "--cache-off" in sys.argv:
        import logging

        logging.getLogger("corvane").setLevel(logging.ERROR)
        cache_off_row(weights, returns, 3)
        return

    saved = {n: getattr(bf, n) for n in ("daily_holding_factor_attribution", "get_benchmark_daily_return",
                                         "get_bond_index_attributions")}
    t0 = time.perf_counter()
    p_sides = bf.daily_holding_factor_attribution(weights.sort_index() * LEVERAGE, returns.index[0], returns.index[-1])
    t1 = time.perf_counter()
    b_sides = bf.calc_bond_index_attributions(BENCH, returns.index[0], returns.index[-1])
    t2 = time.perf_counter()
    b_returns = bf.get_benchmark_daily_return("index", BENCH, returns.index)
    print("daily terms (the daily pipelines, data access included): portfolio %.1f s, index %.1f s" % (t1 - t0, t2 - t1))

    # 1. own steps against pandas
    print("\n1. Own multi-period steps on precomputed daily terms, against pandas")
    entry_own = best_time(lambda: own(weights, returns, b_returns, p_sides, b_sides), repeat=3, number=1)
    restore(saved)
    entry_ref = best_time(lambda: reference(weights, returns, b_returns, p_sides, b_sides), repeat=1, number=1)
    store_docs = _Requests()
    write_own = once(lambda: bf.save_bond_index_attributions(store_docs, BENCH, *b_sides))
    read_own = once(lambda: bf.get_index_attributions_from_cache(store_docs, BENCH, returns.index[0],
                                                                 returns.index[-1]))
    docs = []
    write_ref = once(lambda: docs.extend(documents_reference(*b_sides)))
    read_ref = once(lambda: rebuild_reference(docs))
    n_records = len(b_sides[0]) + 2 * len(b_sides[1])
    del store_docs, docs
    for label, mine, theirs in (("entry: linking, allocation-selection, trees, tables", entry_own, entry_ref),
                                ("day documents: records (%d)" % n_records, write_own, write_ref),
                                ("day documents: rebuild", read_own, read_ref)):
        print("   %-52s own %7.3f s   pandas %7.3f s   %5.1fx" % (label, mine, theirs, theirs / mine))
    total_own, total_ref = entry_own + write_own + read_own, entry_ref + write_ref + read_ref
    print("   %-52s own %7.3f s   pandas %7.3f s   %5.1fx   target >= 20x: %s"
          % ("all own steps", total_own, total_ref, total_ref / total_own,
             "met" if total_ref / total_own >= 20 else "MISSED"))
    if "--own-only" in sys.argv:
        growth(weights, returns, b_returns, p_sides, b_sides)
        restore(saved)
        return

    # 2. end to end
    print("\n2. End to end (cash-flow memo cleared before each run)")
    from mongo_server import MongoTestServer
    timer = Timer()
    restored = instrument_data_access(timer)
    import pymongo
    with MongoTestServer() as server, \
            pymongo.MongoClient(server.uri, tz_aware=False, connectTimeoutMS=60000, serverSelectionTimeoutMS=60000) as client:
        # A client of its own: the test client's half-second heartbeat gives up while the server
        # sends a whole index's days, and cancels the read.
        db = client["bench_bond_factor"]
        db.drop_collection("benchmark_bond_factor")
        runs, rises = {}, {}
        for label, database in (("cache off", None), ("cold", db), ("warm", db)):
            timer.seconds.clear()
            walls = []
            # one run per label: its wall time and the resident-size rise around it
            rises[label] = resident_rise(lambda: walls.append(end_to_end(weights, returns, database, timer)))
            runs[label] = wall = walls[0]
            data, store = timer.seconds["data"], timer.seconds["store"]
            print("   %-9s %6.2f s   stand-in data %6.2f s   store %6.2f s   own modules %6.2f s"
                  % (label, wall, data, store, wall - data - store))
        print("   warm vs cold: %.1fx   target >= 5x: %s"
              % (runs["cold"] / runs["warm"], "met" if runs["cold"] / runs["warm"] >= 5 else "MISSED"))
        for label, database in (("cache off", None), ("cold", db), ("warm", db)):
            peak = None
            if label != "cold":  # a cold run under tracemalloc takes minutes on the test server
                peak = peak_memory(lambda: end_to_end(weights, returns, database, timer))
            rss = rises[label]
            print("   memory %-9s tracemalloc peak %s   resident rise %s"
                  % (label, "n/a" if peak is None else "%.1f MB" % (peak / 1e6),
                     "n/a" if rss is None else "%.1f MB" % (rss / 1e6)))
        cache.reset()
    for module, name, fn in restored:
        setattr(module, name, fn)

    growth(weights, returns, b_returns, p_sides, b_sides)
    restore(saved)


if __name__ == "__main__":
    main()
