/*
 * Spreads a list of row, column and value entries over a row-major table, and fills gaps in such a
 * table from the row above.
 */
#include "corvane/core/pivot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::core {

bool pivot_cells(std::span<const std::int64_t> row, std::span<const std::int64_t> col, std::span<const double> value,
                 std::size_t rows, std::size_t cols, std::span<double> out) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    std::vector<std::uint8_t> taken(rows * cols, 0);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::size_t cell = static_cast<std::size_t>(row[i]) * cols + static_cast<std::size_t>(col[i]);
        // A second value for one cell ends the call, even if the first was NaN; out then keeps
        // what was written so far.
        if (taken[cell]) return false;
        taken[cell] = 1;
        out[cell] = value[i];
    }
    return true;
}

void forward_fill_columns(std::span<double> table, std::size_t rows, std::size_t cols) {
    // Rows go downwards, so a filled cell feeds the next one and a gap of any length closes. Row 0
    // keeps its NaNs.
    for (std::size_t r = 1; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            if (std::isnan(table[r * cols + c])) table[r * cols + c] = table[(r - 1) * cols + c];
}

}  // namespace corvane::core
