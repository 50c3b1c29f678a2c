"""The installed distribution: only compiled modules with stubs that match their signatures.

Every module of the `corvane-analysis` distribution has a .pyi beside it whose functions,
classes, methods and properties carry the parameters, defaults and annotations that
``inspect.signature`` gives for the installed module, and the functions' code names the
module's file (tracebacks say where a function lives).
"""
import ast
import functools
import importlib
import inspect
import types
from importlib import metadata
from pathlib import Path

import pytest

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


def _made_here(value, module_name):
    return getattr(value, "__module__", None) == module_name


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_matches_the_installed_module(module_name):
    module = importlib.import_module(module_name)
    stub_path = Path(module.__file__).with_name(module_name.rsplit(".", 1)[-1] + ".pyi")
    tree = ast.parse(stub_path.read_text(encoding="utf-8"))
    namespace = {}
    for node in tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            exec(compile(ast.Module(body=[node], type_ignores=[]), str(stub_path), "exec"), namespace)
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
