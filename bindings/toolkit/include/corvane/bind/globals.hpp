// The module's globals: names an extension module imports and reads at call time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace corvane::bind {

namespace py = pybind11;

// An extension module keeps its imported names (data client, sibling functions, tables) as
// module attributes and reads them at call time, as a Python module reads its globals, so a
// host or a test that rebinds one is heard. set_this_module is called once in the module's
// init; the module is kept for the life of the process.
void set_this_module(py::module_ m);
py::object global(const char* name);
std::string this_module_name();

}  // namespace corvane::bind
