/*
 * Copies values out of pandas frames and Series onto requested labels or dates, as new arrays or a
 * new frame. Each copy starts by turning labels into int64 positions along the source axis, where
 * -1 marks a label that is not there. Python objects are touched and results allocated while the
 * GIL is held; the copying loop then works on plain views with the GIL released.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/gather.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>

#include "corvane/bind/blocks.hpp"
#include "corvane/bind/matching.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/table.hpp"

namespace corvane::bind {


F64Array frame_copy_on_grid(py::handle frame, py::handle rows, py::handle cols, double absent,
                            const std::string& what) {
    FrameOnGrid src = frame_on_grid(frame, rows, cols, what);
    F64Array out = new_matrix(py::len(rows), py::len(cols));
    // Both views are made before the GIL is released and borrow from src and out, which must stay
    // alive until the gather returns.
    const core::GridSource grid = src.source();
    const std::span<double> dst = view_mut(out);
    without_gil([&] { core::gather(grid, absent, dst); });
    return out;
}

FrameOnGrid frame_on_days(py::handle frame, const DayGrid& rows, py::handle cols, const std::string& what) {
    // The float block is tried first; frame_values is the fallback and the one that gets `what`
    // for its messages.
    std::optional<F64Strided> block = float_block_values(frame);
    F64Strided values = block ? std::move(*block) : frame_values(frame, what);
    // The grid gives identity positions without a label lookup when the frame's index is its own
    // axis or holds the same days.
    I64Array row_positions = rows.positions_in(frame.attr("index"_name));
    return {values, row_positions, positions(frame.attr("columns"_name), cols)};
}

SeriesOnAxis series_on_days(py::handle series, const DayGrid& axis, const std::string& what) {
    if (!is_series(series)) {
        throw py::value_error(what + " must be a Series, got " + std::string(Py_TYPE(series.ptr())->tp_name));
    }
    std::optional<F64Array> plain = float_series_values(series);
    F64Array values = plain ? std::move(*plain) : float_values(series, what);
    return {values, axis.positions_in(series.attr("index"_name))};
}

// Does frame[labels] for a plain list of column names on a float frame. Whatever does not fit goes
// to pandas, so its results and errors stay the same.
py::object take_columns(py::handle frame, py::handle labels) {
    auto by_pandas = [&] {
        PyObject* taken = PyObject_GetItem(frame.ptr(), labels.ptr());
        if (taken == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(taken);
    };
    // Other keys can mean something else to frame[...]: a list of booleans, for one, selects rows.
    if (!PyList_CheckExact(labels.ptr()) || !all_texts(labels)) return by_pandas();
    std::optional<F64Strided> values = float_block_values(frame);
    if (!values) return by_pandas();
    py::object columns = frame.attr("columns"_name);
    // pandas returns each column that matches a repeated name, which one position per label cannot
    // express.
    if (!truth(columns.attr("is_unique"_name))) return by_pandas();
    py::object wanted = object_index(labels, columns.attr("name"_name));
    const I64Array at = positions(columns, wanted);
    const std::span<const std::int64_t> cols = view(at);
    if (std::find(cols.begin(), cols.end(), std::int64_t{-1}) != cols.end()) return by_pandas();  // pandas' KeyError
    const core::TableView table = table_view(*values);
    // One row of the block per wanted column, so the cell of row i and column j lies at j * rows +
    // i: with 3 rows, row 1 of column 2 is element 7.
    F64Array block = new_matrix(cols.size(), table.rows);
    double* out = block.mutable_data();
    without_gil([&] {
        for (std::size_t j = 0; j < cols.size(); ++j)
            for (std::size_t i = 0; i < table.rows; ++i) out[j * table.rows + i] = table.at(i, static_cast<std::size_t>(cols[j]));
    });
    return frame_of_block(block, frame.attr("index"_name), wanted);
}

F64Array series_copy_on_axis(py::handle series, py::handle axis, double absent, const std::string& what) {
    SeriesOnAxis src = series_on_axis(series, axis, what);
    F64Array out = new_vector(py::len(axis));
    const core::VectorSource vector = src.source();
    const std::span<double> dst = view_mut(out);
    without_gil([&] { core::gather_vector(vector, absent, dst); });
    return out;
}

F64Array values_on_axis(const F64Array& values, py::handle from, py::handle axis, double absent) {
    return take_positions(values, positions(from, axis), absent);
}

// The result is as long as `at`, not `values`, so positions may repeat or change the order: values
// 10, 20 at 1, -1 give 20, absent.
F64Array take_positions(const F64Array& values, const I64Array& at, double absent) {
    F64Array out = new_vector(static_cast<std::size_t>(at.size()));
    const core::VectorSource src{view(values), view(at)};
    const std::span<double> dst = view_mut(out);
    without_gil([&] { core::gather_vector(src, absent, dst); });
    return out;
}

void require_aligned_dot(py::handle a, py::handle b) {
    if (a.is(b) || a.attr("equals"_name)(b).cast<bool>()) return;
    // Order does not matter, only labels one side lacks: x, y against y, x has a union of 2 and
    // passes, while x, y against y, z has 3 and throws.
    const std::size_t common = py::len(a.attr("union"_name)(b));
    if (common > py::len(a) || common > py::len(b)) throw py::value_error("matrices are not aligned");
}

}  // namespace corvane::bind
