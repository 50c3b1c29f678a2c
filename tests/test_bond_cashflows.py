"""Bond cash flows of the bond factor module: frame and timing decorator, schedules from bond
terms, option terms, the builder's per-day tables and the schedule lookup with its memo, and
the builder on the small sample market as the daily attribution constructs it."""

import concurrent.futures
import copy
import inspect
import logging
import pickle
import pydoc
import re
import subprocess
import sys
from collections.abc import Mapping
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.bond_factor import attribution as bf

from helpers import NAN, T

pytestmark = pytest.mark.usefixtures("empty_cash_flow_memo")


# ---------------------------------------------------------------- module frame and profile

def test_module_frame_names_and_timed_method():
    assert bf.__doc__.startswith("债券因子归因")
    assert "Notes：" in bf.__doc__ and "1. 昨日持仓在今天有持仓收益，所有持仓和收益差一天" in bf.__doc__
    names = [n for n in vars(bf) if not n.startswith("__")]
    imports = ["calendar", "time", "defaultdict", "pd", "np", "interp1d", "relativedelta", "linking_coef",
               "analysis_context", "get_benchmark_daily_return", "NoData", "InvalidInput",
               "calc_sectorsplit_attribution", "get_cache_mongo_database", "index_weight_data",
               "credit_sector_score", "MongoCollections", "tivorac"]
    daily = ["daily_holding_factor_attribution", "_get_china_bond_valuation", "daily_bond_factor_attribution_terms",
             "collect_data", "calc_daily_holding_returns", "ytm_price", "calc_one_day_attribution_terms",
             "calc_daily_attribution_terms", "calc_sector_spread_return"]
    multiperiod = ["multiperiod_bond_factor_attribution", "_multiperiod_bond_factor_attribution"]
    index_cache = ["get_bond_index_attributions", "_find_cache_missed_period", "calc_bond_index_attributions",
                   "save_bond_index_attributions", "get_index_attributions_from_cache"]
    cash_flows = ["CashFlowBuilder", "collect_option_info", "find_future_exec_date", "get_coupon_rates",
                  "get_chinabond_short_maturity_date", "cash_flow_tenor_adjustment", "calc_cash_flow"]
    defined = ["profile"] + multiperiod + daily + index_cache + cash_flows + ["get_classification_exposure"]
    assert names == imports + defined
    import calendar
    import time

    from dateutil.relativedelta import relativedelta
    from scipy.interpolate import interp1d
    assert bf.calendar is calendar and bf.time is time and bf.relativedelta is relativedelta
    assert bf.interp1d is interp1d and bf.pd is pd and bf.np is np
    for name in ["profile", "collect_option_info", "find_future_exec_date", "get_coupon_rates",
                 "get_chinabond_short_maturity_date", "cash_flow_tenor_adjustment", "calc_cash_flow"]:
        assert getattr(bf, name).__qualname__ == name

    cls = bf.CashFlowBuilder
    assert cls.__bases__ == (object,)
    members = [n for n in vars(cls) if not n.startswith("__") or n == "__init__"]
    assert members == ["cash_flow_cache", "__init__", "_build_bond_information", "_get_expect_cash_flow",
                       "_get_initial_cash_flow", "_get_cash_flow_at", "get_cash_flow_at"]
    assert isinstance(vars(cls)["_get_initial_cash_flow"], staticmethod)
    assert isinstance(vars(cls)["_get_expect_cash_flow"], staticmethod)
    # The timed method is its wrapper, which shows the method's parameters and documentation.
    timed = cls.get_cash_flow_at
    assert timed.__name__ == "wrapper" and timed.__qualname__ == "profile.<locals>.wrapper"
    assert timed.__wrapped__.__qualname__ == "CashFlowBuilder.get_cash_flow_at"
    assert inspect.signature(timed) == inspect.signature(timed.__wrapped__)
    assert timed.__doc__ and timed.__doc__ == timed.__wrapped__.__doc__
    shown = pydoc.plain(pydoc.render_doc(cls))
    assert "get_cash_flow_at = wrapper(self, date: " in shown and "*args" not in shown
    assert isinstance(cls.cash_flow_cache, dict)


