"""Misuses a caller makes from Python, each refused before any work with the argument named.

``MISUSES`` is the table: (what the caller did, callable, arguments, exception class, a text the
one-line message holds). The crash test runs every row as a case that must raise so;
tests/test_input_checks.py also requires each message to be one line naming the argument.
"""
import pandas as pd

from corvane.analysis.bond_factor.attribution import multiperiod_bond_factor_attribution
from corvane.analysis.bond_factor.convertible import calc_convertible_attribution_terms
from corvane.analysis.bookyield import BookYield
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.hedging.lookthru import equity_lookthru, get_derivatives_underlying_index
from corvane.analysis.stock_factor.tiltmap import factor_equity_daily_attribution
from corvane.analysis.yieldpath.yieldpath import calc_portfolio_attribution_terms

from helpers import INDEX_BENCHMARK, T, bank_days, exchange_days, held_every_day

from . import Case

PERCENT = "has weights adding up to 100 on 2024-01-03: weights are fractions of the holding (1 = 100%), not percent"


def _misuses():
    days = exchange_days("2024-01-03", "2024-01-05")
    weights = held_every_day(days, [("000001.XSHE", "stock", 0.4), ("600000.XSHG", "stock", 0.6)])
    stocks = weights.droplevel("asset_type")
    no_returns = pd.Series([], dtype="float64", index=pd.DatetimeIndex([]))
    bank = bank_days("2024-01-03", "2024-01-05")
    bond_table = pd.DataFrame({"240005.IB": 0.5, "240006.IB": 0.5}, index=bank)
    long_table = bond_table.stack().rename_axis(["date", "order_book_id"]).to_frame("weight")
    bonds = pd.Series(50.0, index=pd.MultiIndex.from_product([["240005.IB", "240006.IB"], bank],
                                                             names=["order_book_id", "date"]))
    bond_returns = pd.Series(0.001, index=bank)
    levels = "must be indexed by the levels ('date', 'order_book_id', 'asset_type')"
    return [
        # equity look-through
        ("the map as a list", equity_lookthru, (weights, [("IF2401", "000300.XSHG")]),
         TypeError, "Argument 'underlying_map' must be a dict from held id to index id, got list"),
        ("weights without asset_type", equity_lookthru, (stocks, {}),
         ValueError, "Argument 'weights' %s, got ('date', 'order_book_id') (no level asset_type)" % levels),
        ("weights in percent", equity_lookthru, (weights * 100, {}), ValueError, "Argument 'weights' " + PERCENT),
        ("one id as a text", get_derivatives_underlying_index, ("IF2401",),
         TypeError, "Argument 'order_book_ids' must be a list of ids, got one id as a text 'IF2401'"),
        # yield-curve terms
        ("a long (date, id) table", calc_portfolio_attribution_terms, (long_table,),
         ValueError, "Argument 'portfolio_weight' must be a table of dates (rows) by bond ids (columns), "
                     "got rows on the levels ('date', 'order_book_id')"),
        ("an empty table", calc_portfolio_attribution_terms, (bond_table.iloc[:0],),
         IndexError, "Argument 'portfolio_weight' is empty"),
        ("weights in percent", calc_portfolio_attribution_terms, (bond_table * 100,),
         ValueError, "Argument 'portfolio_weight' " + PERCENT),
        # convertible terms
        ("one id as a text", calc_convertible_attribution_terms, ("113001.XSHG", T("2024-03-01")),
         TypeError, "Argument 'previous_convertible_list' must be a list of ids, got one id as a text"),
        ("a Saturday", calc_convertible_attribution_terms, (["113001.XSHG"], T("2024-02-24")),
         KeyError, "Argument 'date' (2024-02-24) is not a trading day"),
        # Brinson and the portfolio object under it
        ("empty daily_returns", brinson_analysis, (weights, no_returns, INDEX_BENCHMARK),
         ValueError, "Argument 'daily_returns' is empty"),
        ("weights in percent", brinson_analysis, (weights * 100, None, INDEX_BENCHMARK),
         ValueError, "Argument 'daily_weights' " + PERCENT),
        ("empty daily_returns", BookYield, (weights, INDEX_BENCHMARK, no_returns),
         ValueError, "Argument 'daily_returns' is empty"),
        ("weights in percent", BookYield, (weights * 100, INDEX_BENCHMARK),
         ValueError, "Argument 'daily_weights' " + PERCENT),
        # bond factor
        ("empty daily_returns", multiperiod_bond_factor_attribution, (None, no_returns, None),
         IndexError, "Argument 'daily_returns' is empty"),
        ("weights in percent", multiperiod_bond_factor_attribution, (bonds, bond_returns, None),
         ValueError, "Argument 'daily_weights' " + PERCENT),
        # stock factor exposure
        ("weights without the order_book_id level", factor_equity_daily_attribution,
         (stocks.droplevel("order_book_id"), stocks, days, "v1"),
         ValueError, "Argument 'stock_weights' must be indexed by two levels, the date and then the stock id, "
                     "got 1 level(s) ('date',)"),
        ("returns without the order_book_id level", factor_equity_daily_attribution,
         (stocks, stocks.droplevel("order_book_id"), days, "v1"),
         ValueError, "Argument 'stock_returns' must be indexed by two levels"),
        ("model=1", factor_equity_daily_attribution, (stocks, stocks, days, 1),
         ValueError, "Argument 'model' must be one of 'v1', 'v2', got 1"),
        ("no dates", factor_equity_daily_attribution, (stocks, stocks, days[:0], "v1"),
         IndexError, "Argument 'dates' is empty"),
        ("an empty holding", factor_equity_daily_attribution, (stocks.iloc[:0], stocks.iloc[:0], days, "v1"),
         ValueError, "Argument 'stock_weights' is empty"),
        ("weights in percent", factor_equity_daily_attribution, (stocks * 100, stocks, days, "v1"),
         ValueError, "Argument 'stock_weights' " + PERCENT),
    ]


MISUSES = _misuses()


def cases(rng):
    for label, func, args, kind, text in MISUSES:
        yield Case("%s: %s" % (func.__name__, label), func, args, raises=(kind, text))
