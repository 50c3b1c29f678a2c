import csv
import os
import re
import shutil
import stat
import threading

import numpy as np
import pandas as pd
import pytest

import tivorac
from corvane.marketdata import (bond_data, calendar_data, daily_return_data, index_weight_data, industry_data,
                                instruments_data)
from tivorac.checks import check_tables
from tivorac.market import REQUIRED_TABLES, TABLES

from helpers import market_rows, refuse_listing, write_market_rows


def test_save_and_load_round_trip(tmp_path):
    market = tivorac.current_market()
    tivorac.save_market(market, str(tmp_path))
    assert sorted(p.name for p in tmp_path.glob("*.csv")) == sorted(n + ".csv" for n in TABLES)
    loaded = tivorac.load_market(str(tmp_path))
    assert tivorac.current_market() is loaded
    for name in TABLES:
        # the same numbers to the last bit, the same types
        pd.testing.assert_frame_equal(loaded.tables[name], market.tables[name], check_exact=True, obj=name)
    # an empty underlying stays an attribute holding "", a missing one stays absent
    assert tivorac.instruments("10009999").underlying_order_book_id == ""
    assert not hasattr(tivorac.instruments("000001.XSHE"), "underlying_order_book_id")
    # the planted cases' notes come back with their days and tuples
    assert loaded.notes == market.notes and "sample market" in loaded.description
    assert isinstance(loaded.notes["valuation_curve_gaps"]["curve_missing"], tuple)


def test_marketdata_reads_the_market_in_use():
    day = pd.Timestamp("2024-01-03")
    small = daily_return_data.get_equity_daily_returns(["000001.XSHE"], [day]).iloc[0, 0]
    other = tivorac.use_market(tivorac.generate_market("small", seed=99))
    assert tivorac.current_market() is other
    changed = daily_return_data.get_equity_daily_returns(["000001.XSHE"], [day]).iloc[0, 0]
    assert changed != small
    tivorac.use_sample_market("small")
    assert daily_return_data.get_equity_daily_returns(["000001.XSHE"], [day]).iloc[0, 0] == small


def test_a_market_must_hold_every_table():
    tables = dict(tivorac.current_market().tables)
    del tables["quotes"]
    with pytest.raises(ValueError, match="quotes"):
        tivorac.Market(tables)
    with pytest.raises(TypeError):
        tivorac.use_market("not a market")


def test_load_lists_every_missing_required_table_at_once(tmp_path):
    tivorac.save_market(tivorac.current_market(), str(tmp_path))
    for name in ("calendar", "quotes", "bonds"):
        (tmp_path / (name + ".csv")).unlink()
    with pytest.raises(FileNotFoundError) as info:
        tivorac.load_market(str(tmp_path))
    assert "calendar.csv, quotes.csv" in str(info.value) and "bonds" not in str(info.value)


def test_an_equity_market_without_the_other_tables_serves_a_brinson_report(tmp_path):
    from corvane.analysis.brinson.analysis import brinson_analysis
    from corvane.analysis.context import analysis_context

    tivorac.save_market(tivorac.current_market(), str(tmp_path))
    kept = {"calendar", "instruments", "quotes", "suspensions", "indexes", "index_weights", "industries",
            "stock_industries"}
    for name in set(TABLES) - kept:
        (tmp_path / (name + ".csv")).unlink()
    _drop_fund_quotes(tmp_path)   # without funds.csv a fund's id is no id of the market
    days = pd.DatetimeIndex(tivorac.get_trading_dates("2024-01-02", "2024-01-31"), name="date")
    index = pd.MultiIndex.from_product([days, ["000001.XSHE", "000002.XSHE"], ["stock"]],
                                       names=["date", "order_book_id", "asset_type"])
    weights = pd.Series(0.5, index=index, name="weight")
    expected = brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"})

    loaded = tivorac.load_market(str(tmp_path))
    assert loaded.tables["bonds"].empty and list(loaded.tables["bonds"].columns) == TABLES["bonds"]
    analysis_context.reset()
    result = brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"})
    # The same numbers up to the CSV round trip of the inputs.
    for key, table in (("attribution", "brinson"), ("excel_report", "income_trends")):
        pd.testing.assert_frame_equal(pd.DataFrame(result[key][table]), pd.DataFrame(expected[key][table]),
                                      rtol=1e-9)


