import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from corvane.analysis import classification as C
from corvane.exceptions import MissingData
from corvane.namesets import AssetType, BrinsonStandard

from helpers import T

D1, D2, D3 = T("2024-03-04"), T("2024-03-05"), T("2024-03-06")
CASH = AssetType.chinese(AssetType.CASH)


def hold(rows):
    """(weights, returns) holding series from (date, id, asset type, weight, return) rows;
    a return of None leaves the row out of the returns."""
    index = pd.MultiIndex.from_tuples([(T(d), i, a) for d, i, a, _, _ in rows],
                                      names=["date", "order_book_id", "asset_type"])
    w = pd.Series([r[3] for r in rows], index=index, name="weight", dtype="float64")
    r = pd.Series([r[4] for r in rows], index=index, name="return", dtype="float64")
    return w, r[[x[4] is not None for x in rows]]


def dates(*days, name="date"):
    return pd.DatetimeIndex([T(d) for d in days], name=name)


def record(**fields):
    return SimpleNamespace(**fields)


class FakeClient:
    """Data client answering from dicts and recording its calls."""

    def __init__(self, instruments=(), funds=(), basic_info=None):
        self.records, self.fund_records, self.basic = dict(instruments), dict(funds), basic_info
        self.calls = []
        self.fund = SimpleNamespace(instruments=self._fund)
        self.bond = SimpleNamespace(get_basic_info=self._basic_info)

    def instruments(self, order_book_id):
        self.calls.append(("instruments", order_book_id))
        return self.records.get(order_book_id)

    def _fund(self, order_book_id):
        self.calls.append(("fund", order_book_id))
        return self.fund_records.get(order_book_id)

    def _basic_info(self, order_book_ids, fields):
        self.calls.append(("basic_info", list(order_book_ids), fields))
        if self.basic is None:
            return None
        return self.basic.reindex(columns=fields)


@pytest.fixture
def client(monkeypatch):
    fake = FakeClient()
    monkeypatch.setattr(C, "tivorac", fake)
    return fake


# ----------------------------------------------------------------- label classes and maps

def test_label_classes_and_maps():
    for cls, members in [
        (C.TransactionType, dict(STOCK="股票", FUTURES="期货", FUND="基金", BOND="债券", INDEX="指数",
                                 CASH="现金", OPTION="期权")),
        (C.AssetClass, dict(FIXED_INCOME="固收类", FIXED_INCOME_DERIVATIVES="固收类衍生品", EQUITY="权益类",
                            EQUITY_DERIVATIVES="权益类衍生品", COMMODITY_DERIVATIVES="商品类衍生品",
                            CASH_EQUIVALENTS="现金类")),
        (C.FutureProductType, {k: k for k in ["Government", "Index", "Commodity"]}),
        (C.FundType, {k: k for k in ["Bond", "Stock", "Hybrid", "Money", "ShortBond", "StockIndex",
                                     "BondIndex", "Related", "QDII", "Other"]}),
    ]:
        assert isinstance(cls, type) and cls.__bases__ == (object,)
        assert cls.__module__ == "corvane.analysis.classification"
        got = {k: v for k, v in vars(cls).items() if not k.startswith("_")}
        assert got == members and list(got) == list(members)
        assert all(type(v) is str for v in got.values())
    assert C.INDUSTRY_DEFAULT == "其他"
    assert C.ASSET_CLASS_MAP == {
        AssetType.STOCK: "权益类", AssetType.FUND: "权益类", AssetType.BOND: "固收类", AssetType.INDEX: "权益类",
        AssetType.CASH: "现金类", AssetType.CONVERTIBLE: "固收类", AssetType.HK_STOCK: "权益类"}
    assert C.FUTURE_PRODUCT_ASSET_CLASS_MAP == {"Commodity": "商品类衍生品", "Index": "权益类衍生品",
                                                "Government": "固收类衍生品"}
    assert C.FUND_TYPE_ASSET_CLASS_MAP["Money"] == "现金类" and len(C.FUND_TYPE_ASSET_CLASS_MAP) == 10
    assert len(C.ASSET_TRANSACTION_TYPE_MAP) == 9
    assert C.classify_by_asset_type.__qualname__ == "classify_by_asset_type"
    assert C.get_asset_cn_name(AssetType.CASH) == AssetType.chinese(AssetType.CASH)


