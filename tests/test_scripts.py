"""The set-up commands: the interpreter they choose, the steps they run and their progress.

Python 3.10 to 3.13 are supported: on an older or newer `python3` without a supported one
beside it, both commands stop at once with one line saying which versions are needed, why,
and how to get one, and create nothing; a supported `python3` (3.12 and 3.13 included) is
taken as it is. A found environment gets pip upgraded before
anything is built, and the commands' arguments reach the report or pytest, never pip.
"""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BASH = shutil.which("bash")


def fake_python(folder: Path, name: str, version: str):
    script = folder / name
    script.write_text("#!/bin/sh\necho %s\n" % version)
    script.chmod(0o755)
    return script


def shim(folder: Path, name: str):
    """A version manager's shim for a version that is not installed: no answer, exit 127."""
    script = folder / name
    script.write_text("#!/bin/sh\necho \"pyenv: %s: command not found\" >&2\nexit 127\n" % name)
    script.chmod(0o755)
    return script


@pytest.fixture
def bare_path(tmp_path):
    """A PATH holding only the tools the scripts use before the check, and a python3 3.14."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("dirname", "sed"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    fake_python(bin_dir, "python3", "3.14")
    return bin_dir


def run_script(command, env, *args):
    # the pip commands recorded here are those of an unpinned set-up (CI pins its own)
    env = {k: v for k, v in env.items() if k != "CORVANE_CONSTRAINTS"}
    return subprocess.run([BASH, str(ROOT / command), *args], env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("command", ["scripts/example.sh", "scripts/test.sh"])
@pytest.mark.parametrize("chosen", [None, "python3.9"])
def test_unsupported_python_gets_one_line(tmp_path, bare_path, command, chosen):
    env = {"PATH": str(bare_path), "CORVANE_VENV": str(tmp_path / "venv")}
    if chosen:
        env["PYTHON"] = str(fake_python(bare_path, chosen, "3.9"))
    done = run_script(command, env)
    assert done.returncode == 1
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "Python 3.10 to 3.13" in lines[0] and ("3.9" if chosen else "3.14") in lines[0]
    assert "pandas 1.5 to 3" in lines[0] and "Install a Python 3.13 beside it" in lines[0]
    assert not (tmp_path / "venv").exists()


@pytest.mark.parametrize("case, says", [
    ("shim python3.11 beside python3 3.14", ["python3 is Python 3.14", "python3.11 answers no version"]),
    ("shim python3 alone", ["python3 answers no version"]),
    ("no python at all", ["none of python3, python3.13, python3.12, python3.11, python3.10"]),
    ("PYTHON a shim", ["PYTHON=%(bin)s/python3.11 answers no version"]),
])
def test_version_message_names_what_was_found(tmp_path, bare_path, case, says):
    env = {"PATH": str(bare_path), "CORVANE_VENV": str(tmp_path / "venv")}
    if case == "shim python3.11 beside python3 3.14":
        shim(bare_path, "python3.11")
    elif case == "shim python3 alone":
        (bare_path / "python3").unlink()
        shim(bare_path, "python3")
    elif case == "no python at all":
        (bare_path / "python3").unlink()
    else:
        env["PYTHON"] = str(shim(bare_path, "python3.11"))
    done = run_script("scripts/example.sh", env)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1                      # the shim's own complaint stays hidden
    for text in says:
        assert text % {"bin": bare_path} in lines[0]
    assert " is ." not in lines[0] and " is Python ." not in lines[0]
    assert not (tmp_path / "venv").exists()


@pytest.mark.parametrize("python3, beside, chosen", [
    ("3.14", {"python3.11": "3.11"}, "3.11"),                       # the newest supported beside it
    ("3.14", {"python3.12": "3.12", "python3.13": "3.13"}, "3.13"),
    ("3.13", {"python3.11": "3.11"}, "3.13"),                       # a supported python3 first
    ("3.12", {}, "3.12"),
])
def test_the_first_supported_python_is_chosen(tmp_path, bare_path, python3, beside, chosen):
    calls = tmp_path / "calls"
    recording = '#!/bin/sh\nif [ "$1" = -c ]; then echo %s; exit 0; fi\necho "$@" >> %s\nexit 1\n'
    for name, version in dict(beside, python3=python3).items():
        (bare_path / name).write_text(recording % (version, calls))
        (bare_path / name).chmod(0o755)
    done = run_script("scripts/example.sh", {"PATH": str(bare_path), "CORVANE_VENV": str(tmp_path / "venv")})
    assert done.returncode == 1
    assert "Creating the virtual environment %s (Python %s)" % (tmp_path / "venv", chosen) in done.stderr
    assert "-m venv %s" % (tmp_path / "venv") in calls.read_text()


# ---------------------------------------------------------------- the steps, with a recording pip
RECORDING_PYTHON = """#!/bin/sh
# pip, pytest and the report are recorded, not run (pip finds everything installed); the rest
# runs in the real Python.
if [ "$1" = -m ] && [ "$2" = pip ] && [ "$3" = --version ]; then echo "pip 23.0.1 from here (python 3.11)"; exit 0; fi
if [ "$1" = -m ] && [ "$2" = pip ] && [ "$3" = show ]; then exit 0; fi
if [ "$1" = -m ] && { [ "$2" = pip ] || [ "$2" = pytest ]; }; then echo "$*" >> %(calls)s; exit 0; fi
if [ "$1" = examples/report.py ]; then echo "$*" >> %(calls)s; exit 0; fi
exec %(real)s "$@"
"""


def test_pip_is_upgraded_first_and_arguments_reach_the_report_or_pytest(tmp_path):
    """An environment with an old pip: it is upgraded before anything else is installed; the
    commands' arguments go to the report and to pytest, also when nothing needs building."""
    calls = tmp_path / "calls"
    venv_bin = tmp_path / "venv" / "bin"
    venv_bin.mkdir(parents=True)
    (venv_bin / "python").write_text(RECORDING_PYTHON % {"calls": calls, "real": sys.executable})
    (venv_bin / "python").chmod(0o755)
    env = dict(os.environ, PYTHON=sys.executable, CORVANE_VENV=str(tmp_path / "venv"),
               CORVANE_BUILD_DIR=str(tmp_path / "build"))

    def recorded(*command):
        calls.write_text("")
        done = run_script(*command)
        assert done.returncode == 0, done.stderr
        return done.stderr, calls.read_text().splitlines()

    stderr, first = recorded("scripts/example.sh", env, "--only", "brinson")
    assert "Upgrading pip (the environment has pip 23.0.1)." in stderr
    assert first[0] == "-m pip install --upgrade pip"
    assert first[1].startswith("-m pip install scikit-build-core")
    assert first[2] == "-m pip install --no-build-isolation %s/python" % ROOT
    assert first[3].startswith("-m pip install -v --no-build-isolation -Cbuild-dir=%s" % (tmp_path / "build"))
    assert first[3].endswith(" %s" % ROOT)
    assert first[4:] == ["examples/report.py --only brinson"]

    _, again = recorded("scripts/example.sh", env, "--standard", "citcs")
    assert again == ["examples/report.py --standard citcs"]      # built already: no pip at all

    _, tests = recorded("scripts/test.sh", env, "-q", "-k", "brinson")
    assert len(tests) == 2 and tests[0].startswith("-m pip install ") and "pytest" in tests[0]
    assert "brinson" not in tests[0]
    assert tests[1] == "-m pytest -q -k brinson"



