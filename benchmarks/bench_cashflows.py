"""Bond cash flows: the native CashFlowBuilder against a plain pandas/Python formulation.

    python benchmarks/bench_cashflows.py [--bonds 1000] [--days 250] [--sample-days 10]

The realistic sample market with 1,000 generated bonds of every kind (plus the planted
cash-flow cases) is built once, untimed, and cached in the temporary folder. Both
formulations get the same inputs (basic information, daily valuation, 250 bank trading days)
and the same data client, so the six data requests cost the same on both sides.

The reference (`RefBuilder`, below) is what a pandas user writes from the same rules: the
per-day bond table as joins of cross-sections per date, option dates by group-by, end dates
and coupon dates with `relativedelta`, each schedule from Series reindex / shift / fill per
bond and date, years by Series arithmetic, and a capped dict memo.

Measured:
  * construction (six requests and one table per date), target 5x;
  * get_cash_flow_at on every date from an empty memo (bonds x dates keys), target 20x;
    the reference is timed on --sample-days dates spread over the period (memo empty at the
    start) and scaled by bond-days;
  * peak memory as the rise of the resident size (VmHWM) in a fresh process;
  * growth of the native time in bonds, dates and payments per schedule (fitted exponents).
"""
import argparse
import gc
import math
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd
from dateutil.relativedelta import relativedelta

sys.path.insert(0, os.path.dirname(__file__))

import tivorac  # noqa: E402
from _market import realistic_market  # noqa: E402
from _timing import resident_rise  # noqa: E402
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


def rss_rise(args, which):
    out = subprocess.run([sys.executable, __file__, "--rss", which, "--bonds", str(args.bonds), "--days",
                          str(args.days), "--sample-days", str(args.sample_days)], capture_output=True, text=True)
    lines = out.stdout.strip().splitlines()
    return int(lines[-1]) if out.returncode == 0 and lines and lines[-1].isdigit() else None


def measure_rss(args, which):
    m = market(args.bonds)
    bonds, infos, valuation, dates = inputs(m, n_days=args.days)
    gc.collect()
    gc.freeze()
    if which == "native":
        return resident_rise(lambda: lookups(CashFlowBuilder(bonds, infos, valuation, dates), dates))
    return resident_rise(lambda: lookups(RefBuilder(bonds, infos, valuation, dates), sample(dates, args.sample_days)))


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bonds", type=int, default=1000)
    parser.add_argument("--days", type=int, default=250)
    parser.add_argument("--sample-days", type=int, default=10)
    parser.add_argument("--rss", choices=["native", "pandas"])
    args = parser.parse_args()
    if args.rss:
        print(measure_rss(args, args.rss))
        return

    m = market(args.bonds)
    bonds, infos, valuation, dates = inputs(m, n_days=args.days)
    # The market's own objects stay out of the collector's passes, for both formulations alike.
    gc.collect()
    gc.freeze()
    print("Bond cash flows: %d bonds x %d bank days (%s .. %s), %d CPU cores"
          % (len(bonds), len(dates), dates[0].date(), dates[-1].date(), os.cpu_count()))

    t_native_build, native = timed(lambda: CashFlowBuilder(bonds, infos, valuation, dates))
    t_ref_build, ref = timed(lambda: RefBuilder(bonds, infos, valuation, dates))
    t_requests, _ = timed(lambda: RefBuilder(bonds, infos, valuation, dates[:1]))
    check_same(native, ref, sample(dates, 3))
    CashFlowBuilder.cash_flow_cache.clear()
    RefBuilder.cash_flow_cache.clear()

    keys = sum(len(native.bond_information_dict.get(d, ())) for d in dates)
    t_native_lookup, _ = timed(lambda: lookups(native, dates))
    memo_size = len(CashFlowBuilder.cash_flow_cache)
    chosen = sample(dates, args.sample_days)
    sample_keys = sum(len(ref.bond_information_dict.get(d, ())) for d in chosen)
    t_ref_sample, _ = timed(lambda: lookups(ref, chosen))
    t_ref_lookup = t_ref_sample * keys / sample_keys

    def line(label, native_s, ref_s, target):
        ratio = ref_s / native_s
        print("  %-34s native %8.2f s   pandas %9.2f s   speed-up %6.1fx   target >= %dx: %s"
              % (label, native_s, ref_s, ratio, target, "met" if ratio >= target else "MISSED"))

    line("construction", t_native_build, t_ref_build, 5)
    print("    (of which the six data requests and one day's table: about %.2f s on both sides)" % t_requests)
    line("get_cash_flow_at, all dates", t_native_lookup, t_ref_lookup, 20)
    print("    (%d bond-day keys, memo %d entries after; pandas timed on %d dates, %d keys, %.1f s, scaled)"
          % (keys, memo_size, len(chosen), sample_keys, t_ref_sample))

    rss = {w: rss_rise(args, w) for w in ("native", "pandas")}
    if None not in rss.values():
        print("  peak resident rise (fresh process): native %.0f MB (construction + all dates), "
              "pandas %.0f MB (construction + %d dates)" % (rss["native"] / 2**20, rss["pandas"] / 2**20,
                                                            args.sample_days))

    # Growth of the native side: bonds, dates, payments per schedule.
    del native, ref
    RefBuilder.cash_flow_cache.clear()
    by_bonds, by_days = [], []
    bond_sizes = [max(args.bonds // 4, 1), max(args.bonds // 2, 1), args.bonds]
    day_sizes = [max(args.days // 4, 2), max(args.days // 2, 2), args.days]
    for n in bond_sizes:
        b, i, v, d = inputs(m, n_bonds=n, n_days=args.days)
        CashFlowBuilder.cash_flow_cache.clear()
        by_bonds.append(timed(lambda: lookups(CashFlowBuilder(b, i, v, d), d))[0])
    for n in day_sizes:
        b, i, v, d = inputs(m, n_days=n)
        CashFlowBuilder.cash_flow_cache.clear()
        by_days.append(timed(lambda: lookups(CashFlowBuilder(b, i, v, d), d))[0])
    periods = [12, 48, 192]
    by_payments = payments_growth(periods)
    print("  growth (construction + all lookups): bonds %s -> %s s, exponent %.2f; days %s -> %s s, exponent %.2f"
          % (bond_sizes, ["%.2f" % s for s in by_bonds], exponent(bond_sizes, by_bonds), day_sizes,
             ["%.2f" % s for s in by_days], exponent(day_sizes, by_days)))
    print("  growth (one date, 400 bonds, memo full): payments %s -> %s ms, exponent %.2f"
          % (periods, ["%.1f" % (s * 1e3) for s in by_payments], exponent(periods, by_payments)))
    CashFlowBuilder.cash_flow_cache.clear()


if __name__ == "__main__":
    main()
