import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.analysis.hedging import lookthru
from corvane.analysis.hedging.lookthru import equity_lookthru, get_derivatives_underlying_index
from corvane.namesets import AssetType

from helpers import DAYS_JAN_2_4 as D
from helpers import holding

STOCK, FUTURES, CASH, INDEX = AssetType.STOCK, AssetType.FUTURES, AssetType.CASH, AssetType.INDEX


def holdings(rows):
    """A holding series from (date position, id, asset type, value) rows."""
    return holding(rows, name=None, days=D)


@pytest.fixture
def market_data(monkeypatch):
    """Stubbed market-data answers: index "IDX" of A 0.6 and B 0.4 on every date, index
    "GAP" with no row on the second date and no weight for B on the third, index "WIDE"
    listing 6000 stocks of which three have weights; "S1" is a stock.
    Records the requests in order."""
    calls = []
    tables = {
        "IDX": pd.DataFrame({"A": 0.6, "B": 0.4}, index=D),
        "GAP": pd.DataFrame({"A": [0.5, 0.5], "B": [0.5, np.nan]}, index=D[[0, 2]]),
        # thousands of listed constituents, three with a weight
        "WIDE": pd.DataFrame(np.nan, index=D, columns=["W%04d" % i for i in range(6000, 0, -1)]).assign(
            W0002=[0.7, np.nan, 0.1], W5000=[0.3, np.nan, 0.9], A=[np.nan, np.nan, 0.5]),
    }

    def get_asset_type(order_book_id):
        calls.append(("type", order_book_id))
        return INDEX if order_book_id in tables else STOCK

    def get_stock_index_weight(index_id, dates):
        calls.append(("weights", index_id, list(dates)))
        return tables[index_id].reindex(pd.DatetimeIndex(dates).intersection(tables[index_id].index))

    monkeypatch.setattr(lookthru, "instruments_data", SimpleNamespace(get_asset_type=get_asset_type))
    monkeypatch.setattr(lookthru, "index_weight_data", SimpleNamespace(get_stock_index_weight=get_stock_index_weight))
    return calls


def as_dict(series):
    assert set(series.index.get_level_values("asset_type")) <= {STOCK}
    return {(D.get_loc(d), i): v for (d, i, _), v in series.items()}


def test_worked_lookthrough(market_data):
    # A short future -0.5 on an index of A 0.6 and B 0.4, plus A held directly at 0.3.
    weights = holdings([(0, "F", FUTURES, -0.5), (0, "A", STOCK, 0.3), (0, "CNY", CASH, 0.2)])
    before = weights.copy()
    out = equity_lookthru(weights=weights, underlying_map={"F": "IDX"})
    assert list(out.index.names) == ["date", "order_book_id", "asset_type"]
    assert as_dict(out) == pytest.approx({(0, "A"): 0.0, (0, "B"): -0.2}, abs=1e-15)
    assert weights.equals(before)
    # the index's weights are asked for every input date, once per entry
    assert market_data == [("type", "IDX"), ("weights", "IDX", [D[0]])]


@pytest.mark.parametrize("rows, mapping, expected", [
    # an empty map and no stocks: None; an empty map with stocks: the stocks, summed, sorted
    ([(0, "F", FUTURES, 0.5)], {}, None),
    ([(1, "B", STOCK, 0.1), (0, "B", STOCK, 0.2), (1, "A", STOCK, 0.3), (1, "A", STOCK, np.nan)], {},
     {(0, "B"): 0.2, (1, "A"): 0.3, (1, "B"): 0.1}),
    # ids of other holdings play no part, whatever their kind of label
    ([(0, "A", STOCK, 0.2), (0, 7, CASH, 0.8)], {}, {(0, "A"): 0.2}),
    # the holding's dates and the index's never meet: an empty series, not None
    ([(1, "F", FUTURES, 0.5)], {"F": "GAP"}, {}),
    # two holdings on one index: one row per stock and date
    ([(0, "F", FUTURES, 0.5), (0, "G", FUTURES, 0.5)], {"F": "IDX", "G": "IDX"}, {(0, "A"): 0.6, (0, "B"): 0.4}),
    # held on some dates only; a date without an index row; a missing constituent cell drops only that stock
    ([(0, "F", FUTURES, 1.0), (1, "F", FUTURES, 1.0), (2, "F", FUTURES, 1.0), (1, "G", FUTURES, 1.0)],
     {"F": "GAP", "G": "IDX"}, {(0, "A"): 0.5, (0, "B"): 0.5, (1, "A"): 0.6, (1, "B"): 0.4, (2, "A"): 0.5}),
    # a wide index: few pairs among many listed stocks, summed with the direct holdings
    ([(0, "F", FUTURES, 1.0), (2, "F", FUTURES, -1.0), (2, "A", STOCK, 0.5), (0, "W5000", STOCK, 0.1)],
     {"F": "WIDE"}, {(0, "W0002"): 0.7, (0, "W5000"): 0.4, (2, "A"): 0.0, (2, "W0002"): -0.1, (2, "W5000"): -0.9}),
    # an id listed under two asset types on one date: its weights are summed
    ([(0, "F", FUTURES, 0.5), (0, "F", AssetType.OPTION, 0.5)], {"F": "IDX"}, {(0, "A"): 0.6, (0, "B"): 0.4}),
])
def test_lookthrough_cases(market_data, rows, mapping, expected):
    out = equity_lookthru(holdings(rows), mapping)
    if expected is None:
        assert out is None
        return
    assert isinstance(out, pd.Series) and out.dtype == np.float64
    assert as_dict(out) == pytest.approx(expected, abs=1e-15)
    assert out.index.is_monotonic_increasing


