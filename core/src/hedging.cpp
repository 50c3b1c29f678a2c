/*
 * Splits the result of hedged positions into residual, underlying, alpha and timing parts, by date
 * or on a date-by-column grid. Inputs come either as tables read through row and column positions,
 * or as long lists of rows carrying integer codes. The work falls into three stages: price changes
 * become returns, weights are multiplied in and summed by date, and the sums are split or laid out
 * as a table. Nothing is kept between calls, and output goes to spans sized by the caller.
 * Duplicate keys are reported by returning a row index, with -1 for none, instead of through the
 * size and range checks.
 */
#include "corvane/core/hedging.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvane::core {

namespace {


// table[row, col], NaN where the row is absent; `col` must be valid.
double cell(const TableView& table, std::int64_t row, std::size_t col) {
    return row < 0 ? kNaN : table.at(static_cast<std::size_t>(row), col);
}

// Negative codes are rejected too, so a caller for which a negative means absent has to test for
// that first.
std::size_t checked(std::int64_t code, std::size_t size, const char* what) {
    CORVANE_REQUIRE_AS(std::out_of_range, code >= 0 && static_cast<std::size_t>(code) < size, what,
                       ": code out of range");
    return static_cast<std::size_t>(code);
}

}  // namespace

// Each output row t-1 describes the step into date t. Both results share one divisor, the
// derivative's previous price, so they can be added: when the aligned rows are consecutive their
// sum is the derivative's own return. With the derivative going from 100 to 103 and the underlying
// from 98 to 100, the gap widens from 2 to 3, giving residual 0.01 and underlying 0.02, together
// 0.03.
void split_price_changes(const PricePair& p, std::span<double> residual_return, std::span<double> underlying_return) {
    const std::size_t n = p.derivative_rows.size();
    const std::size_t m = p.derivative.cols;
    same_size(n, p.underlying_rows.size(), "split_price_changes");
    same_size(m, p.underlying_cols.size(), "split_price_changes");
    // Without the test for zero, n - 1 would wrap around to the largest size_t.
    const std::size_t out_rows = n == 0 ? 0 : n - 1;
    same_size(out_rows * m, residual_return.size(), "split_price_changes");
    same_size(out_rows * m, underlying_return.size(), "split_price_changes");
    for (std::size_t j = 0; j < m; ++j) checked(p.underlying_cols[j], p.underlying.cols, "split_price_changes");
    for (std::size_t t = 0; t < n; ++t) {
        // Only the upper bound is tested here because a negative row is legal and becomes NaN
        // later. Columns of the underlying get no such allowance and must all exist.
        CORVANE_REQUIRE_AS(std::out_of_range,
                           p.derivative_rows[t] < static_cast<std::int64_t>(p.derivative.rows) &&
                               p.underlying_rows[t] < static_cast<std::int64_t>(p.underlying.rows),
                           "split_price_changes: row out of range");
    }

    for (std::size_t t = 1; t < n; ++t) {
        const std::int64_t pr = p.derivative_rows[t], pr_prev = p.derivative_rows[t - 1];
        const std::int64_t ur = p.underlying_rows[t], ur_prev = p.underlying_rows[t - 1];
        for (std::size_t j = 0; j < m; ++j) {
            const auto uc = static_cast<std::size_t>(p.underlying_cols[j]);
            // The gaps compare neighbouring dates of the aligned grid, while base and move below
            // step back one row inside the table. With derivative rows 2 and then 5, gap_before
            // reads row 2 but base reads row 4.
            const double gap_now = cell(p.derivative, pr, j) - cell(p.underlying, ur, uc);
            const double gap_before = cell(p.derivative, pr_prev, j) - cell(p.underlying, ur_prev, uc);
            // The previous price of each table is its own previous row.
            const double base = pr >= 1 ? p.derivative.at(static_cast<std::size_t>(pr - 1), j) : kNaN;
            const double move = ur >= 1 ? p.underlying.at(static_cast<std::size_t>(ur), uc) -
                                              p.underlying.at(static_cast<std::size_t>(ur - 1), uc)
                                        : kNaN;
            residual_return[(t - 1) * m + j] = (gap_now - gap_before) / base;
            underlying_return[(t - 1) * m + j] = move / base;
        }
    }
}

