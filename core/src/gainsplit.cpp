/*
 * Numeric passes over return series and tables that break a portfolio's result into parts, each
 * writing into output the caller has already sized. Operand sizes are checked before the loops
 * run. The functions share no state and do not call one another. NaN stands for missing data: the
 * row, column and group sums skip it, while the weighted sum in linked_value and the
 * element-by-element passes let it through.
 */
#include "corvane/core/gainsplit.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::core {

namespace {

// A negative position marks a label the table lacks, so it must be tested before the cast, which
// would turn -1 into a huge index.
double cell(const GridSource& g, std::size_t t, std::size_t j) {
    const std::int64_t r = g.rows[t], c = g.cols[j];
    return (r < 0 || c < 0) ? kNaN : g.table.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
}
}  // namespace

void holding_returns(const GridSource& weights, const GridSource& returns, std::span<const double> row_multiplier,
                     std::span<double> out) {
    const std::size_t rows = weights.rows.size(), cols = weights.cols.size();
    CORVANE_REQUIRE(returns.rows.size() == rows && returns.cols.size() == cols && out.size() == rows &&
                        (row_multiplier.empty() || row_multiplier.size() == rows),
                    "holding_returns: operands are not on one grid");
    for (std::size_t t = 0; t < rows; ++t) {
        const double m = row_multiplier.empty() ? 1.0 : row_multiplier[t];
        double sum = 0.0;
        for (std::size_t j = 0; j < cols; ++j) {
            // A NaN on either side drops only this product, so a row with no usable pair gives 0,
            // not NaN. With multiplier 2, weights 0.5 and NaN, returns 0.02 and 0.03, the row
            // gives 0.02.
            const double p = (cell(weights, t, j) * m) * cell(returns, t, j);
            if (!std::isnan(p)) sum += p;
        }
        out[t] = sum;
    }
}

void delevered_weights(const TableView& weights, std::span<const double> multiplier, std::span<double> out) {
    same_size(multiplier.size(), weights.rows, "delevered_weights");
    same_size(out.size(), weights.rows * weights.cols, "delevered_weights");
    for (std::size_t t = 0; t < weights.rows; ++t)
        for (std::size_t j = 0; j < weights.cols; ++j) out[t * weights.cols + j] = weights.at(t, j) * multiplier[t];
}

double linked_value(std::span<const double> x, std::span<const double> k, Positions positions) {
    CORVANE_REQUIRE(positions.size() == x.size(), "linked_value: positions do not match the series");
    double sum = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        // One absent position makes the whole sum NaN, even where x[t] is 0, because 0 times NaN
        // is NaN.
        const std::int64_t p = positions[t];
        sum += x[t] * (p < 0 ? kNaN : k[static_cast<std::size_t>(p)]);
    }
    return sum;
}

void trading_and_leverage(std::span<const double> r, std::span<const double> m, std::span<const double> h,
                          std::span<double> trading, std::span<double> leverage) {
    const std::size_t n = r.size();
    CORVANE_REQUIRE(m.size() == n && h.size() == n && trading.size() == n && leverage.size() == n,
                    "trading_and_leverage: series of different lengths");
    for (std::size_t t = 0; t < n; ++t) {
        // The two parts add up to r - h whatever m is. With r 0.04, m 0.5 and h 0.015, trading is
        // 0.005 and leverage 0.02, together 0.025.
        trading[t] = m[t] * r[t] - h[t];
        leverage[t] = r[t] * (1.0 - m[t]);
    }
}

void column_sums(const TableView& table, std::span<double> out) {
    CORVANE_REQUIRE(out.size() == table.cols, "column_sums: output size does not match the table");
    for (std::size_t j = 0; j < table.cols; ++j) {
        double sum = 0.0;
        for (std::size_t t = 0; t < table.rows; ++t) {
            const double v = table.at(t, j);
            if (!std::isnan(v)) sum += v;
        }
        out[j] = sum;
    }
}

void cumulative_returns(std::span<const double> r, std::span<double> out) {
    CORVANE_REQUIRE(out.size() == r.size(), "cumulative_returns: output size does not match");
    double nav = 1.0;
    for (std::size_t t = 0; t < r.size(); ++t) {
        // A gap leaves nav untouched, so compounding resumes after it: 0.10, NaN, 0.10 gives 0.10,
        // NaN, 0.21.
        if (std::isnan(r[t])) {
            out[t] = kNaN;
            continue;
        }
        nav *= 1.0 + r[t];
        out[t] = nav - 1.0;
    }
}

void group_sums(std::span<const double> values, std::span<const std::int64_t> codes, std::span<const std::uint8_t> keep,
                std::span<double> sums, std::span<std::size_t> rows_in_group) {
    CORVANE_REQUIRE(codes.size() == values.size() && (keep.empty() || keep.size() == values.size()) &&
                        rows_in_group.size() == sums.size(),
                    "group_sums: operands of different lengths");
    for (double& s : sums) s = 0.0;
    for (std::size_t& c : rows_in_group) c = 0;
    const auto groups = static_cast<std::int64_t>(sums.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t g = codes[i];
        if (g < 0 || g >= groups || (!keep.empty() && !keep[i])) continue;
        // Counted before the NaN test, so a group whose values are all missing has sum 0 but a
        // nonzero count, unlike a group without rows.
        ++rows_in_group[static_cast<std::size_t>(g)];
        if (!std::isnan(values[i])) sums[static_cast<std::size_t>(g)] += values[i];
    }
}

}  // namespace corvane::core
