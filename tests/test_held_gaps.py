"""A held id the market has no data for earns nothing (the analyses' rule, kept), and the gap is
said: one warning on the package logger per id, naming it and the days, which the report lists
under "Data gaps"."""
import csv
import logging
import os
import re
import shutil
import sys

import pandas as pd
import pytest

import tivorac
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.context import analysis_context

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")
sys.path.insert(0, EXAMPLES)

import report  # noqa: E402
from sections.common import sample_portfolio  # noqa: E402

BENCHMARK = {"type": "index", "detail": "000300.XSHG"}


def _weights(ids, start="2024-01-02", end="2024-02-29", asset_type="stock"):
    days = pd.DatetimeIndex(tivorac.get_trading_dates(start, end), name="date")
    index = pd.MultiIndex.from_product([days, ids, [asset_type]], names=["date", "order_book_id", "asset_type"])
    return pd.Series(1.0 / len(ids), index=index, name="weight")


def _gaps(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "corvane" and r.levelno == logging.WARNING
            and r.getMessage().startswith("held ")]


def test_a_mistyped_id_beside_a_known_one_is_named_with_its_days(caplog):
    tivorac.use_sample_market("small")
    caplog.set_level(logging.WARNING, logger="corvane")
    brinson_analysis(_weights(["000001.XSHE", "000002.XSHX"]), None, BENCHMARK)
    assert _gaps(caplog) == ["held id 000002.XSHX is not an instrument of the market: held at 37 closes from "
                             "2024-01-02 to 2024-02-29, it earns nothing"]


def test_quotes_that_stop_while_held_are_named_and_the_results_do_not_change(caplog):
    market = tivorac.use_sample_market("small")
    weights = _weights(["000001.XSHE", "000002.XSHE"])
    expected = brinson_analysis(weights, None, BENCHMARK)
    assert _gaps(caplog) == []
    # the same market but 000002.XSHE's quotes stop on 2024-02-01, its returns after it read as none
    tables = dict(market.tables)
    quotes = tables["quotes"]
    cut = (quotes["order_book_id"] == "000002.XSHE") & (quotes["date"] > "2024-02-01")
    tables["quotes"] = quotes[~cut].reset_index(drop=True)
    tivorac.use_market(tivorac.Market(tables))
    analysis_context.reset()
    caplog.set_level(logging.WARNING, logger="corvane")
    stopped = brinson_analysis(weights, None, BENCHMARK)
    assert _gaps(caplog) == ["held id 000002.XSHE has no quote after 2024-02-01, though still held: held at 15 "
                             "closes from 2024-02-01 to 2024-02-29, it earns nothing"]
    # the warning changes nothing: the holding earns what the analyses give it, 0 after the stop
    assert stopped["attribution"]["brinson"] != expected["attribution"]["brinson"]
    tivorac.use_market(tivorac.Market(dict(market.tables, quotes=quotes.assign(
        **{"return": quotes["return"].where(~cut, 0.0)}))))
    analysis_context.reset()
    pd.testing.assert_frame_equal(pd.DataFrame(stopped["attribution"]["brinson"]),
                                  pd.DataFrame(brinson_analysis(weights, None, BENCHMARK)["attribution"]["brinson"]))


def test_an_unknown_bond_in_the_bond_factor_attribution_is_named(caplog):
    from corvane.analysis.bond_factor.attribution import multiperiod_bond_factor_attribution

    market = tivorac.use_sample_market("small")
    bond = market.tables["bonds"]["order_book_id"].iloc[0]
    days = pd.DatetimeIndex(tivorac.bond.get_trading_dates("2024-01-02", "2024-01-31"), name="date")
    index = pd.MultiIndex.from_product([[bond, "999999.IB"], days], names=["order_book_id", "date"])
    weights = pd.Series(0.5, index=index, name="weight")
    returns = pd.Series(0.0, index=days[1:])
    caplog.set_level(logging.WARNING, logger="corvane")
    multiperiod_bond_factor_attribution(weights, returns, "CBA00101.INDX")
    assert ["held id 999999.IB is not a bond of the market: held at %d closes from 2024-01-02 to 2024-01-31, "
            "it earns nothing" % len(days)] == _gaps(caplog)


def test_a_market_data_layer_without_the_warnings_runs_the_analyses_as_before(caplog, monkeypatch):
    # The warnings are a service of the market-data layer; a host whose layer lacks it runs as
    # it did before they were added.
    tivorac.use_sample_market("small")
    weights = _weights(["000001.XSHE", "000002.XSHX"])
    expected = brinson_analysis(weights, None, BENCHMARK)
    monkeypatch.setitem(sys.modules, "corvane.marketdata.holding_gaps", None)
    analysis_context.reset()
    caplog.clear()
    caplog.set_level(logging.WARNING, logger="corvane")
    got = brinson_analysis(weights, None, BENCHMARK)
    assert _gaps(caplog) == []
    pd.testing.assert_frame_equal(pd.DataFrame(got["attribution"]["brinson"]),
                                  pd.DataFrame(expected["attribution"]["brinson"]))


def test_the_report_lists_a_held_stock_whose_quotes_stop_under_data_gaps(tmp_path, monkeypatch, capsys):
    market = tivorac.use_sample_market("small")
    stock = sample_portfolio().xs("stock", level="asset_type").index.get_level_values("order_book_id")[0]
    folder = tmp_path / "market"
    tivorac.save_market(market, str(folder))
    with open(folder / "quotes.csv", encoding="utf-8", newline="") as fh:
        rows = list(csv.reader(fh))
    rows = [r for r in rows if not (r[1] == stock and r[0] > "2024-03-01")]
    with open(folder / "quotes.csv", "w", encoding="utf-8", newline="") as fh:
        csv.writer(fh, lineterminator="\n").writerows(rows)
    monkeypatch.setattr(report, "can_run_beside", lambda: False)
    assert report.main(["--market", str(folder), "--only", "brinson"]) == 0
    out = capsys.readouterr().out
    gaps = out[out.index("Data gaps"):out.index("\nChecks")]
    assert re.search(r"- Held id %s has no quote after 2024-03-01, though still held: held at \d+ closes from "
                     r"2024-03-01 to 2024-04-02, it earns nothing. Met by: Brinson" % re.escape(stock),
                     " ".join(gaps.split())), gaps
