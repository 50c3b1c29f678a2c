#include "corvane/core/campisi.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace corvane::core {

namespace {


// One column of a source on the grid's rows: a pointer with a row stride, or none.
struct Column {
    const double* data = nullptr;
    std::ptrdiff_t stride = 0;
    const Positions* rows = nullptr;
    double at(std::size_t i) const {
        const std::int64_t r = (*rows)[i];
        return (data == nullptr || r < 0) ? kNaN : data[r * stride];
    }
};

Column column(const GridSource& s, std::size_t j) {
    const std::int64_t c = s.cols[j];
    if (c < 0) return {nullptr, 0, &s.rows};
    return {s.table.data + c * s.table.col_stride, s.table.row_stride, &s.rows};
}

// The source row of the grid's first row when the grid's rows are consecutive source rows
// (the usual case: the source is on the grid's dates, or on them and a day before), else -1.
std::int64_t consecutive_from(Positions rows) {
    if (rows.empty() || rows[0] < 0) return -1;
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (rows[i] != rows[0] + static_cast<std::int64_t>(i)) return -1;
    return rows[0];
}

// Column j of a source as a plain array on the grid's rows, where it is one (consecutive
// rows, stored one after the other), else null: the same cells as column(s, j).at(i),
// read without a position per cell.
const double* plain_column(const GridSource& s, std::size_t j, std::int64_t first_row) {
    const std::int64_t c = s.cols[j];
    if (first_row < 0 || c < 0 || s.table.row_stride != 1) return nullptr;
    return s.table.data + c * s.table.col_stride + first_row;
}

template <class Op>
void on_grid(const GridSource& a, const GridSource& b, std::span<double> out, Op op) {
    const std::size_t rows = a.rows.size(), cols = a.cols.size();
    same_size(rows, b.rows.size(), "grid rows");
    same_size(cols, b.cols.size(), "grid columns");
    same_size(rows * cols, out.size(), "grid output");
    const std::int64_t first_a = consecutive_from(a.rows), first_b = consecutive_from(b.rows);
    for (std::size_t j = 0; j < cols; ++j) {
        double* o = out.data() + j * rows;
        const double *pa = plain_column(a, j, first_a), *pb = plain_column(b, j, first_b);
        if (pa != nullptr && pb != nullptr) {
            for (std::size_t i = 0; i < rows; ++i) o[i] = op(pa[i], pb[i]);
            continue;
        }
        const Column ca = column(a, j), cb = column(b, j);
        for (std::size_t i = 0; i < rows; ++i) o[i] = op(ca.at(i), cb.at(i));
    }
}

// One run of a bond's rows on consecutive dates: the rows' values, the bond's curve changes
// and the averaged shift on those dates, and the term cells they fill, each one stretch.
struct RunInputs {
    const double *static_return, *accrual, *previous_dirty_price, *duration, *ytm_change, *rate_change, *averaged;
};
struct RunOutputs {
    double *income, *coupon, *premium, *yield_curve, *shift, *twist, *spread;
};

// The cells of one run (terms_on_grid), written without branches so that the compiler can
// work several cells at once; each cell's operations are those of coupon_return and of the
// table operations, in the same order. GCC turns the selects below into vector selects only
// when it may disregard the floating-point exception flags the compares raise (the values
// are the same either way; nothing here reads the flags).
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-trapping-math")))
#endif
void run_terms(std::size_t len, const RunInputs& in, const RunOutputs& out) {
    const double *__restrict sr = in.static_return, *__restrict acc = in.accrual,
                             *__restrict price = in.previous_dirty_price, *__restrict dur = in.duration,
                             *__restrict dy = in.ytm_change, *__restrict dr = in.rate_change, *__restrict avg = in.averaged;
    double *__restrict income = out.income, *__restrict coupon = out.coupon, *__restrict premium = out.premium,
                       *__restrict yield_curve = out.yield_curve, *__restrict shift = out.shift,
                       *__restrict twist = out.twist, *__restrict spread = out.spread;
    for (std::size_t k = 0; k < len; ++k) {
        const double s = sr[k], p = price[k], q = acc[k] / p;
        // the coupon return where the price is finite and not zero, missing (0) otherwise
        const bool usable = (p - p == 0.0) & (p != 0.0) & (q == q);
        const double c = usable ? q : 0.0;
        const double in_ = s == s ? s : 0.0;
        const double duration = dur[k], rate = dr[k];
        const double yc_p = duration * rate, sh_p = duration * avg[k], sp_p = duration * (dy[k] - rate);
        const double yc = -(yc_p == yc_p ? yc_p : 0.0), sh = -(sh_p == sh_p ? sh_p : 0.0);
        const double tw = yc - sh;
        income[k] = in_;
        coupon[k] = c;
        premium[k] = in_ - c;
        yield_curve[k] = yc;
        shift[k] = sh;
        twist[k] = tw == tw ? tw : 0.0;
        spread[k] = -(sp_p == sp_p ? sp_p : 0.0);
    }
}

}  // namespace

