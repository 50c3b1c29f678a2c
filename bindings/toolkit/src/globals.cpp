#include "corvane/bind/globals.hpp"

#include <stdexcept>
#include <utility>

namespace corvane::bind {

namespace {
// One per extension module (each links its own copy of this library); never released.
py::object* this_module = nullptr;
}  // namespace

void set_this_module(py::module_ m) { this_module = new py::object(std::move(m)); }

py::object global(const char* name) {
    if (!this_module) throw std::logic_error("extension module used before its init set it");
    return this_module->attr(name);
}

std::string this_module_name() { return global("__name__").cast<std::string>(); }

}  // namespace corvane::bind
