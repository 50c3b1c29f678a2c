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

// The tables of one attribution seen on one date axis (T dates) and one factor set (F
// factors), read in place. An exposure table is seen as it stands once forward-filled over the
// dates: rows[t] is the table's row of date t, or -1 for a date the table lacks; a missing
// cell, or a date without a row, takes the column's last earlier value, 0.0 before the first;
// cols[k] is the table's column of factor k, or -1 where it has none (exposure 0.0). The
// factor returns are 0.0 where a date, a factor or a value is missing.
struct FactorSplitInputs {
    std::size_t n_dates = 0, n_factors = 0;
    GridSource p_exposure, b_exposure, factor_returns;
    std::span<const double> p_stock, b_stock;          // the sides' daily return from stocks
    std::span<const double> p_total, b_total;          // the sides' total daily return
    std::span<const double> p_linking, b_linking;      // the sides' linking coefficient per date
};

// Per side, one value per term column (the F factors, "specific_return", "other"); the mean
// exposures of the two tables, one per column of each table (forward-filled as above).
struct FactorSplitResults {
    std::span<double> p_risk, b_risk, a_risk;
    std::span<double> p_linked, b_linked, a_linked;
    std::span<double> p_means, b_means;
};

// The three sides' daily term tables and what is taken from them, a block of dates at a time
// (the tables themselves are never held whole). A factor cell is exposure x factor return;
// "specific_return" is the stock return minus the row's factor cells (missing ones skipped);
// "other" is the total minus the stock return. The active side's exposure is the portfolio's
// minus the benchmark's, its stock and total returns the differences of the sides'.
//
// Risk: cov(term column, reference) / std(total), the reference being the portfolio's total
// return, the benchmark's and the active side's return from stocks. A side whose total return
// has zero deviation gives 0.0 for every column; a deviation that is NaN (fewer than two
// dates) divides as it is.
// Linked: the sum over the dates of coefficient x term (missing values propagate); the
// active side's is the portfolio's minus the benchmark's.
void factor_split(const FactorSplitInputs& in, const FactorSplitResults& out);

// The active side of a series (daily returns, linked terms): out[i] = p[i] - b[i].
void active_values(std::span<const double> p, std::span<const double> b, std::span<double> out);

// True when some cell of the table is missing (NaN).
bool any_missing(const TableView& table);

}  // namespace corvane::core
