// Prelude of every extension-module source: the toolkit headers that every module uses
// (values, alignment, level codes, checks, errors, functions, the module's globals, running
// without the GIL), the short namespace names the module sources use, the missing-value
// constant, and CORVANE_MODULE. A module includes the other toolkit headers (records, day
// caches, leverage) where it uses them.
#pragma once

#include <limits>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/blocks.hpp"
#include "corvane/bind/checks.hpp"
#include "corvane/bind/errors.hpp"
#include "corvane/bind/functions.hpp"
#include "corvane/bind/globals.hpp"
#include "corvane/bind/levels.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/bind/values.hpp"

namespace py = pybind11;
namespace bind = corvane::bind;
namespace core = corvane::core;
using namespace pybind11::literals;

namespace corvane::bind {
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace corvane::bind

// The registration of a module, written as PYBIND11_MODULE is:
//
//     namespace linking_module {
//     ... the module's functions ...
//     }  // namespace
//
//     CORVANE_MODULE(linking, m) { bind::def_function(m, ...); }
//
// The module's code, in every part of a folder module, lives in the namespace <name>_module
// and in no anonymous namespace, so that several modules can be compiled as one source (see
// CMakeLists.txt); the body is defined in that namespace and names the module's functions
// without qualification. The entry point is pybind11's own PYBIND11_MODULE, unchanged: the
// build links each extension so that it exports its own PyInit_<name> only, and drops the
// other modules of the source.
#define CORVANE_MODULE(name, variable)                                                              \
    namespace name##_module {                                                                       \
    void register_module(::pybind11::module_&);                                                     \
    }                                                                                               \
    PYBIND11_MODULE(name, corvane_module_object) { name##_module::register_module(corvane_module_object); } \
    void name##_module::register_module(::pybind11::module_& variable)
