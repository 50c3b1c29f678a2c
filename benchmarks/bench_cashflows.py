"""Bond cash flows: the native CashFlowBuilder against a lean pandas/NumPy formulation.

    python benchmarks/bench_cashflows.py [--bonds 100] [--days 250] [--repeat 5]
                                         [--before FOLDER [--rounds N]]

The realistic sample market with 100 generated bonds of every kind (111 with the planted
cash-flow cases) is built once, untimed, and cached in the temporary folder. Both
formulations get the same inputs (basic information, daily valuation, 250 bank trading days)
and the same data client, so the six data requests cost the same on both sides.

`RefBuilder` (below) is what a pandas user writes from the same rules for the construction:
the per-day bond table as joins of cross-sections per date, option dates by group-by, end
dates and coupon dates with `relativedelta`, a capped dict memo. `LeanBuilder` adds the lean
look-up: the stored schedules kept as long arrays, a day's answer gathered with one index
look-up, the years to each payment computed for the whole day at once, only rebuilt
schedules computed bond by bond; a Series per bond is made only for the answer.

Measured, both sides' calls taken in turn round by round (ratio of the best times and its
range over the rounds):
  * construction, once each (the pandas side's per-day joins are no lean formulation: a
    figure for orientation);
  * get_cash_flow_at on every date, memo emptied first (target 3x: each answer is a mapping
    of new Series on both sides);
  * peak memory of the look-ups (tracemalloc);
  * growth of both sides in bonds and dates, and of the native side in payments per schedule.

With --before FOLDER (an earlier build's corvane package tree, see _before.py) the
construction and the look-ups are timed in child processes, this build and the earlier one in
turn, --rounds each: before, now and lean side by side with their ranges and peak memory
(tracemalloc: the construction, and the look-ups of every date with the memo emptied first).
"""
import argparse
import gc
import os
import sys
import time

import numpy as np
import pandas as pd
from dateutil.relativedelta import relativedelta

sys.path.insert(0, os.path.dirname(__file__))

from _before import compare_rows, record, report_results, use_build_of_environment  # noqa: E402

use_build_of_environment()

import tivorac  # noqa: E402
from _market import realistic_market  # noqa: E402
from _timing import growth_exponent, peak_memory, rounds_alternating, spread_row  # noqa: E402
from corvane.analysis.bond_factor.attribution import CashFlowBuilder  # noqa: E402

FIELDS = ["sector1", "coupon_frequency", "coupon_rate", "coupon_method", "value_date", "maturity_date",
          "maturity_year", "initial_maturity_date", "par_value"]


# ---------------------------------------------------------------- inputs

def market(n_bonds):
    return realistic_market(n_bonds)


def inputs(m, n_bonds=None, n_days=250):
    bonds = list(m.tables["bonds"]["order_book_id"])[:n_bonds]
    infos = tivorac.bond.get_basic_info(bonds, FIELDS)
    zero = infos["coupon_frequency"] == 0
    infos.loc[zero, "coupon_method"] = "zero_coupon"
    infos.loc[zero & infos["coupon_rate"].isna(), "coupon_rate"] = 0.0
    dates = tivorac.bond.get_trading_dates(m.start, m.end)[:n_days]
    valuation = tivorac.bond.get_valuation(bonds, dates[0], dates[-1])
    return bonds, infos, valuation[~valuation.index.duplicated()], dates


# ---------------------------------------------------------------- the pandas formulation

def ref_coupon_rates(bond_info, coupon_dates, adjustment):
    rates = adjustment["coupon_rate"].reindex(coupon_dates).shift(1)
    rates.iloc[0] = bond_info["coupon_rate"]
    return rates.ffill().bfill() / bond_info["coupon_frequency"]


