// Hedging attribution: the split of linear derivatives' price changes into a residual and
// the underlying's profit and loss, the long and short sums of the underlying part, and
// the daily alpha / market-timing split of a hedged portfolio.
//
// Tables are seen through position vectors computed by the binding layer (-1 where a
// label is absent); dates and ids of holding rows arrive as integer codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/core/holdings.hpp"
#include "corvane/core/table.hpp"

namespace corvane::core {

// Derivative and underlying prices on one common row axis (the join of both tables' dates).
struct PricePair {
    TableView derivative;       // rows: the derivative table's dates; cols: derivatives
    TableView underlying;       // rows: the underlying table's dates; cols: underlyings
    Positions derivative_rows;  // per common row, the derivative table's row (-1: absent)
    Positions underlying_rows;  // per common row, the underlying table's row (-1: absent)
    Positions underlying_cols;  // per derivative, the column of its underlying
};

// For every common row t after the first and every derivative d (row-major, (rows-1) x d):
//   residual_return[t, d]   = ((P_d - U_d)(t) - (P_d - U_d)(t-1)) / P_d(previous row of P)
//   underlying_return[t, d] = (U_d(t) - U_d(previous row of U)) / P_d(previous row of P)
// where "previous row of X" is the row before t in table X itself; an absent or first row
// gives a missing value. Division is IEEE: a zero previous price gives an infinity or NaN.
void split_price_changes(const PricePair& prices, std::span<double> residual_return,
                         std::span<double> underlying_return);

// Weighted residuals on a grid of rows x cols (row-major): the weight rows are placed on
// the grid at (weight_rows[i], weight_cols[i]) (a row with a position of -1 has no place)
// and each cell is weight x residual, 0.0 where
// either is missing or the product is undefined. Returns the first weight row whose cell is
// already taken (a repeated (date, id) pair), or -1; `out` is complete only in the latter case.
std::ptrdiff_t weighted_residuals(Positions weight_rows, Positions weight_cols, std::span<const double> weights,
                                  const GridSource& residual, std::span<double> out);

// Per date code, the sums of weight x underlying return over the long (weight >= 0) and the
// short (weight < 0) rows; a missing weight belongs to neither side, an undefined product
// adds nothing. `rows`/`cols` place each weight row in `underlying_return`.
struct SideLookup {
    std::ptrdiff_t first_missing_long = -1;   // first long row without an underlying return
    std::ptrdiff_t first_missing_short = -1;  // the same on the short side
};
SideLookup long_short_sums(Codes date_codes, Positions rows, Positions cols, std::span<const double> weights,
                           const TableView& underlying_return, std::span<double> long_sums,
                           std::span<double> short_sums);

// Per date code, the sums of the weights >= 0 and of the weights < 0 (missing weights and
// rows without a code add nothing).
void exposure_sums(Codes date_codes, std::span<const double> weights, std::span<double> long_sums,
                   std::span<double> short_sums);

// The rows of a holding series seen through its level codes: row i's date is
// date_map[date_codes[i]] on a common date axis, its id id_map[id_codes[i]] on a common id
// axis (-1: absent), and the row is read only where keep_type[type_codes[i]] is set.
struct CodedRows {
    Codes date_codes;
    Positions date_map;
    Codes id_codes;
    Positions id_map;
    Codes type_codes;
    std::span<const std::uint8_t> keep_type;
    std::span<const double> values;
};

// Which labels of a level the rows of a kept type use: used[code] set, from the rows' codes
// of that level and of the asset-type level.
void used_labels(Codes codes, Codes type_codes, std::span<const std::uint8_t> keep_type, std::span<std::uint8_t> used);

// Per date of the common date axis, the sum of weight x return over the (date, id) pairs
// that both sides keep (`ids` ids on the common id axis); products with a missing operand
// add nothing, a date without a pair sums to 0. Returns the first return row whose (date,
// id) pair repeats an earlier one, or -1.
std::ptrdiff_t paired_products_by_date(const CodedRows& weights, const CodedRows& returns, std::size_t ids,
                                       std::span<double> sums);

// The hedged / unhedged split of one date. With r = long exposure / |short exposure|:
//   r >= 1:            long_alpha 1/r, long_timing 1 - 1/r, short_alpha 1, short_timing 0
//   r < 1 or undefined: long_alpha 1,  long_timing 0,      short_alpha r, short_timing 1 - r
struct HedgeCoefficients {
    double long_alpha, long_timing, short_alpha, short_timing;
};
HedgeCoefficients hedge_coefficients(double long_exposure, double short_exposure);

// Per date: alpha = L x long_alpha + S x short_alpha, timing = L x long_timing + S x short_timing,
// from the long and short profit and loss and the date's exposures; written side by side
// (row-major, dates x 2: alpha, timing).
void alpha_and_timing(std::span<const double> long_pnl, std::span<const double> short_pnl,
                      std::span<const double> long_exposure, std::span<const double> short_exposure,
                      std::span<double> alpha_timing);

// out[i] = a[i] + b[i] on a common axis, a label that either side lacks counting as 0 there.
void add_aligned(const VectorSource& a, const VectorSource& b, std::span<double> out);

// The attribution table on the holding return's dates (row-major, rows x (r + a + 1)): the
// residual columns, the alpha columns and last the other return
//   other = holding - (row sum of residuals) - (row sum of alpha columns),
// sums skipping missing cells; every missing cell of the table is 0.0.
void hedging_table(const GridSource& residual, const GridSource& alpha, std::span<const double> holding,
                   std::span<double> out);

}  // namespace corvane::core
