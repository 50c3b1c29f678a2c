"""Bond factor daily attribution: data collection and its messages, the sector-rating
classification, daily holding returns, the one-day repricing, the daily loop, the per-bond
term table and the holding-weighted terms, on small hand-made fixtures."""

import inspect
import logging
import pydoc
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from scipy.interpolate import interp1d

from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.linking import linking_coef
from corvane.exceptions import InvalidInput, NoData

from helpers import NAN, T, text_labels_as_object

KRD = ["krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y", "krd_7y", "krd_10y", "krd_30y"]
TENORS = [0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0]
TERMS = ["change_return", "carry_return", "spread_return", "interest_rate_return", "duration_return",
         "convexity_return", "higher_order_return"] + KRD
PRICE_BASED = ["change_return", "carry_return", "spread_return", "interest_rate_return", "higher_order_return"]
TREASURY = "中债国债收益率曲线"

pytestmark = pytest.mark.usefixtures("empty_cash_flow_memo")


def test_names_in_load_order_and_timed_wrappers():
    names = [n for n in vars(bf) if not n.startswith("__")]
    assert names[names.index("profile"):names.index("CashFlowBuilder")] == [
        "profile", "multiperiod_bond_factor_attribution", "_multiperiod_bond_factor_attribution",
        "daily_holding_factor_attribution", "_get_china_bond_valuation",
        "daily_bond_factor_attribution_terms", "collect_data", "calc_daily_holding_returns", "ytm_price",
        "calc_one_day_attribution_terms", "calc_daily_attribution_terms", "calc_sector_spread_return",
        "get_bond_index_attributions", "_find_cache_missed_period", "calc_bond_index_attributions",
        "save_bond_index_attributions", "get_index_attributions_from_cache"]
    assert names[-1] == "get_classification_exposure"
    for name in ["_get_china_bond_valuation", "daily_bond_factor_attribution_terms", "calc_sector_spread_return",
                 "get_classification_exposure"]:
        assert getattr(bf, name).__qualname__ == name
    # the timed ones are profile's wrappers, which show the timed functions' parameters and
    # documentation (help() included)
    for name in ["daily_holding_factor_attribution", "collect_data", "calc_daily_holding_returns",
                 "calc_one_day_attribution_terms", "calc_daily_attribution_terms"]:
        timed = getattr(bf, name)
        assert timed.__qualname__ == "profile.<locals>.wrapper" and timed.__wrapped__.__qualname__ == name
        assert inspect.signature(timed) == inspect.signature(timed.__wrapped__)
        assert timed.__doc__ and timed.__doc__ == timed.__wrapped__.__doc__
    # (Python 3.13's help() writes a long signature one parameter a line)
    shown = re.sub(r"([(,])\n\s+", r"\1 ", pydoc.plain(pydoc.render_doc(bf.collect_data))).replace("( ", "(")
    assert "wrapper(bond_list: List[str], start_date: " in shown


# ---------------------------------------------------------------- a data client of a few days

D0, D1, D2, D3 = T("2024-01-05"), T("2024-01-08"), T("2024-01-09"), T("2024-01-10")  # Fri, Mon, Tue, Wed
CALENDAR = [T("2024-01-04"), D0, D1, D2, D3]


def _valuation_rows(ids, days):
    rows = []
    for k, bid in enumerate(ids):
        for t, day in enumerate(days):
            rows.append(dict(order_book_id=bid, date=day, accrued_interest_intraday=0.5 + 0.01 * t,
                             accrued_interest_eod=0.51 + 0.01 * t, residual_principal=100.0,
                             dirty_price_eod=101.0 + 0.1 * t + k, clean_price=100.49 + 0.09 * t + k,
                             ytm=0.03 - 0.0002 * t, time_to_maturity=2.0 - t / 365, curve_name="c",
                             implied_credit_rate="AAA"))
    return pd.DataFrame(rows).set_index(["order_book_id", "date"])


def _curve_rows(name, days, tenors, rates, kind_shift=0.0):
    rows = [(name, d, tn, r + kind_shift + 0.0001 * t) for t, d in enumerate(days) for tn, r in zip(tenors, rates)]
    return pd.DataFrame(rows, columns=["curve_name", "date", "tenor", "rate"]).set_index(["curve_name", "date"])


class FakeBond:
    """The data client's bond namespace over a few hand-made days."""

    def __init__(self, ids=("A", "B"), days=(D0, D1, D2)):
        self.ids, self.days = list(ids), list(days)
        self.calls = []
        self.valuation = _valuation_rows(self.ids, self.days)
        self.basic = pd.DataFrame({"sector1": "x", "coupon_frequency": 1.0, "coupon_rate": 0.03,
                                   "coupon_method": "fixed_rate", "value_date": T("2023-01-10"),
                                   "maturity_date": T("2026-01-10"), "maturity_year": 3.0,
                                   "initial_maturity_date": T("2026-01-10"), "par_value": 100.0},
                                  index=pd.Index(self.ids, name="order_book_id"))
        self.gov = _curve_rows(TREASURY, self.days, TENORS, [0.015 + 0.001 * i for i in range(8)])
        self.spot = _curve_rows(TREASURY, self.days, TENORS, [0.016 + 0.001 * i for i in range(8)])
        self.curves = _curve_rows("c", self.days, [0.5, 1.0, 3.0, 5.0], [0.025, 0.027, 0.030, 0.033])
        ex = [dict(order_book_id=b, date=d, **{c: 0.1 * (i + 1) for i, c in enumerate(KRD)}, effective_convexity=4.0)
              for b in self.ids for d in self.days]
        self.exposure = pd.DataFrame(ex).set_index(["order_book_id", "date"])
        self.sectors = pd.DataFrame({"sector": ["金融债"] * len(self.ids)}, index=pd.Index(self.ids, name="order_book_id"))

    def get_previous_trading_date(self, date):
        return max(d for d in CALENDAR if d < T(date))

    def get_next_trading_date(self, date):
        later = [d for d in CALENDAR if d > T(date)]
        return later[0] if later else T(date) + pd.Timedelta(days=1)

    def get_trading_dates(self, start, end):
        return [d for d in CALENDAR if T(start) <= d <= T(end)]

    def get_valuation(self, ids, start, end, valuation_type="short", fields=None):
        self.calls.append(("get_valuation", list(ids), T(start), T(end), valuation_type, list(fields)))
        return self.valuation

    def get_basic_info(self, ids, fields=None):
        self.calls.append(("get_basic_info", list(fields)))
        return self.basic

    def get_sector_classification(self, ids, standard="ch_concept", level=1):
        return self.sectors

    def get_yield_curves(self, names, kind, start, end):
        self.calls.append(("get_yield_curves", names, kind, T(start), T(end)))
        if names == TREASURY:
            return self.gov if kind == "yield_curve" else self.spot
        return self.curves

    def get_exposure(self, ids, start, end, valuation_type="short"):
        return self.exposure


