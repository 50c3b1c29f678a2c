"""Convertible bond attribution: one day's holding, underlying and premium returns."""
import numpy as np
import pandas as pd
import pytest

import tivorac
from tivorac.market import TABLES
from corvane.analysis.bond_factor.convertible import calc_convertible_attribution_terms

from helpers import NAN

P, D = pd.Timestamp("2024-03-05"), pd.Timestamp("2024-03-06")
DAYS = pd.date_range("2024-03-04", "2024-03-08")  # Monday .. Friday, all exchange days
TERMS = ["holding_return", "premium_return", "underlying_return"]

# One convertible per case: (par, listing day, [(effective day, conversion price)], its stock,
# (C_p, C_d), (S_p, S_d)) and the expected (holding, premium, underlying).
CASES = {
    # C 100 -> 102, R 2, S 40 -> 41: the conversion value explains the whole move
    "before": ((100.0, "2023-01-02", [("2022-12-01", 50.0)], "S1", (100, 102), (40, 41)), (0.02, 0.0, 0.02)),
    # a reset effective on d: K 50 -> 40, so R 2 -> 2.5 at an unchanged stock
    "reset": ((100.0, "2023-01-02", [("2022-12-01", 50.0), ("2024-03-06", 40.0)], "S2", (100, 110), (40, 40)),
              (0.1, -0.1, 0.2)),
    # listed on d: measured from par; R_d S_d = 2.5 x 38 = 95
    "new": ((100.0, "2024-03-06", [("2024-02-01", 40.0)], "S3", (NAN, 110), (37, 38)), (0.1, 0.15, -0.05)),
    # no close on d: the close of p is carried forward, the premium is unknown
    "no_close": ((100.0, "2023-01-02", [("2022-12-01", 50.0)], "S4", (100, NAN), (40, 41)), (0.0, NAN, 0.02)),
    # listed after d: no closes at all
    "later": ((100.0, "2024-03-08", [("2024-02-01", 50.0)], "S5", (NAN, NAN), (40, 41)), (NAN, NAN, NAN)),
    # a price effective only after d is not in force on d
    "future_price": ((100.0, "2023-01-02", [("2022-12-01", 50.0), ("2024-03-07", 25.0)], "S6", (100, 102),
                      (40, 41)), (0.02, 0.0, 0.02)),
    # no conversion price: only the holding return
    "no_price": ((100.0, "2023-01-02", [], "S7", (100, 103), (40, 41)), (0.03, NAN, NAN)),
    # a second listing of the day with another par value
    "new_120": ((120.0, "2024-03-06", [("2024-02-01", 60.0)], "S8", (NAN, 126), (56, 57)), (0.05, 0.1, -0.05)),
    # two bonds of one issuer: same stock, own prices and closes
    "shared_a": ((100.0, "2023-01-02", [("2022-12-01", 50.0)], "SH", (100, 104), (40, 42)), (0.04, -0.0, 0.04)),
    "shared_b": ((100.0, "2023-01-02", [("2022-12-01", 20.0)], "SH", (250, 260), (40, 42)), (0.04, 0.0, 0.04)),
}


def _row(day, oid, close):
    return {"date": day, "order_book_id": oid, "close": close, "return": NAN}


def case_market(cases=CASES):
    """A five-day market holding the convertibles of `cases` and their stocks."""
    tables = {name: pd.DataFrame(columns=cols or ["date", "model"]) for name, cols in TABLES.items()}
    tables["calendar"] = pd.DataFrame({"date": DAYS, "exchange": True, "bank": True})
    convertibles, prices, quotes = [], [], []
    for oid, ((par, listed, resets, stock, (c_p, c_d), (s_p, s_d)), _) in cases.items():
        convertibles.append((oid, "转债" + oid, stock, par, listed))
        prices += [(oid, day, k) for day, k in resets]
        for day, c, s in ((P, c_p, s_p), (D, c_d, s_d)):
            quotes += [_row(day, oid, c), _row(day, stock, s)]
        # other days quote every stock and bond, so that a column is never wholly absent
        quotes += [_row(day, x, 1.0) for day in DAYS if day not in (P, D) for x in (oid, stock)]
    tables["convertibles"] = pd.DataFrame(convertibles, columns=TABLES["convertibles"])
    tables["conversion_prices"] = pd.DataFrame(prices, columns=TABLES["conversion_prices"])
    tables["quotes"] = pd.DataFrame(quotes).drop_duplicates(["date", "order_book_id"])
    return tivorac.use_market(tivorac.Market(tables, description="convertible cases"))


