"""The main job (examples/report.py) as a user meets it: a bad option is refused before any
work, naming the valid values; the sample market is built once and then loaded from disk;
on a saved market every section runs, every line fits 80 columns and nothing but
progress lines reaches stderr; a fault of the market's data or an unreachable store ends the
run in one line, and a section whose optional tables the market lacks says so and the
others go on."""
import csv
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

import tivorac

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")
sys.path.insert(0, EXAMPLES)

import report  # noqa: E402
from sections.common import display_width  # noqa: E402
from helpers import refuse_listing  # noqa: E402

PROGRESS_LINE = re.compile(r"^ *\d+\.\d s  +\S")
SECTION_LINE = re.compile(r"^ *\d+\.\d s  \[(\w+)\] ")


@pytest.mark.parametrize("argv, expected", [
    (["--standard", "foo"], ["invalid choice: 'foo'", "sws", "citcs", "asset_class"]),
    (["--only", "brinson", "brinsen"], ["invalid choice: 'brinsen'", "stock_factor", "convertible"]),
    (["--trend-points", "0"], ["--trend-points: must be 1 or more, not 0"]),
    (["--trend-points", "-1"], ["--trend-points: must be 1 or more, not -1"]),
    (["--market", "{tmp}/absent"], ["--market: {tmp}/absent is not a folder"]),
    (["--market", "{tmp}"], ["lacks calendar.csv, instruments.csv, quotes.csv"]),
])
def test_bad_options_are_refused_before_any_work(argv, expected, tmp_path, monkeypatch, capsys):
    def no_work(*args, **kwargs):
        raise AssertionError("work started before the options were checked")

    monkeypatch.setattr(report, "sample_market", no_work)
    monkeypatch.setattr(tivorac, "load_market", no_work)
    with pytest.raises(SystemExit) as exit_info:
        report.main([a.format(tmp=tmp_path) for a in argv])
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    for text in expected:
        assert text.format(tmp=tmp_path) in err


def test_sample_market_is_built_once_then_loaded(tmp_path, monkeypatch):
    built = []

    def generate(size):
        built.append(size)
        return tivorac.current_market()

    monkeypatch.setattr(tivorac, "generate_market", generate)
    folder = str(tmp_path / "sample-market")
    said = []
    first = report.sample_market(folder, "small", said.append)
    assert built == ["small"] and said[0].startswith("Building the small sample market (first run) ...")
    assert len(first.tables["quotes"]) == len(tivorac.current_market().tables["quotes"])

    said.clear()
    report.sample_market(folder, "small", said.append)
    assert built == ["small"] and said == ["Loading the sample market from %s ..." % folder]

    # A change of the generator's sources makes a new market.
    monkeypatch.setattr(report, "generator_fingerprint", lambda size: "changed")
    said.clear()
    report.sample_market(folder, "small", said.append)
    assert built == ["small", "small"] and "since its generator changed" in said[0]
    assert sorted(os.listdir(tmp_path)) == ["sample-market"]  # no partial folder left

    # A damaged copy is made anew rather than failing the run.
    with open(os.path.join(folder, report.LOADED_FILE), "wb") as fh:
        fh.write(b"not a market")
    said.clear()
    report.sample_market(folder, "small", said.append)
    assert built == ["small"] * 3 and "cannot be read" in said[1] and "unreadable" in said[2]


def test_report_on_a_saved_market(tmp_path):
    folder = str(tmp_path / "market")
    tivorac.save_market(tivorac.current_market(), folder)
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "report.py"), "--market", folder],
                         capture_output=True, text=True, encoding="utf-8", timeout=600)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert [line for line in lines if display_width(line) > 80] == []
    # Progress only on stderr: no warning, no traceback; a section's lines name it.
    assert [line for line in run.stderr.splitlines() if not PROGRESS_LINE.match(line)] == []
    named = [m.group(1) for m in map(SECTION_LINE.match, run.stderr.splitlines()) if m]
    assert set(named) == set(report.SECTIONS)
    assert not re.search(r"\[\d+/\d+\]", run.stderr)
    # No log text beside the results: no timestamps, no store notes.
    assert not re.search(r"\d{2}:\d{2}:\d{2}|Data note|document-store", run.stdout)
    for name in report.SECTIONS:
        title = __import__("sections." + name, fromlist=["TITLE"]).TITLE
        assert title in lines
    assert not any("could not run" in line for line in lines)
    # Every section states its checks in words; the closing section sums them up.
    assert len([line for line in lines if line.startswith("Check:")]) == len(report.SECTIONS) + 1
    # The spread tree's total row (the tree's "汇总") carries every total: allocation and selection too.
    spread = lines.index("Spread return by sector, then rating")
    total = next(line for line in lines[spread:] if line.startswith("total ")).split()
    assert len(total) == 6 and "-" not in total
    summary = lines[lines.index("Checks") + 2]
    assert summary.startswith("Every section's parts add up")