@pytest.fixture
def fake(monkeypatch):
    client = FakeBond()
    monkeypatch.setattr(bf, "tivorac", SimpleNamespace(bond=client))
    monkeypatch.setattr(bf, "CashFlowBuilder", lambda *args: SimpleNamespace(args=args))
    return client


# ---------------------------------------------------------------- collection

def test_collect_data_requests_and_results(fake, caplog):
    val = bf._get_china_bond_valuation(["A", "B"], D1, D2)
    with caplog.at_level(logging.DEBUG):
        basic, gov, spot, ex, builder, days, classes, curves = bf.collect_data(["A", "B"], D1, D2, val)
    assert any(r.getMessage().startswith("collect_data cost ") and r.getMessage().endswith(" seconds")
               for r in caplog.records)
    # every request starts at the bond trading day before the start
    assert fake.calls[0] == ("get_valuation", ["A", "B"], D0, D2, "short",
                             ["accrued_interest_intraday", "accrued_interest_eod", "residual_principal",
                              "dirty_price_eod", "clean_price", "ytm", "time_to_maturity", "curve_name",
                              "implied_credit_rate"])
    assert fake.calls[1] == ("get_basic_info", ["sector1", "coupon_frequency", "coupon_rate", "coupon_method",
                                                "value_date", "maturity_date", "maturity_year",
                                                "initial_maturity_date", "par_value"])
    assert fake.calls[2:] == [("get_yield_curves", TREASURY, "yield_curve", D0, D2),
                              ("get_yield_curves", TREASURY, "spot_rate_curve", D0, D2),
                              ("get_yield_curves", ["c"], "yield_curve", D0, D2)]
    assert days == [D0, D1, D2] and builder.args[3] == days and builder.args[1] is basic
    assert list(gov.columns) == TENORS and gov.index.name == "date" and gov.loc[D1, 1.0] == pytest.approx(0.0171)
    assert classes.shape == (6, 1) and ex is fake.exposure and curves is fake.curves


@pytest.mark.parametrize("method, exc, message", [
    ("get_valuation", NoData, "缺失中债估值数据: A,B,C 在 2024-01-05 - 2024-01-09"),
    ("get_basic_info", InvalidInput, "持仓中没有可供分析的债券"),
    ("gov", NoData, "缺失中债国债到期收益率曲线数据: 2024-01-05 - 2024-01-09"),
    ("spot", NoData, "缺失中债国债即期收益率曲线数据: 2024-01-05 - 2024-01-09"),
    ("get_exposure", NoData, "缺失债券暴露度: A,B,C 在 2024-01-05 - 2024-01-09"),
    ("curves", NoData, "缺失收益率曲线数据: c 在 2024-01-05 - 2024-01-09"),
])
def test_missing_data_messages(fake, method, exc, message):
    ids = ["A", "B", "C", "D", "E"]
    if method in ("gov", "spot", "curves"):
        setattr(fake, method, None)
    else:
        setattr(fake, method, lambda *a, **k: None)
    with pytest.raises(exc) as err:
        val = bf._get_china_bond_valuation(ids, D1, D2)  # D1 is a trading day: messages show D0
        bf.collect_data(ids, D1, D2, val)
    assert str(err.value) == message


def test_missing_curve_names_everywhere_give_an_empty_curve_list(fake):
    fake.valuation["curve_name"] = NAN
    fake.curves = None
    with pytest.raises(NoData, match="^缺失收益率曲线数据:  在 2024-01-05 - 2024-01-09$"):
        bf.collect_data(["A"], D1, D2, bf._get_china_bond_valuation(["A"], D1, D2))
    assert fake.calls[-1][1] == []


def test_fewer_than_two_trading_days_is_no_data(fake):
    # the period ends before its previous trading day: nothing to attribute
    with pytest.raises(NoData, match="^缺失可归因的债券交易日: A,B 在 2024-01-05 - 2024-01-04$"):
        bf.collect_data(["A", "B"], D1, T("2024-01-04"), fake.valuation)


def test_zero_coupon_marking_and_duplicate_valuations(fake):
    fake.basic = pd.DataFrame({"coupon_frequency": [0.0, 2.0, NAN], "coupon_rate": [NAN, NAN, 0.03],
                               "coupon_method": ["fixed_rate", "fixed_rate", "float_rate"]},
                              index=pd.Index(["A", "B", "C"], name="order_book_id"))
    doubled = pd.concat([fake.valuation.iloc[:1].assign(ytm=0.5), fake.valuation])
    fake.valuation = doubled
    val = bf._get_china_bond_valuation(["A", "B", "C"], D1, D2)
    assert not val.index.duplicated().any() and val["ytm"].iloc[0] == 0.5 and len(val) == len(doubled) - 1
    basic = bf.collect_data(["A", "B", "C"], D1, D2, val)[0]
    assert list(basic["coupon_method"]) == ["zero_coupon", "fixed_rate", "float_rate"]
    assert basic["coupon_rate"].tolist()[0] == 0 and np.isnan(basic["coupon_rate"].iloc[1])


def test_treasury_curve_tabulation(fake):
    uneven = pd.DataFrame([(TREASURY, D0, 0.25, 0.015), (TREASURY, D0, 1.0, 0.020), (TREASURY, D0, 3.0, 0.025),
                           (TREASURY, D1, 0.25, 0.016), (TREASURY, D1, 3.0, 0.026),
                           (TREASURY, D2, 1.0, 0.021), (TREASURY, D2, 3.0, 0.027)],
                          columns=["curve_name", "date", "tenor", "rate"]).set_index(["curve_name", "date"])
    fake.gov = uneven
    fake.spot = fake.spot.copy()
    fake.spot.iloc[3, 1] = NAN  # same tenors everywhere: the answer's values as they are
    gov, spot = bf.collect_data(["A"], D1, D2, fake.valuation)[1:3]
    assert list(gov.columns) == [0.25, 1.0, 3.0]
    np.testing.assert_array_equal(gov.values, [[0.015, 0.020, 0.025], [0.016, 0.016, 0.026], [NAN, 0.021, 0.027]])
    assert np.isnan(spot.loc[D0, 3.0]) and spot.loc[D0, 5.0] == fake.spot.iloc[4, 1] and list(spot.columns) == TENORS


