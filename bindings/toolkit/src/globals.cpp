/*
 * Keeps the extension module reachable from C++ and binds Python imports as module attributes.
 * set_this_module has to run before global or this_module_name, which read the stored module; the
 * import helpers are handed their module and do not depend on it.
 */
#include "corvane/bind/globals.hpp"

#include <stdexcept>
#include <utility>

namespace corvane::bind {

namespace {
// One per extension module (each links its own copy of this library); never released.
py::object* this_module = nullptr;
}  // namespace

// Held on the heap so that no static destructor drops a Python reference after the interpreter has
// ended.
void set_this_module(py::module_ m) { this_module = new py::object(std::move(m)); }

py::object global(const char* name) {
    if (!this_module) throw std::logic_error("extension module used before its init set it");
    return this_module->attr(name);
}

std::string this_module_name() { return global("__name__").cast<std::string>(); }

void import_names(py::module_& m, const char* module_name, std::initializer_list<ImportedName> names) {
    py::module_ from = py::module_::import(module_name);
    for (const ImportedName& imported : names) {
        // Same order as `from a import b`: an attribute wins, and a submodule not yet loaded is
        // imported as a.b.
        if (py::hasattr(from, imported.name))
            m.attr(imported.as) = from.attr(imported.name);
        else
            m.attr(imported.as) = py::module_::import((std::string(module_name) + "." + imported.name).c_str());
    }
}

py::module_ import_module(py::module_& m, const char* module_name, const char* as) {
    py::module_ imported = py::module_::import(module_name);
    if (as != nullptr) {
        m.attr(as) = imported;
        return imported;
    }
    // `import a.b` binds the package a.
    const std::string name(module_name);
    // "a.b.c" gives "a"; without a dot, find returns npos and the whole name is kept.
    const std::string first = name.substr(0, name.find('.'));
    m.attr(first.c_str()) = first == name ? imported : py::module_::import(first.c_str());
    return imported;
}

py::object optional_outside(const char* module_name, const char* name) {
    // find_spec imports the parents of a dotted name but not the module itself.
    py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
    py::object spec;
    try {
        spec = find_spec(module_name);
    } catch (py::error_already_set& e) {
        // a parent package that is not there at all
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        return py::none();
    }
    if (spec.is_none()) return py::none();
    // Only a missing attribute becomes None here; an error raised while the module is imported
    // reaches the caller.
    return py::getattr(py::module_::import(module_name), name, py::none());
}

}  // namespace corvane::bind