@pytest.mark.parametrize("message, words", [
    ("no valuation curve at date 2023-03-13 00:00:00 with 中债地方政府债收益率曲线",
     "The valuation curve 中债地方政府债收益率曲线 has no values on 2023-03-13: the bonds it values are not "
     "repriced for the next bond trading day."),
    ("基准 CBA00101.INDX 在 2024-01-02 至 2024-01-05 没有估值数据，其收益按 0 计",
     "The benchmark CBA00101.INDX has no 估值数据 from 2024-01-02 to 2024-01-05: its return counts as 0 there."),
    ("something else at 2024-01-02 00:00:00", "Something else at 2024-01-02."),
])
def test_data_gaps_are_said_in_words(message, words):
    assert report.gap_in_words(message) == words


# -- faults of the user's inputs: one line each, no traceback -----------------------------

@pytest.fixture(scope="module")
def saved_market(tmp_path_factory):
    folder = tmp_path_factory.mktemp("saved") / "market"
    tivorac.save_market(tivorac.current_market(), str(folder))
    return folder


def _copy_with(saved, tmp_path, table, edit):
    """A copy of the saved market with ``edit(rows)`` applied to the rows of ``table``
    (header first); an edit giving no rows leaves the file empty."""
    folder = tmp_path / "market"
    shutil.copytree(saved, folder)
    path = folder / (table + ".csv")
    with open(path, encoding="utf-8", newline="") as fh:
        rows = edit(list(csv.reader(fh)))
    with open(path, "w", encoding="utf-8", newline="") as fh:
        csv.writer(fh, lineterminator="\n").writerows(rows)
    return folder


def _report(*argv):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, "report.py")] + list(argv),
                          capture_output=True, text=True, encoding="utf-8", timeout=600)


def _error_lines(run):
    """stderr's lines that are no progress lines."""
    return [line for line in run.stderr.splitlines() if not PROGRESS_LINE.match(line)]


def _cell(column, value, line=2):
    """An edit writing ``value`` into ``column`` of the row on ``line`` (the header is line 1)."""
    def edit(rows):
        rows[line - 1][rows[0].index(column)] = value
        return rows
    return edit


def _blank_close_of_a_kept_return(rows):
    at = next(k for k, r in enumerate(rows) if k > 1 and r[3] != "<NA>")
    rows[at][2] = ""
    return rows


DATA_FAULTS = {
    "day-first date": ("quotes", _cell("date", "10/01/2024"),
                       'quotes.csv, line 2, column "date": "10/01/2024" is not a date in the form YYYY-MM-DD'),
    "day with a time": ("quotes", _cell("date", "2023-12-25 09:30:00"), 'line 2, column "date": "2023-12-25 09:30:00"'),
    "blank close": ("quotes", _blank_close_of_a_kept_return, 'column "close": 000001.XSHE has no close on'),
    "repeated key": ("quotes", lambda rows: rows[:2] + rows[1:], "quotes.csv: 2 rows repeat a key"),
    "text in a number column": ("quotes", _cell("close", "ten"), 'line 2, column "close": "ten" is not a number'),
    "NUL byte in a number": ("quotes", _cell("close", "1\x000.736"),
                             'quotes.csv, line 2, column "close": the cell holds the control character U+0000'),
    "infinite number": ("index_weights", _cell("weight", "inf"), '"inf" is not a finite number'),
    "bad flag": ("calendar", _cell("exchange", "maybe"), 'calendar.csv, line 2, column "exchange": "maybe"'),
    "unlisted type": ("instruments", _cell("type", "XX"), 'column "type": "XX" is not one of "CS"'),
    "missing column": ("quotes", lambda rows: [r[:3] for r in rows], "quotes.csv lacks the columns: return"),
    "empty quotes": ("quotes", lambda rows: [], "quotes.csv is empty"),
    "empty suspensions": ("suspensions", lambda rows: [], "a day inside its listing"),
    # an optional table without which there is no sample portfolio
    "empty index weights": ("index_weights", lambda rows: [], "index_weights.csv, which this market lacks"),
}


