"""Runs the cases of one ``cases_*.py`` file; started by ``tests/test_malformed_inputs.py``.

    python tests/malformed/_child.py CASES_FILE SKIP PROGRESS_FILE RESULTS_FILE

Before each call it writes "<number>\\t<label>" to PROGRESS_FILE (so that the runner can
name the case that killed the interpreter) and after it one JSON line to RESULTS_FILE with
the problems found: a SystemError, C++ or internal helper text in the message, arguments
changed by a callable that does not change them by contract, another answer than the one a
case pins (``Case.raises``). Cases numbered below SKIP are
generated but not called (the runner resumes after a crash). The first run also writes the
public callables of the signature table that the cases call (see ``covered``).
"""
import copy
import faulthandler
import functools
import importlib.util
import inspect
import json
import math
import os
import re
import sys
import warnings
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TESTS = os.path.join(ROOT, "tests")

# Text that only the C++ side of a binding produces.
CXX_TEXT = ("std::", "basic_string", "vector::", "_M_", "Unable to cast", "C++", "Caught an unknown exception",
            "pybind11", "bad_alloc", "incompatible function arguments", "terminate called")


def internal_names():
    """Names of the numeric core's functions and the prefixes of the C++ sources' own messages:
    a message that starts with one of them ("gather: ...") leaks an internal helper."""
    names = set()
    declared = re.compile(r"\b([a-z_][a-z0-9_]*)\(")
    prefix = re.compile(r'throw [\w:]+\((?:std::string\()?"([a-z_][a-z0-9_]*(?: [a-z_]+)?):')
    for top, pattern in (("core/include", declared), ("core/src", prefix), ("bindings", prefix)):
        for folder, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".hpp", ".cpp", ".h")):
                    with open(os.path.join(folder, name), encoding="utf-8") as f:
                        names.update(pattern.findall(f.read()))
    keywords = {"if", "for", "while", "return", "switch", "sizeof", "static_cast", "decltype", "at", "size"}
    return sorted(names - keywords)


def python_names():
    """Every name the loaded analysis modules show to Python: a message may name those."""
    names = set()
    for name, module in list(sys.modules.items()):
        if name.startswith("corvane.analysis") and module is not None:
            names.update(dir(module))
    return names


def parameter_names(func):
    """The parameters of the called function: a message names the argument by them."""
    try:
        return set(inspect.signature(func).parameters)
    except (TypeError, ValueError):
        return set()


def same(a, b):
    """Whether `a` still equals its snapshot `b` (NaN equal to NaN, names and axes included)."""
    import numpy as np
    import pandas as pd

    if a is b:  # immutable values are their own snapshot
        return True
    if type(a) is not type(b):
        return False
    if type(a).__eq__ is object.__eq__ and not isinstance(a, (list, tuple, dict)):
        return True  # an object without equality of its own (a builder, a client): not data
    if isinstance(a, (pd.Series, pd.DataFrame, pd.Index)):
        if not a.equals(b):
            return False
        if isinstance(a, pd.Index):
            return list(a.names) == list(b.names)
        if list(a.index.names) != list(b.index.names) or not a.index.equals(b.index):
            return False
        if isinstance(a, pd.DataFrame):
            return list(a.columns.names) == list(b.columns.names) and a.columns.equals(b.columns)
        return a.name == b.name or (a.name != a.name and b.name != b.name)
    if isinstance(a, np.ndarray):
        if a.shape != b.shape or a.dtype != b.dtype:
            return False
        try:
            return bool(np.array_equal(a, b, equal_nan=True))
        except TypeError:  # object arrays
            return bool(np.all((a == b) | (pd.isna(a) & pd.isna(b))))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    try:
        return bool(a == b)
    except Exception:
        return True  # not comparable: nothing to say


def target(func):
    """The callable a case calls: through partials, bound methods and ``case_target`` wrappers."""
    while True:
        if isinstance(func, functools.partial):
            func = func.func
        elif inspect.ismethod(func):
            func = func.__func__
        elif getattr(func, "case_target", None) is not None:
            func = func.case_target
        else:
            return func


def covered(cases):
    """"module.name" of the signature table's public callables that `cases` call."""
    import signatures

    named = {}
    for module, name in signatures.crash_tested():
        named.setdefault(id(signatures.lookup(module, name)), "%s.%s" % (module, name))
    return sorted({named[id(target(case.func))] for case in cases if id(target(case.func)) in named})


def snapshot(case):
    try:
        return copy.deepcopy((case.args, case.kwargs))
    except Exception:
        return None


def problems_of(case, before, failure, internal):
    found = []
    if failure is not None:
        kind, message = type(failure).__name__, str(failure)
        if isinstance(failure, SystemError):
            found.append("SystemError: %s" % message)
        for text in CXX_TEXT:
            if text in message:
                found.append("C++ text %r in %s: %s" % (text, kind, message))
        head = message.split(":", 1)[0].strip() if ":" in message else None
        if head in internal and head not in python_names() | parameter_names(case.func):
            found.append("internal helper %r named in %s: %s" % (head, kind, message))
    if case.raises is not None:
        kind, text = case.raises
        if not isinstance(failure, kind) or text not in str(failure):
            got = "a return" if failure is None else "%s: %s" % (type(failure).__name__, failure)
            found.append("expected %s with %r, got %s" % (kind.__name__, text, got))
    if before is not None and not case.mutates:
        args, kwargs = before
        for position, (now, then) in enumerate(zip(case.args, args)):
            if not same(now, then):
                found.append("argument %d changed" % position)
        for key in kwargs:
            if not same(case.kwargs[key], kwargs[key]):
                found.append("argument %r changed" % key)
    return found


def fresh_state():
    import tivorac
    from corvane.analysis import cache
    from corvane.analysis.context import analysis_context

    analysis_context.reset()
    cache.reset()
    tivorac.use_sample_market("small")


def main(cases_file, skip, progress_path, results_path):
    faulthandler.enable()
    sys.path.insert(0, ROOT)
    sys.path.append(TESTS)  # the signature table
    name = os.path.splitext(os.path.basename(cases_file))[0]
    found = importlib.util.spec_from_file_location("tests.malformed." + name, cases_file)
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module
    found.loader.exec_module(module)

    import numpy as np

    fresh_state()
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    cases = list(module.cases(rng))
    internal = set(internal_names())
    with open(progress_path, "a", encoding="utf-8") as progress, open(results_path, "a", encoding="utf-8") as results:
        if skip == 0:
            results.write(json.dumps({"count": len(cases), "covers": covered(cases)}) + "\n")
            results.flush()
        for number, case in enumerate(cases):
            if number < skip:
                continue
            progress.write("%d\t%s\n" % (number, case.label))
            progress.flush()
            fresh_state()
            before = snapshot(case)
            failure = None
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    case.func(*case.args, **case.kwargs)
                except Exception as exc:  # every Python exception is an acceptable answer
                    failure = exc
            found = problems_of(case, before, failure, internal)
            outcome = "returned" if failure is None else type(failure).__name__
            message = "" if failure is None else str(failure)[:300]
            results.write(json.dumps({"number": number, "label": case.label, "outcome": outcome,
                                      "message": message, "problems": found}, ensure_ascii=False) + "\n")
            results.flush()


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4])
