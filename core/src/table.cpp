/*
 * Moves values from source tables and vectors onto a target layout through lists of positions,
 * where a negative position means the source lacks that label. positions_of_texts builds such a
 * list from labels, compose_positions derives one through codes, and the gather functions read
 * through them. Gathered grids are row-major, while columns_with_missing_row writes column after
 * column. The last two functions write into existing columns in place.
 */
#include "corvane/core/table.hpp"
#include "corvane/core/errors.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace corvane::core {

namespace {
void check_out(std::size_t expected, std::size_t got) {
    CORVANE_REQUIRE(expected == got, "gather: output size does not match the target grid");
}
}  // namespace

// absent stands only for labels the source lacks; a NaN stored in the table is copied as it is.
void gather(const GridSource& src, double absent, std::span<double> out) {
    const std::size_t n_rows = src.rows.size(), n_cols = src.cols.size();
    check_out(n_rows * n_cols, out.size());
    for (std::size_t i = 0; i < n_rows; ++i) {
        const std::int64_t r = src.rows[i];
        double* dst = out.data() + i * n_cols;
        for (std::size_t j = 0; j < n_cols; ++j) {
            const std::int64_t c = src.cols[j];
            dst[j] = (r < 0 || c < 0) ? absent : src.table.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
        }
    }
}

// Fills down the target's rows, whatever order they have in the source. A column holding 0.3 in
// source row 0, read through rows -1, 0, -1, gives 0, 0.3, 0.3.
void gather_ffill_zero(const GridSource& src, std::span<double> out) {
    const std::size_t n_rows = src.rows.size(), n_cols = src.cols.size();
    check_out(n_rows * n_cols, out.size());
    // last[j]: the column's last value seen so far; 0 until its first value.
    std::vector<double> last(n_cols, 0.0);
    for (std::size_t i = 0; i < n_rows; ++i) {
        const std::int64_t r = src.rows[i];
        double* dst = out.data() + i * n_cols;
        for (std::size_t j = 0; j < n_cols; ++j) {
            const std::int64_t c = src.cols[j];
            // An absent row or column skips the read but still writes the carried value below.
            if (r >= 0 && c >= 0) {
                const double v = src.table.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
                if (!std::isnan(v)) last[j] = v;
            }
            dst[j] = last[j];
        }
    }
}

void gather_vector(const VectorSource& src, double absent, std::span<double> out) {
    check_out(src.positions.size(), out.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = src.at(i, absent);
}

// Codes 1, -1, 0 with level positions 4, -1 give -1, -1, 4: a missing code and a level without a
// position both end as -1.
void compose_positions(std::span<const std::int64_t> codes, Positions level_positions, std::span<std::int64_t> out) {
    check_out(codes.size(), out.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t c = codes[i];
        // The size is cast to a signed type because a code of -1 compared as unsigned would look
        // huge and be refused, though it is a valid missing mark.
        CORVANE_REQUIRE_AS(std::out_of_range, c < static_cast<std::int64_t>(level_positions.size()),
                           "compose_positions: code out of range");
        out[i] = c < 0 ? -1 : level_positions[static_cast<std::size_t>(c)];
    }
}

// Returns false when axis repeats a text, as its position would be ambiguous; out is then
// untouched. Repeats in target are fine, and a text not on the axis gets -1.
bool positions_of_texts(std::span<const std::string_view> axis, std::span<const std::string_view> target,
                        std::span<std::int64_t> out) {
    same_size(target.size(), out.size(), "positions_of_texts");
    // The keys are views into the caller's texts, so no text is copied; the map ends with the
    // call.
    std::unordered_map<std::string_view, std::int64_t> at;
    at.reserve(axis.size());
    for (std::size_t i = 0; i < axis.size(); ++i)
        if (!at.emplace(axis[i], static_cast<std::int64_t>(i)).second) return false;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto found = at.find(target[i]);
        out[i] = found == at.end() ? -1 : found->second;
    }
    return true;
}

void flags_by_code(std::span<const std::int64_t> codes, std::span<const bool> level_flags, std::span<bool> out) {
    check_out(codes.size(), out.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int64_t c = codes[i];
        CORVANE_REQUIRE_AS(std::out_of_range, c < static_cast<std::int64_t>(level_flags.size()),
                           "flags_by_code: code out of range");
        // A missing code gives false, and the test on c comes first so that a negative index is
        // not used.
        out[i] = c >= 0 && level_flags[static_cast<std::size_t>(c)];
    }
}

// Adds a NaN row below the data, so index rows can stand for a missing row in a lookup. Each
// column takes rows + 1 cells: with 3 rows, cell (1, 2) lands at 2 * 4 + 1 = 9.
void columns_with_missing_row(const TableView& table, std::span<double> out) {
    const std::size_t rows = table.rows, cols = table.cols;
    same_size(out.size(), (rows + 1) * cols, "columns_with_missing_row");
    for (std::size_t j = 0; j < cols; ++j) {
        double* column = out.data() + j * (rows + 1);
        for (std::size_t i = 0; i < rows; ++i) column[i] = table.at(i, j);
        column[rows] = std::numeric_limits<double>::quiet_NaN();
    }
}

// Each row is checked just before its write, so when one is out of range the cells handled earlier
// keep the new value.
void fill_rows(std::span<const std::int64_t> rows, std::span<const StridedColumn> columns, double value) {
    for (const StridedColumn& c : columns)
        for (std::int64_t row : rows) {
            CORVANE_REQUIRE_AS(std::out_of_range, row >= 0 && static_cast<std::size_t>(row) < c.size, "fill_rows: row ",
                               row, " out of range for ", c.size, " rows");
            // The stride counts cells, not bytes: row 2 with stride 3 is cell 6.
            c.cells[row * c.stride] = value;
        }
}

// Replaces only NaN cells, so a repeated row changes nothing further and existing numbers stay.
void fill_missing_rows(std::span<const std::int64_t> rows, const StridedColumn& column, double value) {
    for (std::int64_t row : rows) {
        CORVANE_REQUIRE_AS(std::out_of_range, row >= 0 && static_cast<std::size_t>(row) < column.size,
                           "fill_missing_rows: row ", row, " out of range for ", column.size, " rows");
        double& cell = column.cells[row * column.stride];
        if (std::isnan(cell)) cell = value;
    }
}

}  // namespace corvane::core
