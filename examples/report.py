"""Main job: an attribution report of a sample portfolio, one section per analysis.

A sample portfolio (three dozen stocks, a few bonds and cash, rebalanced monthly) is
analysed over the market's span, one section per analysis (``examples/sections``). The
market is the realistic sample market (built on the first run and kept in
build/sample-market, rebuilt when its generator changes) or, with ``--market DIR``, a
market folder saved with ``tivorac.save_market`` or written by hand in that layout.

The report goes to stdout and fits 80 columns; the data gaps the analyses met are said in
words after the sections. Progress (one line per phase, a section's lines starting with its
name in brackets) goes to stderr.

    python examples/report.py [--standard NAME] [--only SECTION ...] [--market DIR]
                              [--trend-points N] [--store URI]

Exit codes: 0 when every section ran and its parts add up to its totals; 1 when a section
could not run or a sum of the report's own checks does not add up; 2 when an option or the
market is refused (one line on stderr, signed with the command that was typed:
``scripts/example.sh`` passes its name in ``CORVANE_REPORT_COMMAND``).
"""
import argparse
import contextlib
import hashlib
import importlib
import io
import logging
import multiprocessing
import os
import pickle
import re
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
# Tables, beside the required ones, without which a section cannot run: those its analyses
# read (MARKET_LAYOUT.md) and no market of its kind can do without. Tables that a market may
# rightly hold empty (no bond with options or repayments, no fund held, no offered-rate
# benchmark) are not listed: the analyses answer for missing data there.
SECTION_TABLES = {
    "brinson": ("industries", "stock_industries", "indexes", "index_weights"),
    "stock_factor": ("factor_exposures", "factor_returns", "industries", "stock_industries", "indexes",
                     "index_weights", "yield_curves"),
    "hedging": ("indexes", "index_weights"),
    "yieldpath": ("bonds", "bond_valuations", "yield_curves", "indexes", "index_weights"),
    "bond_cashflows": ("bonds", "bond_valuations"),
    "bond_daily": ("bonds", "bond_valuations", "bond_exposures", "yield_curves"),
    "bond_factor": ("bonds", "bond_valuations", "bond_exposures", "yield_curves", "indexes", "index_weights"),
    "convertible": ("conversion_prices",),
}
# A table needed only when another one has rows: conversion prices only for convertibles (a
# market without convertibles gets a section saying so).
NEEDED_WITH = {"conversion_prices": "convertibles"}
# The rows a section needs of a table it reads only in part, as (column, value, what the
# rows are): of the curves, the treasury curve (tivorac.market.TREASURY_CURVE).
NEEDED_ROWS = {"yield_curves": ("curve_name", "中债国债收益率曲线", "the curve")}
# Seconds a document store given with --store has to answer before it is refused.
STORE_TIMEOUT = 3
# The command a wrapper script runs the report as (its errors and usage are signed with it).
COMMAND_VARIABLE = "CORVANE_REPORT_COMMAND"


def command_name():
    """The name the user typed to run the report: the wrapper script's, when it passes one in
    ``CORVANE_REPORT_COMMAND``, else this file's."""
    return os.environ.get(COMMAND_VARIABLE) or os.path.basename(sys.argv[0] or "") or "report.py"


def parse_args(argv):
    """The options, every one checked before any work starts (an unknown value is refused
    at once with the valid ones)."""
    from corvane.namesets import BrinsonStandard

    parser = argparse.ArgumentParser(prog=command_name(), description=__doc__.splitlines()[0])
    parser.add_argument("--standard", default="sws", choices=BrinsonStandard.members(), metavar="NAME",
                        help="classification standard of the Brinson section: %(choices)s "
                             "(default: %(default)s)")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, metavar="SECTION",
                        help="run only these sections: %(choices)s")
    parser.add_argument("--market", metavar="DIR",
                        help="run on the market saved in DIR (tivorac.save_market, or the same "
                             "layout written by hand) instead of the sample market")
    parser.add_argument("--trend-points", type=int, default=8, metavar="N",
                        help="income-trend points shown, 1 or more, spread over the period (default: %(default)s)")
    parser.add_argument("--store", metavar="URI",
                        help="MongoDB address: time the stock factor benchmark cache cold and warm. "
                             "Writes to that server: in its database \"corvane_report\", collection "
                             "\"benchmark_factor\", it first deletes the stored documents of 000300.XSHG, "
                             "then saves the recomputed ones (one per day of the year)")
    args = parser.parse_args(argv)
    if args.only:
        args.only = list(dict.fromkeys(args.only))  # a section named twice runs once
    if args.trend_points < 1:
        parser.error("argument --trend-points: must be 1 or more, not %d" % args.trend_points)
    if args.market is not None:
        if not os.path.isdir(args.market):
            parser.error("argument --market: %s is not a folder" % args.market)
        missing = [f for f in REQUIRED_FILES if not os.path.isfile(os.path.join(args.market, f))]
        if missing:
            parser.error("argument --market: %s lacks %s (a market folder holds at least %s)"
                         % (args.market, ", ".join(missing), ", ".join(REQUIRED_FILES)))
    return args


