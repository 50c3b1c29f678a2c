"""How every callable reads a caller's dates: one table of date kinds by callables.

A date with a time of day reads as its day; a date with a time zone, a number, bytes or a
pandas Period is refused in one line naming the argument; a date axis held in seconds,
milliseconds or microseconds answers as one held in nanoseconds."""
import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis import benchmark as bm
from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.sectorsplit import bhb_attribution
from corvane.analysis.stock_factor import risk

DAYS = pd.DatetimeIndex(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"])
DAY = pd.Timestamp("2024-01-03")
PANDAS_2 = int(pd.__version__.split(".")[0]) >= 2

# One date in each kind: the same day (answers as the day at midnight), or refused
# (exception class, the argument named in the message).
ONE_DATE = {
    "midnight": DAY,
    "text": "2024-01-03",
    "15:00": DAY + pd.Timedelta(hours=15),
    "text at 15:00": "2024-01-03 15:00",
    "datetime64[s] at 15:00": np.datetime64("2024-01-03T15:00:00", "s"),
    "time zone": (ValueError, "time zone (Asia/Shanghai)", pd.Timestamp("2024-01-03", tz="Asia/Shanghai")),
    "integer": (TypeError, "got int", 20240103),
    "Period": (TypeError, "got Period", pd.Period("2024-01-03", "D")),
    "bytes": (TypeError, "got bytes", b"2024-01-03"),
    "text that is no date": (ValueError, "does not read as a date", "2024-13-45"),
}

# A date axis in each kind.
DATE_AXES = {
    "midnight": DAYS,
    "15:00": DAYS + pd.Timedelta(hours=15),
    "datetime64[s] values at 15:00": (DAYS + pd.Timedelta(hours=15)).values.astype("datetime64[s]"),
    "datetime64[ms] values": DAYS.values.astype("datetime64[ms]"),
    "time zone": (ValueError, "time zone (Asia/Shanghai)", DAYS.tz_localize("Asia/Shanghai")),
    "integers": (TypeError, "got int", [20240102, 20240103]),
    "integer array": (TypeError, "got numpy.int64", np.array([20240102, 20240103])),
    "Periods": (TypeError, "got Period", list(pd.period_range("2024-01-02", periods=2, freq="D"))),
    "bytes": (TypeError, "got bytes", [b"2024-01-02"]),
}


def _schedule():
    return pd.Series([1.0, 101.0], name="total_payment",
                     index=pd.DatetimeIndex(["2024-06-30", "2025-06-30"], name="date"))


# callable of one date: (name of the date argument, call)
ONE_DATE_CALLS = {
    "cash_flow_tenor_adjustment": ("date", lambda d: bf.cash_flow_tenor_adjustment(_schedule(), d)),
    "get_risk_free_rate start": ("start_date", lambda d: risk.get_risk_free_rate(d, "2024-03-01")),
    "get_risk_free_rate end": ("end_date", lambda d: risk.get_risk_free_rate("2024-01-02", d)),
}

DATE_AXIS_CALLS = {
    "get_benchmark_daily_return": ("dates", lambda d: bm.get_benchmark_daily_return("cash", 0.02, d)),
    "get_yield_daily_returns": ("dates", lambda d: bm.get_yield_daily_returns("0.03", d)),
}


def _check(call, name, kind, value, reference):
    if isinstance(value, tuple):
        error, text, value = value
        with pytest.raises(error) as raised:
            call(value)
        message = str(raised.value)
        assert "'%s'" % name in message and text in message and "\n" not in message
    else:
        got = call(value)
        if isinstance(reference, pd.Series):
            pd.testing.assert_series_equal(got, reference, check_freq=False, check_index_type=False)
        else:
            assert got == reference


@pytest.mark.parametrize("kind", list(ONE_DATE))
@pytest.mark.parametrize("callable_name", list(ONE_DATE_CALLS))
def test_one_date_kinds(callable_name, kind):
    name, call = ONE_DATE_CALLS[callable_name]
    _check(call, name, kind, ONE_DATE[kind], call(DAY))


@pytest.mark.parametrize("kind", list(DATE_AXES))
@pytest.mark.parametrize("callable_name", list(DATE_AXIS_CALLS))
def test_date_axis_kinds(callable_name, kind):
    name, call = DATE_AXIS_CALLS[callable_name]
    _check(call, name, kind, DATE_AXES[kind], call(DAYS))


def test_times_of_day_on_bond_weights_read_as_their_day():
    """Weights stamped 15:00 answer as midnight weights (they gave 0.0 in every factor)."""
    from test_bond_factor_market import BENCH, holding, portfolio_returns

    weights = holding()
    returns = portfolio_returns(weights)
    at = list(weights.index.names).index("date")
    level = weights.index.levels[at]
    late = weights.set_axis(weights.index.set_levels(level + pd.Timedelta(hours=15), level=at))
    zoned = weights.set_axis(weights.index.set_levels(level.tz_localize("Asia/Shanghai"), level=at))
    plain = bf.multiperiod_bond_factor_attribution(weights, returns, BENCH)
    assert plain["bond_factor_attribution"][0]["portfolio"] != 0.0
    assert bf.multiperiod_bond_factor_attribution(late, returns, BENCH) == plain
    with pytest.raises(ValueError, match="'daily_weights' carries a time zone"):
        bf.multiperiod_bond_factor_attribution(zoned, returns, BENCH)


def test_builder_refuses_dates_with_a_time_zone(monkeypatch):
    """Valuation dates localised to a zone were read as UTC days: a day early."""
    from test_bond_cashflows import BONDS, D0, D1, D2, D3, TABLE_IDS, RecordingClient, basic_infos, valuation

    monkeypatch.setattr(bf, "tivorac", RecordingClient())
    daily = valuation([D0, D1, D2], TABLE_IDS + ["F", "V"])
    at = list(daily.index.names).index("date")
    zoned = daily.set_axis(daily.index.set_levels(daily.index.levels[at].tz_localize("Asia/Shanghai"), level=at))
    days = [D0, D1, D2, D3]
    with pytest.raises(ValueError, match="'chinabond_valuation' carries a time zone"):
        bf.CashFlowBuilder(list(BONDS), basic_infos(), zoned, days)
    with pytest.raises(ValueError, match="'trading_dates' carries a time zone"):
        bf.CashFlowBuilder(list(BONDS), basic_infos(), daily, pd.DatetimeIndex(days).tz_localize("Asia/Shanghai"))
    late = bf.CashFlowBuilder(list(BONDS), basic_infos(), daily, [d + pd.Timedelta(hours=15) for d in days])
    plain = bf.CashFlowBuilder(list(BONDS), basic_infos(), daily, days)
    assert list(late.cash_flow_cache) == list(plain.cash_flow_cache)


def _bhb_tables(index):
    classes = ["X", "Y"]
    wp = pd.DataFrame([[0.6, 0.4]] * 4, index=index, columns=classes)
    rp = pd.DataFrame([[0.01, -0.02], [0.0, 0.01], [0.02, 0.0], [-0.01, 0.03]], index=index, columns=classes)
    k = pd.Series([1.0, 1.1, 0.9, 1.05], index=index)
    return wp, rp, k


@pytest.mark.skipif(not PANDAS_2, reason="pandas 1.5 holds every date axis in nanoseconds")
@pytest.mark.parametrize("unit", ["s", "ms", "us"])
def test_bhb_attribution_on_a_coarser_unit_answers_as_pandas(unit):
    """One side's tables on datetime64[s] (dates in 1970) gave 16 of 16 cells NaN."""
    ns = pd.DatetimeIndex(["1970-01-02", "1970-01-03", "1970-01-04", "1970-01-05"])
    coarse = pd.DatetimeIndex(ns.values.astype("datetime64[%s]" % unit))
    wp, rp, kp = _bhb_tables(ns)
    wb, rb, kb = (t.set_axis(coarse) for t in _bhb_tables(ns))
    wb = wb * 0.5
    alloc, sel = bhb_attribution(wp, rp, wb, rb, kp, kb)
    assert not alloc.isna().any().any() and not sel.isna().any().any()
    pd.testing.assert_frame_equal(alloc, (wp - wb) * rb.mul(kb, axis=0), check_index_type=False, check_freq=False)
    pd.testing.assert_frame_equal(sel, wp * (rp.mul(kp, axis=0) - rb.mul(kb, axis=0)), check_index_type=False,
                                  check_freq=False)


@pytest.mark.parametrize("cached", [False, True], ids=["computed", "through the store"])
def test_index_factor_data_for_dates_at_15_00_equals_midnight(cached, request):
    """Dates at 15:00 kept the exposures but set 591 of 1,147 industry-return cells to 0.0."""
    from corvane.analysis.stock_factor import benchstore
    from helpers import exchange_days

    if cached:
        request.getfixturevalue("mongo_db")
    days = pd.DatetimeIndex(exchange_days("2024-01-02", "2024-03-28"), name="date")
    late = benchstore.get_stock_index_factor_and_rtn("000300.XSHG", days + pd.Timedelta(hours=15))
    plain = benchstore.get_stock_index_factor_and_rtn("000300.XSHG", days)
    assert (plain[2] != 0.0).sum().sum() > 500
    for got, want in zip(late, plain):
        pd.testing.assert_frame_equal(got, want)


def test_tables_dated_at_15_00_read_as_their_days():
    """Tables without a declared date level: a time of day on one side misaligned the dates."""
    from corvane.analysis.linking import linking_coef
    from test_bond_factor_market import BENCH, holding, portfolio_returns

    weights = holding()
    returns = portfolio_returns(weights)
    late = returns.set_axis(returns.index + pd.Timedelta(hours=15))
    assert bf.multiperiod_bond_factor_attribution(weights, late, BENCH) == \
        bf.multiperiod_bond_factor_attribution(weights, returns, BENCH)
    ratio = pd.Series(1.5, index=returns.index)
    assert bf.multiperiod_bond_factor_attribution(weights, returns, BENCH, ratio.set_axis(late.index)) == \
        bf.multiperiod_bond_factor_attribution(weights, returns, BENCH, ratio)
    wp, rp, kp = _bhb_tables(DAYS)
    wb, rb, kb = (t.set_axis(DAYS + pd.Timedelta(hours=15)) for t in _bhb_tables(DAYS))
    for got, want in zip(bhb_attribution(wp, rp, wb * 0.5, rb, kp, kb),
                         bhb_attribution(wp, rp, wb.set_axis(DAYS) * 0.5, rb.set_axis(DAYS), kp, kb.set_axis(DAYS))):
        assert not got.isna().any().any()
        pd.testing.assert_frame_equal(got, want)
    pd.testing.assert_series_equal(linking_coef(kp, kb), linking_coef(kp, kb.set_axis(DAYS)))


# The date level of the bond entry's weights in each kind: read as the dates, or refused
# naming the argument.
LEVEL_KINDS = {
    "texts": lambda d: d.strftime("%Y-%m-%d"),
    "15:00": lambda d: d + pd.Timedelta(hours=15),
    "integers": (TypeError, "got int", lambda d: d.year * 10000 + d.month * 100 + d.day),
    "Periods": (TypeError, "got Period", lambda d: d.to_period("D")),
    "bytes": (TypeError, "got bytes", lambda d: pd.Index([s.encode() for s in d.strftime("%Y-%m-%d")])),
    "texts that are no dates": (ValueError, "does not read as a date", lambda d: d.strftime("%Y-%d-%m")),
    "time zone": (ValueError, "carries a time zone", lambda d: d.tz_localize("Asia/Shanghai")),
}


@pytest.mark.parametrize("kind", list(LEVEL_KINDS))
def test_bond_entry_date_level_kinds(kind):
    from test_bond_factor_market import BENCH, holding, portfolio_returns

    weights = holding()
    returns = portfolio_returns(weights)
    at = list(weights.index.names).index("date")
    expected = LEVEL_KINDS[kind]
    relabel = expected[-1] if isinstance(expected, tuple) else expected
    other = weights.set_axis(weights.index.set_levels(relabel(weights.index.levels[at]), level=at))
    if isinstance(expected, tuple):
        error, text, _ = expected
        with pytest.raises(error) as raised:
            bf.multiperiod_bond_factor_attribution(other, returns, BENCH)
        assert "'daily_weights' (its level 'date')" in str(raised.value) or "'daily_weights' carries" in str(raised.value)
        assert text in str(raised.value) and "\n" not in str(raised.value)
    else:
        assert bf.multiperiod_bond_factor_attribution(other, returns, BENCH) == \
            bf.multiperiod_bond_factor_attribution(weights, returns, BENCH)