# ---------------------------------------------------------------- classification

def test_classification_exposure(fake):
    idx = pd.MultiIndex.from_tuples([("A", D0), ("B", D0), ("A", D1), ("C", D1), ("B", D1)],
                                    names=["order_book_id", "date"])
    val = pd.DataFrame({"implied_credit_rate": ["AA", "AAA", NAN, "AA", "AAA"]}, index=idx)
    fake.sectors = pd.DataFrame({"sector": ["城投债", "金融债", "产业债", NAN]},
                                index=pd.Index(["A", "B", "A", "C"], name="order_book_id"))
    got = bf.get_classification_exposure(val)
    assert list(got.columns) == ["城投债-AA", "金融债-AAA", "城投债-无评级", "其他-AA"]
    np.testing.assert_array_equal(got.values, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1], [0, 1, 0, 0]])
    assert got.index.equals(idx) and got.dtypes.eq(float).all()
    fake.sectors = None
    assert list(bf.get_classification_exposure(val).columns) == ["其他-AA", "其他-AAA", "其他-无评级"]


# ---------------------------------------------------------------- holding returns

def test_daily_holding_returns():
    rows = [  # bond, date, intraday, eod, residual, dirty, clean
        ("P", "2024-01-04", 1.19, 1.20, 100, 101.20, 100.00),
        ("P", "2024-01-05", 1.22, 1.23, 100, 101.33, 100.10),   # accrued rose: no coupon
        ("C", "2024-03-01", 3.94, 3.95, 100, 103.95, 100.00),
        ("C", "2024-03-02", 0.00, 0.01, 100, 100.11, 100.10),   # coupon 3.95 paid
        ("A", "2024-01-04", 0.99, 1.00, 100, 101.00, 100.00),
        ("A", "2024-01-05", 1.01, 1.02, 80, 81.02, 80.00),      # 20 of principal repaid
        ("W", "2024-01-05", 0.10, 0.20, 100, 100.20, 100.00),   # Friday
        ("W", "2024-01-08", 0.50, 0.60, 100, 100.50, 99.90),    # Monday: interval 3
    ]
    frame = pd.DataFrame(rows, columns=["order_book_id", "date", "accrued_interest_intraday", "accrued_interest_eod",
                                        "residual_principal", "dirty_price_eod", "clean_price"])
    frame["date"] = pd.to_datetime(frame["date"])
    frame = frame.set_index(["order_book_id", "date"])
    before = frame.copy()
    holding, clean, principal = bf.calc_daily_holding_returns(frame)
    pd.testing.assert_frame_equal(frame, before)
    assert holding.name == "holding_return" and clean.name == "clean_return"
    assert holding.index.names == ["order_book_id", "date"] and holding.index.equals(frame.index)
    first = [0, 2, 4, 6]
    assert (holding.iloc[first] == 0).all() and (clean.iloc[first] == 0).all() and principal.iloc[first].isna().all()
    assert holding.iloc[1] == pytest.approx(0.13 / 101.20)
    assert holding.iloc[3] == pytest.approx((100.11 + 3.95 - 103.95) / 103.95)
    assert principal.iloc[5] == 20 and clean.iloc[5] == pytest.approx(0.0) and holding.iloc[5] == pytest.approx(0.02 / 101)
    # Monday after a Friday: accrued fell (0.20 -> 0.60 rose, so no coupon); force a drop to see the interval
    frame2 = frame.copy()
    frame2.loc[("W", T("2024-01-08")), "accrued_interest_eod"] = 0.15
    frame2.loc[("W", T("2024-01-08")), "accrued_interest_intraday"] = 0.10
    h2 = bf.calc_daily_holding_returns(frame2)[0]
    coupon = 0.20 + (3 - 1) * 0.05 - 0.10
    assert h2.iloc[7] == pytest.approx((100.50 + 0 + coupon - 100.20) / 100.20)
    # rows out of date order are read in date order
    shuffled = frame.iloc[[1, 0, 2, 3, 4, 5, 6, 7]]
    pd.testing.assert_series_equal(bf.calc_daily_holding_returns(shuffled)[0], holding.iloc[[1, 0, 2, 3, 4, 5, 6, 7]])


# ---------------------------------------------------------------- pricing and interpolation

def test_ytm_price_values_and_errors():
    two = pd.Series([2.0, 102.0], index=[0.5, 1.0])
    assert bf.ytm_price(two, 0.04, 2) == pytest.approx(100.0, abs=1e-12)
    assert bf.ytm_price(two, 0.04, None) == pytest.approx(100.038084, abs=1e-6)
    assert bf.ytm_price(pd.Series([103.0], index=[0.5]), 0.03, 0) == pytest.approx(101.477833, abs=1e-6)
    assert bf.ytm_price(pd.Series([], dtype=float), 0.03, 2) == 0.0
    for schedule in (two, pd.Series([], dtype=float)):
        with pytest.raises(ZeroDivisionError):
            bf.ytm_price(schedule, 0.03, 0)


def test_ytm_price_equals_quantlib_discounting():
    ql = pytest.importorskip("QuantLib")
    rng = np.random.default_rng(7)
    dc = ql.SimpleDayCounter()
    for case in range(200):
        n = int(rng.integers(1, 12))
        times = np.sort(rng.uniform(0.01, 30.0, n))
        amounts = rng.uniform(0.5, 110.0, n)
        y = float(rng.uniform(-0.005, 0.08))
        f = [None, 1, 2, 4][case % 4]
        if n == 1:
            rate = ql.InterestRate(y, dc, ql.Simple, ql.Annual)
        elif f is None:
            rate = ql.InterestRate(y, dc, ql.Compounded, ql.Annual)
        else:
            rate = ql.InterestRate(y, dc, ql.Compounded, {1: ql.Annual, 2: ql.Semiannual, 4: ql.Quarterly}[f])
        expected = sum(a * rate.discountFactor(t) for a, t in zip(amounts, times))
        got = bf.ytm_price(pd.Series(amounts, index=times), y, f)
        assert got == pytest.approx(expected, rel=1e-10, abs=1e-10)


