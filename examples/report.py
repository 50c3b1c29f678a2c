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
        unreadable = folder_unreadable(args.market)
        if unreadable:
            parser.error("argument --market: %s cannot be read (%s)" % (args.market, unreadable))
        # A file that is there but no regular file is refused by the loader, naming it.
        missing = [f for f in REQUIRED_FILES if not os.path.lexists(os.path.join(args.market, f))]
        if missing:
            parser.error("argument --market: %s lacks %s (a market folder holds at least %s)"
                         % (args.market, ", ".join(missing), ", ".join(REQUIRED_FILES)))
    return args


def folder_unreadable(folder):
    """Why the files of ``folder`` cannot be listed or read ("permission denied"), or None."""
    try:
        os.listdir(folder)
    except OSError as exc:
        return (exc.strerror or type(exc).__name__).lower()
    if not os.access(folder, os.R_OK | os.X_OK):
        return "permission denied"
    return None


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


# -- the store address ----------------------------------------------------------------
#
# A store address is read as the driver reads it (the options begin at the first "?", the
# database at the first "/" before them, the user name and password end at the last "@"
# before that), but a password may hold an unescaped "?", "/" or "@", and then the driver
# reads part of it as the host, the database or the options. So the address is also read
# with the user name and password ending at the last "@" that a list of hosts follows, and
# whatever is a password or a secret option value in either reading is never shown.

# Options whose values are secrets, in lower case (beside any option named like a password,
# passphrase, secret or token): the authentication mechanism's properties (which carry
# tokens) and the proxy's user name.
SECRET_OPTIONS = ("authmechanismproperties", "proxyusername")
SECRET_WORDS = ("password", "passwd", "passphrase", "secret", "token", "credential")
# Options naming a file that the driver reads as it connects.
FILE_OPTIONS = ("tlsCAFile", "tlsCertificateKeyFile", "tlsCRLFile")
SCHEMES = ("mongodb://", "mongodb+srv://")
_HOST = r"(?:\[[0-9A-Za-z:.%]+\]|[A-Za-z0-9._~%-]+)(?::[0-9]{1,5})?"
_HOST_LIST = re.compile(r"%s(?:,%s)*" % (_HOST, _HOST))
_BAD_PERCENT = re.compile(r"%(?![0-9A-Fa-f]{2})")


def _after_scheme(uri):
    scheme, sep, _ = uri.partition("://")
    return len(scheme) + len(sep) if sep else 0


def _driver_reading(uri):
    """(the "@" ending the user name and password or -1, where the options begin or -1) as
    the driver reads the address."""
    start = _after_scheme(uri)
    mark = uri.find("?", start)
    head_end = mark if mark >= 0 else len(uri)
    slash = uri.find("/", start, head_end)
    return uri.rfind("@", start, slash if slash >= 0 else head_end), (mark + 1 if mark >= 0 else -1)


def _host_reading(uri):
    """The same with the user name and password ending at the last "@" followed by a list
    of hosts (or, when none is, at the last "@")."""
    start = _after_scheme(uri)
    ats = [k for k in range(start, len(uri)) if uri[k] == "@"]
    if not ats:
        return -1, -1
    at = next((k for k in reversed(ats) if _HOST_LIST.fullmatch(re.match(r"[^/?]*", uri[k + 1:]).group())),
              ats[-1])
    mark = uri.find("?", at)
    return at, (mark + 1 if mark >= 0 else -1)


def _is_secret_option(name):
    name = name.lower()
    return name in SECRET_OPTIONS or any(word in name for word in SECRET_WORDS)


def _options(uri, begin):
    """(name, value, where the value begins, where it ends) of each option from ``begin``; an
    item without "=" has the name None and is all value."""
    if begin < 0:
        return []
    items = []
    for m in re.finditer(r"[^&;]+", uri[begin:]):
        name, eq, _ = m.group().partition("=")
        value_start = begin + m.start() + (len(name) + 1 if eq else 0)
        items.append((name if eq else None, uri[value_start:begin + m.end()], value_start, begin + m.end()))
    return items


def _secret_spans(uri):
    """(begin, end) of each password and secret option value of ``uri`` in either reading."""
    start = _after_scheme(uri)
    spans = set()
    for at, options in (_driver_reading(uri), _host_reading(uri)):
        if at >= 0:
            colon = uri.find(":", start, at)
            if colon >= 0:
                spans.add((colon + 1, at))
        for name, value, begin, end in _options(uri, options):
            if (name is None or _is_secret_option(name)) and value:
                spans.add((begin, end))
    merged = []
    for begin, end in sorted(spans):
        if merged and begin <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        elif end > begin:
            merged.append([begin, end])
    return merged


def masked(uri):
    """A store address as the report shows it: its password, and the values of its secret
    options (``SECRET_OPTIONS``, any named like a password or token), replaced by ***."""
    shown, last = [], 0
    for begin, end in _secret_spans(uri):
        shown += [uri[last:begin], "***"]
        last = end
    return "".join(shown) + uri[last:]


def _secrets(uri):
    """The password and secret option values of a store address, as written and decoded
    (and, of the authentication mechanism's properties, each property's value)."""
    from urllib.parse import unquote, unquote_plus

    found = set()
    for begin, end in _secret_spans(uri):
        text = uri[begin:end]
        for form in (text, unquote(text), unquote_plus(text)):
            found.add(form)
            found.update(part.partition(":")[2] for part in form.split(","))
    return {s for s in found if s}