@pytest.mark.parametrize("asset_type, label", [
    (AssetType.STOCK, "股票"), (AssetType.HK_STOCK, "股票"), (AssetType.FUND, "基金"),
    (AssetType.PUBLIC_FUND, "基金"), (AssetType.BOND, "债券"), (AssetType.CONVERTIBLE, "债券"),
    (AssetType.CASH, "现金"), (AssetType.FUTURES, "期货"), (AssetType.INDEX, "指数"),
    (AssetType.OPTION, "其他"), ("no such type", "其他"), (None, "其他"),
])
def test_asset_type_2_transaction_type(asset_type, label):
    assert C.asset_type_2_transaction_type(asset_type) == label


@pytest.mark.parametrize("call, param, got", [
    (lambda: C.asset_type_2_transaction_type(5), "asset_type", "int"),
    (lambda: C.asset_type_2_transaction_type(type("S", (str,), {})("stock")), "asset_type", "S"),
    (lambda: C.classify_by_industry(*hold([(D1, "A", "stock", 1.0, 0.0)]), dates(D1), 5), "standard", "int"),
    (lambda: C._stock_industry(*hold([(D1, "A", "stock", 1.0, 0.0)]), dates(D1), b"sws"), "standard", "bytes"),
    (lambda: C._compute(*hold([(D1, "A", "stock", 1.0, 0.0)]), 1.5), "asset_type", "float"),
])
def test_exact_text_arguments(call, param, got):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == "Argument '%s' has incorrect type (expected str, got %s)" % (param, got)


# ----------------------------------------------------------------- asset type / transaction type

WORKED = [  # the transaction-type worked example on D2; D1 outside the analysed dates
    (D1, "A", AssetType.STOCK, 0.5, 0.05),
    (D2, "A", AssetType.STOCK, 0.3, 0.02),
    (D2, "B", AssetType.STOCK, 0.1, 0.04),
    (D2, "H", AssetType.HK_STOCK, 0.2, -0.01),
    (D2, "CNY", AssetType.CASH, 0.4, 0.0001),
]


def test_transaction_type_worked_example():
    w, r = hold(WORKED)
    concerned = dates(D3, D2, name="day")  # a date with nothing held; the caller's order is kept
    cw, cr = C.classify_by_transaction_type(w, r, concerned)
    assert cw.index is concerned and list(cr.index) == [D3, D2]
    assert list(cw.columns) == ["股票", "现金"] and cw.columns.name == "industry"
    assert cw.loc[D2].tolist() == pytest.approx([0.6, 0.4])
    assert cr.loc[D2].tolist() == pytest.approx([(0.4 * 0.025 - 0.2 * 0.01) / 0.6, 0.0001])
    assert (cw.loc[D3] == 0).all() and (cr.loc[D3] == 0).all()
    assert (cw * cr).loc[D2].sum() == pytest.approx(0.00804)
    # the same through the dispatcher
    ew, er = C.classify_by_industry(w, r, concerned, BrinsonStandard.TRANSACTION_TYPE)
    pd.testing.assert_frame_equal(ew, cw)
    pd.testing.assert_frame_equal(er, cr)


