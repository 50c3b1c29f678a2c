"""Missing dates (NaT, None, an empty text) in every date argument of the public callables that
take dates one at a time, and in the date fields and date lists that reach the bond date
arithmetic. The analysed-date lists of the benchmark, classification and decomposition
callables get theirs from ``tables.dates_variants``."""

import numpy as np
import pandas as pd

import tivorac
from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.bond_factor import convertible as cv
from corvane.analysis.stock_factor import benchstore, risk, tiltmap
from corvane.analysis.yieldpath import yieldpath as yp

from helpers import T

from . import Case
from .cases_attribution import _basic, _row, _table, _valuation, _with_client
from .cases_attribution_multiperiod import _Collection
from .tables import missing_dates, substitutions, with_missing_date

START, END = T("2024-03-04"), T("2024-03-06")
MISSING = list(missing_dates())


def _each(func, args, positions, kwargs=None, module=""):
    """`func(*args)` with the date at each of `positions` missing, in each form."""
    yield from substitutions(func, args, {p: MISSING for p in positions}, kwargs, module)


def _each_in_list(func, args, position, module=""):
    """`func(*args)` with the first or the last date of the list at `position` missing."""
    yield from substitutions(func, args, {position: list(with_missing_date(args[position]))}, module=module)


def _each_in_index(table):
    """The table with its second row's date missing: NaT in a date index, None among
    timestamps, an empty text among texts."""
    dates = list(table.index)
    yield "NaT in the index", table.set_axis(pd.DatetimeIndex([dates[0], pd.NaT] + dates[2:]))
    yield "None in the index", table.set_axis(pd.Index([dates[0], None] + dates[2:], dtype=object))
    yield "empty text in the index", table.set_axis([str(dates[0].date()), ""] + [str(d.date()) for d in dates[2:]])


def schedule_cases():
    schedule = pd.Series([1.0, 2.0], name="total_payment",
                         index=pd.DatetimeIndex(["2024-06-30", "2025-06-30"], name="date"))
    yield from _each(bf.cash_flow_tenor_adjustment, (schedule, "2024-01-01"), [1])
    for label, missing in MISSING:
        yield Case("cash_flow_tenor_adjustment: payment date %s" % label, bf.cash_flow_tenor_adjustment,
                   (pd.Series([1.0, 2.0], index=pd.Index([missing, T("2025-06-30")], dtype=object)), "2024-01-01"))

    table = pd.DataFrame({"value_date": [T("2020-03-10")], "short_ttm": [1.96], "coupon_frequency": [1.0],
                          "coupon_interval": [12.0]}, index=pd.Index(["A"], name="order_book_id"))
    yield from _each(bf.get_chinabond_short_maturity_date, (table, "2023-03-10"), [1])
    for label, missing in MISSING:
        yield Case("get_chinabond_short_maturity_date: value_date %s" % label, bf.get_chinabond_short_maturity_date,
                   (table.assign(value_date=pd.Series([missing], index=table.index, dtype=object)), "2023-03-10"))

    options = pd.DataFrame({"order_book_id": ["O", "O"], "exec_date": [T("2024-06-01"), T("2025-06-01")]})
    yield from _each(bf.find_future_exec_date, (options, T("2024-06-02")), [1])
    for label, missing in MISSING:
        undated = options.assign(exec_date=pd.Series([missing, T("2025-06-01")], dtype=object))
        yield Case("find_future_exec_date: exec_date %s" % label, bf.find_future_exec_date, (undated, T("2024-06-02")))

    repay = pd.DataFrame({"prepay_ratio": [0.2, 0.2]}, index=pd.DatetimeIndex(["2022-01-01", "2022-07-01"]))
    resets = pd.DataFrame({"coupon_rate": [0.05]}, index=pd.DatetimeIndex(["2021-01-01"]))
    rows = {"coupon bond": (_row(), None, None), "zero-coupon bond": (_row(coupon_method="zero_coupon"), None, None),
            "amortising bond": (_row(prepayment=True), repay, None), "reset bond": (_row(), None, resets)}
    for kind, (row, prepay, reset) in rows.items():
        for field in ("value_date", "short_maturity_date"):
            for label, missing in MISSING:
                bad = row.copy()
                bad[field] = missing
                yield Case("calc_cash_flow: %s without %s (%s)" % (kind, field, label), bf.calc_cash_flow,
                           (bad, prepay, reset))
    for label, bad in _each_in_index(repay):
        yield Case("calc_cash_flow: repayment %s" % label, bf.calc_cash_flow, (_row(prepayment=True), bad, None))
    for label, bad in _each_in_index(pd.DataFrame({"coupon_rate": [0.05, 0.06]},
                                                  index=pd.DatetimeIndex(["2021-01-01", "2021-07-01"]))):
        yield Case("calc_cash_flow: reset %s" % label, bf.calc_cash_flow, (_row(), None, bad))
        yield Case("get_coupon_rates: reset %s" % label, bf.get_coupon_rates,
                   (_row(), [T("2021-01-01"), T("2021-07-01")], bad))
    coupon_dates = [T("2020-07-01"), T("2021-01-01"), T("2021-07-01")]
    yield from _each_in_list(bf.get_coupon_rates, (_row(), coupon_dates, resets), 1)


