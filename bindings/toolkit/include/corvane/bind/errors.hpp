// Errors: the exceptions of corvane.exceptions raised from C++, and the core's failures
// translated into them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace corvane::bind {

namespace py = pybind11;

// The exception class `name` of corvane.exceptions.
py::object outside_exception(const char* name);

// Raises `error`, an exception instance, as Python's `raise error` does.
[[noreturn]] void raise_instance(py::handle error);

// The one way a module raises: `raise type(*args, **kwargs)`, the arguments converted as in
// any call from C++ (texts, numbers, Python objects, "name"_a = value). `type` is a builtin
// class (PyExc_KeyError, PyExc_NotImplementedError), any exception class the module holds
// (global("MissingData")), or the name of a class of corvane.exceptions ("NoData"). Each
// argument is one argument, a tuple too: raise_error(PyExc_KeyError, key) reads as Python's
// own `raise KeyError(key)` for every key, a tuple key included.
template <class... Args>
[[noreturn]] void raise_error(py::handle type, Args&&... args) {
    raise_instance(type(std::forward<Args>(args)...));
}
template <class... Args>
[[noreturn]] void raise_error(const char* outside_name, Args&&... args) {
    raise_error(outside_exception(outside_name), std::forward<Args>(args)...);
}

// Registers, for the calling module, the conversion of the core's failures: AnalysisError and
// InvalidInput into corvane.exceptions, and the failures the core names after a library
// operation (RepeatedLabels, UnequalCurvePoints, TooFewCurvePoints, DivisionByZero) into that
// operation's exception and text.
void install_error_translation();

}  // namespace corvane::bind