def test_asset_type_labels_missing_returns_and_empty():
    rows = WORKED + [(D2, "C", AssetType.STOCK, 0.1, None),  # weight without return: dilutes
                     (D2, "F", AssetType.FUTURES, 0.2, None)]  # a type without any return row
    w, r = hold(rows)
    cw, cr = C.classify_by_asset_type(w, r, dates(D2))
    assert list(cw.columns) == ["股票", "港股", "现金"]
    assert cw.loc[D2, "股票"] == pytest.approx(0.5)
    assert cr.loc[D2, "股票"] == pytest.approx(0.01 / 0.5)
    # before re-indexing: union of dates, NaN gaps, axes "date" and "industry"
    bw, br = C._class_by_asset_type(w, r, [AssetType.HK_STOCK, AssetType.STOCK], C.get_asset_cn_name)
    assert list(bw.columns) == ["港股", "股票"] and bw.index.name == "date"
    assert math.isnan(bw.loc[D1, "港股"]) and br.loc[D1, "股票"] == pytest.approx(0.05)

    empty_w, empty_r = w.iloc[:0], r.iloc[:0]
    ew, er = C.classify_by_asset_type(empty_w, empty_r, dates(D1, D2))
    assert list(ew.index) == [D1, D2] and ew.shape == (2, 0) and er.shape == (2, 0)


def test_try_fill_cash_in_place():
    w, r = hold(WORKED)
    frames = [pd.DataFrame({"X": [1.0, 2.0]}, index=dates(D2, D3)) for _ in range(2)]
    assert C._try_fill_cash(w, r, *frames) is None
    assert list(frames[0].columns) == ["X", CASH]
    assert frames[0][CASH].tolist()[0] == pytest.approx(0.4) and math.isnan(frames[0][CASH].iloc[1])
    assert frames[1][CASH].iloc[0] == pytest.approx(0.0001)
    no_cash = hold(WORKED[:4])
    untouched = pd.DataFrame({"X": [1.0]}, index=dates(D2))
    C._try_fill_cash(*no_cash, untouched, untouched)
    assert list(untouched.columns) == ["X"]


# ----------------------------------------------------------------- zero-weight classes

CANCELLING = [  # longs and shorts that cancel inside a class on D1
    (D1, "A", AssetType.STOCK, 0.3, 0.02),
    (D1, "B", AssetType.STOCK, -0.3, 0.01),
    (D1, "X", AssetType.BOND, 0.2, 0.01),
    (D1, "Y", AssetType.FUTURES, -0.2, 0.03),
    (D1, "CNY", AssetType.CASH, 0.5, 0.0),
]


@pytest.mark.parametrize("classing, column", [
    (lambda w, r, d: C.classify_by_transaction_type(w, r, d), "股票"),
    (lambda w, r, d: C.classify_by_asset_type(w, r, d), "股票"),
    (lambda w, r, d: C._asset_class_industry(w, r, d), "权益类"),
    (lambda w, r, d: C._industry_from_instruments(w, r, d, AssetType.STOCK, lambda ids: {i: "银行" for i in ids}),
     "银行"),
    (lambda w, r, d: C._industry_from_instruments(w, r, d, AssetType.CASH, lambda ids: {i: "C" for i in ids}),
     "其他"),  # stocks, bond and futures gathered in "其他" cancel to 0
])
def test_class_weight_zero_gives_return_zero(client, classing, column):
    client.records["Y"] = record(type="Future", product="Commodity")
    cw, cr = classing(*hold(CANCELLING), dates(D1))
    assert cw.loc[D1, column] == pytest.approx(0.0, abs=1e-15)
    assert cr.loc[D1, column] == 0.0
    assert np.isfinite(cr.values).all()


# ----------------------------------------------------------------- bond sectors

