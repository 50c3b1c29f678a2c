// Period linking of the bond factor terms: per-bond and per-day sums of daily term rows
// weighted by the linking coefficient of each row's date, the per-date leverage gather and
// the per-bond mean weights; and the interest-rate subtree's rule for summing bond-days.
//
// Rows are addressed by positions the binding layer computed from the labels: a row's
// group (its bond, or -1 to leave it out) and its date's position among the analysis dates
// (-1 for a date outside them, which contributes nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/core/table.hpp"

namespace corvane::core::bond_linking {

using Codes = std::span<const std::int64_t>;

// The interest-rate subtree of a bond term table, by column position: the interest-rate
// return, its higher-order remainder and the children that come from the exposures
// (duration, convexity and key-rate returns), which a bond-day has even when it could not
// be repriced.
struct RateSubtree {
    std::size_t interest_rate = 0;
    std::size_t higher_order = 0;
    std::vector<std::size_t> exposure_children;
};

// Whether a bond-day's interest-rate return counts in a sum over bond-days: it is a number,
// and it is not, together with the higher-order return, the 0.0 that a weighted term table
// keeps for a bond-day that was not repriced. (A repriced bond-day whose two are both 0.0 has
// duration + convexity = 0, so leaving its children out keeps every sum's closure.)
bool rate_counts(double interest_rate, double higher_order);

// Sets the exposure children to 0.0 in the rows (row-major, `cols` wide) whose interest-rate
// return does not count, so that in every sum over the rows duration + convexity + higher
// order = interest rate. Throws std::invalid_argument for a position outside the row.
void mask_uncounted_rate_terms(std::span<double> values, std::size_t cols, const RateSubtree& rate);

// out[g, c] (row-major, groups x cols, zero-initialised here) = sum over the rows r of group
// g whose date position d is not -1 of terms[r, c] * coefficients[d]. A missing term stays
// missing (NaN propagates), as a re-indexed frame's matrix product does. With `rate`, a
// row's exposure children count only where its interest-rate return counts (rate_counts).
void link_by_group(const TableView& terms, Codes groups, Codes date_positions,
                   std::span<const double> coefficients, std::size_t n_groups, std::span<double> out,
                   const RateSubtree* rate = nullptr);

// out[d, c] (row-major, n_dates x cols, zero-initialised here) = sum over the rows whose
// date position is d of terms[r, c], missing terms skipped (a group-by sum); rows with
// position -1 are left out. With `rate`, as in link_by_group.
void sum_by_date(const TableView& terms, Codes date_positions, std::size_t n_dates, std::span<double> out,
                 const RateSubtree* rate = nullptr);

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