def test_import_makes_no_client_call():
    code = r"""
import tivorac, tivorac.bond, types
calls = []
def spy(module):
    for name in dir(module):
        fn = getattr(module, name)
        if isinstance(fn, types.FunctionType) and not name.startswith("_"):
            setattr(module, name, lambda *a, _n=name, _f=fn, **k: (calls.append(_n), _f(*a, **k))[1])
spy(tivorac); spy(tivorac.bond)
import corvane.analysis.bond_factor.attribution
assert calls == [], calls
print("clean")
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0 and "clean" in out.stdout, out.stderr


class FakeClock:
    def __init__(self, *readings):
        self.readings = list(readings)

    def time(self):
        return self.readings.pop(0)


def timed_records(caplog):
    return [r for r in caplog.records if r.name == "root" and " cost " in r.getMessage()]


@pytest.mark.parametrize("call, result, raises", [
    (lambda f: f(1, 2), (1, 2, {}), None),
    (lambda f: f(1, b=3, c=4), (1, 3, {"c": 4}), None),
    (lambda f: f(None), None, None),
    (lambda f: f("boom"), None, ZeroDivisionError),
])
def test_profile_logs_one_record_and_passes_results_and_errors(monkeypatch, caplog, call, result, raises):
    def subject(a: object, b: int = 0, **kw) -> tuple:
        """The timed function."""
        if a == "boom":
            raise ZeroDivisionError("boom")
        return None if a is None else (a, b, kw)

    wrapped = bf.profile(subject)
    assert wrapped.__name__ == "wrapper" and wrapped.__qualname__ == "profile.<locals>.wrapper"
    # ... that shows the timed function's parameters, annotations and documentation.
    assert wrapped.__wrapped__ is subject and wrapped.__doc__ == "The timed function."
    assert wrapped.__signature__ == inspect.signature(subject) == inspect.signature(wrapped)
    assert wrapped.__annotations__ == subject.__annotations__ and wrapped.__annotations__ is not subject.__annotations__
    monkeypatch.setattr(bf, "time", FakeClock(1.0, 1.25))
    caplog.set_level(logging.DEBUG)
    if raises:
        with pytest.raises(raises, match="boom"):
            call(wrapped)
    else:
        assert call(wrapped) == result
    records = timed_records(caplog)
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.DEBUG, "test_profile_logs_one_record_and_passes_results_and_errors.<locals>.subject cost 0.25 seconds")]


@pytest.mark.parametrize("level, written", [(logging.DEBUG, True), (logging.INFO, False)])
def test_profile_reads_the_clock_only_when_debug_records_are_written(monkeypatch, caplog, level, written):
    clock = FakeClock(1.0, 1.5)
    monkeypatch.setattr(bf, "time", clock)
    caplog.set_level(level)
    assert bf.profile(len)([1, 2]) == 2
    assert [r.getMessage() for r in timed_records(caplog)] == (["len cost 0.5 seconds"] if written else [])
    assert clock.readings == ([] if written else [1.0, 1.5])


def test_profile_writes_the_shortest_float_text(monkeypatch, caplog):
    start, end = 1700000000.1, 1700000000.3
    monkeypatch.setattr(bf, "time", FakeClock(start, end))
    caplog.set_level(logging.DEBUG)
    bf.profile(len)([1])
    assert timed_records(caplog)[0].getMessage() == "len cost %r seconds" % (end - start)


# ---------------------------------------------------------------- schedules from terms

def bond_row(**kw):
    row = dict(coupon_method="fixed_rate", value_date=T("2020-01-01"), short_maturity_date=T("2023-01-01"),
               par_value=100.0, coupon_rate=0.04, coupon_frequency=2.0, coupon_interval=6.0,
               total_payment_number=6.0, prepayment=False)
    row.update(kw)
    return pd.Series(row, name="B")


def repayments(*rows, pay_type="面值还本"):
    return pd.DataFrame({"pay_type": pay_type, "prepay_ratio": [r for _, r in rows]},
                        index=pd.DatetimeIndex([d for d, _ in rows], name="date"))


def resets(*rows):
    return pd.DataFrame({"publish_date": [T(d) - pd.Timedelta(days=10) for d, _ in rows],
                         "coupon_rate": [r for _, r in rows]},
                        index=pd.DatetimeIndex([d for d, _ in rows], name="date"))


AMORTISING = bond_row(prepayment=True)
RESET = bond_row(coupon_rate=0.03, coupon_frequency=1.0, coupon_interval=12.0, total_payment_number=5.0,
                 short_maturity_date=T("2025-01-01"))


@pytest.mark.parametrize("row, prepay, reset, dates, amounts", [
    # zero-coupon: simple interest over 366 days / 365
    (bond_row(coupon_method="zero_coupon", value_date=T("2020-01-15"), short_maturity_date=T("2021-01-15"),
              coupon_rate=0.03, coupon_frequency=0.0, coupon_interval=np.inf, total_payment_number=0.0),
     None, None, ["2021-01-15"], [100 + 100 * (366 / 365 * 0.03)]),
    # month-end value date: each coupon date counted from the value date
    (bond_row(value_date=T("2019-08-31"), total_payment_number=4.0, short_maturity_date=T("2021-08-31")),
     None, None, ["2020-02-29", "2020-08-31", "2021-02-28", "2021-08-31"], [2, 2, 2, 102]),
    (AMORTISING, repayments(("2022-01-01", 0.2), ("2022-07-01", 0.2)), None,
     ["2020-07-01", "2021-01-01", "2021-07-01", "2022-01-01", "2022-07-01", "2023-01-01"],
     [2, 2, 2, 22, 21.6, 61.2]),
    # repayments after the end: the whole principal at the end
    (AMORTISING, repayments(("2023-07-01", 0.2), ("2024-01-01", 0.2)), None,
     ["2020-07-01", "2021-01-01", "2021-07-01", "2022-01-01", "2022-07-01", "2023-01-01"],
     [2, 2, 2, 2, 2, 102]),
    # only the reset dated on a coupon date counts, one period later
    (RESET, None, resets(("2023-01-01", 0.04), ("2023-06-01", 0.05)), None, [3, 3, 3, 4, 104]),
    # an amortising bond's coupons follow its resets too
    (bond_row(prepayment=True, coupon_rate=0.04), repayments(("2022-01-01", 0.5)),
     resets(("2021-01-01", 0.06)), None, [2, 2, 3, 53, 1.5, 51.5]),
])
def test_calc_cash_flow_schedules(row, prepay, reset, dates, amounts):
    schedule, regular = bf.calc_cash_flow(row, prepay, reset)
    assert regular is True
    np.testing.assert_allclose(schedule.values, amounts, rtol=0, atol=1e-12)
    if dates is not None:
        assert list(schedule.index) == [T(d) for d in dates]
    if prepay is not None:
        assert schedule.index.is_monotonic_increasing


@pytest.mark.parametrize("row, prepay", [
    (AMORTISING, repayments(("2022-01-05", 0.2), ("2022-07-01", 0.2))),   # a repayment off the coupon grid
    (bond_row(total_payment_number=0.0), None),                           # no coupon dates
    (bond_row(total_payment_number=0.4), None),
    (bond_row(coupon_frequency=5.0, coupon_interval=2.4), None),           # not a whole number of months
])
def test_calc_cash_flow_without_a_regular_schedule(row, prepay):
    assert bf.calc_cash_flow(row, prepay, None) == (None, False)


@pytest.mark.parametrize("count", [1e9, 2.0 ** 63, 1e19, 1e300])
def test_period_counts_past_any_schedule_are_refused_alike(count):
    # A count past what int64 holds is refused before any cast, as a merely large one is.
    with pytest.raises(OverflowError, match="^coupon schedule out of range$"):
        bf.calc_cash_flow(bond_row(total_payment_number=count), None, None)


def test_calc_cash_flow_reads_every_repayment_record_and_leaves_arguments_alone():
    prepay = repayments(("2022-01-01", 0.2), ("2022-07-01", 0.2), pay_type="提前还本")
    before = prepay.copy()
    schedule, _ = bf.calc_cash_flow(AMORTISING, prepay, None)
    assert schedule.iloc[3] == 22.0
    pd.testing.assert_frame_equal(prepay, before)
    with pytest.raises(ValueError, match="duplicate"):
        bf.calc_cash_flow(AMORTISING, repayments(("2022-01-01", 0.2), ("2022-01-01", 0.2)), None)


def test_get_coupon_rates_shifts_resets_onto_the_next_period():
    coupon_dates = [T("%d-01-01" % y) for y in range(2021, 2026)]
    rates = bf.get_coupon_rates(RESET, coupon_dates, resets(("2023-01-01", 0.04), ("2023-06-01", 0.05)))
    assert list(rates.index) == coupon_dates and rates.name == "coupon_rate"
    np.testing.assert_allclose(rates.values, [0.03, 0.03, 0.03, 0.04, 0.04])
    # The bond's own rate missing: filled back from the first reset.
    half_yearly = bf.get_coupon_rates(bond_row(coupon_rate=NAN), coupon_dates[:3],
                                      resets(("2021-01-01", 0.05)))
    np.testing.assert_allclose(half_yearly.values, [0.025, 0.025, 0.025])


def test_cash_flow_tenor_adjustment():
    schedule = pd.Series([1.0, 2.0, 3.0, 4.0], name="total_payment",
                         index=pd.DatetimeIndex(["2023-06-30", "2023-12-31", "2024-06-30", "2025-06-30"], name="date"))
    years = bf.cash_flow_tenor_adjustment(schedule, "2023-12-31")
    np.testing.assert_allclose(years.index, [182 / 366, 547 / 365])
    assert list(years.values) == [3.0, 4.0] and years.name == "total_payment"
    assert len(bf.cash_flow_tenor_adjustment(schedule, T("2025-06-30"))) == 0


def test_get_chinabond_short_maturity_date():
    table = pd.DataFrame({"value_date": [T("2020-03-10")] * 3, "short_ttm": [1.96, 1.96, NAN],
                          "coupon_frequency": [1.0, 0.0, 1.0], "coupon_interval": [12.0, np.inf, 12.0]},
                         index=pd.Index(["A", "Z", "M"], name="order_book_id"))
    before = table.copy()
    ends = bf.get_chinabond_short_maturity_date(table, "2023-03-10")
    assert list(ends.index) == ["A"] and ends["A"] == T("2025-03-10")
    pd.testing.assert_frame_equal(table, before)


@pytest.mark.parametrize("column", ["value_date", "short_ttm", "coupon_frequency", "coupon_interval", "name"])
def test_short_maturity_date_with_a_repeated_column(column):
    table = pd.DataFrame({"value_date": [T("2020-03-10"), T("2021-03-10")], "short_ttm": [1.96, 2.0],
                          "coupon_frequency": [1.0, 1.0], "coupon_interval": [12.0, 12.0], "name": ["a", "b"]},
                         index=pd.Index(["A", "B"], name="order_book_id"))
    # the repeat holds no value for B where the first copy has one
    extra = table[[column]].copy()
    extra.iloc[1, 0] = None
    repeated = pd.concat([table, extra], axis=1)
    if column in ("value_date", "short_ttm", "coupon_frequency"):
        # one value per bond is read from these: a repeat leaves nothing to compute with
        with pytest.raises(ValueError) as err:
            bf.get_chinabond_short_maturity_date(repeated, "2023-03-10")
        assert str(err.value) == "Argument 'bond_information' has the column '%s' more than once" % column
    elif column == "coupon_interval":
        # only whether a row is complete: a row missing it in any copy drops out
        ends = bf.get_chinabond_short_maturity_date(repeated, "2023-03-10")
        assert list(ends.index) == ["A"] and ends["A"] == T("2025-03-10")
    else:
        ends = bf.get_chinabond_short_maturity_date(repeated, "2023-03-10")
        pd.testing.assert_series_equal(ends, bf.get_chinabond_short_maturity_date(table, "2023-03-10"))


MISSING_DATES = pytest.mark.parametrize("missing", [pd.NaT, None, ""], ids=["NaT", "None", "empty text"])


@MISSING_DATES
def test_missing_dates_in_schedules(missing):
    # No payment lies after a missing date (its years are missing, none above 0).
    schedule = pd.Series([1.0, 2.0], name="total_payment",
                         index=pd.DatetimeIndex(["2024-06-30", "2025-06-30"], name="date"))
    years = bf.cash_flow_tenor_adjustment(schedule, missing)
    assert len(years) == 0 and years.name == "total_payment"
    # A builder's table under a missing date hands out schedules without payments.
    cash_flows = lookup_builder(day=pd.NaT).get_cash_flow_at(missing)
    assert list(cash_flows) == list(LOOKUP_ROWS)
    assert all(years is None or len(years) == 0 for years, _ in cash_flows.values())
    # The short maturity date has no number of months from a missing date: the argument is named.
    table = pd.DataFrame({"value_date": [T("2020-03-10")], "short_ttm": [1.96], "coupon_frequency": [1.0],
                          "coupon_interval": [12.0]}, index=pd.Index(["A"], name="order_book_id"))
    with pytest.raises(ValueError, match="^date: a date is needed"):
        bf.get_chinabond_short_maturity_date(table, missing)
    assert len(bf.get_chinabond_short_maturity_date(table.assign(coupon_frequency=0.0), missing)) == 0
    # A row without its dates has no schedule.
    with pytest.raises(ValueError, match="value_date: a date is needed"):
        bf.calc_cash_flow(bond_row(value_date=missing), None, None)
    zero = bond_row(coupon_method="zero_coupon", short_maturity_date=missing, coupon_frequency=0.0)
    with pytest.raises(ValueError, match="short_maturity_date: a date is needed"):
        bf.calc_cash_flow(zero, None, None)


# ---------------------------------------------------------------- option terms

def option_table():
    return pd.DataFrame({"clause_type": ["赎回", "转股", "回售", "回售", "赎回"],
                         "exec_date": [T("2025-06-01"), pd.NaT, T("2024-06-01"), pd.NaT, pd.NaT]},
                        index=pd.Index(["O", "O", "O", "U", "C"], name="order_book_id"))


def test_collect_option_info(monkeypatch):
    asked = []
    client = SimpleNamespace(bond=SimpleNamespace(get_options=lambda ids: asked.append(ids) or option_table()))
    monkeypatch.setattr(bf, "tivorac", client)
    info = bf.collect_option_info(["O", "U", "C"])
    assert asked == [["O", "U", "C"]]
    assert list(info.columns) == ["order_book_id", "exec_date"]
    assert list(zip(info["order_book_id"], info["exec_date"])) == [
        ("C", pd.NaT), ("O", T("2024-06-01")), ("O", T("2025-06-01")), ("U", pd.NaT)]
    monkeypatch.setattr(bf, "tivorac", SimpleNamespace(bond=SimpleNamespace(get_options=lambda ids: None)))
    assert bf.collect_option_info(["O"]) is None


@pytest.mark.parametrize("date, expected", [
    (None, {"C": pd.NaT, "O": T("2024-06-01"), "U": pd.NaT}),
    (T("2024-06-01"), {"C": pd.NaT, "O": T("2024-06-01"), "U": pd.NaT}),
    (T("2024-06-02"), {"C": pd.NaT, "O": T("2025-06-01"), "U": pd.NaT}),
    (T("2025-06-02"), {"C": pd.NaT, "U": pd.NaT}),
])
def test_find_future_exec_date(monkeypatch, date, expected):
    monkeypatch.setattr(bf, "tivorac", SimpleNamespace(bond=SimpleNamespace(get_options=lambda ids: option_table())))
    answer = bf.find_future_exec_date(bf.collect_option_info(["O", "U", "C"]), date)
    assert answer.name == "exec_date" and answer.index.name == "order_book_id"
    # the dates in the unit pandas holds the table's in (nanoseconds before pandas 3, which keeps
    # the Timestamps' own)
    unit = option_table()["exec_date"].dtype
    pd.testing.assert_series_equal(answer, pd.Series(expected, name="exec_date", dtype=unit)
                                   .rename_axis("order_book_id"))
    # Only dated rows ahead of an exercise date: nothing left once every date has passed.
    dated = bf.collect_option_info(["O"]).dropna()
    assert len(bf.find_future_exec_date(dated, T("2030-01-01"))) == 0


# ---------------------------------------------------------------- builder construction and per-day tables

D0, D1, D2, D3 = T("2024-06-03"), T("2024-06-04"), T("2024-06-05"), T("2024-06-06")
BASIC_COLUMNS = ["sector1", "coupon_frequency", "coupon_rate", "coupon_method", "value_date", "maturity_date",
                 "maturity_year", "initial_maturity_date", "par_value"]
# id: (frequency, rate, method, value date, maturity, maturity years, initial maturity)
BONDS = {
    "P": (2.0, 0.04, "fixed_rate", "2020-01-01", "2025-01-01", 5.0, None),
    "H": (2.0, 0.03, "fixed_rate", "2022-06-01", "2024-12-01", 2.5, None),
    "I": (1.0, 0.03, "fixed_rate", "2022-03-01", "2024-12-01", 2.75, None),
    "N": (1.0, 0.03, "fixed_rate", "2022-03-01", "2025-03-01", NAN, None),
    "Z": (0.0, 0.0, "zero_coupon", "2024-01-01", "2025-01-01", 1.0, None),
    "O": (1.0, 0.05, "fixed_rate", "2021-06-04", "2026-06-04", 5.0, None),
    "R1": (1.0, 0.03, "fixed_rate", "2021-06-10", "2026-06-10", 5.0, None),
    "R2": (1.0, 0.03, "fixed_rate", "2021-06-10", "2026-06-10", 5.0, None),
    "S": (1.0, 0.03, "fixed_rate", "2021-06-10", "2026-06-10", 5.0, None),
    "M": (1.0, 0.03, "fixed_rate", "2021-07-01", "2025-07-01", 5.0, "2026-07-01"),
    "F": (1.0, 0.03, "float_rate", "2021-07-01", "2026-07-01", 5.0, None),
    "X": (1.0, 0.03, "fixed_rate", "2021-07-01", "2026-07-01", 5.0, None),
}
TABLE_IDS = ["P", "H", "I", "N", "Z", "O", "R1", "R2", "S", "M"]


def basic_infos():
    rows = {k: dict(sector1="金融债", coupon_frequency=f, coupon_rate=r, coupon_method=m, value_date=T(v),
                    maturity_date=T(mat), maturity_year=y, initial_maturity_date=T(init or mat), par_value=100.0)
            for k, (f, r, m, v, mat, y, init) in BONDS.items()}
    return pd.DataFrame.from_dict(rows, orient="index")[BASIC_COLUMNS].rename_axis("order_book_id")


def ttm(bid, day, to_maturity=False):
    if bid == "O" and not to_maturity:   # valued to its next exercise date
        ahead = [e for e in (T("2024-06-04"), T("2025-06-04")) if e > day]
        return (ahead[0] - day).days / 365
    return (T(BONDS.get(bid, BONDS["P"])[4]) - day).days / 365


def valuation(days, ids, long=False):
    rows = [(b, d, ttm(b, d, long), 0.025) for d in days for b in ids]
    frame = pd.DataFrame(rows, columns=["order_book_id", "date", "time_to_maturity", "ytm"])
    if not long:
        frame["dirty_price_eod"] = 101.0
        frame["curve_name"] = "中债商业银行普通债收益率曲线(AAA)"
    return frame.set_index(["order_book_id", "date"])


def vendor_schedules(ids):
    rows = []
    for b in ids:
        f, r, _, v, mat, _, _ = BONDS[b]
        months = int(12 / f) if f else None
        dates = [T(mat)] if not f else list(pd.date_range(T(v), T(mat), freq=pd.DateOffset(months=months)))[1:]
        rows += [(b, d, 100 * r / (f or 1) + (100 if d == dates[-1] else 0)) for d in dates]
    return pd.DataFrame(rows, columns=["id", "pay_date", "total_payment"]).set_index(["id", "pay_date"])


class RecordingClient:
    """The data client's bond namespace, answering a fixed table per request and recording calls."""

    def __init__(self, options=True, empty=False):
        self.calls = []
        self.empty = empty
        self.options = options
        self.bond = self

    def _answer(self, name, args, kwargs, table):
        self.calls.append((name, args, kwargs))
        return None if self.empty else table

    def get_basic_info_adjustment(self, *args, **kwargs):
        table = pd.DataFrame({"order_book_id": ["S", "S"], "date": [T("2021-06-10"), T("2024-06-10")],
                              "publish_date": [T("2021-06-01"), D1], "coupon_rate": [0.03, 0.035]})
        return self._answer("get_basic_info_adjustment", args, kwargs, table.set_index(["order_book_id", "date"]))

    def get_prepayment_info(self, *args, **kwargs):
        table = pd.DataFrame({"order_book_id": ["R1", "R1", "R2", "R2"],
                              "date": [T("2025-06-10"), T("2026-06-10"), T("2025-06-10"), T("2026-06-10")],
                              "pay_type": ["其他", "面值还本", "面值还本", "面值还本"],
                              "prepay_ratio": [0.5, 1.0, 0.5, 0.5]})
        return self._answer("get_prepayment_info", args, kwargs, table.set_index(["order_book_id", "date"]))

    def get_initial_cash_flow(self, *args, **kwargs):
        return self._answer("get_initial_cash_flow", args, kwargs, vendor_schedules([b for b in BONDS if b != "N"]))

    def get_expected_cash_flow(self, *args, **kwargs):
        return self._answer("get_expected_cash_flow", args, kwargs, vendor_schedules(["I", "P"]))

    def get_options(self, *args, **kwargs):
        table = pd.DataFrame({"clause_type": ["回售", "赎回"], "exec_date": [D1, T("2025-06-04")]},
                             index=pd.Index(["O", "O"], name="order_book_id"))
        return self._answer("get_options", args, kwargs, table if self.options else None)

    def get_valuation(self, *args, **kwargs):
        table = valuation([D0, D1, D0], TABLE_IDS + ["F", "V"], long=True)
        table.iloc[2 * (len(TABLE_IDS) + 2):, 1] = 0.99     # a repeated (bond, date): the first row counts
        return self._answer("get_valuation", args, kwargs, table)