def test_get_bond_sector(client):
    client.basic = pd.DataFrame({"sector1": ["金融债", "城投债", np.nan, "产业债"],
                                 "sector2": [np.nan, "城投-省级", np.nan, None]},
                                index=["B1", "B2", "B3", "ZZ"])  # ZZ was not asked for
    ids = ["B1", "B2", "B3", "B4", "B1"]
    assert C.get_bond_sector(ids) == {"B1": "金融债", "B2": "城投债", "B3": "其他", "B4": "其他"}
    assert list(C.get_bond_sector(ids)) == ["B1", "B2", "B3", "B4"]
    assert client.calls[-1] == ("basic_info", ids, ["sector1"])
    expected2 = {"B1": "金融债", "B2": "城投-省级", "B3": "其他", "B4": "其他"}
    assert C.get_bond_sector(ids, 2) == expected2
    assert C.get_bond_sector(order_book_ids=ids, level=3) == expected2
    assert client.calls[-1] == ("basic_info", ids, ["sector1", "sector2"])
    client.basic = None
    assert C.get_bond_sector(ids, level=2) == dict.fromkeys(["B1", "B2", "B3", "B4"], "其他")


# ----------------------------------------------------------------- asset classes

ASSET_CLASS_RECORDS = {
    "IF": record(type="Future", product="Index"),
    "T": record(type="Future", product="Government"),
    "CU": record(type="Future", product="Commodity"),
    "AU": record(type="Future"),  # no product
    "XX": record(type="Future", product="Energy"),
    "STK": record(type="CS"),
    "ETF": record(type="ETF"),
    "O_STK": record(type="option", underlying_order_book_id="STK"),
    "O_ETF": record(type="option", underlying_order_book_id="ETF"),
    "O_IF": record(type="option", underlying_order_book_id="IF"),
    "O_T": record(type="option", underlying_order_book_id="T"),
    "O_CU": record(type="option", underlying_order_book_id="CU"),
    "O_EMPTY": record(type="option", underlying_order_book_id=""),
    "O_NONE": record(type="option", underlying_order_book_id=None),
    "O_LOST": record(type="option", underlying_order_book_id="GONE"),
}
FUNDS = {"MONEY": record(type="Money"), "QDII": record(type="QDII"), "BONDF": record(type="Bond"),
         "FOF": record(type="FOF")}


@pytest.mark.parametrize("asset_type, oid, label, calls", [
    (AssetType.STOCK, "any", "权益类", 0), (AssetType.HK_STOCK, "any", "权益类", 0),
    (AssetType.INDEX, "any", "权益类", 0), (AssetType.FUND, "any", "权益类", 0),
    (AssetType.BOND, "any", "固收类", 0), (AssetType.CONVERTIBLE, "any", "固收类", 0),
    (AssetType.CASH, "any", "现金类", 0),
    (AssetType.FUTURES, "CU", "商品类衍生品", 1), (AssetType.FUTURES, "IF", "权益类衍生品", 1),
    (AssetType.FUTURES, "T", "固收类衍生品", 1), (AssetType.FUTURES, "AU", "其他", 1),
    (AssetType.FUTURES, "XX", "其他", 1), (AssetType.FUTURES, "NOPE", "其他", 1),
    (AssetType.PUBLIC_FUND, "MONEY", "现金类", 1), (AssetType.PUBLIC_FUND, "QDII", "权益类", 1),
    (AssetType.PUBLIC_FUND, "BONDF", "固收类", 1), (AssetType.PUBLIC_FUND, "FOF", "其他", 1),
    (AssetType.PUBLIC_FUND, "NOPE", "其他", 1),
    (AssetType.OPTION, "O_STK", "权益类衍生品", 2), (AssetType.OPTION, "O_ETF", "权益类衍生品", 2),
    (AssetType.OPTION, "O_IF", "权益类衍生品", 3), (AssetType.OPTION, "O_T", "固收类衍生品", 3),
    (AssetType.OPTION, "O_CU", "商品类衍生品", 3), (AssetType.OPTION, "O_EMPTY", "其他", 1),
    (AssetType.OPTION, "O_NONE", "其他", 1), (AssetType.OPTION, "O_LOST", "其他", 2),
    (AssetType.OPTION, "NOPE", "其他", 1), (AssetType.REPO, "R", "其他", 0),
])
def test_get_asset_class(client, asset_type, oid, label, calls):
    client.records.update(ASSET_CLASS_RECORDS)
    client.fund_records.update(FUNDS)
    assert C.get_asset_class(asset_type, oid) == label
    assert len(client.calls) == calls


