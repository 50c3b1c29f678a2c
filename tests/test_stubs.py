"""The installed distribution: only compiled modules with stubs that match their signatures.

Every module of the `corvane-analysis` distribution has a .pyi beside it whose functions,
classes, methods and properties carry the parameters, defaults and annotations that
``inspect.signature`` gives for the installed module and that the signature table
(tests/signatures.py) lists, and the functions' code names the module's file (tracebacks say
where a function lives). Every public callable is annotated
in full; the dictionary layouts its annotations name have a stub of their own that matches
them, and real results fit them; and a typed user script passes mypy against the stubs
while calls they refuse fail. The build writes the same stubs in an environment that holds
only the build requirements (an isolated build), and fails when it cannot write one.
"""
import ast
import functools
import importlib
import inspect
import os
import re
import subprocess
import sys
import types
import typing
from importlib import metadata
from pathlib import Path

import pytest

import signatures
from helpers import INDEX_BENCHMARK, exchange_days, held_every_day

DIST = metadata.distribution("corvane-analysis")


def _compiled_modules():
    found = []
    for f in DIST.files or []:
        if f.name.endswith(".so"):
            found.append(".".join(list(f.parts[:-1]) + [f.name.split(".")[0]]))
    return sorted(found)


MODULES = _compiled_modules()


def test_distribution_holds_only_compiled_modules_stubs_markers_and_license():
    assert "corvane.analysis.linking" in MODULES
    shipped = [f for f in DIST.files if not f.parts[0].endswith(".dist-info")]
    others = [str(f) for f in shipped if not (f.name.endswith((".so", ".pyi")) or f.name == "py.typed")]
    assert others == []     # no stand-in file: no tivorac, no corvane/__init__.py, no context.py
    # Beside them only metadata, the license among it.
    licenses = [f for f in DIST.files if f.parts[0].endswith(".dist-info") and "licenses" in f.parts]
    assert [f.name for f in licenses] == ["LICENSE"]
    assert "BSD 3-Clause License" in licenses[0].read_text()
    assert DIST.metadata["License-Expression"] == "BSD-3-Clause"
    stubs = {str(f) for f in shipped if f.name.endswith(".pyi")}
    for name in MODULES:
        assert name.replace(".", "/") + ".pyi" in stubs
        assert name.rsplit(".", 1)[0].replace(".", "/") + "/py.typed" in {str(f) for f in shipped}


# ---------------------------------------------------------------- the build's stub writer
ROOT = Path(__file__).resolve().parents[1]


def _build_requirement_files():
    """The distributions of the build requirements of pyproject.toml and of everything they
    require, and their top-level files and folders (name -> installed path): what an isolated
    build's environment holds."""
    from packaging.requirements import Requirement
    try:
        import tomllib
    except ImportError:  # Python 3.10
        import tomli as tomllib
    wanted = [Requirement(r) for r in
              tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["build-system"]["requires"]]
    seen, files = set(), {}
    while wanted:
        requirement = wanted.pop()
        if requirement.marker is not None and not requirement.marker.evaluate({"extra": ""}):
            continue
        dist = metadata.distribution(requirement.name)
        if dist.metadata["Name"].lower() in seen:
            continue
        seen.add(dist.metadata["Name"].lower())
        files.update((f.parts[0], Path(dist.locate_file(f.parts[0]))) for f in dist.files or [] if f.parts[0] != "..")
        wanted.extend(Requirement(r) for r in dist.requires or [])
    return seen, files


def _run_stub_writer(tmp_path, site):
    """The build's stub writer run on the installed modules by an interpreter that sees the
    standard library and `site` only (-S: no site-packages, so no installed stand-ins)."""
    listing = tmp_path / "modules.txt"
    listing.write_text("".join("%s=%s\n" % (".".join(list(f.parts[:-1]) + [f.name.split(".")[0]]), f.locate())
                               for f in DIST.files if f.name.endswith(".so")), encoding="utf-8")
    out = tmp_path / "stubs"
    env = dict(os.environ, PYTHONPATH=str(site))
    run = subprocess.run([sys.executable, "-S", str(ROOT / "bindings" / "stubgen.py"), str(listing), str(out),
                          str(tmp_path / "stamp"), "--standins", str(ROOT / "python")],
                         capture_output=True, text=True, cwd=str(tmp_path), env=env)
    return run, out


