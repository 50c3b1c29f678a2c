"""Typed calls of one entry of each analysis family, as a user's checked code makes them.

tests/test_stubs.py runs mypy (strict) over this file against the installed stubs: it must
pass with no error. Every call takes and returns what the stubs declare, and every result
is read through its declared layout (a key a layout lacks, or a value of another type, is
an error), so a stub that lost its types, or a layout that no longer matches, fails here.
"""
from __future__ import annotations  # pd.Series[float][float] is for the checker: pandas 1.5 has no Series[...]

from typing import TYPE_CHECKING, List, Optional, Tuple

import pandas as pd

from corvane.analysis.benchmark import get_benchmark_daily_return
from corvane.analysis.bond_factor.attribution import CashFlowBuilder, multiperiod_bond_factor_attribution
from corvane.analysis.bond_factor.convertible import calc_convertible_attribution_terms
from corvane.analysis.bookyield import BookYield
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.classification import classify_by_industry
from corvane.analysis.gainsplit import gainsplit_by_category_of_assets
from corvane.analysis.gradeorder import credit_sector_score
from corvane.analysis.hedging.hedging import get_daily_hedging_attribution
from corvane.analysis.hedging.lookthru import equity_lookthru
from corvane.analysis.linking import linking_coef
from corvane.analysis.sectorsplit import calc_sectorsplit_attribution
from corvane.analysis.stock_factor.loadwise import loadwise_attribution
from corvane.analysis.stock_factor.risk import get_risk_free_rate
from corvane.analysis.yieldpath.yieldpath import (calc_portfolio_attribution_terms, daily_yieldpath_attribution,
                                                  multiperiod_yieldpath_attribution)

if TYPE_CHECKING:  # the layouts are for type checkers; at run time they exist once a module is loaded
    from corvane.analysis._typing import BenchmarkInfo, SplitNode

INDEX: BenchmarkInfo = {"type": "index", "detail": "000300.XSHG"}


def linked_return(returns: pd.Series[float], zeros: pd.Series[float]) -> float:
    return float((returns * linking_coef(returns, zeros)).sum())


def allocation_by_sector(p_weights: pd.DataFrame, p_returns: pd.DataFrame, b_weights: pd.DataFrame,
                         b_returns: pd.DataFrame, p_link: pd.Series[float],
                         b_link: pd.Series[float]) -> pd.Series[float]:
    allocation, selection, weights = calc_sectorsplit_attribution(p_weights, p_returns, b_weights, b_returns,
                                                                  p_link, b_link)
    return allocation + selection


def benchmark_returns(dates: pd.DatetimeIndex) -> Tuple[pd.Series[float], pd.Series[float]]:
    cash = get_benchmark_daily_return("cash", 0.0001, dates)
    mixed = get_benchmark_daily_return("mixed_index", {"000300.XSHG": 0.6, "000905.XSHG": 0.4}, dates)
    return cash, mixed


def portfolio(weights: pd.Series[float], leverage: float) -> pd.DatetimeIndex:
    book = BookYield(weights, INDEX, leverage_ratio=leverage)
    return book.dates


def industry_frames(weights: pd.Series[float], returns: pd.Series[float], dates: pd.DatetimeIndex) -> List[str]:
    class_weights, class_returns = classify_by_industry(weights, returns, dates, "citcs")
    return [str(label) for label in class_weights.columns]


def leaves(node: SplitNode) -> List[str]:
    children = node["children"]
    if children is None:
        return [node["factor"]]
    return [label for child in children for label in leaves(child)]


def decomposition(book: BookYield) -> List[str]:
    tree = gainsplit_by_category_of_assets(book.shifted_asset_weight, book.asset_holding_return, "index",
                                           "000300.XSHG", book.benchmark_daily_return, book.benchmark_daily_return,
                                           book.dates, leverage_ratio=None)
    return leaves(tree[0])


def brinson_report(weights: pd.Series[float]) -> List[Tuple[str, float, Optional[float]]]:
    result = brinson_analysis(weights, None, INDEX, standard="sws")
    records = sorted(result["attribution"]["brinson"], key=lambda r: credit_sector_score(r["industry"]), reverse=True)
    rows: List[Tuple[str, float, Optional[float]]] = [(r["industry"], r["active_return"], None)
                                                      for r in records]
    rows += [(p["date"], p["portfolio"], p["benchmark"]) for p in result["excel_report"]["income_trends"]]
    return rows + [(node["factor"], node["value"], None) for node in result["gainsplits"]]


def stock_factor(p_tiltmap: pd.DataFrame, b_tiltmap: pd.DataFrame, p_stock: pd.Series[float], b_stock: pd.Series[float],
                 p_total: pd.Series[float], b_total: pd.Series[float]) -> pd.Series[float]:
    result = loadwise_attribution(p_tiltmap, b_tiltmap, p_stock, b_stock, p_total, b_total, model="v2")
    rate = get_risk_free_rate("2024-01-02", pd.Timestamp("2024-03-29"))
    return result["active_return"] - rate


def hedging(weights: pd.Series[float], returns: pd.Series[float], prices: pd.DataFrame,
            holding: pd.Series[float]) -> pd.DataFrame:
    table = get_daily_hedging_attribution(weights, returns, prices, holding, {"IF2403": "000300.XSHG"}, True)
    looked_through = equity_lookthru(weights, {"510300.XSHG": "000300.XSHG"})
    return table if looked_through is None else table.assign(stocks=looked_through.sum())


def yield_curve(p_weights: pd.DataFrame, b_weights: pd.DataFrame, p_return: pd.Series[float],
                b_return: pd.Series[float]) -> pd.DataFrame:
    p_terms, p_sectors = calc_portfolio_attribution_terms(p_weights)
    b_terms, b_sectors = calc_portfolio_attribution_terms(b_weights)
    daily = daily_yieldpath_attribution(p_return, p_terms, b_return, b_terms)
    overall, spread = multiperiod_yieldpath_attribution(p_return, b_return, daily, p_sectors, b_sectors)
    return pd.concat([overall, spread["sector"], p_sectors["sector_weight"]])


def bond_factor(weights: pd.Series[float], returns: pd.Series[float]) -> List[Tuple[str, Optional[float]]]:
    result = multiperiod_bond_factor_attribution(weights, returns, "CBA00101.INDX", leverage_ratio=1.5)
    rows = [(node["factor"], node["portfolio"]) for node in result["bond_factor_attribution"]]
    for node in result["spread_return_attribution"]["sector_credit"]:
        rows += [(child["classification"], child["selection_return"]) for child in node.get("children", [])]
    rows += list(result["krd_attribution"]["krd_duration"].items())
    return rows


def cash_flows(bonds: List[str], infos: pd.DataFrame, valuations: pd.DataFrame,
               days: pd.DatetimeIndex) -> List[Tuple[str, bool]]:
    builder = CashFlowBuilder(bonds, infos, valuations, days)
    return [(bond, regular) for bond, (schedule, regular) in builder.get_cash_flow_at(days[0]).items()]


def convertible(bonds: List[str], day: pd.Timestamp) -> pd.Series[float]:
    terms, previous_closes = calc_convertible_attribution_terms(bonds, day)
    return terms["premium_return"] * previous_closes
