"""The numeric core's one error style, and the failures it names after a library operation.

The core checks every condition through CORVANE_REQUIRE / CORVANE_REQUIRE_AS (or a named
contract such as same_size) and holds no library's wording; where a failure must read as the
library call the computation stands for, the bindings raise that library's exception and text.
"""
import re
import warnings
from pathlib import Path
from types import SimpleNamespace

import pandas as pd
import pytest

from corvane.analysis.bond_factor import attribution as bf
from corvane.analysis.yieldpath import yieldpath as yp
from helpers import T

CORE = Path(__file__).resolve().parents[1] / "core"
ERROR_HEADER = CORE / "include" / "corvane" / "core" / "errors.hpp"
# Comments, string and character literals, in the order they start.
COMMENT_OR_LITERAL = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)


def core_sources():
    files = sorted(p for p in CORE.rglob("*") if p.suffix in {".cpp", ".hpp", ".h"})
    assert ERROR_HEADER in files and len(files) > 20
    return files


def test_core_throws_only_in_its_error_header():
    bare = []
    for path in core_sources():
        if path == ERROR_HEADER:
            continue
        code = COMMENT_OR_LITERAL.sub(lambda m: " " if m.group().startswith("/") else '""', path.read_text())
        bare += ["%s:%d" % (path.relative_to(CORE), code.count("\n", 0, m.start()) + 1)
                 for m in re.finditer(r"\bthrow\b", code)]
    assert bare == []


def test_core_texts_hold_no_library_wording():
    library_texts = ["duplicate labels", "x and y arrays", "division by zero"]
    found = []
    for path in core_sources():
        for m in COMMENT_OR_LITERAL.finditer(path.read_text()):
            if m.group().startswith('"'):
                found += [(path.name, t) for t in library_texts if t in m.group()]
    assert found == []


def message_of(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001 - the library's own exception is what is compared
        return type(e), str(e)
    raise AssertionError("no failure")


def bond(prepayment):
    return pd.Series(dict(coupon_method="fixed_rate", value_date=T("2020-01-01"), short_maturity_date=T("2025-01-01"),
                          par_value=100.0, coupon_rate=0.03, coupon_frequency=1.0, coupon_interval=12.0,
                          total_payment_number=5.0, prepayment=prepayment), name="B")



TWICE = pd.DatetimeIndex(["2022-01-01", "2022-01-01"], name="date")
REPAYMENTS = pd.DataFrame({"pay_type": "面值还本", "prepay_ratio": [0.2, 0.2]}, index=TWICE)
RESETS = pd.DataFrame({"publish_date": TWICE - pd.Timedelta(days=10), "coupon_rate": [0.04, 0.05]}, index=TWICE)
COUPON_DATES = [T("%d-01-01" % y) for y in range(2021, 2026)]


def pandas_reindex_over_repeated_labels():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        pd.Series([1.0, 2.0], index=TWICE).reindex(TWICE[:1])


def one_tenor_curve(monkeypatch):
    days = [T("2024-01-02")]
    curve = pd.DataFrame([[0.02]], index=days, columns=[1.0])
    monkeypatch.setattr(yp, "bond_data", SimpleNamespace(get_treasury_bond_yield=lambda dates: curve))
    panel = pd.DataFrame({"period_of_repayment": [2.0]},
                         index=pd.MultiIndex.from_product([["A"], days], names=["order_book_id", "date"]))
    return yp.get_yield_curve_data(panel, days)


@pytest.mark.parametrize("call, expected", [
    # repeated repayment or reset dates: pandas' reindex over duplicate labels
    (lambda mp: bf.calc_cash_flow(bond(True), REPAYMENTS, None), pandas_reindex_over_repeated_labels),
    (lambda mp: bf.calc_cash_flow(bond(False), None, RESETS), pandas_reindex_over_repeated_labels),
    (lambda mp: bf.get_coupon_rates(bond(False), COUPON_DATES, RESETS), pandas_reindex_over_repeated_labels),
    # a compounding frequency of 0: Python's float division
    (lambda mp: bf.ytm_price(pd.Series([2.0, 102.0], index=[0.5, 1.0]), 0.03, 0), lambda: 1.0 / 0.0),
    # a treasury curve of one tenor: the interpolator's refusal
    (one_tenor_curve, (ValueError, "x and y arrays must have at least 2 entries")),
], ids=["repayments", "resets", "coupon rates", "frequency 0", "one tenor"])
def test_named_core_failures_read_as_the_library_call(monkeypatch, call, expected):
    assert message_of(lambda: call(monkeypatch)) == (expected if isinstance(expected, tuple) else message_of(expected))