def test_tables_lacking_columns_are_named_together():
    tables = dict(tivorac.current_market().tables)
    tables["quotes"] = tables["quotes"].drop(columns=["return"])
    tables["bonds"] = tables["bonds"].drop(columns=["sector1"])
    with pytest.raises(ValueError, match=r"quotes: return; bonds: sector1"):
        tivorac.Market(tables)


# -- a user's own market: every table is checked as it is read ---------------------------

@pytest.fixture(scope="module")
def saved_small(tmp_path_factory):
    folder = tmp_path_factory.mktemp("small")
    tivorac.save_market(tivorac.use_sample_market("small"), str(folder))
    return folder



def _set(column, value, day="2024-01-10", oid="000001.XSHE", table="quotes"):
    """An edit that writes ``value`` into ``column`` of the row of (day, oid); gives its line."""
    def edit(rows):
        head = rows[0]
        at = next(k for k, r in enumerate(rows) if r[head.index("date")] == day
                  and r[head.index("order_book_id")] == oid)
        for col in [column] if isinstance(column, str) else column:
            rows[at][head.index(col)] = value
        return rows, at + 1
    return table, edit


def _first_row_where(table, column, predicate, new):
    def edit(rows):
        head = rows[0]
        at = next(k for k, r in enumerate(rows) if k and predicate(r, head))
        rows[at][head.index(column)] = new
        return rows, at + 1
    return table, edit


def _repeat(conflicting):
    def edit(rows):
        at = next(k for k, r in enumerate(rows) if r[:2] == ["2024-01-10", "000001.XSHE"])
        copy = list(rows[at])
        if conflicting:
            copy[3] = "0.05"
        return rows[:at + 1] + [copy] + rows[at + 1:], at + 1
    return "quotes", edit


def _suspend_trading_day(rows):
    return rows + [["2024-01-10", "000001.XSHE"]], None


def _redate(new):
    return _set("date", new, day="2024-01-05")


BROKEN = {
    # dates only as ISO days
    "day-first date": (_redate("05/01/2024"), 'line {n}, column "date": "05/01/2024" is not a date in the form YYYY-MM-DD'),
    "impossible date": (_redate("2024-13-45"), 'line {n}, column "date": "2024-13-45" is not a date'),
    "date with a time": (_redate("2024-01-05 00:00:00"), 'line {n}, column "date": "2024-01-05 00:00:00" is not a date'),
    # numbers only where the layout expects them
    "text in a number column": (_set("return", "abc"), 'line {n}, column "return": "abc" is not a number'),
    "decimal comma": (_set("close", "12,5"), 'line {n}, column "close": "12,5" is not a number'),
    "infinite weight": (_first_row_where("index_weights", "weight", lambda r, h: True, "inf"),
                        'index_weights.csv, line {n}, column "weight": "inf" is not a finite number'),
    "calendar flag": (_first_row_where("calendar", "exchange", lambda r, h: True, "maybe"),
                      'calendar.csv, line {n}, column "exchange": "maybe" is not true or false'),
    "index kind": (_first_row_where("indexes", "kind", lambda r, h: True, "Stock"),
                   'indexes.csv, line {n}, column "kind": "Stock" is not one of "stock", "bond"'),
    "instrument type": (_first_row_where("instruments", "type", lambda r, h: r[h.index("type")] == "CS", "XX"),
                        'instruments.csv, line {n}, column "type": "XX" is not one of "CS", "INDX", '),
    "asset type": (_first_row_where("instruments", "asset_type", lambda r, h: True, "stok"),
                   'instruments.csv, line {n}, column "asset_type": "stok" is not one of "stock", '),
    # a missing value only where the layout says what it means
    "no close nor return (nan)": (_set(["close", "return"], "nan"),
                                  'quotes.csv, line {n}, column "close": 000001.XSHE has no close on 2024-01-10, '
                                  'a day inside its listing .* that is no suspension of suspensions.csv'),
    "no close nor return (empty)": (_set(["close", "return"], ""), 'line {n}, column "close": 000001.XSHE has no close'),
    "a close without return": (_set("return", ""), 'line {n}, column "return": 000001.XSHE has a close on 2024-01-10 '
                                                   'but no return, although its previous quote has a close'),
    "a return without close": (_set("close", ""), 'line {n}, column "close": 000001.XSHE has no close on 2024-01-10, '
                                                  'but a return'),
    "missing weight": (_first_row_where("index_weights", "weight", lambda r, h: True, ""),
                       'index_weights.csv, line {n}, column "weight": the value is missing'),
    "coupon bond without coupon rate": (
        _first_row_where("bonds", "coupon_rate", lambda r, h: r[h.index("coupon_frequency")] == "1.0", ""),
        'bonds.csv, line {n}, column "coupon_rate": the value is missing for .*, whose coupon_frequency is "1.0"'),
    "suspension with a close": (("suspensions", _suspend_trading_day),
                                'column "close": 000001.XSHE is listed in suspensions.csv as suspended on 2024-01-10, '
                                'but has a close'),
    "a day without a row": (("quotes", lambda rows: ([r for r in rows if r[:2] != ["2024-01-10", "000001.XSHE"]],
                                                     None)),
                            "quotes.csv: 000001.XSHE has no row on 2024-01-10, an exchange day between its first "
                            "and last quote"),
    # keys
    "repeated row": (_repeat(False), r'quotes.csv: 2 rows repeat a key \(date, order_book_id\), which must be unique: '
                                     r'lines {n} and {n1} \(2024-01-10, 000001.XSHE\)'),
    "conflicting row": (_repeat(True), r"lines {n} and {n1} \(2024-01-10, 000001.XSHE\)"),
    # files
    "empty required file": (("quotes", lambda rows: ([], None)), "quotes.csv is empty: a market needs its quotes table"),
    "required file without rows": (("quotes", lambda rows: (rows[:1], None)), "quotes.csv has no rows"),
    "missing column": (("quotes", lambda rows: ([r[:3] for r in rows], None)), "quotes.csv lacks the columns: return"),
}