# ---------------------------------------------------------------- one-day repricing

def _day(**over):
    """One bond "B" of the worked example, with per-argument overrides."""
    ids = pd.Index(["B"], name="order_book_id")
    args = dict(
        bond_information=pd.DataFrame({"coupon_frequency": [2.0]}, index=ids),
        current_gov_curve=pd.Series([0.0205, 0.0225], index=[0.5, 1.0], name=D1),
        current_valuations=pd.DataFrame({"time_to_maturity": [1 - 1 / 365], "clean_price": [99.96]}, index=ids),
        current_gov_spot_curve=pd.Series(0.0205, index=TENORS),
        previous_exposures=pd.DataFrame([[0, 0.02, 0.96, 0, 0, 0, 0, 0, 1.5]], columns=KRD + ["effective_convexity"],
                                        index=ids),
        previous_valuations=pd.DataFrame({"ytm": [0.04], "time_to_maturity": [1.0], "curve_name": ["c"],
                                          "dirty_price_eod": [101.0], "clean_price": [100.0],
                                          "accrued_interest_eod": [1.0]}, index=ids),
        previous_gov_curve=pd.Series([0.020, 0.022], index=[0.5, 1.0], name=D0),
        previous_gov_spot_curve=pd.Series(0.020, index=TENORS),
        previous_cash_flows={"B": (pd.Series([2.0, 102.0], index=[0.5, 1.0]), True)},
        principal_payment=pd.Series([0.0], index=ids),
        previous_curve_data=pd.DataFrame({"tenor": [0.5, 1.0], "rate": [0.030, 0.035]},
                                         index=pd.Index(["c", "c"], name="curve_name")),
    )
    args.update(over)
    return args


def test_one_day_worked_example():
    got = bf.calc_one_day_attribution_terms(*_day().values())
    assert list(got.columns) == TERMS and list(got.index) == ["B"]
    row = got.loc["B"]
    expected = {"carry_return": 2.659726e-05, "interest_rate_return": -5.118097e-04, "spread_return": 8.917283e-05,
                "change_return": -4.226369e-04, "duration_return": -4.9e-04, "convexity_return": 1.875e-07,
                "higher_order_return": -2.199719e-05, "krd_6m": -1e-05, "krd_1y": -4.8e-04}
    for column, value in expected.items():
        assert row[column] == pytest.approx(value, rel=1e-6), column
    assert row["change_return"] == pytest.approx(row["interest_rate_return"] + row["spread_return"], abs=1e-15)
    assert row["duration_return"] + row["convexity_return"] + row["higher_order_return"] == pytest.approx(
        row["interest_rate_return"], abs=1e-15)


def test_one_day_unchanged_curves_and_pricing_rules():
    # unchanged treasury curve and time to maturity: carry and change prices are D
    same = _day(current_gov_curve=pd.Series([0.020, 0.022], index=[0.5, 1.0]),
                current_valuations=pd.DataFrame({"time_to_maturity": [1.0], "clean_price": [99.96]},
                                                index=pd.Index(["B"])),
                current_gov_spot_curve=pd.Series(0.020, index=TENORS))
    row = bf.calc_one_day_attribution_terms(**same).loc["B"]
    assert row["interest_rate_return"] == 0 and row["carry_return"] == pytest.approx((101 - 1 - 100) / 101, abs=1e-15)
    assert row["spread_return"] == pytest.approx((99.96 - 101 + 1) / 101, abs=1e-14)
    assert row[KRD].eq(0).all() and row["convexity_return"] == 0
    assert row["higher_order_return"] == row["interest_rate_return"]
    # a regular schedule with frequency 0 and two payments stops the call
    with pytest.raises(ZeroDivisionError):
        bf.calc_one_day_attribution_terms(**_day(bond_information=pd.DataFrame({"coupon_frequency": [0.0]},
                                                                               index=pd.Index(["B"]))))
    # an irregular schedule is priced annually whatever the frequency: frequency 0 is harmless
    irregular = _day(previous_cash_flows={"B": (pd.Series([2.0, 102.0], index=[0.5, 1.0]), False)},
                     bond_information=pd.DataFrame({"coupon_frequency": [0.0]}, index=pd.Index(["B"])))
    assert np.isfinite(bf.calc_one_day_attribution_terms(**irregular).loc["B", "carry_return"])


@pytest.mark.parametrize("amounts, regular", [
    (np.r_[np.full(39, 1.5), 101.5], True),              # more payments than one pass of the pricing takes
    (np.r_[np.full(39, 1.5), 101.5], False),             # priced annually
    (np.r_[1.5, NAN, np.full(37, 1.5), 101.5], True),    # a missing amount is left out of the sums
    (np.array([101.5]), True),                           # one payment: simple interest
])
def test_one_day_prices_are_ytm_price_at_the_moved_yields(amounts, regular):
    """Flat curves move the yield by exactly (ytm + now) - before; the carry and change prices
    are then ytm_price's at those yields, bit for bit."""
    years = np.arange(1, len(amounts) + 1) / 2.0 - 0.01
    args = _day(previous_cash_flows={"B": (pd.Series(amounts, index=years), regular)},
                current_gov_curve=pd.Series(0.0213, index=[0.5, 1.0], name=D1),
                previous_gov_curve=pd.Series(0.0201, index=[0.5, 1.0], name=D0),
                previous_curve_data=pd.DataFrame({"tenor": [0.5, 1.0], "rate": [0.031, 0.031]},
                                                 index=pd.Index(["c", "c"], name="curve_name")))
    row = bf.calc_one_day_attribution_terms(**args).loc["B"]
    schedule, frequency = pd.Series(amounts, index=years), 2.0 if regular else None
    ytm, dirty, accrued, clean = 0.04, 101.0, 1.0, 100.0
    adjust = dirty / bf.ytm_price(schedule, ytm, frequency)
    carry = bf.ytm_price(schedule, ytm + 0.031 - 0.031, frequency) * adjust - accrued
    change = bf.ytm_price(schedule, ytm + 0.0213 - 0.0201, frequency) * adjust - accrued
    assert row["carry_return"] == (carry - clean) / dirty
    assert row["interest_rate_return"] == (change - carry) / dirty