void valuation_changes(Codes bonds, const ValuationColumns& in, const ValuationChanges& out) {
    const std::size_t n = bonds.size();
    for (auto s : {in.ytm, in.accrued_interest, in.dirty_price, in.modified_duration}) same_size(n, s.size(), "valuation_changes");
    for (auto s : {out.accrued_interest_change, out.delta_ytm, out.previous_dirty_price, out.previous_modified_duration})
        same_size(n, s.size(), "valuation_changes");
    std::int64_t n_codes = 0;
    for (std::int64_t c : bonds) n_codes = std::max(n_codes, c + 1);
    std::vector<std::int64_t> last(static_cast<std::size_t>(n_codes), -1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t code = bonds[i];
        const std::int64_t prev = code < 0 ? -1 : last[static_cast<std::size_t>(code)];
        if (code >= 0) last[static_cast<std::size_t>(code)] = static_cast<std::int64_t>(i);
        if (prev < 0) {
            out.accrued_interest_change[i] = out.delta_ytm[i] = kNaN;
            out.previous_dirty_price[i] = out.previous_modified_duration[i] = kNaN;
            continue;
        }
        const auto p = static_cast<std::size_t>(prev);
        const double accrual = in.accrued_interest[i] - in.accrued_interest[p];
        // A fall of the accrued interest is a coupon date: the day accrued what it now holds.
        out.accrued_interest_change[i] = accrual < 0.0 ? in.accrued_interest[i] : accrual;
        out.delta_ytm[i] = in.ytm[i] - in.ytm[p];
        out.previous_dirty_price[i] = in.dirty_price[p];
        out.previous_modified_duration[i] = in.modified_duration[p];
    }
}

void static_returns(std::span<const double> ytm, Positions dates, std::span<const double> year_fraction,
                    std::span<double> out) {
    same_size(ytm.size(), dates.size(), "static_returns");
    same_size(ytm.size(), out.size(), "static_returns");
    for (std::size_t i = 0; i < ytm.size(); ++i) {
        const std::int64_t d = dates[i];
        out[i] = d < 0 ? kNaN : ytm[i] * year_fraction[static_cast<std::size_t>(d)];
    }
}

