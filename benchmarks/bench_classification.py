"""Stock industry classing: native classify_by_industry against a plain pandas formulation.

    python benchmarks/bench_classification.py

A holding of 300 stocks on 750 days (plus cash and a bond, so the cash column and the
"其他" gathering run too) is classed under the SHENWAN standard. Both formulations get their
memberships from the same prebuilt industry table (31 industries, one-hot rows, some stocks
changing industry, a few stock-days without membership), served through the monkeypatched
`industry_data.get_stock_industry`, so the data-source time is the same for both and close
to nothing; the calendar is patched to say every analysed date is an exchange trading day.

The pandas formulation is the whole-table one: the industry answer re-indexed onto the
stock rows, filled forward per stock, multiplied by the weights (a rows x industries 0/1
matrix) and summed per date.

Time: best of 7 calls. Memory: peak bytes allocated through Python's allocators during one
call (tracemalloc; NumPy and pandas buffers included) and, as a cross-check that also sees
native heap memory that tracemalloc does not, the rise of the process's peak resident size
(VmHWM) over its size before the call, each formulation measured in a fresh process.
"""
import os
import subprocess
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))
from _timing import best_time, peak_memory, resident_rise  # noqa: E402

from corvane.analysis import classification  # noqa: E402
from corvane.namesets import AssetType, BrinsonStandard  # noqa: E402

N_STOCKS, N_DAYS, N_INDUSTRIES = 300, 750, 31


def make_case(seed=7):
    rng = np.random.default_rng(seed)
    days = pd.bdate_range("2021-01-04", periods=N_DAYS, name="date")
    stocks = ["%06d.XSHE" % i for i in range(1, N_STOCKS + 1)]
    industries = pd.Index(["行业%02d" % i for i in range(N_INDUSTRIES - 1)] + ["其他"], name="industry")

    # Memberships: one industry per stock, 30 stocks move once; 0.2% of stock-days unanswered.
    code = np.tile(rng.integers(0, N_INDUSTRIES, N_STOCKS), (N_DAYS, 1))
    movers = rng.choice(N_STOCKS, 30, replace=False)
    for s in movers:
        code[rng.integers(1, N_DAYS):, s] = rng.integers(0, N_INDUSTRIES)
    keep = rng.uniform(size=(N_DAYS, N_STOCKS)) > 0.002
    keep[0] = True
    onehot = np.zeros((N_DAYS * N_STOCKS, N_INDUSTRIES))
    onehot[np.arange(N_DAYS * N_STOCKS), code.ravel()] = 1.0
    answer_index = pd.MultiIndex.from_product([days, stocks], names=["date", "order_book_id"])
    answer = pd.DataFrame(onehot[keep.ravel()], index=answer_index[keep.ravel()], columns=industries)

    # Holding: every stock every day, a cash row and a bond row per day.
    rows = [(d, s, AssetType.STOCK) for d in days for s in stocks]
    rows += [(d, "CNY", AssetType.CASH) for d in days] + [(d, "B001", AssetType.BOND) for d in days]
    index = pd.MultiIndex.from_tuples(rows, names=["date", "order_book_id", "asset_type"]).sortlevel()[0]
    weights = pd.Series(rng.uniform(0.0, 2.0 / N_STOCKS, len(index)), index=index, name="weight")
    returns = pd.Series(rng.normal(0.0, 0.02, len(index)), index=index, name="return")
    return weights, returns, days, answer


def install(answer):
    classification.industry_data.get_stock_industry = lambda ids, dates, standard: answer
    classification.calendar_data.is_exchange_trading_date = lambda day: True


