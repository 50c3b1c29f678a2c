"""Convertible bond attribution: one call per exchange day for 500 convertibles.

    python benchmarks/bench_convertible.py [--convertibles N] [--repeat N]

The realistic sample market gets a universe of generated convertibles over its stocks
(``tivorac.convertible_market.with_convertible_universe``, built before any timing). Then
``calc_convertible_attribution_terms`` runs once per exchange day (250 days), and the time of
a call is split into

* stand-in data access: the five answers of the data client ``tivorac``;
* the system's own work: everything else, measured a second time on the recorded answers
  (a client that hands them back), which is what a plain pandas formulation of the same steps
  (instrument table, conversion prices in force, ratios, stock closes by label, the two groups'
  returns, the term table and the written-back row) is timed on and checked against.

Peak memory of one call of both, and how the own time grows with 100, 250 and 500
convertibles, close the report.
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import pandas as pd

import tivorac
from tivorac.convertible_market import with_convertible_universe

sys.path.insert(0, os.path.dirname(__file__))
from _timing import peak_memory  # noqa: E402

from corvane.analysis.bond_factor import convertible as module  # noqa: E402
from corvane.analysis.bond_factor.convertible import calc_convertible_attribution_terms  # noqa: E402

TERMS = ["holding_return", "premium_return", "underlying_return"]


# -- the plain pandas formulation ------------------------------------------------------------

def pandas_terms(records, closes, stock_closes, conversion_price, date, previous_date):
    info = pd.DataFrame([vars(r) for r in records]).set_index("order_book_id")

    def in_force(day):
        rows = conversion_price[conversion_price["effective_date"] <= day]
        last = rows[~rows.index.get_level_values(0).duplicated(keep="last")]
        return last.droplevel(1)["conversion_price"]

    par = info["par_value"]
    ratio_d = (par / in_force(date)).reindex(info.index)
    ratio_p = (par / in_force(previous_date)).reindex(info.index)

    # each bond reads its own stock's column (a stock held twice is one stock)
    stocks = stock_closes.loc[[previous_date, date], ~stock_closes.columns.duplicated()]
    by_bond = stocks[info["stock_code"]].set_axis(info.index, axis=1)
    stock_p, stock_d = by_bond.loc[previous_date], by_bond.loc[date]

    listed = info["listed_date"] == date
    new, old = info.index[listed.to_numpy()], info.index[~listed.to_numpy()]
    parts = []
    if len(old):
        c = closes[old]
        c_p, c_d = c.loc[previous_date], c.loc[date]
        holding = c.ffill().pct_change().loc[date]  # padded on every pandas, as pandas 1.5 pads
        underlying = (stock_d[old] * ratio_d[old] - stock_p[old] * ratio_p[old]) / c_p
        premium = ((c_d - ratio_d[old] * stock_d[old]) - (c_p - ratio_p[old] * stock_p[old])) / c_p
        parts.append(pd.concat([holding, premium, underlying], axis=1, keys=TERMS))
    if len(new):
        p_new, c_d, value = par[new], closes.loc[date, new], ratio_d[new] * stock_d[new]
        parts.append(pd.concat([(c_d - p_new) / p_new, (c_d - value) / p_new, (value - p_new) / p_new],
                               axis=1, keys=TERMS))
        closes.loc[previous_date, new] = p_new
    terms = pd.concat(parts)
    terms.index.name = closes.columns.name
    return terms, closes.loc[previous_date]


# -- recorded answers ------------------------------------------------------------------------

class Recorder:
    """Runs the real stand-in client, keeping its answers and the time spent in it."""

    def __init__(self):
        self.seconds, self.answers = 0.0, []

    def __getattr__(self, name):
        return getattr(tivorac, name)

    def _timed(self, fn, *args, **kwargs):
        start = time.perf_counter()
        out = fn(*args, **kwargs)
        self.seconds += time.perf_counter() - start
        self.answers.append(out)
        return out

    def get_previous_trading_date(self, *a, **k):
        return self._timed(tivorac.get_previous_trading_date, *a, **k)

    def get_price(self, *a, **k):
        return self._timed(tivorac.get_price, *a, **k)

    @property
    def convertible(self):
        recorder = self

        class Namespace:
            def instruments(self, *a, **k):
                return recorder._timed(tivorac.convertible.instruments, *a, **k)

            def get_conversion_price(self, *a, **k):
                return recorder._timed(tivorac.convertible.get_conversion_price, *a, **k)
        return Namespace()


class Replay:
    """Hands back one call's recorded answers (fresh copies of the close tables)."""

    def __init__(self, answers):
        self.previous_date, self.records, self.closes, self.stock_closes, self.conversion_price = answers
        self.convertible = self

    def get_previous_trading_date(self, date):
        return self.previous_date

    def instruments(self, ids):
        return self.records

    def get_price(self, ids, *args, **kwargs):
        return self.stock_closes if isinstance(ids, pd.Series) else self.closes

    def get_conversion_price(self, ids):
        return self.conversion_price