GapFill fill_rating_gaps(const RatingRows& rows, std::span<const std::span<const double>> fields) {
    const std::size_t n = rows.bonds.size();
    same_size(n, rows.date_ranks.size(), "fill_rating_gaps");
    same_size(n, rows.ratings.size(), "fill_rating_gaps");
    for (auto f : fields) same_size(n, f.size(), "fill_rating_gaps");

    GapFill out;
    out.missing_bond.assign(rows.n_bonds, 0);
    out.downgraded.assign(rows.n_bonds, 0);
    out.ratings.assign(rows.ratings.begin(), rows.ratings.end());

    for (std::size_t i = 0; i < n; ++i) {
        if (rows.c_code >= 0 && rows.ratings[i] == rows.c_code) {
            out.c_rows.push_back(static_cast<std::int64_t>(i));
            continue;
        }
        bool missing = false;
        for (auto f : fields) missing = missing || std::isnan(f[i]);
        if (missing) {
            out.any_missing = true;
            if (rows.bonds[i] >= 0) out.missing_bond[static_cast<std::size_t>(rows.bonds[i])] = 1;
        }
    }
    if (!out.any_missing) return out;

    // The rows of the bonds with a missing field, bond by bond and date by date: as they come
    // when each bond's rows are together and in date order (a panel's usual layout), else sorted.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
        if (rows.bonds[i] >= 0 && out.missing_bond[static_cast<std::size_t>(rows.bonds[i])]) order.push_back(i);
    std::vector<std::uint8_t> done(rows.n_bonds, 0);
    bool grouped = true;
    for (std::size_t k = 1; k < order.size() && grouped; ++k) {
        const std::int64_t prev = rows.bonds[order[k - 1]], bond = rows.bonds[order[k]];
        if (bond == prev) {
            grouped = rows.date_ranks[order[k - 1]] <= rows.date_ranks[order[k]];
        } else {
            done[static_cast<std::size_t>(prev)] = 1;
            grouped = !done[static_cast<std::size_t>(bond)];
        }
    }
    if (!grouped)
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (rows.bonds[a] != rows.bonds[b]) return rows.bonds[a] < rows.bonds[b];
            return rows.date_ranks[a] < rows.date_ranks[b];
        });

    auto score = [&](std::int64_t code) { return rows.scores[static_cast<std::size_t>(code)]; };
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin;
        while (end < order.size() && rows.bonds[order[end]] == rows.bonds[order[begin]]) ++end;
        // The first rating fills the rows before it; later gaps take the last rating.
        std::int64_t current = -1;
        for (std::size_t k = begin; k < end && current < 0; ++k) current = rows.ratings[order[k]];
        if (current >= 0) {
            const std::int64_t first_score = score(current);
            bool down = false;
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t i = order[k];
                if (rows.ratings[i] >= 0) current = rows.ratings[i];
                out.ratings[i] = current;
                down = down || score(current) < first_score;
            }
            out.downgraded[static_cast<std::size_t>(rows.bonds[order[begin]])] = down ? 1 : 0;
        }
        begin = end;
    }
    return out;
}

template <class RowCode, class ColCode>
bool whole_columns(std::span<const RowCode> row_codes, std::span<const ColCode> col_codes, std::size_t rows,
                   std::size_t cols, std::span<std::int64_t> block_columns) {
    same_size(row_codes.size(), col_codes.size(), "whole_columns");
    if (!block_columns.empty()) same_size(block_columns.size(), cols, "whole_columns: the columns of the blocks");
    // Told by reading the codes once, with a flag per column rather than per cell.
    if (rows == 0 || cols == 0 || row_codes.size() != rows * cols) return false;
    // The codes are compared in their own width: a row code must equal its row number, which
    // it cannot where the number lies beyond the code's range.
    using RowBits = std::make_unsigned_t<RowCode>;
    using ColBits = std::make_unsigned_t<ColCode>;
    if (rows - 1 > static_cast<std::uint64_t>(std::numeric_limits<RowCode>::max())) return false;
    std::vector<std::uint8_t> column_seen(cols, 0);
    std::size_t i = 0;
    for (std::size_t k = 0; k < cols; ++k, i += rows) {
        const ColCode col = col_codes[i];
        if (col < 0 || static_cast<std::size_t>(col) >= cols || column_seen[static_cast<std::size_t>(col)]) return false;
        column_seen[static_cast<std::size_t>(col)] = 1;
        if (!block_columns.empty()) block_columns[k] = col;
        // every row of the block at its own row code and on the column: no bit differs
        RowBits row_differs = 0;
        ColBits col_differs = 0;
        for (std::size_t r = 0; r < rows; ++r) {
            row_differs |= static_cast<RowBits>(row_codes[i + r] ^ static_cast<RowCode>(r));
            col_differs |= static_cast<ColBits>(col_codes[i + r] ^ col);
        }
        if (row_differs != 0 || col_differs != 0) return false;
    }
    return true;
}

// The code widths a MultiIndex holds its levels' codes in, each side its own.
#define CORVANE_WHOLE_COLUMNS(RowCode, ColCode)                                                                \
    template bool whole_columns<RowCode, ColCode>(std::span<const RowCode>, std::span<const ColCode>, std::size_t, \
                                                  std::size_t, std::span<std::int64_t>);
#define CORVANE_WHOLE_COLUMNS_OF_ROWS(RowCode)                                                                 \
    CORVANE_WHOLE_COLUMNS(RowCode, std::int8_t)                                                                \
    CORVANE_WHOLE_COLUMNS(RowCode, std::int16_t)                                                               \
    CORVANE_WHOLE_COLUMNS(RowCode, std::int32_t)                                                               \
    CORVANE_WHOLE_COLUMNS(RowCode, std::int64_t)