@pytest.fixture
def cases_market():
    return case_market()


@pytest.mark.parametrize("case", list(CASES))
def test_terms_of_each_case(cases_market, case):
    # in company, as the client answers None for a list without any close or conversion price
    ids = [case] if case == "before" else [case, "before"]
    terms, previous = calc_convertible_attribution_terms(ids, D)
    assert list(terms.columns) == TERMS and set(terms.index) == set(ids)
    np.testing.assert_allclose(terms.loc[case].to_numpy(), CASES[case][1], rtol=0, atol=1e-12)
    assert previous.name == P and previous.dtype == np.float64


def test_previous_closes_and_row_order(cases_market):
    client_row = tivorac.get_price(["before", "reset"], P, D, fields="close", expect_df=False).loc[P]

    # no listing on the day: the client's row of p as given
    terms, previous = calc_convertible_attribution_terms(["reset", "before"], D)
    assert list(terms.index) == ["reset", "before"]
    pd.testing.assert_series_equal(previous.sort_index(), client_row.sort_index())

    # every bond new: the par values
    terms, previous = calc_convertible_attribution_terms(["new_120", "new"], D)
    assert list(terms.index) == ["new_120", "new"]
    pd.testing.assert_series_equal(previous, pd.Series([120.0, 100.0], index=["new_120", "new"], name=P))

    # mixed: bonds listed before the day first, each group in the client's order
    terms, previous = calc_convertible_attribution_terms(["new", "no_close", "later", "new_120", "before"], D)
    assert list(terms.index) == ["no_close", "later", "before", "new", "new_120"]
    assert terms.index.name is None  # the client's column labels carry no name
    assert previous.to_dict() == pytest.approx({"new": 100.0, "no_close": 100.0, "later": NAN, "new_120": 120.0,
                                                "before": 100.0}, nan_ok=True)
    # each row is the bond's own, whoever shares the call
    for oid in terms.index:
        np.testing.assert_allclose(terms.loc[oid].to_numpy(), CASES[oid][1], rtol=0, atol=1e-12)


def test_two_bonds_on_one_stock_read_their_own_stock(cases_market, monkeypatch):
    together, _ = calc_convertible_attribution_terms(["shared_a", "shared_b", "before"], D)
    for oid in ("shared_a", "shared_b"):
        alone, _ = calc_convertible_attribution_terms([oid], D)
        pd.testing.assert_series_equal(together.loc[oid], alone.loc[oid])

    # a client answering the stock columns in another order than the bonds'
    get_price = tivorac.get_price

    def reversed_stock_columns(ids, *args, **kwargs):
        table = get_price(ids, *args, **kwargs)
        return table[table.columns[::-1]] if isinstance(ids, pd.Series) else table

    monkeypatch.setattr(tivorac, "get_price", reversed_stock_columns)
    reordered, _ = calc_convertible_attribution_terms(["shared_a", "shared_b", "before"], D)
    pd.testing.assert_frame_equal(reordered, together)


