/*
 * Sums weights and weight times return into a grid of dates by classes, then reads that grid back
 * as class weights and returns for a list of date positions. Rows reach the grid either with one
 * class code each (`accumulate`) or through a table of membership values, where a stock's last
 * known row is carried forward, so its rows must come in time order. The `_on_dates` readers run
 * after the grid is filled. A negative code or position means "none" throughout, while one past
 * the end is rejected. `first_appearance_codes` stands apart and turns raw keys into dense codes.
 */
#include "corvane/core/classing.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace corvane::core {

namespace {


void check_rows(std::size_t n, std::size_t got, const char* what) {
    CORVANE_REQUIRE(n == got, "classing: ", what, " does not match the rows");
}

// Tests the upper end only: a negative code means the row has no such entry, and callers handle
// that case themselves before they index with it.
void check_code(std::int64_t code, std::size_t bound, const char* what) {
    CORVANE_REQUIRE_AS(std::out_of_range, code < static_cast<std::int64_t>(bound), "classing: ", what,
                       " code out of range");
}

// What a memberships row holds.
enum class Kind : std::int8_t { missing, zero, one, general };

// Per-row shapes of a memberships table, kept as parallel arrays.
struct Shapes {
    std::vector<Kind> kind;
    std::vector<std::uint32_t> col;  // the industry of a `one` row
    std::vector<double> value;       // its membership value
};

// The shape of every memberships row: all NaN (missing), all 0 (zero), exactly one non-zero
// value and no NaN (one), or anything else (general). The table is walked in its memory order
// (a DataFrame's block is usually column-major), counting per row its NaN and non-zero cells.
Shapes shapes_of(const TableView& t) {
    const std::size_t n = t.rows;
    Shapes s{std::vector<Kind>(n), std::vector<std::uint32_t>(n, 0), std::vector<double>(n, 0.0)};
    std::vector<std::uint32_t> nan_cells(n, 0), nonzero(n, 0);
    auto visit = [&](std::size_t r, std::uint32_t c, double v) {
        if (v == 0.0) return;  // most cells: nothing to record
        if (std::isnan(v)) {
            ++nan_cells[r];
        } else {
            // With several non-zero cells the last one visited stays in `col` and `value`; such a
            // row becomes `general`, for which neither is read.
            ++nonzero[r];
            s.col[r] = c;
            s.value[r] = v;
        }
    };
    if (t.row_stride == 1) {
        // Column-major: blocks of rows, so that the per-row counters stay in cache while the
        // columns are read contiguously.
        constexpr std::size_t block = 1024;
        for (std::size_t r0 = 0; r0 < n; r0 += block) {
            const std::size_t r1 = std::min(n, r0 + block);
            for (std::size_t c = 0; c < t.cols; ++c) {
                const double* column = t.data + static_cast<std::ptrdiff_t>(c) * t.col_stride;
                for (std::size_t r = r0; r < r1; ++r) visit(r, static_cast<std::uint32_t>(c), column[r]);
            }
        }
    } else {
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < t.cols; ++c) visit(r, static_cast<std::uint32_t>(c), t.at(r, c));
    }
    for (std::size_t r = 0; r < n; ++r) {
        // Without the test on `cols`, a table with no columns would count as missing (0 NaN cells
        // of 0); its rows come out as zero instead. With three columns, NaN NaN NaN is missing, 0
        // 1 0 is one, and both NaN 1 0 and 0.5 0.5 0 are general.
        if (t.cols > 0 && nan_cells[r] == t.cols) s.kind[r] = Kind::missing;
        else if (nan_cells[r] > 0 || nonzero[r] > 1) s.kind[r] = Kind::general;
        else if (nonzero[r] == 0) s.kind[r] = Kind::zero;
        else s.kind[r] = Kind::one;
    }
    return s;
}

// Adds one membership value `v` to a cell, with `w` the row's weight and `wr` its weight times
// return. The two products are tested apart, so a row with a known weight and a NaN return still
// raises the weight sum. `g.rows` is left alone here.
void add(ClassGrid& g, std::size_t d, std::size_t c, double v, double w, double wr) {
    const double a = v * w, b = v * wr;
    const std::size_t k = g.at(d, c);
    if (!std::isnan(a)) g.weight[k] += a;
    if (!std::isnan(b)) g.weighted[k] += b;
}

