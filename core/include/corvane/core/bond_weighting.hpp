// Holding-weighted daily bond terms: a bond table's rows weighted by the holding's weight
// of the same bond-day, summed per date (key-rate durations, sector weights), the sector
// spread returns shared out by weight, and the per-row weighted term table.
//
// Rows are bond-days on one sorted axis of (bond, date) pairs that the binding layer built
// from the labels; each source is read through its row of a pair (-1: the source lacks the
// pair) and each pair carries the position of its date among the result's dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core::bond_weighting {

using Codes = std::span<const std::int64_t>;

// Per date and column (dates x frame.cols, row-major), the sum over the pairs of that date
// of frame[frame_rows[r], j] x weight[weight_rows[r]]; a pair lacking either is left out and
// a missing product counts as zero. date_of[r] is pair r's date.
void weighted_sums_by_date(const TableView& frame, Codes frame_rows, std::span<const double> weight, Codes weight_rows,
                           Codes date_of, std::span<double> out);

// The pairs of the sector spread split: per pair, its rows in the classification table, the
// weights and the spread returns, the position of its date among the weight sums' dates and
// among the output's dates.
struct SpreadRows {
    Codes class_rows, weight_rows, spread_rows;
    Codes weight_date, spread_date;
};

// Per date and label (spread dates x classes.cols, row-major), the sum over the pairs of
// that date of classes[row, j] x weight / weight_sums[weight date, j] x spread: each bond's
// spread return shared out by its weight within the label. A pair lacking a class row, a
// weight or a spread is left out; so is a label whose weights add up to exactly 0 that day
// (it has no shares); missing products are skipped.
void sector_spread_sums(const TableView& classes, std::span<const double> weights, std::span<const double> spreads,
                        const SpreadRows& rows, std::span<const double> weight_sums, std::span<double> out);

// The weighted term table (pairs x terms.cols, row-major): terms[term_rows[i], j] x
// weight[weight_rows[i]], 0 where either is missing.
void weighted_terms(const TableView& terms, Codes term_rows, std::span<const double> weight, Codes weight_rows,
                    std::span<double> out);

}  // namespace corvane::core::bond_weighting