def test_holding_is_underlying_plus_premium_on_the_sample_market():
    market = tivorac.current_market()
    ids = list(market.tables["convertibles"]["order_book_id"])
    days = tivorac.get_trading_dates(market.start, market.end)[1:]
    checked = 0
    for day in days:
        terms, _ = calc_convertible_attribution_terms(ids, day)
        assert sorted(terms.index) == sorted(ids)
        if day == market.notes["convertible_close_gap_day"]:
            gap = terms.loc[market.notes["convertibles"]["close_gap"]]
            assert gap["holding_return"] == 0 and np.isnan(gap["premium_return"])
            assert np.isfinite(gap["underlying_return"])
        present = terms.dropna()
        np.testing.assert_allclose(present["holding_return"],
                                   present["underlying_return"] + present["premium_return"], rtol=0, atol=1e-12)
        checked += len(present)
    assert checked > 2 * len(days)


class RecordingClient:
    """Records the names of the client operations the call makes."""

    def __init__(self, monkeypatch):
        self.calls, self.arguments = [], []
        for owner, name in ((tivorac, "get_previous_trading_date"), (tivorac, "get_price"),
                            (tivorac.convertible, "instruments"), (tivorac.convertible, "get_conversion_price")):
            monkeypatch.setattr(owner, name, self._recorded(name, getattr(owner, name)))

    def _recorded(self, name, fn):
        def call(*args, **kwargs):
            self.calls.append(name)
            self.arguments.append((args, kwargs))
            return fn(*args, **kwargs)
        return call


ALL_CALLS = ["get_previous_trading_date", "instruments", "get_price", "get_price", "get_conversion_price"]


@pytest.mark.parametrize("ids, date, error, match, calls", [
    ([], D, KeyError, "order_book_id", ALL_CALLS[:2]),
    (["NO.SUCH"], D, KeyError, "order_book_id", ALL_CALLS[:2]),
    (["before", "before"], D, ValueError, "more than once", ALL_CALLS[:2]),
    # the client's None (no close in the span, no conversion price) is not a table
    (["later"], D, TypeError, "close table", ALL_CALLS),
    (["no_price"], D, TypeError, "NoneType", ALL_CALLS),
    # a Saturday: the close tables have no row for it
    (["before"], pd.Timestamp("2024-03-09"), KeyError, "2024-03-09", ALL_CALLS),
])
def test_failures(cases_market, monkeypatch, ids, date, error, match, calls):
    client = RecordingClient(monkeypatch)
    with pytest.raises(error, match=match):
        calc_convertible_attribution_terms(ids, date)
    assert client.calls == calls


def test_client_answers_in_the_documented_order(cases_market, monkeypatch):
    client = RecordingClient(monkeypatch)
    calc_convertible_attribution_terms(previous_convertible_list=["before", "new"], date=D)
    assert client.calls == ALL_CALLS
    assert client.arguments[0] == ((D,), {})
    bonds, stocks = client.arguments[2:4]
    assert bonds == ((["before", "new"], P, D), {"adjust_type": "none", "fields": "close", "expect_df": False})
    assert stocks[1] == {"adjust_type": "none", "fields": "close"} and stocks[0][1:] == (P, D)
    pd.testing.assert_series_equal(stocks[0][0], pd.Series(["S1", "S3"], index=pd.Index(["before", "new"],
                                                           name="order_book_id"), name="stock_code", dtype=object))


@pytest.mark.parametrize("stocks, reshape, error, match", [
    # a stock the answer lacks is a missing label
    (True, lambda t: t.drop(columns="S1"), KeyError, "S1"),
    (False, lambda t: t.iloc[:, 0], TypeError, "DataFrame"),
    (False, lambda t: pd.concat([t, t.iloc[-1:]]), ValueError, "single row"),
])
def test_misshapen_price_answers(cases_market, monkeypatch, stocks, reshape, error, match):
    get_price = tivorac.get_price

    def answer(ids, *args, **kwargs):
        table = get_price(ids, *args, **kwargs)
        return reshape(table) if isinstance(ids, pd.Series) == stocks else table

    monkeypatch.setattr(tivorac, "get_price", answer)
    with pytest.raises(error, match=match):
        calc_convertible_attribution_terms(["before", "new"], D)