def ref_calc_cash_flow(bond_info, prepayment, adjustment):
    if bond_info["coupon_method"] == "zero_coupon":
        tenor = (bond_info["short_maturity_date"] - bond_info["value_date"]).days / 365
        amount = bond_info["par_value"] * (1 + tenor * bond_info["coupon_rate"])
        return pd.Series([amount], index=[bond_info["short_maturity_date"]]), True
    interval = bond_info["coupon_interval"]
    n = int(bond_info["total_payment_number"] + 1) - 1 if np.isfinite(bond_info["total_payment_number"]) else 0
    if n <= 0 or interval != int(interval):
        return None, False
    coupon_dates = [bond_info["value_date"] + relativedelta(months=int(k * interval)) for k in range(1, n + 1)]
    par = bond_info["par_value"]
    if adjustment is not None:
        rates = ref_coupon_rates(bond_info, coupon_dates, adjustment)
    else:
        rates = pd.Series(bond_info["coupon_rate"] / bond_info["coupon_frequency"], index=coupon_dates)
    if not bond_info["prepayment"]:
        principal = pd.Series(0.0, index=coupon_dates)
        principal.iloc[-1] = par
        return par * rates + principal, True
    repay = prepayment[prepayment.index <= bond_info["short_maturity_date"]]
    if not repay.index.isin(coupon_dates).all():
        return None, False
    residual = (par - repay["prepay_ratio"].cumsum() * par).reindex(coupon_dates).shift(1).ffill().fillna(par)
    principal = (repay["prepay_ratio"] * par).reindex(coupon_dates).fillna(0.0)
    principal.iloc[-1] = residual.iloc[-1]
    return residual * rates + principal, True


def ref_tenor_adjustment(cash_flow, date):
    dates = pd.DatetimeIndex(cash_flow.index)
    days = pd.Series(np.where(dates.is_leap_year, 366, 365), index=cash_flow.index)
    tenor = (pd.Series(dates, index=cash_flow.index) - pd.Timestamp(date)).dt.days / days
    keep = tenor > 0
    out = cash_flow[keep.values].copy()
    out.index = tenor[keep].values
    return out


def ref_future_exec(option_info, date=None):
    rows = option_info
    if date is not None:
        rows = option_info[(option_info["exec_date"] >= date) | option_info["exec_date"].isna()]
    return rows.groupby("order_book_id")["exec_date"].first()


def ref_short_maturity(bond_information, date):
    rows = bond_information[["value_date", "short_ttm", "coupon_frequency", "coupon_interval"]].dropna()
    rows = rows[rows["coupon_frequency"] > 0]
    tenor = rows["short_ttm"] + (pd.Timestamp(date) - rows["value_date"]).dt.days / 365
    months = np.round(tenor * 12)
    return pd.Series([v + relativedelta(months=int(m)) for v, m in zip(rows["value_date"], months)],
                     index=rows.index, dtype="datetime64[ns]")