def test_asset_class_frames_mark_by_asset_type_and_id(client):
    client.records["X"] = record(type="Future", product="Commodity")
    w, r = hold([
        (D1, "S", AssetType.STOCK, 0.4, 0.01),
        (D1, "X", AssetType.BOND, 0.3, 0.02),
        (D1, "X", AssetType.FUTURES, 0.1, 0.05),  # the same id under a second asset type
        (D1, "CNY", AssetType.CASH, 0.2, 0.001),
        (D3, "S", AssetType.STOCK, 1.0, 0.03),    # not analysed
    ])
    cw, cr = C._asset_class_industry(w, r, dates(D2, D1))
    assert list(cw.index) == [D1, D2] and cw.columns.name is None
    assert dict(cw.loc[D1]) == pytest.approx({"权益类": 0.4, "固收类": 0.3, "商品类衍生品": 0.1, "现金类": 0.2})
    assert cr.loc[D1, "固收类"] == pytest.approx(0.02) and cr.loc[D1, "商品类衍生品"] == pytest.approx(0.05)
    assert cw.loc[D1].sum() == pytest.approx(1.0) and (cw.loc[D2] == 0).all()
    assert client.calls == [("instruments", "X")]  # stock, bond and cash need no look-up


# ----------------------------------------------------------------- instrument attributes

def test_national_economy_industry_with_other_assets(client):
    client.records.update({"S1": record(type="CS", industry_name="银行"),
                           "S2": record(type="CS", industry_name="制造业"),
                           "S3": record(type="CS", industry_name=None),
                           "S4": record(type="CS", industry_name=float("nan")),
                           "S5": record(type="CS", industry_name=""),
                           "S6": record(type="CS"),
                           "S7": record(type="INDX", industry_name="指数")})
    w, r = hold([
        (D1, "S1", AssetType.STOCK, 0.1, 0.01),
        (D1, "S2", AssetType.STOCK, 0.1, 0.02),
        (D1, "S3", AssetType.STOCK, 0.02, 0.01),
        (D1, "S4", AssetType.STOCK, 0.02, 0.01),
        (D1, "S5", AssetType.STOCK, 0.02, 0.01),
        (D1, "S6", AssetType.STOCK, 0.02, 0.01),
        (D1, "S7", AssetType.STOCK, 0.02, 0.01),  # stocks in "其他": 0.1 at 0.01
        (D1, "B1", AssetType.BOND, 0.3, 0.03),    # bonds: 0.3 at 0.03
        (D1, "CNY", AssetType.CASH, 0.3, 0.001),
        (D2, "S2", AssetType.STOCK, 0.5, 0.04),   # no other asset type on D2
    ])
    cw, cr = C.classify_by_industry(w, r, dates(D1, D2), BrinsonStandard.NATION_ECON)
    assert list(cw.columns) == ["银行", "制造业", "其他", CASH]
    assert cw.loc[D1, "其他"] == pytest.approx(0.4) and cr.loc[D1, "其他"] == pytest.approx(0.025)
    assert cw.loc[D1, CASH] == pytest.approx(0.3) and cw.loc[D2, "其他"] == 0.0
    assert cw.loc[D2, "制造业"] == pytest.approx(0.5) and cr.loc[D2, "制造业"] == pytest.approx(0.04)
    assert C.get_industry_for_nation([]) == {}
    assert C.get_industry_for_nation(["S1", "S1"]) == {"S1": "银行"}


