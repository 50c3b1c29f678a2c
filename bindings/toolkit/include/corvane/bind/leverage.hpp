// The leverage ratio argument of the analyses, read into the core's multipliers.
#pragma once

#include "corvane/bind/values.hpp"

namespace corvane::bind {

// Leverage multipliers (1 / ratio; 1 for a zero or NaN ratio, 0 for an infinite one), one
// per label of `dates`, from a leverage ratio that is None (all 1), a number (the same
// everywhere) or a Series by date (aligned to `dates`: a date it lacks gets 1, its other
// dates are dropped).
F64Array leverage_multipliers(py::handle leverage_ratio, py::handle dates);

}  // namespace corvane::bind