@pytest.mark.parametrize("case", list(DATA_FAULTS))
def test_a_fault_of_the_market_data_ends_the_run_in_one_line(saved_market, tmp_path, case):
    table, edit, expected = DATA_FAULTS[case]
    run = _report("--market", str(_copy_with(saved_market, tmp_path, table, edit)), "--only", "brinson")
    assert run.returncode == 2, run.stderr[-2000:]
    assert run.stdout == ""  # no section began
    errors = _error_lines(run)
    assert len(errors) == 1 and "Traceback" not in run.stderr, run.stderr[-2000:]
    assert errors[0].startswith("report.py: error: argument --market: ") and expected in errors[0], errors[0]


def test_a_named_pipe_for_an_optional_table_ends_the_run_in_one_line(saved_market, tmp_path):
    folder = tmp_path / "market"
    shutil.copytree(saved_market, folder)
    (folder / "bonds.csv").unlink()
    os.mkfifo(folder / "bonds.csv")
    try:
        run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "report.py"), "--market", str(folder),
                              "--only", "brinson"], capture_output=True, text=True, encoding="utf-8", timeout=120)
    except subprocess.TimeoutExpired:
        os.close(os.open(folder / "bonds.csv", os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail("the report waited on the named pipe")
    assert run.returncode == 2 and _error_lines(run) == [
        "report.py: error: argument --market: %s is a named pipe, not a regular file" % (folder / "bonds.csv")]


def test_a_market_folder_that_cannot_be_read_is_refused_before_any_work(saved_market, monkeypatch, capsys):
    # The tests may run as root, for whom no permission bit fails: the refusal is simulated.
    folder = str(saved_market)
    refuse_listing(monkeypatch, folder)
    monkeypatch.setattr(tivorac, "load_market", lambda *a: pytest.fail("work started"))
    with pytest.raises(SystemExit) as exit_info:
        report.main(["--market", folder])
    assert exit_info.value.code == 2
    assert capsys.readouterr().err.splitlines()[-1].endswith(
        "error: argument --market: %s cannot be read (permission denied)" % folder)


def test_an_unreachable_store_is_refused_before_any_section(monkeypatch, capsys):
    def no_work(*args, **kwargs):
        raise AssertionError("the report went on with an unreachable store")

    monkeypatch.setattr(report, "run", no_work)
    with socket.socket() as sock:  # a loopback port that nothing listens on
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    uri = "mongodb://reader:hunter2@127.0.0.1:%d/?authSource=admin" % port
    start = time.perf_counter()
    assert report.main(["--store", uri]) == 2
    assert time.perf_counter() - start < report.STORE_TIMEOUT + 5
    out, err = capsys.readouterr()
    errors = [line for line in err.splitlines() if not PROGRESS_LINE.match(line)]
    assert out == "" and len(errors) == 1, err
    assert "argument --store: no MongoDB server answers at mongodb://reader:***@127.0.0.1:%d/" % port in errors[0]
    assert "hunter2" not in err


def test_a_store_that_answers_is_taken(mongo_server):
    assert report.store_problem(mongo_server.uri) is None


# Store addresses, as written, as shown, and the secrets they hold. HOST stands for the host
# list; the run below puts a loopback port there that nothing listens on.
ADDRESSES = [
    ("mongodb://HOST/db", "mongodb://HOST/db", ()),
    ("mongodb://user@HOST", "mongodb://user@HOST", ()),
    ("mongodb://user:p%40ssW0rd@HOST,HOST/db?replicaSet=rs", "mongodb://user:***@HOST,HOST/db?replicaSet=rs",
     ("p%40ssW0rd", "p@ssW0rd")),
    # a "?", "/" or "@" in the password: the driver reads part of it as host, database or options
    ("mongodb://alice:ab?Zq7xPw9K@HOST/", "mongodb://alice:***", ("Zq7xPw9K", "ab?")),
    ("mongodb://alice:12?authSource=Zq7xPw9K@HOST/", "mongodb://alice:***@HOST/", ("Zq7xPw9K", "12?")),
    ("mongodb://alice:ab/Zq7xPw9K@HOST/db", "mongodb://alice:***@HOST/db", ("Zq7xPw9K", "ab/")),
    ("mongodb://alice:Zq@7xPw9K@HOST", "mongodb://alice:***@HOST", ("Zq@7xPw9K", "7xPw9K")),
    ("mongodb://alice:Zq7%3Fx%2FP%40w9K@HOST/?authSource=admin", "mongodb://alice:***@HOST/?authSource=admin",
     ("Zq7%3Fx%2FP%40w9K", "Zq7?x/P@w9K")),
    # an "@" in an option's value: shown with too much hidden rather than too little
    ("mongodb://alice:Zq7xPw9K@HOST/?appName=me@home", "mongodb://alice:***@home", ("Zq7xPw9K",)),
    ("mongodb://HOST/?appName=me%40home", "mongodb://HOST/?appName=me%40home", ()),
    # secret options
    ("mongodb://u:Zq7xPw9K@HOST/?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:"
     "IQoJb3JpZ2luX2Vj%2B%2Ftok",
     "mongodb://u:***@HOST/?authMechanism=MONGODB-AWS&authMechanismProperties=***",
     ("Zq7xPw9K", "IQoJb3JpZ2luX2Vj", "AWS_SESSION_TOKEN:")),
    ("mongodb://HOST/?tls=true;tlsCertificateKeyFilePassword=k3y?p@ss;w=1",
     "mongodb://HOST/?tls=true;tlsCertificateKeyFilePassword=***;w=1", ("k3y?p@ss", "k3y")),
    ("mongodb+srv://u:pw0rdZ@cluster.example.com/?tlsCertificateKeyFilePassword=zz0p&w=1",
     "mongodb+srv://u:***@cluster.example.com/?tlsCertificateKeyFilePassword=***&w=1", ("pw0rdZ", "zz0p")),
    ("mongodb+srv://alice:a?b@Zq7xPw9K@cluster.example.com", "mongodb+srv://alice:***",
     ("Zq7xPw9K", "a?b")),
]


@pytest.mark.parametrize("uri, shown, secrets", ADDRESSES)
def test_a_store_address_is_shown_without_its_secrets(uri, shown, secrets):
    assert report.masked(uri) == shown
    for secret in secrets:
        assert secret not in shown


@pytest.fixture
def closed_port():
    with socket.socket() as sock:  # a loopback port that nothing listens on
        sock.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % sock.getsockname()[1]


@pytest.mark.parametrize("uri, shown, secrets", [a for a in ADDRESSES if a[2] and "HOST" in a[0]])
def test_no_secret_of_a_store_address_reaches_the_console(uri, shown, secrets, closed_port, monkeypatch, capsys):
    monkeypatch.setattr(report, "run", lambda args: 0)
    monkeypatch.setattr(report, "STORE_TIMEOUT", 1)
    monkeypatch.setattr(sys, "argv", ["report.py"])
    uri = uri.replace("HOST", closed_port)
    assert report.main(["--store", uri]) == 2
    out, err = capsys.readouterr()
    errors = [line for line in err.splitlines() if not PROGRESS_LINE.match(line)]
    assert out == "" and len(errors) == 1 and errors[0].startswith("report.py: error: argument --store: "), err
    for secret in secrets:
        assert secret not in err


# Faults of a store address: each ends the run in one line naming the option or the part that
# is wrong (exit code 2), before any connection, with no text or warning of the driver.
ADDRESS_FAULTS = [
    ("?tls=true&tlsCertificateKeyFile={tmp}/absent.pem",
     "the address's option tlsCertificateKeyFile names {tmp}/absent.pem, which does not exist"),
    ("?tls=true&tlsCAFile={tmp}", "the address's option tlsCAFile names {tmp}, which is not a file"),
    ("?tls=true&tlsCertificateKeyFile={tmp}/garbage.pem",
     "cannot be used: the files of its options tlsCAFile and tlsCertificateKeyFile are no certificates and key"),
    ("?fooBar=1", "the address's option fooBar is no MongoDB option"),
    ("?w=1&W=2", "the address gives its option W twice"),
    ("?serverSelectionTimeoutMS=soon", "the address's option serverSelectionTimeoutMS does not take the value \"soon\""),
    ("?authMechanismProperties=NOT_A_PROPERTY", "the address's option authMechanismProperties has a value it does not take"),
    ("?replicaSet", "an option of the address is not written as name=value"),
    ("?appName=report\nnext", "the address holds a control character (U+000A) at character"),
]


@pytest.mark.parametrize("options, expected", ADDRESS_FAULTS)
def test_a_faulty_store_address_ends_the_run_in_one_line(options, expected, closed_port, tmp_path):
    (tmp_path / "garbage.pem").write_text("not a key\n")
    uri = "mongodb://%s/%s" % (closed_port, options.format(tmp=tmp_path))
    run = _report("--store", uri, "--only", "brinson")
    assert run.returncode == 2 and run.stdout == "", run.stderr[-2000:]
    errors = _error_lines(run)
    assert len(errors) == 1 and "Traceback" not in run.stderr and "Warning" not in run.stderr, run.stderr
    assert errors[0].startswith("report.py: error: argument --store: ") and expected.format(tmp=tmp_path) in errors[0]


@pytest.mark.parametrize("uri, expected", [
    ("mongodb://alice:Zq7x\nPw9K@127.0.0.1/", "the address holds a control character (U+000A) at character 21"),
    ("mongodb://alice:ab?Zq7xPw9K@127.0.0.1/", 'the address has an "@" after a "/" or "?"'),
    ("mongodb://alice:Zq7x%Pw9K@127.0.0.1/", "the user name or password is not percent-escaped"),
    ("mongodb://alice:Zq7x:Pw9K@127.0.0.1/", "the user name or password is not percent-escaped"),
    ("http://127.0.0.1/", "the address must begin with mongodb:// or mongodb+srv://"),
])
def test_a_store_address_the_driver_would_misread_is_refused(uri, expected):
    problem = report.address_problem(uri)
    assert problem is not None and expected in problem
    assert "Pw9K" not in problem and "\n" not in problem


def test_a_section_lacking_an_optional_table_says_so_and_the_others_go_on(saved_market, tmp_path):
    folder = _copy_with(saved_market, tmp_path, "conversion_prices", lambda rows: [])
    os.remove(folder / "yield_curves.csv")
    run = _report("--market", str(folder), "--only", "brinson", "stock_factor", "convertible")
    assert run.returncode == 1 and "Traceback" not in run.stderr, run.stderr[-2000:]
    assert _error_lines(run) == []
    lines = run.stdout.splitlines()
    for title, file in (("Stock factor attribution", "yield_curves.csv"),
                        ("Convertible bond attribution", "conversion_prices.csv")):
        assert lines[lines.index(title) + 2] == "  Not run: this market has no rows of %s." % file
    assert "Sections that could not run: stock_factor, convertible." in lines
    assert any(line.startswith("Check:") for line in lines)  # the Brinson section ran


def test_the_rows_a_section_needs():
    tables = dict(tivorac.current_market().tables)
    tables["conversion_prices"] = tables["conversion_prices"].iloc[:0]
    with pytest.raises(report.LackingTables, match="conversion_prices.csv"):
        report.refuse_lacking_tables(tivorac.Market(tables), "convertible")
    tables["convertibles"] = tables["convertibles"].iloc[:0]
    report.refuse_lacking_tables(tivorac.Market(tables), "convertible")  # the section says there are none
    # of the curves, the treasury curve
    curves = tables["yield_curves"]
    assert report.NEEDED_ROWS["yield_curves"][:2] == ("curve_name", tivorac.market.TREASURY_CURVE)
    tables["yield_curves"] = curves[curves["curve_name"] != tivorac.market.TREASURY_CURVE]
    with pytest.raises(report.LackingTables, match='^Not run: yield_curves.csv has no rows of the curve "中债国债收益率曲线".$'):
        report.refuse_lacking_tables(tivorac.Market(tables), "yieldpath")
