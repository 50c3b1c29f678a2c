"""Malformed-input crash test: every case of every ``tests/malformed/cases_*.py`` file.

Each file's cases run in a child interpreter (``tests/malformed/_child.py``), so that a case
that kills the interpreter (a segmentation fault, an abort, a sanitizer report) fails this
test instead of ending the test session. After a crash the child is started again after
the crashed case, so one run names every crashing case. Each call must return or raise a
Python exception without C++ or internal helper text, and leave its arguments unchanged
unless the case says the callable changes them by contract. Together the files call every
public callable of the signature table (tests/signatures.py) that takes an argument.
"""
import concurrent.futures
import glob
import json
import os
import signal
import subprocess
import sys

import pytest

import signatures

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "malformed")
CASE_FILES = sorted(glob.glob(os.path.join(HERE, "cases_*.py")))
CHILD = os.path.join(HERE, "_child.py")
# Bounds for one file: wall time of all its cases and number of crashes before giving up.
TIME_LIMIT = float(os.environ.get("CORVANE_MALFORMED_TIME_LIMIT", "120"))
MAX_CRASHES = 20


def describe(returncode):
    if returncode < 0:
        try:
            return "killed by %s" % signal.Signals(-returncode).name
        except ValueError:
            return "killed by signal %d" % -returncode
    return "exited with status %d" % returncode


def last_started(progress_path):
    with open(progress_path, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    if not lines:
        return None, None
    number, _, label = lines[-1].partition("\t")
    return int(number), label


def run_file(cases_file, tmp_path):
    """Runs every case of one file; returns (number of cases, failure messages, the public
    callables the cases call)."""
    progress = tmp_path / "progress.txt"
    results = tmp_path / "results.jsonl"
    progress.touch()
    results.touch()
    failures, skip, count, crashes, covers = [], 0, None, 0, []
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    while True:
        try:
            child = subprocess.run([sys.executable, CHILD, cases_file, str(skip), str(progress), str(results)],
                                   capture_output=True, text=True, timeout=TIME_LIMIT, env=env)
        except subprocess.TimeoutExpired:
            number, label = last_started(progress)
            failures.append("case %s (%s) still running after %.0f s" % (number, label, TIME_LIMIT))
            break
        if child.returncode == 0:
            break
        number, label = last_started(progress)
        tail = "\n".join(child.stderr.strip().splitlines()[-25:])
        if number is None or number < skip:
            failures.append("the cases could not be generated (%s):\n%s" % (describe(child.returncode), tail))
            break
        failures.append("case %d (%s): interpreter %s\n%s" % (number, label, describe(child.returncode), tail))
        crashes += 1
        if crashes >= MAX_CRASHES:
            failures.append("stopped after %d crashes" % crashes)
            break
        skip = number + 1
    with open(results, encoding="utf-8") as f:
        for line in f:
            record = json.loads(line)
            if "count" in record:
                count, covers = record["count"], record["covers"]
            elif record["problems"]:
                failures.append("case %d (%s) -> %s: %s" % (record["number"], record["label"], record["outcome"],
                                                            "; ".join(record["problems"])))
    return count, failures, covers


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Every file's run, started at once: the children work side by side, a few at a time."""
    workers = max(1, min(4, (os.cpu_count() or 2)))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        futures = {f: pool.submit(run_file, f, tmp_path_factory.mktemp(os.path.basename(f)[:-3])) for f in CASE_FILES}
        yield futures


@pytest.mark.parametrize("cases_file", CASE_FILES, ids=[os.path.basename(f)[:-3] for f in CASE_FILES])
def test_malformed_inputs(cases_file, runs):
    count, failures, _ = runs[cases_file].result()
    assert not failures, "%d of the cases failed:\n%s" % (len(failures), "\n".join(failures))
    assert count, "the file yields no case"


def test_every_public_callable_has_cases(runs):
    """The table has a row for every public callable of the modules, and the cases call each
    row that takes an argument."""
    assert signatures.untabled() == []
    covered = {name for future in runs.values() for name in future.result()[2]}
    assert sorted({"%s.%s" % row for row in signatures.crash_tested()} - covered) == []