def test_ids_left_out_by_the_label_function_go_to_other(client):
    w, r = hold([
        (D1, "F1", AssetType.FUTURES, 0.2, 0.01),
        (D1, "F2", AssetType.FUTURES, 0.3, 0.02),   # left out of the answer
        (D1, "S1", AssetType.STOCK, 0.5, 0.04),
    ])
    seen = []

    def partial_answer(ids):
        seen.append(list(ids))
        return {"F1": "铜"}

    cw, cr = C._industry_from_instruments(w, r, dates(D1), AssetType.FUTURES, partial_answer)
    assert seen == [["F1", "F2"]]
    assert list(cw.columns) == ["铜", "其他"]
    assert cw.loc[D1].tolist() == pytest.approx([0.2, 0.8])
    assert cr.loc[D1, "其他"] == pytest.approx((0.3 * 0.02 + 0.5 * 0.04) / 0.8)


def test_futures_varieties_and_absent_classed_type(client):
    client.records.update({"CU1": record(type="Future", industry_name="铜"), "S": record(type="CS")})
    w, r = hold([(D1, "CU1", AssetType.FUTURES, 0.2, 0.01), (D1, "NOPE", AssetType.FUTURES, 0.1, 0.02),
                 (D1, "CNY", AssetType.CASH, 0.7, 0.0)])
    cw, _ = C.classify_by_industry(w, r, dates(D1), BrinsonStandard.FUTURES_VARIETIES)
    assert list(cw.columns) == ["铜", "其他", CASH]
    cw, _ = C.classify_by_industry(w, r, dates(D1, D2), BrinsonStandard.NATION_ECON)  # no stock held
    assert list(cw.columns) == [CASH, "其他"] and list(cw.index) == [D1, D2]
    assert cw.loc[D1, "其他"] == pytest.approx(0.3)


@pytest.mark.parametrize("standard, fields", [
    (BrinsonStandard.BOND_SECTOR1, ["sector1"]), (BrinsonStandard.BOND_SECTOR2, ["sector1", "sector2"])])
def test_bond_sector_standards(client, standard, fields):
    client.basic = pd.DataFrame({"sector1": ["金融债"], "sector2": ["银行债"]}, index=["B1"])
    w, r = hold([(D1, "B1", AssetType.BOND, 0.6, 0.01), (D1, "B2", AssetType.BOND, 0.4, 0.02)])
    cw, _ = C.classify_by_industry(w, r, dates(D1), standard)
    assert client.calls == [("basic_info", ["B1", "B2"], fields)]
    assert list(cw.columns) == ["银行债" if len(fields) == 2 else "金融债", "其他"]


# ----------------------------------------------------------------- stock industries

class FakeIndustry:
    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def get_stock_industry(self, order_book_ids, dates, standard):
        self.calls.append((list(order_book_ids), list(dates), standard))
        return self.answer


def exposure(rows, industries=("银行", "地产", "其他")):
    """Industry answer from (date, stock, industry or None) rows; None gives a row of zeros."""
    index = pd.MultiIndex.from_tuples([(T(d), s) for d, s, _ in rows], names=["date", "order_book_id"])
    values = [[1.0 if ind == i else 0.0 for i in industries] for _, _, ind in rows]
    return pd.DataFrame(values, index=index, columns=pd.Index(list(industries), name="industry"))


@pytest.fixture
def market(monkeypatch):
    """Exchange calendar: weekdays; bank calendar: weekdays and Sunday 2024-03-10."""
    calls = []

    def is_exchange(day):
        calls.append(("is_exchange", day))
        return T(day).weekday() < 5

    def previous(day):
        return T(day) - pd.offsets.BDay(1)

    def bank_days(start, end):
        days = [d for d in pd.date_range(start, end) if d.weekday() < 5 or d == T("2024-03-10")]
        calls.append(("bank_days", T(start), T(end)))
        return days

    monkeypatch.setattr(C, "calendar_data", SimpleNamespace(
        is_exchange_trading_date=is_exchange, get_exchange_previous_trading_date=previous,
        get_bank_trading_dates=bank_days))
    service = FakeIndustry(None)
    monkeypatch.setattr(C, "industry_data", service)
    return SimpleNamespace(calls=calls, service=service)


