/*
 * Works through parallel arrays row by row: values are looked up in a table, summed or scaled per
 * group, compared with a limit and divided. Results go into spans the caller has already sized, or
 * come back as a position, and nothing is kept between calls. Group codes index the sums or
 * factors directly.
 */
#include "corvane/core/holdings.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::core {

std::ptrdiff_t gather_pairs(const TableView& table, Positions rows, Positions cols, std::span<double> out) {
    same_size(rows.size(), cols.size(), "gather_pairs");
    same_size(rows.size(), out.size(), "gather_pairs");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Stops at the first pair with a negative position and returns its index; out is then
        // filled only before that index. A return of -1 means every pair was read.
        if (rows[i] < 0 || cols[i] < 0) return static_cast<std::ptrdiff_t>(i);
        out[i] = table.at(static_cast<std::size_t>(rows[i]), static_cast<std::size_t>(cols[i]));
    }
    return -1;
}

void sum_products_by_group(Codes codes, std::span<const double> a, std::span<const double> b,
                           std::span<double> sums) {
    same_size(codes.size(), a.size(), "sum_products_by_group");
    // An empty b means that a is summed alone, so its size is not compared then.
    if (!b.empty()) same_size(a.size(), b.size(), "sum_products_by_group");
    std::fill(sums.begin(), sums.end(), 0.0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t g = codes[i];
        if (g < 0) continue;  // a row without a group (a missing label) counts in none
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(g) < sums.size(),
                           "sum_products_by_group: group code out of range");
        const double v = b.empty() ? a[i] : a[i] * b[i];
        // A NaN product adds nothing: codes {0, -1, 0}, a {2, 5, 3} and b {10, 1, NaN} give
        // sums[0] = 20.
        if (!std::isnan(v)) sums[static_cast<std::size_t>(g)] += v;
    }
}

// The comparison is strict, so a sum equal to the limit passes over, and so does NaN.
std::ptrdiff_t first_above(std::span<const double> sums, double limit) {
    for (std::size_t i = 0; i < sums.size(); ++i)
        if (sums[i] > limit) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

void scale_by_group(Codes codes, std::span<const double> values, std::span<const double> factors,
                    std::span<double> out) {
    same_size(codes.size(), values.size(), "scale_by_group");
    same_size(values.size(), out.size(), "scale_by_group");
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t g = codes[i];
        if (g < 0) {  // a row without a group has no factor
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(g) < factors.size(),
                           "scale_by_group: group code out of range");
        out[i] = values[i] * factors[static_cast<std::size_t>(g)];
    }
}

void divide(std::span<const double> a, std::span<const double> b, std::span<double> out) {
    same_size(a.size(), b.size(), "divide");
    same_size(a.size(), out.size(), "divide");
    // Nothing is trapped here: 1 / 0 gives infinity and 0 / 0 gives NaN.
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] / b[i];
}

}  // namespace corvane::core
