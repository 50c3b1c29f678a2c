// Long (row, column, value) cells laid out as a dense table, as a pivot does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::core {

// out (rows x cols, row-major) receives value[i] at (row[i], col[i]); cells without a value
// are NaN. Returns false when two cells share a position (a pivot cannot reshape them).
bool pivot_cells(std::span<const std::int64_t> row, std::span<const std::int64_t> col, std::span<const double> value,
                 std::size_t rows, std::size_t cols, std::span<double> out);

// Each column of a rows x cols row-major table filled forward: a NaN takes the column's last
// earlier value; NaN before the column's first value stays.
void forward_fill_columns(std::span<double> table, std::size_t rows, std::size_t cols);

}  // namespace corvane::core