def test_one_day_bonds_not_repriced_keep_exposure_terms():
    ids = pd.Index(["B", "N", "X"], name="order_book_id")
    base = _day()
    exposures = pd.concat([base["previous_exposures"]] * 3).set_axis(ids)
    valuations = pd.concat([base["previous_valuations"]] * 3).set_axis(ids)
    current = pd.concat([base["current_valuations"]] * 2).set_axis(ids[:2])  # X has no current valuation
    args = _day(bond_information=pd.DataFrame({"coupon_frequency": [2.0] * 3}, index=ids),
                previous_exposures=exposures, previous_valuations=valuations, current_valuations=current,
                previous_cash_flows={"B": base["previous_cash_flows"]["B"], "N": (None, True),
                                     "X": base["previous_cash_flows"]["B"]},
                principal_payment=pd.Series([0.0, 0.0], index=ids[:2]))
    got = bf.calc_one_day_attribution_terms(**args)
    assert list(got.index) == ["B", "N", "X"]
    assert got.loc[["N", "X"], PRICE_BASED].isna().all().all()
    assert got.loc[["N", "X"], ["duration_return", "convexity_return"] + KRD].notna().all().all()
    pd.testing.assert_series_equal(got.loc["N", KRD], got.loc["B", KRD], check_names=False)


@pytest.mark.parametrize("curve_name, curve_data", [
    (NAN, None),                                                      # the valuation names no curve
    ("d", None),                                                      # a curve the day's data lack
    ("c", pd.DataFrame({"tenor": [0.5], "rate": [0.03]}, index=pd.Index(["c"]))),  # one tenor
])
def test_one_day_bond_without_valuation_curve_is_not_repriced(curve_name, curve_data, caplog):
    ids = pd.Index(["B", "C2"], name="order_book_id")
    base = _day()
    valuations = pd.concat([base["previous_valuations"]] * 2).set_axis(ids)
    valuations.loc["C2", "curve_name"] = curve_name
    many = dict(bond_information=pd.DataFrame({"coupon_frequency": [2.0, 2.0]}, index=ids),
                previous_exposures=pd.concat([base["previous_exposures"]] * 2).set_axis(ids),
                previous_valuations=valuations,
                current_valuations=pd.concat([base["current_valuations"]] * 2).set_axis(ids),
                previous_cash_flows={b: base["previous_cash_flows"]["B"] for b in ids},
                principal_payment=pd.Series([0.0, 0.0], index=ids))
    if curve_data is not None:
        valuations.loc["B", "curve_name"] = "ok"
        many["previous_curve_data"] = pd.concat([
            pd.DataFrame({"tenor": [0.5, 1.0], "rate": [0.030, 0.035]}, index=pd.Index(["ok", "ok"])), curve_data])
    with caplog.at_level(logging.WARNING):
        got = bf.calc_one_day_attribution_terms(**_day(**many))
    reference = bf.calc_one_day_attribution_terms(*_day().values()).loc["B"]
    pd.testing.assert_series_equal(got.loc["B"], reference, check_names=False)
    assert got.loc["C2", PRICE_BASED].isna().all() and got.loc["C2", KRD].notna().all()
    warnings = [r.getMessage() for r in caplog.records if r.getMessage().startswith("no valuation curve")]
    assert warnings == ["no valuation curve at date 2024-01-05 00:00:00 with %s" % curve_name]


def test_interpolation_equals_scipy_extrapolation_included():
    """Carry of a one-payment bond at yield 0 priced at 1 reads the curve exactly:
    1 / carry - 1 = g(current ttm) - g(previous ttm)."""
    rng = np.random.default_rng(3)
    tenors = np.array([3.0, 0.5, 1.0, 7.0, 10.0])  # any node order
    rates = rng.uniform(0.01, 0.05, len(tenors))
    n = 400
    ids = pd.Index(["b%03d" % i for i in range(n)], name="order_book_id")
    current = np.concatenate([rng.uniform(-2.0, 14.0, n - 5), tenors])  # nodes, inside and both outsides
    previous = np.full(n, 1.0)
    args = _day(bond_information=pd.DataFrame({"coupon_frequency": 1.0}, index=ids),
                current_valuations=pd.DataFrame({"time_to_maturity": current, "clean_price": 1.0}, index=ids),
                previous_exposures=pd.DataFrame(0.0, columns=KRD + ["effective_convexity"], index=ids),
                previous_valuations=pd.DataFrame({"ytm": 0.0, "time_to_maturity": previous, "curve_name": "c",
                                                  "dirty_price_eod": 1.0, "clean_price": 0.0,
                                                  "accrued_interest_eod": 0.0}, index=ids),
                previous_cash_flows={b: (pd.Series([1.0], index=[1.0]), True) for b in ids},
                principal_payment=pd.Series(0.0, index=ids),
                previous_curve_data=pd.DataFrame({"tenor": tenors, "rate": rates}, index=pd.Index(["c"] * 5)))
    got = bf.calc_one_day_attribution_terms(**args)["carry_return"]
    g = interp1d(tenors, rates, kind="linear", fill_value="extrapolate")
    expected = g(current) - g(previous)
    np.testing.assert_allclose(1.0 / got.values - 1.0, expected, rtol=0, atol=1e-15)


# ---------------------------------------------------------------- daily loop

class DictBuilder:
    """A cash-flow builder answering the same two-payment schedule for every bond."""

    def __init__(self, ids):
        self.ids, self.asked = ids, []

    def get_cash_flow_at(self, date):
        self.asked.append(date)
        return {b: (pd.Series([1.5, 101.5], index=[0.4, 1.4]), True) for b in self.ids}


def _loop_inputs(days=(D0, D1, D2, D3)):
    client = FakeBond(days=days)
    val = client.valuation
    gov = client.gov["rate"].groupby(level="date").apply(list)
    gov_curves = pd.DataFrame(gov.tolist(), index=gov.index, columns=TENORS)
    spot = client.spot["rate"].groupby(level="date").apply(list)
    spot_curves = pd.DataFrame(spot.tolist(), index=spot.index, columns=TENORS)
    principal = bf.calc_daily_holding_returns(val)[2]
    return dict(basic_infos=client.basic, chinabond_valuations=val, gov_curves=gov_curves, gov_spot_curves=spot_curves,
                exposures=client.exposure, cash_flow_builder=DictBuilder(client.ids), trading_dates=list(days),
                principal_payments=principal, curve_data=client.curves)