def record_day(ids, day):
    recorder = Recorder()
    module.tivorac = recorder
    try:
        start = time.perf_counter()
        result = calc_convertible_attribution_terms(ids, day)
        wall = time.perf_counter() - start
    finally:
        module.tivorac = tivorac
    return tuple(recorder.answers), wall, recorder.seconds, result


def own_time(ids, day, answers):
    module.tivorac = Replay(answers)
    try:
        start = time.perf_counter()
        result = calc_convertible_attribution_terms(ids, day)
        return time.perf_counter() - start, result
    finally:
        module.tivorac = tivorac


def reference_time(day, answers):
    previous_date, records, closes, stock_closes, conversion_price = answers
    start = time.perf_counter()
    result = pandas_terms(records, closes, stock_closes, conversion_price, day, previous_date)
    return time.perf_counter() - start, result


def run_days(ids, days, repeat, check=False):
    """Per-call means over `days`: wall, data access, own (replayed) and pandas seconds."""
    wall = data = 0.0
    own = np.full(len(days), np.inf)
    ref = np.full(len(days), np.inf)
    recorded = []
    for day in days:
        answers, w, d, result = record_day(ids, day)
        wall, data = wall + w, data + d
        recorded.append(answers)
        if check:
            expected = reference_time(day, answers)[1]
            pd.testing.assert_frame_equal(result[0], expected[0])
            pd.testing.assert_series_equal(result[1], expected[1])
    for _ in range(repeat):
        for k, (day, answers) in enumerate(zip(days, recorded)):
            own[k] = min(own[k], own_time(ids, day, answers)[0])
            ref[k] = min(ref[k], reference_time(day, answers)[0])
    n = len(days)
    return wall / n, data / n, own.sum() / n, ref.sum() / n, recorded


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--convertibles", type=int, default=500)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)

    start = time.perf_counter()
    market = tivorac.use_market(with_convertible_universe(tivorac.generate_market("realistic"), args.convertibles))
    universe = market.notes["convertible_universe"]
    days = tivorac.get_trading_dates(market.start, market.end)[1:]
    print("Realistic sample market with %d generated convertibles built in %.1f s (not counted below); "
          "%d cores" % (len(universe), time.perf_counter() - start, os.cpu_count()))

    wall, data, own, ref, recorded = run_days(universe, days, args.repeat, check=True)
    print("\ncalc_convertible_attribution_terms, %d convertibles, one call per day over %d days "
          "(per call; own and pandas: best of %d)" % (len(universe), len(days), args.repeat))
    print("  wall time                         %8.2f ms" % (1e3 * wall))
    print("  stand-in data access              %8.2f ms" % (1e3 * data))
    print("  the system's own work             %8.2f ms   (wall - data: %.2f ms)" % (1e3 * own, 1e3 * (wall - data)))
    print("  plain pandas, same answers        %8.2f ms   (results identical on every day)" % (1e3 * ref))
    ratio = ref / own
    print("  speed-up %.1fx   target >= 3x: %s" % (ratio, "met" if ratio >= 3 else "MISSED"))

    day, answers = days[-1], recorded[-1]
    own_peak = peak_memory(lambda: own_time(universe, day, answers))
    ref_peak = peak_memory(lambda: reference_time(day, answers))
    print("  peak memory of one call (Python allocators): system %.0f KiB, pandas %.0f KiB"
          % (own_peak / 1024, ref_peak / 1024))

    print("\nGrowth of the own time per call with the number of convertibles:")
    sizes = [n for n in (100, 250, 500) if n <= len(universe)]
    times = {}
    for n in sizes:
        times[n] = run_days(universe[:n], days, args.repeat)[2:4]
        print("  %4d convertibles   own %7.3f ms   pandas %7.3f ms" % (n, 1e3 * times[n][0], 1e3 * times[n][1]))
    if len(sizes) > 1:
        lo, hi = sizes[0], sizes[-1]
        exponent = math.log(times[hi][0] / times[lo][0]) / math.log(hi / lo)
        print("  growth exponent %d -> %d: %.2f (%s)" % (lo, hi, exponent,
                                                         "at most linear" if exponent <= 1.15 else "SUPERLINEAR"))


if __name__ == "__main__":
    main()
