"""pandas' private parts are used in one toolkit file only.

The block manager, blocks, placements, a frame's item cache and copy flag, private
constructors and private helpers change between pandas releases. Only
``bindings/toolkit/src/blocks.cpp`` may name them (each behind an operation with a public
fallback); every module and every other toolkit file goes through those operations.
"""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BINDINGS = ROOT / "bindings"
THE_ONE_FILE = BINDINGS / "toolkit" / "src" / "blocks.cpp"

# Names that only pandas' internals answer to.
PRIVATE_NAMES = re.compile(
    r"\b_mgr\b|_set_item_mgr|BlockManager|\bnew_block|BlockPlacement|\biget_values\b|\bget_dtypes\b"
    r"|_clear_item_cache|_item_cache|_is_copy|_maybe_update_cacher|_cacher\b|\bfastpath\b"
    r"|_get_level_number|_simple_new|\b_view\b|\b_values\b|\b_data\b|\b_ndarray\b|\b_engine\b"
    r"|sanitize_array|ensure_index|pandas\.core\b|pandas\._libs|\bpy::capsule\b"
)


def native_sources():
    for folder in (BINDINGS / "modules", BINDINGS / "toolkit"):
        for path in sorted(folder.rglob("*")):
            if path.suffix in {".cpp", ".hpp", ".h", ".cc"} and path != THE_ONE_FILE:
                yield path


def private_lines(text):
    return [(n, line.strip()) for n, line in enumerate(text.splitlines(), 1) if PRIVATE_NAMES.search(line)]


def test_only_the_blocks_part_names_pandas_internals():
    found = [
        f"{path.relative_to(ROOT)}:{n}: {line}"
        for path in native_sources()
        for n, line in private_lines(path.read_text(encoding="utf-8"))
    ]
    assert not found, "pandas' private parts named outside the toolkit's blocks part:\n" + "\n".join(found)


def test_the_pattern_catches_what_it_guards_against():
    samples = [
        'py::getattr(frame, "_mgr", py::none())',
        'frame.attr("_clear_item_cache")()',
        'py::getattr(frame, "_is_copy", py::none())',
        'index.attr("_get_level_number")(level)',
        'py::module_::import("pandas.core.internals.blocks")',
        'column.attr("_values")',
        'series(manager, "fastpath"_a = true)',
    ]
    for sample in samples:
        assert private_lines(sample), sample
    assert not private_lines('bind::column_values(frame, "ytm")')
    assert not private_lines('bind::own_values(column)')
    # The blocks part itself does name them: the guard is not vacuous.
    assert private_lines(THE_ONE_FILE.read_text(encoding="utf-8"))


# The nanoseconds of a date axis are read in one place: the toolkit's reader of date numbers
# (bind::day_numbers), which knows every datetime64 unit. A module reading `asi8` takes any
# date axis for nanoseconds.
DATE_NUMBERS = re.compile(r"\basi8\b")


def test_modules_read_date_numbers_through_the_toolkit():
    found = [
        f"{path.relative_to(ROOT)}:{n}: {line.strip()}"
        for path in sorted((BINDINGS / "modules").rglob("*"))
        if path.suffix in {".cpp", ".hpp", ".h", ".cc"}
        for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
        if DATE_NUMBERS.search(line)
    ]
    assert not found, "date numbers read outside the toolkit's reader:\n" + "\n".join(found)
    assert DATE_NUMBERS.search('bind::I64Array(index.attr("asi8"_name))')
    assert not DATE_NUMBERS.search("bind::day_numbers(index)")
