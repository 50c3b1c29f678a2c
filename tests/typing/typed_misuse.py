"""Calls that the stubs refuse: mypy must report an error on exactly the lines marked
"# error: CODE", with that error code, and on no other line (tests/test_stubs.py checks).
An annotation that decayed to Any, or a Literal that lost its values, lets one through.
"""
from __future__ import annotations  # pd.Series[float] is for the checker: pandas 1.5 has no Series[...]

import pandas as pd

from corvane.analysis.benchmark import get_benchmark_daily_return
from corvane.analysis.bond_factor.attribution import collect_data, multiperiod_bond_factor_attribution
from corvane.analysis.brinson.analysis import brinson_analysis
from corvane.analysis.classification import get_bond_sector
from corvane.analysis.linking import linking_coef
from corvane.analysis.stock_factor.loadwise import loadwise_attribution


def misuse(weights: pd.Series[float], frame: pd.DataFrame, dates: pd.DatetimeIndex) -> None:
    brinson_analysis(weights, None, {"type": "index", "detail": "000300.XSHG"}, standard="gics")  # error: arg-type
    brinson_analysis(weights, None, {"type": "index"})  # error: arg-type
    result = brinson_analysis(weights, None)
    print(result["attribution"]["campisi"])  # error: typeddict-item
    print(result["gainsplits"][0]["value"].upper())  # error: attr-defined
    linking_coef(frame, weights)  # error: arg-type
    get_benchmark_daily_return("custom", "000300.XSHG", dates)  # error: arg-type
    loadwise_attribution(frame, frame, weights, weights, weights, weights, model="v3")  # error: arg-type
    tree = multiperiod_bond_factor_attribution(weights, weights, None)["bond_factor_attribution"]
    print(tree[0]["weight"])  # error: typeddict-item
    get_bond_sector(["101.IB"], level=3)  # error: arg-type
    collect_data(["101.IB"], "2024-01-02", "2024-01-31")  # error: call-arg
