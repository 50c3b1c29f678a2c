// Multi-period factor attribution of a holding's return and risk: the daily term tables
// (factor cells, specific return, other return) of a portfolio, its benchmark and the active
// side, their risk contributions and their linked (period) sums.
#pragma once

#include <cstddef>
#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core {

// Sample standard deviation (divisor n - 1) of the non-missing values; NaN for fewer than
// two. The values are measured from the first one, so equal values give exactly 0.
double sample_std(std::span<const double> x);

// Sample covariance (divisor n - 1) over the positions where both values are present; NaN
// for fewer than two such pairs. Measured from the first pair, as sample_std.
double sample_cov(std::span<const double> a, std::span<const double> b);

// Inputs on one date axis (T dates) and one factor set (F factors), row-major.
struct FactorSplitInputs {
    std::size_t n_dates = 0, n_factors = 0;
    std::span<const double> p_exposure, b_exposure;  // T x F, no missing cells
    std::span<const double> factor_returns;          // T x F, no missing cells
    std::span<const double> p_stock, b_stock;        // the sides' daily return from stocks
    std::span<const double> p_total, b_total;        // the sides' total daily return
};

// Daily term tables, T x (F + 2) row-major: the factor cells (exposure x factor return),
// "specific_return" (stock return minus the row's factor cells, missing ones skipped) and
// "other" (total minus stock return). The active side's exposure is the portfolio's minus
// the benchmark's, its stock and total returns the differences of the sides'.
struct FactorSplitTerms {
    std::span<double> p, b, a;
};
void daily_factor_terms(const FactorSplitInputs& in, const FactorSplitTerms& out);

// The active side of a series (daily returns, linked terms): out[i] = p[i] - b[i].
void active_values(std::span<const double> p, std::span<const double> b, std::span<double> out);

// Risk contributions of a side's term columns: cov(column, reference) / std(total). A total
// return of zero deviation gives 0.0 for every column; a deviation that is NaN (fewer than
// two dates) divides as it is.
void risk_contributions(const TableView& terms, std::span<const double> reference, std::span<const double> total,
                        std::span<double> out);

// out[c] = sum over the dates of coefficient x term (missing values propagate).
void linked_terms(const TableView& terms, std::span<const double> coefficients, std::span<double> out);

// Column means of a rows x cols table (missing values skipped; NaN for an empty column).
void column_means(const TableView& table, std::span<double> out);

// True when some cell of the table is missing (NaN).
bool any_missing(const TableView& table);

}  // namespace corvane::core