@pytest.mark.parametrize("name", ["weight", None])
def test_named_weights(market_data, name):
    # The stock rows of an empty map keep the weights' name (as a host's weights carry one);
    # pieces looked through carry none, so a map's result has no name.
    weights = holding([(0, "A", STOCK, 0.3), (0, "F", FUTURES, 0.5)], name=name, days=D)
    alone = equity_lookthru(weights, {})
    assert alone.name == name and as_dict(alone) == {(0, "A"): 0.3}
    mapped = equity_lookthru(weights, {"F": "IDX"})
    assert mapped.name is None and as_dict(mapped) == pytest.approx({(0, "A"): 0.6, (0, "B"): 0.2})


def test_non_index_target_is_refused_before_its_weights_are_read(market_data):
    weights = holdings([(0, "F", FUTURES, 0.5), (0, "G", FUTURES, 0.5)])
    with pytest.raises(AssertionError) as info:
        equity_lookthru(weights, {"F": "IDX", "G": "S1", "H": "S2"})
    assert info.value.args == ("S1",)
    assert market_data[-1] == ("type", "S1") and ("weights", "S1") not in [c[:2] for c in market_data]


def test_non_index_target_is_refused_without_assertions():
    # The check is no Python assert: it also runs under python -O.
    code = textwrap.dedent("""
        import pandas as pd, tivorac
        from corvane.analysis.hedging.lookthru import equity_lookthru
        tivorac.use_sample_market("small")
        index = pd.MultiIndex.from_tuples([(pd.Timestamp("2024-01-02"), "F", "futures")],
                                          names=["date", "order_book_id", "asset_type"])
        try:
            equity_lookthru(pd.Series([0.5], index=index), {"F": "000001.XSHE"})
        except AssertionError as e:
            print("refused", e.args)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ))
    assert out.stdout.strip() == "refused ('000001.XSHE',)", out.stderr


def test_unheld_key(market_data):
    with pytest.raises(KeyError) as info:
        equity_lookthru(holdings([(0, "F", FUTURES, 0.5)]), {"F": "IDX", "X": "IDX"})
    assert info.value.args == ("X",)


# ----------------------------------------------------------------- derivative index map

def test_sample_market_derivatives():
    rows = tivorac.current_market().instrument_rows()
    by_type = {t: list(rows.index[rows["type"] == t]) for t in ("Future", "option", "INDX", "CS", "ETF")}
    ids = by_type["Future"] + by_type["option"] + by_type["INDX"] + by_type["ETF"] + by_type["CS"][:2] + ["NO.SUCH"]
    got = get_derivatives_underlying_index(iter(ids + ids[:3]))
    index_futures = {f: rows.at[f, "underlying_order_book_id"] for f in by_type["Future"]
                     if rows.at[f, "underlying_order_book_id"] in ("000300.XSHG", "000905.XSHG")}
    assert len(index_futures) == 4
    # options on an index future map to the future's index; every other chain is left out
    options = {o: index_futures[rows.at[o, "underlying_order_book_id"]] for o in by_type["option"]
               if rows.at[o, "underlying_order_book_id"] in index_futures}
    assert options
    assert got == {**index_futures, **options}
    assert list(got) == [i for i in ids if i in got]
    assert get_derivatives_underlying_index([]) == {}


class Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.fixture
def client(monkeypatch):
    records = {
        "F": Record(type="Future", underlying_order_book_id="IDX-TEXT", order_book_id="F"),
        "IDX-TEXT": Record(type="INDX", order_book_id="IDX"),
        "O": Record(type="option", underlying_order_book_id="F", order_book_id="O"),
        "OI": Record(type="option", underlying_order_book_id="IDX-TEXT", order_book_id="OI"),
        "FF": Record(type="future", underlying_order_book_id="IDX-TEXT", order_book_id="FF"),
        "NOTYPE": Record(order_book_id="NOTYPE"),
        "ONOUND": Record(type="option", order_book_id="ONOUND"),
    }
    calls = []

    def instruments(order_book_id):
        calls.append(order_book_id)
        return records.get(order_book_id)

    monkeypatch.setattr(lookthru, "tivorac", SimpleNamespace(instruments=instruments))
    return calls


def test_stubbed_client(client):
    # The value is the index record's own id, not the text read from the future; an option
    # directly on an index and a lower-case "future" are not mapped.
    assert get_derivatives_underlying_index(["O", "OI", "FF", "F"]) == {"O": "IDX", "F": "IDX"}
    assert client[:3] == ["O", "F", "IDX-TEXT"]
    client.clear()
    get_derivatives_underlying_index(["O"])
    assert len(client) == 3
    for broken in ("NOTYPE", "ONOUND"):
        with pytest.raises(AttributeError):
            get_derivatives_underlying_index([broken])