@pytest.mark.parametrize("case", list(BROKEN))
def test_a_broken_table_is_refused_naming_file_line_column_and_value(saved_small, tmp_path, case):
    (table, edit), expected = BROKEN[case]
    folder = tmp_path / "market"
    shutil.copytree(saved_small, folder)
    rows, line = edit(market_rows(folder, table))
    if rows:
        write_market_rows(folder, table, rows)
    else:
        (folder / (table + ".csv")).write_bytes(b"")
    with pytest.raises(ValueError) as info:
        tivorac.load_market(str(folder))
    message = str(info.value)
    assert re.search(expected.format(n=line, n1=(line or 0) + 1), message), message
    # one short message, no library error chained into what the user sees first
    assert "\n" not in message and len(message) < 300
    assert info.value.__cause__ is None and (info.value.__context__ is None or info.value.__suppress_context__)


def test_the_listed_asset_types_are_those_of_the_analyses():
    from corvane.namesets import AssetType
    from tivorac.checks import ASSET_TYPES

    assert sorted(ASSET_TYPES) == sorted(AssetType.members())


def _drop_fund_quotes(folder):
    quotes = pd.read_csv(folder / "quotes.csv", dtype=str, keep_default_na=False)
    known = pd.read_csv(folder / "instruments.csv", dtype=str, keep_default_na=False)["order_book_id"]
    quotes[quotes["order_book_id"].isin(known)].to_csv(folder / "quotes.csv", index=False)


def test_a_listed_suspension_loads_and_counts_no_return(saved_small, tmp_path):
    folder = tmp_path / "market"
    shutil.copytree(saved_small, folder)
    table, edit = _set(["close", "return"], "")
    rows = edit(market_rows(folder, table))[0]
    # the next return is measured from the last close before the suspension
    head = rows[0]
    at = {r[0]: k for k, r in enumerate(rows) if r[head.index("order_book_id")] == "000001.XSHE"}
    before, after = rows[at["2024-01-09"]], rows[at["2024-01-11"]]
    after[head.index("return")] = repr(float(after[head.index("close")]) / float(before[head.index("close")]) - 1)
    write_market_rows(folder, table, rows)
    write_market_rows(folder, "suspensions", _suspend_trading_day(market_rows(folder, "suspensions"))[0])
    tivorac.load_market(str(folder))
    day = pd.Timestamp("2024-01-10")
    assert np.isnan(daily_return_data.get_equity_daily_returns(["000001.XSHE"], [day]).iloc[0, 0])