def test_stubs_are_written_with_only_the_build_requirements(tmp_path):
    """As in an isolated build: only the build requirements (and what they require) are
    importable, the host package and the data client come from the stand-ins of python/, and
    the stubs written are exactly the installed ones."""
    names, files = _build_requirement_files()
    assert {"pandas", "numpy", "scipy", "pymongo", "python-dateutil"} <= names
    site = tmp_path / "site"
    site.mkdir()
    for name, path in files.items():
        (site / name).symlink_to(path)
    assert not (site / "corvane").exists() and not (site / "tivorac").exists()

    run, out = _run_stub_writer(tmp_path, site)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "stamp").exists()
    written = {p.relative_to(out).as_posix(): p.read_text(encoding="utf-8") for p in out.rglob("*") if p.is_file()}
    shipped = {str(f): f.read_text(encoding="utf-8") for f in DIST.files if f.name.endswith(".pyi") or f.name == "py.typed"}
    assert len([name for name in written if name.endswith(".pyi")]) == len(MODULES) + 1  # and the layouts
    assert sorted(written) == sorted(shipped)
    assert written == shipped


def test_a_module_that_cannot_be_imported_fails_the_stub_writer(tmp_path):
    site = tmp_path / "site"    # nothing: no pandas
    site.mkdir()
    run, out = _run_stub_writer(tmp_path, site)
    assert run.returncode == 1
    assert "stubgen: error: no stub for corvane.analysis.linking: ImportError: initialization failed " \
           "(from ModuleNotFoundError: No module named 'pandas')" in run.stderr
    # A module that imports nothing still gets its stub; the step fails all the same.
    failed = re.findall(r"^stubgen: error: no stub for ([\w.]+):", run.stderr, re.MULTILINE)
    assert "%d of %d modules could not be imported" % (len(failed), len(MODULES)) in run.stderr
    assert sorted(p.relative_to(out).as_posix() for p in out.rglob("*.pyi")) == sorted(
        name.replace(".", "/") + ".pyi" for name in set(MODULES) - set(failed))
    assert not (tmp_path / "stamp").exists()


# ---------------------------------------------------------------- stub vs. signature
def _stub_params(args: ast.arguments):
    """(name, kind, default node or None, annotation node or None) per parameter."""
    P = inspect.Parameter
    positional = [(a, P.POSITIONAL_ONLY) for a in args.posonlyargs] + [(a, P.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = [(a.arg, kind, d, a.annotation) for (a, kind), d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, P.VAR_POSITIONAL, None, args.vararg.annotation))
    out += [(a.arg, P.KEYWORD_ONLY, d, a.annotation) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, P.VAR_KEYWORD, None, args.kwarg.annotation))
    return out


def _same_annotation(node, real, namespace):
    if real is inspect.Parameter.empty:
        return node is None
    return node is not None and eval(ast.unparse(node), dict(namespace)) == real


def _check_def(node: ast.FunctionDef, func, namespace, where):
    sig = inspect.signature(func)
    stub = _stub_params(node.args)
    real = list(sig.parameters.values())
    assert [(n, k) for n, k, _, _ in stub] == [(p.name, p.kind) for p in real], where
    for (name, _, default, note), p in zip(stub, real):
        assert (default is None) == (p.default is p.empty), (where, name)
        if default is not None and not (isinstance(default, ast.Constant) and default.value is Ellipsis):
            assert ast.literal_eval(default) == p.default, (where, name)
        assert _same_annotation(note, p.annotation, namespace), (where, name)
    assert _same_annotation(node.returns, sig.return_annotation, namespace), (where, "return")


def _stub_signature(node: ast.FunctionDef, namespace, drop_self=False):
    """The signature a stub's def declares, its annotations read in `namespace`."""
    def value(note):
        return inspect.Parameter.empty if note is None else eval(ast.unparse(note), dict(namespace))

    params = [inspect.Parameter(name, kind, annotation=value(note),
                                default=inspect.Parameter.empty if default is None else ast.literal_eval(default))
              for name, kind, default, note in _stub_params(node.args)]
    return inspect.Signature(params[1:] if drop_self else params,
                             return_annotation=inspect.Signature.empty if node.returns is None else value(node.returns))