def builder_cases():
    day = T("2024-01-02")
    yield from _each_in_list(_with_client(), (["B"], _basic(), _valuation(), [day, T("2024-01-03")]), 3,
                             module="CashFlowBuilder ")
    for field in ("value_date", "maturity_date", "initial_maturity_date"):
        for label, missing in MISSING:
            basic = _basic().assign(**{field: pd.Series([missing], index=["B"], dtype=object)})
            yield Case("CashFlowBuilder: basic %s %s" % (field, label), _with_client(),
                       (["B"], basic, _valuation(), [day]))
    for label, missing in MISSING:
        options = pd.DataFrame({"clause_type": ["回售"], "exec_date": pd.Series([missing], dtype=object)},
                               index=pd.Index(["B"], name="order_book_id"))
        yield Case("CashFlowBuilder: option exec_date %s" % label, _with_client(get_options=options),
                   (["B"], _basic(), _valuation(), [day]))
    build = bf.CashFlowBuilder._build_bond_information
    yield from _each(build, (None, day, _basic(), None, None, None, {}, _valuation(), None), [1])

    table = _table().assign(rebuild=True, regular=True)
    builder = bf.CashFlowBuilder.__new__(bf.CashFlowBuilder)
    builder.bond_information_dict = {day: table}
    builder.initial_cash_flows, builder.expect_cash_flows = {}, {}
    builder.prepayment_infos, builder.coupon_rate_adjustment = {}, {}
    yield from _each(bf.CashFlowBuilder.get_cash_flow_at, (builder, day), [1])
    yield from _each(bf.CashFlowBuilder._get_cash_flow_at, (builder, "B", day, table.loc["B"]), [2])
    # A table kept under a missing date (a hand-made builder): its schedules in years from it.
    undated = bf.CashFlowBuilder.__new__(bf.CashFlowBuilder)
    undated.__dict__.update(builder.__dict__)
    undated.bond_information_dict = {pd.NaT: table}
    yield from _each(bf.CashFlowBuilder.get_cash_flow_at, (undated, pd.NaT), [1], module="[table under NaT] ")