def section_tag(text):
    """(the "[section]" a progress line starts with, or "", the rest of the line)."""
    if text.startswith("[") and "] " in text:
        tag, _, rest = text.partition("] ")
        return tag + "]", rest
    return "", text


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
        """Write ``text``: a phase, or, when it starts with a space, a line within the phase;
        a section's lines start with its name in brackets ("[brinson] ...")."""
        with self.lock:
            now = time.perf_counter()
            tag, rest = section_tag(text)
            if not rest.startswith(" "):
                self.phase, self.phase_start = (tag, rest.split(" (")[0].rstrip(". ")), now
            self.last = now
            self._write(now, text)

    def idle(self):
        """No phase of this process goes on (another one reports its own)."""
        with self.lock:
            self.phase = None

    def _write(self, now, text):
        sys.stderr.write("%6.1f s  %s\n" % (now - self.start, text))
        sys.stderr.flush()

    def _watch(self):
        while not self.done.wait(0.25):
            with self.lock:
                now = time.perf_counter()
                if self.phase is not None and now - self.last >= self.QUIET:
                    tag, phase = self.phase
                    self._write(now, "%s  still: %s (%.0f s)" % (tag + " " if tag else "", phase,
                                                                 now - self.phase_start))
                    self.last = now

    def begin(self, reset_clock=True):
        """Start the watcher thread (and, with ``reset_clock``, the seconds from zero)."""
        self.lock = threading.Lock()
        if reset_clock:
            self.start = time.perf_counter()
        self.last = time.perf_counter()
        self.phase = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, name="report-progress", daemon=True)
        self.thread.start()

    def end(self):
        self.done.set()
        self.thread.join()

    def __enter__(self):
        self.begin()
        return self

    def __exit__(self, *exc):
        self.end()
        return False


progress = Progress()