def test_stock_industry_columns_cash_and_other_merge(market):
    market.service.answer = exposure([(D1, "A", "银行"), (D1, "B", "其他"), (D2, "A", "银行"), (D2, "B", "其他")])
    w, r = hold([
        (D1, "A", AssetType.STOCK, 0.2, 0.01), (D1, "B", AssetType.STOCK, 0.1, 0.01),
        (D1, "X", AssetType.BOND, 0.3, 0.03), (D1, "CNY", AssetType.CASH, 0.4, 0.001),
        (D2, "A", AssetType.STOCK, 0.6, 0.02), (D2, "B", AssetType.STOCK, 0.4, -0.01),
    ])
    cw, cr = C.classify_by_industry(w, r, dates(D2, D1, name="d"), BrinsonStandard.SHENWAN)
    assert market.service.calls == [(["A", "B"], [D2, D1], "sws")]
    assert list(cw.columns) == ["银行", "地产", "其他", CASH] and cw.columns.name == "industry"
    assert list(cw.index) == [D1, D2] and cw.index.name == "d"
    assert cw.loc[D1].tolist() == pytest.approx([0.2, 0.0, 0.4, 0.4])
    assert cr.loc[D1].tolist() == pytest.approx([0.01, 0.0, 0.025, 0.001])
    assert cw.loc[D2].tolist() == pytest.approx([0.6, 0.0, 0.4, 0.0])  # "其他" keeps its own stocks
    assert cr.loc[D2, "其他"] == pytest.approx(-0.01)

    only_stocks = hold([(D1, "A", AssetType.STOCK, 1.0, 0.01)])
    cw, _ = C._stock_industry(*only_stocks, dates(D1), "citcs")
    assert list(cw.columns) == ["银行", "地产", "其他"] and cw.loc[D1].tolist() == [1.0, 0.0, 0.0]


def test_stock_industry_without_stocks_makes_no_request(market):
    w, r = hold([(D1, "CNY", AssetType.CASH, 0.5, 0.001), (D1, "F", AssetType.FUTURES, 0.5, 0.02)])
    cw, cr = C._stock_industry(w, r, dates(D1, D2), BrinsonStandard.ZHONGXIN)
    assert list(cw.columns) == [CASH, "其他"] and list(cw.index) == [D1, D2]
    assert cr.loc[D1].tolist() == pytest.approx([0.001, 0.02])
    assert market.calls == [] and market.service.calls == []


def test_stock_industry_missing_data(market):
    w, r = hold([(D1, "A", AssetType.STOCK, 1.0, 0.01)])
    with pytest.raises(MissingData) as err:
        C.classify_by_industry(w, r, dates(D1, D2), BrinsonStandard.SHENWAN)
    name, ids, days = err.value.args
    assert (name, ids, list(days)) == ("行业分类", ["A"], [D1, D2])


def test_bank_only_first_day_borrows_by_stock_id(market):
    sun, mon, tue = T("2024-03-10"), T("2024-03-11"), T("2024-03-12")
    fri = T("2024-03-08")
    # The answer's first day lists the stocks out of the requested order, and lacks "C";
    # Monday is missing for "B" (takes its previous holding day), "C" first shows on Tuesday.
    market.service.answer = exposure([(fri, "B", "地产"), (fri, "A", "银行"),
                                      (mon, "A", "银行"), (mon, "C", None), (tue, "B", "银行"), (tue, "C", "地产")])
    w, r = hold([(sun, s, AssetType.STOCK, 0.25, 0.01) for s in "ABC"] + [(sun, "X", AssetType.BOND, 0.25, 0.0)]
                + [(d, s, AssetType.STOCK, 1 / 3, 0.01) for d in (mon, tue) for s in "ABC"])
    cw, _ = C._stock_industry(w, r, dates(sun, mon, tue), BrinsonStandard.SHENWAN)
    assert ("bank_days", fri, tue) in market.calls
    assert market.service.calls[0][1] == [fri, sun, mon, tue]
    # Sunday: A 银行, B 地产 (borrowed by id), C in no class; "其他" holds the bond alone.
    assert cw.loc[sun].tolist() == pytest.approx([0.25, 0.25, 0.25])
    assert cw.loc[mon].tolist() == pytest.approx([1 / 3, 1 / 3, 0.0])  # B carried from Sunday, C zeros
    assert cw.loc[tue].tolist() == pytest.approx([2 / 3, 1 / 3, 0.0])


