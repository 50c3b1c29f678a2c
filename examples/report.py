"""Main job: an attribution report on the realistic sample market.

A sample portfolio (three dozen stocks, a few bonds and cash, rebalanced monthly) is
analysed over the sample market's year, one section per analysis (``examples/sections``).
The report fits 80 columns. On a terminal the analysis context shows its progress bar on
stderr; warnings of the package logger (data the analyses miss) go to stderr too.

    python examples/report.py [--standard sws|citcs] [--trend-points N] [--only NAME ...] [--store URI]
"""
import argparse
import importlib
import logging
import os
import sys
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tivorac  # noqa: E402
from corvane.namesets import AssetType  # noqa: E402

from sections.common import REPORT_WIDTH, heading, sample_portfolio  # noqa: E402

# Section modules of examples/sections, in the order the report prints them.
SECTIONS = [
    "brinson",
    "stock_factor",
    "hedging",
    "yieldpath",
    "bond_cashflows",
    "bond_daily",
    "bond_factor",
    "convertible",
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--standard", default="sws", help="industry standard (sws, citcs, ...)")
    parser.add_argument("--trend-points", type=int, default=8,
                        help="income-trend points shown, spread over the period (the last included)")
    parser.add_argument("--only", nargs="*", choices=SECTIONS, help="run only these sections")
    parser.add_argument("--store", help="MongoDB address: time the benchmark caches cold and warm")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")

    start = time.perf_counter()
    market = tivorac.use_sample_market("realistic")
    print("Sample market: %s .. %s, %d exchange days (built in %.1f s)"
          % (market.start.date(), market.end.date(), len(tivorac.get_trading_dates(market.start, market.end)),
             time.perf_counter() - start))
    weights = sample_portfolio()
    counts = weights.groupby(level="asset_type").size() // weights.index.get_level_values("date").nunique()
    print("Portfolio: %s over %d days" % (", ".join("%d %s" % (n, AssetType.chinese(t)) for t, n in counts.items()),
                                          weights.index.get_level_values("date").nunique()))

    ctx = SimpleNamespace(args=args, market=market, weights=weights)
    for name in args.only or SECTIONS:
        section = importlib.import_module("sections." + name)
        section_start = time.perf_counter()
        print()
        for line in heading("# " + section.TITLE, "#"):
            print(line)
        section.run(ctx)
        print("\n  (section time: %.1f s)" % (time.perf_counter() - section_start))
    print("\nTotal time: %.1f s" % (time.perf_counter() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