def make_builder(monkeypatch, client):
    monkeypatch.setattr(bf, "tivorac", client)
    daily = valuation([D0, D1, D2], TABLE_IDS + ["F", "V"])
    return bf.CashFlowBuilder(list(BONDS), basic_infos(), daily, [D0, D1, D2, D3])


@pytest.fixture
def warnings_seen(monkeypatch):
    seen = []
    monkeypatch.setattr(bf.analysis_context.logger, "warn", seen.append)
    return seen


def test_builder_requests_fields_and_warnings(monkeypatch, warnings_seen):
    client = RecordingClient()
    bonds = list(BONDS)
    monkeypatch.setattr(bf, "tivorac", client)
    infos, daily = basic_infos(), valuation([D0, D1, D2], TABLE_IDS + ["F", "V"])
    builder = bf.CashFlowBuilder(bonds, infos, daily, [D0, D1, D2, D3])
    assert [(n, a, k) for n, a, k in client.calls] == [
        ("get_basic_info_adjustment", (bonds,), {"groups": ["coupon_rate"]}),
        ("get_prepayment_info", (bonds,), {}),
        ("get_initial_cash_flow", (bonds,), {}),
        ("get_expected_cash_flow", (bonds,), {}),
        ("get_options", (bonds,), {}),
        ("get_valuation", (bonds,), {"start_date": D0, "end_date": D3, "valuation_type": "long",
                                     "source": "chinabond", "fields": ["time_to_maturity", "ytm"]})]
    assert list(client.calls[-1][2]) == ["start_date", "end_date", "valuation_type", "source", "fields"]
    assert list(vars(builder)) == ["bond_list", "basic_infos", "bond_information_dict", "expect_cash_flows",
                                   "initial_cash_flows", "prepayment_infos", "coupon_rate_adjustment"]
    assert builder.bond_list is bonds and builder.basic_infos is infos
    assert list(builder.bond_information_dict) == [D0, D1, D2]
    index_text = str(infos.index)
    assert warnings_seen == ["no long valuation at date 2024-06-05 00:00:00 with " + index_text,
                             "no long valuation at date 2024-06-06 00:00:00 with " + index_text,
                             "no valuation at date 2024-06-06 00:00:00 with " + index_text]
    # vendor schedules and per-bond records
    assert sorted(builder.expect_cash_flows) == ["I", "P"] and "N" not in builder.initial_cash_flows
    p = builder.initial_cash_flows["P"]
    assert p.name == "total_payment" and p.index.name == "date" and len(p) == 10
    assert sorted(builder.prepayment_infos) == ["R1", "R2"]
    assert list(builder.prepayment_infos["R1"]["pay_type"]) == ["其他", "面值还本"]
    assert list(builder.coupon_rate_adjustment["S"].index) == [T("2021-06-10"), T("2024-06-10")]