CORVANE_WHOLE_COLUMNS_OF_ROWS(std::int8_t)
CORVANE_WHOLE_COLUMNS_OF_ROWS(std::int16_t)
CORVANE_WHOLE_COLUMNS_OF_ROWS(std::int32_t)
CORVANE_WHOLE_COLUMNS_OF_ROWS(std::int64_t)
#undef CORVANE_WHOLE_COLUMNS_OF_ROWS
#undef CORVANE_WHOLE_COLUMNS

CellCover cell_cover(Codes row_codes, Codes col_codes, std::size_t rows, std::size_t cols) {
    same_size(row_codes.size(), col_codes.size(), "cell_cover");
    // The usual panel holds each bond's whole column in turn, dates ascending.
    if (whole_columns(row_codes, col_codes, rows, cols)) return {true, true, true};
    std::vector<std::uint8_t> seen(rows * cols, 0);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < row_codes.size(); ++i) {
        const std::int64_t r = row_codes[i], c = col_codes[i];
        if (r < 0 || c < 0) continue;
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(r) < rows && static_cast<std::size_t>(c) < cols,
                           "cell_cover: code out of range");
        std::uint8_t& cell = seen[static_cast<std::size_t>(c) * rows + static_cast<std::size_t>(r)];
        if (cell) return {false, false};
        cell = 1;
        ++taken;
    }
    return {true, taken == rows * cols};
}

void negated_product_or_zero(const GridSource& a, const GridSource& b, std::span<double> out) {
    on_grid(a, b, out, [](double x, double y) {
        const double p = x * y;
        return -(std::isnan(p) ? 0.0 : p);
    });
}

void difference(const GridSource& a, const GridSource& b, bool fill_zero, std::span<double> out) {
    on_grid(a, b, out, [fill_zero](double x, double y) {
        const double d = x - y;
        return (fill_zero && std::isnan(d)) ? 0.0 : d;
    });
}

void spread_returns(const GridSource& duration, const GridSource& ytm_change, const GridSource& curve_change,
                    std::span<double> out) {
    const std::size_t rows = duration.rows.size(), cols = duration.cols.size();
    for (const GridSource* g : {&ytm_change, &curve_change}) {
        same_size(rows, g->rows.size(), "spread_returns");
        same_size(cols, g->cols.size(), "spread_returns");
    }
    same_size(rows * cols, out.size(), "spread_returns");
    const std::int64_t first_d = consecutive_from(duration.rows), first_dy = consecutive_from(ytm_change.rows),
                       first_dr = consecutive_from(curve_change.rows);
    for (std::size_t j = 0; j < cols; ++j) {
        double* o = out.data() + j * rows;
        const double *pd = plain_column(duration, j, first_d), *py = plain_column(ytm_change, j, first_dy),
                     *pr = plain_column(curve_change, j, first_dr);
        if (pd != nullptr && py != nullptr && pr != nullptr) {
            for (std::size_t i = 0; i < rows; ++i) {
                const double p = pd[i] * (py[i] - pr[i]);
                o[i] = -(std::isnan(p) ? 0.0 : p);
            }
            continue;
        }
        const Column d = column(duration, j), dy = column(ytm_change, j), dr = column(curve_change, j);
        for (std::size_t i = 0; i < rows; ++i) {
            const double p = d.at(i) * (dy.at(i) - dr.at(i));
            o[i] = -(std::isnan(p) ? 0.0 : p);
        }
    }
}