def _stub_shows(defs, name, namespace):
    """The signature text the stub shows for a row of the signature table: a function, a
    class's constructor or a method written ``Class.method``."""
    owner, _, member = name.rpartition(".")
    if owner:
        return str(_stub_signature(_members(defs[owner])[member], namespace))
    if isinstance(defs[name], ast.ClassDef):
        init = _members(defs[name]).get("__init__")
        return str(_stub_signature(init, namespace, drop_self=True) if init else inspect.Signature())
    return str(_stub_signature(defs[name], namespace))


def _members(node: ast.ClassDef):
    return {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}


def _stub_public_callables(defs):
    """The stub's public functions and classes, and the public methods (not the properties) of
    its classes, named as the signature table names them."""
    found = set()
    for name, node in defs.items():
        if name.startswith("_"):
            continue
        found.add(name)
        if isinstance(node, ast.ClassDef):
            found |= {"%s.%s" % (name, m) for m, member in _members(node).items() if not m.startswith("_") and not any(
                ast.unparse(d).endswith(("property", "cached_property")) for d in member.decorator_list)}
    return found


def _made_here(value, module_name):
    return getattr(value, "__module__", None) == module_name


def _stub(module_name):
    """The installed module, the parsed stub beside it and the namespace its annotations are
    read in: the stub's imports and the module's own classes."""
    module = importlib.import_module(module_name)
    stub_path = Path(module.__file__).with_name(module_name.rsplit(".", 1)[-1] + ".pyi")
    tree = ast.parse(stub_path.read_text(encoding="utf-8"))
    namespace = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            exec(compile(ast.Module(body=[node], type_ignores=[]), str(stub_path), "exec"), namespace)
    namespace.update((k, v) for k, v in vars(module).items() if isinstance(v, type) and _made_here(v, module_name))
    return module, tree, namespace


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_matches_the_installed_module(module_name):
    module, tree, namespace = _stub(module_name)
    defs = {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}

    for attr, value in vars(module).items():
        if attr.startswith("__") or not _made_here(value, module_name):
            continue
        where = "%s.%s" % (module_name, attr)
        assert attr in defs, where + " has no stub"
        if isinstance(value, type):
            members = {n.name: n for n in defs[attr].body if isinstance(n, ast.FunctionDef)}
            for name, member in vars(value).items():
                func = (member.func if isinstance(member, functools.cached_property) else
                        member.fget if isinstance(member, property) else member)
                if isinstance(func, types.FunctionType):
                    assert name in members, "%s.%s has no stub" % (where, name)
                    _check_def(members[name], func, namespace, "%s.%s" % (where, name))
        elif callable(value):
            _check_def(defs[attr], value, namespace, where)
            code = getattr(inspect.unwrap(value), "__code__", None)
            if code is not None:      # a toolkit function: its code names the module's file
                assert code.co_filename == module.__file__, where

    # The stub shows each callable as the signature table has it, and no public one it lacks.
    table = signatures.SIGNATURES[module_name]
    shown = {name: signatures.shorten(_stub_shows(defs, name, namespace)) for name in table}
    assert shown == {name: signatures.text_of(row) for name, row in table.items()}
    assert _stub_public_callables(defs) == {name for name in table if signatures.is_public(name)}


# ---------------------------------------------------------------- annotations
def _unannotated(node: ast.FunctionDef, method: bool):
    """The parameters of a stub's def that carry no annotation (a method's self or cls
    excepted), and "return" when the result has none."""
    args = node.args
    params = args.posonlyargs + args.args + args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]
    static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)
    if method and not static and (args.posonlyargs + args.args):
        params = params[1:]
    missing = [a.arg for a in params if a.annotation is None]
    return missing + (["return"] if node.returns is None else [])


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_is_annotated(module_name):
    _, tree, _ = _stub(module_name)
    missing = {}
    for node in tree.body:
        if not isinstance(node, (ast.FunctionDef, ast.ClassDef)) or node.name.startswith("_"):
            continue
        if isinstance(node, ast.FunctionDef):
            members = [(node.name, node, False)]
        else:  # a public class: its public methods and properties, and the constructor
            members = [("%s.%s" % (node.name, m.name), m, True) for m in node.body if isinstance(m, ast.FunctionDef)
                       and (not m.name.startswith("_") or m.name == "__init__")]
        for where, member, method in members:
            if _unannotated(member, method):
                missing[where] = _unannotated(member, method)
    assert missing == {}


