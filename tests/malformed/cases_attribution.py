"""Malformed inputs of the bond cash-flow callables of corvane.analysis.bond_factor.attribution."""

import copy
import pickle

import numpy as np
import pandas as pd

from corvane.analysis.bond_factor import attribution as bf
from helpers import T
from tests.malformed import Case



def _row(**kw):
    row = dict(coupon_method="fixed_rate", value_date=T("2020-01-01"), short_maturity_date=T("2023-01-01"),
               par_value=100.0, coupon_rate=0.04, coupon_frequency=2.0, coupon_interval=6.0,
               total_payment_number=6.0, prepayment=False)
    row.update(kw)
    return pd.Series(row)


def _table(**kw):
    row = _row(**kw)
    return pd.DataFrame([row], index=pd.Index(["B"], name="order_book_id"))


def _valuation(index=None):
    index = index if index is not None else pd.MultiIndex.from_tuples([("B", T("2024-01-02"))],
                                                                      names=["order_book_id", "date"])
    return pd.DataFrame({"time_to_maturity": [1.0] * len(index), "ytm": [0.02] * len(index),
                         "dirty_price_eod": [100.0] * len(index), "curve_name": ["c"] * len(index)}, index=index)


def _basic():
    return pd.DataFrame({"sector1": ["x"], "coupon_frequency": [2.0], "coupon_rate": [0.03],
                         "coupon_method": ["fixed_rate"], "value_date": [T("2020-01-01")],
                         "maturity_date": [T("2025-01-01")], "maturity_year": [5.0],
                         "initial_maturity_date": [T("2025-01-01")], "par_value": [100.0]},
                        index=pd.Index(["B"], name="order_book_id"))


def _lookup_builder(table):
    builder = bf.CashFlowBuilder.__new__(bf.CashFlowBuilder)
    builder.bond_information_dict = {T("2024-01-02"): table}
    builder.initial_cash_flows, builder.expect_cash_flows = {}, {}
    builder.prepayment_infos, builder.coupon_rate_adjustment = {}, {}
    return builder