def test_builder_with_none_answers(monkeypatch, warnings_seen):
    builder = make_builder(monkeypatch, RecordingClient(empty=True))
    assert builder.expect_cash_flows == {} and builder.initial_cash_flows == {}
    assert builder.prepayment_infos == {} and builder.coupon_rate_adjustment == {}
    table = builder.bond_information_dict[D0]
    assert "long_ttm" not in table and not table["prepayment"].any() and not table["with_option"].any()
    assert table["rebuild"].all()      # no initial schedule for any bond
    assert not any("long" in w for w in warnings_seen)


def test_per_day_tables(monkeypatch, warnings_seen):
    builder = make_builder(monkeypatch, RecordingClient(options=False))
    t0, t1, t2 = (builder.bond_information_dict[d] for d in (D0, D1, D2))
    assert list(t0.columns) == BASIC_COLUMNS + [
        "short_ttm", "short_ytm", "short_dirty_price", "curve_name", "long_ttm", "long_ytm", "regular",
        "with_option", "short_maturity_date", "coupon_interval", "total_payment_number", "rebuild", "prepayment",
        "order_book_id"]
    assert "long_ttm" not in t2 and t0.index.name == "order_book_id"
    assert sorted(t0.index) == sorted(TABLE_IDS) and list(t0["order_book_id"]) == list(t0.index)
    assert t0["regular"].to_dict() == {**{b: True for b in TABLE_IDS}, "I": False, "N": False}
    assert t0.loc["P", "total_payment_number"] == 10.0 and t0.loc["P", "coupon_interval"] == 6.0
    assert t0.loc["Z", "coupon_interval"] == np.inf and t0.loc["Z", "total_payment_number"] == 0.0
    assert t0["prepayment"].to_dict() == {**{b: False for b in TABLE_IDS}, "R2": True}
    # no option table: maturity as end date, rebuilt for a changed maturity, a reset or no initial schedule
    assert (t0["short_maturity_date"].drop("M") == t0["maturity_date"].drop("M")).all()
    assert t0.loc["M", "short_maturity_date"] == T("2025-07-01")
    assert set(t0.index[t0["rebuild"]]) == {"N", "M"}
    assert set(t1.index[t1["rebuild"]]) == {"N", "M", "S"}     # the second rate is published on D1
    pd.testing.assert_frame_equal(t0[BASIC_COLUMNS], basic_infos().loc[t0.index], check_names=False)
    assert (t0["long_ytm"] == 0.025).all()
    assert t0.loc["P", "short_ttm"] == ttm("P", D0) and t0.loc["P", "curve_name"].startswith("中债")


@pytest.mark.parametrize("day, end, rebuilt", [
    (D0, D1, False),                     # the put is ahead: its date ends the schedule
    (D1, T("2025-06-04"), True),         # exercise day: rebuilt, end re-derived (the call)
    (D2, T("2025-06-04"), True),         # the applicable exercise date is no longer the first
])
def test_option_bond_around_its_exercise_date(monkeypatch, warnings_seen, day, end, rebuilt):
    table = make_builder(monkeypatch, RecordingClient()).bond_information_dict[day]
    assert table.loc["O", "with_option"] and table.loc["O", "short_maturity_date"] == end
    assert table.loc["O", "rebuild"] == rebuilt
    # with an option table every bond without put or call records is rebuilt
    assert table.drop("O")["rebuild"].all() and not table.drop("O")["with_option"].any()
    assert table.loc["P", "short_maturity_date"] == T("2025-01-01")


def test_build_bond_information_alone(monkeypatch, warnings_seen):
    infos, daily = basic_infos(), valuation([D0], TABLE_IDS)
    before = daily.copy()
    table = bf.CashFlowBuilder._build_bond_information(None, "2024-06-03", infos, None, None, None, {}, daily, None)
    assert sorted(table.index) == sorted(TABLE_IDS) and table["rebuild"].all()
    assert bf.CashFlowBuilder._build_bond_information(None, D1, infos, None, None, None, {}, daily, None) is None
    pd.testing.assert_frame_equal(daily, before)
    assert warnings_seen == ["no valuation at date 2024-06-04 00:00:00 with " + str(infos.index)]


# ---------------------------------------------------------------- schedule lookup and memo

def dated(*pairs, name="total_payment"):
    return pd.Series([a for _, a in pairs], index=pd.DatetimeIndex([d for d, _ in pairs], name="date"), name=name)


INITIAL = dated(("2024-01-01", 2.0), ("2024-07-01", 2.0), ("2025-01-01", 102.0))
EXPECTED = dated(("2024-07-01", 2.5), ("2025-01-01", 102.5))
TERMS = dict(coupon_method="fixed_rate", value_date=T("2020-01-01"), short_maturity_date=T("2025-01-01"),
             par_value=100.0, coupon_rate=0.04, coupon_frequency=2.0, coupon_interval=6.0,
             total_payment_number=10.0, prepayment=False)
