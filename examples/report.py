"""Main job: an attribution report of a sample portfolio, one section per analysis.

A sample portfolio (three dozen stocks, a few bonds and cash, rebalanced monthly) is
analysed over the market's span, one section per analysis (``examples/sections``). The
market is the realistic sample market (built on the first run and kept in
build/sample-market, rebuilt when its generator changes) or, with ``--market DIR``, a
market folder saved with ``tivorac.save_market`` or written by hand in that layout.

The report goes to stdout and fits 80 columns; progress (one line per phase) goes to
stderr.

    python examples/report.py [--standard NAME] [--only SECTION ...] [--market DIR]
                              [--trend-points N] [--store URI]
"""
import argparse
import hashlib
import importlib
import logging
import os
import shutil
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# Where the sample market is kept between runs: beside the build.
SAMPLE_DIR = os.path.join(os.path.dirname(HERE), "build", "sample-market")
SAMPLE_SIZE = "realistic"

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
# Tables a market folder must hold (the others may be left out).
REQUIRED_FILES = ("calendar.csv", "instruments.csv", "quotes.csv")


def parse_args(argv):
    """The options, every one checked before any work starts (an unknown value is refused
    at once with the valid ones)."""
    from corvane.namesets import BrinsonStandard

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--standard", default="sws", choices=BrinsonStandard.members(), metavar="NAME",
                        help="classification standard of the Brinson section: %(choices)s "
                             "(default: %(default)s)")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, metavar="SECTION",
                        help="run only these sections: %(choices)s")
    parser.add_argument("--market", metavar="DIR",
                        help="run on the market saved in DIR (tivorac.save_market, or the same "
                             "layout written by hand) instead of the sample market")
    parser.add_argument("--trend-points", type=int, default=8, metavar="N",
                        help="income-trend points shown, spread over the period (default: %(default)s)")
    parser.add_argument("--store", metavar="URI",
                        help="MongoDB address: time the stock factor benchmark cache cold and warm")
    args = parser.parse_args(argv)
    if args.trend_points < 0:
        parser.error("argument --trend-points: must be 0 or more, not %d" % args.trend_points)
    if args.market is not None:
        if not os.path.isdir(args.market):
            parser.error("argument --market: %s is not a folder" % args.market)
        missing = [f for f in REQUIRED_FILES if not os.path.isfile(os.path.join(args.market, f))]
        if missing:
            parser.error("argument --market: %s lacks %s (a market folder holds at least %s)"
                         % (args.market, ", ".join(missing), ", ".join(REQUIRED_FILES)))
    return args


class Progress:
    """Progress lines on stderr, each after the seconds since the start: one per phase, and,
    while a phase goes on, a line every few seconds saying that it still does."""

    QUIET = 4.0  # seconds without a line before a "still" line

    def __init__(self):
        self.start = time.perf_counter()
        self.lock = threading.Lock()
        self.phase, self.phase_start = None, self.start
        self.last = self.start
        self.done = threading.Event()
        self.thread = None

    def __call__(self, text):
        with self.lock:
            now = time.perf_counter()
            if not text.startswith(" "):
                self.phase, self.phase_start = text.rstrip(". "), now
            self.last = now
            self._write(now, text)

    def _write(self, now, text):
        sys.stderr.write("%6.1f s  %s\n" % (now - self.start, text))
        sys.stderr.flush()

    def _watch(self):
        while not self.done.wait(0.25):
            with self.lock:
                now = time.perf_counter()
                if self.phase is not None and now - self.last >= self.QUIET:
                    self._write(now, "  still: %s (%.0f s)" % (self.phase, now - self.phase_start))
                    self.last = now

    def __enter__(self):
        self.start = self.last = time.perf_counter()
        self.phase = None
        self.done.clear()
        self.thread = threading.Thread(target=self._watch, name="report-progress", daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        return False


progress = Progress()


def generator_fingerprint(size=SAMPLE_SIZE):
    """A digest of what makes the sample market: the data client's source files (its
    generator and the tables' layout), the versions of pandas and NumPy and the size."""
    import numpy
    import pandas
    import tivorac

    digest = hashlib.sha256(("%s pandas %s numpy %s" % (size, pandas.__version__, numpy.__version__)).encode())
    package = os.path.dirname(os.path.abspath(tivorac.__file__))
    for folder, dirs, files in sorted(os.walk(package)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(f for f in files if f.endswith(".py")):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, package).encode())
            with open(path, "rb") as fh:
                digest.update(fh.read())
    return digest.hexdigest()