class RefBuilder:
    cash_flow_cache = {}

    def __init__(self, bond_list, basic_infos, chinabond_valuation, trading_dates):
        bond = tivorac.bond
        adjustments = bond.get_basic_info_adjustment(bond_list, groups=["coupon_rate"])
        prepayments = bond.get_prepayment_info(bond_list)
        self.initial_cash_flows = self._schedules(bond.get_initial_cash_flow(bond_list))
        self.expect_cash_flows = self._schedules(bond.get_expected_cash_flow(bond_list))
        options = bond.get_options(bond_list)
        if options is not None:
            options = options.reset_index()
            options = options[options["clause_type"].isin(["回售", "赎回"])][["order_book_id", "exec_date"]]
            options = options.sort_values(["order_book_id", "exec_date"], na_position="last")
        long = bond.get_valuation(bond_list, start_date=trading_dates[0], end_date=trading_dates[-1],
                                  valuation_type="long", source="chinabond", fields=["time_to_maturity", "ytm"])
        if long is not None:
            long = long[~long.index.duplicated(keep="first")]
        self.bond_information_dict = {}
        for date in trading_dates:
            table = self._build(date, basic_infos, adjustments, prepayments, options, chinabond_valuation, long)
            if table is not None:
                self.bond_information_dict[date] = table
        self.prepayment_infos = {k: g.droplevel("order_book_id")
                                 for k, g in prepayments.groupby(level="order_book_id")} if prepayments is not None else {}
        self.coupon_rate_adjustment = {k: g.droplevel("order_book_id") for k, g in
                                       adjustments.groupby(level="order_book_id")} if adjustments is not None else {}

    @staticmethod
    def _schedules(answer):
        if answer is None:
            return {}
        answer.index.set_names(["order_book_id", "date"], inplace=True)
        return {k: g.droplevel("order_book_id") for k, g in answer["total_payment"].groupby(level="order_book_id")}

    def _build(self, date, basic_infos, adjustments, prepayments, options, valuation, long):
        date = pd.Timestamp(date)
        day_long = None
        if long is not None and date in long.index.get_level_values("date"):
            day_long = long.xs(date, level="date")
        if date not in valuation.index.get_level_values("date"):
            return None
        day = valuation.xs(date, level="date")
        reset_list = []
        if adjustments is not None:
            published = adjustments[adjustments["publish_date"] <= date]
            count = published.groupby(level="order_book_id")["coupon_rate"].count()
            reset_list = list(count[count > 1].index)
        parts = [basic_infos, day[["time_to_maturity", "ytm", "dirty_price_eod", "curve_name"]].set_axis(
            ["short_ttm", "short_ytm", "short_dirty_price", "curve_name"], axis=1)]
        if day_long is not None:
            day_long = day_long.dropna(subset=["time_to_maturity"])
            parts.append(day_long.rename(columns={"time_to_maturity": "long_ttm", "ytm": "long_ytm"}))
        info = pd.concat(parts, axis=1)
        info = info[info["coupon_method"].isin(["zero_coupon", "fixed_rate"])].copy()
        info["regular"] = (info["maturity_year"] % 0.5 == 0)
        changed = info.index[info["initial_maturity_date"].notna() & info["maturity_date"].notna()
                             & (info["initial_maturity_date"] != info["maturity_date"])]
        info["with_option"] = False
        info["short_maturity_date"] = info["maturity_date"]
        exec_changed, expired = [], []
        if options is not None:
            info["with_option"] = info.index.isin(options["order_book_id"])
            initial = ref_future_exec(options).reindex(info.index)
            future = ref_future_exec(options, date).reindex(info.index).fillna(info["maturity_date"])
            exec_changed = list(info.index[initial.isna() | (initial != future)])
            expired = list(info.index[(initial.notna() & future.isna()) | (future == date)])
            info["short_maturity_date"] = future.where(info["with_option"], info["maturity_date"])
        info["coupon_interval"] = 12 / info["coupon_frequency"]
        replace = list(dict.fromkeys(list(changed) + expired + exec_changed))
        if replace:
            ends = ref_short_maturity(info.loc[replace], date)
            info.loc[ends.index, "short_maturity_date"] = ends
            info["short_maturity_date"] = pd.to_datetime(info["short_maturity_date"])
        info = info.dropna(subset=["short_maturity_date", "value_date", "coupon_frequency", "curve_name",
                                   "short_ytm", "short_ttm"])
        info["total_payment_number"] = np.round(
            (info["short_maturity_date"] - info["value_date"]).dt.days / 365 * info["coupon_frequency"])
        missing = [b for b in info.index if b not in self.initial_cash_flows]
        rebuild = set(changed) | set(reset_list) | set(exec_changed) | set(expired) | set(missing)
        info["rebuild"] = info.index.isin(list(rebuild))
        info["prepayment"] = False
        if prepayments is not None:
            face = prepayments[prepayments["pay_type"] == "面值还本"]
            count = face.groupby(level="order_book_id")["prepay_ratio"].count()
            info["prepayment"] = info.index.isin(list(count[count != 1].index))
        info["order_book_id"] = info.index
        info.index.name = "order_book_id"
        return info

    def _get_cash_flow_at(self, order_book_id, date, bond_info):
        if not bond_info["rebuild"]:
            return self.initial_cash_flows[order_book_id], True
        if not bond_info["regular"]:
            return self.expect_cash_flows.get(order_book_id), False
        key = (order_book_id, date)
        if key in self.cash_flow_cache:
            pair = self.cash_flow_cache[key]
        else:
            pair = ref_calc_cash_flow(bond_info, self.prepayment_infos.get(order_book_id),
                                      self.coupon_rate_adjustment.get(order_book_id))
            if len(self.cash_flow_cache) < 65536:
                self.cash_flow_cache[key] = pair
        if not pair[1]:
            return self.expect_cash_flows.get(order_book_id), False
        return pair

    def get_cash_flow_at(self, date):
        date = pd.Timestamp(date)
        table = self.bond_information_dict.get(date)
        if table is None:
            return {}
        out = {}
        for order_book_id, row in table.iterrows():
            schedule, regular = self._get_cash_flow_at(order_book_id, date, row)
            out[order_book_id] = (None if schedule is None else ref_tenor_adjustment(schedule, date), regular)
        return out


