// Period linking of the bond factor terms: per-bond and per-day sums of daily term rows
// weighted by the linking coefficient of each row's date, the per-date leverage gather and
// the per-bond mean weights.
//
// Rows are addressed by positions the binding layer computed from the labels: a row's
// group (its bond, or -1 to leave it out) and its date's position among the analysis dates
// (-1 for a date outside them, which contributes nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core::bond_linking {

using Codes = std::span<const std::int64_t>;

// out[g, c] (row-major, groups x cols, zero-initialised here) = sum over the rows r of group
// g whose date position d is not -1 of terms[r, c] * coefficients[d]. A missing term stays
// missing (NaN propagates), as a re-indexed frame's matrix product does.
void link_by_group(const TableView& terms, Codes groups, Codes date_positions,
                   std::span<const double> coefficients, std::size_t n_groups, std::span<double> out);

// out[d, c] (row-major, n_dates x cols, zero-initialised here) = sum over the rows whose
// date position is d of terms[r, c], missing terms skipped (a group-by sum); rows with
// position -1 are left out.
void sum_by_date(const TableView& terms, Codes date_positions, std::size_t n_dates, std::span<double> out);

// out[c] = sum over d of coefficients[d] * day_sums[d, c] (row-major n_dates x cols).
void weighted_column_sums(std::span<const double> day_sums, std::size_t cols,
                          std::span<const double> coefficients, std::span<double> out);

// out[i] = weights[i] * multipliers[positions[i]]. Returns the first i whose position is -1
// (the weight's date has no multiplier), or weights.size() when every one has.
std::size_t scale_by_date(std::span<const double> weights, Codes positions, std::span<const double> multipliers,
                          std::span<double> out);

// out[g] = mean of the values of group g, missing values skipped (NaN for a group without a
// value); rows of group -1 are left out.
void group_means(std::span<const double> values, Codes groups, std::span<double> out);

}  // namespace corvane::core::bond_linking