def cases(rng):
    calc = bf.calc_cash_flow
    bad_repay = pd.DataFrame({"prepay_ratio": [np.nan, 0.5]}, index=pd.DatetimeIndex(["2021-01-01", "2022-01-01"]))
    yield Case("periods far beyond any bond", calc, (_row(total_payment_number=1e12), None, None))
    yield Case("infinite periods", calc, (_row(total_payment_number=np.inf), None, None))
    yield Case("NaN periods and interval", calc, (_row(total_payment_number=np.nan, coupon_interval=np.nan), None, None))
    yield Case("negative interval", calc, (_row(coupon_interval=-6.0), None, None))
    yield Case("huge interval", calc, (_row(coupon_interval=1e15), None, None))
    yield Case("dates past the timestamp range", calc, (_row(value_date=T("2262-01-01")), None, None))
    yield Case("missing value date", calc, (_row(value_date=pd.NaT), None, None))
    yield Case("zero coupon without dates", calc, (_row(coupon_method="zero_coupon", value_date=None,
                                                        short_maturity_date=None), None, None))
    yield Case("amortising without records", calc, (_row(prepayment=True), None, None))
    yield Case("repayments as a Series", calc, (_row(prepayment=True), pd.Series([0.5]), None))
    yield Case("repayments with NaN ratios", calc, (_row(prepayment=True), bad_repay, None))
    yield Case("repayments without ratio column", calc, (_row(prepayment=True), pd.DataFrame(index=[T("2021-01-01")]), None))
    yield Case("resets on text index", calc, (_row(), None, pd.DataFrame({"coupon_rate": [0.05]}, index=["soon"])))
    yield Case("row missing fields", calc, (pd.Series({"coupon_method": "fixed_rate"}), None, None))
    yield Case("row is None", calc, (None, None, None))
    yield Case("rates: empty dates", bf.get_coupon_rates, (_row(), [], pd.DataFrame({"coupon_rate": []})))
    yield Case("rates: None resets", bf.get_coupon_rates, (_row(), [T("2021-01-01")], None))
    yield Case("tenors: empty schedule", bf.cash_flow_tenor_adjustment, (pd.Series([], dtype=float), "2024-01-01"))
    yield Case("tenors: frame", bf.cash_flow_tenor_adjustment, (pd.DataFrame({"a": [1.0]}), "2024-01-01"))
    yield Case("tenors: bad date", bf.cash_flow_tenor_adjustment, (pd.Series([1.0], index=[T("2025-01-01")]), "x"))
    yield Case("tenors: NaT payment", bf.cash_flow_tenor_adjustment,
               (pd.Series([1.0, 2.0], index=pd.DatetimeIndex([pd.NaT, "2025-01-01"])), "2024-01-01"))
    short = pd.DataFrame({"value_date": [T("2020-01-01")], "short_ttm": [1e300], "coupon_frequency": [1.0],
                          "coupon_interval": [12.0]})
    yield Case("short maturity: absurd ttm", bf.get_chinabond_short_maturity_date, (short, "2024-01-01"))
    yield Case("short maturity: empty table", bf.get_chinabond_short_maturity_date, (short.iloc[:0], "2024-01-01"))
    yield Case("short maturity: missing column", bf.get_chinabond_short_maturity_date, (short.drop(columns="short_ttm"), "2024-01-01"))
    yield Case("options: empty table", bf.find_future_exec_date, (pd.DataFrame(columns=["order_book_id", "exec_date"]),))
    yield Case("options: None", bf.find_future_exec_date, (None, T("2024-01-01")))
    build = bf.CashFlowBuilder._build_bond_information
    flat = _valuation(pd.Index(["B"], name="order_book_id"))
    repeated = _valuation(pd.MultiIndex.from_tuples([("B", T("2024-01-02"))] * 2, names=["order_book_id", "date"]))
    missing_codes = _valuation(pd.MultiIndex(levels=[["B"], [T("2024-01-02")]], codes=[[-1, 0], [0, -1]],
                                             names=["order_book_id", "date"]))
    for label, valuation in [("flat valuation index", flat), ("repeated valuation rows", repeated),
                             ("level codes of -1", missing_codes), ("empty valuation", _valuation().iloc[:0]),
                             ("valuation as Series", _valuation()["ytm"])]:
        yield Case("day table: " + label, build, (None, "2024-01-02", _basic(), None, None, None, {}, valuation, None))
    yield Case("day table: empty basic infos", build, (None, "2024-01-02", _basic().iloc[:0], None, None, None, {},
                                                       _valuation(), None))
    yield Case("day table: repeated basic ids", build, (None, "2024-01-02", pd.concat([_basic(), _basic()]), None,
                                                        None, None, {}, _valuation(), None))
    yield Case("day table: option table without dates", build, (None, "2024-01-02", _basic(), None, None,
                                                                 pd.DataFrame({"order_book_id": ["B"]}), {},
                                                                 _valuation(), None))
    yield Case("day table: NaN frequency", build, (None, "2024-01-02", _basic().assign(coupon_frequency=np.nan),
                                                   None, None, None, {}, _valuation(), None))
    yield Case("lookup: table without flags", bf.CashFlowBuilder.get_cash_flow_at,
               (_lookup_builder(_table().drop(columns=["prepayment"]).assign(rebuild=True, regular=True)), "2024-01-02"))
    yield Case("lookup: absurd periods", bf.CashFlowBuilder.get_cash_flow_at,
               (_lookup_builder(_table(total_payment_number=1e18).assign(rebuild=True, regular=True)), "2024-01-02"))
    yield Case("lookup: missing initial schedule", bf.CashFlowBuilder.get_cash_flow_at,
               (_lookup_builder(_table().assign(rebuild=False, regular=True)), "2024-01-02"))
    yield Case("lookup: bad date", bf.CashFlowBuilder.get_cash_flow_at,
               (_lookup_builder(_table().assign(rebuild=True, regular=True)), "not a date"))
    yield Case("builder: empty dates", bf.CashFlowBuilder, (["B"], _basic(), _valuation(), []))
    yield Case("profile: not callable", bf.profile(None), ())
    yield from client_cases()
    yield from native_cases()
    yield from edited_table_cases()