class LeanBuilder(RefBuilder):
    """RefBuilder whose look-up works on whole days: the stored schedules of all bonds kept as
    long arrays (payment day, amount, one slice per bond), a day's answer gathered from them
    with one index look-up, the years to each payment computed for the whole day at once, and
    only the rebuilt schedules computed bond by bond (their memo as in RefBuilder). A pandas
    Series per bond is made only for the mapping that get_cash_flow_at answers."""

    cash_flow_cache = {}

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._initial = self._long(self.initial_cash_flows)
        self._expected = self._long(self.expect_cash_flows)

    @staticmethod
    def _long(schedules):
        ids = list(schedules)
        counts = np.array([len(schedules[b]) for b in ids], dtype=np.int64)
        days = np.concatenate([schedules[b].index.values.astype("datetime64[ns]") for b in ids]) if ids else \
            np.zeros(0, "datetime64[ns]")
        amounts = np.concatenate([schedules[b].to_numpy(float) for b in ids]) if ids else np.zeros(0)
        return pd.Index(ids), counts, np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64), days, amounts

    @staticmethod
    def _gather(store, ids):
        index, counts, offsets, days, amounts = store
        pos = index.get_indexer(ids)
        found = pos >= 0
        n = np.where(found, counts[np.maximum(pos, 0)], 0)
        start = np.where(found, offsets[np.maximum(pos, 0)], 0)
        flat = np.repeat(start - np.concatenate([[0], np.cumsum(n)[:-1]]), n) + np.arange(n.sum())
        return found, n, days[flat], amounts[flat]

    @staticmethod
    def _plain_schedules(rows):
        """Schedules of fixed-rate bonds without prepayment or coupon reset, all at once: the
        coupon days by whole months from the value date (the day clipped to the month's end),
        the coupon each, the face value with the last; (bond ids, payments per bond, days,
        amounts) of the bonds whose schedule can be laid out, and the ids of those that cannot."""
        n = rows["total_payment_number"].to_numpy(float)
        n = np.where(np.isfinite(n), np.trunc(n + 1) - 1, 0).astype(np.int64)
        interval = rows["coupon_interval"].to_numpy(float)
        ok = (n > 0) & (interval == np.round(interval))
        ids = rows.index[ok]
        n, interval = n[ok], interval[ok].astype(np.int64)
        value = rows["value_date"].to_numpy("datetime64[D]")[ok]
        owner = np.repeat(np.arange(len(ids)), n)
        k = np.arange(n.sum()) - np.repeat(np.cumsum(n) - n, n) + 1
        start = value.astype("datetime64[M]")
        day_of_month = (value - start.astype("datetime64[D]")).astype(np.int64)[owner]
        month = start[owner] + (k * interval[owner]).astype("timedelta64[M]")
        month_days = ((month + 1).astype("datetime64[D]") - month.astype("datetime64[D]")).astype(np.int64)
        days = month.astype("datetime64[D]") + np.minimum(day_of_month, month_days - 1)
        par = rows["par_value"].to_numpy(float)[ok]
        coupon = par * rows["coupon_rate"].to_numpy(float)[ok] / rows["coupon_frequency"].to_numpy(float)[ok]
        amounts = coupon[owner]
        amounts[np.cumsum(n) - 1] += par
        return ids, n, days.astype("datetime64[ns]"), amounts, rows.index[~ok]

    def arrays_at(self, date):
        """(bond ids, payments per bond, years to each payment, amounts, regular flags) of the
        day, bonds whose schedule is None left out; payments on or before the day dropped."""
        date = pd.Timestamp(date)
        table = self.bond_information_dict.get(date)
        if table is None:
            return pd.Index([]), np.zeros(0, np.int64), np.zeros(0), np.zeros(0), np.zeros(0, bool)
        ids = table.index
        rebuild, regular = table["rebuild"].to_numpy(bool), table["regular"].to_numpy(bool)
        source = np.where(~rebuild, 0, np.where(~regular, 1, 2))       # initial, expected, computed
        built = table[source == 2]
        zero = (built["coupon_method"] == "zero_coupon").to_numpy()
        plain = ~zero & ~built["prepayment"].to_numpy(bool) & ~built.index.isin(list(self.coupon_rate_adjustment))
        parts = []
        # zero-coupon bonds: one payment at the end, simple interest over the whole term
        z = built[zero]
        tenor = (z["short_maturity_date"] - z["value_date"]).dt.days.to_numpy(float) / 365
        parts.append((z.index, np.ones(len(z), np.int64), z["short_maturity_date"].to_numpy("datetime64[ns]"),
                      z["par_value"].to_numpy(float) * (1 + tenor * z["coupon_rate"].to_numpy(float))))
        made, n, days, amounts, unlaid = self._plain_schedules(built[plain])
        parts.append((made, n, days, amounts))
        # the rest, bond by bond (their memo as in RefBuilder)
        failed = list(unlaid)
        rest = []
        for b in built.index[~zero & ~plain]:
            schedule, flag = self._get_cash_flow_at(b, date, built.loc[b])
            if flag:
                rest.append((b, schedule))
            else:
                failed.append(b)
        parts.append((pd.Index([b for b, _ in rest]), np.array([len(x) for _, x in rest], dtype=np.int64),
                      np.concatenate([x.index.values.astype("datetime64[ns]") for _, x in rest]) if rest
                      else np.zeros(0, "datetime64[ns]"),
                      np.concatenate([x.to_numpy(float) for _, x in rest]) if rest else np.zeros(0)))
        # schedules that cannot be computed fall back on the expected ones
        source[ids.get_indexer(failed)] = 1
        flags = source != 1
        for kind, store in ((0, self._initial), (1, self._expected)):
            chosen = ids[source == kind]
            found, count, days, amounts = self._gather(store, chosen)
            parts.append((chosen[found], count[found], days, amounts))
        bonds = parts[0][0].append([p[0] for p in parts[1:]])
        counts = np.concatenate([p[1] for p in parts])
        days = pd.DatetimeIndex(np.concatenate([p[2] for p in parts]))
        amounts = np.concatenate([p[3] for p in parts])
        years = (days - date).days.to_numpy() / np.where(days.is_leap_year, 366, 365)
        owner = np.repeat(np.arange(len(bonds)), counts)
        keep = years > 0
        kept = np.bincount(owner[keep], minlength=len(bonds))
        flag = pd.Series(flags, index=ids).reindex(bonds).to_numpy(bool)
        return bonds, kept, years[keep], amounts[keep], flag

    def get_cash_flow_at(self, date):
        bonds, counts, years, amounts, flags = self.arrays_at(date)
        table = self.bond_information_dict.get(pd.Timestamp(date))
        out = {}
        if table is not None:
            # bonds without any schedule answer (None, flag)
            for b in table.index.difference(bonds, sort=False):
                out[b] = (None, False)
        ends = np.cumsum(counts)[:-1]
        for b, t, a, f in zip(bonds, np.split(years, ends), np.split(amounts, ends), flags):
            out[b] = (pd.Series(a, index=t), bool(f))
        return out


