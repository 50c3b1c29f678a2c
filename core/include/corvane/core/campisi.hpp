// Campisi yield-curve attribution of bonds: the day-on-day quantities of a valuation
// panel, the gap filling of downgraded bonds, and the per-bond daily terms
// (income = coupon + premium/discount, treasury curve = shift + twist, spread).
//
// Panel rows arrive as parallel arrays with a bond code per row (0 .. bonds-1, -1 for a
// row without a bond id); tables are dates x bonds grids seen through label positions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "corvane/core/errors.hpp"
#include "corvane/core/table.hpp"

namespace corvane::core {

using Codes = std::span<const std::int64_t>;

// ---------------------------------------------------------------- valuation panel

struct ValuationColumns {
    std::span<const double> ytm, accrued_interest, dirty_price, modified_duration;
};
struct ValuationChanges {
    std::span<double> accrued_interest_change, delta_ytm, previous_dirty_price, previous_modified_duration;
};

// Each row against the previous row of the same bond (in row order; NaN on a bond's first
// row and on rows without a bond): the accrual (the accrued-interest difference, or the
// day's own accrued interest where the difference is negative, i.e. after a coupon date),
// the yield change, and the previous dirty price and modified duration.
void valuation_changes(Codes bonds, const ValuationColumns& in, const ValuationChanges& out);

// out[i] = ytm[i] * year_fraction[dates[i]] (NaN where the date position is -1).
void static_returns(std::span<const double> ytm, Positions dates, std::span<const double> year_fraction,
                    std::span<double> out);

// The day's coupon return: accrual / previous dirty price, or NaN (no coupon return) where
// the previous dirty price is missing, zero or not finite.
inline double coupon_return(double accrual, double previous_dirty_price) {
    const bool usable = std::isfinite(previous_dirty_price) && previous_dirty_price != 0.0;
    return usable ? accrual / previous_dirty_price : std::numeric_limits<double>::quiet_NaN();
}

// ---------------------------------------------------------------- gap filling

struct RatingRows {
    Codes bonds;                          // per row, -1: no bond id
    std::size_t n_bonds = 0;
    Codes date_ranks;                     // per row, the date's rank (ascending dates)
    Codes ratings;                        // per row, rating code (-1: none)
    std::span<const std::int64_t> scores; // sort score of each rating code
    std::int64_t c_code = -1;             // code of the rating "C" (-1: not present)
};

struct GapFill {
    bool any_missing = false;               // some row misses a field
    std::vector<std::int64_t> c_rows;       // rows rated "C"
    std::vector<std::uint8_t> missing_bond; // per bond: a row misses a field
    std::vector<std::int64_t> ratings;      // per row: the rating after the fill
    std::vector<std::uint8_t> downgraded;   // per bond
};

// Rows rated "C" count as 0 in every field (the caller writes the zeros). Bonds with a row
// that misses a field (and at least one rating) have their ratings filled forward along the
// dates, then backward; such a bond is downgraded when one of its filled ratings scores
// strictly below its first rating.
GapFill fill_rating_gaps(const RatingRows& rows, std::span<const std::span<const double>> fields);

// ---------------------------------------------------------------- tables

// Grids below are column-major: cell (i, j) of a rows x cols grid is out[j * rows + i], the
// layout pandas keeps a DataFrame's float block in (one contiguous run per column).

// How a panel's rows (row code, column code; -1: no label) cover a rows x cols grid: whether
// no cell is taken twice, whether every cell is taken, and whether the rows take whole
// columns in turn, each in row order (a panel's usual layout: bond by bond, every date
// ascending; row k * rows + r takes cell (r, col_codes[k * rows])), which implies both.
struct CellCover {
    bool unique = true;
    bool complete = false;
    bool ordered = false;
};
CellCover cell_cover(Codes row_codes, Codes col_codes, std::size_t rows, std::size_t cols);

// Whether the rows take whole columns of the grid in turn, each in row order (cell_cover's
// `ordered`): then every row code and every column code of the grid is used (a grid without
// rows or columns is not told so: no row uses its labels). The codes come
// as 64-bit integers or as the narrower ones an index may hold them in; with `block_columns`
// (cols values), the column each block of rows takes is written there (on success). Made in the
// core for codes of 8, 16, 32 and 64 bits, each side its own width.
template <class RowCode, class ColCode>
bool whole_columns(std::span<const RowCode> row_codes, std::span<const ColCode> col_codes, std::size_t rows,
                   std::size_t cols, std::span<std::int64_t> block_columns = {});

// out (prefilled by the caller where the rows do not cover it) gets value(i) at
// (row_codes[i] - first_row, col_codes[i]); rows with a -1 code or a row code before
// first_row are skipped. The codes must be in range and take no cell twice (cell_cover).
template <class T, class Value>
void scatter(Codes row_codes, Codes col_codes, std::size_t rows, std::span<T> out, std::int64_t first_row,
             Value value) {
    for (std::size_t i = 0; i < row_codes.size(); ++i) {
        const std::int64_t r = row_codes[i] - first_row, c = col_codes[i];
        if (row_codes[i] < 0 || r < 0 || c < 0) continue;
        out[static_cast<std::size_t>(c) * rows + static_cast<std::size_t>(r)] = value(i);
    }
}

// A panel column laid out on the grid (as scatter): value(i) at row i's cell. Cells no row
// covers are NaN unless the rows cover every cell (`complete`: the caller's `out` then needs
// no prefill). As a term table (`zero_missing`): missing values and uncovered cells are 0.
template <class Value>
void lay_out_column(Codes row_codes, Codes col_codes, std::size_t rows, std::span<double> out, std::int64_t first_row,
                    bool complete, bool zero_missing, Value value) {
    if (!complete) std::fill(out.begin(), out.end(), zero_missing ? 0.0 : std::numeric_limits<double>::quiet_NaN());
    if (zero_missing) {
        scatter(row_codes, col_codes, rows, out, first_row, [&](std::size_t i) {
            const double v = value(i);
            return std::isnan(v) ? 0.0 : v;
        });
    } else {
        scatter(row_codes, col_codes, rows, out, first_row, value);
    }
}

// A grid of label codes from per-row codes (as scatter): each cell gets its row's code, and
// `other` where the row has none (-1) or no row covers the cell.
void code_grid(Codes row_codes, Codes col_codes, std::size_t rows, Codes values, std::int64_t other,
               std::span<std::int64_t> out);

// Each row of a table minus the row before, without the first row: out is column-major,
// (rows - 1) x cols (empty for a table without rows).
void day_on_day_changes(const TableView& table, std::span<double> out);

// On a rows x cols grid, NaN where a source lacks the cell:
//   negated_product_or_zero: -(a * b), a missing product counting as 0 (infinities kept)
//   difference:              a - b, missing where either is; with fill_zero, then 0
void negated_product_or_zero(const GridSource& a, const GridSource& b, std::span<double> out);
void difference(const GridSource& a, const GridSource& b, bool fill_zero, std::span<double> out);

// The spread term: -(D * (dy - dR)), a missing product counting as 0.
void spread_returns(const GridSource& duration, const GridSource& ytm_change, const GridSource& curve_change,
                    std::span<double> out);

// out[i] = mean over the columns of (curve[i, j] - curve[i - 1, j]), NaN differences left
// out; NaN for the first row and for a row without any difference.
void averaged_changes(const TableView& curve, std::span<double> out);

// out[i] = sum over the columns of weights[i, j] * values[i, j], products with a missing
// operand left out (0 for a row without any).
void weighted_sums(const GridSource& weights, const GridSource& values, std::span<double> out);

// Column sums of terms[t, j] * k[t] over the rows (NaN propagates, as a matrix product).
void linked_sums(const TableView& terms, std::span<const double> k, std::span<double> out);

// Column means of a[t, j] * b[t, j] over the rows, NaN products left out (NaN without any).
void mean_products(const GridSource& a, const GridSource& b, std::span<double> out);

// out[i] = ((total[i] - income[i]) - yield_curve[i]) - spread[i].
void residuals(std::span<const double> total, std::span<const double> income, std::span<const double> yield_curve,
               std::span<const double> spread, std::span<double> out);

// ---------------------------------------------------------------- terms on one grid

// A valuation panel's rows (date code, bond code; -1: no label) with the columns the terms
// read, on a grid of `dates` x `bonds` whose cells the rows take at most once (cell_cover);
// `complete`: every cell is taken; `ordered`: the rows take whole columns in turn (cell_cover),
// so that the codes need not be read row by row. An ordered panel may give, in place of the
// codes (then empty), the column each block of n_dates rows takes (`block_columns`).
struct TermPanel {
    Codes dates, bonds;
    Codes block_columns;
    std::span<const double> static_return, accrual, previous_dirty_price, previous_duration, delta_ytm;
    std::size_t n_dates = 0, n_bonds = 0;
    bool complete = false;
    bool ordered = false;
};

// The seven term tables on the term grid: the panel's dates after the first x its bonds,
// column-major ((dates - 1) x bonds each). `curve_change` is the change of each bond's
// treasury yield on the panel's own grid (dates x bonds, same labels), `averaged` the
// curve's change averaged over its tenors on the term dates.
struct TermTables {
    std::span<double> income, coupon, premium, yield_curve, shift, twist, spread;
};

// The terms as the table operations give them on that grid, cell by cell:
//   income, coupon            the panel's value, missing (or no row) as 0
//   premium                   income - coupon
//   yield curve, shift        -(D x dR), -(D x averaged), a missing product as 0
//   twist                     yield curve - shift, missing as 0
//   spread                    -(D x (dy - dR)), a missing product as 0
// with D the previous modified duration and dy the ytm change of the cell's row (missing
// where no row takes the cell).
void terms_on_grid(const TermPanel& panel, const TableView& curve_change, std::span<const double> averaged,
                   const TermTables& out);

// ---------------------------------------------------------------- label breakdown

// A table of integer codes (column-major, `rows` high) seen on a grid through positions.
struct CodeGrid {
    std::span<const std::int64_t> codes;
    std::size_t height = 0;
    Positions rows, col_positions;
    std::int64_t at(std::size_t i, std::size_t j) const;
};

struct LabelInput {
    std::size_t dates = 0, bonds = 0;
    GridSource weights, spread, duration;  // dates x bonds
    CodeGrid ratings;                      // dates x bonds, -1: no rating group
    Codes sectors;                         // per bond, -1: no sector group
    std::size_t n_ratings = 0, n_sectors = 0;
};

// Per date and label (dates x labels, column-major): summed weight, weight-averaged spread return
// and weight-averaged duration of the label's bonds (weights renormalised within the label;
// missing weights and products left out; 0 where a label has none). `used` flags the
// labels that some bond carries on some date.
struct LabelTables {
    std::span<double> weight, spread, duration;
    std::span<std::uint8_t> used;
};
void label_sums(const LabelInput& in, const LabelTables& ratings, const LabelTables& sectors);

}  // namespace corvane::core