def _one_day(inputs, previous, current):
    """The one-day call the loop makes for a pair, built with pandas."""
    by_day = lambda frame, day: frame.xs(day, level="date")
    return bf.calc_one_day_attribution_terms(
        inputs["basic_infos"], inputs["gov_curves"].loc[current], by_day(inputs["chinabond_valuations"], current),
        inputs["gov_spot_curves"].loc[current], by_day(inputs["exposures"], previous),
        by_day(inputs["chinabond_valuations"], previous), inputs["gov_curves"].loc[previous],
        inputs["gov_spot_curves"].loc[previous], inputs["cash_flow_builder"].get_cash_flow_at(previous),
        by_day(inputs["principal_payments"], current), by_day(inputs["curve_data"], previous))


def test_loop_stacks_the_one_day_tables():
    inputs = _loop_inputs()
    got = bf.calc_daily_attribution_terms(**inputs)
    assert got.index.names == ["order_book_id", "date"] and list(got.columns) == TERMS
    assert inputs["cash_flow_builder"].asked == [D0, D1, D2]
    expected = pd.concat({d: _one_day(inputs, p, d) for p, d in [(D0, D1), (D1, D2), (D2, D3)]},
                         names=["date", "order_book_id"]).swaplevel().sort_index()
    pd.testing.assert_frame_equal(text_labels_as_object(got.sort_index()), text_labels_as_object(expected),
                                  check_exact=True)
    assert got.notna().all().all()


def test_loop_skips_days_without_valuations_or_exposures(caplog):
    inputs = _loop_inputs()
    val = inputs["chinabond_valuations"]
    inputs["chinabond_valuations"] = val[val.index.get_level_values("date") != D1]
    inputs["principal_payments"] = bf.calc_daily_holding_returns(inputs["chinabond_valuations"])[2]
    got = bf.calc_daily_attribution_terms(**inputs)
    assert sorted(set(got.index.get_level_values("date"))) == [D3]

    inputs = _loop_inputs()
    ex = inputs["exposures"]
    inputs["exposures"] = ex[ex.index.get_level_values("date") != D1]
    with caplog.at_level(logging.WARNING):
        got = bf.calc_daily_attribution_terms(**inputs)
    assert sorted(set(got.index.get_level_values("date"))) == [D1, D3]
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith("no exposure")]
    assert said == ["no exposure at date 2024-01-08 00:00:00 with " + str(inputs["basic_infos"].index)]


def test_loop_stops_on_a_missing_treasury_day_unless_the_pair_is_skipped():
    inputs = _loop_inputs()
    inputs["gov_spot_curves"] = inputs["gov_spot_curves"].drop(D2)
    with pytest.raises(KeyError) as err:
        bf.calc_daily_attribution_terms(**inputs)
    assert err.value.args[0] == D2
    val = inputs["chinabond_valuations"]
    inputs["chinabond_valuations"] = val[val.index.get_level_values("date") != D2]
    inputs["principal_payments"] = bf.calc_daily_holding_returns(inputs["chinabond_valuations"])[2]
    assert set(bf.calc_daily_attribution_terms(**inputs).index.get_level_values("date")) == {D1}


def test_loop_day_without_valuation_curves_is_not_repriced(caplog):
    inputs = _loop_inputs()
    full = bf.calc_daily_attribution_terms(**inputs)
    curves = inputs["curve_data"]
    inputs["curve_data"] = curves[curves.index.get_level_values("date") != D1]
    with caplog.at_level(logging.WARNING):
        got = bf.calc_daily_attribution_terms(**inputs)
    on_d2 = got.index.get_level_values("date") == D2
    assert got.loc[on_d2, PRICE_BASED].isna().all().all()
    pd.testing.assert_frame_equal(got.loc[on_d2, ["duration_return", "convexity_return"] + KRD],
                                  full.loc[on_d2, ["duration_return", "convexity_return"] + KRD])
    pd.testing.assert_frame_equal(got.loc[~on_d2], full.loc[~on_d2])
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith("no valuation curve")]
    assert said == ["no valuation curve at date 2024-01-08 00:00:00 with c"]


@pytest.mark.parametrize("change", ["one_day", "no_valuation_pair"])
def test_loop_without_any_computed_pair_is_no_data(change):
    inputs = _loop_inputs()
    if change == "one_day":
        inputs["trading_dates"] = [D0]
    else:
        inputs["trading_dates"] = [D0, D3 + pd.Timedelta(days=1)]
    with pytest.raises(NoData) as err:
        bf.calc_daily_attribution_terms(**inputs)
    last = inputs["trading_dates"][-1].strftime("%Y-%m-%d")
    assert str(err.value) == "缺失可归因的债券交易日: A,B 在 2024-01-05 - " + last


def test_loop_without_any_repriced_bond_gives_the_exposure_terms_and_one_warning(caplog):
    inputs = _loop_inputs()
    full = bf.calc_daily_attribution_terms(**inputs)
    inputs["cash_flow_builder"].get_cash_flow_at = lambda date: {}
    with caplog.at_level(logging.WARNING):
        got = bf.calc_daily_attribution_terms(**inputs)
    assert got.index.equals(full.index) and list(got.columns) == TERMS
    assert got[PRICE_BASED].isna().all().all()
    pd.testing.assert_frame_equal(got[["duration_return", "convexity_return"] + KRD],
                                  full[["duration_return", "convexity_return"] + KRD])
    said = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert said == ["no bond could be repriced from 2024-01-05 to 2024-01-10 with A,B"]


# ---------------------------------------------------------------- per-bond term table

@pytest.fixture
def fake_run(monkeypatch):
    client = FakeBond(days=(D0, D1, D2, D3))
    monkeypatch.setattr(bf, "tivorac", SimpleNamespace(bond=client))
    monkeypatch.setattr(bf, "CashFlowBuilder", lambda ids, *args: DictBuilder(ids))
    return client


def test_term_table_layout_and_trimming(fake_run):
    terms, classes, krd = bf.daily_bond_factor_attribution_terms(["A", "B"], D1, D3)
    assert list(terms.columns) == ["holding_return", "clean_return", "coupon_return", "residual_return"] + TERMS
    assert terms.index.names == ["order_book_id", "date"]
    assert set(terms.index.get_level_values("date")) == {D1, D2, D3}
    assert set(classes.index.get_level_values("date")) == {D1, D2, D3}
    assert list(krd.columns) == KRD and set(krd.index.get_level_values("date")) == {D0, D1, D2, D3}
    np.testing.assert_allclose(terms["coupon_return"], terms["holding_return"] - terms["clean_return"], atol=1e-15)
    day_sum = terms[["spread_return", "carry_return", "interest_rate_return"]].sum(axis=1)
    np.testing.assert_allclose(terms["residual_return"], terms["clean_return"] - day_sum, atol=1e-15)
    # a start that is not a trading day (Saturday) starts on the next one
    terms2 = bf.daily_bond_factor_attribution_terms(["A", "B"], T("2024-01-06"), D3)[0]
    assert set(terms2.index.get_level_values("date")) == {D1, D2, D3}