# ---------------------------------------------------------------- measurements

def check_same(native, ref, dates):
    for day in dates:
        a, b = native.get_cash_flow_at(day), ref.get_cash_flow_at(day)
        assert sorted(a) == sorted(b), (day, set(a) ^ set(b))   # row order is the join's and carries no meaning
        for k in a:
            (sa, fa), (sb, fb) = a[k], b[k]
            assert fa == fb and (sa is None) == (sb is None), (day, k)
            if sa is not None:
                assert np.allclose(sa.index, sb.index, rtol=0, atol=1e-12) and np.allclose(sa.values, sb.values), (day, k)


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def lookups(builder, dates):
    for day in dates:
        builder.get_cash_flow_at(day)


def sample(dates, n):
    return [dates[i] for i in np.linspace(0, len(dates) - 1, n).round().astype(int)]


def exponent(sizes, seconds):
    return float(np.polyfit(np.log(sizes), np.log(seconds), 1)[0])


def payments_growth(periods_list, n_bonds=400):
    """Native lookup time per bond-day against schedule length (hand-made tables, memo off)."""
    out = []
    day = pd.Timestamp("2024-03-01")
    for periods in periods_list:
        builder = CashFlowBuilder.__new__(CashFlowBuilder)
        table = pd.DataFrame(dict(coupon_method="fixed_rate", value_date=pd.Timestamp("2020-01-01"),
                                  short_maturity_date=pd.Timestamp("2020-01-01") + pd.DateOffset(months=periods),
                                  par_value=100.0, coupon_rate=0.03, coupon_frequency=12.0, coupon_interval=1.0,
                                  total_payment_number=float(periods), prepayment=False, rebuild=True, regular=True),
                             index=pd.Index(["B%04d" % i for i in range(n_bonds)], name="order_book_id"))
        builder.bond_information_dict = {day: table}
        builder.initial_cash_flows = builder.expect_cash_flows = {}
        builder.prepayment_infos = builder.coupon_rate_adjustment = {}
        memo = CashFlowBuilder.cash_flow_cache
        memo.clear()
        memo.update({("filler", i): None for i in range(65536)})   # full: every key computed
        best = min(timed(lambda: builder.get_cash_flow_at(day))[0] for _ in range(5))
        memo.clear()
        out.append(best)
    return out


