"""Malformed inputs of the bond factor daily attribution callables of
corvane.analysis.bond_factor.attribution."""

from types import SimpleNamespace

import numpy as np
import pandas as pd

from corvane.analysis.bond_factor import attribution as bf
from helpers import T
from tests.malformed import Case
from tests.malformed.tables import answering, decorating, patched

KRD = ["krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y", "krd_7y", "krd_10y", "krd_30y"]
TENORS = [0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0]
D0, D1 = T("2024-01-04"), T("2024-01-05")


def _mi(pairs):
    return pd.MultiIndex.from_tuples(pairs, names=["order_book_id", "date"])


def _valuations(index=None):
    index = index if index is not None else _mi([("B", D0), ("B", D1)])
    n = len(index)
    return pd.DataFrame({"accrued_interest_intraday": [0.1] * n, "accrued_interest_eod": [0.2] * n,
                         "residual_principal": [100.0] * n, "dirty_price_eod": [100.2] * n, "clean_price": [100.0] * n,
                         "ytm": [0.03] * n, "time_to_maturity": [2.0] * n, "curve_name": ["c"] * n,
                         "implied_credit_rate": ["AAA"] * n}, index=index)


def _exposures(index=None):
    index = index if index is not None else _mi([("B", D0), ("B", D1)])
    return pd.DataFrame(1.0, index=index, columns=KRD + ["effective_convexity"])


def _curves(days=(D0, D1)):
    return pd.DataFrame([[0.02 + 0.001 * k for k in range(8)]] * len(days), index=pd.Index(list(days), name="date"),
                        columns=TENORS)


def _curve_data(days=(D0, D1)):
    rows = [("c", d, t, 0.03) for d in days for t in (0.5, 1.0, 3.0)]
    return pd.DataFrame(rows, columns=["curve_name", "date", "tenor", "rate"]).set_index(["curve_name", "date"])


class _Builder:
    def __init__(self, answer):
        self.answer = answer

    def get_cash_flow_at(self, date):
        return self.answer


def _loop_args(**over):
    val = _valuations()
    args = dict(basic_infos=pd.DataFrame({"coupon_frequency": [1.0]}, index=pd.Index(["B"], name="order_book_id")),
                chinabond_valuations=val, gov_curves=_curves(), gov_spot_curves=_curves(), exposures=_exposures(),
                cash_flow_builder=_Builder({"B": (pd.Series([3.0, 103.0], index=[0.5, 1.5]), True)}),
                trading_dates=[D0, D1], principal_payments=pd.Series(0.0, index=val.index), curve_data=_curve_data())
    args.update(over)
    return args


def _one_day_args(**over):
    ids = pd.Index(["B"])
    args = dict(bond_information=pd.DataFrame({"coupon_frequency": [2.0]}, index=ids),
                current_gov_curve=pd.Series([0.02, 0.022], index=[0.5, 1.0]),
                current_valuations=pd.DataFrame({"time_to_maturity": [0.99], "clean_price": [99.9]}, index=ids),
                current_gov_spot_curve=pd.Series(0.02, index=TENORS),
                previous_exposures=pd.DataFrame(1.0, index=ids, columns=KRD + ["effective_convexity"]),
                previous_valuations=_valuations(ids),
                previous_gov_curve=pd.Series([0.02, 0.022], index=[0.5, 1.0]),
                previous_gov_spot_curve=pd.Series(0.021, index=TENORS),
                previous_cash_flows={"B": (pd.Series([2.0, 102.0], index=[0.5, 1.0]), True)},
                principal_payment=pd.Series([0.0], index=ids),
                previous_curve_data=pd.DataFrame({"tenor": [0.5, 1.0], "rate": [0.03, 0.035]}, index=["c", "c"]))
    args.update(over)
    return args


def _with_client(func, bond, *args):
    """Calls func while the module's data client is `bond`."""
    def call():
        saved = bf.tivorac
        bf.tivorac = SimpleNamespace(bond=bond)
        try:
            return func(*args)
        finally:
            bf.tivorac = saved
    call.case_target = func
    return call


