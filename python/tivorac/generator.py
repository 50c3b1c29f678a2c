"""Deterministic generator of the synthetic sample market.

``generate_market(size="small" | "realistic", seed=20240101)`` builds every table of the
layout described in ``market.py`` and ``MARKET_LAYOUT.md`` from one ``numpy`` random
generator with a fixed seed; no network, no files.  The same size and seed always give the
same tables.

Sizes
-----
``small``       2023-12-25 .. 2024-04-03, 66 exchange days; 24 A-share stocks, 2 HK stocks,
                18 bonds, 6 convertibles, futures, options, funds.  For unit tests.
``realistic``   2022-12-26 .. 2024-01-05, 251 exchange days; 310 stocks (a 300-constituent
                index), 100 bonds.  For examples and benchmarks (a few seconds to build).

How the numbers hang together
-----------------------------
* Stock returns come from the factor model: the style exposures of day t-1 (an AR(1) path
  per stock), the stock's level-1 "sws" industry and the country factor times the factor
  returns of day t, plus a specific return.  ``close`` compounds ``return``.
* Index weights drift with their constituents' returns and are reset to new targets on the
  first trading day of each month; an index's own daily return (``quotes``) and a bond
  index's ``price_eod`` compound the previous day's weights times the constituents' returns,
  so an index's return equals its holding return and ``last / base - 1`` of ``price_eod``
  is the compounded return over a span.
* Bonds are priced from their cash-flow schedules at their yield: the valuation curve of
  their sector and implied rating at their time to maturity plus a small bond-specific
  deviation; the valuation curves are the treasury curve plus a spread.  A bond's daily
  return is (dirty price + payments since the previous bank day) / previous dirty price - 1.
* Key-rate durations add up to the modified duration.
* A bond's term at issue is one its sector issues (``BOND_SECTORS``: treasuries up to fifty
  years, medium-term notes one to ten, short-term notes a year at most, paying their one
  coupon with the principal); every bond of the generator's own runs at least five months
  past the market's first day.

Planted edge cases (both sizes unless noted; ids of the small market)
---------------------------------------------------------------------
Calendars
  * exchange holiday 2024-01-01 and a holiday block 2024-02-09 .. 2024-02-16 (banks closed too);
  * bank-only make-up Sundays 2024-02-04 and 2024-02-18 (bank trading days, exchange closed):
    an analysis starting on 2024-02-18 starts on a bank-only day;
  * the leap day 2024-02-29 is a trading day.
Stocks
  * "000001.XSHE" has quotes and factor exposures on every day (placeholder stock);
  * "000002.XSHE" moves from "房地产" to "建筑装饰" ("sws") and from "房地产" to "建筑" ("citcs")
    on the first trading day of March (``notes["industry_change_date"]``);
  * "600011.XSHG" (last "XSHG" stock) has no industry membership in either standard (its
    factor industry columns are all zero);
  * "000011.XSHE" is in the "citcs" industry "其他", and its record's ``industry_name`` is "其他";
  * "600010.XSHG" has no ``industry_name`` attribute;
  * "600005.XSHG" is suspended on one day (``notes["suspended_day"]``): close and return NaN,
    the day listed in ``suspensions``.
Indexes
  * "000300.XSHG" (16 constituents in small, 300 in realistic): at the March rebalance
    "600003.XSHG" leaves and "000010.XSHE" joins (``notes["index_leaver"]``, ``["index_joiner"]``);
  * "000905.XSHG" shares three constituents with "000300.XSHG";
  * "000852.XSHG" is a stock index without any weights;
  * bond indexes "CBA00101.INDX" (valued) and "CBA00301.INDX" (weights but no valuation:
    ``get_index_valuation`` answers None); the valuation of "CBA00101.INDX" lacks one bank
    day (``notes["valuation_gap_day"]``) and holds a NaN ``price_eod`` on another
    (``notes["valuation_nan_day"]``), while the prices around them keep compounding;
    "CBA00201.INDX" has neither weights nor valuation (``bond_factor_market.py``).
Bonds (``notes["bonds"]`` names the bond of each role)
  * ``no_sector2``: sector1 only; ``no_sector``: neither sector (and no concept sector);
  * ``zero_coupon``: coupon_frequency 0, coupon_rate NaN, coupon_method reported "fixed_rate";
  * ``amortising``: two face-value repayments ("面值还本", 0.2) on coupon dates, one inside the span;
  * ``reset``: coupon-rate reset published inside the span, effective on a coupon date;
  * ``optioned``: a put ("回售") inside the span, a call ("赎回") later and a clause of another type;
  * ``maturity_changed``: initial_maturity_date differs from maturity_date;
  * ``no_initial_schedule``: absent from the vendor's initial cash flows;
  * ``floating``: coupon_method "float_rate";
  * ``downgraded``: implied rating "AA+" then "AA" from the first trading day of March;
  * ``rating_gaps``: implied_credit_rate missing on a few days;
  * ``valuation_gaps``: no valuation (nor quote) on two bank days;
  * ``no_curve_name``: curve_name missing on one day;
  * ``aa_minus``: a corporate bond rated "AA-", in no index (``bond_factor_market.py``);
  * ``rating_suffix``: an "AA" bond whose implied rating reads "AA(2)" on every seventh bank day;
  * ``rating_c``: implied rating "C" on three consecutive bank days (``notes["rating_c_days"]``);
    its prices are those of its ordinary rating.  Both are chosen outside "CBA00101.INDX"
    where the market has such bonds.
  Every valuation row carries ``spread``: its yield minus the treasury yield (the generating
  Nelson-Siegel curve) at its years to maturity.
Funds, derivatives, others
  * one public fund per fund type code, plus "009999.OF" of type "FOF" (no known code);
  * futures of each product kind; "AU<yymm>" has type "Future" but no ``product`` attribute;
  * a later-expiry contract on each of "000300.XSHG" and "000905.XSHG" (four index futures in
    all, two per index; ``notes["later_index_futures"]``), priced from the index close with a
    deterministic basis path of its own (``index_futures.py``);
  * options on a stock, on an ETF and on futures; one option with an empty underlying ("")
    and one whose underlying the client does not know;
  * convertibles (``notes["convertibles"]`` names the bond of each role): one listed inside the
    span (``notes["convertible_listing_day"]``), one with a conversion-price reset inside the span
    (``notes["conversion_price_reset_day"]``), one without any conversion price, two on the
    same stock "600000.XSHG" ("113001.XSHG", "113002.XSHG"), and "110001.XSHG" without a close
    on one exchange day (``notes["convertible_close_gap_day"]``, listed in ``suspensions``); see
    ``convertible_market.py``;
  * the treasury curve has a NaN at "40Y" on one day (``notes["curve_nan_day"]``).
Bond pricing (``bond_valuations.py``, on the curves of ``bond_curves.py``)
  * every bond-day is priced as the bond factor daily attribution reprices it: times in days /
    365 (366 for a payment in a leap year), compounding at the coupon frequency (annual for
    irregular schedules, simple for one payment; an optioned bond priced on its whole schedule,
    its short time to maturity to its next exercise); interest accrues per calendar day, the day included, and the intraday accrued
    interest makes the coupon inferred from the accrued interest the one paid, so a bond's
    holding return read from its valuations equals its quote return.
Valuation-curve gaps (``bond_curve_gaps.py``; ``notes["valuation_curve_gaps"]``)
  * the local-government curve has no row on one bank day; the policy-bank curve holds one tenor
    on another.
Risk model (small only; ``notes["factor_gaps"]``, see ``factor_gaps.py``)
  * an index constituent lacks one day's exposure row; a stock outside "000300.XSHG" has no
    exposures on the first days; one style cell is NaN; one exchange day has no factor
    returns.  "000001.XSHE" keeps exposures every day in both models.
Bond cash-flow cases (``bond_cash_flow_cases.py``; roles in ``notes["bonds"]``)
  * off-grid repayments with and without an expected schedule, short first and last coupons
    (``maturity_year`` 2.75, 5.25), a redemption record, a reset between coupon dates, a
    call inside the span, a put without date, a month-end value date and a bond issued inside
    the span whose maturity was moved to two months after its value date.

``generate_market(size, seed, n_bonds=...)`` sets the number of generated bonds (the planted
cash-flow cases come on top) for benchmarks, e.g. 1,000 on the realistic market, and
``index_bonds=...`` the members of "CBA00101.INDX" (e.g. 1,000 of 1,300 bonds).
"""

