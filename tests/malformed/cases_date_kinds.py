"""Dates of the wrong kind (a number, bytes, a pandas Period, a date with a time zone) in the
date arguments of the public callables: one line naming the argument, never a crash."""
import numpy as np
import pandas as pd

from corvane.analysis import benchmark as bm
from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.bond_factor import convertible as cv
from corvane.analysis.stock_factor import risk

from . import Case

WRONG_DATES = {
    "an integer": (TypeError, 20240103),
    "a float": (TypeError, 20240103.0),
    "bytes": (TypeError, b"2024-01-03"),
    "a Period": (TypeError, pd.Period("2024-01-03", "D")),
    "a time zone": (ValueError, pd.Timestamp("2024-01-03", tz="Asia/Shanghai")),
}


def cases(rng):
    schedule = pd.Series([1.0, 2.0], name="total_payment",
                         index=pd.DatetimeIndex(["2024-06-30", "2025-06-30"], name="date"))
    for label, (error, date) in WRONG_DATES.items():
        yield Case("cash_flow_tenor_adjustment date: " + label, bf.cash_flow_tenor_adjustment, (schedule, date),
                   raises=(error, "'date'"))
        yield Case("get_risk_free_rate start_date: " + label, risk.get_risk_free_rate, (date, "2024-06-03"),
                   raises=(error, "'start_date'"))
        yield Case("calc_convertible_attribution_terms date: " + label, cv.calc_convertible_attribution_terms,
                   (["113001.XSHG"], date), raises=(error, "'date'"))
        yield Case("get_benchmark_daily_return dates: " + label, bm.get_benchmark_daily_return,
                   ("cash", 0.02, [date]), raises=(error, "'dates'"))
    yield Case("get_benchmark_daily_return dates: an integer array", bm.get_benchmark_daily_return,
               ("cash", 0.02, np.array([20240102, 20240103])), raises=(TypeError, "'dates'"))
    yield Case("get_benchmark_daily_return dates: a text", bm.get_benchmark_daily_return,
               ("cash", 0.02, "2024-01-02"), raises=(TypeError, "'dates'"))
    weights = pd.Series([0.5, 0.5], index=pd.MultiIndex.from_arrays(
        [["240014.IB", "240014.IB"], [20240102, 20240103]], names=["order_book_id", "date"]))
    returns = pd.Series([0.0, 0.0], index=pd.DatetimeIndex(["2024-01-03", "2024-01-04"]))
    yield Case("multiperiod_bond_factor_attribution daily_weights: a date level of integers",
               bf.multiperiod_bond_factor_attribution, (weights, returns, "CBA00101.INDX"),
               raises=(TypeError, "'daily_weights' (its level 'date')"))
