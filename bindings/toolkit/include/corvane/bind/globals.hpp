// The module's globals: names an extension module imports and reads at call time.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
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

// A name imported into a module: `name`, or `name` bound as `as` ({"pandas_util", "pu"}).
struct ImportedName {
    ImportedName(const char* name_) : name(name_), as(name_) {}
    ImportedName(const char* name_, const char* as_) : name(name_), as(as_) {}
    const char* name;
    const char* as;
};

// `from <module_name> import <names>` into the attributes of `m`, in the order given: each
// name is the module's attribute of that name, or its submodule of that name when the module
// has no such attribute (as a from-import does):
//     bind::import_names(m, "corvane.namesets", {"AssetType", "BenchmarkType"});
//     bind::import_names(m, "corvane.marketdata", {"calendar_data", "instruments_data"});
void import_names(py::module_& m, const char* module_name, std::initializer_list<ImportedName> names);

// `import <module_name>` (as `as`) into the attributes of `m`: the attribute is named after the
// module's first part, or `as` ({"pandas", "pd"}); returns the module bound.
py::module_ import_module(py::module_& m, const char* module_name, const char* as = nullptr);

// The function `name` of the outside module `module_name`, looked up at the call; None when
// the installed outside package has no such module or function (an optional service of the
// host, such as the market-data layer's warnings on held ids without data). An error raised
// while that module loads reaches the caller.
py::object optional_outside(const char* module_name, const char* name);

}  // namespace corvane::bind