from typing import Dict, List, NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd

from .convertible_market import add_planted_convertibles
from .bond_cash_flow_cases import plant_cash_flow_cases
from .bond_curves import CURVE_FAMILIES
from .index_futures import add_later_index_futures
from .bond_valuations import price_bonds
from .bond_curve_gaps import plant_valuation_curve_gaps
from .bond_valuation_extras import add_valuation_spreads, plant_rating_labels
from .factor_gaps import plant_factor_gaps
from .bond_factor_market import add_bond_factor_cases
from .market import (COUNTRY_FACTOR, KRD_COLUMNS, STYLE_FACTORS, TENOR_LABELS, TREASURY_CURVE,
                     Market)

SW_INDUSTRIES = [
    "银行", "计算机", "环保", "商贸零售", "电力设备", "建筑装饰", "建筑材料", "农林牧渔", "电子",
    "交通运输", "汽车", "纺织服饰", "医药生物", "房地产", "通信", "公用事业", "综合", "机械设备",
    "石油石化", "有色金属", "传媒", "家用电器", "基础化工", "非银金融", "社会服务", "轻工制造",
    "国防军工", "美容护理", "煤炭", "食品饮料", "钢铁",
]
# "citcs" industry of each "sws" industry.
SW_TO_CITCS = {
    "银行": "银行", "计算机": "计算机", "环保": "电力及公用事业", "商贸零售": "商贸零售",
    "电力设备": "电力设备及新能源", "建筑装饰": "建筑", "建筑材料": "建材", "农林牧渔": "农林牧渔",
    "电子": "电子", "交通运输": "交通运输", "汽车": "汽车", "纺织服饰": "纺织服装",
    "医药生物": "医药", "房地产": "房地产", "通信": "通信", "公用事业": "电力及公用事业",
    "综合": "综合", "机械设备": "机械", "石油石化": "石油石化", "有色金属": "有色金属",
    "传媒": "传媒", "家用电器": "家电", "基础化工": "基础化工", "非银金融": "非银行金融",
    "社会服务": "消费者服务", "轻工制造": "轻工制造", "国防军工": "国防军工",
    "美容护理": "消费者服务", "煤炭": "煤炭", "食品饮料": "食品饮料", "钢铁": "钢铁",
}
CITCS_INDUSTRIES = [
    "银行", "非银行金融", "房地产", "电子", "计算机", "通信", "传媒", "医药", "食品饮料", "家电",
    "汽车", "机械", "电力设备及新能源", "基础化工", "有色金属", "钢铁", "煤炭", "石油石化", "建筑",
    "建材", "交通运输", "电力及公用事业", "商贸零售", "消费者服务", "纺织服装", "轻工制造",
    "农林牧渔", "国防军工", "综合", "其他",
]
# National-economy industry (the instrument record's ``industry_name``) of each "sws" industry.
NATION_ECON = {
    "银行": "金融业", "非银金融": "金融业", "房地产": "房地产业", "计算机": "信息传输、软件和信息技术服务业",
    "通信": "信息传输、软件和信息技术服务业", "传媒": "文化、体育和娱乐业", "商贸零售": "批发和零售业",
    "交通运输": "交通运输、仓储和邮政业", "公用事业": "电力、热力、燃气及水生产和供应业",
    "环保": "水利、环境和公共设施管理业", "煤炭": "采矿业", "石油石化": "采矿业", "建筑装饰": "建筑业",
    "农林牧渔": "农、林、牧、渔业", "社会服务": "租赁和商务服务业",
}
FUND_TYPES = ["Bond", "Stock", "Hybrid", "Money", "ShortBond", "StockIndex", "BondIndex",
              "Related", "QDII", "Other"]
RATINGS = ["AAA", "AA+", "AA", "AA-", "A+"]
RATING_SPREAD = {"AAA": 0.0040, "AA+": 0.0075, "AA": 0.0120, "AA-": 0.0190, "A+": 0.0280}


class BondSector(NamedTuple):
    """A bond sector of the sample market and the terms its bonds are issued with."""
    sector1: str
    sector2: str
    concept: str            # concept sector (the "ch_concept" classification)
    family: str             # valuation curve family (``bond_curves.CURVE_FAMILIES``)
    credit: bool            # carries a credit spread (rated below "AAA" now and then)
    terms: Tuple[int, ...]  # terms at issue the generator draws from, in months
    maturity: Tuple[int, int]  # shortest and longest term at issue of the sector, in months
    short_name: str         # the head of its bonds' short names


