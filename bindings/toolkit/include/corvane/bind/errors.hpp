// Errors: the exceptions of corvane.exceptions raised from C++, and the core's failures
// translated into them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace corvane::bind {

namespace py = pybind11;

// The exception class `name` of corvane.exceptions.
py::object outside_exception(const char* name);

// Raises corvane.exceptions.<name>(*args).
[[noreturn]] void raise_outside(const char* name, const py::tuple& args);
[[noreturn]] void raise_outside(const char* name, const std::string& message);

// Registers, for the calling module, the conversion of the core's failures
// (corvane::core::AnalysisError, InvalidInput) into corvane.exceptions.
void install_error_translation();

}  // namespace corvane::bind
