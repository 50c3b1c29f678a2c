// Return decomposition by asset category: the daily and linked arithmetic behind the
// tree total -> {trading, leverage, holding -> {excess, benchmark holding}}.
//
// Every daily series here is on one date axis chosen by the caller; linking multiplies
// a daily series by the side's linking coefficients and sums over the dates, which
// carries an additive daily split of a return to the period's compounded return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core {

// Daily holding return of one side: per row, the sum over the classes of
// weight * multiplier * return (the multiplier takes leverage out of the weights; an
// empty `row_multiplier` means 1 on every row). Products with a missing operand are
// skipped and a row without any product gives 0. Both sources are seen on the same
// rows x classes grid; `out` has one value per row.
void holding_returns(const GridSource& weights, const GridSource& returns, std::span<const double> row_multiplier,
                     std::span<double> out);

// Weights with leverage taken out, row-major: out[t, j] = weights[t, j] * multiplier[t]
// (one multiplier per row of the table; missing operands give missing cells).
void delevered_weights(const TableView& weights, std::span<const double> multiplier, std::span<double> out);

// Linked value of a daily series: sum over t of x[t] * k[positions[t]]. `positions` maps
// each date of x to its coefficient (the caller has checked that both cover the same
// dates). Any missing operand makes the result NaN.
double linked_value(std::span<const double> x, std::span<const double> k, Positions positions);

// Daily trading and leverage returns of the portfolio, date by date:
//   trading  = m * r - h    (the return the class holdings do not explain)
//   leverage = r * (1 - m)  (the return added by leverage)
// so that trading + leverage + holding = r. `m` is the leverage multiplier per date.
// A missing operand gives a missing value.
void trading_and_leverage(std::span<const double> r, std::span<const double> m, std::span<const double> h,
                          std::span<double> trading, std::span<double> leverage);

// Per-column sums of a table, missing values skipped (a column without values sums to 0).
void column_sums(const TableView& table, std::span<double> out);

// Cumulative compounded return per date: out[t] = prod over s <= t of (1 + r[s]) - 1.
// A missing daily return leaves that date missing and does not break the product.
void cumulative_returns(std::span<const double> r, std::span<double> out);

// Sums of `values` per group code (codes in [0, groups)); rows with a negative code or
// with keep[row] false are left out, and missing values are skipped. `rows_in_group`
// counts the rows that entered each group (missing values included), so a group without
// any row can be told from one that sums to 0.
void group_sums(std::span<const double> values, std::span<const std::int64_t> codes, std::span<const std::uint8_t> keep,
                std::span<double> sums, std::span<std::size_t> rows_in_group);

}  // namespace corvane::core
