// Holding-level arithmetic: pairing holdings with their returns, per-date sums of
// weighted returns, per-date scaling of weights.
//
// Holdings arrive as parallel arrays, one element per holding row; the date of a row is
// given as a group code (0 .. groups-1) computed by the binding layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core {

using Codes = std::span<const std::int64_t>;

// out[i] = table[rows[i], cols[i]]. Returns the index of the first row whose (row, col)
// pair the table lacks (a position of -1), or -1 when every pair was found; `out` is
// complete only in the latter case.
std::ptrdiff_t gather_pairs(const TableView& table, Positions rows, Positions cols, std::span<double> out);

// sums[g] = sum of a[i] * b[i] over the rows i of group g (a[i] alone when b is empty);
// NaN products are skipped, a group without any product sums to 0, and a row whose code is
// -1 (a missing label) counts in no group.
void sum_products_by_group(Codes codes, std::span<const double> a, std::span<const double> b,
                           std::span<double> sums);

// out[i] = values[i] * factors[codes[i]]; NaN for a row whose code is -1 (no group).
void scale_by_group(Codes codes, std::span<const double> values, std::span<const double> factors,
                    std::span<double> out);

// The first position of `sums` whose value is above `limit`; -1 when there is none.
std::ptrdiff_t first_above(std::span<const double> sums, double limit);

// out[i] = a[i] / b[i] (IEEE division: x/0 is infinite, 0/0 NaN).
void divide(std::span<const double> a, std::span<const double> b, std::span<double> out);

}  // namespace corvane::core