// Per-cell forward fill within each stock; used when some memberships rows are partly known
// or hold several non-zero values.
void accumulate_general(const TableView& t, const MembershipRows& rows, ClassGrid& g) {
    const std::size_t n = rows.date_codes.size(), k = t.cols;
    // One held value per stock and industry, NaN until the stock first has a known value there.
    std::vector<double> last(rows.stocks * k, kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t s = rows.stock_codes[i], m = rows.membership_rows[i], d = rows.date_codes[i];
        if (s < 0) continue;
        check_code(s, rows.stocks, "stock");
        check_code(d, g.dates, "date");
        check_code(m, t.rows, "membership row");
        double* held = last.data() + static_cast<std::size_t>(s) * k;
        const double w = rows.weight[i], wr = w * rows.ret[i];
        // Counted once per dated row of a known stock, even if no membership value is known for
        // it.
        if (d >= 0) ++g.date_rows[static_cast<std::size_t>(d)];
        for (std::size_t c = 0; c < k; ++c) {
            // Each cell is filled on its own: after a row 0.5 0.5, a row NaN 0.2 counts as 0.5
            // 0.2. A row without a memberships row is NaN throughout and so repeats the held
            // values.
            double v = m >= 0 ? t.at(static_cast<std::size_t>(m), c) : kNaN;
            if (std::isnan(v)) v = held[c];
            else held[c] = v;
            // The date is tested only here, after `held` is updated, so an undated row still
            // passes its memberships on to the stock's later rows.
            if (d >= 0 && !std::isnan(v)) add(g, static_cast<std::size_t>(d), c, v, w, wr);
        }
    }
}

}  // namespace

// Relies on `date_rows`, so a date counts as reached even when its rows added nothing to any class
// sum.
std::vector<bool> ClassGrid::dates_reached() const {
    std::vector<bool> out(dates, false);
    for (std::size_t d = 0; d < dates; ++d) out[d] = date_rows[d] > 0;
    return out;
}

// A zero weight gives NaN rather than a division by zero; the caller decides whether that becomes
// 0.
double class_return(double weight, double weighted) {
    if (std::isnan(weight) || weight == 0.0) return kNaN;
    return weighted / weight;
}

namespace {
// The grid date of a row position (-1 stays -1); the position must name one of the grid's dates.
std::int64_t grid_date(const ClassGrid& g, std::int64_t d, const char* what) {
    CORVANE_REQUIRE_AS(std::out_of_range, d < static_cast<std::int64_t>(g.dates), what, ": date position ", d,
                       " out of range for ", g.dates, " dates");
    return d;
}

void check_cells(const ClassGrid& g, std::size_t rows, std::size_t cells, const char* what) {
    CORVANE_REQUIRE(cells == rows * g.classes, what, ": ", cells, " cells for ", rows, " rows of ", g.classes, " classes");
}

// Fills `out` row by row, one row per entry of `dates` and one column per class. `cell` receives
// the flat grid index and is called only for a cell that has rows.
template <class Cell>
void cells_on_dates(const ClassGrid& g, Positions dates, std::span<double> out, const char* what, Cell cell) {
    check_cells(g, dates.size(), out.size(), what);
    const std::size_t k = g.classes;
    for (std::size_t i = 0; i < dates.size(); ++i)
        for (std::size_t c = 0; c < k; ++c) {
            const std::int64_t d = grid_date(g, dates[i], what);
            double v = kNaN;
            // `g.rows` separates a cell that no row reached (NaN) from one whose sums happen to be
            // 0. Only `accumulate` raises that count; the memberships path does not, and
            // `sums_on_dates` reads the sums without looking at it.
            if (d >= 0 && g.rows[g.at(static_cast<std::size_t>(d), c)] > 0) v = cell(g.at(static_cast<std::size_t>(d), c));
            out[i * k + c] = v;
        }
}
}  // namespace

