"""A lean pandas formulation of the Brinson analysis road, for the benchmarks.

The same steps as the system's own modules (virtual holdings, the portfolio performance
object, stock industry classing, benchmark weights and index holding return, linking, the
industry records, the return decomposition by asset category and the income trends),
written as a pandas expert would: whole-table operations, one positional look-up or
reindex per table, group-bys on index levels; no row-wise `.loc` and no Python loop over
rows. It covers what the benchmarks exercise: an index benchmark, no leverage, no special
assets, a stock industry standard whose first analysed date is an exchange trading day.

It makes the same calls of the stand-ins (data client, market-data layer, calendar
utility) and of the outside Brinson core and index-industry service as the system does,
so that their time can be taken apart and is equal on both sides.
"""
import functools
import os
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(__file__))

import tivorac  # noqa: E402
from corvane.analysis.context import analysis_context  # noqa: E402
from corvane.marketdata import calendar_data, daily_return_data, index_weight_data, industry_data  # noqa: E402
from corvane.marketdata import instruments_data  # noqa: E402
from corvane.namesets import AssetType, BenchmarkType  # noqa: E402
from corvane.utils import pandas_util  # noqa: E402

from _pandas import stacked  # noqa: E402
from bench_bookyield import pandas_virtual_holding  # noqa: E402
from bench_primitives import pandas_linking_coef, score_py  # noqa: E402

OTHER = "其他"
CASH_LABEL = AssetType.chinese(AssetType.CASH)
sector_score = functools.lru_cache(maxsize=128)(score_py)


# ------------------------------------------------------------------ portfolio object

class LeanBook:
    """The members of the portfolio performance object that the Brinson road reads."""

    def __init__(self, daily_weights, benchmark_info):
        holdings = pandas_virtual_holding(daily_weights)
        self.weight, self.ret = holdings["weight"], holdings["return"]
        daily = (self.weight * self.ret).groupby(level="date").sum()
        trading = pd.DatetimeIndex(pd.to_datetime(tivorac.get_trading_dates(daily.index[0], daily.index[-1])))
        self.daily_return = daily.reindex(trading, fill_value=0.0)
        self.dates = self.daily_return.index.rename("date")
        self.benchmark_type, self.benchmark_detail = benchmark_info["type"], benchmark_info["detail"]
        self.benchmark_daily_return = index_returns(self.benchmark_detail, self.dates)


def index_returns(index_id, dates):
    if instruments_data.maybe_bond_index(index_id):
        raise NotImplementedError("the lean formulation covers stock indexes only")
    getter = daily_return_data.get_bond_daily_returns if instruments_data.maybe_bond(index_id) \
        else daily_return_data.get_equity_daily_returns
    return getter([index_id], dates)[index_id].rename("return")


# ------------------------------------------------------------------ classing

def class_frames(weights, returns, keys, dates):
    """Summed weights and weight-averaged returns per (date, key), as date x key frames."""
    w = weights.groupby(keys, sort=False).sum().unstack()
    s = (weights * returns).groupby(keys, sort=False).sum().unstack()
    return w, s / w


def stock_industry(weights, returns, dates, standard):
    """Stock industry classing: memberships x weights summed per date, cash, then the others."""
    types = weights.index.get_level_values("asset_type")
    stock = types == AssetType.STOCK
    sw = weights[stock].droplevel("asset_type")
    sr = returns[stock].droplevel("asset_type")
    if not calendar_data.is_exchange_trading_date(dates[0]):
        raise NotImplementedError("the lean formulation covers exchange trading days only")
    stocks = list(sw.index.get_level_values("order_book_id").unique())
    answer = industry_data.get_stock_industry(stocks, dates, standard)
    exposure = answer.reindex(sw.index).groupby(level="order_book_id").ffill()
    w = exposure.mul(sw, axis=0).groupby(level="date").sum()
    s = exposure.mul(sw * sr, axis=0).groupby(level="date").sum()
    w, r = w.reindex(dates), (s / w).reindex(dates)
    w.columns.name = r.columns.name = answer.columns.name
    cash = types == AssetType.CASH
    if cash.any():
        cw = weights[cash].groupby(level="date").sum()
        w[CASH_LABEL], r[CASH_LABEL] = cw, (weights[cash] * returns[cash]).groupby(level="date").sum() / cw
    others = ~stock & ~cash
    if others.any():
        ow = weights[others].groupby(level="date").sum()
        os_ = (weights[others] * returns[others]).groupby(level="date").sum()
        if OTHER in w.columns:
            mw = w[OTHER].add(ow, fill_value=0.0)
            ms = (w[OTHER] * r[OTHER]).add(os_, fill_value=0.0)
            w[OTHER], r[OTHER] = mw, ms / mw
        else:
            w[OTHER], r[OTHER] = ow, os_ / ow
    return w.sort_index().fillna(0.0), r.sort_index().fillna(0.0)