def test_dev_install_builds_the_chosen_modules_into_a_given_environment(tmp_path):
    """As the building guide shows it: VENV only (no PYTHON), MODULES naming some modules; it
    says what it builds and that the environment then holds only those."""
    calls = tmp_path / "calls"
    venv_bin = tmp_path / "venv" / "bin"
    venv_bin.mkdir(parents=True)
    (venv_bin / "python").write_text(RECORDING_PYTHON % {"calls": calls, "real": sys.executable})
    (venv_bin / "python").chmod(0o755)
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHON", "CORVANE_PIP_NO_DEPS")}
    modules = "corvane/analysis/linking;corvane/analysis/benchmark"
    env.update(VENV=str(tmp_path / "venv"), BUILD_DIR=str(tmp_path / "build"), MODULES=modules)
    done = run_script("scripts/dev-install.sh", env)
    assert done.returncode == 0, done.stderr
    made = calls.read_text().splitlines()
    assert made[0] == "-m pip install --upgrade pip"
    assert made[2] == "-m pip install --no-build-isolation --no-deps %s/python" % ROOT
    assert made[3].startswith("-m pip install -v --no-build-isolation --no-deps -Cbuild-dir=%s" % (tmp_path / "build"))
    assert "-Ccmake.define.CORVANE_MODULES=%s" % modules in made[3]
    named = "corvane/analysis/linking, corvane/analysis/benchmark"
    assert "Building the extension modules %s for the first time" % named in done.stderr
    assert "%s now holds only these compiled modules: %s." % (tmp_path / "venv", named) in done.stderr
    assert "minutes" not in done.stderr


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--only", "brinson", "--help"]])
def test_example_help_is_printed_at_once_without_any_set_up(tmp_path, args):
    """On a fresh clone: no environment is made and nothing but the standard library is
    imported (the interpreter runs without site-packages), and the usage is the command's."""
    bare = tmp_path / "python"
    bare.write_text('#!/bin/sh\nexec %s -S "$@"\n' % sys.executable)
    bare.chmod(0o755)
    env = dict(os.environ, PYTHON=str(bare), CORVANE_VENV=str(tmp_path / "venv"),
               CORVANE_BUILD_DIR=str(tmp_path / "build"))
    done = run_script("scripts/example.sh", env, *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: example.sh [-h] [--standard NAME]")
    assert "--only SECTION" in done.stdout and "--market DIR" in done.stdout and "citcs" in done.stdout
    assert done.stderr == ""
    assert not (tmp_path / "venv").exists() and not (tmp_path / "build").exists()


# ---------------------------------------------------------------- progress of a step
def test_progress_is_shown_as_it_comes_and_a_failure_ends_with_the_last_lines(tmp_path):
    script = ("import sys, time\n"
              "print('Collecting pandas<2,>=1.5 (from corvane-standins==0.1.0)')\n"
              "print('[1/2] Building CXX object CMakeFiles/ext_x.dir/bindings/modules/corvane/analysis/linking.cpp.o')\n"
              "print('-- a line only the log keeps')\n"
              "sys.stdout.flush(); time.sleep(1.5)\n"
              "print('ERROR: the compiler failed'); sys.exit(3)\n")
    log = tmp_path / "step.log"
    proc = subprocess.Popen([sys.executable, str(ROOT / "scripts" / "progress.py"), "--doing", "building", "--log",
                             str(log), "--", sys.executable, "-c", script],
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ, CORVANE_PROGRESS_INTERVAL="0.4"))
    start = time.monotonic()
    seen = []
    for line in proc.stderr:
        seen.append((time.monotonic() - start, line.rstrip("\n")))
    assert proc.wait() == 3
    texts = [text for _, text in seen]
    assert texts[:2] == ["  collecting pandas<2,>=1.5", "  [1/2] compiled bindings/modules/corvane/analysis/linking.cpp"]
    assert seen[1][0] < 1.2                     # shown while the command still runs
    still = [text for text in texts if text.startswith("  ... still building")]
    assert len(still) >= 2 and "1 of 2 build steps done" in still[0]
    assert "-- a line only the log keeps" not in texts[:2 + len(still)]
    assert texts[-2:] == ["ERROR: the compiler failed",
                          "Failed (exit 3) while building; the whole output is in %s." % log]
    assert "-- a line only the log keeps" in texts            # the last lines follow a failure
    assert "-- a line only the log keeps" in log.read_text()