void sums_on_dates(const ClassGrid& g, Positions dates, std::span<double> weight, std::span<double> weighted) {
    check_cells(g, dates.size(), weight.size(), "sums_on_dates");
    check_cells(g, dates.size(), weighted.size(), "sums_on_dates");
    // Zeros first, since a position of -1 is skipped below and has to read as 0, not NaN as in
    // `cells_on_dates`.
    std::fill(weight.begin(), weight.end(), 0.0);
    std::fill(weighted.begin(), weighted.end(), 0.0);
    const std::size_t k = g.classes;
    for (std::size_t i = 0; i < dates.size(); ++i) {
        const std::int64_t d = grid_date(g, dates[i], "sums_on_dates");
        if (d < 0) continue;
        for (std::size_t c = 0; c < k; ++c) {
            weight[i * k + c] = g.weight[g.at(static_cast<std::size_t>(d), c)];
            weighted[i * k + c] = g.weighted[g.at(static_cast<std::size_t>(d), c)];
        }
    }
}

// Works cell by cell on sums such as those from `sums_on_dates`. A weight of 4 with a weighted sum
// of 0.2 gives 4 and 0.05; a weight of 0 gives 0 and 0, as the NaN from `class_return` is
// replaced.
void weights_and_returns_or_zero(std::span<const double> weight, std::span<const double> weighted,
                                 std::span<double> weights, std::span<double> returns) {
    const std::size_t n = weight.size();
    for (std::size_t size : {weighted.size(), weights.size(), returns.size()}) same_size(size, n, "weights_and_returns_or_zero");
    for (std::size_t k = 0; k < n; ++k) {
        weights[k] = std::isnan(weight[k]) ? 0.0 : weight[k];
        const double ret = class_return(weight[k], weighted[k]);
        returns[k] = std::isnan(ret) ? 0.0 : ret;
    }
}

void class_weights_on_dates(const ClassGrid& g, Positions dates, std::span<double> out) {
    cells_on_dates(g, dates, out, "class_weights_on_dates", [&g](std::size_t cell) { return g.weight[cell]; });
}

void class_returns_on_dates(const ClassGrid& g, Positions dates, std::span<double> out) {
    cells_on_dates(g, dates, out, "class_returns_on_dates",
                   [&g](std::size_t cell) { return class_return(g.weight[cell], g.weighted[cell]); });
}

// Adds to what the grid already holds. Rows of weight 1 and 3 with returns 0.1 and 0.02 in one
// cell leave a weight of 4 and a weighted sum of 0.16, hence a class return of 0.04.
void accumulate(RowCodes date_codes, RowCodes class_codes, std::span<const double> weight,
                std::span<const double> ret, ClassGrid& g) {
    const std::size_t n = date_codes.size();
    check_rows(n, class_codes.size(), "class codes");
    check_rows(n, weight.size(), "weights");
    check_rows(n, ret.size(), "returns");
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t d = date_codes[i], c = class_codes[i];
        if (d < 0 || c < 0) continue;
        check_code(d, g.dates, "date");
        check_code(c, g.classes, "class");
        const std::size_t k = g.at(static_cast<std::size_t>(d), static_cast<std::size_t>(c));
        const double w = weight[i], wr = w * ret[i];
        // Each sum skips its own NaN, so a NaN return leaves the weight in the divisor: with 0.02
        // missing in the example above, the class return is 0.1 / 4 = 0.025.
        if (!std::isnan(w)) g.weight[k] += w;
        if (!std::isnan(wr)) g.weighted[k] += wr;
        // Counted even if the weight is NaN: the cell then reads as weight 0, not as NaN.
        ++g.rows[k];
        ++g.date_rows[static_cast<std::size_t>(d)];
    }
}

