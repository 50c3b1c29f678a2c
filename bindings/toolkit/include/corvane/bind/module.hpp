// Prelude of every extension-module source: the toolkit, the short namespace names the
// module sources use, and the missing-value constant.
#pragma once

#include <limits>

#include "corvane/bind/toolkit.hpp"

namespace py = pybind11;
namespace bind = corvane::bind;
namespace core = corvane::core;
using namespace pybind11::literals;

namespace corvane::bind {
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace corvane::bind