def bond_daily_cases():
    market = tivorac.current_market()
    bonds = list(market.tables["bonds"]["order_book_id"])[:3]
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(START, END))
    weights = pd.Series(1.0 / 3, index=pd.MultiIndex.from_product([bonds, days], names=["order_book_id", "date"]))
    yield from _each(bf.daily_holding_factor_attribution, (weights, START, END), [1, 2])
    yield from _each(bf.daily_bond_factor_attribution_terms, (bonds, START, END), [1, 2])
    yield from _each(bf._get_china_bond_valuation, (bonds, START, END), [1, 2])
    valuations = bf._get_china_bond_valuation(bonds, START, END)
    yield from _each(bf.collect_data, (bonds, START, END, valuations), [1, 2])

    index = "CBA00101.INDX"
    yield from _each(bf.get_bond_index_attributions, (index, START, END), [1, 2])
    yield from _each(bf.calc_bond_index_attributions, (index, START, END), [1, 2])
    yield from _each(bf.get_index_attributions_from_cache, (_Collection([]), index, START, END), [2, 3])
    yield from _each(bf._find_cache_missed_period, (_Collection([]), index, START, END), [2, 3])

    returns = pd.Series(0.001, index=days)
    for label, bad in _each_in_index(returns):
        yield Case("multiperiod_bond_factor_attribution: returns with %s" % label,
                   bf.multiperiod_bond_factor_attribution, (weights.copy(), bad, index), mutates=True)
    held = weights.index.get_level_values("date")
    undated = weights.set_axis(pd.MultiIndex.from_arrays(
        [weights.index.get_level_values(0), [held[0], pd.NaT] + list(held[2:])], names=weights.index.names))
    yield Case("multiperiod_bond_factor_attribution: weights with NaT in the date level",
               bf.multiperiod_bond_factor_attribution, (undated, returns, index), mutates=True)
    for label, bad in _each_in_index(pd.Series(2.0, index=days)):
        yield Case("multiperiod_bond_factor_attribution: leverage with %s" % label,
                   bf.multiperiod_bond_factor_attribution, (weights.copy(), returns, index, bad), mutates=True)


def other_cases(rng):
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates(START, END))
    bonds = list(tivorac.current_market().tables["bonds"]["order_book_id"])[:2]
    yield from _each(yp.chinabond_data_preprocessing, (bonds, START, END), [1, 2])
    panel = yp.chinabond_data_preprocessing(bonds, START, END)[0]
    yield from _each_in_list(yp.get_yield_curve_data, (panel, list(days)), 1)
    weights = pd.DataFrame(0.5, index=days, columns=bonds)
    # The caller's table stays as it was: refused before it is touched.
    for label, bad in _each_in_index(weights):
        yield Case("calc_portfolio_attribution_terms: %s" % label, yp.calc_portfolio_attribution_terms, (bad,))
    yield Case("calc_portfolio_attribution_terms: dates out of order", yp.calc_portfolio_attribution_terms,
               (weights.iloc[[0, 2, 1]],))

    yield from _each(cv.calc_convertible_attribution_terms, (["113001.XSHG", "127001.XSHE"], T("2024-03-01")), [1])
    yield from _each(risk.get_risk_free_rate, ("2024-01-03", "2024-03-01"), [0, 1])

    stock_days = pd.DatetimeIndex(["2024-01-03", "2024-01-04", "2024-01-05"])
    held = pd.MultiIndex.from_product([stock_days, ["000001.XSHE", "600000.XSHG"]], names=["date", "order_book_id"])
    w = pd.Series(rng.random(len(held)), index=held)
    yield from _each_in_list(tiltmap.factor_equity_daily_attribution, (w, w, list(stock_days), "v1"), 2)
    exposures = pd.DataFrame({"size": rng.random(len(held))}, index=held)
    yield from _each_in_list(tiltmap._safe_multiply, (w, exposures, list(stock_days)), 2)
    for func in (benchstore.get_stock_index_factor_and_rtn, benchstore.get_stock_index_factor_and_rtn_v2):
        yield from _each_in_list(func, ("000300.XSHG", list(stock_days)), 1)


def cases(rng):
    yield from schedule_cases()
    yield from builder_cases()
    yield from bond_daily_cases()
    yield from other_cases(rng)
