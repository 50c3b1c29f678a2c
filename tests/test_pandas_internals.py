"""pandas' private parts are used in one toolkit file only, and the modules write no table
themselves.

The block manager, blocks, placements, a frame's item cache and copy flag, private
constructors and private helpers change between pandas releases. Only
``bindings/toolkit/src/blocks.cpp`` may name them (each behind an operation with a public
fallback); every module and every other toolkit file goes through those operations.

Outside the toolkit, too, no module reads a date axis' ``asi8`` (the toolkit reads date
numbers in every unit), takes pandas' own arrays to write into, or assigns items of a table:
a write into a frame is one of the toolkit's named pandas operations (``set_cells``,
``fill_missing_cells``, ``append_missing_row``, ``set_column``, ``set_float_columns``), which
knows when pandas' own arrays may be written and when copy-on-write forbids it, and a result is
built once from its columns. A dict's item is set with a plain text key (``doc["date"]``), so
that a key made with ``py::str`` reads as a table's column.
"""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BINDINGS = ROOT / "bindings"
THE_ONE_FILE = BINDINGS / "toolkit" / "src" / "blocks.cpp"

# Names that only pandas' internals answer to.
PRIVATE_NAMES = re.compile(
    r"\b_mgr\b|_set_item_mgr|BlockManager|\bnew_block|BlockPlacement|\biget_values\b|\bget_dtypes\b"
    r"|_clear_item_cache|_item_cache|_is_copy|_maybe_update_cacher|_cacher\b|\bfastpath\b"
    r"|_get_level_number|_simple_new|\b_view\b|\b_values\b|\b_data\b|\b_ndarray\b|\b_engine\b"
    r"|sanitize_array|ensure_index|_update_inplace|pandas\.core\b|pandas\._libs|\bpy::capsule\b"
)


# What no module names: asi8, pandas' own arrays handed out to be written (and the toolkit's
# former writes into them), and item assignment of tables.
MODULE_RULES = {
    "asi8": re.compile(r"\basi8\b"),
    "pandas' own arrays for writing": re.compile(
        r"\bown_values\b|\btake_data\b|\bwrite_object_cells\b|\bis_part_of_another\b|\biget_values\b"),
    "item assignment of a table": re.compile(
        r"\[\s*py::str\([^()]*(\([^()]*\))?[^()]*\)\s*\]\s*=(?!=)"
        r"|\"__setitem__\"|\"(i?loc|i?at)\"(_name)?\)\s*\[[^\]]*\]\s*=(?!=)"),
}
MODULES = BINDINGS / "modules"


def module_lines(rule):
    for path in sorted(MODULES.rglob("*")):
        if path.suffix in {".cpp", ".hpp", ".h", ".cc"}:
            for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                code = line.split("//", 1)[0]
                if rule.search(code):
                    yield f"{path.relative_to(ROOT)}:{n}: {line.strip()}"


@pytest.mark.parametrize("what", [
    "asi8",
    "item assignment of a table",
    "pandas' own arrays for writing",
])
def test_modules_leave_date_numbers_and_writes_to_the_toolkit(what):
    found = list(module_lines(MODULE_RULES[what]))
    assert not found, f"{what} in a module:\n" + "\n".join(found)


def test_the_module_rules_catch_what_they_guard_against():
    caught = {
        "asi8": ['bind::I64Array nanos(index.attr("asi8"_name));'],
        "pandas' own arrays for writing": ['py::object own = bind::own_values(column);',
                                           'bind::take_data(frame, grown);'],
        "item assignment of a table": ['frame[py::str("total")] = values;',
                                       'report[py::str(name(c))] = names;',
                                       'table.attr("__setitem__"_name)(label, column);',
                                       'table.attr("loc"_name)[py::str("total")] = sums;',
                                       'frame.attr("iloc"_name)[rows] = 0.0;'],
    }
    for what, samples in caught.items():
        for sample in samples:
            assert MODULE_RULES[what].search(sample), (what, sample)
    for sample in ['doc["date"] = day;', 'if (frame[py::str("a")] == x)', 'bind::set_column(frame, key, v);']:
        assert not any(rule.search(sample) for rule in MODULE_RULES.values()), sample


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
