"""The main job (examples/report.py) as a user meets it: a bad option is refused before any
work, naming the valid values; the sample market is built once and then loaded from disk;
and on a saved market every section runs, every line fits 80 columns and nothing but
progress lines reaches stderr."""
import os
import re
import subprocess
import sys

import pytest

import tivorac

EXAMPLES = os.path.join(os.path.dirname(__file__), os.pardir, "examples")
sys.path.insert(0, EXAMPLES)

import report  # noqa: E402
from sections.common import display_width  # noqa: E402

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
    # The spread tree's total row carries every total: allocation and selection too.
    total = next(line for line in lines if line.startswith("汇总 ")).split()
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