def classify_by_industry(weights, returns, dates, standard):
    return stock_industry(weights, returns, dates, standard)


def classify_by_asset_type(weights, returns, dates):
    """Class frames by the Chinese asset-type label, labels in order of first appearance."""
    types = weights.index.get_level_values("asset_type")
    label_of = {t: AssetType.chinese(t) for t in types.unique()}
    labels = types.map(label_of)
    w, r = class_frames(weights, returns, [weights.index.get_level_values("date"), labels], dates)
    order = list(dict.fromkeys(label_of.values()))
    w, r = w[order], r[order]
    for frame in (w, r):
        frame.index.name, frame.columns.name = "date", "industry"
    return w.reindex(dates).fillna(0.0), r.reindex(dates).fillna(0.0)


# ------------------------------------------------------------------ benchmark

def get_benchmark_weights(benchmark_type, index_id, dates):
    if instruments_data.maybe_bond_index(index_id):
        raise NotImplementedError("the lean formulation covers stock indexes only")
    table = index_weight_data.get_stock_index_weight(index_id, dates)
    weights = stacked(table)
    weights.index = pandas_util.append_level_in_multi_index(weights.index, "asset_type", AssetType.STOCK)
    return weights.rename("weight")


def index_holding_return(index_id, dates):
    if instruments_data.maybe_bond_index(index_id):
        raise NotImplementedError("the lean formulation covers stock indexes only")
    weights = index_weight_data.get_stock_index_weight(index_id, pandas_util.shift1_by_trading_date(dates, right=False))
    returns = daily_return_data.get_equity_daily_returns(list(weights.columns), dates)
    weights.index = dates
    return (weights * returns).sum(axis=1).rename("return")


def benchmark_category_frames(index_id, dates):
    labels = list(dict.fromkeys(AssetType.chinese(t) for t in AssetType.members() if t != AssetType.BOND))
    weights = pd.DataFrame(0.0, index=dates, columns=labels)
    returns = pd.DataFrame(0.0, index=dates, columns=labels)
    label = AssetType.chinese(AssetType.BOND if instruments_data.maybe_bond_index(index_id) else AssetType.STOCK)
    weights[label] = 1.0
    returns[label] = index_holding_return(index_id, dates)
    return weights, returns


# ------------------------------------------------------------------ return decomposition

def linking(daily):
    return pandas_linking_coef(daily, pd.Series(0.0, index=daily.index))


def linked(values, coefficients):
    return float((values * coefficients.reindex(values.index)).sum(skipna=False))


def node(factor, value, children=None):
    return {"factor": factor, "value": value, "children": children}


def gainsplit(book):
    pw, pr = classify_by_asset_type(book.weight, book.ret, book.dates)
    bw, br = benchmark_category_frames(book.benchmark_detail, book.dates)
    labels = pw.columns.union(bw.columns)
    dates = pw.index.union(bw.index)
    pw, bw = (f.reindex(index=dates, columns=labels).ffill().fillna(0.0) for f in (pw, bw))
    pr, br = (f.reindex(index=dates, columns=labels, fill_value=0.0) for f in (pr, br))
    p_daily, b_daily = book.daily_return, book.benchmark_daily_return
    kp, kb = linking(p_daily), linking(b_daily)
    p_hold, b_hold = (pw * pr).sum(axis=1), (bw * br).sum(axis=1)
    b_linked = br.mul(kb, axis=0)
    allocation = ((pw - bw) * b_linked).sum()
    selection = (pw * (pr.mul(kp, axis=0) - b_linked)).sum()
    p_return, b_return = linked(p_daily, kp), linked(b_daily, kb)
    b_holding = linked(b_hold, kb)
    trading = p_daily.reindex(p_daily.index.union(p_hold.index)) - p_hold
    active = [node(c + "收益", a + s, [node(c + "配置收益", a), node(c + "选择收益", s)])
              for c, a, s in zip(labels, allocation.to_numpy().tolist(), selection.to_numpy().tolist())]
    return [node("总收益", p_return, [
        node("交易收益", linked(trading, kp)),
        node("杠杆收益", linked(p_daily * 0.0, kp)),
        node("持仓收益", linked(p_hold, kp), [
            node("超额收益", sum(n["value"] for n in active), active),
            node("基准持仓收益", b_holding, [node("基准收益", b_return), node("穿透效应", b_holding - b_return)]),
        ]),
    ])]


