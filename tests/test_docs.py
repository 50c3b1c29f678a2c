"""The Python examples of the README and of docs/ run as written.

Each file's ```python blocks are run in order, in one fresh interpreter (its own process, so
that no state leaks from the tests or from another file), exactly as a reader pastes them.
"""
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
BLOCK = re.compile(r"^```python\n(.*?)^```\s*$", re.S | re.M)


def python_blocks(path: Path):
    return BLOCK.findall(path.read_text(encoding="utf-8"))


DOCUMENTS = [path for path in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md")),
                               ROOT / "python" / "tivorac" / "MARKET_LAYOUT.md"] if python_blocks(path)]


def test_the_readme_and_the_analyses_guide_hold_examples():
    names = {path.relative_to(ROOT).as_posix() for path in DOCUMENTS}
    assert {"README.md", "docs/analyses.md", "python/tivorac/MARKET_LAYOUT.md"} <= names


@pytest.mark.parametrize("path", DOCUMENTS, ids=lambda path: path.relative_to(ROOT).as_posix())
def test_python_examples_run_as_written(tmp_path, path):
    blocks = python_blocks(path)
    # Each block announces itself, so a failure names the block it happened in.
    script = "\n".join("print('--- block %d', flush=True)\n%s" % (number, block)
                       for number, block in enumerate(blocks, 1))
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                          timeout=600)
    ran = re.findall(r"^--- block (\d+)$", done.stdout, re.M)
    assert done.returncode == 0, "%s, block %s of %d:\n%s" % (
        path.name, ran[-1] if ran else "?", len(blocks), done.stderr[-3000:])
    assert len(ran) == len(blocks)


def test_the_architecture_names_every_core_file():
    """The list of the core's domains is the list of its files, no more and no less."""
    text = (ROOT / "docs" / "architecture.md").read_text(encoding="utf-8")
    row = next(line for line in text.splitlines() if line.startswith("| `core/` |"))
    named = set(re.findall(r"`(\w+)`", row))
    files = {path.stem for path in (ROOT / "core" / "src").glob("*.cpp")}
    files |= {path.stem for path in (ROOT / "core" / "include" / "corvane" / "core").glob("*.hpp")}
    assert files and files <= named, sorted(files - named)
    assert named - files <= {"CORVANE_REQUIRE"}, sorted(named - files)


def test_the_readme_alone_gives_the_commands_durations():
    """One table of timings (the README's): the building guide and the scripts' messages give
    none of their own, and no document states how many tests there are."""
    for path in [ROOT / "README.md", *(ROOT / "docs").glob("*.md")]:
        assert not re.search(r"\b\d+ tests\b", path.read_text(encoding="utf-8")), path.name
    for path in [ROOT / "docs" / "building.md", *(ROOT / "scripts").glob("*.sh")]:
        text = path.read_text(encoding="utf-8")
        assert not re.search(r"\b\d+ (?:s|min|minutes)\b|\bminutes\b", text), path.name
