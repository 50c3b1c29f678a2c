// Dense tables and label alignment by positions.
//
// A table is a block of doubles (rows are dates, columns class labels).
// Alignment onto a target grid is described by position vectors: for each target
// row (column), the source row (column) that carries the same label, or -1 where
// the source lacks that label. The binding layer computes the positions from the
// table labels; the core only moves numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::core {

using Positions = std::span<const std::int64_t>;

// A rows x cols block of doubles with element strides, so that row-major and
// column-major data (a DataFrame's block is usually the latter) are read in place.
struct TableView {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride = 0;  // elements between consecutive rows
    std::ptrdiff_t col_stride = 1;  // elements between consecutive columns
    double at(std::size_t r, std::size_t c) const {
        return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
    }
};

// A table seen on a target grid: target row i is source row rows[i], target column j is
// source column cols[j]; a position of -1 is a label the source lacks.
struct GridSource {
    TableView table;
    Positions rows;
    Positions cols;
};

// A vector seen on target positions (-1: the label is absent).
struct VectorSource {
    std::span<const double> values;
    Positions positions;
    double at(std::size_t i, double absent) const {
        const std::int64_t p = positions[i];
        return p < 0 ? absent : values[static_cast<std::size_t>(p)];
    }
};

// out[i, j] (row-major) = src[rows[i], cols[j]], or `absent` where either position is -1.
// Values the source holds (NaN included) are copied as they are.
void gather(const GridSource& src, double absent, std::span<double> out);

// Like gather with NaN for absent cells, then each column filled forward along the rows
// (a missing cell takes the column's last earlier value) and what is still missing set to 0.
void gather_ffill_zero(const GridSource& src, std::span<double> out);

// Per-row positions through codes: out[i] = level_positions[codes[i]], -1 where the
// code is -1 (a missing label). Turns per-label look-ups into per-row positions.
void compose_positions(std::span<const std::int64_t> codes, Positions level_positions, std::span<std::int64_t> out);

// out[i] = the position of target[i] on `axis` (texts equal when their characters are), -1
// where the axis lacks it. False, out left unspecified, where a text repeats on the axis.
bool positions_of_texts(std::span<const std::string_view> axis, std::span<const std::string_view> target,
                        std::span<std::int64_t> out);

// Per-row flags through codes: out[i] = codes[i] >= 0 && level_flags[codes[i]].
void flags_by_code(std::span<const std::int64_t> codes, std::span<const bool> level_flags, std::span<bool> out);

// out[i] = src.values[src.positions[i]], or `absent` where the position is -1.
void gather_vector(const VectorSource& src, double absent, std::span<double> out);

// The table's columns one after the other, each followed by a missing value: out is
// column-major, (rows + 1) x cols, as a frame grown by an all-missing last row.
void columns_with_missing_row(const TableView& table, std::span<double> out);

// A column written in place: `size` values, `stride` elements apart.
struct StridedColumn {
    double* cells;
    std::size_t size;
    std::ptrdiff_t stride;
};

// Writes `value` into the given rows of each column, one column after the other.
void fill_rows(std::span<const std::int64_t> rows, std::span<const StridedColumn> columns, double value);
// Writes `value` over the missing values (NaN) in the given rows of a column.
void fill_missing_rows(std::span<const std::int64_t> rows, const StridedColumn& column, double value);

}  // namespace corvane::core
