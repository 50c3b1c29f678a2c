"""Table arguments of the wrong kind or on the wrong index levels, refused before any work.

Each row names a callable, arguments that pass every declared check, and the table arguments
that the callable checks itself on entry. Every such argument is replaced in turn by a number
(and, for a level-checked one, by a table on other levels); the call must raise the declared
check's error naming that argument. The checks run in parameter order before the body, so
empty tables of the right kind and levels are enough for the other arguments.
"""
import pandas as pd

from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.bookyield import BookYield, prepare_virtual_holding
from corvane.analysis.classification import (classify_by_asset_type, classify_by_industry,
                                             classify_by_transaction_type)
from corvane.analysis.gainsplit import gainsplit_by_category_of_assets
from corvane.analysis.stock_factor.loadwise import loadwise_attribution
from corvane.analysis.yieldpath import yieldpath as yp

from . import Case

BOND_DAY = ("order_book_id", "date")


def _series(*levels):
    if not levels:
        return pd.Series([], dtype="float64")
    index = pd.MultiIndex.from_arrays([[]] * len(levels), names=list(levels)) if len(levels) > 1 \
        else pd.Index([], name=levels[0])
    return pd.Series([], index=index, dtype="float64")


def _frame(*levels):
    return _series(*levels).to_frame("value") if levels else pd.DataFrame()


S, F = _series(), _frame()
INFO = {"type": "INDEX", "detail": "000300.XSHG"}
DATES = pd.DatetimeIndex([], name="date")

# (callable, arguments passing every declared check, {position: (name, kind, levels or None)})
ROWS = [
    (yp.get_individual_bond_report, (F, F, F, S),
     {1: ("chinabond_data", "DataFrame", None), 2: ("implied_credit_rate_df", "DataFrame", None),
      3: ("level_1_sector", "Series", None)}),
    (yp.daily_yieldpath_attribution, (S, F, S, F),
     {1: ("portfolio_attribution_terms", "DataFrame", None), 3: ("benchmark_attribution_terms", "DataFrame", None)}),
    (yp.multiperiod_yieldpath_attribution, (S, S, {}, {}, {}, S, S),
     {0: ("portfolio_holding_return", "Series", None), 1: ("benchmark_holding_return", "Series", None),
      5: ("portfolio_linking", "Series", None), 6: ("benchmark_linking", "Series", None)}),
    (bf.collect_data, (["B"], "2024-01-02", "2024-01-04", _frame(*BOND_DAY)),
     {3: ("chinabond_valuations", "DataFrame", BOND_DAY)}),
    (bf.calc_daily_attribution_terms, (F, F, F, F, F, None, [], S, F),
     {2: ("gov_curves", "DataFrame", None), 3: ("gov_spot_curves", "DataFrame", None)}),
    (bf.save_bond_index_attributions, (None, "000012.XSHG", _frame(*BOND_DAY), _frame("date"), _frame("date")),
     {2: ("return_terms", "DataFrame", BOND_DAY), 3: ("sector_weights", "DataFrame", ("date",)),
      4: ("sector_spread_returns", "DataFrame", ("date",))}),
    (bf.CashFlowBuilder, (["B"], F, _frame(*BOND_DAY), []),
     {1: ("basic_infos", "DataFrame", None), 2: ("chinabond_valuation", "DataFrame", BOND_DAY)}),
    (bf.get_coupon_rates, (S, [], F),
     {0: ("bond_info", "Series", None), 2: ("coupon_rate_adjustment", "DataFrame", None)}),
    (bf.calc_cash_flow, (S, None, None),
     {0: ("bond_info", "Series", None), 1: ("bond_prepayment", "DataFrame", None),
      2: ("coupon_rate_adjustment", "DataFrame", None)}),
    (bf.get_classification_exposure, (_frame(*BOND_DAY),), {0: ("china_valuations", "DataFrame", BOND_DAY)}),
    (gainsplit_by_category_of_assets, (S, S, None, None, S, S, DATES),
     {4: ("p_daily_returns", "Series", None), 5: ("b_daily_returns", "Series", None)}),
    (BookYield, (S, INFO, None, None),
     {0: ("daily_weights", "Series", None), 2: ("daily_returns", "Series", None),
      3: ("special_asset_return", "Series", None)}),
    (prepare_virtual_holding, (S, None), {1: ("special_assets_return", "Series", None)}),
    (loadwise_attribution, (F, F, S, S, S, S, None, None),
     {6: ("portfolio_linking", "Series", None), 7: ("benchmark_linking", "Series", None)}),
    (classify_by_asset_type, (S, S, DATES), {1: ("daily_returns", "Series", None)}),
    (classify_by_transaction_type, (S, S, DATES), {1: ("indv_day_returns", "Series", None)}),
    (classify_by_industry, (S, S, DATES, None),
     {0: ("indv_day_weights", "Series", None), 1: ("indv_day_returns", "Series", None)}),
]


def _with(args, position, value):
    return args[:position] + (value,) + args[position + 1:]


def cases(rng):
    for func, args, checked in ROWS:
        name = getattr(func, "__qualname__", func.__name__)
        for position, (param, kind, levels) in checked.items():
            yield Case("%s: %s a number" % (name, param), func, _with(args, position, 1.5),
                       raises=(TypeError, "Argument '%s' must be a pandas %s, got float" % (param, kind)))
            if levels is None:
                continue
            other = tuple(reversed(levels)) if len(levels) > 1 else ("day",)
            wrong = _series(*other) if kind == "Series" else _frame(*other)
            expected = "Argument '%s' must be indexed by the levels (%s) in this order" % (
                param, ", ".join(repr(level) for level in levels))
            yield Case("%s: %s on other levels" % (name, param), func, _with(args, position, wrong),
                       raises=(ValueError, expected))