def _with_client(**answers):
    """CashFlowBuilder constructed while the data client answers `answers` (None elsewhere)."""
    from types import SimpleNamespace

    names = ["get_basic_info_adjustment", "get_prepayment_info", "get_initial_cash_flow",
             "get_expected_cash_flow", "get_options", "get_valuation"]
    bond = SimpleNamespace(**{n: (lambda *a, _v=answers.get(n), **k: _v) for n in names})

    def construct(*args):
        saved = bf.tivorac
        bf.tivorac = SimpleNamespace(bond=bond)
        try:
            return bf.CashFlowBuilder(*args)
        finally:
            bf.tivorac = saved
    construct.case_target = bf.CashFlowBuilder
    return construct


def client_cases():
    args = (["B"], _basic(), _valuation(), [T("2024-01-02")])
    series = pd.Series([1.0], index=pd.MultiIndex.from_tuples([("B", T("2024-01-02"))]))
    empty = pd.DataFrame()
    for name in ["get_basic_info_adjustment", "get_prepayment_info", "get_initial_cash_flow", "get_options",
                 "get_valuation"]:
        yield Case("builder: %s answers a Series" % name, _with_client(**{name: series}), args)
        yield Case("builder: %s answers an empty frame" % name, _with_client(**{name: empty}), args)


def _native_lookup(**answers):
    """A constructed builder (the client answering `answers`) asked for a date's schedules and
    its pandas table, through the native forms."""
    construct = _with_client(**answers)

    def look(date):
        builder = construct(["B"], _basic(), _valuation(), [T("2024-01-02")])
        return builder.get_cash_flow_at(date), builder.bond_information_dict.get(date), dict(bf.CashFlowBuilder.cash_flow_cache)
    look.case_target = bf.CashFlowBuilder
    return look


def native_cases():
    def vendor(dates, amounts):
        return pd.DataFrame({"total_payment": amounts},
                            index=pd.MultiIndex.from_arrays([["B"] * len(dates), dates]))
    yield Case("native lookup: text amounts", _native_lookup(get_initial_cash_flow=vendor([T("2025-01-01")], ["x"])),
               ("2024-01-02",))
    yield Case("native lookup: text dates", _native_lookup(get_initial_cash_flow=vendor(["soon"], [1.0])),
               ("2024-01-02",))
    yield Case("native lookup: unhashable date", _native_lookup(), ([],))
    yield Case("native lookup: dates past the range",
               _native_lookup(get_initial_cash_flow=vendor([T("2262-04-01")], [1.0])), ("2024-01-02",))


def _edited_lookup(edit):
    """A constructed builder whose day tables were edited by `edit`, copied, pickled and asked
    for a date's schedules."""
    construct = _with_client()

    def look(date):
        builder = construct(["B"], _basic(), _valuation(), [T("2024-01-02")])
        edit(builder.bond_information_dict)
        copied = copy.deepcopy(builder)
        restored = pickle.loads(pickle.dumps(builder))
        return [b.get_cash_flow_at(date) for b in (copied, builder, restored)]
    look.case_target = bf.CashFlowBuilder
    return look


def edited_table_cases():
    day = T("2024-01-02")

    def drop(column):
        return lambda tables: tables[day].drop(columns=column, inplace=True)
    yield Case("edited tables: a text in place of a table", _edited_lookup(lambda t: t.__setitem__(day, "x")), (day,))
    yield Case("edited tables: an empty table", _edited_lookup(lambda t: t.__setitem__(day, pd.DataFrame())), (day,))
    yield Case("edited tables: no rebuild column", _edited_lookup(drop("rebuild")), (day,))
    yield Case("edited tables: no coupon rate", _edited_lookup(drop("coupon_rate")), (day,))
    yield Case("edited tables: text coupon rate",
               _edited_lookup(lambda t: t[day].__setitem__("coupon_rate", "high")), (day,))
    yield Case("edited tables: None for the day", _edited_lookup(lambda t: t.__setitem__(day, None)), (day,))
    yield Case("edited tables: removed", _edited_lookup(lambda t: t.clear()), (day,))