# Term ranges follow the Chinese bond market: treasuries from three-month discount bills to
# fifty years, local-government general bonds one to thirty years, policy-bank bonds one to
# thirty, commercial-bank bonds up to fifteen (ten-year tier-2 capital plus an extension),
# enterprise bonds up to thirty, corporate bonds one to twenty, medium-term notes one to ten
# and short-term notes a year at most.
_COUPON_TERMS = (36, 60, 84, 120)
BOND_SECTORS = [
    BondSector("政府债券", "国债", "利率债", "gov", False, _COUPON_TERMS, (3, 600), "国债"),
    BondSector("地方政府债", "一般债", "利率债", "local", False, _COUPON_TERMS, (12, 360), "地方债"),
    BondSector("金融债", "政策性银行普通金融债", "政策性金融债", "policy", False, _COUPON_TERMS, (12, 360), "国开债"),
    BondSector("金融债", "商业银行债", "金融债", "bank", True, _COUPON_TERMS, (12, 180), "银行债"),
    BondSector("企业债", "一般企业债", "产业债", "corp", True, _COUPON_TERMS, (12, 360), "企业债"),
    BondSector("公司债", "一般公司债", "产业债", "corp", True, _COUPON_TERMS, (12, 240), "公司债"),
    BondSector("中期票据", "一般中期票据", "城投债", "corp", True, _COUPON_TERMS, (12, 120), "中票"),
    BondSector("短期融资券", "一般短期融资券", "产业债", "corp", True, (6, 12), (1, 12), "短融"),
]


CURVE_TENORS = [0.0, 0.25, 0.5, 1.0, 2.0, 3.0, 5.0, 7.0, 10.0, 15.0, 20.0, 30.0]
KRD_TENORS = [0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0]
IBOR = [("SHIBOR_ON", 0.0170), ("SHIBOR_1W", 0.0185), ("SHIBOR_2W", 0.0195),
        ("SHIBOR_1M", 0.0210), ("SHIBOR_3M", 0.0220), ("SHIBOR_6M", 0.0228),
        ("SHIBOR_9M", 0.0232), ("SHIBOR_1Y", 0.0236)]

_SIZES = {
    "small": dict(
        start="2023-12-25", end="2024-04-03", n_stocks=24, n_hk=2, n_bonds=18,
        csi300=16, csi500=10, bond_index=10,
        holidays=["2023-12-31", "2024-01-01", "2024-02-09", "2024-02-12", "2024-02-13",
                  "2024-02-14", "2024-02-15", "2024-02-16"],
        makeups=["2024-02-04", "2024-02-18"]),
    "realistic": dict(
        start="2022-12-26", end="2024-01-05", n_stocks=310, n_hk=10, n_bonds=100,
        csi300=300, csi500=100, bond_index=40,
        holidays=["2023-01-02", "2023-01-23", "2023-01-24", "2023-01-25", "2023-01-26",
                  "2023-01-27", "2023-04-05", "2023-05-01", "2023-05-02", "2023-05-03",
                  "2023-06-22", "2023-06-23", "2023-09-29", "2023-10-02", "2023-10-03",
                  "2023-10-04", "2023-10-05", "2023-10-06", "2024-01-01"],
        makeups=["2023-01-28", "2023-01-29", "2023-04-23", "2023-05-06", "2023-06-25",
                 "2023-10-07", "2023-10-08"]),
}

DEFAULT_SEED = 20240101


def generate_market(size: str = "small", seed: int = DEFAULT_SEED, n_bonds: Optional[int] = None,
                    index_bonds: Optional[int] = None) -> Market:
    """Build the sample market of the given size; the same arguments give the same market.

    ``n_bonds`` replaces the size's number of generated bonds (e.g. 1000 for benchmarks); the
    bonds with planted roles stay the first ones and the planted cash-flow cases come on top.
    ``index_bonds`` sets the number of members of "CBA00101.INDX" (at most the eligible bonds).
    """
    if size not in _SIZES:
        raise ValueError("unknown market size %r (expected one of %s)" % (size, ", ".join(_SIZES)))
    if n_bonds is not None and int(n_bonds) < 20:
        raise ValueError("n_bonds must be at least 20 (the planted bonds come first)")
    return _Builder(size, seed, n_bonds, index_bonds).build()