def test_term_table_coupon_and_residual(fake_run, monkeypatch):
    idx = pd.MultiIndex.from_tuples([("A", D1), ("B", D1)], names=["order_book_id", "date"])
    holding = pd.Series([0.004, 0.002], index=idx)
    clean = pd.Series([0.001, 0.001], index=idx)
    monkeypatch.setattr(bf, "calc_daily_holding_returns", lambda val: (holding, clean, pd.Series(0.0, index=idx)))
    day = pd.DataFrame(NAN, index=idx[:1], columns=TERMS)
    day.loc[("A", D1), ["spread_return", "carry_return", "interest_rate_return"]] = [0.0002, 0.0003, 0.0004]
    monkeypatch.setattr(bf, "calc_daily_attribution_terms", lambda *a: day)
    terms = bf.daily_bond_factor_attribution_terms(["A", "B"], D1, D1)[0]
    assert terms.loc[("A", D1), "coupon_return"] == pytest.approx(0.003)
    assert terms.loc[("A", D1), "residual_return"] == pytest.approx(0.0001)
    # a bond-day without day terms keeps its holding, clean and coupon returns only
    assert terms.loc[("B", D1), "coupon_return"] == pytest.approx(0.001)
    assert terms.loc[("B", D1), ["residual_return"] + TERMS].isna().all()


# ---------------------------------------------------------------- holding-weighted terms

def _weights(rows):
    return pd.Series({(b, T(d)): w for b, d, w in rows}).rename_axis(["order_book_id", "date"])


def test_holding_weighted_terms(monkeypatch, fake):
    days = [D0, D1, D2]
    idx = pd.MultiIndex.from_product([["A", "B", "C"], [D1, D2]], names=["order_book_id", "date"])
    terms = pd.DataFrame(0.0, index=idx, columns=["holding_return", "clean_return", "coupon_return",
                                                  "residual_return"] + TERMS)
    terms["spread_return"] = [0.002, 0.004, 0.006, 0.008, 0.01, 0.01]
    terms["holding_return"] = 0.001
    classes = pd.DataFrame({"L-AA": [1.0, 1.0, 1.0, 1.0, 0.0, 0.0], "M-AAA": [0.0, 0.0, 0.0, 0.0, 1.0, 1.0]},
                           index=idx)
    krd_idx = pd.MultiIndex.from_product([["A", "B", "C"], days], names=["order_book_id", "date"])
    krd = pd.DataFrame(1.0, index=krd_idx, columns=KRD)
    asked = []
    monkeypatch.setattr(bf, "daily_bond_factor_attribution_terms",
                        lambda ids, s, e: asked.append(ids) or (terms, classes, krd))
    weights = _weights([("A", D0, 0.3), ("B", D0, 0.1), ("C", D0, 0.6), ("A", D1, 0.5), ("B", D1, 0.5)])
    before = weights.copy()
    attributions, sector_weights, spreads, krd_duration = bf.daily_holding_factor_attribution(weights, D1, D2)
    pd.testing.assert_series_equal(weights, before)
    assert asked == [["A", "B", "C"]]
    # weights of D0 earn on D1, those of D1 on D2 (the next trading day after the last date)
    assert attributions.loc[("A", D1), "spread_return"] == pytest.approx(0.3 * 0.002)
    assert attributions.loc[("C", D2), "holding_return"] == 0.0   # held on D0 only
    assert attributions.loc[("A", D2), "holding_return"] == pytest.approx(0.0005)
    assert sector_weights.loc[D1, "L-AA"] == pytest.approx(0.4) and sector_weights.loc[D1, "M-AAA"] == pytest.approx(0.6)
    assert spreads.loc[D1, "L-AA"] == pytest.approx(0.75 * 0.002 + 0.25 * 0.006)
    assert spreads.loc[D1, "M-AAA"] == pytest.approx(0.010)  # one bond alone in its label
    assert spreads.loc[D2, "M-AAA"] == 0.0                  # nobody holds the label that day
    assert list(sector_weights.columns) == ["L-AA", "M-AAA"] and sector_weights.index.name == "date"
    # key-rate durations of one close, weighted by that close, are carried into the next date
    assert list(krd_duration.index) == [D1, D2] and list(krd_duration.columns) == KRD
    assert krd_duration.loc[D1, "krd_3m"] == pytest.approx(1.0) and krd_duration.loc[D2, "krd_3m"] == pytest.approx(1.0)


def test_weights_on_every_fifth_day_move_to_the_next_weight_date(monkeypatch, fake):
    dates = pd.bdate_range("2024-01-02", periods=11)
    idx = pd.MultiIndex.from_product([["A"], dates], names=["order_book_id", "date"])
    terms = pd.DataFrame(1.0, index=idx, columns=["holding_return"] + TERMS)
    classes = pd.DataFrame({"L": 1.0}, index=idx)
    krd = pd.DataFrame(1.0, index=idx, columns=KRD)
    monkeypatch.setattr(bf, "daily_bond_factor_attribution_terms", lambda *a: (terms, classes, krd))
    weights = _weights([("A", dates[0], 0.2), ("A", dates[5], 0.4), ("A", dates[10], 0.6)])
    attributions = bf.daily_holding_factor_attribution(weights, dates[0], dates[10])[0]
    held = attributions["holding_return"]
    assert held.loc[("A", dates[5])] == pytest.approx(0.2) and held.loc[("A", dates[10])] == pytest.approx(0.4)
    assert held.loc[("A", dates[1])] == 0.0 and held.loc[("A", dates[6])] == 0.0
    next_day = fake.get_next_trading_date(dates[10])
    assert held.loc[("A", next_day)] == 0.0   # no terms yet on the day the last weights earn