// Returns -1 on success, or the index of the first weight whose cell is already filled. In that
// case out has not been written, since the products are formed only after all weights are placed.
std::ptrdiff_t weighted_residuals(Positions weight_rows, Positions weight_cols, std::span<const double> weights,
                                  const GridSource& residual, std::span<double> out) {
    const std::size_t rows = residual.rows.size(), cols = residual.cols.size();
    same_size(weight_rows.size(), weight_cols.size(), "weighted_residuals");
    same_size(weight_rows.size(), weights.size(), "weighted_residuals");
    same_size(rows * cols, out.size(), "weighted_residuals");

    // The weights spread on the grid; an absent pair holds NaN.
    std::vector<double> grid(rows * cols, kNaN);
    // Kept apart from grid because a weight may itself be NaN, so NaN in a cell cannot tell
    // whether the cell was already filled.
    std::vector<std::uint8_t> taken(rows * cols, 0);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (weight_rows[i] < 0 || weight_cols[i] < 0) continue;  // a row without a date or id label
        const std::size_t at = checked(weight_rows[i], rows, "weighted_residuals") * cols +
                               checked(weight_cols[i], cols, "weighted_residuals");
        if (taken[at]) return static_cast<std::ptrdiff_t>(i);
        taken[at] = 1;
        grid[at] = weights[i];
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::int64_t sr = residual.rows[r];
        for (std::size_t c = 0; c < cols; ++c) {
            const std::int64_t sc = residual.cols[c];
            const double x = (sr < 0 || sc < 0) ? kNaN
                                                : residual.table.at(static_cast<std::size_t>(sr), static_cast<std::size_t>(sc));
            // A missing weight, a missing residual or an undefined product such as 0 times
            // infinity all end as 0, so out never holds NaN.
            const double v = grid[r * cols + c] * x;
            out[r * cols + c] = std::isnan(v) ? 0.0 : v;
        }
    }
    return -1;
}

// Adds weight times underlying return per date, separately for each side, and reports the first
// row on each side whose return could not be found. Such rows add nothing, but the pass goes on,
// so the sums still cover all the other rows.
SideLookup long_short_sums(Codes date_codes, Positions rows, Positions cols, std::span<const double> weights,
                           const TableView& underlying_return, std::span<double> long_sums,
                           std::span<double> short_sums) {
    same_size(date_codes.size(), weights.size(), "long_short_sums");
    same_size(rows.size(), weights.size(), "long_short_sums");
    same_size(cols.size(), weights.size(), "long_short_sums");
    same_size(long_sums.size(), short_sums.size(), "long_short_sums");
    std::fill(long_sums.begin(), long_sums.end(), 0.0);
    std::fill(short_sums.begin(), short_sums.end(), 0.0);
    SideLookup missing;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double w = weights[i];
        if (std::isnan(w)) continue;
        // A zero weight counts as long, so a missing return on it is reported on the long side.
        const bool is_long = w >= 0.0;
        std::ptrdiff_t& first = is_long ? missing.first_missing_long : missing.first_missing_short;
        double u = kNaN;
        // An absent label leaves u as NaN and is then handled just like a return that is missing
        // in the table. A position beyond the table still raises out_of_range.
        if (rows[i] >= 0 && cols[i] >= 0) {
            u = underlying_return.at(checked(rows[i], underlying_return.rows, "long_short_sums"),
                                     checked(cols[i], underlying_return.cols, "long_short_sums"));
        }
        if (std::isnan(u)) {
            if (first < 0) first = static_cast<std::ptrdiff_t>(i);
            continue;
        }
        const double v = w * u;
        if (std::isnan(v)) continue;
        // The date code is checked only for rows that contribute. A negative code on a row skipped
        // above passes unnoticed, but here it raises out_of_range.
        const std::size_t g = checked(date_codes[i], long_sums.size(), "long_short_sums");
        (is_long ? long_sums : short_sums)[g] += v;
    }
    return missing;
}

// Weights keep their sign, so short sums are zero or negative. Unlike long_short_sums, a row with
// a negative date code is skipped instead of raising an error.
void exposure_sums(Codes date_codes, std::span<const double> weights, std::span<double> long_sums,
                   std::span<double> short_sums) {
    same_size(date_codes.size(), weights.size(), "exposure_sums");
    same_size(long_sums.size(), short_sums.size(), "exposure_sums");
    std::fill(long_sums.begin(), long_sums.end(), 0.0);
    std::fill(short_sums.begin(), short_sums.end(), 0.0);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double w = weights[i];
        if (date_codes[i] < 0 || std::isnan(w)) continue;
        const std::size_t g = checked(date_codes[i], long_sums.size(), "exposure_sums");
        (w >= 0.0 ? long_sums : short_sums)[g] += w;
    }
}