class _Builder:
    def __init__(self, size: str, seed: int, n_bonds: Optional[int] = None, index_bonds: Optional[int] = None):
        self.size = size
        self.cfg = dict(_SIZES[size], **({} if n_bonds is None else {"n_bonds": int(n_bonds)}))
        if index_bonds is not None:
            self.cfg["bond_index"] = int(index_bonds)
        self.rng = np.random.default_rng(seed)
        self.notes: Dict[str, object] = {"size": size, "seed": seed}
        self.instruments: List[dict] = []
        self.quotes: List[pd.DataFrame] = []
        self.index_weights: List[pd.DataFrame] = []

    # -- calendars ---------------------------------------------------------------

    def build_calendar(self):
        days = pd.date_range(self.cfg["start"], self.cfg["end"], freq="D")
        holidays = pd.DatetimeIndex(self.cfg["holidays"])
        makeups = pd.DatetimeIndex(self.cfg["makeups"])
        exchange = (days.day_of_week < 5) & ~days.isin(holidays)
        bank = exchange | days.isin(makeups)
        self.calendar = pd.DataFrame({"date": days, "exchange": exchange, "bank": bank})
        self.xdays = days[exchange]
        self.bdays = days[bank]
        self.alldays = self.bdays.union(self.xdays)
        months = pd.Series(self.xdays.to_period("M"), index=self.xdays)
        firsts = months[months != months.shift()].index
        self.rebalance_days = firsts[1:]          # first exchange day of each later month
        bm = pd.Series(self.bdays.to_period("M"), index=self.bdays)
        self.bond_rebalance_days = bm[bm != bm.shift()].index[1:]
        self.march = self.rebalance_days[min(2, len(self.rebalance_days) - 1)]
        self.notes["industry_change_date"] = self.march
        self.notes["rebalance_days"] = list(self.rebalance_days)
        expiry = pd.Timestamp(self.cfg["end"]) + pd.DateOffset(months=3)
        self.contract = expiry.strftime("%y%m")

    # -- helpers -----------------------------------------------------------------

    def add_instrument(self, order_book_id, symbol, type_, asset_type, exchange, **extra):
        row = {"order_book_id": order_book_id, "symbol": symbol, "type": type_,
               "asset_type": asset_type, "exchange": exchange, "industry_name": np.nan,
               "product": np.nan, "underlying_order_book_id": np.nan,
               "listed_date": pd.Timestamp(self.cfg["start"]) - pd.Timedelta(days=2000),
               "de_listed_date": pd.NaT}
        row.update(extra)
        self.instruments.append(row)

    def add_quotes(self, ids, days, closes, returns):
        # one row per day and instrument, day by day, missing values kept
        cells = pd.MultiIndex.from_product([days, ids], names=["date", "order_book_id"])
        out = pd.DataFrame({"close": np.asarray(closes).ravel(),
                            "return": np.asarray(returns).ravel()}, index=cells).reset_index()
        self.quotes.append(out)

    def path_from_returns(self, start_price, returns):
        return start_price * np.cumprod(1.0 + np.nan_to_num(returns), axis=0)

    # -- stocks and the factor model --------------------------------------------

    def build_stocks(self):
        rng, n = self.rng, self.cfg["n_stocks"]
        half = n // 2
        ids = ["%06d.XSHE" % (i + 1) for i in range(half)] + \
              ["%06d.XSHG" % (600000 + i) for i in range(n - half)]
        self.stock_ids = ids
        sws = [SW_INDUSTRIES[i % len(SW_INDUSTRIES)] for i in rng.permutation(n)]
        # planted roles (fixed ids whatever the size)
        role = {"moves": "000002.XSHE", "no_industry": "%06d.XSHG" % (600000 + n - half - 1),
                "other": "%06d.XSHE" % min(11, half), "no_name": "%06d.XSHG" % (600000 + n - half - 2),
                "suspended": "600005.XSHG"}
        self.notes["stock_roles"] = role
        sws[ids.index(role["moves"])] = "房地产"
        self.sws_first = dict(zip(ids, sws))
        # industry memberships
        rows = []
        start, end = pd.Timestamp(self.cfg["start"]), pd.NaT
        for sid, ind in zip(ids, sws):
            if sid == role["no_industry"]:
                continue
            cit = "其他" if sid == role["other"] else SW_TO_CITCS[ind]
            if sid == role["moves"]:
                cut = self.march
                rows += [(sid, "sws", ind, start, cut - pd.Timedelta(days=1)),
                         (sid, "sws", "建筑装饰", cut, end),
                         (sid, "citcs", cit, start, cut - pd.Timedelta(days=1)),
                         (sid, "citcs", "建筑", cut, end)]
            else:
                rows += [(sid, "sws", ind, start, end), (sid, "citcs", cit, start, end)]
        self.stock_industries = pd.DataFrame(rows, columns=["order_book_id", "standard", "industry",
                                                            "start_date", "end_date"])
        self.industries = pd.DataFrame(
            [("sws", i) for i in SW_INDUSTRIES] + [("citcs", i) for i in CITCS_INDUSTRIES],
            columns=["standard", "industry"])
        for sid, ind in zip(ids, sws):
            extra = {}
            if sid == role["other"]:
                extra["industry_name"] = "其他"
            elif sid != role["no_name"]:
                extra["industry_name"] = NATION_ECON.get(ind, "制造业")
            self.add_instrument(sid, "股票%s" % sid[:6], "CS", "stock", sid[-4:], **extra)

        # factor model: exposures of day t-1 earn the factor returns of day t
        days = self.xdays
        T, K = len(days), len(STYLE_FACTORS)
        X = np.empty((T, n, K))
        X[0] = rng.standard_normal((n, K))
        shocks = rng.standard_normal((T, n, K)) * 0.2
        for t in range(1, T):
            X[t] = 0.98 * X[t - 1] + shocks[t]
        X2 = X + 0.3 * rng.standard_normal((T, n, K))
        ind_matrix = np.zeros((T, n, len(SW_INDUSTRIES)))
        for j, sid in enumerate(ids):
            if sid == role["no_industry"]:
                continue
            for t, d in enumerate(days):
                ind = "建筑装饰" if (sid == role["moves"] and d >= self.march) else sws[j]
                ind_matrix[t, j, SW_INDUSTRIES.index(ind)] = 1.0
        f_style = rng.normal(0.0, 0.002, (T, K))
        f_ind = rng.normal(0.0, 0.006, (T, len(SW_INDUSTRIES)))
        f_cty = rng.normal(0.0003, 0.010, T)
        prev = np.concatenate([X[:1], X[:-1]])
        prev_ind = np.concatenate([ind_matrix[:1], ind_matrix[:-1]])
        r = (np.einsum("tnk,tk->tn", prev, f_style) + np.einsum("tnk,tk->tn", prev_ind, f_ind)
             + f_cty[:, None] + rng.normal(0.0, 0.012, (T, n)))
        r = np.clip(r, -0.095, 0.095)
        r[0] = np.nan  # no previous close on the first day of the market
        susp = ids.index(role["suspended"])
        k = T // 3
        r[k, susp] = 0.0
        closes = self.path_from_returns(rng.uniform(5, 60, n), r)
        r_out = r.copy()
        closes_out = closes.copy()
        closes_out[k, susp] = np.nan
        r_out[k, susp] = np.nan
        self.notes["suspended_day"] = days[k]
        self.stock_returns = pd.DataFrame(np.nan_to_num(r), index=days, columns=ids)
        self.add_quotes(ids, days, closes_out, r_out)
        self.stock_close = pd.DataFrame(closes, index=days, columns=ids)

        # factor tables
        fe = []
        for model, arr in (("v1", X), ("v2", X2)):
            frame = pd.DataFrame(arr.reshape(T * n, K), columns=STYLE_FACTORS)
            frame.insert(0, "model", model)
            frame.insert(0, "order_book_id", np.tile(ids, T))
            frame.insert(0, "date", np.repeat(days.values, n))
            fe.append(frame)
        self.factor_exposures = pd.concat(fe, ignore_index=True)
        fr = []
        for model, noise in (("v1", 0.0), ("v2", 0.0005)):
            frame = pd.DataFrame(f_style + noise * rng.standard_normal(f_style.shape),
                                 columns=STYLE_FACTORS)
            frame[COUNTRY_FACTOR] = f_cty
            for i, name in enumerate(SW_INDUSTRIES):
                frame[name] = f_ind[:, i]
            frame.insert(0, "model", model)
            frame.insert(0, "date", days)
            fr.append(frame)
        self.factor_returns = pd.concat(fr, ignore_index=True)

        # Hong Kong stocks
        hk = ["%05d.XHKG" % (i + 1) for i in range(self.cfg["n_hk"])]
        hr = rng.normal(0.0, 0.015, (T, len(hk)))
        hr[0] = np.nan
        self.add_quotes(hk, days, self.path_from_returns(rng.uniform(20, 300, len(hk)), hr), hr)
        for h in hk:
            self.add_instrument(h, "港股%s" % h[:5], "CS", "hk_stock", "XHKG",
                                industry_name="制造业")
        self.hk_ids = hk

    # -- indexes ------------------------------------------------------------------

    def evolve_weights(self, days, returns, members_by_period, rebalance_days):
        """Daily weights at each close and the index's daily return.

        ``members_by_period``: list of (first day, member ids, target weights).
        """
        ids = sorted({m for _, members, _ in members_by_period for m in members})
        col = {m: i for i, m in enumerate(ids)}
        R = returns.reindex(index=days, columns=ids).fillna(0.0).values
        W = np.zeros((len(days), len(ids)))
        index_ret = np.zeros(len(days))
        period = 0
        for t, d in enumerate(days):
            if t > 0:
                index_ret[t] = W[t - 1] @ R[t]
                grown = W[t - 1] * (1.0 + R[t])
                W[t] = grown / grown.sum()
            while period < len(members_by_period) and members_by_period[period][0] <= d:
                _, members, target = members_by_period[period]
                W[t] = 0.0
                for m, w in zip(members, target):
                    W[t, col[m]] = w
                period += 1
        frame = pd.DataFrame(W, index=days, columns=ids)
        frame = frame.where(frame > 0)
        return frame, index_ret

    def store_weights(self, index_id, frame):
        # one row per day and held instrument, day by day
        cells = pd.MultiIndex.from_product([frame.index, frame.columns], names=["date", "order_book_id"])
        long = pd.Series(frame.to_numpy().ravel(), index=cells, name="weight").dropna().reset_index()
        long.insert(1, "index_id", index_id)
        self.index_weights.append(long)

    def targets(self, members):
        caps = self.rng.lognormal(0.0, 0.8, len(members))
        return caps / caps.sum()

    def build_stock_indexes(self):
        rng, ids = self.rng, self.stock_ids
        n300, n500 = self.cfg["csi300"], self.cfg["csi500"]
        leaver, joiner = "600003.XSHG", "000010.XSHE"
        pool = [s for s in ids if s not in (leaver, joiner)]
        first = list(rng.choice(pool, n300 - 1, replace=False)) + [leaver]
        self.notes["index_leaver"], self.notes["index_joiner"] = leaver, joiner
        periods = [(self.xdays[0], first, self.targets(first))]
        for d in self.rebalance_days:
            members = periods[-1][1]
            if d == self.march:
                members = [m for m in members if m != leaver] + [joiner]
            periods.append((d, members, self.targets(members)))
        w300, r300 = self.evolve_weights(self.xdays, self.stock_returns, periods, self.rebalance_days)
        others = [s for s in ids if s not in first and s != joiner]
        shared = list(first[:3])
        extra = list(rng.permutation(others)) + list(rng.permutation(first[3:]))
        m500 = shared + extra[:n500 - 3]
        p500 = [(self.xdays[0], m500, self.targets(m500))] + \
               [(d, m500, self.targets(m500)) for d in self.rebalance_days]
        w500, r500 = self.evolve_weights(self.xdays, self.stock_returns, p500, self.rebalance_days)
        self.store_weights("000300.XSHG", w300)
        self.store_weights("000905.XSHG", w500)
        self.index_rows = [("000300.XSHG", "沪深300", "stock"), ("000905.XSHG", "中证500", "stock"),
                           ("000852.XSHG", "中证1000", "stock")]
        closes = {}
        for iid, ret in (("000300.XSHG", r300), ("000905.XSHG", r500)):
            ret = ret.copy()
            ret[0] = np.nan
            close = self.path_from_returns(3500.0, ret)
            self.add_quotes([iid], self.xdays, close[:, None], ret[:, None])
            closes[iid] = pd.Series(close, index=self.xdays)
        self.index_close = closes
        for iid, name, _ in self.index_rows:
            self.add_instrument(iid, name, "INDX", "index", iid[-4:])

    # -- rates and curves ---------------------------------------------------------

    def build_curves(self):
        rng, days = self.rng, self.bdays
        T = len(days)
        b0 = 0.0285 + np.cumsum(rng.normal(0, 0.0003, T))
        b1 = -0.0120 + np.cumsum(rng.normal(0, 0.0002, T))
        b2 = 0.0040 + np.cumsum(rng.normal(0, 0.0002, T))
        self.ns = {d: (b0[t], b1[t], b2[t]) for t, d in enumerate(days)}
        self.bday_pos = {d: t for t, d in enumerate(days)}
        rows = []
        label_tenors = [t for _, t in TENOR_LABELS]
        nan_day = days[T // 2]
        self.notes["curve_nan_day"] = nan_day
        for kind, adj in (("yield_curve", 0.0), ("spot_rate_curve", 1.0)):
            for t, d in enumerate(days):
                for tenor in label_tenors:
                    rate = self.gov_rate(d, tenor) + adj * 0.0004 * (1 - np.exp(-tenor / 5))
                    if kind == "yield_curve" and d == nan_day and tenor == 40.0:
                        rate = np.nan
                    rows.append((TREASURY_CURVE, kind, d, tenor, rate))
        # valuation curves: the treasury curve plus a family spread (and a rating spread)
        self.curve_noise = {}
        names = {}
        for fam, (name, base) in CURVE_FAMILIES.items():
            if fam == "gov":
                continue
            ratings = RATINGS if fam in ("corp", "bank") else [None]
            for rating in ratings:
                cname = name if rating is None else "%s(%s)" % (name, rating)
                spread = base + (RATING_SPREAD[rating] if rating else 0.0)
                noise = np.cumsum(rng.normal(0, 0.0001, T))
                names[cname] = (spread, noise)
                for t, d in enumerate(days):
                    for tenor in CURVE_TENORS:
                        rows.append((cname, "yield_curve", d, tenor,
                                     self.gov_rate(d, tenor) + spread + noise[t]))
        self.curve_specs = names
        self.yield_curves = pd.DataFrame(rows, columns=["curve_name", "kind", "date", "tenor", "rate"])
        # interbank offered rates on bank days
        ib = []
        for rid, level in IBOR:
            path = level + np.cumsum(rng.normal(0, 0.0003, T))
            ib.append(pd.DataFrame({"date": days, "rate_id": rid, "rate": np.round(path, 6)}))
        self.interbank_rates = pd.concat(ib, ignore_index=True)

    def gov_rate(self, day, tenor):
        b0, b1, b2 = self.ns[day]
        lam = 2.0
        x = max(tenor, 1e-6) / lam
        f1 = (1 - np.exp(-x)) / x
        f2 = f1 - np.exp(-x)
        return b0 + b1 * f1 + b2 * f2

    def curve_rate(self, curve_name, day, tenor):
        if curve_name == TREASURY_CURVE:
            return self.gov_rate(day, tenor)
        spread, noise = self.curve_specs[curve_name]
        return self.gov_rate(day, tenor) + spread + noise[self.bday_pos[day]]

    # -- bonds --------------------------------------------------------------------

    def build_bonds(self):
        rng, n = self.rng, self.cfg["n_bonds"]
        start = pd.Timestamp(self.cfg["start"])
        ids = ["%06d.IB" % (240000 + i + 1) if i % 3 else "%06d.XSHG" % (138000 + i + 1)
               for i in range(n)]
        roles = ["no_sector2", "no_sector", "zero_coupon", "amortising", "reset", "optioned",
                 "maturity_changed", "no_initial_schedule", "floating", "downgraded",
                 "rating_gaps", "valuation_gaps", "no_curve_name"]
        role_of = {ids[i]: r for i, r in enumerate(roles)}
        self.notes["bonds"] = {r: ids[i] for i, r in enumerate(roles)}
        mid = self.march
        rows, specs = [], {}
        for i, bid in enumerate(ids):
            role = role_of.get(bid)
            sector = BOND_SECTORS[i % len(BOND_SECTORS)]
            if role in ("downgraded", "rating_gaps"):
                sector = BOND_SECTORS[4]
            s1, s2, concept, fam, credit = sector[:5]
            rating = RATINGS[rng.integers(0, 3)] if credit else "AAA"
            if role == "downgraded":
                rating = "AA+"
            freq = [1, 1, 2][i % 3]
            coupon = round(float(rng.uniform(0.022, 0.045)), 4)
            months = int(rng.choice(sector.terms))
            if months <= 12:
                # a note of a year or less pays its one coupon with the principal
                freq = 12 // months
            # issued 6 to 29 months before the market's first day; a note that would then mature
            # within six months of it was issued in the last months before it instead
            age = int(rng.integers(6, 30))
            if age > months - 6:
                age %= months - 5
            value_date = start - pd.DateOffset(months=age) - pd.Timedelta(days=int(rng.integers(0, 27)))
            method = "fixed_rate"
            if role == "zero_coupon":
                freq, coupon, months, method = 0, np.nan, 12, "fixed_rate"
                value_date = start - pd.DateOffset(months=4)
            if role == "floating":
                method = "float_rate"
            if role in ("amortising", "reset", "optioned"):
                freq = 1
                # a coupon date falls inside the span
                value_date = (mid + pd.Timedelta(days=5)) - pd.DateOffset(years=2)
            years = months / 12
            maturity = value_date + pd.DateOffset(months=months)
            initial_maturity = maturity
            if role == "maturity_changed":
                initial_maturity = maturity - pd.DateOffset(years=1)
            if role == "no_sector2":
                s2 = np.nan
            if role == "no_sector":
                s1 = s2 = concept = np.nan
            name, base = CURVE_FAMILIES[fam]
            curve = name if fam not in ("corp", "bank") else "%s(%s)" % (name, rating)
            rows.append(dict(order_book_id=bid, symbol=sector.short_name + bid[:6],
                             sector1=s1, sector2=s2, concept_sector=concept, coupon_method=method,
                             coupon_frequency=float(freq), coupon_rate=coupon, value_date=value_date,
                             maturity_date=maturity, initial_maturity_date=initial_maturity,
                             maturity_year=float(years), par_value=100.0, base_rating=rating,
                             curve_name=curve))
            specs[bid] = dict(role=role, fam=fam, rating=rating, freq=freq,
                              coupon=0.0 if np.isnan(coupon) else coupon, value_date=value_date,
                              maturity=maturity)
        self.bonds = pd.DataFrame(rows)
        self.bond_specs = specs
        self.bond_ids = ids

        # terms: repayments, resets, options
        nb = self.notes["bonds"]
        am = specs[nb["amortising"]]
        first_pay = am["value_date"] + pd.DateOffset(years=1)
        second_pay = am["value_date"] + pd.DateOffset(years=2)
        self.bond_prepayments = pd.DataFrame(
            [(nb["amortising"], first_pay, "面值还本", 0.2), (nb["amortising"], second_pay, "面值还本", 0.2)],
            columns=["order_book_id", "date", "pay_type", "prepay_ratio"])
        self.repayments = {}
        for bid_, d_, ratio_ in zip(self.bond_prepayments["order_book_id"], self.bond_prepayments["date"],
                                   self.bond_prepayments["prepay_ratio"]):
            self.repayments.setdefault(bid_, []).append((d_, ratio_))
        rs = specs[nb["reset"]]
        reset_day = rs["value_date"] + pd.DateOffset(years=2)
        rs["reset"] = (reset_day, round(rs["coupon"] - 0.008, 4))
        self.bond_coupon_adjustments = pd.DataFrame(
            [(nb["reset"], rs["value_date"], rs["value_date"] - pd.Timedelta(days=5), rs["coupon"]),
             (nb["reset"], reset_day, reset_day - pd.Timedelta(days=20), rs["reset"][1])],
            columns=["order_book_id", "date", "publish_date", "coupon_rate"])
        op = specs[nb["optioned"]]
        put_day = op["value_date"] + pd.DateOffset(years=2)
        call_day = op["value_date"] + pd.DateOffset(years=3)
        op["exercise"] = [put_day, call_day]
        self.bond_options = pd.DataFrame(
            [(nb["optioned"], "回售", put_day), (nb["optioned"], "赎回", call_day),
             (nb["optioned"], "转股", pd.NaT)],
            columns=["order_book_id", "clause_type", "exec_date"])
        for bid in ids:
            specs[bid]["schedule"] = self.schedule(bid, with_reset=True)
            self.add_instrument(bid, self.bonds.set_index("order_book_id").at[bid, "symbol"], "Bond",
                                "bond", "XSHG" if bid.endswith("XSHG") else "XIBE")
        cf = []
        for bid in ids:
            if bid != nb["no_initial_schedule"]:
                for d, amt in self.schedule(bid, with_reset=False):
                    cf.append((bid, "initial", d, amt))
            for d, amt in specs[bid]["schedule"]:
                cf.append((bid, "expected", d, amt))
        self.bond_cash_flows = pd.DataFrame(cf, columns=["order_book_id", "kind", "date", "total_payment"])
        self.price_bonds()

    def schedule(self, bid, with_reset):
        """Payment dates and amounts (per 100 of face value) from value date to maturity."""
        s = self.bond_specs[bid]
        freq, coupon = s["freq"], s["coupon"]
        if freq == 0:
            return [(s["maturity"], 100.0)]
        step = 12 // freq
        repay = self.bond_prepayments[self.bond_prepayments["order_book_id"] == bid]
        repay = dict(zip(repay["date"], repay["prepay_ratio"]))
        out, principal, k = [], 100.0, 1
        while True:
            d = s["value_date"] + pd.DateOffset(months=step * k)
            if d > s["maturity"] + pd.Timedelta(days=3):
                break
            rate = coupon
            if with_reset and "reset" in s and d > s["reset"][0]:
                rate = s["reset"][1]
            amount = principal * rate / freq
            if d >= s["maturity"] - pd.Timedelta(days=3):
                amount += principal
                principal = 0.0
            elif d in repay:
                paid = 100.0 * repay[d]
                amount += paid
                principal -= paid
            out.append((d, round(amount, 6)))
            k += 1
        if principal > 0.0:
            # A maturity off the coupon grid: a short last period, then the principal.
            last = s["value_date"] + pd.DateOffset(months=step * (k - 1))
            out.append((s["maturity"], round(principal * coupon * (s["maturity"] - last).days / 365.0 + principal, 6)))
        return out

    def price_bonds(self):
        """Valuations, exposures and quotes of ``self.bond_ids`` (``bond_valuations.py``)."""
        price_bonds(self)

    def residual(self, bid, day):
        repaid = sum(ratio for d, ratio in self.repayments.get(bid, ()) if d <= day)
        return 100.0 * (1.0 - repaid)

    @staticmethod
    def key_rate_durations(times, contrib):
        """Split each payment's duration contribution between its two nearest key tenors."""
        keys = np.asarray(KRD_TENORS)
        t = np.clip(times, keys[0], keys[-1])
        hi = np.clip(np.searchsorted(keys, t), 1, len(keys) - 1)
        lo = hi - 1
        wt = (t - keys[lo]) / (keys[hi] - keys[lo])
        krd = np.zeros(len(keys))
        np.add.at(krd, lo, contrib * (1 - wt))
        np.add.at(krd, hi, contrib * wt)
        return krd

    def build_bond_indexes(self):
        rng = self.rng
        horizon = pd.Timestamp(self.cfg["end"]) + pd.Timedelta(days=30)
        eligible = [b for b in self.bond_ids
                    if self.bond_specs[b]["role"] in (None, "downgraded", "amortising")
                    and self.bond_specs[b]["maturity"] > horizon]
        n = min(self.cfg["bond_index"], len(eligible))
        members = list(rng.choice(eligible, n, replace=False))
        periods = [(self.bdays[0], members, self.targets(members))] + \
                  [(d, members, self.targets(members)) for d in self.bond_rebalance_days]
        w, ret = self.evolve_weights(self.bdays, self.bond_returns, periods, self.bond_rebalance_days)
        self.store_weights("CBA00101.INDX", w)
        price = 100.0 * np.cumprod(1.0 + ret)
        val = pd.DataFrame({"date": self.bdays, "order_book_id": "CBA00101.INDX", "price_eod": price})
        gap_day, nan_day = self.bdays[len(self.bdays) // 4], self.bdays[len(self.bdays) // 4 + 3]
        self.notes["valuation_gap_day"], self.notes["valuation_nan_day"] = gap_day, nan_day
        val.loc[val["date"] == nan_day, "price_eod"] = np.nan
        val = val[val["date"] != gap_day]
        self.index_valuations = val.reset_index(drop=True)
        members2 = list(rng.choice(eligible, max(n // 2, 2), replace=False))
        w2, _ = self.evolve_weights(self.bdays, self.bond_returns,
                                    [(self.bdays[0], members2, self.targets(members2))], [])
        self.store_weights("CBA00301.INDX", w2)
        self.index_rows += [("CBA00101.INDX", "综合债券指数", "bond"),
                            ("CBA00301.INDX", "信用债指数", "bond")]
        for iid, name, kind in self.index_rows[-2:]:
            self.add_instrument(iid, name, "INDX", "index", "XIBE")
        r = np.concatenate([[np.nan], ret[1:]])
        self.bond_index_returns = pd.Series(r, index=self.bdays)

    # -- funds, derivatives, convertibles, cash -----------------------------------

    def build_others(self):
        rng, xd = self.rng, self.xdays
        T = len(xd)
        idx = self.index_close["000300.XSHG"]
        idx_ret = idx.pct_change().values
        bidx = self.bond_index_returns.reindex(xd).fillna(0.0).values
        # exchange-traded funds
        etf_rows = [("510300.XSHG", "300ETF", "StockIndex", idx_ret + rng.normal(0, 0.0003, T)),
                    ("511010.XSHG", "国债ETF", "BondIndex", bidx + rng.normal(0, 0.0002, T))]
        fund_rows = []
        for fid, sym, ftype, r in etf_rows:
            r[0] = np.nan
            self.add_quotes([fid], xd, self.path_from_returns(rng.uniform(1, 5), r)[:, None], r[:, None])
            self.add_instrument(fid, sym, "ETF", "public_fund", fid[-4:])
            fund_rows.append((fid, sym, ftype))
        # one open-end fund per fund type, plus one with a code outside the known ones
        return_params = {"Bond": (0.0001, 0.0008), "Stock": (None, 1.0), "Hybrid": (None, 0.6),
                "Money": (0.00006, 0.0), "ShortBond": (0.0001, 0.0003), "StockIndex": (None, 0.98),
                "BondIndex": ("bond", 0.0), "Related": (0.0, 0.008), "QDII": (0.0, 0.010),
                "Other": (0.0, 0.005), "FOF": (0.0, 0.005)}
        for k, ftype in enumerate(FUND_TYPES + ["FOF"]):
            fid = "009999.OF" if ftype == "FOF" else "%06d.OF" % (10 + k)
            mu, sig = return_params[ftype]
            if mu is None:
                r = sig * np.nan_to_num(idx_ret) + rng.normal(0, 0.004, T)
            elif mu == "bond":
                r = bidx + rng.normal(0, 0.0001, T)
            else:
                r = rng.normal(mu, sig, T) if sig else np.full(T, mu)
            r[0] = np.nan
            self.add_quotes([fid], xd, self.path_from_returns(1.0, r)[:, None], r[:, None])
            fund_rows.append((fid, "%s基金" % ftype, ftype))
        self.funds = pd.DataFrame(fund_rows, columns=["order_book_id", "symbol", "fund_type"])

        # futures
        c = self.contract
        i500 = self.index_close["000905.XSHG"]
        fut = []
        basis = np.linspace(0.006, 0.001, T)
        fut.append(("IF" + c, "Index", "000300.XSHG", "沪深300股指", idx.values * (1 + basis)))
        fut.append(("IC" + c, "Index", "000905.XSHG", "中证500股指", i500.values * (1 - basis)))
        gov = [b for b in self.bond_ids if self.bond_specs[b]["fam"] == "gov"]
        fut.append(("T" + c, "Government", gov[0], "10年期国债",
                    100.0 * np.cumprod(1 + rng.normal(0, 0.0015, T))))
        fut.append(("CU" + c, "Commodity", None, "铜", 68000 * np.cumprod(1 + rng.normal(0, 0.01, T))))
        fut.append(("RB" + c, "Commodity", "", "螺纹钢", 3800 * np.cumprod(1 + rng.normal(0, 0.012, T))))
        fut.append(("AU" + c, None, None, "黄金", 480 * np.cumprod(1 + rng.normal(0, 0.008, T))))
        self.futures = {}
        for fid, product, und, variety, price in fut:
            extra = {"industry_name": variety}
            if product is not None:
                extra["product"] = product
            if und is not None:
                extra["underlying_order_book_id"] = und
            self.add_instrument(fid, fid, "Future", "futures", "CCFX" if product != "Commodity" else "XSGE",
                                **extra)
            r = np.concatenate([[np.nan], price[1:] / price[:-1] - 1])
            self.add_quotes([fid], xd, price[:, None], r[:, None])
            self.futures[fid] = pd.Series(price, index=xd)
        # options: intrinsic value plus a time value that decays to expiry
        etf = self.quote_series("510300.XSHG")
        stock = self.stock_close["000001.XSHE"]
        und_prices = {"IF" + c: self.futures["IF" + c], "510300.XSHG": etf,
                      "000001.XSHE": stock, "T" + c: self.futures["T" + c], "CU" + c: self.futures["CU" + c]}
        opts = [("IO%sC%d" % (c, round(idx.iloc[0] / 50) * 50), "IF" + c),
                ("10006001", "510300.XSHG"),
                ("000001C%s" % c, "000001.XSHE"),
                ("TO%sC100" % c, "T" + c),
                ("CU%sC%d" % (c, round(self.futures["CU" + c].iloc[0] / 1000) * 1000), "CU" + c),
                ("10009999", ""), ("10009998", "510999.XSHG")]
        decay = np.linspace(1.0, 0.3, T)
        for oid, und in opts:
            self.add_instrument(oid, oid, "option", "option", "XSHG", underlying_order_book_id=und)
            base = und_prices.get(und)
            if base is None:
                base = pd.Series(1.0 * np.cumprod(1 + rng.normal(0, 0.01, T)), index=xd)
            strike = float(base.iloc[0])
            price = np.maximum(base.values - strike, 0.0) + 0.04 * strike * decay
            r = np.concatenate([[np.nan], price[1:] / price[:-1] - 1])
            self.add_quotes([oid], xd, price[:, None], r[:, None])

        # convertibles
        # conversion prices a little above or below the stock's first close
        cvs = [("113001.XSHG", "600000.XSHG", 1.10, None, None),
               ("127001.XSHE", "000002.XSHE", 0.95, "reset", None),
               ("123001.XSHE", "000003.XSHE", 1.20, None, "listed_in_span"),
               ("128001.XSHE", "000004.XSHE", None, None, None)]
        cv_rows, cp_rows = [], []
        for cid, sid, moneyness, event, listing in cvs:
            first_close = float(self.stock_close[sid].iloc[0])
            cp = None if moneyness is None else round(first_close * moneyness, 2)
            listed = pd.Timestamp(self.cfg["start"]) - pd.Timedelta(days=400)
            if listing:
                listed = xd[T // 2]
            cv_rows.append((cid, "转债" + cid[:6], sid, 100.0, listed))
            if cp is not None:
                cp_rows.append((cid, listed - pd.Timedelta(days=30), cp))
                if event == "reset":
                    cp_rows.append((cid, self.march, round(cp * 0.9, 2)))
            conv_price = cp or round(first_close * 1.1, 2)
            sc = self.stock_close[sid].values
            price = np.maximum(100.0 / conv_price * sc * 1.15, 104.0 + rng.normal(0, 0.3, T))
            if event == "reset":
                price = np.where(xd >= self.march, np.maximum(100 / (conv_price * 0.9) * sc * 1.15, 104.0),
                                 price)
            price = np.where(xd >= listed, price, np.nan)
            r = np.concatenate([[np.nan], price[1:] / price[:-1] - 1])
            self.add_quotes([cid], xd, price[:, None], r[:, None])
            self.add_instrument(cid, "转债" + cid[:6], "Convertible", "convertible", cid[-4:],
                                listed_date=listed, underlying_order_book_id=sid)
        self.convertibles = pd.DataFrame(cv_rows, columns=["order_book_id", "symbol", "stock_code",
                                                           "par_value", "listed_date"])
        self.conversion_prices = pd.DataFrame(cp_rows, columns=["order_book_id", "effective_date",
                                                                "conversion_price"])

        # cash and repo accrue by calendar days on every bank or exchange day
        days = self.alldays
        gaps = np.diff(days.values).astype("timedelta64[D]").astype(float)
        for oid, rate, typ, at in (("CNY", 0.015, "Cash", "cash"), ("204001.XSHG", 0.02, "Repo", "repo")):
            r = np.concatenate([[np.nan], (1 + rate) ** (gaps / 365.0) - 1])
            self.add_quotes([oid], days, self.path_from_returns(100.0, r)[:, None], r[:, None])
            self.add_instrument(oid, {"CNY": "人民币现金", "204001.XSHG": "GC001"}[oid], typ, at,
                                oid[-4:] if "." in oid else np.nan)

    def quote_series(self, oid):
        for q in self.quotes:
            part = q[q["order_book_id"] == oid]
            if len(part):
                return part.set_index("date")["close"]
        raise KeyError(oid)

    # -- assembly -----------------------------------------------------------------

    def suspensions(self) -> pd.DataFrame:
        """The days without trading that the quotes show as a missing close: the suspended
        stock's day and the close-gap convertible's day."""
        rows = [(self.notes["suspended_day"], self.notes["stock_roles"]["suspended"]),
                (self.notes["convertible_close_gap_day"], self.notes["convertibles"]["close_gap"])]
        return pd.DataFrame(rows, columns=["date", "order_book_id"])

    def build(self) -> Market:
        self.build_calendar()
        self.build_stocks()
        self.build_stock_indexes()
        self.build_curves()
        plant_valuation_curve_gaps(self)
        self.build_bonds()
        plant_cash_flow_cases(self)
        self.build_bond_indexes()
        add_bond_factor_cases(self)
        add_valuation_spreads(self)
        plant_rating_labels(self)
        self.build_others()
        add_planted_convertibles(self)
        add_later_index_futures(self)
        if self.size == "small":
            self.factor_exposures, self.factor_returns = plant_factor_gaps(
                self.factor_exposures, self.factor_returns, pd.concat(self.index_weights, ignore_index=True),
                self.xdays, self.notes)
        instruments = pd.DataFrame(self.instruments)
        tables = {
            "calendar": self.calendar,
            "instruments": instruments,
            "funds": self.funds,
            "indexes": pd.DataFrame(self.index_rows, columns=["order_book_id", "symbol", "kind"]),
            "industries": self.industries,
            "stock_industries": self.stock_industries,
            "index_weights": pd.concat(self.index_weights, ignore_index=True),
            "quotes": pd.concat(self.quotes, ignore_index=True)
                        .sort_values(["order_book_id", "date"], kind="stable").reset_index(drop=True),
            "suspensions": self.suspensions(),
            "index_valuations": self.index_valuations,
            "bonds": self.bonds,
            "bond_valuations": self.bond_valuations,
            "bond_exposures": self.bond_exposures,
            "bond_cash_flows": self.bond_cash_flows,
            "bond_prepayments": self.bond_prepayments,
            "bond_coupon_adjustments": self.bond_coupon_adjustments,
            "bond_options": self.bond_options,
            "yield_curves": self.yield_curves,
            "interbank_rates": self.interbank_rates,
            "factor_exposures": self.factor_exposures,
            "factor_returns": self.factor_returns,
            "convertibles": self.convertibles,
            "conversion_prices": self.conversion_prices,
        }
        return Market(tables, description="sample market (%s, seed %d)" % (self.size,
                                                                          self.notes["seed"]),
                      notes=self.notes)
