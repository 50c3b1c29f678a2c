/*
 * Works on plain spans of figures: prices become relative changes, annual rates become daily ones,
 * gaps are filled in place, and vectors or tables are combined through label positions. The
 * functions keep no state between calls, so the order of the steps is the caller's. What a missing
 * value does differs: it spreads through add_scaled, while weighted_row_sums skips it.
 */
#include "corvane/core/benchmark.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace corvane::core {

namespace {

void check_output_size(std::size_t expected, std::size_t got, const char* what) {
    CORVANE_REQUIRE(expected == got, what, ": output size does not match the input");
}
}  // namespace

// Prices NaN, 100, NaN, 110 give NaN, 0 and 0.1: a gap repeats the last price, so its day shows no
// change and the whole move falls on the day the next price arrives.
void valuation_changes(std::span<const double> prices, std::span<double> out) {
    const std::size_t n = prices.size();
    check_output_size(n == 0 ? 0 : n - 1, out.size(), "valuation_changes");
    if (n == 0) return;
    double previous = prices[0];  // already filled: nothing comes before the first price
    for (std::size_t i = 1; i < n; ++i) {
        const double current = std::isnan(prices[i]) ? previous : prices[i];
        out[i - 1] = current / previous - 1.0;
        previous = current;
    }
}

void annual_to_daily(std::span<const double> rates, double days_per_year, std::span<double> out) {
    check_output_size(rates.size(), out.size(), "annual_to_daily");
    // expm1(log1p(r) / d) is (1 + r)^(1/d) - 1 without the cancellation of the subtraction,
    // which matters for the small one-day figures.
    for (std::size_t i = 0; i < rates.size(); ++i) out[i] = std::expm1(std::log1p(rates[i]) / days_per_year);
}

// Values ahead of the first present one stay NaN, because last starts as NaN; fill_missing can
// give them a value afterwards.
void forward_fill(std::span<double> values) {
    double last = kNaN;
    for (double& v : values) {
        if (std::isnan(v))
            v = last;
        else
            last = v;
    }
}

void fill_missing(std::span<double> values, double value) {
    for (double& v : values)
        if (std::isnan(v)) v = value;
}

// An absent label or a NaN turns the entry of acc NaN, even at weight 0, and later additions
// cannot bring it back.
void add_scaled(std::span<double> acc, const VectorSource& part, double weight) {
    check_output_size(acc.size(), part.positions.size(), "add_scaled");
    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] = acc[i] + part.at(i, kNaN) * weight;
}

void weighted_row_sums(const GridSource& weights, const GridSource& returns, std::span<double> out) {
    const std::size_t n_rows = out.size(), n_cols = weights.cols.size();
    CORVANE_REQUIRE(weights.rows.size() == n_rows && returns.rows.size() == n_rows && returns.cols.size() == n_cols,
                    "weighted_row_sums: the two tables are not on one grid");
    for (std::size_t i = 0; i < n_rows; ++i) {
        double sum = 0.0;
        const std::int64_t wr = weights.rows[i], rr = returns.rows[i];
        // A row that either table lacks leaves the sum at 0, not NaN.
        if (wr >= 0 && rr >= 0) {
            for (std::size_t j = 0; j < n_cols; ++j) {
                const std::int64_t wc = weights.cols[j], rc = returns.cols[j];
                if (wc < 0 || rc < 0) continue;
                const double product = weights.table.at(static_cast<std::size_t>(wr), static_cast<std::size_t>(wc)) *
                                       returns.table.at(static_cast<std::size_t>(rr), static_cast<std::size_t>(rc));
                // Testing the product catches a NaN from either side at once.
                if (!std::isnan(product)) sum += product;
            }
        }
        out[i] = sum;
    }
}

}  // namespace corvane::core
