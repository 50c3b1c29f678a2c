// Functions: module-level callables that look like plain Python functions (parameter
// names, defaults, annotations, inspect.signature, __qualname__), the dictionary layouts their
// annotations name, and plain Python classes of a module.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace corvane::bind {

namespace py = pybind11;

// Annotations of a made function (in `params` and `returns`) are Python expressions evaluated
// once, when the function is made, in a namespace every module shares (so a module imports
// none of them):
//   typing      Any Callable Dict Hashable Iterable List Literal Mapping Optional Sequence Tuple
//               Union, and NotRequired (for layouts)
//   pandas      pd Series DataFrame Index MultiIndex DatetimeIndex Timestamp; NumPy: np ndarray
//   dates       datetime; DateLike: a day as callers give it (a text, a date or a timestamp);
//               Dates: days as a DatetimeIndex or a list of timestamps
//   options     BenchmarkTypeName, StandardName, ModelName: Literal of the values the analyses
//               serve for a benchmark type, an industry classification standard, a factor
//               model version
//   values      LeverageRatio (None, a number or a Series by date); BenchmarkDetail (an id, a
//               mix of index ids and weights, or a cash return)
//   layouts     every dictionary layout defined so far (define_layout)
// plus the `names` the call adds (the module's own classes, values for defaults). A few
// annotation forms also check the argument before the implementation runs (`Series`,
// `DataFrame`, `Exact[T]`, `ExactOrNone[T]`: see corvane/bind/signature.hpp); the others only
// describe the values.
struct FunctionSignature {
    const char* name;              // __name__
    const char* params;            // Python parameter list, e.g. "p_returns: Series, b_returns: Series"
                                   // (both checked to be pandas Series)
    const char* doc = nullptr;     // __doc__
    const char* qualname = nullptr;  // __qualname__ (defaults to name)
    const char* returns = nullptr;   // return annotation, e.g. "Tuple[DataFrame, bool]"
};

// A plain Python function `def <name>(<params>) -> <returns>: return impl(<params>)`, defined
// in module `module_name`, whose annotations and defaults are evaluated once, now, in the
// shared namespace above plus `names`. `impl` receives the arguments positionally
// (keyword-only ones by keyword).
py::object make_function(const std::string& module_name, const FunctionSignature& signature, py::object impl,
                         py::dict names = py::dict());

// An annotation expression evaluated in the shared namespace: a module's own alias for the
// `names` of its functions (e.g. "Mapping[str, Tuple[Optional[Series], bool]]").
py::object annotation(const char* expression);

// A dictionary layout: the typing.TypedDict class `name` whose keys and value types are
// `fields`, written as keyword parameters ("factor: str, value: float, children:
// Optional[List[SplitNode]]"; NotRequired[T] for a key the dictionary may lack) and evaluated
// in the shared namespace, where the layout itself and every earlier one can be named.
// Layouts belong to no analysis module: they live in corvane.analysis._typing, which the
// stubs import them from, and join the namespace of every later annotation. Defining a
// layout again with the same fields returns the first one.
py::object define_layout(const char* name, const char* fields, const char* doc = nullptr);

// A decorator's wrapper that passes every argument on to `wrapped` (a timing wrapper) shows
// `wrapped`'s parameters: it keeps its own __name__ and __qualname__ and takes over __doc__,
// __annotations__ and __signature__, with `wrapped` as __wrapped__ (functools.wraps without
// the names), so inspect.signature and help() show the real parameters.
void take_over_signature(py::handle wrapper, py::handle wrapped);

// A plain Python class `name` (base: object) of module `module_name` whose namespace is
// `members` (functions from make_function, property(...), functools.cached_property(...)),
// in the order given.
py::object make_class(const std::string& module_name, const char* name, py::dict members, const char* doc = nullptr);
py::object make_property(py::object getter);         // builtins.property(getter)
py::object make_cached_property(py::object getter);  // functools.cached_property(getter)

// make_function in module `m`, bound as the attribute `signature.name` of `m`; returns it.
py::object def_function(py::module_& m, const FunctionSignature& signature, py::object impl, py::dict names = py::dict());

}  // namespace corvane::bind