# ----------------------------------------------------------------- dispatch

@pytest.mark.parametrize("standard", ["SWS", " sws", "industry", None])
def test_unsupported_standard(standard):
    with pytest.raises(NotImplementedError) as err:
        C.classify_by_industry(*hold([(D1, "A", "stock", 1.0, 0.0)]), dates(D1), standard)
    assert err.value.args == (standard,)


# ----------------------------------------------------------------- sample market

def sample_holding(days, seed=3):
    """Every id of a mix of asset types held on every day, weights of both signs."""
    import tivorac

    m = tivorac.current_market()
    rows = m.instrument_rows()
    ids = {t: list(rows.index[rows["asset_type"] == t]) for t in set(rows["asset_type"])}
    ids[AssetType.PUBLIC_FUND] = list(m.fund_rows().index)
    ids[AssetType.STOCK] = [s for s in ids[AssetType.STOCK] if s != "600011.XSHG"]  # no industry
    rng = np.random.default_rng(seed)
    tuples = [(d, i, t) for d in days for t in sorted(ids) for i in ids[t]]
    index = pd.MultiIndex.from_tuples(tuples, names=["date", "order_book_id", "asset_type"])
    return (pd.Series(rng.uniform(-0.02, 0.05, len(index)), index=index),
            pd.Series(rng.normal(0.0, 0.02, len(index)), index=index))


def test_sample_market_invariants():
    from corvane.marketdata import calendar_data

    # The first analysed date, 2024-02-18, is a bank-only day.
    days = pd.DatetimeIndex(sorted(set(calendar_data.get_bank_trading_dates("2024-02-18", "2024-03-08"))
                                   | set(calendar_data.get_exchange_trading_dates("2024-02-18", "2024-03-08"))),
                            name="date")
    assert not calendar_data.is_exchange_trading_date(days[0])
    w, r = sample_holding(days)
    total_w = w.groupby(level="date").sum()
    total_wr = (w * r).groupby(level="date").sum()
    results = {s: C.classify_by_industry(w, r, days, s) for s in BrinsonStandard.members()}
    results["asset_type"] = C.classify_by_asset_type(w, r, days)
    for name, (cw, cr) in results.items():
        assert list(cw.index) == list(days), name
        np.testing.assert_allclose(cw.sum(axis=1), total_w, rtol=1e-9, atol=1e-12, err_msg=name)
        np.testing.assert_allclose((cw * cr).sum(axis=1), total_wr, rtol=1e-9, atol=1e-12, err_msg=name)

    # "000002.XSHE" changes industry on the first trading day of March.
    one = w.xs("000002.XSHE", level="order_book_id", drop_level=False)
    cw, _ = C.classify_by_industry(one, r.reindex(one.index), days, BrinsonStandard.SHENWAN)
    held = cw.loc[:, (cw != 0).any()]
    assert sorted(held.columns) == sorted(["房地产", "建筑装饰"])
    march = days >= T("2024-03-01")
    assert (held.loc[~march, "建筑装饰"] == 0).all() and (held.loc[march, "房地产"] == 0).all()
    assert "其他" in results[BrinsonStandard.ZHONGXIN][0].columns