# ---------------------------------------------------------------- dictionary layouts
LAYOUTS = "corvane.analysis._typing"


def _not_required(node):
    """The value type of an annotation written NotRequired[T], else None."""
    if isinstance(node, ast.Subscript) and ast.unparse(node.value).endswith("NotRequired"):
        return node.slice
    return None


def test_layout_stub_matches_the_layouts():
    for name in MODULES:
        importlib.import_module(name)
    layouts = sys.modules[LAYOUTS]
    runtime = {k: v for k, v in vars(layouts).items() if isinstance(v, type) and issubclass(v, dict)}
    assert {"BenchmarkInfo", "SplitNode", "BrinsonResult", "FactorAttribution", "YieldCurveTerms",
            "BondFactorResult"} <= set(runtime)
    assert all(v.__module__ == LAYOUTS for v in runtime.values())
    stub_path = Path(importlib.import_module("corvane.analysis.linking").__file__).with_name("_typing.pyi")
    assert stub_path.name in {f.name for f in DIST.files}
    tree = ast.parse(stub_path.read_text(encoding="utf-8"))
    namespace = dict(runtime)
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            exec(compile(ast.Module(body=[node], type_ignores=[]), str(stub_path), "exec"), namespace)
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    # Layouts are defined as their modules are imported, so their order in the process depends
    # on what ran before; the stub lists the same layouts.
    assert sorted(classes) == sorted(runtime)
    for name, node in classes.items():
        layout = runtime[name]
        assert [ast.unparse(b) for b in node.bases] == ["typing.TypedDict"], name
        fields = [n for n in node.body if isinstance(n, ast.AnnAssign)]
        assert [f.target.id for f in fields] == list(layout.__annotations__), name
        optional = set()
        for f in fields:
            value_type = f.annotation
            if _not_required(value_type) is not None:
                optional.add(f.target.id)
                value_type = _not_required(value_type)
            assert eval(ast.unparse(value_type), namespace) == layout.__annotations__[f.target.id], (name, f.target.id)
        assert optional == set(layout.__optional_keys__), name
        assert set(layout.__required_keys__) == set(layout.__annotations__) - optional, name


def test_layouts_are_typed_dicts_that_name_each_other():
    importlib.import_module("corvane.analysis.brinson.analysis")
    importlib.import_module("corvane.analysis.bond_factor.attribution")
    from corvane.analysis._typing import BenchmarkInfo, BrinsonResult, FactorNode, SplitNode
    assert typing.get_type_hints(SplitNode)["children"] == typing.Optional[typing.List[SplitNode]]
    assert typing.get_type_hints(BrinsonResult)["gainsplits"] == typing.List[SplitNode]
    assert BenchmarkInfo.__required_keys__ == {"type", "detail"} and BenchmarkInfo.__optional_keys__ == {"name"}
    assert FactorNode.__optional_keys__ == {"children"}
    # A layout is a plain dict at run time: the results are the same dicts as before.
    assert BenchmarkInfo(type="index", detail="000300.XSHG") == {"type": "index", "detail": "000300.XSHG"}


# ---------------------------------------------------------------- a typed user
TYPED = Path(__file__).with_name("typing")


def test_typed_calls_pass_mypy_and_misuse_is_refused(tmp_path):
    """typed_calls.py passes mypy --strict against the installed stubs; typed_misuse.py gets
    exactly the errors its "# error: CODE" comments mark, line by line."""
    calls, misuse = TYPED / "typed_calls.py", TYPED / "typed_misuse.py"
    out = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                          "--cache-dir", str(tmp_path / "cache"), str(calls), str(misuse)],
                         capture_output=True, text=True, cwd=str(TYPED))
    assert out.returncode in (0, 1), out.stderr
    found = re.findall(r"^(.+?):(\d+): error: .*\[([\w-]+)\]$", out.stdout, re.MULTILINE)
    errors = {(Path(f).name, int(line), code) for f, line, code in found}
    marked = {("typed_misuse.py", number, m.group(1))
              for number, text in enumerate(misuse.read_text(encoding="utf-8").splitlines(), 1)
              for m in [re.search(r"# error: ([\w-]+)$", text)] if m}
    assert len(marked) >= 10
    assert errors == marked, out.stdout