def _control_character(uri):
    """(its position, the character) of the first control character of ``uri``, or None."""
    import unicodedata

    for k, char in enumerate(uri):
        if unicodedata.category(char) in ("Cc", "Cf", "Zl", "Zp"):
            return k, char
    return None


def address_problem(uri):
    """Why the store address ``uri`` cannot be used as written (one line naming the option
    or the part that is wrong, and no secret), or None. The driver would misread or ignore
    what is refused here, or stop with a long text of its own."""
    from urllib.parse import unquote_plus

    control = _control_character(uri)
    if control is not None:
        return ("the address holds a control character (U+%04X) at character %d: give it on one line, "
                "without control characters" % (ord(control[1]), control[0] + 1))
    if not uri.startswith(SCHEMES):
        return "the address must begin with %s" % " or ".join(SCHEMES)
    start = _after_scheme(uri)
    at, options = _driver_reading(uri)
    host_at = _host_reading(uri)[0]
    if host_at != at and uri.find(":", start, host_at) >= 0:
        return ("the address has an \"@\" after a \"/\" or \"?\": write a \"/\", \"?\" or \"@\" in the password "
                "as %2F, %3F or %40, and an \"@\" in an option or the database name as %40")
    if at >= 0:
        userinfo = uri[start:at]
        if "@" in userinfo or userinfo.count(":") > 1 or _BAD_PERCENT.search(userinfo):
            return ("the user name or password is not percent-escaped: write \"@\" as %40, \":\" as %3A, "
                    "\"/\" as %2F, \"?\" as %3F and \"%\" as %25 in them (urllib.parse.quote_plus)")
    return _options_problem(uri, options, unquote_plus)


def _options_problem(uri, begin, unquote_plus):
    from pymongo.common import URI_OPTIONS_VALIDATOR_MAP, get_validated_options
    from pymongo.errors import ConfigurationError

    seen = set()
    for name, raw, _, _ in _options(uri, begin):
        if name is None:
            return "an option of the address is not written as name=value"
        key = name.lower()
        if key not in URI_OPTIONS_VALIDATOR_MAP:
            return "the address's option %s is no MongoDB option" % name
        if key in seen and key != "readpreferencetags":
            return "the address gives its option %s twice" % name
        seen.add(key)
        value = raw if key == "authmechanismproperties" else unquote_plus(raw)
        for option in FILE_OPTIONS:
            if key == option.lower():
                if not os.path.isfile(value):
                    return "the address's option %s names %s, %s" % (
                        name, value, "which is not a file" if os.path.exists(value) else "which does not exist")
                if not os.access(value, os.R_OK):
                    return "the address's option %s names %s, which cannot be read" % (name, value)
        try:
            get_validated_options({name: [value] if key == "readpreferencetags" else value}, warn=False)
        except (ValueError, TypeError, OSError, ConfigurationError):
            if _is_secret_option(name):
                return "the address's option %s has a value it does not take" % name
            return "the address's option %s does not take the value \"%s\"" % (name, value)
    return None


def store_problem(uri):
    """Why the document store at ``uri`` cannot be used (one line, without its secrets),
    or None when it answers a ping within ``STORE_TIMEOUT`` seconds."""
    import ssl
    import warnings

    import pymongo
    from pymongo.errors import PyMongoError, ServerSelectionTimeoutError

    timeout_ms = STORE_TIMEOUT * 1000
    client = None
    try:
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=timeout_ms, connectTimeoutMS=timeout_ms,
                                         socketTimeoutMS=timeout_ms)
        if said:  # what the driver would ignore with a warning of its own is refused
            return "%s cannot be used: %s" % (masked(uri), _driver_text(said[0].message, uri))
        client.admin.command("ping")
        return None
    except ServerSelectionTimeoutError as exc:
        return "no MongoDB server answers at %s within %d s (%s)" % (masked(uri), STORE_TIMEOUT,
                                                                   _driver_text(exc, uri))
    except (ssl.SSLError, PyMongoError) as exc:
        if isinstance(exc, ssl.SSLError) or "[SSL" in str(exc):
            return ("%s cannot be used: the files of its options %s are no certificates and key in PEM form "
                    "that go together, or tlsCertificateKeyFilePassword does not open the key"
                    % (masked(uri), " and ".join(FILE_OPTIONS[:2])))
        return "%s cannot be used: %s" % (masked(uri), _driver_text(exc, uri))
    except (OSError, ValueError, TypeError) as exc:
        return "%s cannot be used: %s" % (masked(uri), _driver_text(exc, uri))
    finally:
        if client is not None:
            client.close()


def _driver_text(exc, uri):
    """The driver's message, cut to its first statement, without the secrets of ``uri``."""
    text = " ".join(str(exc).split()) or type(exc).__name__
    for tail in (" (configured timeouts", ", Timeout:", ", full error:", ", Topology Description:"):
        text = text.split(tail, 1)[0]
    for secret in sorted(_secrets(uri), key=len, reverse=True):
        text = re.sub(r"(?<![A-Za-z0-9])%s(?![A-Za-z0-9])" % re.escape(secret), "***", text)
    return text if len(text) <= 160 else text[:157] + "..."


def main(argv=None):
    args = parse_args(argv)
    with progress:
        if args.store is not None:
            problem = address_problem(args.store)
            if problem is None:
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