namespace {

// A kept row's (date, id) on the common axes, or false for a row that is not read or has
// no place on them.
bool place(const CodedRows& rows, std::size_t i, std::int64_t& date, std::int64_t& id) {
    // Codes outside the map become -1 instead of raising an error, so a label unknown to the
    // common axes simply drops the row.
    auto through = [](Codes codes, std::size_t i, std::span<const std::int64_t> map) -> std::int64_t {
        const std::int64_t c = codes[i];
        return (c < 0 || static_cast<std::size_t>(c) >= map.size()) ? -1 : map[static_cast<std::size_t>(c)];
    };
    const std::int64_t t = rows.type_codes[i];
    // Returning here leaves date and id as the previous row set them, and a later failure may
    // leave -1 in them. Callers may read them only after true.
    if (t < 0 || static_cast<std::size_t>(t) >= rows.keep_type.size() || !rows.keep_type[static_cast<std::size_t>(t)])
        return false;
    date = through(rows.date_codes, i, rows.date_map);
    id = through(rows.id_codes, i, rows.id_map);
    return date >= 0 && id >= 0;
}

// Only the parallel columns must match in length. The maps and keep_type may have any length
// because place bounds each lookup.
void check_rows(const CodedRows& rows, const char* what) {
    same_size(rows.date_codes.size(), rows.values.size(), what);
    same_size(rows.id_codes.size(), rows.values.size(), what);
    same_size(rows.type_codes.size(), rows.values.size(), what);
}

}  // namespace

// Marks with 1 each label that occurs in at least one row of a kept type. The type filter is the
// one place applies, so labels seen only in dropped rows stay 0. Codes beyond used are ignored.
void used_labels(Codes codes, Codes type_codes, std::span<const std::uint8_t> keep_type, std::span<std::uint8_t> used) {
    same_size(codes.size(), type_codes.size(), "used_labels");
    std::fill(used.begin(), used.end(), 0);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t t = type_codes[i], d = codes[i];
        if (t < 0 || static_cast<std::size_t>(t) >= keep_type.size() || !keep_type[static_cast<std::size_t>(t)]) continue;
        if (d >= 0 && static_cast<std::size_t>(d) < used.size()) used[static_cast<std::size_t>(d)] = 1;
    }
}

// Joins the two row lists on (date, id) in two passes: the first indexes the returns, the second
// looks up each weight and adds the product to its date. A pair repeated among the returns ends
// the call with that row's index, while sums is still all zero. Repeated pairs among the weights
// are allowed, and each adds its own product.
std::ptrdiff_t paired_products_by_date(const CodedRows& weights, const CodedRows& returns, std::size_t ids,
                                       std::span<double> sums) {
    check_rows(weights, "paired_products_by_date");
    check_rows(returns, "paired_products_by_date");
    std::fill(sums.begin(), sums.end(), 0.0);
    const std::size_t dates = sums.size();
    // Both parts are bounded so that keys stay unique. With 4 ids, (2, 3) gives 11, but an id of 5
    // would make (2, 5) and (3, 1) both 13.
    auto key = [&](std::int64_t d, std::int64_t i) {
        return checked(d, dates, "paired_products_by_date") * ids + checked(i, ids, "paired_products_by_date");
    };

    // Where each (date, id) pair's return sits: a dense table when the grid is small, else a hash map.
    constexpr std::size_t kDenseCells = std::size_t{1} << 22;
    // Dividing avoids overflow in dates * ids, and testing ids first avoids dividing by zero. With
    // 1000 ids, up to 4194 dates use the dense table.
    const bool dense = ids == 0 || dates <= kDenseCells / ids;
    std::vector<std::int64_t> table(dense ? dates * ids : 0, -1);
    std::unordered_map<std::size_t, std::int64_t> sparse;
    std::int64_t d = -1, id = -1;
    for (std::size_t r = 0; r < returns.values.size(); ++r) {
        if (!place(returns, r, d, id)) continue;
        const std::size_t k = key(d, id);
        // A new key starts at -1 in the map, the same free marker the table is filled with, so one
        // duplicate test serves both.
        std::int64_t& slot = dense ? table[k] : sparse.try_emplace(k, -1).first->second;
        if (slot >= 0) return static_cast<std::ptrdiff_t>(r);
        slot = static_cast<std::int64_t>(r);
    }
    for (std::size_t i = 0; i < weights.values.size(); ++i) {
        if (!place(weights, i, d, id)) continue;
        const std::size_t k = key(d, id);
        std::int64_t r = -1;
        if (dense) {
            r = table[k];
        } else if (auto it = sparse.find(k); it != sparse.end()) {
            r = it->second;
        }
        if (r < 0) continue;
        const double v = weights.values[i] * returns.values[static_cast<std::size_t>(r)];
        if (!std::isnan(v)) sums[static_cast<std::size_t>(d)] += v;
    }
    return -1;
}

