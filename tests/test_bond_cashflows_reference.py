"""Rebuilt regular schedules against an independent fixed-income library (QuantLib): coupon
dates of a forward, unadjusted schedule without the end-of-month rule, and coupons of
par x rate x ISMA actual/actual."""

import numpy as np
import pandas as pd
import pytest

from corvane.analysis.bond_factor import attribution as bf

ql = pytest.importorskip("QuantLib")


def quantlib_schedule(value_date, months, periods, rate, par=100.0):
    start = ql.Date(value_date.day, value_date.month, value_date.year)
    end = ql.NullCalendar().advance(start, ql.Period(months * periods, ql.Months), ql.Unadjusted)
    schedule = ql.Schedule(start, end, ql.Period(months, ql.Months), ql.NullCalendar(), ql.Unadjusted,
                           ql.Unadjusted, ql.DateGeneration.Forward, False)
    bond = ql.FixedRateBond(0, par, schedule, [rate], ql.ActualActual(ql.ActualActual.ISMA, schedule))
    totals = {}
    for flow in bond.cashflows():
        d = flow.date()
        key = pd.Timestamp(d.year(), d.month(), d.dayOfMonth())
        totals[key] = totals.get(key, 0.0) + flow.amount()
    return pd.Series(totals).sort_index()


def test_regular_schedules_equal_quantlib_on_random_bonds():
    rng = np.random.default_rng(20240229)
    for case in range(300):
        frequency = int(rng.choice([1, 2, 4, 12]))
        months = 12 // frequency
        periods = int(rng.integers(1, 121))
        # every third bond starts on a month end (28th to 31st), the others on any day
        year, month = int(rng.integers(1995, 2031)), int(rng.integers(1, 13))
        month_end = pd.Timestamp(year, month, 1) + pd.offsets.MonthEnd(0)
        value_date = month_end if case % 3 == 0 else pd.Timestamp(year, month, int(rng.integers(1, 29)))
        rate = float(rng.uniform(0.005, 0.08))
        expected = quantlib_schedule(value_date, months, periods, rate)
        row = pd.Series(dict(coupon_method="fixed_rate", value_date=value_date,
                             short_maturity_date=expected.index[-1], par_value=100.0, coupon_rate=rate,
                             coupon_frequency=float(frequency), coupon_interval=float(months),
                             total_payment_number=float(periods), prepayment=False))
        schedule, regular = bf.calc_cash_flow(row, None, None)
        assert regular
        assert list(schedule.index) == list(expected.index), (value_date, months, periods)
        np.testing.assert_allclose(schedule.values, expected.values, rtol=0, atol=1e-10)