def test_empty_optional_files_read_as_empty_tables(saved_small, tmp_path):
    folder = tmp_path / "market"
    shutil.copytree(saved_small, folder)
    for name in set(TABLES) - set(REQUIRED_TABLES):
        (folder / (name + ".csv")).write_bytes(b"")
    # without suspensions.csv the instruments with a suspended day have to go
    quotes = pd.read_csv(folder / "quotes.csv", dtype=str, keep_default_na=False)
    suspended = pd.read_csv(saved_small / "suspensions.csv")["order_book_id"]
    quotes[~quotes["order_book_id"].isin(suspended)].to_csv(folder / "quotes.csv", index=False)
    _drop_fund_quotes(folder)   # nor, without funds.csv, the funds' quotes
    market = tivorac.load_market(str(folder))
    for name in set(TABLES) - set(REQUIRED_TABLES):
        assert market.tables[name].empty, name
        if TABLES[name]:
            assert list(market.tables[name].columns) == TABLES[name], name


def test_the_generator_keeps_the_rules_that_load_market_applies():
    market = tivorac.current_market()
    check_tables(market.tables)
    # the same rules, on tables in memory
    tables = dict(market.tables)
    tables["quotes"] = pd.concat([tables["quotes"], tables["quotes"].iloc[[5]]], ignore_index=True)
    with pytest.raises(ValueError, match=r"table quotes: 2 rows repeat a key \(date, order_book_id\), "
                                         r"which must be unique: rows 5 and %d" % (len(tables["quotes"]) - 1)):
        check_tables(tables)
    tables = dict(market.tables, suspensions=market.tables["suspensions"].iloc[:0])
    with pytest.raises(ValueError, match="table quotes, row .*, column \"close\": 110001.XSHG has no close"):
        check_tables(tables)


# -- every table a report section reads comes back from disk -----------------------------

def _client_answers(market):
    """What the report's sections read: the market's tables and notes, and the answers of the
    data client and the market-data layer that the analyses call, for every id and day."""
    start, end = market.start, market.end
    t = market.tables
    stocks = list(t["instruments"].query("type == 'CS'")["order_book_id"])
    quoted = list(t["quotes"]["order_book_id"].unique())
    bonds = list(t["bonds"]["order_book_id"])
    days = tivorac.get_trading_dates(start, end)
    bank_days = tivorac.bond.get_trading_dates(start, end)
    out = {"notes": market.notes, "description": market.description,
           "days": (days, bank_days, tivorac.bond.get_previous_trading_date(start)),
           "records": (tivorac.instruments(list(t["instruments"]["order_book_id"])),
                       tivorac.fund.instruments(list(t["funds"]["order_book_id"])),
                       tivorac.bond.instruments(bonds),
                       tivorac.convertible.instruments(list(t["convertibles"]["order_book_id"])))}
    out.update({
        "tables": dict(market.tables), "instrument_rows": market.instrument_rows(),
        "prices": tivorac.get_price(quoted, start, end),
        "closes": tivorac.get_price(quoted, start, end, fields="close"),
        "returns": market.quote_matrix("return"),
        "yield_curve": tivorac.get_yield_curve(start, end),
        "basic_info": tivorac.bond.get_basic_info(bonds),
        "sectors": tivorac.bond.get_sector_classification(bonds),
        "valuation": tivorac.bond.get_valuation(bonds, start, end),
        "valuation_long": tivorac.bond.get_valuation(bonds, start, end, valuation_type="long"),
        "exposure": tivorac.bond.get_exposure(bonds, start, end),
        "initial_cash_flow": tivorac.bond.get_initial_cash_flow(bonds),
        "expected_cash_flow": tivorac.bond.get_expected_cash_flow(bonds),
        "prepayments": tivorac.bond.get_prepayment_info(bonds),
        "coupon_adjustments": tivorac.bond.get_basic_info_adjustment(bonds),
        "options": tivorac.bond.get_options(bonds),
        "index_valuation": tivorac.bond.get_index_valuation(list(t["indexes"]["order_book_id"]), start, end),
        "conversion_prices": tivorac.convertible.get_conversion_price(list(t["convertibles"]["order_book_id"])),
        "chinabond": bond_data.get_chinabond_valuation(bonds, ["ytm", "modified_duration", "dirty_price_eod",
                                                               "implied_credit_rate"], start, end),
        "treasury": bond_data.get_treasury_bond_yield(bank_days),
        "bank_days": calendar_data.get_bank_trading_dates(start, end),
    })
    for kind in ("yield_curve", "spot_rate_curve"):
        out["curves " + kind] = tivorac.bond.get_yield_curves(list(t["yield_curves"]["curve_name"].unique()), kind,
                                                              start, end)
    for rate in t["interbank_rates"]["rate_id"].unique():
        out["rate " + rate] = tivorac.bond.get_interbank_offered_rate(rate, start, end)
    for model in ("v1", "v2"):
        out["tiltmap " + model] = tivorac.get_tiltmap(stocks, start, end, model=model)
        out["factor returns " + model] = tivorac.get_factor_return(start, end, model=model)
    for index_id, kind in zip(t["indexes"]["order_book_id"], t["indexes"]["kind"]):
        weights = index_weight_data.get_stock_index_weight if kind == "stock" else index_weight_data.get_bond_index_weight
        out["weights " + index_id] = weights(index_id, days if kind == "stock" else bank_days)
        out["index kinds " + index_id] = (instruments_data.maybe_bond_index(index_id),
                                          instruments_data.maybe_stock_index(index_id))
    for standard in t["industries"]["standard"].unique():
        out["industries " + standard] = (industry_data.get_industry_list(standard),
                                         industry_data.get_stock_industry(stocks, days, standard))
    out["asset types"] = [instruments_data.get_asset_type(i) for i in quoted]
    out["daily returns"] = daily_return_data.get_daily_returns(quoted, bank_days)
    return out