void terms_on_grid(const TermPanel& panel, const TableView& curve_change, std::span<const double> averaged,
                   const TermTables& out) {
    const std::size_t rows = panel.n_dates == 0 ? 0 : panel.n_dates - 1, cols = panel.n_bonds, cells = rows * cols;
    // the rows: their codes, or for an ordered panel given by its blocks' columns, the blocks
    const bool by_blocks = panel.ordered && panel.dates.empty() && panel.bonds.empty();
    const std::size_t n = by_blocks ? panel.block_columns.size() * panel.n_dates : panel.dates.size();
    if (!by_blocks) same_size(n, panel.bonds.size(), "terms_on_grid");
    for (auto s : {panel.static_return, panel.accrual, panel.previous_dirty_price, panel.previous_duration,
                   panel.delta_ytm})
        same_size(n, s.size(), "terms_on_grid");
    for (auto s : {out.income, out.coupon, out.premium, out.yield_curve, out.shift, out.twist, out.spread})
        same_size(cells, s.size(), "terms_on_grid");
    same_size(rows, averaged.size(), "terms_on_grid");
    CORVANE_REQUIRE_AS(std::invalid_argument, curve_change.rows == panel.n_dates && curve_change.cols == cols,
                       "terms_on_grid: curve changes of ", curve_change.rows, " x ", curve_change.cols,
                       " on a panel grid of ", panel.n_dates, " x ", cols);

    // A cell no row takes has no duration and no yield change: every product is missing and
    // counts as 0, negated (the twist is the difference of two such zeros).
    if (!panel.complete) {
        std::fill(out.income.begin(), out.income.end(), 0.0);
        std::fill(out.coupon.begin(), out.coupon.end(), 0.0);
        std::fill(out.premium.begin(), out.premium.end(), 0.0);
        std::fill(out.yield_curve.begin(), out.yield_curve.end(), -0.0);
        std::fill(out.shift.begin(), out.shift.end(), -0.0);
        std::fill(out.twist.begin(), out.twist.end(), 0.0);
        std::fill(out.spread.begin(), out.spread.end(), -0.0);
    }

    // One pass over the panel's rows in their own order. A panel holds its rows bond by bond
    // in date order, the order the column-major term tables hold their cells in: each run of
    // rows of one bond on consecutive dates is one stretch of every array, worked out front to
    // back (run_terms), so every array is read and written once, whatever the panel's size.
    const std::int64_t n_dates = static_cast<std::int64_t>(panel.n_dates), n_bonds = static_cast<std::int64_t>(cols);
    std::vector<double> rate_changes;  // a bond's curve changes where its column is not one stretch
    auto run = [&](std::size_t i, std::size_t t, std::size_t j, std::size_t len) {
        const double* rate_change = curve_change.data + static_cast<std::ptrdiff_t>(j) * curve_change.col_stride +
                                    static_cast<std::ptrdiff_t>(t + 1) * curve_change.row_stride;
        if (curve_change.row_stride != 1) {
            rate_changes.resize(len);
            for (std::size_t k = 0; k < len; ++k) rate_changes[k] = curve_change.at(t + 1 + k, j);
            rate_change = rate_changes.data();
        }
        const std::size_t at = j * rows + t;
        run_terms(len, RunInputs{panel.static_return.data() + i, panel.accrual.data() + i,
                                 panel.previous_dirty_price.data() + i, panel.previous_duration.data() + i,
                                 panel.delta_ytm.data() + i, rate_change, averaged.data() + t},
                  RunOutputs{out.income.data() + at, out.coupon.data() + at, out.premium.data() + at,
                             out.yield_curve.data() + at, out.shift.data() + at, out.twist.data() + at,
                             out.spread.data() + at});
    };
    if (panel.ordered) {
        // Whole columns in turn: each bond's rows after its first date are one run.
        CORVANE_REQUIRE(n == panel.n_dates * cols, "terms_on_grid: ", n, " rows of whole columns on a grid of ",
                        panel.n_dates, " x ", cols);
        for (std::size_t k = 0; k < cols && rows > 0; ++k) {
            const std::size_t first = k * panel.n_dates;
            const std::int64_t b = by_blocks ? panel.block_columns[k] : panel.bonds[first];
            CORVANE_REQUIRE_AS(std::out_of_range, b >= 0 && b < n_bonds, "terms_on_grid: bond ", b,
                               " outside the grid of ", panel.n_dates, " x ", cols);
            run(first + 1, 0, static_cast<std::size_t>(b), rows);
        }
        return;
    }
    for (std::size_t i = 0; i < n;) {
        const std::int64_t d = panel.dates[i], b = panel.bonds[i];
        CORVANE_REQUIRE_AS(std::out_of_range, d < n_dates && b < n_bonds, "terms_on_grid: cell (", d, ", ", b,
                           ") outside the grid of ", panel.n_dates, " x ", cols);
        if (d < 1 || b < 0) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < n && panel.bonds[end] == b && panel.dates[end] == d + static_cast<std::int64_t>(end - i) &&
               panel.dates[end] < n_dates)
            ++end;
        run(i, static_cast<std::size_t>(d - 1), static_cast<std::size_t>(b), end - i);
        i = end;
    }
}