OFF_GRID = repayments(("2024-03-01", 0.5), ("2025-01-01", 0.5))
# id: (rebuild, regular, has initial, has expected, term overrides)
LOOKUP_ROWS = {
    "kept": (False, False, True, True, {}),
    "irregular": (True, False, True, True, {}),
    "irregular_bare": (True, False, True, False, {}),
    "computed": (True, True, False, True, {}),
    "off_grid": (True, True, True, True, {"prepayment": True}),
    "off_grid_bare": (True, True, True, False, {"prepayment": True}),       # no vendor expected schedule
    "no_periods": (True, True, True, True, {"short_maturity_date": T("2020-03-01"), "total_payment_number": 0.0}),
}


def lookup_builder(rows=LOOKUP_ROWS, day=T("2024-03-01"), **terms):
    """A builder holding one hand-made bond table (its lookup reads nothing else)."""
    builder = bf.CashFlowBuilder.__new__(bf.CashFlowBuilder)
    table = pd.DataFrame([{**TERMS, **terms, **over, "rebuild": rb, "regular": rg}
                          for rb, rg, _, _, over in rows.values()],
                         index=pd.Index(list(rows), name="order_book_id", dtype=object),
                         columns=list(TERMS) + ["rebuild", "regular"])
    builder.bond_information_dict = {day: table}
    builder.initial_cash_flows = {k: INITIAL for k, v in rows.items() if v[2]}
    builder.expect_cash_flows = {k: EXPECTED for k, v in rows.items() if v[3]}
    builder.prepayment_infos = {k: OFF_GRID for k in rows}
    builder.coupon_rate_adjustment = {}
    return builder


def test_lookup_sources():
    day = T("2024-03-01")
    builder = lookup_builder()
    cash_flows = builder.get_cash_flow_at("2024-03-01")
    assert isinstance(cash_flows, Mapping) and list(cash_flows) == list(LOOKUP_ROWS)
    computed = bf.calc_cash_flow(builder.bond_information_dict[day].loc["computed"], None, None)[0]
    sources = {"kept": (INITIAL, True), "irregular": (EXPECTED, False), "irregular_bare": (None, False),
               "computed": (computed, True), "off_grid": (EXPECTED, False), "off_grid_bare": (None, False),
               "no_periods": (EXPECTED, False)}
    for bid, (source, flag) in sources.items():
        years, regular = cash_flows[bid]
        assert regular is flag, bid
        if source is None:
            assert years is None, bid
        else:
            pd.testing.assert_series_equal(years, bf.cash_flow_tenor_adjustment(source, day))
        one = builder._get_cash_flow_at(bid, day, builder.bond_information_dict[day].loc[bid])
        assert one[1] is flag and (one[0] is source if bid != "computed" else one[0].equals(source)), bid
    assert cash_flows["kept"][0].index[0] == pytest.approx(122 / 366)
    assert dict(cash_flows) == {k: cash_flows[k] for k in LOOKUP_ROWS}
    assert bf.CashFlowBuilder.cash_flow_cache[("off_grid_bare", day)] == (None, False)
    assert set(bf.CashFlowBuilder.cash_flow_cache) == {(k, day) for k in ("computed", "off_grid", "off_grid_bare",
                                                                          "no_periods")}


def test_schedules_computed_together_match_one_by_one():
    # One day's computed schedules are built one after the other: an irregular bond between
    # them (its off-grid repayment found after its coupon dates) leaves no trace in the next.
    day = T("2024-03-01")
    rows = {"off_grid": LOOKUP_ROWS["off_grid"], "computed": LOOKUP_ROWS["computed"],
            "off_grid_bare": LOOKUP_ROWS["off_grid_bare"],
            "later": (True, True, False, True, {"coupon_rate": 0.05, "value_date": T("2021-06-15")})}
    builder = lookup_builder(rows=rows)
    cash_flows = builder.get_cash_flow_at(day)
    table = builder.bond_information_dict[day]
    for bid in ("computed", "later"):
        alone = bf.calc_cash_flow(table.loc[bid], None, None)
        pd.testing.assert_series_equal(bf.CashFlowBuilder.cash_flow_cache[(bid, day)][0], alone[0], check_exact=True)
        pd.testing.assert_series_equal(cash_flows[bid][0], bf.cash_flow_tenor_adjustment(alone[0], day),
                                       check_exact=True)
    assert list(bf.CashFlowBuilder.cash_flow_cache) == [(bid, day) for bid in rows]
    assert cash_flows["off_grid_bare"] == (None, False)


def test_lookup_errors_and_empty_dates(caplog):
    builder = lookup_builder()
    caplog.set_level(logging.DEBUG)
    assert len(builder.get_cash_flow_at("2024-03-04")) == 0
    assert [r.getMessage().split(" cost ")[0] for r in timed_records(caplog)] == ["CashFlowBuilder.get_cash_flow_at"]
    del builder.initial_cash_flows["kept"]
    with pytest.raises(KeyError, match="kept"):
        builder.get_cash_flow_at("2024-03-01")
    empty = lookup_builder(rows={})
    assert dict(empty.get_cash_flow_at("2024-03-01")) == {}


def test_memo_serves_later_builders_and_text_dates():
    day = T("2024-03-01")
    first = lookup_builder(rows={"computed": LOOKUP_ROWS["computed"], "off_grid": LOOKUP_ROWS["off_grid"]})
    a = first.get_cash_flow_at("2024-03-01")
    memo = dict(bf.CashFlowBuilder.cash_flow_cache)
    assert list(memo) == [("computed", day), ("off_grid", day)]
    # A later builder with other terms gets the first computation, by a Timestamp as by a text.
    second = lookup_builder(rows={"computed": LOOKUP_ROWS["computed"], "off_grid": LOOKUP_ROWS["off_grid"]},
                            coupon_rate=0.08)
    b = second.get_cash_flow_at(day)
    pd.testing.assert_series_equal(a["computed"][0], b["computed"][0])
    assert b["off_grid"][1] is False and b["off_grid"][0].iloc[-1] == 102.5
    assert bf.CashFlowBuilder.cash_flow_cache[("computed", day)] is memo[("computed", day)]


def test_memo_keeps_its_first_keys_only():
    memo = bf.CashFlowBuilder.cash_flow_cache
    memo.update({("filler", i): (None, False) for i in range(65536)})
    builder = lookup_builder(rows={"computed": LOOKUP_ROWS["computed"]})
    for _ in range(2):
        years, regular = builder.get_cash_flow_at("2024-03-01")["computed"]
        assert regular and years.iloc[-1] == 102.0 and len(years) == 2
        assert len(memo) == 65536 and ("computed", T("2024-03-01")) not in memo
    builder._get_cash_flow_at("computed", T("2024-03-01"), builder.bond_information_dict[T("2024-03-01")].iloc[0])
    assert len(memo) == 65536
    memo.pop(("filler", 0))
    builder.get_cash_flow_at("2024-03-01")
    assert len(memo) == 65536 and ("computed", T("2024-03-01")) in memo


def test_builder_end_to_end_on_the_fixture(monkeypatch, warnings_seen):
    builder = make_builder(monkeypatch, RecordingClient())
    for day in (D0, D1, D2):
        table = builder.bond_information_dict[day]
        cash_flows = builder.get_cash_flow_at(day)
        assert list(cash_flows) == list(table.index)
        assert cash_flows["I"][1] is False and cash_flows["N"][0] is None     # irregular: expected or none
        for bid, (years, _) in cash_flows.items():
            if years is not None:
                assert (years.index > 0).all(), bid
    assert len(builder.get_cash_flow_at(D3)) == 0
    # The rebuilt plain bond's schedule is the rest of its vendor schedule.
    rest = bf.cash_flow_tenor_adjustment(builder.initial_cash_flows["P"], D0)
    np.testing.assert_allclose(builder.get_cash_flow_at(D0)["P"][0], rest.values)


# ---------------------------------------------------------------- the small sample market

START, END = "2024-01-02", "2024-04-03"


def market_builder(bond_list):
    infos = tivorac.bond.get_basic_info(bond_list, BASIC_COLUMNS)
    zero = infos["coupon_frequency"] == 0
    infos.loc[zero, "coupon_method"] = "zero_coupon"
    infos.loc[zero & infos["coupon_rate"].isna(), "coupon_rate"] = 0.0
    pre_start = tivorac.bond.get_previous_trading_date(START)
    dates = tivorac.bond.get_trading_dates(pre_start, END)
    valuation = tivorac.bond.get_valuation(bond_list, pre_start, END)
    valuation = valuation[~valuation.index.duplicated()]
    return bf.CashFlowBuilder(bond_list, infos, valuation, dates), valuation