def _assert_same(a, b, where):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b, check_exact=True, obj=where)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b, check_exact=True, obj=where)
    elif isinstance(a, dict):
        assert list(a) == list(b), where
        for key in a:
            _assert_same(a[key], b[key], "%s[%r]" % (where, key))
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b), where
        for k, (x, y) in enumerate(zip(a, b)):
            _assert_same(x, y, "%s[%d]" % (where, k))
    elif isinstance(a, tivorac.Instrument):
        assert vars(a).keys() == vars(b).keys(), where
        _assert_same(list(vars(a).values()), list(vars(b).values()), where)
    elif isinstance(a, float) and np.isnan(a):
        assert isinstance(b, float) and np.isnan(b), where
    else:
        assert a == b and all(isinstance(a, k) == isinstance(b, k) for k in (str, pd.Timestamp, bool)), where


def test_a_saved_market_serves_what_every_report_section_reads(tmp_path):
    generated = tivorac.current_market()
    expected = _client_answers(generated)
    tivorac.save_market(generated, str(tmp_path))
    loaded = tivorac.load_market(str(tmp_path))
    assert loaded is not generated
    _assert_same(expected, _client_answers(loaded), "answers")


# -- files that are no tables: one line each, never a wait without end ------------------

def _copy(saved_small, tmp_path):
    folder = tmp_path / "market"
    shutil.copytree(saved_small, folder)
    return folder