void code_grid(Codes row_codes, Codes col_codes, std::size_t rows, Codes values, std::int64_t other,
               std::span<std::int64_t> out) {
    same_size(row_codes.size(), col_codes.size(), "code_grid");
    same_size(row_codes.size(), values.size(), "code_grid");
    const std::size_t cols = out.size() / std::max<std::size_t>(rows, 1);
    for (std::size_t i = 0; i < row_codes.size(); ++i) {
        const std::int64_t r = row_codes[i], c = col_codes[i];
        CORVANE_REQUIRE_AS(std::out_of_range,
                           r < 0 || c < 0 || (static_cast<std::size_t>(r) < rows && static_cast<std::size_t>(c) < cols),
                           "code_grid: cell (", r, ", ", c, ") outside the grid of ", out.size(), " cells, ", rows,
                           " rows high");
    }
    std::fill(out.begin(), out.end(), other);
    scatter(row_codes, col_codes, rows, out, 0, [&](std::size_t i) { return values[i] < 0 ? other : values[i]; });
}

void day_on_day_changes(const TableView& table, std::span<double> out) {
    const std::size_t rows = table.rows == 0 ? 0 : table.rows - 1, cols = table.cols;
    same_size(rows * cols, out.size(), "day_on_day_changes");
    for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < rows; ++i) out[j * rows + i] = table.at(i + 1, j) - table.at(i, j);
}

void averaged_changes(const TableView& curve, std::span<double> out) {
    same_size(curve.rows, out.size(), "averaged_changes");
    for (std::size_t i = 0; i < curve.rows; ++i) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t j = 0; i > 0 && j < curve.cols; ++j) {
            const double d = curve.at(i, j) - curve.at(i - 1, j);
            if (!std::isnan(d)) {
                sum += d;
                ++count;
            }
        }
        out[i] = count == 0 ? kNaN : sum / static_cast<double>(count);
    }
}

void weighted_sums(const GridSource& weights, const GridSource& values, std::span<double> out) {
    const std::size_t rows = weights.rows.size(), cols = weights.cols.size();
    same_size(rows, values.rows.size(), "weighted_sums");
    same_size(cols, values.cols.size(), "weighted_sums");
    same_size(rows, out.size(), "weighted_sums");
    std::fill(out.begin(), out.end(), 0.0);
    const std::int64_t first_w = consecutive_from(weights.rows), first_v = consecutive_from(values.rows);
    for (std::size_t j = 0; j < cols; ++j) {
        const double *pw = plain_column(weights, j, first_w), *pv = plain_column(values, j, first_v);
        if (pw != nullptr && pv != nullptr) {
            for (std::size_t i = 0; i < rows; ++i) {
                const double p = pw[i] * pv[i];
                if (!std::isnan(p)) out[i] += p;
            }
            continue;
        }
        const Column cw = column(weights, j), cv = column(values, j);
        if (cw.data == nullptr || cv.data == nullptr) continue;
        for (std::size_t i = 0; i < rows; ++i) {
            const double p = cw.at(i) * cv.at(i);
            if (!std::isnan(p)) out[i] += p;
        }
    }
}

void linked_sums(const TableView& terms, std::span<const double> k, std::span<double> out) {
    same_size(terms.rows, k.size(), "linked_sums");
    same_size(terms.cols, out.size(), "linked_sums");
    for (std::size_t j = 0; j < terms.cols; ++j) {
        double sum = 0.0;
        for (std::size_t t = 0; t < terms.rows; ++t) sum += terms.at(t, j) * k[t];
        out[j] = sum;
    }
}

