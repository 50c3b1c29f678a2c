"""The layout of a market's tables: the tables, their columns and the kinds of columns.

``market.py`` holds a market in this layout and ``checks.py`` checks tables against it;
both read the layout from here. ``MARKET_LAYOUT.md`` describes it for users.
"""

from typing import Dict, List

import pandas as pd

STYLE_FACTORS = [
    "beta", "book_to_price", "dividend_yield", "earnings_quality", "earnings_variability",
    "earnings_yield", "growth", "investment_quality", "leverage", "liquidity",
    "longterm_reversal", "mid_cap", "momentum", "non_linear_size", "profitability",
    "residual_volatility", "size",
]

KRD_COLUMNS = ["krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y", "krd_7y", "krd_10y", "krd_30y"]

TABLES: Dict[str, List[str]] = {
    "calendar": ["date", "exchange", "bank"],
    "instruments": ["order_book_id", "symbol", "type", "asset_type", "exchange", "industry_name",
                    "product", "underlying_order_book_id", "listed_date", "de_listed_date"],
    "funds": ["order_book_id", "symbol", "fund_type"],
    "indexes": ["order_book_id", "symbol", "kind"],
    "industries": ["standard", "industry"],
    "stock_industries": ["order_book_id", "standard", "industry", "start_date", "end_date"],
    "index_weights": ["date", "index_id", "order_book_id", "weight"],
    "quotes": ["date", "order_book_id", "close", "return"],
    "suspensions": ["date", "order_book_id"],
    "index_valuations": ["date", "order_book_id", "price_eod"],
    "bonds": ["order_book_id", "symbol", "sector1", "sector2", "concept_sector", "coupon_method",
              "coupon_frequency", "coupon_rate", "value_date", "maturity_date",
              "initial_maturity_date", "maturity_year", "par_value", "base_rating", "curve_name"],
    "bond_valuations": ["date", "order_book_id", "ytm", "clean_price", "dirty_price_eod",
                        "accrued_interest_eod", "accrued_interest_intraday", "residual_principal",
                        "time_to_maturity", "modified_duration", "period_of_repayment",
                        "implied_credit_rate", "curve_name", "ytm_long", "time_to_maturity_long",
                        "spread"],
    "bond_exposures": ["date", "order_book_id"] + KRD_COLUMNS + ["effective_convexity",
                                                               "modified_duration"],
    "bond_cash_flows": ["order_book_id", "kind", "date", "total_payment"],
    "bond_prepayments": ["order_book_id", "date", "pay_type", "prepay_ratio"],
    "bond_coupon_adjustments": ["order_book_id", "date", "publish_date", "coupon_rate"],
    "bond_options": ["order_book_id", "clause_type", "exec_date"],
    "yield_curves": ["curve_name", "kind", "date", "tenor", "rate"],
    "interbank_rates": ["date", "rate_id", "rate"],
    "factor_exposures": ["date", "order_book_id", "model"] + STYLE_FACTORS,
    "factor_returns": None,  # date, model, then one column per factor (any factor names)
    "convertibles": ["order_book_id", "symbol", "stock_code", "par_value", "listed_date"],
    "conversion_prices": ["order_book_id", "effective_date", "conversion_price"],
}

# Tables without which no analysis can run: the calendars, the instrument records and the
# daily quotes. Every other table may be left out of a market (it is then empty): an
# analysis that needs it finds no data, as for an id it does not know.
REQUIRED_TABLES = ("calendar", "instruments", "quotes")

DATE_COLUMNS = {"date", "listed_date", "de_listed_date", "start_date", "end_date", "value_date",
                "maturity_date", "initial_maturity_date", "publish_date", "exec_date",
                "effective_date"}
BOOL_COLUMNS = {"exchange", "bank"}   # flags of ``calendar`` (``exchange`` is a text elsewhere)
TEXT_COLUMNS = {"order_book_id", "symbol", "type", "asset_type", "exchange", "industry_name", "product",
                "underlying_order_book_id", "fund_type", "kind", "standard", "industry", "index_id",
                "sector1", "sector2", "concept_sector", "coupon_method", "base_rating", "curve_name",
                "implied_credit_rate", "pay_type", "clause_type", "rate_id", "model", "stock_code"}

# Columns a user's own table may lack: they load as missing values.
OPTIONAL_COLUMNS = {"bond_valuations": ["spread"]}


def _text_dtypes(name: str) -> Dict[str, type]:
    cols = TABLES[name] or ["date", "model"]
    return {c: str for c in cols if c in TEXT_COLUMNS and not (name == "calendar" and c in BOOL_COLUMNS)}


def absent_columns(name: str, frame: pd.DataFrame) -> str:
    """"<table>: <columns>" for the listed columns ``frame`` lacks, else ""."""
    optional = OPTIONAL_COLUMNS.get(name, ())
    absent = [c for c in (TABLES[name] or ["date", "model"]) if c not in frame.columns and c not in optional]
    return "%s: %s" % (name, ", ".join(absent)) if absent else ""


# The dtype every date column of a market is held in: the one pandas reads date texts in
# (datetime64[ns] before pandas 3, datetime64[us] from pandas 3 on), so that a saved market
# reads back as it was.
DATE_DTYPE = pd.to_datetime(["2000-01-01"]).dtype


def empty_table(name: str) -> pd.DataFrame:
    """The table ``name`` without rows: its listed columns, typed."""
    columns = TABLES[name] or ["date", "model"]
    frame = pd.DataFrame({c: pd.Series(dtype="float64") for c in columns})
    for col in columns:
        if col in DATE_COLUMNS:
            frame[col] = pd.Series(dtype=DATE_DTYPE)
        elif col in _text_dtypes(name):
            frame[col] = pd.Series(dtype="object")
    return frame