def _load_within(folder, seconds=30):
    """What ``load_market(folder)`` raises, failing when it does not finish in ``seconds``."""
    outcome = []

    def load():
        try:
            tivorac.load_market(str(folder))
            outcome.append(None)
        except Exception as exc:  # handed to the test
            outcome.append(exc)

    worker = threading.Thread(target=load, daemon=True)
    worker.start()
    worker.join(seconds)
    if worker.is_alive():
        for pipe in folder.iterdir():  # let a reader waiting on a named pipe go
            if stat.S_ISFIFO(pipe.lstat().st_mode):
                try:
                    os.close(os.open(pipe, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:
                    pass
        pytest.fail("load_market did not finish within %d s" % seconds)
    return outcome[0]


@pytest.mark.parametrize("name", ["bonds.csv", "quotes.csv", "notes.json", "DESCRIPTION.txt"])
def test_a_named_pipe_in_place_of_a_file_is_refused(saved_small, tmp_path, name):
    folder = _copy(saved_small, tmp_path)
    (folder / name).unlink()
    os.mkfifo(folder / name)
    error = _load_within(folder)
    assert isinstance(error, ValueError) and str(error) == "%s is a named pipe, not a regular file" % (folder / name)


def test_a_folder_in_place_of_a_table_is_refused(saved_small, tmp_path):
    folder = _copy(saved_small, tmp_path)
    (folder / "bonds.csv").unlink()
    (folder / "bonds.csv").mkdir()
    with pytest.raises(ValueError, match="bonds.csv is a folder, not a regular file$"):
        tivorac.load_market(str(folder))


def _put(folder, table, line, column, cell):
    """Write ``cell`` (a text, control characters and all) into ``column`` of ``line``."""
    rows = market_rows(folder, table)
    rows[line - 1][rows[0].index(column)] = cell
    with open(folder / (table + ".csv"), "w", encoding="utf-8", newline="") as fh:
        csv.writer(fh, lineterminator="\n").writerows(rows)


@pytest.mark.parametrize("table, line, column, cell, char", [
    ("quotes", 5, "close", "1\x000.736", "0000"),     # the CSV reader would read 1.0
    ("quotes", 7, "order_book_id", "000001.XSHE\x01", "0001"),
    ("index_weights", 2, "weight", "0.01\x7f", "007F"),
    ("bonds", 3, "symbol", "债\x0b券", "000B"),
    ("calendar", 1, "bank", "bank\x00", "0000"),      # in the header
])
def test_a_control_character_in_a_cell_is_refused_naming_line_and_column(saved_small, tmp_path, table, line,
                                                                          column, cell, char):
    folder = _copy(saved_small, tmp_path)
    _put(folder, table, line, column, cell)
    with pytest.raises(ValueError) as info:
        tivorac.load_market(str(folder))
    where = '"%s"' % column if line > 1 else "%d" % (market_rows(saved_small, table)[0].index(column) + 1)
    assert str(info.value) == ("%s, line %d, column %s: the cell holds the control character U+%s, which no cell "
                               "may hold" % (folder / (table + ".csv"), line, where, char))


@pytest.mark.parametrize("broken", ["listdir", "access"])
def test_a_folder_that_cannot_be_read_says_so(saved_small, tmp_path, monkeypatch, broken):
    # The tests may run as root, for whom no permission bit fails: the refusal is simulated.
    folder = str(_copy(saved_small, tmp_path))
    if broken == "listdir":
        refuse_listing(monkeypatch, folder)
    else:
        real = os.access
        monkeypatch.setattr(os, "access", lambda path, mode, **kw: os.fspath(path) != folder and real(path, mode))
    with pytest.raises(PermissionError) as info:
        tivorac.load_market(folder)
    assert str(info.value) == "market folder %s cannot be read: permission denied" % folder


def test_a_table_file_that_cannot_be_read_says_so(saved_small, tmp_path, monkeypatch):
    folder = _copy(saved_small, tmp_path)
    locked = str(folder / "bonds.csv")
    real = os.access
    monkeypatch.setattr(os, "access", lambda path, mode, **kw: os.fspath(path) != locked and real(path, mode))
    with pytest.raises(PermissionError, match="^%s cannot be read: permission denied$" % re.escape(locked)):
        tivorac.load_market(str(folder))


@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits do not stop root")
def test_a_folder_without_permissions_says_so(saved_small, tmp_path):
    folder = _copy(saved_small, tmp_path)
    folder.chmod(0)
    try:
        with pytest.raises(PermissionError, match="cannot be read"):
            tivorac.load_market(str(folder))
    finally:
        folder.chmod(0o755)


@pytest.mark.parametrize("text, expected", [
    ("[" * 100000 + "]" * 100000, "nests its values more than 32 levels deep"),
    ('{"a": %s}' % ("[" * 40 + "]" * 40), "nests its values more than 32 levels deep"),
    ('{"a": "%s"}' % ("x" * (1 << 20)), "takes 1048585 bytes; the notes of a market take at most 1048576"),
])
def test_notes_too_deep_or_too_large_are_refused_in_one_line(saved_small, tmp_path, text, expected):
    folder = _copy(saved_small, tmp_path)
    (folder / "notes.json").write_text(text)
    with pytest.raises(ValueError) as info:
        tivorac.load_market(str(folder))
    assert str(info.value) == "%s %s" % (folder / "notes.json", expected)
    assert info.value.__context__ is None or info.value.__suppress_context__


def test_a_refusal_of_repeated_keys_lists_a_few_lines_and_counts_the_others(saved_small, tmp_path):
    folder = _copy(saved_small, tmp_path)
    rows = market_rows(folder, "quotes")
    write_market_rows(folder, "quotes", rows + rows[1:3] * 800)   # rows 2 and 3 801 times each
    with pytest.raises(ValueError) as info:
        tivorac.load_market(str(folder))
    message = str(info.value)
    assert "1602 rows repeat a key" in message and len(message) < 400, message
    first = len(rows) + 1
    assert ("lines 2, %d, %d and 798 more (%s)" % (first, first + 2, ", ".join(rows[1][:2]))) in message, message
