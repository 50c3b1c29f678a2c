// The missing value of every numeric table of the core: a quiet NaN, as pandas reads missing.
#pragma once

#include <limits>

namespace corvane::core {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace corvane::core