def computation_cases():
    price = bf.ytm_price
    yield Case("price: frame", price, (pd.DataFrame({"a": [1.0]}), 0.03, 2))
    yield Case("price: NaN schedule and yield", price, (pd.Series([np.nan, 1.0], index=[np.nan, 1.0]), np.nan, 2))
    yield Case("price: text yield", price, (pd.Series([1.0], index=[1.0]), "x", 2))
    yield Case("price: zero frequency, empty", price, (pd.Series([], dtype=float), 0.03, 0))

    returns = bf.calc_daily_holding_returns
    yield Case("returns: empty", returns, (_valuations().iloc[:0],))
    yield Case("returns: missing column", returns, (_valuations().drop(columns="clean_price"),))
    yield Case("returns: flat index", returns, (_valuations(pd.Index(["B", "B"], name="order_book_id")),))
    yield Case("returns: level codes of -1", returns, (_valuations(pd.MultiIndex(
        levels=[["B"], [D0]], codes=[[-1, 0], [0, -1]], names=["order_book_id", "date"])),))
    yield Case("returns: Series", returns, (_valuations()["ytm"],))

    classify = bf.get_classification_exposure
    sectors = SimpleNamespace(get_sector_classification=lambda *a, **k: pd.DataFrame({"sector": [np.nan]}, index=["B"]))
    none = SimpleNamespace(get_sector_classification=lambda *a, **k: None)
    yield Case("classes: empty", _with_client(classify, none, _valuations().iloc[:0]))
    yield Case("classes: codes of -1", _with_client(classify, sectors, _valuations(pd.MultiIndex(
        levels=[["B"], [D0]], codes=[[-1, 0], [0, -1]], names=["order_book_id", "date"]))))
    yield Case("classes: answer without sector", _with_client(classify, SimpleNamespace(
        get_sector_classification=lambda *a, **k: pd.DataFrame({"x": [1]}, index=["B"])), _valuations()))

    one_day = bf.calc_one_day_attribution_terms
    yield Case("one day: curve of one tenor", one_day, (), _one_day_args(current_gov_curve=pd.Series([0.02], index=[1.0])))
    yield Case("one day: empty tables", one_day, (), _one_day_args(
        current_valuations=pd.DataFrame(columns=["time_to_maturity", "clean_price"]),
        previous_valuations=_valuations().iloc[:0], previous_exposures=_exposures().iloc[:0],
        principal_payment=pd.Series([], dtype=float)))
    yield Case("one day: repeated bond", one_day, (), _one_day_args(
        previous_valuations=_valuations(pd.Index(["B", "B"]))))
    yield Case("one day: key tenor missing", one_day, (), _one_day_args(
        current_gov_spot_curve=pd.Series(0.02, index=[1.0, 2.0]), previous_gov_spot_curve=pd.Series(0.02, index=[1.0, 2.0])))
    yield Case("one day: schedule not a pair", one_day, (), _one_day_args(previous_cash_flows={"B": 3}))
    yield Case("one day: schedule as frame", one_day, (), _one_day_args(
        previous_cash_flows={"B": (pd.DataFrame({"a": [1.0]}), True)}))
    yield Case("one day: cash flows None", one_day, (), _one_day_args(previous_cash_flows=None))
    yield Case("one day: exposures without convexity", one_day, (), _one_day_args(
        previous_exposures=pd.DataFrame(1.0, index=["B"], columns=KRD)))
    yield Case("one day: NaN everywhere", one_day, (), _one_day_args(
        previous_valuations=_valuations(pd.Index(["B"])).assign(ytm=np.nan, time_to_maturity=np.nan,
                                                                 dirty_price_eod=np.nan, curve_name=np.nan)))

    loop = bf.calc_daily_attribution_terms
    yield Case("loop: no trading dates", loop, (), _loop_args(trading_dates=[]))
    yield Case("loop: trading dates of text", loop, (), _loop_args(trading_dates=["x", "y"]))
    yield Case("loop: valuations without date level", loop, (), _loop_args(
        chinabond_valuations=_valuations(pd.Index(["B", "B"]))))
    yield Case("loop: level codes of -1", loop, (), _loop_args(chinabond_valuations=_valuations(pd.MultiIndex(
        levels=[["B"], [D0, D1]], codes=[[-1, 0], [0, 1]], names=["order_book_id", "date"]))))
    yield Case("loop: empty curves table", loop, (), _loop_args(gov_curves=_curves(())))
    yield Case("loop: curves of one tenor", loop, (), _loop_args(gov_curves=_curves()[[1.0]]))
    yield Case("loop: repeated curve dates", loop, (), _loop_args(gov_curves=pd.concat([_curves(), _curves()])))
    yield Case("loop: empty curve data", loop, (), _loop_args(curve_data=_curve_data(())))
    yield Case("loop: builder answers None", loop, (), _loop_args(cash_flow_builder=_Builder(None)))
    yield Case("loop: principal as frame", loop, (), _loop_args(principal_payments=pd.DataFrame({"a": [1.0]})))
    yield Case("loop: basic infos without frequency", loop, (), _loop_args(basic_infos=pd.DataFrame(index=["B"])))

    sector = bf.calc_sector_spread_return
    idx = _mi([("B", D1)])
    yield Case("sector: empty", sector, (pd.Series([], dtype=float), pd.DataFrame(), pd.Series([], dtype=float)))
    yield Case("sector: no date level", sector, (pd.Series([1.0], index=["B"]), pd.DataFrame({"L": [1.0]}, index=["B"]),
                                                 pd.Series([0.1], index=["B"])))
    yield Case("sector: infinite weights", sector, (pd.Series([np.inf], index=idx), pd.DataFrame({"L": [1.0]}, index=idx),
                                                    pd.Series([0.1], index=idx)))
    holding = bf.daily_holding_factor_attribution
    yield Case("holding: weights without levels", holding, (pd.Series([1.0], index=["B"]), D0, D1))
    yield Case("holding: empty weights", holding, (pd.Series([], dtype=float, index=_mi([])), D0, D1))