def optioned_bonds():
    return set(tivorac.current_market().tables["bond_options"]["order_book_id"])


@pytest.mark.parametrize("with_options", [True, False])
def test_schedules_on_every_day(with_options):
    market = tivorac.current_market()
    bonds = [b for b in market.tables["bonds"]["order_book_id"] if with_options or b not in optioned_bonds()]
    builder, valuation = market_builder(bonds)
    residual = valuation["residual_principal"]
    rebuilt_plain = 0
    for day, table in builder.bond_information_dict.items():
        cash_flows = builder.get_cash_flow_at(day)
        assert list(cash_flows) == list(table.index)
        for bid, (years, regular) in cash_flows.items():
            row = table.loc[bid]
            if years is not None:
                assert (years.index > 0).all() and years.index.is_monotonic_increasing, (bid, day)
            if not (row["rebuild"] and row["regular"] and regular):
                continue
            # the principal still to be repaid is the day's residual principal
            terms = row.copy()
            terms["coupon_rate"] = 0.0
            principal, _ = bf.calc_cash_flow(terms, builder.prepayment_infos.get(bid), None)
            left = bf.cash_flow_tenor_adjustment(principal, day).sum()
            assert left == pytest.approx(residual[(bid, day)], abs=1e-9), (bid, day)
            # a plain bond's rebuilt schedule is the rest of its vendor schedule
            if bid in builder.initial_cash_flows and bid not in builder.coupon_rate_adjustment \
                    and row["short_maturity_date"] == row["maturity_date"]:
                rest = bf.cash_flow_tenor_adjustment(builder.initial_cash_flows[bid], day)
                np.testing.assert_allclose(years.index, rest.index, rtol=0, atol=1e-12)
                np.testing.assert_allclose(years.values, rest.values, rtol=0, atol=1e-6)
                rebuilt_plain += 1
    assert rebuilt_plain > (100 if with_options else 0)


def test_planted_cash_flow_cases():
    market = tivorac.current_market()
    roles = market.notes["bonds"]
    builder, _ = market_builder(list(market.tables["bonds"]["order_book_id"]))
    day = pd.Timestamp("2024-02-05")
    table, cash_flows = builder.bond_information_dict[day], builder.get_cash_flow_at(day)

    def served(role):
        return cash_flows[roles[role]]

    # repayments off the coupon grid: the vendor's expected schedule, or nothing without one
    years, regular = served("off_grid_repayment")
    assert not regular and years.iloc[1] == 40.0
    assert served("off_grid_repayment_bare") == (None, False)
    assert table.loc[roles["off_grid_repayment"], "prepayment"]
    # irregular maturities
    assert not served("short_last_coupon")[1] and served("short_first_coupon") == (None, False)
    # one face-value record (its redemption): not amortising
    assert not table.loc[roles["redemption_record"], "prepayment"] and served("redemption_record")[1]
    # a reset between coupon dates is ignored by the rebuilt schedule
    years, regular = served("mid_period_reset")
    assert regular and table.loc[roles["mid_period_reset"], "rebuild"] and years.iloc[0] == pytest.approx(3.6)
    # a month-end value date: the next coupon falls on the leap day
    years, _ = served("month_end")
    assert years.index[0] == pytest.approx(24 / 366)
    # maturity moved to two months after the value date: no coupon date, the expected schedule
    lived = builder.bond_information_dict[pd.Timestamp("2024-01-10")].loc[roles["short_lived"]]
    assert lived["total_payment_number"] == 0.0 and lived["rebuild"] and lived["regular"]
    years, regular = builder.get_cash_flow_at("2024-01-10")[roles["short_lived"]]
    assert not regular and list(years.values) == [100.345205]
    assert roles["short_lived"] not in builder.bond_information_dict[pd.Timestamp("2024-01-08")].index
    # the call inside the span ends the schedule until its date; the undated put is rebuilt
    call = roles["callable"]
    assert table.loc[call, "short_maturity_date"] == pd.Timestamp("2024-03-08") and not table.loc[call, "rebuild"]
    assert table.loc[roles["undated_put"], "rebuild"] and table.loc[roles["undated_put"], "with_option"]


# ---------------------------------------------------------------- native and pandas forms

def test_day_tables_made_on_access_equal_the_per_day_build(monkeypatch, warnings_seen):
    client = RecordingClient()
    builder = make_builder(monkeypatch, client)
    tables = builder.bond_information_dict
    assert isinstance(tables, Mapping) and len(tables) == 3 and D3 not in tables and tables.get(D3) is None
    long = client.get_valuation()
    long = long[~long.index.duplicated(keep="first")]
    daily = valuation([D0, D1, D2], TABLE_IDS + ["F", "V"])
    for day in (D0, D1, D2):
        eager = bf.CashFlowBuilder._build_bond_information(
            None, day, basic_infos(), client.get_basic_info_adjustment(), client.get_prepayment_info(),
            bf.collect_option_info(list(BONDS)), builder.initial_cash_flows, daily, long)
        pd.testing.assert_frame_equal(tables[day], eager, check_exact=True)
        assert tables[day] is tables.get(day) is dict(tables)[day]      # made once, then kept
    with pytest.raises(KeyError):
        tables[D3]


def same_pair(a, b, where):
    assert a[1] is b[1] and (a[0] is None) == (b[0] is None), where
    if a[0] is not None:
        pd.testing.assert_series_equal(a[0], b[0], check_exact=True, obj=str(where))


def over_pandas_tables(builder):
    """The same builder over plain pandas tables, which takes the look-up's pandas path."""
    plain = bf.CashFlowBuilder.__new__(bf.CashFlowBuilder)
    plain.bond_information_dict = dict(builder.bond_information_dict)
    for name in ("initial_cash_flows", "expect_cash_flows", "prepayment_infos", "coupon_rate_adjustment"):
        setattr(plain, name, getattr(builder, name))
    return plain


def test_native_lookup_answers_and_memoises_as_the_pandas_tables_do():
    market = tivorac.current_market()
    builder, _ = market_builder(list(market.tables["bonds"]["order_book_id"]))
    plain = over_pandas_tables(builder)
    memo = bf.CashFlowBuilder.cash_flow_cache
    for day in list(builder.bond_information_dict)[::7]:
        answers, kept = [], []
        for side in (builder, plain):
            memo.clear()
            answers.append(side.get_cash_flow_at(day))
            kept.append(dict(memo))
        assert list(answers[0]) == list(answers[1]) and list(kept[0]) == list(kept[1]) and kept[0]
        for bid in answers[0]:
            same_pair(answers[0][bid], answers[1][bid], (day, bid))
        for key in kept[0]:
            same_pair(kept[0][key], kept[1][key], key)
    # A memo hit of either form serves the other path.
    day = list(builder.bond_information_dict)[5]
    memo.clear()
    first = plain.get_cash_flow_at(day)
    for bid, pair in builder.get_cash_flow_at(day).items():
        same_pair(pair, first[bid], bid)


def test_day_after_day_schedules_equal_fresh_ones_and_each_memo_entry_is_its_own(monkeypatch):
    # Day after day, a bond whose terms have not changed is served the schedule computed the
    # day before; one whose terms changed (P's end moved forward and back, M extended to its
    # initial maturity) is computed again. Every answer and memo entry is its own day's.
    monkeypatch.setattr(bf, "tivorac", RecordingClient())
    daily = valuation([D0, D1, D2], TABLE_IDS + ["F", "V"])
    daily.loc[("P", D1), "time_to_maturity"] -= 0.5
    daily.loc[("M", D2), "time_to_maturity"] += 1.0
    builder = bf.CashFlowBuilder(list(BONDS), basic_infos(), daily, [D0, D1, D2, D3])
    memo = bf.CashFlowBuilder.cash_flow_cache
    days = [D0, D1, D2, D0, D2]
    native = plain_answers(builder, days)     # before any day table is handed out
    kept = dict(memo)
    tables = builder.bond_information_dict
    assert tables[D1].loc["P", "total_payment_number"] == 9 and tables[D2].loc["M", "total_payment_number"] == 5
    same_answers(native, plain_answers(over_pandas_tables(builder), days))
    assert list(kept) == list(memo) and ("P", D1) in kept and ("M", D2) in kept
    for key in kept:
        same_pair(kept[key], memo[key], key)
    answers = native[0]
    assert len(answers[D1]["P"][0]) == 1 < len(answers[D2]["P"][0])
    assert len(answers[D2]["M"][0]) == len(answers[D1]["M"][0]) + 1
    # Two days' entries of one bond: equal schedules, yet an edit of one leaves the other as it was.
    builder = bf.CashFlowBuilder(list(BONDS), basic_infos(), daily, [D0, D1, D2, D3])
    plain_answers(builder, [D0, D1])
    first, second = memo[("M", D0)][0], memo[("M", D1)][0]
    assert first is not second and first.equals(second)
    first.iloc[0] = -1.0
    assert second.iloc[0] > 0 and memo[("M", D1)][0].iloc[0] > 0


