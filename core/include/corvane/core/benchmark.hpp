// Benchmark series arithmetic: valuation changes of a bond index, one-day returns of an
// annual rate, mix-weighted sums and the holding return of an index (weights times returns).
//
// Missing values are NaN throughout and follow the table library's rules: a product with a
// missing operand is missing, a sum skips missing terms and a sum of nothing is 0.
#pragma once

#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core {

// Days in the year of the annual-rate conversion (actual/365).
inline constexpr double kDaysPerYear = 365.0;

// Day-on-day relative change of a price series, after each missing price has been replaced
// by the last earlier one: out[i - 1] = filled[i] / filled[i - 1] - 1 for i = 1 .. n-1.
// The first price has no predecessor and gets no change; a change from or to a price that
// is still missing (nothing earlier to fill from) is NaN. `out` holds max(n - 1, 0) values.
void valuation_changes(std::span<const double> prices, std::span<double> out);

// One-day return of each annual rate, compounded: (1 + rate)^(1 / days_per_year) - 1.
// A missing rate gives a missing return; a rate below -1 has no real root and gives NaN.
void annual_to_daily(std::span<const double> rates, double days_per_year, std::span<double> out);

// Each missing value takes the last earlier value; leading missing values stay missing.
void forward_fill(std::span<double> values);

// Each missing value becomes `value` (infinities are kept).
void fill_missing(std::span<double> values, double value);

// acc[i] = acc[i] + weight * part[i] on the positions of `part`; an absent or missing part
// value leaves acc[i] missing.
void add_scaled(std::span<double> acc, const VectorSource& part, double weight);

// out[i] = sum over j of weights[i, j] * returns[i, j] on a shared grid; products with a
// missing or absent operand are skipped and a row without any product sums to 0.
void weighted_row_sums(const GridSource& weights, const GridSource& returns, std::span<double> out);

}  // namespace corvane::core