def generator_fingerprint(size=SAMPLE_SIZE):
    """A digest of what makes the sample market and its kept copy: the data client's source
    files (its generator and the tables' layout), the versions of Python, pandas and NumPy,
    and the size."""
    import numpy
    import pandas
    import tivorac

    digest = hashlib.sha256(("%s python %s pandas %s numpy %s" % (size, sys.version, pandas.__version__,
                                                                  numpy.__version__)).encode())
    package = os.path.dirname(os.path.abspath(tivorac.__file__))
    for folder, dirs, files in sorted(os.walk(package)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(f for f in files if f.endswith(".py")):
            path = os.path.join(folder, name)
            digest.update(os.path.relpath(path, package).encode())
            with open(path, "rb") as fh:
                digest.update(fh.read())
    return digest.hexdigest()


# In the sample market's folder, beside the tables (CSV files that ``--market`` reads too):
# the generator's fingerprint and the market as loaded from those tables, pickled, which
# loads several times faster than the CSV files.
FINGERPRINT_FILE = "FINGERPRINT"
LOADED_FILE = "loaded-market.pickle"


def sample_market(folder=SAMPLE_DIR, size=SAMPLE_SIZE, say=progress):
    """The sample market, put in use: loaded from ``folder`` when it was saved there by the
    same generator, else generated, saved there and loaded back (so that every run reads
    the same tables as ``--market`` on that folder would)."""
    import tivorac

    fingerprint = generator_fingerprint(size)
    kept = None
    if os.path.exists(os.path.join(folder, FINGERPRINT_FILE)):
        with open(os.path.join(folder, FINGERPRINT_FILE), encoding="utf-8") as fh:
            kept = fh.read().strip()
    if kept == fingerprint:
        say("Loading the sample market from %s ..." % folder)
        try:
            with open(os.path.join(folder, LOADED_FILE), "rb") as fh:
                return tivorac.use_market(pickle.load(fh))
        except Exception as exc:  # a damaged or partly written copy is made anew
            say("  it cannot be read (%s: %s); making it anew" % (type(exc).__name__, exc))
            kept = "unreadable"
    say("Building the %s sample market (%s) ..."
        % (size, {None: "first run", "unreadable": "its kept copy is unreadable"}.get(
            kept, "first run since its generator changed")))
    start = time.perf_counter()
    market = tivorac.generate_market(size)
    say("Saving it to %s for the next runs ..." % folder)
    partial = "%s.partial-%d" % (folder, os.getpid())
    shutil.rmtree(partial, ignore_errors=True)
    tivorac.save_market(market, partial)
    # Every run reads the tables as loaded from the folder, as --market on it would.
    loaded = tivorac.market.Market.load(partial)
    with open(os.path.join(partial, LOADED_FILE), "wb") as fh:
        pickle.dump(loaded, fh, protocol=pickle.HIGHEST_PROTOCOL)
    with open(os.path.join(partial, FINGERPRINT_FILE), "w", encoding="utf-8") as fh:
        fh.write(fingerprint + "\n")
    shutil.rmtree(folder, ignore_errors=True)
    os.replace(partial, folder)
    say("  built and saved in %.1f s" % (time.perf_counter() - start))
    return tivorac.use_market(loaded)


DAY = r"(\d{4}-\d{2}-\d{2})"
# The data gaps the analyses warn of, each as the report says it.
GAP_WORDS = [
    (re.compile(r"^no valuation curve at date %s with (.+)$" % DAY),
     r"The valuation curve \2 has no values on \1: the bonds it values are not repriced for the next "
     r"bond trading day."),
    (re.compile(r"^no exposure at date %s with .*$" % DAY),
     r"The bonds have no key-rate exposures on \1: the next bond trading day is left out."),
    (re.compile(r"^no (long )?valuation at date %s with .*$" % DAY),
     r"The bonds have no \1valuation on \2."),
    (re.compile(r"^no bond could be repriced from %s to %s with .*$" % (DAY, DAY)),
     r"No bond could be repriced from \1 to \2."),
    (re.compile(r"^基准 (\S+) 在 %s 至 %s 没有(.+)，其收益按 0 计$" % (DAY, DAY)),
     r"The benchmark \1 has no \4 from \2 to \3: its return counts as 0 there."),
]


def gap_in_words(message):
    """A warning of an analysis as one sentence of the report, dates as YYYY-MM-DD."""
    text = re.sub(r"\b%s 00:00:00\b" % DAY, r"\1", " ".join(str(message).split()))
    for pattern, words in GAP_WORDS:
        if pattern.match(text):
            return pattern.sub(words, text)
    if len(text) > 160:
        text = text[:157] + "..."
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")


class DataNotes(logging.Handler):
    """Collects the warnings that the analyses log while a section runs (data they miss or
    skip), each in words and once, so that the report states them after the sections."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.gaps = {}

    def emit(self, record):
        self.gaps.setdefault(gap_in_words(record.getMessage()), None)

    def take(self):
        """The gaps said since the last call, in the order they came."""
        gaps = list(self.gaps)
        self.gaps.clear()
        return gaps


def refuse(option, text):
    """End the run with one line on stderr saying why ``option``'s value (or, for ``None``,
    the sample market) cannot be used: exit code 2, as for an option refused when parsed."""
    text = " ".join(str(text).split())
    if option is not None:
        text = "argument %s: %s" % (option, text)
    sys.stderr.write("%s: error: %s\n" % (command_name(), text))
    sys.stderr.flush()
    return 2


def masked(uri):
    """A store address as the report shows it: its password, and the values of its options
    named like a password, replaced by ***."""
    scheme, sep, rest = uri.partition("://")
    if not sep:
        scheme, rest = "", uri
    head, mark, query = rest.partition("?")
    if "@" in head:
        userinfo, _, hosts = head.rpartition("@")
        if ":" in userinfo:
            head = "%s:***@%s" % (userinfo.partition(":")[0], hosts)
    query = re.sub(r"(?i)(password=)[^&;]*", r"\1***", query)
    return scheme + sep + head + mark + query


def _secrets(uri):
    """The password and password-like option values of a store address, as written and
    decoded."""
    from urllib.parse import unquote_plus

    rest = uri.partition("://")[2] or uri
    head, _, query = rest.partition("?")
    secrets = [m.group(1) for m in re.finditer(r"(?i)password=([^&;]+)", query)]
    if "@" in head:
        secrets.append(head.rpartition("@")[0].partition(":")[2])
    return {form for s in secrets if s for form in (s, unquote_plus(s))}


def store_problem(uri):
    """Why the document store at ``uri`` cannot be used (one line, without its password),
    or None when it answers a ping within ``STORE_TIMEOUT`` seconds."""
    import pymongo
    from pymongo.errors import PyMongoError, ServerSelectionTimeoutError

    timeout_ms = STORE_TIMEOUT * 1000
    client = None
    try:
        client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=timeout_ms, connectTimeoutMS=timeout_ms,
                                     socketTimeoutMS=timeout_ms)
        client.admin.command("ping")
        return None
    except ServerSelectionTimeoutError as exc:
        return "no MongoDB server answers at %s within %d s (%s)" % (masked(uri), STORE_TIMEOUT,
                                                                   _driver_text(exc, uri))
    except (PyMongoError, ValueError, TypeError) as exc:
        return "%s cannot be used: %s" % (masked(uri), _driver_text(exc, uri))
    finally:
        if client is not None:
            client.close()


def _driver_text(exc, uri):
    """The driver's message, cut to its first statement, without the secrets of ``uri``."""
    text = " ".join(str(exc).split()) or type(exc).__name__
    for tail in (" (configured timeouts", ", Timeout:", ", full error:", ", Topology Description:"):
        text = text.split(tail, 1)[0]
    for secret in _secrets(uri):
        text = re.sub(r"(?<![A-Za-z0-9])%s(?![A-Za-z0-9])" % re.escape(secret), "***", text)
    return text if len(text) <= 160 else text[:157] + "..."