void accumulate_memberships(const TableView& t, const MembershipRows& rows, ClassGrid& g) {
    const std::size_t n = rows.date_codes.size();
    check_rows(n, rows.stock_codes.size(), "stock codes");
    check_rows(n, rows.membership_rows.size(), "membership rows");
    check_rows(n, rows.weight.size(), "weights");
    check_rows(n, rows.ret.size(), "returns");
    CORVANE_REQUIRE(g.classes == t.cols, "classing: grid classes do not match the industries");

    // One pass on the one-hot path: each row takes its own memberships row or, when it has
    // none, its stock's last earlier one, and adds to that row's industry. A partly known or
    // multi-valued row sends the whole table to the per-cell path instead.
    const Shapes shapes = shapes_of(t);
    // The memberships row last known for each stock, as a row of `t`; -1 before there is one.
    std::vector<std::int64_t> last(rows.stocks, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t s = rows.stock_codes[i];
        if (s < 0) continue;
        const std::int64_t d = rows.date_codes[i];
        std::int64_t m = rows.membership_rows[i];
        check_code(s, rows.stocks, "stock");
        check_code(d, g.dates, "date");
        check_code(m, t.rows, "membership row");
        if (m >= 0) {
            const Kind kind = shapes.kind[static_cast<std::size_t>(m)];
            if (kind == Kind::general) {
                // Rows before this one have already been added, and the general path starts again
                // from row 0, so without clearing they would count twice. This also drops anything
                // the grid held before the call, which therefore has to start from a zeroed grid.
                std::fill(g.weight.begin(), g.weight.end(), 0.0);
                std::fill(g.weighted.begin(), g.weighted.end(), 0.0);
                std::fill(g.date_rows.begin(), g.date_rows.end(), 0u);
                accumulate_general(t, rows, g);
                return;
            }
            // An all-NaN row is handled like no row at all, which gives the same result as filling
            // each of its cells from the stock's last row.
            if (kind == Kind::missing) m = -1;
        }
        // A row of zeros is remembered too, so later rows without memberships stay out of all
        // industries instead of going back to an older one. This comes before the date test
        // because undated rows also update the stock's state.
        if (m < 0) m = last[static_cast<std::size_t>(s)];
        else last[static_cast<std::size_t>(s)] = m;
        if (d < 0) continue;
        ++g.date_rows[static_cast<std::size_t>(d)];
        if (m < 0) continue;
        const std::size_t k = static_cast<std::size_t>(m);
        if (shapes.kind[k] != Kind::one) continue;  // a row of zeros counts in no industry
        const double w = rows.weight[i];
        add(g, static_cast<std::size_t>(d), shapes.col[k], shapes.value[k], w, w * rows.ret[i]);
    }
}

// Numbers the distinct keys 0, 1, 2 in the order they first occur and returns how many there are.
// Keys 7 3 7 -1 give codes 0 1 0 -1, `first_row` 0 1 and a result of 2. A negative key gets -1 and
// no number.
std::size_t first_appearance_codes(std::span<const std::int64_t> keys, std::span<std::int64_t> codes,
                                   std::vector<std::size_t>& first_row) {
    check_rows(keys.size(), codes.size(), "codes");
    first_row.clear();
    std::int64_t max_key = -1;
    for (std::int64_t k : keys) max_key = std::max(max_key, k);
    // `slot(k)` is the code of key k, -1 until the key is first met.
    const auto assign = [&](auto&& slot) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::int64_t k = keys[i];
            if (k < 0) {
                codes[i] = -1;
                continue;
            }
            // A reference into the table, so that assigning the new code below also records it for
            // the key's next occurrence.
            std::int64_t& code = slot(k);
            if (code < 0) {
                code = static_cast<std::int64_t>(first_row.size());
                first_row.push_back(i);
            }
            codes[i] = code;
        }
    };
    // The table has one slot per possible key, so its size follows the largest key, not the number
    // of rows. The bound keeps memory proportional to the input: 1000 keys allow a largest key of
    // 8096, and beyond that the hash map is used.
    if (max_key >= 0 && static_cast<std::size_t>(max_key) <= 4 * keys.size() + 4096) {
        // Small key range: a direct table.
        std::vector<std::int64_t> table(static_cast<std::size_t>(max_key) + 1, -1);
        assign([&table](std::int64_t k) -> std::int64_t& { return table[static_cast<std::size_t>(k)]; });
    } else {
        std::unordered_map<std::int64_t, std::int64_t> table;
        table.reserve(keys.size());
        assign([&table](std::int64_t k) -> std::int64_t& { return table.try_emplace(k, -1).first->second; });
    }
    return first_row.size();
}

}  // namespace corvane::core