def lookup_rounds(native, lean, dates, repeat):
    """Every date looked up on each side, memo emptied first, the two sides in turn."""
    def run(builder):
        def call():
            type(builder).cash_flow_cache.clear()
            lookups(builder, dates)
        return call
    return rounds_alternating([run(native), run(lean)], repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bonds", type=int, default=100, help="generated bonds (the planted cases come on top)")
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--before", help="folder holding an earlier build's corvane package tree: both builds "
                                             "are timed in child processes, in turn")
    parser.add_argument("--rounds", type=int, default=4, help="child processes per build with --before")
    parser.add_argument("--rows", action="store_true", help="construction and look-ups only, results recorded")
    args = parser.parse_args()
    if args.before:
        market(args.bonds)   # built (and cached) once, before the children load it
        compare_rows(os.path.abspath(__file__), args)
        return
    if args.rows:
        rows(args)
        return

    m = market(args.bonds)
    bonds, infos, valuation, dates = inputs(m, n_days=args.days)
    # The market's own objects stay out of the collector's passes, for both formulations alike.
    gc.collect()
    gc.freeze()
    print("Bond cash flows: %d bonds x %d bank days (%s .. %s), %d CPU cores; data served from memory to both sides"
          % (len(bonds), len(dates), dates[0].date(), dates[-1].date(), os.cpu_count()))

    t_native, native = timed(lambda: CashFlowBuilder(bonds, infos, valuation, dates))
    t_lean, lean = timed(lambda: LeanBuilder(bonds, infos, valuation, dates))
    print("construction, once each: native %.2f s, pandas per-day joins %.2f s (%.1fx)"
          % (t_native, t_lean, t_lean / t_native))
    CashFlowBuilder.cash_flow_cache.clear()
    LeanBuilder.cash_flow_cache.clear()
    check_same(native, lean, sample(dates, 25))
    keys = sum(len(native.get_cash_flow_at(d)) for d in dates)   # one key per table row; no table handed out
    times = lookup_rounds(native, lean, dates, args.repeat)
    spread_row("get_cash_flow_at, every date", times[0], times[1], 3)
    print("    (%d bond-day keys)" % keys)
    memory = []
    for builder in (native, lean):
        type(builder).cash_flow_cache.clear()
        memory.append(peak_memory(lambda: lookups(builder, dates)))
    print("    peak memory of the look-ups (tracemalloc): native %.1f MiB, lean %.1f MiB"
          % (memory[0] / 2 ** 20, memory[1] / 2 ** 20))

    # Growth in bonds and in dates, both sides.
    del native, lean
    for axis in ("bonds", "days"):
        sizes = ([max(len(bonds) // 4, 1), max(len(bonds) // 2, 1), len(bonds)] if axis == "bonds" else
                 [max(args.days // 4, 2), max(args.days // 2, 2), args.days])
        found = []
        for n in sizes:
            b, i, v, d = inputs(m, n_bonds=n, n_days=args.days) if axis == "bonds" else inputs(m, n_days=n)
            pair = lookup_rounds(CashFlowBuilder(b, i, v, d), LeanBuilder(b, i, v, d), d, max(args.repeat // 2, 2))
            found.append([min(t) for t in pair])
        print("  growth of the look-ups in %s %s: native exponent %.2f, lean %.2f; ratio %s"
              % (axis, sizes, growth_exponent(sizes, [f[0] for f in found]),
                 growth_exponent(sizes, [f[1] for f in found]), " ".join("%.1fx" % (f[1] / f[0]) for f in found)))
    periods = [12, 48, 192]
    by_payments = payments_growth(periods)
    print("  growth (one date, 400 bonds, memo full, native): payments %s -> %s ms, exponent %.2f"
          % (periods, ["%.1f" % (s * 1e3) for s in by_payments], exponent(periods, by_payments)))
    CashFlowBuilder.cash_flow_cache.clear()


def rows(args):
    """The construction and the look-ups of every date, both sides in turn round by round, with
    peak memory (tracemalloc), recorded for the parent of a --before run."""
    m = market(args.bonds)
    bonds, infos, valuation, dates = inputs(m, n_days=args.days)
    gc.collect()
    gc.freeze()
    built = {}

    def construct(cls):
        def call():
            built[cls] = cls(bonds, infos, valuation, dates)
        return call
    # One construction each per child (the pandas side's per-day joins take seconds): the
    # children are the rounds.
    times = rounds_alternating([construct(CashFlowBuilder), construct(LeanBuilder)], 1)
    spread_row("construction", times[0], times[1])
    record("construction", times[0], times[1], [peak_memory(construct(CashFlowBuilder)), None])
    native, lean = built[CashFlowBuilder], built[LeanBuilder]
    times = lookup_rounds(native, lean, dates, args.repeat)
    spread_row("get_cash_flow_at, every date", times[0], times[1], 3)
    memory = []
    for builder in (native, lean):
        type(builder).cash_flow_cache.clear()
        memory.append(peak_memory(lambda: lookups(builder, dates)))
    record("get_cash_flow_at, every date (memo emptied)", times[0], times[1], memory)
    CashFlowBuilder.cash_flow_cache.clear()
    report_results()


if __name__ == "__main__":
    main()