# ---------------------------------------------------------------- results fit their layouts
def _misfits(value, hint, where="result"):
    """Where `value` does not have the type `hint` declares (layouts key by key, lists and
    dictionaries element by element); an empty list when it fits."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if hint is typing.Any:
        return []
    if origin is typing.Union:
        return [] if any(not _misfits(value, a, where) for a in args) else ["%s: %r is no %s" % (where, value, hint)]
    if origin is typing.Literal:
        return [] if value in args else ["%s: %r is not one of %s" % (where, value, args)]
    if origin is list:
        if not isinstance(value, list):
            return ["%s: %s is no list" % (where, type(value).__name__)]
        return [m for i, item in enumerate(value) for m in _misfits(item, args[0], "%s[%d]" % (where, i))]
    if origin is dict:
        if not isinstance(value, dict):
            return ["%s: %s is no dict" % (where, type(value).__name__)]
        return [m for k, v in value.items()
                for m in _misfits(k, args[0], where + " key") + _misfits(v, args[1], "%s[%r]" % (where, k))]
    if isinstance(hint, type) and issubclass(hint, dict) and hasattr(hint, "__required_keys__"):
        if not isinstance(value, dict):
            return ["%s: %s is no dict" % (where, type(value).__name__)]
        hints = typing.get_type_hints(hint)
        problems = ["%s lacks %r" % (where, k) for k in hint.__required_keys__ - set(value)]
        problems += ["%s has %r, which %s does not list" % (where, k, hint.__name__) for k in set(value) - set(hints)]
        return problems + [m for k in hints if k in value for m in _misfits(value[k], hints[k], "%s[%r]" % (where, k))]
    if hint is float:
        return [] if isinstance(value, (int, float)) and not isinstance(value, bool) else [
            "%s: %r is no float" % (where, value)]
    return [] if isinstance(value, hint) else ["%s: %s is no %s" % (where, type(value).__name__, hint.__name__)]


def test_results_fit_the_layouts_their_functions_declare():
    """Real results of the Brinson and bond factor entries on the small sample market have
    exactly the keys and value types of the layouts their return annotations name."""
    import numpy as np
    import pandas as pd

    import tivorac
    from corvane.analysis.bond_factor import attribution as bf
    from corvane.analysis.brinson.analysis import brinson_analysis

    days = exchange_days("2024-01-02", "2024-02-29")
    holdings = [("000001.XSHE", "stock", 0.5), ("000002.XSHE", "stock", 0.4), ("CNY", "cash", 0.1)]
    weights = held_every_day(days, holdings)
    result = brinson_analysis(weights, None, INDEX_BENCHMARK)
    assert result["attribution"]["brinson"] and result["excel_report"]["income_trends"]
    assert _misfits(result, inspect.signature(brinson_analysis).return_annotation) == []

    start, end = "2024-02-20", "2024-03-29"
    closes = pd.DatetimeIndex(tivorac.bond.get_trading_dates(tivorac.bond.get_previous_trading_date(start),
                                                             tivorac.bond.get_previous_trading_date(end)))
    bonds = ["138004.XSHG", "240014.IB", "250003.IB"]
    bond_weights = pd.Series(np.full(3 * len(closes), 0.3),
                             index=pd.MultiIndex.from_product([bonds, closes], names=["order_book_id", "date"]))
    returns = pd.Series(0.0001, index=pd.DatetimeIndex(tivorac.bond.get_trading_dates(start, end)))
    result = bf.multiperiod_bond_factor_attribution(bond_weights, returns, "CBA00101.INDX")
    spread = result["spread_return_attribution"]["sector_credit"]
    assert any("children" in node for node in spread) and result["bond_factor_individual_attribution"]
    assert _misfits(result, inspect.signature(bf.multiperiod_bond_factor_attribution).return_annotation) == []
    # The check finds what does not fit: a value of another type, a key the layout lacks.
    from corvane.analysis._typing import SplitNode
    assert len(_misfits({"factor": "总收益", "value": "1%", "children": None, "x": 1}, SplitNode)) == 2
    assert len(_misfits([{"factor": "总收益", "value": 0.01}], typing.List[SplitNode])) == 1