void mean_products(const GridSource& a, const GridSource& b, std::span<double> out) {
    const std::size_t rows = a.rows.size(), cols = a.cols.size();
    same_size(rows, b.rows.size(), "mean_products");
    same_size(cols, b.cols.size(), "mean_products");
    same_size(cols, out.size(), "mean_products");
    for (std::size_t j = 0; j < cols; ++j) {
        const Column ca = column(a, j), cb = column(b, j);
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            const double p = ca.at(i) * cb.at(i);
            if (!std::isnan(p)) {
                sum += p;
                ++count;
            }
        }
        out[j] = count == 0 ? kNaN : sum / static_cast<double>(count);
    }
}

void residuals(std::span<const double> total, std::span<const double> income, std::span<const double> yield_curve,
               std::span<const double> spread, std::span<double> out) {
    for (auto s : {income, yield_curve, spread}) same_size(total.size(), s.size(), "residuals");
    same_size(total.size(), out.size(), "residuals");
    for (std::size_t i = 0; i < total.size(); ++i) out[i] = ((total[i] - income[i]) - yield_curve[i]) - spread[i];
}

std::int64_t CodeGrid::at(std::size_t i, std::size_t j) const {
    const std::int64_t r = rows[i], c = col_positions[j];
    if (r < 0 || c < 0) return -1;
    return codes[static_cast<std::size_t>(c) * height + static_cast<std::size_t>(r)];
}

namespace {

// Label sums of both groupings over all dates, bond by bond (each bond's columns read once
// per pass): first the summed weights per (date, label), then the weight-averaged spread and
// duration. Each (date, label) cell adds its bonds in bond order.
void group_sums(const LabelInput& in, const LabelTables& ratings, const LabelTables& sectors) {
    const std::size_t dates = in.dates;
    auto cell = [&](std::int64_t g, std::size_t n_labels, std::size_t t) {
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(g) < n_labels, "label_sums: code out of range");
        return static_cast<std::size_t>(g) * dates + t;
    };
    auto add_weight = [](const LabelTables& out, std::int64_t g, std::size_t at, double x) {
        if (!std::isnan(x)) out.weight[at] += x;
        out.used[static_cast<std::size_t>(g)] = 1;
    };
    for (std::size_t b = 0; b < in.bonds; ++b) {
        const Column w = column(in.weights, b);
        const std::int64_t sector = in.sectors[b];
        for (std::size_t t = 0; t < dates; ++t) {
            const double x = w.at(t);
            const std::int64_t rating = in.ratings.at(t, b);
            if (rating >= 0) add_weight(ratings, rating, cell(rating, in.n_ratings, t), x);
            if (sector >= 0) add_weight(sectors, sector, cell(sector, in.n_sectors, t), x);
        }
    }
    auto add_shares = [](const LabelTables& out, std::size_t at, double x, double spread, double duration) {
        const double share = x / out.weight[at];
        const double ps = share * spread, pd = share * duration;
        if (!std::isnan(ps)) out.spread[at] += ps;
        if (!std::isnan(pd)) out.duration[at] += pd;
    };
    for (std::size_t b = 0; b < in.bonds; ++b) {
        const Column w = column(in.weights, b), s = column(in.spread, b), d = column(in.duration, b);
        const std::int64_t sector = in.sectors[b];
        for (std::size_t t = 0; t < dates; ++t) {
            const std::int64_t rating = in.ratings.at(t, b);
            if (rating < 0 && sector < 0) continue;
            const double x = w.at(t), spread = s.at(t), duration = d.at(t);
            if (rating >= 0) add_shares(ratings, static_cast<std::size_t>(rating) * dates + t, x, spread, duration);
            if (sector >= 0) add_shares(sectors, static_cast<std::size_t>(sector) * dates + t, x, spread, duration);
        }
    }
}

}  // namespace

void label_sums(const LabelInput& in, const LabelTables& ratings, const LabelTables& sectors) {
    same_size(in.sectors.size(), in.bonds, "label_sums");
    for (const LabelTables* t : {&ratings, &sectors}) {
        const std::size_t n = t == &ratings ? in.n_ratings : in.n_sectors;
        for (auto s : {t->weight, t->spread, t->duration}) {
            same_size(s.size(), in.dates * n, "label_sums");
            std::fill(s.begin(), s.end(), 0.0);
        }
        same_size(t->used.size(), n, "label_sums");
        std::fill(t->used.begin(), t->used.end(), std::uint8_t{0});
    }
    group_sums(in, ratings, sectors);
}

}  // namespace corvane::core