def test_memo_reads_clears_and_removals_reach_both_forms():
    day = T("2024-03-01")
    memo = bf.CashFlowBuilder.cash_flow_cache
    rows = {"computed": LOOKUP_ROWS["computed"], "off_grid_bare": LOOKUP_ROWS["off_grid_bare"]}
    market = tivorac.current_market()
    builder, _ = market_builder(list(market.tables["bonds"]["order_book_id"]))
    some_day = list(builder.bond_information_dict)[3]
    builder.get_cash_flow_at(some_day)
    n = len(memo)
    assert n > 0 and isinstance(memo, dict)
    key, pair = next(iter(memo.items()))
    assert memo[key] is pair is memo.get(key) is dict(memo)[key] is memo.copy()[key] is list(memo.values())[0]
    assert isinstance(pair, tuple) and pair[1] is True and pair[0].index.dtype.kind == "M"
    assert memo == dict(memo) and not memo != dict(memo) and repr(memo) == repr(dict(memo))
    assert memo.pop(key) is pair and key not in memo and len(memo) == n - 1
    k2, p2 = memo.popitem()
    assert isinstance(p2, tuple) and p2 == dict({k2: p2})[k2]
    # Cleared, the memo holds neither form: a builder with other terms computes afresh.
    memo.clear()
    lookup_builder(rows=rows).get_cash_flow_at(day)
    assert memo[("off_grid_bare", day)] == (None, False)
    first = memo[("computed", day)][0]
    memo.clear()
    again = lookup_builder(rows=rows, coupon_rate=0.08).get_cash_flow_at(day)["computed"][0]
    assert memo[("computed", day)][0].iloc[0] != first.iloc[0] and again.iloc[0] != first.iloc[0]


def test_daily_loop_reads_the_native_answers_as_the_mapping(caplog):
    market = tivorac.current_market()
    bonds = list(market.tables["bonds"]["order_book_id"])[:30]
    val = bf._get_china_bond_valuation(bonds, START, END)
    basic, gov, spot, exposures, builder, days, _, curves = bf.collect_data(bonds, START, END, val)
    inputs = dict(basic_infos=basic, chinabond_valuations=val, gov_curves=gov, gov_spot_curves=spot,
                  exposures=exposures, cash_flow_builder=builder, trading_dates=days,
                  principal_payments=bf.calc_daily_holding_returns(val)[2], curve_data=curves)

    class Asking:      # a builder of another kind: asked through get_cash_flow_at
        def get_cash_flow_at(self, date):
            return dict(builder.get_cash_flow_at(date))

    got = []
    for side in (builder, Asking()):
        bf.CashFlowBuilder.cash_flow_cache.clear()
        caplog.clear()
        with caplog.at_level(logging.DEBUG):
            got.append(bf.calc_daily_attribution_terms(**dict(inputs, cash_flow_builder=side)))
        got.append([r for r in timed_records(caplog) if r.getMessage().startswith("CashFlowBuilder.get_cash_flow_at")])
    pd.testing.assert_frame_equal(got[0], got[2], check_exact=True)
    assert len(got[1]) == len(got[3]) > 50


# ---------------------------------------------------------------- the day tables as a dict; copies

EDITED = "240005.IB"     # rebuilt and regular on the small market: its schedule comes from its terms


def plain_answers(builder, days):
    """Every day's answer as plain pairs, with the memo's keys in the order they were stored."""
    memo = bf.CashFlowBuilder.cash_flow_cache
    memo.clear()
    answers = {day: dict(builder.get_cash_flow_at(day)) for day in days}
    return answers, list(memo)


def same_answers(a, b):
    assert list(a[0]) == list(b[0]) and a[1] == b[1]
    for day in a[0]:
        assert list(a[0][day]) == list(b[0][day]), day
        for bid in a[0][day]:
            same_pair(a[0][day][bid], b[0][day][bid], (day, bid))


@pytest.fixture
def small_builder():
    market = tivorac.current_market()
    return market_builder(list(market.tables["bonds"]["order_book_id"]))[0]


def first_payment(builder, day):
    bf.CashFlowBuilder.cash_flow_cache.clear()
    return builder.get_cash_flow_at(day)[EDITED][0].iloc[0]


def test_edited_and_replaced_day_tables_reach_the_lookup(small_builder):
    tables = small_builder.bond_information_dict
    day, later, last = list(tables)[3], list(tables)[4], list(tables)[-1]
    untouched = copy.deepcopy(small_builder)
    assert first_payment(small_builder, day) == pytest.approx(3.4)
    tables[day].loc[EDITED, "coupon_rate"] *= 2                 # edited in place
    assert first_payment(small_builder, day) == pytest.approx(6.8)
    replaced = tables[later].copy()
    replaced.loc[EDITED, "coupon_rate"] *= 2
    tables[later] = replaced                                     # an entry replaced
    assert first_payment(small_builder, later) == pytest.approx(6.8)
    del tables[last]
    assert dict(small_builder.get_cash_flow_at(last)) == {}
    # A copy made before the edits keeps its own tables.
    assert first_payment(untouched, day) == first_payment(untouched, later) == pytest.approx(3.4)


def payments(builder, day, bid=EDITED):
    return list(builder.get_cash_flow_at(day)[bid][0].values)


@pytest.mark.parametrize("through", ["argument", "collect_data"])
def test_edits_of_the_basic_infos_after_construction_reach_no_answer(through):
    # The builder answers from the basic information as it was handed over: halving the par
    # values of the caller's frame afterwards changes neither its schedules nor its tables, nor,
    # through the memo, a later builder's.
    market = tivorac.current_market()
    bonds = list(market.tables["bonds"]["order_book_id"])
    if through == "argument":
        builder = market_builder(bonds)[0]
        basic = builder.basic_infos
    else:
        val = bf._get_china_bond_valuation(bonds, START, END)
        basic, builder = (lambda c: (c[0], c[4]))(bf.collect_data(bonds, START, END, val))
        assert builder.basic_infos is basic
    day = list(builder.bond_information_dict)[3]
    untouched = basic.copy()
    basic["par_value"] /= 2
    basic.loc[EDITED, "coupon_rate"] = 0.0
    assert payments(builder, day)[:3] == pytest.approx([3.4, 2.6, 2.6])
    pd.testing.assert_frame_equal(builder.bond_information_dict[day][untouched.columns],
                                  untouched.loc[builder.bond_information_dict[day].index].rename_axis("order_book_id"))
    later = bf.CashFlowBuilder(bonds, untouched, *market_builder(bonds)[1:], list(builder.bond_information_dict))
    assert payments(later, day)[:3] == pytest.approx([3.4, 2.6, 2.6])


KEPT, IRREGULAR = "240006.IB", "250003.IB"     # served the vendor's initial / expected schedule


