"""The bond factor daily attribution section of the main job, on the small sample market:
every line fits 80 columns, the tree's terms add up and the report checks its sums itself."""
import os
import sys

import pytest

import tivorac

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

from sections import bond_daily  # noqa: E402
from sections.common import Context, display_width  # noqa: E402


def test_section_report(capsys):
    ctx = Context(market=tivorac.current_market())
    bond_daily.run(ctx)
    lines = capsys.readouterr().out.splitlines()
    assert all(display_width(line) <= 80 for line in lines)
    values = {}
    for line in lines:
        parts = line.split()
        if len(parts) == 2 and parts[-1].endswith("%"):  # a tree row: term, then the period sum
            values[parts[0]] = float(parts[-1].rstrip("%"))
    holding, coupon, clean = values["holding_return"], values["coupon_return"], values["clean_return"]
    assert holding == pytest.approx(coupon + clean, abs=0.015)
    parts = ["carry_return", "interest_rate_return", "spread_return", "residual_return"]
    assert clean == pytest.approx(sum(values[p] for p in parts), abs=0.025)
    # The section checks its own sums and states the outcome in words.
    (checks,) = ctx.all_checks
    assert checks.count == 5 and any(line.startswith("Check:") for line in lines)
    assert checks.gaps == []  # the interest-rate subtree and the labels' spread parts add up too
    # The label table says what its figures are.
    header = next(line for line in lines if line.startswith("label "))
    assert header.split() == ["label", "mean", "weight", "own", "spread", "spread", "part"]
    assert any(line.startswith("  own spread: ") for line in lines)