class _Client:
    """A bond data client whose answers are given per call name (None elsewhere)."""

    def __init__(self, **answers):
        self.answers = answers

    def get_previous_trading_date(self, date):
        return D0

    def get_trading_dates(self, start, end):
        return self.answers.get("get_trading_dates", [D0, D1])

    def __getattr__(self, name):
        return lambda *a, **k: self.answers.get(name)


def collection_cases():
    basic = pd.DataFrame({"coupon_frequency": [0.0], "coupon_rate": [np.nan], "coupon_method": ["x"]},
                         index=pd.Index(["B"], name="order_book_id"))
    curve = pd.DataFrame({"tenor": [1.0, 1.0], "rate": [0.02, 0.03]},
                         index=pd.MultiIndex.from_tuples([("g", D0), ("g", D0)], names=["curve_name", "date"]))
    uneven = pd.DataFrame({"tenor": [1.0, 1.0, 3.0, 3.0], "rate": [0.02, 0.03, 0.02, 0.02]},
                          index=pd.MultiIndex.from_tuples([("g", D0), ("g", D0), ("g", D0), ("g", D1)],
                                                          names=["curve_name", "date"]))
    flat_curve = pd.DataFrame({"tenor": [1.0], "rate": [0.02]}, index=["g"])
    val = _valuations()
    get_val = bf._get_china_bond_valuation
    yield Case("valuation: answer is a Series", _with_client(get_val, _Client(get_valuation=val["ytm"]), ["B"], D1, D1))
    yield Case("valuation: flat index", _with_client(get_val, _Client(get_valuation=val.reset_index(drop=True)),
                                                     ["B"], D1, D1))
    collect = bf.collect_data
    for label, answers in [("basic infos as a Series", dict(get_basic_info=basic["coupon_rate"])),
                           ("no trading dates", dict(get_basic_info=basic, get_trading_dates=[])),
                           ("repeated curve tenors", dict(get_basic_info=basic, get_yield_curves=curve)),
                           ("uneven repeated tenors", dict(get_basic_info=basic, get_yield_curves=uneven)),
                           ("curve without date level", dict(get_basic_info=basic, get_yield_curves=flat_curve))]:
        yield Case("collect: " + label, _with_client(collect, _Client(**answers), ["B"], D1, D1, val))


def timing_and_option_cases():
    # The timing decorator around what is no function and around a function that fails.
    timed = decorating(bf.profile)
    for label, func in (("None", None), ("a number", 1.5), ("a function that raises", lambda *a: 1 / 0)):
        yield Case("profile(%s) called" % label, timed, (func, 1, "x"))
    # Option terms of odd id lists, and option tables of the client that do not fit.
    for label, ids in (("None", None), ("a number", 3), ("a text", "250007.IB"), ("no ids", []),
                       ("NaN among the ids", ["250007.IB", np.nan]), ("unknown ids", ["NO.SUCH"])):
        yield Case("options: ids %s" % label, bf.collect_option_info, (ids,))
    options = pd.DataFrame({"clause_type": ["赎回"], "exec_date": [T("2024-03-08")]},
                           index=pd.Index(["250007.IB"], name="order_book_id"))
    for label, answer in (("None", None), ("an empty frame", pd.DataFrame()), ("a Series", options["exec_date"]),
                          ("no exec_date", options.drop(columns="exec_date")),
                          ("texts as dates", options.assign(exec_date="x")),
                          ("a missing id", options.set_axis(pd.Index([np.nan], name="order_book_id")))):
        yield Case("options: client answers %s" % label,
                   patched(bf.tivorac.bond, "get_options", answering(answer), bf.collect_option_info), (["250007.IB"],))


def cases(rng):
    yield from computation_cases()
    yield from collection_cases()
    yield from timing_and_option_cases()