def pandas_stock_industry(weights, returns, dates, standard):
    """Whole-table formulation: industry answer x weights summed per date."""
    from corvane.marketdata import industry_data

    stock = AssetType.STOCK
    sw = weights.xs(stock, level="asset_type")
    sr = returns.xs(stock, level="asset_type")
    stocks = list(sw.index.get_level_values("order_book_id").unique())
    answer = industry_data.get_stock_industry(stocks, dates, standard)
    exposure = answer.reindex(sw.index).groupby(level="order_book_id").ffill()
    w = exposure.mul(sw, axis=0).groupby(level="date").sum()
    s = exposure.mul(sw * sr, axis=0).groupby(level="date").sum()
    w, s = w.reindex(dates), s.reindex(dates)
    types = weights.index.get_level_values("asset_type")
    cash = types == AssetType.CASH
    label = AssetType.chinese(AssetType.CASH)
    w[label] = weights[cash].groupby(level="date").sum()
    s[label] = (weights[cash] * returns[cash]).groupby(level="date").sum()
    other = ~cash & (types != stock)
    ow = weights[other].groupby(level="date").sum().reindex(dates).fillna(0.0)
    os_ = (weights[other] * returns[other]).groupby(level="date").sum().reindex(dates).fillna(0.0)
    w["其他"] = w["其他"].fillna(0.0) + ow
    s["其他"] = s["其他"].fillna(0.0) + os_
    w, s = w.fillna(0.0), s.fillna(0.0)
    r = (s / w).where(w != 0.0, 0.0)
    return w, r


def native(w, r, d):
    return classification.classify_by_industry(w, r, d, BrinsonStandard.SHENWAN)


def reference(w, r, d):
    return pandas_stock_industry(w, r, d, BrinsonStandard.SHENWAN)


def vmhwm_rise(which):
    """Rise of the peak resident size (bytes) over the resident size before one call, or None."""
    weights, returns, days, answer = make_case()
    install(answer)
    fn = native if which == "native" else reference
    fn(weights, returns, days)  # warm up (imports, first-call caches)
    return resident_rise(lambda: fn(weights, returns, days))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--vmhwm":
        print(vmhwm_rise(sys.argv[2]))
        return
    weights, returns, days, answer = make_case()
    install(answer)
    got, ref = native(weights, returns, days), reference(weights, returns, days)
    for g, e in zip(got, ref):
        assert list(g.columns) == list(e.columns)
        assert np.allclose(g.values, e.values, rtol=1e-10, atol=1e-13)

    print("classify_by_industry, SHENWAN, %d stocks x %d days (+ cash, bond), %d rows, %d industries"
          % (N_STOCKS, N_DAYS, len(weights), N_INDUSTRIES))
    t_native = best_time(lambda: native(weights, returns, days), repeat=7, number=1)
    t_ref = best_time(lambda: reference(weights, returns, days), repeat=7, number=1)
    m_native = peak_memory(lambda: native(weights, returns, days))
    m_ref = peak_memory(lambda: reference(weights, returns, days))
    rss = {}
    for which in ("native", "pandas"):
        out = subprocess.run([sys.executable, __file__, "--vmhwm", which], capture_output=True, text=True)
        value = out.stdout.strip().splitlines()[-1] if out.returncode == 0 and out.stdout.strip() else "None"
        rss[which] = None if value == "None" else int(value)

    ratio = t_ref / t_native
    print("  time    native %9.1f ms   pandas %9.1f ms   speed-up %5.1fx   target >= 5x: %s"
          % (t_native * 1e3, t_ref * 1e3, ratio, "met" if ratio >= 5 else "MISSED"))
    print("  peak    native %9.1f MB   pandas %9.1f MB   (tracemalloc)       target <= pandas: %s"
          % (m_native / 2**20, m_ref / 2**20, "met" if m_native <= m_ref else "MISSED"))
    if rss["native"] is not None and rss["pandas"] is not None:
        print("  peak    native %9.1f MB   pandas %9.1f MB   (VmHWM rise, fresh process)"
              % (rss["native"] / 2**20, rss["pandas"] / 2**20))
    else:
        print("  peak    VmHWM cross-check unavailable (cannot reset /proc/self/clear_refs)")


if __name__ == "__main__":
    main()
