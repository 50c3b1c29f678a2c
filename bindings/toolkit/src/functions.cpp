/*
 * Turns native callables into plain Python functions with the help of an embedded Python source,
 * and also builds classes and properties. def_function goes through make_function, which gathers a
 * namespace, lets declare_parameters work out the parameter list and checks, and hands them to the
 * Python side to be compiled; the result is then set on the module. factory() holds that Python
 * side, which the annotation, layout and signature helpers share. The names a function sees are
 * copied when it is built, so define_layout must run before a function or annotation that names
 * the layout.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/functions.hpp"
#include "corvane/bind/signature.hpp"

#include <pybind11/eval.h>

#include <utility>

namespace corvane::bind {

namespace {

// Builds `def <name>(<params>): return native(<arguments>)` as a real Python function, so
// that callers and tools see exactly the parameters, defaults, annotations and names of a
// plain function (inspect.signature, __defaults__, __qualname__, keyword arguments).
// The functions' code carries the file of the module they belong to (the extension module's
// path, or "<module name>" when it cannot be found), so tracebacks say where they are.
//
// Annotations are evaluated, once, in one namespace shared by every module: the typing
// names, the pandas and NumPy classes, the option texts several modules take, and the
// dictionary layouts (TypedDict classes) that modules define with define_layout. The
// layouts live in the module LAYOUTS, made on first use and kept in sys.modules, so that
// every extension module of the process (each with its own copy of this source) finds the
// same classes, and a stub can import them from there.
constexpr const char* kFactorySource = R"PY(
import datetime as _datetime
import importlib.util as _util
import inspect as _inspect
import re as _re
import sys as _sys
import types as _types
import typing as _typing

import numpy as _numpy
import pandas as _pandas

LAYOUTS = "corvane.analysis._typing"

_files = {}

def module_file(module_name):
    if module_name not in _files:
        try:
            found = _util.find_spec(module_name)
        except (ImportError, ValueError):
            found = None
        _files[module_name] = found.origin if found is not None and found.origin else "<%s>" % module_name
    return _files[module_name]

class NotRequired:
    """NotRequired[T] in a layout's fields: a key that the dictionary may lack."""

    def __init__(self, value_type):
        self.value_type = value_type

    def __class_getitem__(cls, value_type):
        return cls(value_type)

_BASE = {name: getattr(_typing, name) for name in (
    "Any", "Callable", "Dict", "Hashable", "Iterable", "List", "Literal", "Mapping", "Optional",
    "Sequence", "Tuple", "Union")}
_BASE.update(
    pd=_pandas, np=_numpy, datetime=_datetime, NotRequired=NotRequired,
    Series=_pandas.Series, DataFrame=_pandas.DataFrame, Index=_pandas.Index,
    MultiIndex=_pandas.MultiIndex, DatetimeIndex=_pandas.DatetimeIndex,
    Timestamp=_pandas.Timestamp, ndarray=_numpy.ndarray,
    # A day as callers give it: anything pandas.Timestamp takes (a text, a date, a timestamp).
    DateLike=_typing.Union[str, _datetime.date, _pandas.Timestamp],
    # Days as an index or a list of timestamps.
    Dates=_typing.Union[_pandas.DatetimeIndex, _typing.Sequence[_pandas.Timestamp]],
    # A leverage ratio: none, one number, or a Series of ratios by date.
    LeverageRatio=_typing.Optional[_typing.Union[float, _pandas.Series]],
    # A benchmark's detail in the form its type takes: an index, instrument or yield id (text),
    # a mix of index ids and weights, or the daily return of cash.
    BenchmarkDetail=_typing.Union[str, _typing.Mapping[str, float], float],
    # The benchmark types the analyses serve (the values of BenchmarkType they compute).
    BenchmarkTypeName=_typing.Literal["index", "mixed_index", "yield_rate", "cash"],
    # The classification standards of the industry classing (the values of BrinsonStandard).
    StandardName=_typing.Literal["sws", "citcs", "transaction_type", "asset_class", "bond_sector1",
                                 "bond_sector2", "nation_econ", "futures_varieties"],
    # The versions of the stock factor risk model (the values of StockFactorModel).
    ModelName=_typing.Literal["v1", "v2"],
)

def layouts():
    module = _sys.modules.get(LAYOUTS)
    if module is None:
        module = _types.ModuleType(LAYOUTS, (
            "Layouts of the dictionaries that the analyses take and return (typing.TypedDict).\n\n"
            "The analysis modules make this module when they load: import its names under\n"
            "typing.TYPE_CHECKING, or after importing an analysis module."))
        module.__layout_fields__ = {}
        _sys.modules[LAYOUTS] = module
        parent, _, child = LAYOUTS.rpartition(".")
        if parent in _sys.modules:
            setattr(_sys.modules[parent], child, module)
    return module

def annotation_names():
    names = dict(_BASE)
    names.update((k, v) for k, v in vars(layouts()).items() if not k.startswith("_"))
    return names

def define_layout(name, fields, doc):
    module = layouts()
    known = module.__layout_fields__.get(name)
    if known is not None:
        if known != fields:
            raise RuntimeError("layout %s defined twice with different fields" % name)
        return getattr(module, name)
    layout = _typing.TypedDict(name, {})
    names = annotation_names()
    names[name] = layout  # a layout may hold itself (a tree node)
    exec("def __fields(*, %s):\n    pass\n" % fields, names)
    annotations, required, optional = {}, [], []
    for p in _inspect.signature(names["__fields"]).parameters.values():
        value_type = p.annotation
        if isinstance(value_type, NotRequired):
            optional.append(p.name)
            value_type = value_type.value_type
        else:
            required.append(p.name)
        annotations[p.name] = value_type
    layout.__annotations__ = annotations
    layout.__required_keys__ = frozenset(required)
    layout.__optional_keys__ = frozenset(optional)
    layout.__total__ = not optional
    layout.__module__ = LAYOUTS
    layout.__doc__ = doc
    setattr(module, name, layout)
    module.__layout_fields__[name] = fields
    return layout

class _Shown:
    """An annotation's text, shown as it stands where inspect writes an annotation."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text

# inspect writes a class by the module that defines it, and pandas 3 moved its classes' homes
# to the pandas namespace itself (each one's module path was a deeper one before): the
# signatures name them by their public path, as the stubs do, so that every pandas shows the
# same text.
_PUBLIC_PATHS = {"%s.%s" % (cls.__module__, cls.__qualname__): "pandas." + name for name, cls in (
    (name, getattr(_pandas, name)) for name in ("Series", "DataFrame", "Index", "MultiIndex", "DatetimeIndex",
                                                "Timestamp"))}
_DEFINED_AT = _re.compile(r"(?<![\w.])(%s)(?![\w])" % "|".join(
    _re.escape(path) for path in sorted(_PUBLIC_PATHS, key=len, reverse=True)))

def _public_text(annotation):
    if annotation is _inspect.Parameter.empty or isinstance(annotation, str):
        return annotation
    return _Shown(_DEFINED_AT.sub(lambda m: _PUBLIC_PATHS[m.group(1)], _inspect.formatannotation(annotation)))

class Signature(_inspect.Signature):
    """The signature of a function made here: inspect's own, its text naming pandas' classes
    by their public path (pandas.Series) on every pandas. The parameters and annotations are
    the plain ones."""

    __slots__ = ()

    def _shown(self):
        return _inspect.Signature(
            [p.replace(annotation=_public_text(p.annotation)) for p in self.parameters.values()],
            return_annotation=_public_text(self.return_annotation), __validate_parameters__=False)

    def __str__(self):
        return str(self._shown())

    if hasattr(_inspect.Signature, "format"):  # Python 3.13: what pydoc writes, wrapped
        def format(self, *args, **kwargs):
            return self._shown().format(*args, **kwargs)

def make_function(namespace, name, params, native, qualname, doc, returns=None, checks=""):
    probe = dict(namespace)
    exec("def %s(%s):\n    pass\n" % (name, params), probe)
    arguments = []
    for p in _inspect.signature(probe[name]).parameters.values():
        if p.kind is p.VAR_POSITIONAL:
            arguments.append("*" + p.name)
        elif p.kind is p.VAR_KEYWORD:
            arguments.append("**" + p.name)
        elif p.kind is p.KEYWORD_ONLY:
            arguments.append("%s=%s" % (p.name, p.name))
        else:
            arguments.append(p.name)
    source = (
        "def __corvane_factory(__native):\n"
        "    def %s(%s)%s:\n"
        "%s"
        "        return __native(%s)\n"
        "    return %s\n" % (name, params, (" -> " + returns) if returns else "",
                            "".join("        %s\n" % line for line in checks.splitlines()),
                            ", ".join(arguments), name)
    )
    exec(compile(source, module_file(namespace["__name__"]), "exec"), namespace)
    function = namespace.pop("__corvane_factory")(native)
    function.__qualname__ = qualname or name
    function.__doc__ = doc
    function.__signature__ = Signature.from_callable(function)
    return function

def take_over_signature(wrapper, wrapped):
    wrapper.__wrapped__ = wrapped
    wrapper.__doc__ = getattr(wrapped, "__doc__", None)
    annotations = getattr(wrapped, "__annotations__", None)
    if isinstance(annotations, dict):
        wrapper.__annotations__ = dict(annotations)
    try:
        wrapper.__signature__ = _inspect.signature(wrapped)
    except (TypeError, ValueError):  # a callable without a signature: the wrapper's own stays
        pass
)PY";

// The factory's namespace: created once per extension module, at its first use (module
// import, under the GIL), and deliberately never destroyed: it must not outlive the
// interpreter's teardown.
py::dict& factory() {
    // If the embedded source raises, for example because pandas cannot be imported, the static
    // stays uninitialised and the next call runs the whole block again.
    static py::dict* ns = [] {
        // __name__ has to be in place before the source runs, because the classes it defines take
        // their __module__ from it.
        auto* made = new py::dict();
        (*made)["__name__"] = "corvane._function_factory";
        (*made)["__builtins__"] = py::module_::import("builtins");
        py::exec(kFactorySource, *made);
        return made;
    }();
    return *ns;
}

}  // namespace

// names supplies objects that the parameter or return text mentions, such as a default value or a
// class. A name in that text that is found nowhere fails here, while the function is built, not at
// its first call.
py::object make_function(const std::string& module_name, const FunctionSignature& signature, py::object impl, py::dict names) {
    // annotation_names returns a new dict at each call, and this one becomes the function's
    // __globals__, so the entries added below stay with this function.
    py::dict ns = factory()["annotation_names"]();
    // Gives the function its __module__ and also selects the file its code reports, which
    // module_file looks up by this name.
    ns["__name__"] = module_name;
    ns["__builtins__"] = py::module_::import("builtins");
    // Later writes win, so an entry here replaces a shared annotation name of the same key. This
    // must precede declare_parameters, which is given ns.
    for (auto item : names) ns[item.first] = item.second;
    // The argument checks the declared parameters ask for (signature.hpp), and the plain list.
    DeclaredParameters declared = declare_parameters(signature.name, signature.params, ns);
    // The checks run inside the finished function with ns as its globals, so the names they use
    // have to be in ns.
    for (auto item : declared.names) ns[item.first] = item.second;
    // Null pointers become None, since py::str needs real text. On the Python side a None qualname
    // falls back to the plain name, and a None returns leaves out the arrow.
    py::object doc = signature.doc ? py::object(py::str(signature.doc)) : py::object(py::none());
    py::object qualname = signature.qualname ? py::object(py::str(signature.qualname)) : py::object(py::none());
    py::object returns = signature.returns ? py::object(py::str(signature.returns)) : py::object(py::none());
    // The Python side first defines an empty probe function to read the names and kinds of the
    // parameters, then writes the call from them: "a, *rest, b=1" is forwarded as __native(a,
    // *rest, b=b). Keyword-only parameters thus reach impl by keyword and ordinary ones by
    // position. Default expressions are evaluated twice, in the probe and in the real def, so keep
    // them free of side effects. The checks come before the call, so one that raises keeps impl
    // from running.
    return factory()["make_function"](ns, signature.name, declared.params, impl, qualname, doc, returns,
                                      declared.checks);
}

// Evaluates a single expression with the shared names and the layouts defined so far:
// "Optional[float]" gives typing.Optional[float]. Names passed to make_function for one function
// are not known here.
py::object annotation(const char* expression) {
    return py::eval(expression, factory()["annotation_names"]());
}

// fields is written as keyword parameters: "a: float, b: NotRequired[str]" gives a layout that
// requires a and may lack b, with __total__ False. It must not be empty, because the bare * put
// before it needs a parameter after it. Repeating a definition returns the existing class and
// ignores the new doc. The fields are compared as text, so even different spacing raises
// RuntimeError.
py::object define_layout(const char* name, const char* fields, const char* doc) {
    py::object text = doc ? py::object(py::str(doc)) : py::object(py::none());
    return factory()["define_layout"](name, fields, text);
}

// Changes wrapper in place, so it must accept new attributes, as a function from make_function
// does. Its __name__ and __qualname__ stay as they were, and the annotations it receives are a
// copy.
void take_over_signature(py::handle wrapper, py::handle wrapped) { factory()["take_over_signature"](wrapper, wrapped); }

py::object make_class(const std::string& module_name, const char* name, py::dict members, const char* doc) {
    py::dict ns;
    // Without an explicit __module__, type() would take the name from whichever Python frame is
    // running, such as the import machinery while the extension loads.
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Copied last, so a member called __doc__ or __qualname__ replaces the default set above.
    for (auto item : members) ns[item.first] = item.second;
    py::object type = py::module_::import("builtins").attr("type"_name);
    return type(name, py::make_tuple(py::module_::import("builtins").attr("object"_name)), ns);
}

// No setter is given, so assigning to the attribute on an instance raises AttributeError.
py::object make_property(py::object getter) { return py::module_::import("builtins").attr("property"_name)(getter); }

// The first read stores the value in the instance's __dict__, and later reads take it from there
// until it is deleted. Put the result in the members given to make_class: type() tells it its
// attribute name while building the class. Set on a finished class, it has no name and raises
// TypeError when read.
py::object make_cached_property(py::object getter) {
    return py::module_::import("functools").attr("cached_property"_name)(getter);
}

py::object def_function(py::module_& m, const FunctionSignature& signature, py::object impl, py::dict names) {
    // Passing the module's own __name__ makes the function report the module it is placed in. impl
    // and names are moved from, so do not use them after this line.
    py::object fn = make_function(m.attr("__name__"_name).cast<std::string>(), signature, std::move(impl), std::move(names));
    m.attr(signature.name) = fn;
    return fn;
}

}  // namespace corvane::bind