def main(argv=None):
    args = parse_args(argv)
    with progress:
        if args.store is not None:
            progress("Checking the store at %s ..." % masked(args.store))
            problem = store_problem(args.store)
            if problem is not None:
                return refuse("--store", problem)
        return run(args)


class LackingTables(Exception):
    """A section needs tables that the market lacks or holds empty."""


def refuse_lacking_tables(market, name):
    """Raise ``LackingTables`` naming the files of the tables section ``name`` needs (see
    ``SECTION_TABLES``) of which ``market`` has no rows (a missing file loads as an empty
    table), or not the rows it needs (``NEEDED_ROWS``)."""
    empty, partial = [], []
    for table in SECTION_TABLES.get(name, ()):
        frame = market.tables[table]
        if table in NEEDED_WITH and market.tables[NEEDED_WITH[table]].empty:
            continue
        if frame.empty:
            empty.append("%s.csv" % table)
        elif table in NEEDED_ROWS:
            column, value, what = NEEDED_ROWS[table]
            if column in frame.columns and not (frame[column] == value).any():
                partial.append('%s.csv has no rows of %s "%s"' % (table, what, value))
    if len(empty) > 1:
        empty = ["%s and %s" % (", ".join(empty[:-1]), empty[-1])]
    if empty or partial:
        raise LackingTables("Not run: %s." % "; ".join(["this market has no rows of %s" % e for e in empty]
                                                         + partial))


def run_section(ctx, notes, name):
    """Run one section with its output kept: (name, text, its checks, failed, the data gaps
    it met)."""
    from sections.common import heading, wrap

    section = importlib.import_module("sections." + name)
    ctx.section = name
    ctx.say("%s ..." % section.TITLE)
    first = len(ctx.all_checks)
    out = io.StringIO()
    failed = False
    with contextlib.redirect_stdout(out):
        print()
        for line in heading(section.TITLE):
            print(line)
        try:
            refuse_lacking_tables(ctx.market, name)
            section.run(ctx)
        except LackingTables as exc:
            failed = True
            for line in wrap(str(exc), "  ", "    "):
                print(line)
        except Exception as exc:  # one section's failure on a user's market leaves the others
            failed = True
            for line in wrap("This section could not run on this market: %s: %s"
                             % (type(exc).__name__, exc), "  ", "    "):
                print(line)
    ctx.section = None
    return name, out.getvalue(), ctx.all_checks[first:], failed, notes.take()


def can_run_beside():
    """A second process can take some sections: fork is there and so is a second core."""
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    return cores >= 2 and "fork" in multiprocessing.get_all_start_methods()