# ------------------------------------------------------------------ Brinson

FIELDS = {"allocation": "allocation_return", "selection": "selection_return", "p_industry_weight": "portfolio_weight",
          "b_industry_weight": "benchmark_weight", "allocation_risk": "allocation_risk",
          "selection_risk": "selection_risk"}


def records(result):
    industries = result["allocation"].index
    table = pd.DataFrame({field: result[key].reindex(industries) for key, field in FIELDS.items()})
    table["active_return"] = table["allocation_return"] + table["selection_return"]
    table.index.name = "industry"
    table["score"] = [sector_score(i) for i in industries]
    table = table.sort_values("score", ascending=False, kind="stable").drop(columns="score")
    return table.reset_index().to_dict("records")


def income_trends(book):
    p_cum = (1 + book.daily_return).cumprod() - 1
    b_cum = (1 + book.benchmark_daily_return).cumprod() - 1
    invested = book.weight[book.weight.index.get_level_values("asset_type") != AssetType.CASH]
    frame = pd.DataFrame({"date": book.dates.strftime("%Y-%m-%d"),
                          "weight": invested.groupby(level="date").sum().reindex(book.dates).to_numpy(),
                          "portfolio": p_cum.to_numpy(),
                          "benchmark": b_cum.reindex(book.dates).to_numpy()})
    return frame.astype(object).where(frame.notna(), None).to_dict("records")


def brinson_analysis(daily_weights, benchmark_info, standard, service, brinson_attribution):
    """The Brinson result dictionary; `service` and `brinson_attribution` are the outside
    index-industry service and Brinson core (the same functions the system calls)."""
    with analysis_context.do(4, name="bond_factor_analysis"):
        book = analysis_context.get_data("bookyield")
        if book is None:
            book = LeanBook(daily_weights, benchmark_info)
            analysis_context.set_data("bookyield", book)
        p_w, p_r = classify_by_industry(book.weight, book.ret, book.dates, standard)
        b_w, b_r = service(book.benchmark_detail, book.dates, standard)
        analysis_context.report_progress("BRINSON ANALYSIS")
        result = brinson_attribution(p_w, p_r, b_w, b_r, portfolio_linking=linking(book.daily_return),
                                     benchmark_linking=linking(book.benchmark_daily_return))
        analysis_context.report_progress("大类资产收益拆解")
        split = gainsplit(book)
        analysis_context.set_data("gainsplit", split)
        return {"gainsplits": split, "attribution": {"brinson": records(result)},
                "excel_report": {"income_trends": income_trends(book)}}


def assert_same_result(native, lean, rtol=1e-9, atol=1e-12):
    """The two result dictionaries hold the same keys, labels and (to rounding) numbers."""
    def same(a, b, path):
        if isinstance(a, dict):
            assert isinstance(b, dict) and list(a) == list(b), path
            for key in a:
                same(a[key], b[key], path + "/" + str(key))
        elif isinstance(a, list):
            assert isinstance(b, list) and len(a) == len(b), path
            for i, (x, y) in enumerate(zip(a, b)):
                same(x, y, "%s[%d]" % (path, i))
        elif isinstance(a, float) or isinstance(b, float):
            assert a is not None and b is not None and np.isclose(a, b, rtol=rtol, atol=atol, equal_nan=True), \
                (path, a, b)
        else:
            assert a == b, (path, a, b)
    same(native, lean, "")
