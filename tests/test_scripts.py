"""The set-up commands check the interpreter before anything else.

pandas 1.5 has no wheels past Python 3.11: on a newer `python3` without a 3.10 or 3.11
beside it, both commands stop at once with one line saying which versions are needed,
and create nothing.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def fake_python(folder: Path, name: str, version: str):
    script = folder / name
    script.write_text("#!/bin/sh\necho %s\n" % version)
    script.chmod(0o755)
    return script


@pytest.fixture
def bare_path(tmp_path):
    """A PATH holding only the tools the scripts use before the check, and a python3 3.12."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("dirname", "sed"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    fake_python(bin_dir, "python3", "3.12")
    return bin_dir


@pytest.mark.parametrize("command", ["scripts/example.sh", "scripts/test.sh"])
@pytest.mark.parametrize("chosen", [None, "python3.13"])
def test_newer_python_gets_one_line(tmp_path, bare_path, command, chosen):
    env = {"PATH": str(bare_path), "CORVANE_VENV": str(tmp_path / "venv")}
    if chosen:
        env["PYTHON"] = str(fake_python(bare_path, chosen, "3.13"))
    done = subprocess.run([shutil.which("bash"), str(ROOT / command)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1
    assert done.stdout == ""
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "Python 3.10 or 3.11" in lines[0] and ("3.13" if chosen else "3.12") in lines[0]
    assert not (tmp_path / "venv").exists()