class Beside:
    """Sections run in a forked process beside the main one, which inherits the loaded
    market and portfolio; their results come back through a pipe, in order."""

    def __init__(self, ctx, notes, names):
        self.receive, send = multiprocessing.Pipe(duplex=False)
        sys.stdout.flush()
        sys.stderr.flush()
        self.process = multiprocessing.get_context("fork").Process(
            target=self._work, args=(send, ctx, notes, names), name="report-beside", daemon=True)
        # Forked while the watcher thread cannot be writing, so that no lock of stderr is
        # held in the child.
        with progress.lock:
            self.process.start()
        send.close()
        self.names = list(names)

    @staticmethod
    def _work(send, ctx, notes, names):
        # The progress watcher thread did not come along: this process gets its own, on the
        # same clock.
        progress.begin(reset_clock=False)
        try:
            for name in names:
                send.send(run_section(ctx, notes, name))
        finally:
            progress.end()
            send.close()

    def results(self):
        got = {}
        try:
            while len(got) < len(self.names):
                result = self.receive.recv()
                got[result[0]] = result
        except EOFError:
            pass
        self.process.join()
        for name in self.names:
            if name not in got:
                got[name] = (name, "\n  This section stopped with its process (exit code %s).\n"
                             % self.process.exitcode, [], True, [])
        return got


# The slowest sections, run in a second process when the machine has a second core.
RUN_BESIDE = ("bond_daily", "bond_factor")


def run(args):
    progress("Loading the analysis modules ...")
    import tivorac
    from corvane.analysis.context import analysis_context
    from sections.common import PORTFOLIO_INDEX, Context, heading, wrap

    names = args.only or SECTIONS
    # Loaded once, before a second process takes some of the sections.
    for name in names:
        importlib.import_module("sections." + name)

    # Progress is this job's one line per phase; the analysis context draws no bars.
    analysis_context.show_progress = False
    notes = DataNotes()
    logging.getLogger().addHandler(notes)
    if args.market is not None:
        progress("Loading the market from %s ..." % args.market)
        try:
            market = tivorac.load_market(args.market)
        except (ValueError, OSError) as exc:  # the loader's own message names the file, line and value
            return refuse("--market", exc)
    else:
        market = sample_market()
    ctx = Context(market=market, args=args, progress=progress)
    progress("Making the sample portfolio ...")
    try:
        weights = ctx.weights
    except (KeyError, ValueError) as exc:
        option = "--market" if args.market is not None else None
        if market.tables["index_weights"].empty:
            return refuse(option, "the sample portfolio picks its stocks among the constituents of %s in "
                          "index_weights.csv, which this market lacks or holds empty" % PORTFOLIO_INDEX)
        return refuse(option, "the sample portfolio cannot be made on this market: %s" % exc)

    beside = [name for name in names if name in RUN_BESIDE]
    if len(beside) == len(names) or not can_run_beside():
        beside = []
    worker = Beside(ctx, notes, beside) if beside else None
    results = {name: run_section(ctx, notes, name) for name in names if name not in beside}
    if worker is not None:
        progress.idle()
        results.update(worker.results())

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
    all_checks, failed, gaps_met = [], [], {}
    for name in names:
        _, text, checks, section_failed, gaps = results[name]
        sys.stdout.write(text)
        all_checks += checks
        if section_failed:
            failed.append(name)
        for gap in gaps:
            gaps_met.setdefault(gap, []).append(importlib.import_module("sections." + name).TITLE)

    if gaps_met:
        print()
        for line in heading("Data gaps"):
            print(line)
        for gap, titles in gaps_met.items():
            for line in wrap("%s Met by: %s." % (gap, ", ".join(titles)), "- ", "  "):
                print(line)

    print()
    for line in heading("Checks"):
        print(line)
    gaps = [gap for checks in all_checks for gap in checks.gaps]
    total = sum(checks.count for checks in all_checks)
    if not gaps:
        print("Every section's parts add up to its totals (%d sums checked)." % total)
    else:
        for line in wrap("%d of %d sums do not add up to their totals:" % (len(gaps), total)):
            print(line)
        for checks in all_checks:
            for gap in checks.gaps:
                for line in wrap("%s: %s" % (checks.section, gap), "- ", "  "):
                    print(line)
    if failed:
        for line in wrap("Sections that could not run: %s." % ", ".join(failed)):
            print(line)
    progress("Done.")
    # A sum that does not add up is a wrong figure in the report: the run did not succeed.
    return 1 if failed or gaps else 0


if __name__ == "__main__":
    sys.exit(main())
