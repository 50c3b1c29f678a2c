"""The bond factor daily attribution section of the main job, on the small sample market:
every line fits 80 columns, the tree's terms add up and the closure lines are zero."""
import os
import sys
from types import SimpleNamespace

import pytest

import tivorac

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

from sections import bond_daily  # noqa: E402
from sections.common import display_width  # noqa: E402


def test_section_report(capsys):
    bond_daily.run(SimpleNamespace(market=tivorac.use_sample_market("small")))
    lines = capsys.readouterr().out.splitlines()
    assert all(display_width(line) <= 80 for line in lines)
    values = {}
    for line in lines:
        parts = line.split()
        if len(parts) >= 2 and parts[-1].endswith("%"):  # a tree row: label, then the period sum
            values[line.strip().rsplit(" ", 1)[0].strip()] = float(parts[-1].rstrip("%"))
    holding, coupon, clean = values["持有收益 holding"], values["票息收益 coupon"], values["净价收益 clean"]
    assert holding == pytest.approx(coupon + clean, abs=2e-4)
    parts = ["骑乘收益 carry", "利率收益 interest rate", "利差收益 spread", "残差 residual"]
    assert clean == pytest.approx(sum(values[p] for p in parts), abs=4e-4)
    rate_parts = ["关键期限 key rates", "凸性 convexity", "高阶 higher order"]
    assert values["利率收益 interest rate"] == pytest.approx(sum(values[p] for p in rate_parts), abs=2e-4)
    for start in ("closure:", "rate closure:"):
        closure = next(line for line in lines if line.startswith(start))
        assert abs(float(closure.rsplit("=", 1)[1])) < 1e-12