def test_label_with_offsetting_weights_has_zero_spread_return():
    idx = pd.MultiIndex.from_product([["A", "B"], [D1]], names=["order_book_id", "date"])
    weights = pd.Series([0.5, -0.5], index=idx)
    classes = pd.DataFrame({"L": [1.0, 1.0]}, index=idx)
    spreads = pd.Series([0.002, 0.004], index=idx)
    sector_weights, sector_spreads = bf.calc_sector_spread_return(weights, classes, spreads)
    assert sector_weights.loc[D1, "L"] == 0.0 and sector_spreads.loc[D1, "L"] == 0.0


# ---------------------------------------------------------------- the interest-rate subtree in sums

RATE_PARTS = ["duration_return", "convexity_return", "higher_order_return"]
EXPOSURE_TERMS = ["duration_return", "convexity_return"] + KRD


class GapBuilder(DictBuilder):
    """B has no schedule at the close of D1, so it is not repriced on D2."""

    def get_cash_flow_at(self, date):
        flows = super().get_cash_flow_at(date)
        if date == D1:
            flows["B"] = (None, True)
        return flows


def _rate_gap(table):
    """Per date: interest rate minus its three children, and duration minus the key rates."""
    daily = table.groupby(level="date").sum()
    return (daily["interest_rate_return"] - daily[RATE_PARTS].sum(axis=1)).abs().max(), \
        (daily["duration_return"] - daily[KRD].sum(axis=1)).abs().max()


def test_bond_day_not_repriced_adds_no_rate_children_to_any_sum(fake_run, monkeypatch):
    monkeypatch.setattr(bf, "CashFlowBuilder", lambda ids, *args: GapBuilder(ids))
    terms = bf.daily_bond_factor_attribution_terms(["A", "B"], D1, D3)[0]
    # the per-bond table keeps the bond-day as repricing left it
    assert terms.loc[("B", D2), PRICE_BASED].isna().all()
    assert terms.loc[("B", D2), EXPOSURE_TERMS].notna().all() and terms.loc[("B", D2), "duration_return"] != 0

    closes = [D0, D1, D2]
    weights = _weights([(b, d, w) for d in closes for b, w in (("A", 0.6), ("B", 0.4))])
    attributions, sector_weights, sector_spreads, _ = bf.daily_holding_factor_attribution(weights, D1, D3)
    products = terms.mul(np.where(terms.index.get_level_values(0) == "A", 0.6, 0.4), axis=0).fillna(0.0)
    assert _rate_gap(products)[0] > 1e-6                     # the plain products do not add up
    expected = products.copy()
    expected.loc[("B", D2), EXPOSURE_TERMS] = 0.0
    pd.testing.assert_frame_equal(attributions, expected)
    assert max(_rate_gap(attributions)) < 1e-12

    # the benchmark's members as documents stored before kept them: the plain products, and a
    # repriced member-day whose interest-rate return is exactly 0 (its children count)
    stored = products.rename(index={"A": "M1", "B": "M2"}, level=0)
    zero_rate = stored.loc[[("M1", D1)]].rename(index={"M1": "M3"}, level=0)
    zero_rate["interest_rate_return"] = 0.0
    zero_rate["higher_order_return"] = -(zero_rate["duration_return"] + zero_rate["convexity_return"])
    stored = pd.concat([stored, zero_rate]).sort_index()
    returns = pd.Series([0.004, -0.012, 0.007], index=pd.DatetimeIndex([D1, D2, D3], name="date"))
    monkeypatch.setattr(bf, "get_bond_index_attributions", lambda *a: (stored, sector_weights, sector_spreads))
    monkeypatch.setattr(bf, "get_benchmark_daily_return", lambda kind, b, dates: pd.Series(0.003, index=dates))
    fake_run.get_basic_info = lambda ids, fields=None: None if fields == "abbrev_symbol" else fake_run.basic
    result = bf.multiperiod_bond_factor_attribution(weights, returns, "I")
    rate = next(n for n in result["bond_factor_attribution"] if n["factor"] == "interest_rate_return")
    for side in ("portfolio", "benchmark", "active"):
        assert sum(c[side] for c in rate["children"]) == pytest.approx(rate[side], abs=1e-12), side
    duration = rate["children"][0]
    assert sum(result["krd_attribution"]["krd_return"].values()) == pytest.approx(duration["portfolio"], abs=1e-12)
    b_links = linking_coef(pd.Series(0.003, index=returns.index), pd.Series(0.0, index=returns.index))
    counted = stored.drop(("M2", D2))["duration_return"].groupby(level="date").sum()
    assert duration["benchmark"] == pytest.approx((counted * b_links).sum(), abs=1e-15)
    for record in result["bond_factor_individual_attribution"]:
        assert sum(record[c] for c in RATE_PARTS) == pytest.approx(record["interest_rate_return"], abs=1e-12)


def test_loop_stops_on_a_treasury_curve_below_two_tenors_or_without_a_key_tenor():
    inputs = _loop_inputs()
    inputs["gov_curves"] = inputs["gov_curves"][[1.0]]
    with pytest.raises(ValueError, match="at least 2 entries: 中债国债收益率曲线 yield_curve at 2024-01-08"):
        bf.calc_daily_attribution_terms(**inputs)
    inputs = _loop_inputs()
    inputs["gov_spot_curves"] = inputs["gov_spot_curves"].drop(columns=[7.0])
    with pytest.raises(KeyError):
        bf.calc_daily_attribution_terms(**inputs)


@pytest.mark.parametrize("repeat", ["basic_infos", "gov_curves", "gov_spot_curves", "trading_dates"])
def test_loop_refuses_repeated_bonds_or_dates(repeat):
    inputs = _loop_inputs()
    value = inputs[repeat]
    inputs[repeat] = value + value[-1:] if isinstance(value, list) else pd.concat([value, value.iloc[:1]])
    with pytest.raises(pd.errors.InvalidIndexError):
        bf.calc_daily_attribution_terms(**inputs)


@pytest.mark.parametrize("form", [lambda d: d.strftime("%Y-%m-%d"), lambda d: d.to_pydatetime(), lambda d: d])
def test_loop_trading_dates_in_any_form_or_order_give_one_table(form):
    inputs = _loop_inputs()
    expected = bf.calc_daily_attribution_terms(**inputs)
    inputs["trading_dates"] = [form(d) for d in inputs["trading_dates"]]
    pd.testing.assert_frame_equal(bf.calc_daily_attribution_terms(**inputs), expected, check_exact=True)
    inputs["trading_dates"] = inputs["trading_dates"][::-1]
    assert bf.calc_daily_attribution_terms(**inputs).index.get_level_values("date").unique().tolist() == [D2, D1, D0]
