"""The hedging section of the main job's report, on the small sample market: every line fits
80 columns and both attributions add up to the same period total."""
import os
import sys

import tivorac

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

from sections import hedging  # noqa: E402
from sections.common import Context, display_width, sample_portfolio  # noqa: E402


def test_section_fits_80_columns_and_adds_up(capsys):
    ctx = Context(market=tivorac.current_market(), weights=sample_portfolio(n_stocks=12, n_bonds=3))
    hedging.run(ctx)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if display_width(line) > 80] == []
    # the four index futures and the option on the nearer 000300.XSHG contract
    assert len([line for line in lines if " -> " in line]) == 5
    # and the derivatives left out are named, as many as the heading leaves
    mapped = next(line for line in lines if line.startswith("Derivatives mapped"))
    other = next(line for line in lines if line.startswith("  The other "))
    assert int(other.split()[2]) == int(mapped.split("of the market's ")[1].split()[0]) - 5
    total = next(line for line in lines if line.startswith("total")).split()
    assert total[1] == total[2]
    residuals = [line.split()[0] for line in lines if line.startswith("residual ")]
    assert len(residuals) == 4
    (checks,) = ctx.all_checks
    assert checks.count == 2 and checks.gaps == []