def test_replaced_vendor_entries_are_seen_at_every_lookup_and_stay_out_of_the_memo(small_builder):
    builder, memo = small_builder, bf.CashFlowBuilder.cash_flow_cache
    day, other_day = list(builder.bond_information_dict)[3:5]
    first = builder.get_cash_flow_at(day)
    assert payments(builder, day)[:2] == pytest.approx([3.4, 2.6]) and first[KEPT][1] and not first[IRREGULAR][1]
    built = {name: dict(getattr(builder, name)) for name in
             ("initial_cash_flows", "expect_cash_flows", "coupon_rate_adjustment")}
    builder.initial_cash_flows[KEPT] = builder.initial_cash_flows[KEPT] * 2
    builder.expect_cash_flows[IRREGULAR] = builder.expect_cash_flows[IRREGULAR] * 3
    resets = builder.coupon_rate_adjustment[EDITED].copy()
    resets["coupon_rate"] = 0.05
    builder.coupon_rate_adjustment[EDITED] = resets
    for native in (True, False):          # the native tables, then the tables handed to Python
        if not native:
            dict(builder.bond_information_dict)
        again = builder.get_cash_flow_at(day)
        np.testing.assert_allclose(again[KEPT][0].values, first[KEPT][0].values * 2)
        np.testing.assert_allclose(again[IRREGULAR][0].values, first[IRREGULAR][0].values * 3)
        assert payments(builder, day)[:2] == pytest.approx([3.4, 5.0])
        assert payments(builder, other_day)[:2] == pytest.approx([3.4, 5.0])
        one = builder._get_cash_flow_at(EDITED, day, builder.bond_information_dict[day].loc[EDITED])[0]
        assert one.iloc[-1] == pytest.approx(105.0)
        # The memo keeps what the records as built gave, and learns nothing from the edit.
        assert memo[(EDITED, day)][0].iloc[-1] == pytest.approx(102.6) and (EDITED, other_day) not in memo
    fresh = market_builder(list(tivorac.current_market().tables["bonds"]["order_book_id"]))[0]
    assert payments(fresh, other_day)[:2] == pytest.approx([3.4, 2.6])
    # The entries put back: the answers as built, from the memo again.
    for name, entries in built.items():
        getattr(builder, name).update(entries)
    assert payments(builder, day)[:2] == pytest.approx([3.4, 2.6])
    np.testing.assert_allclose(builder.get_cash_flow_at(day)[KEPT][0].values, first[KEPT][0].values)


def test_record_entries_added_or_reordered_are_read_bond_by_bond(small_builder):
    # While the repayment and reset mappings hold just the pairs construction left in them, in
    # that order, the native look-up takes each bond's built entries without reading them. An
    # entry added for a bond that had none is the caller's edit: it answers as the pandas tables
    # do and stays out of the memo. The built entries in another order are the built ones.
    builder = small_builder
    days = list(builder.bond_information_dict)[3:6]
    as_built = plain_answers(copy.deepcopy(builder), days)
    resets = builder.coupon_rate_adjustment
    other = next(b for b in as_built[0][days[0]]
                 if (b, days[0]) in as_built[1] and b not in resets and b not in builder.prepayment_infos)
    resets[other] = resets[EDITED]
    added = plain_answers(builder, days)
    assert added[1] == [key for key in as_built[1] if key[0] != other]
    same_answers((added[0], []), (plain_answers(over_pandas_tables(copy.deepcopy(builder)), days)[0], []))
    del resets[other]
    order = list(resets)
    resets[order[0]] = resets.pop(order[0])
    assert list(resets) != order
    same_answers(plain_answers(builder, days), as_built)


@pytest.mark.parametrize("column, value, error, message", [
    ("rebuild", "True", ValueError, r"^Column 'rebuild' of bond_information_dict\[2024-01-04\] does not read as "
                                    r"numbers: could not convert string to float: 'True'$"),
    ("regular", "yes", ValueError, r"^Column 'regular' of bond_information_dict\[2024-01-04\]"),
    ("par_value", "par", ValueError, r"^Column 'par_value' of bond_information_dict\[2024-01-04\]"),
    ("total_payment_number", 2.0 ** 63, OverflowError, r"^coupon schedule out of range$"),
])
def test_unreadable_day_table_columns_are_named(small_builder, column, value, error, message):
    day = T("2024-01-04")
    table = small_builder.bond_information_dict[day]
    table[column] = table[column].astype(object)
    table.loc[EDITED, column] = value
    if column == "rebuild":
        table[column] = table[column].astype(str)
    with pytest.raises(error, match=message):
        small_builder.get_cash_flow_at(day)


def test_memo_pickles_and_copies_as_the_dict_of_its_pairs(small_builder):
    memo = bf.CashFlowBuilder.cash_flow_cache
    small_builder.get_cash_flow_at(list(small_builder.bond_information_dict)[3])
    assert len(memo) > 0
    for again in (pickle.loads(pickle.dumps(memo)), copy.copy(memo), copy.deepcopy(memo)):
        assert type(again) is dict and list(again) == list(memo)
        for key in memo:
            same_pair(again[key], memo[key], key)


def test_tables_read_through_the_dict_answer_as_the_native_ones(small_builder):
    days = list(small_builder.bond_information_dict)
    native = plain_answers(copy.deepcopy(small_builder), days)
    assert any(native[0].values()) and native[1]
    dict(small_builder.bond_information_dict)                    # every table handed out
    same_answers(plain_answers(small_builder, days), native)


def same_value(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_exact=True)
    elif isinstance(a, (tuple, list)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            same_value(x, y)
    elif isinstance(a, dict):
        assert type(a) is type(b) and list(a) == list(b)
        for k in a:
            same_value(a[k], b[k])
    else:
        assert a == b


DAY, NEW = T("2024-01-08"), T("2030-01-01")
DICT_OPERATIONS = {
    "getitem": lambda m: m[DAY],
    "get": lambda m: (m.get(DAY), m.get(NEW), m.get(NEW, 0)),
    "pop": lambda m: (m.pop(DAY), m.pop(NEW, None)),
    "popitem": lambda m: m.popitem(),
    "setdefault": lambda m: (m.setdefault(DAY), m.setdefault(NEW, 1)),
    "update": lambda m: m.update({DAY: 1, NEW: 2}),
    "assign and del": lambda m: (m.__setitem__(DAY, 1), m.__delitem__(list(m)[0])),
    "clear": lambda m: m.clear(),
    "copy": lambda m: m.copy(),
    "dict and merges": lambda m: (dict(m), {**m}, m | {NEW: 1}, {NEW: 1} | m),
    "views": lambda m: (list(m.keys()), list(m.values()), list(m.items()), list(reversed(m.values()))),
    "reversed": lambda m: list(reversed(m)),
    "len and in": lambda m: (len(m), DAY in m, NEW in m),
    "copy.copy": lambda m: dict(copy.copy(m)),
    "repr": lambda m: repr(m),
}


@pytest.mark.parametrize("operation", DICT_OPERATIONS.values(), ids=list(DICT_OPERATIONS))
def test_day_tables_behave_as_a_dict_of_frames(small_builder, operation):
    tables = copy.deepcopy(small_builder).bond_information_dict
    reference = dict(small_builder.bond_information_dict)
    assert isinstance(tables, dict) and DAY in tables
    same_value(operation(tables), operation(reference))
    same_value(dict(tables), reference)


def test_day_tables_compare_as_dicts_of_frames(small_builder):
    other = copy.deepcopy(small_builder).bond_information_dict
    tables = small_builder.bond_information_dict
    with pytest.raises(ValueError, match="truth value of a DataFrame is ambiguous"):
        tables == other                      # noqa: B015
    with pytest.raises(ValueError, match="truth value of a DataFrame is ambiguous"):
        tables != dict(other)                # noqa: B015
    assert tables == tables and tables == dict(tables) and tables != {} and tables.__eq__(1) is NotImplemented
    with pytest.raises(KeyError) as raised:
        tables[NEW]
    assert raised.value.args == (NEW,)


def test_builder_and_collected_data_pickle_and_copy():
    market = tivorac.current_market()
    bonds = list(market.tables["bonds"]["order_book_id"])
    val = bf._get_china_bond_valuation(bonds, START, END)
    collected = bf.collect_data(bonds, START, END, val)
    builder = collected[4]
    days = list(builder.bond_information_dict)
    held = builder.bond_information_dict[days[2]]            # one table already handed out
    kept = copy.deepcopy(collected)
    restored = pickle.loads(pickle.dumps(builder))
    assert [type(t).__name__ for t in kept] == [type(t).__name__ for t in collected]
    assert list(vars(restored)) == list(vars(builder)) and list(restored.bond_information_dict) == days
    pd.testing.assert_frame_equal(restored.bond_information_dict[days[2]], held, check_exact=True)
    expected = plain_answers(builder, days)
    for other in (restored, kept[4]):
        same_answers(plain_answers(other, days), expected)
    answer = builder.get_cash_flow_at(days[3])
    for again in (pickle.loads(pickle.dumps(answer)), copy.deepcopy(answer)):
        same_answers(({0: again}, []), ({0: dict(answer)}, []))
    # Pickling and copying made no table of the original: its other days stay native.
    assert sum(isinstance(v, pd.DataFrame) for v in dict.values(builder.bond_information_dict)) == 1


def test_builder_answers_alike_in_a_worker_process(small_builder):
    days = list(small_builder.bond_information_dict)[::5]
    expected = plain_answers(small_builder, days)
    with concurrent.futures.ProcessPoolExecutor(1) as pool:
        got = pool.submit(plain_answers, small_builder, days).result()
    same_answers(got, expected)