// Scales the larger side down to the size of the smaller and puts the excess into timing. Each
// side's two shares add up to 1, so no profit or loss is lost. With long 0.5 and short -1, r is
// 0.5: the long side is all alpha, the short side half alpha and half timing.
HedgeCoefficients hedge_coefficients(double long_exposure, double short_exposure) {
    const double r = long_exposure / std::fabs(short_exposure);
    // With no short exposure and a positive long one, r is infinite and 1 / r is 0, so the long
    // side goes entirely to timing. Two zero exposures make r NaN, which fails this test and
    // carries NaN into the short shares.
    if (r >= 1.0) return {1.0 / r, 1.0 - 1.0 / r, 1.0, 0.0};
    return {1.0, 0.0, r, 1.0 - r};
}

void alpha_and_timing(std::span<const double> long_pnl, std::span<const double> short_pnl,
                      std::span<const double> long_exposure, std::span<const double> short_exposure,
                      std::span<double> alpha_timing) {
    const std::size_t n = long_pnl.size();
    same_size(n, short_pnl.size(), "alpha_and_timing");
    same_size(n, long_exposure.size(), "alpha_and_timing");
    same_size(n, short_exposure.size(), "alpha_and_timing");
    same_size(2 * n, alpha_timing.size(), "alpha_and_timing");
    for (std::size_t t = 0; t < n; ++t) {
        const HedgeCoefficients k = hedge_coefficients(long_exposure[t], short_exposure[t]);
        // Results are interleaved, alpha in the even slot and timing in the odd one, so out needs
        // two values per date.
        alpha_timing[2 * t] = long_pnl[t] * k.long_alpha + short_pnl[t] * k.short_alpha;
        alpha_timing[2 * t + 1] = long_pnl[t] * k.long_timing + short_pnl[t] * k.short_timing;
    }
}

void add_aligned(const VectorSource& a, const VectorSource& b, std::span<double> out) {
    same_size(a.positions.size(), out.size(), "add_aligned");
    same_size(b.positions.size(), out.size(), "add_aligned");
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::int64_t pa = a.positions[i], pb = b.positions[i];
        // Only the upper bound is tested, so negative positions pass through to the at calls
        // below, which are handed 0.0.
        CORVANE_REQUIRE_AS(std::out_of_range,
                           pa < static_cast<std::int64_t>(a.values.size()) && pb < static_cast<std::int64_t>(b.values.size()),
                           "add_aligned: position out of range");
        out[i] = a.at(i, 0.0) + b.at(i, 0.0);
    }
}

void hedging_table(const GridSource& residual, const GridSource& alpha, std::span<const double> holding,
                   std::span<double> out) {
    const std::size_t n = holding.size();
    const std::size_t nr = residual.cols.size(), na = alpha.cols.size(), width = nr + na + 1;
    same_size(n, residual.rows.size(), "hedging_table");
    same_size(n, alpha.rows.size(), "hedging_table");
    same_size(n * width, out.size(), "hedging_table");
    auto at = [](const GridSource& g, std::size_t t, std::size_t j) {
        const std::int64_t r = g.rows[t], c = g.cols[j];
        if (r < 0 || c < 0) return kNaN;
        return g.table.at(checked(r, g.table.rows, "hedging_table"), checked(c, g.table.cols, "hedging_table"));
    };
    for (std::size_t t = 0; t < n; ++t) {
        double* row = out.data() + t * width;
        double explained = 0.0;
        for (std::size_t j = 0; j < nr; ++j) {
            const double v = at(residual, t, j);
            if (!std::isnan(v)) explained += v;
            row[j] = std::isnan(v) ? 0.0 : v;
        }
        // A sum that is itself undefined (inf - inf) explains nothing.
        if (std::isnan(explained)) explained = 0.0;
        double alpha_sum = 0.0;
        for (std::size_t j = 0; j < na; ++j) {
            const double v = at(alpha, t, j);
            if (!std::isnan(v)) alpha_sum += v;
            row[nr + j] = std::isnan(v) ? 0.0 : v;
        }
        if (std::isnan(alpha_sum)) alpha_sum = 0.0;
        const double other = holding[t] - explained - alpha_sum;
        // A missing holding gives a remainder of 0, so such a row no longer adds up to its
        // holding.
        row[nr + na] = std::isnan(other) ? 0.0 : other;
    }
}

}  // namespace corvane::core