def sample_market(folder=SAMPLE_DIR, size=SAMPLE_SIZE, say=progress):
    """The sample market, put in use: loaded from ``folder`` when it was saved there by the
    same generator, else generated, saved there and loaded back (so that every run reads
    the same tables)."""
    import tivorac

    fingerprint = generator_fingerprint(size)
    stamp = os.path.join(folder, "FINGERPRINT")
    kept = None
    if os.path.exists(stamp):
        with open(stamp, encoding="utf-8") as fh:
            kept = fh.read().strip()
    if kept != fingerprint:
        say("Building the %s sample market (first run%s; about 30 s) ..."
            % (size, "" if kept is None else " since its generator changed"))
        start = time.perf_counter()
        market = tivorac.generate_market(size)
        say("Saving it to %s for the next runs ..." % folder)
        partial = "%s.partial-%d" % (folder, os.getpid())
        shutil.rmtree(partial, ignore_errors=True)
        tivorac.save_market(market, partial)
        with open(os.path.join(partial, "FINGERPRINT"), "w", encoding="utf-8") as fh:
            fh.write(fingerprint + "\n")
        shutil.rmtree(folder, ignore_errors=True)
        os.replace(partial, folder)
        say("  built and saved in %.1f s" % (time.perf_counter() - start))
    say("Loading the sample market from %s ..." % folder)
    return tivorac.load_market(folder)


class DataNotes(logging.Handler):
    """Collects the warnings that the analyses log while a section runs (data they miss or
    skip), so that the report states them in words under the section."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = {}

    def emit(self, record):
        text = " ".join(record.getMessage().split())
        if len(text) > 160:
            text = text[:157] + "..."
        self.messages[text] = self.messages.get(text, 0) + 1

    def lines(self, wrap):
        lines = []
        for text, count in self.messages.items():
            lines += wrap("Data note: %s%s" % (text, " (%d times)" % count if count > 1 else ""), "", "  ")
        self.messages.clear()
        return lines


def main(argv=None):
    args = parse_args(argv)
    with progress:
        return run(args)


def run(args):
    progress("Loading the analysis modules ...")
    import tivorac
    from corvane.analysis.context import analysis_context
    from sections.common import Context, heading, wrap

    # Progress is this job's one line per phase; the analysis context draws no bars.
    analysis_context.show_progress = False
    notes = DataNotes()
    logging.getLogger().addHandler(notes)
    if args.market is not None:
        progress("Loading the market from %s ..." % args.market)
        market = tivorac.load_market(args.market)
    else:
        market = sample_market()
    ctx = Context(market=market, args=args, progress=progress)
    progress("Making the sample portfolio ...")
    try:
        weights = ctx.weights
    except (KeyError, ValueError) as exc:
        print("The sample portfolio cannot be made on this market: %s" % exc)
        return 1
    days = weights.index.get_level_values("date").unique()
    counts = weights.groupby(level="asset_type").size() // len(days)

    for line in wrap("Market: %s, %s to %s, %d exchange days."
                     % (market.description, market.start.date(), market.end.date(),
                        len(tivorac.get_trading_dates(market.start, market.end)))):
        print(line)
    for line in wrap("Portfolio: %s, held at the closes of %d days, rebalanced monthly."
                     % (", ".join("%s %d" % (t, n) for t, n in counts.sort_values(ascending=False).items()),
                        len(days))):
        print(line)
    print("Returns are in percent of each side's value.")

    names = args.only or SECTIONS
    failed = []
    for number, name in enumerate(names, 1):
        section = importlib.import_module("sections." + name)
        progress("[%d/%d] %s ..." % (number, len(names), section.TITLE))
        print()
        for line in heading(section.TITLE):
            print(line)
        try:
            section.run(ctx)
        except Exception as exc:  # one section's failure on a user's market leaves the others
            failed.append(name)
            for line in wrap("This section could not run on this market: %s: %s"
                             % (type(exc).__name__, exc), "  ", "    "):
                print(line)
        for line in notes.lines(wrap):
            print(line)

    print()
    for line in heading("Checks"):
        print(line)
    gaps = [gap for checks in ctx.all_checks for gap in checks.gaps]
    total = sum(checks.count for checks in ctx.all_checks)
    if not gaps:
        print("Every section's parts add up to its totals (%d sums checked)." % total)
    else:
        for line in wrap("%d of %d sums do not add up to their totals:" % (len(gaps), total)):
            print(line)
        for checks in ctx.all_checks:
            for gap in checks.gaps:
                for line in wrap("%s: %s" % (checks.section, gap), "- ", "  "):
                    print(line)
    if failed:
        for line in wrap("Sections that could not run: %s." % ", ".join(failed)):
            print(line)
    progress("Done.")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
