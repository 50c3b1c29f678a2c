#include "corvane/bind/gather.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>

#include <pybind11/gil_safe_call_once.h>

#include "corvane/bind/matching.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/table.hpp"

namespace corvane::bind {

namespace {

// pandas' DataFrame and Series classes, looked up once per process.
struct TableTypes {
    PyTypeObject *frame, *series;
};

const TableTypes& table_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<TableTypes> storage;
    return storage
        .call_once_and_store_result([] {
            py::object pd = pandas();
            return TableTypes{reinterpret_cast<PyTypeObject*>(pd.attr("DataFrame").ptr()),
                              reinterpret_cast<PyTypeObject*>(pd.attr("Series").ptr())};
        })
        .get_stored();
}

// A float64 NumPy array of the given shape; nothing for any other object.
std::optional<py::array> float_array_of_shape(py::handle values, std::initializer_list<std::size_t> shape) {
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (!a.dtype().is(py::dtype::of<double>()) && !a.dtype().equal(py::dtype::of<double>())) return std::nullopt;
    if (a.ndim() != static_cast<py::ssize_t>(shape.size())) return std::nullopt;
    py::ssize_t d = 0;
    for (std::size_t n : shape)
        if (a.shape(d++) != static_cast<py::ssize_t>(n)) return std::nullopt;
    return a;
}

// The values of a DataFrame (the class itself) held in one float64 block that covers its
// columns in order: the block seen rows x columns, which is what DataFrame.to_numpy gives for
// such a frame (a view, nothing copied). Nothing for any other frame.
std::optional<F64Strided> single_block_values(py::handle frame) {
    if (Py_TYPE(frame.ptr()) != table_types().frame) return std::nullopt;
    py::object blocks = frame.attr("_mgr").attr("blocks");
    if (!PyTuple_CheckExact(blocks.ptr()) || PyTuple_GET_SIZE(blocks.ptr()) != 1) return std::nullopt;
    py::handle block = PyTuple_GET_ITEM(blocks.ptr(), 0);
    const std::size_t rows = py::len(frame.attr("index")), cols = py::len(frame.attr("columns"));
    py::object placed = block.attr("mgr_locs").attr("indexer");
    if (!PySlice_Check(placed.ptr())) return std::nullopt;
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(placed.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    if (start != 0 || step != 1 || PySlice_AdjustIndices(static_cast<Py_ssize_t>(cols), &start, &stop, step) !=
                                       static_cast<Py_ssize_t>(cols))
        return std::nullopt;
    const std::optional<py::array> cells = float_array_of_shape(block.attr("values"), {cols, rows});
    if (!cells) return std::nullopt;
    return F64Strided(cells->attr("T"));
}

// The values of a Series (the class itself) held as a float64 NumPy array of its length.
std::optional<F64Array> plain_series_values(py::handle series) {
    if (Py_TYPE(series.ptr()) != table_types().series) return std::nullopt;
    const std::optional<py::array> cells =
        float_array_of_shape(series.attr("_values"), {py::len(series.attr("index"))});
    if (!cells) return std::nullopt;
    return F64Array(*cells);
}

}  // namespace

F64Array frame_copy_on_grid(py::handle frame, py::handle rows, py::handle cols, double absent,
                            const std::string& what) {
    FrameOnGrid src = frame_on_grid(frame, rows, cols, what);
    F64Array out = new_matrix(py::len(rows), py::len(cols));
    const core::GridSource grid = src.source();
    const std::span<double> dst = view_mut(out);
    without_gil([&] { core::gather(grid, absent, dst); });
    return out;
}

FrameOnGrid frame_on_days(py::handle frame, const DayGrid& rows, py::handle cols, const std::string& what) {
    std::optional<F64Strided> block = single_block_values(frame);
    F64Strided values = block ? std::move(*block) : frame_values(frame, what);
    I64Array row_positions = rows.positions_in(frame.attr("index"));
    return {values, row_positions, text_positions(frame.attr("columns"), cols)};
}

SeriesOnAxis series_on_days(py::handle series, const DayGrid& axis, const std::string& what) {
    if (!is_series(series)) {
        throw py::value_error(what + " must be a Series, got " + std::string(Py_TYPE(series.ptr())->tp_name));
    }
    std::optional<F64Array> plain = plain_series_values(series);
    F64Array values = plain ? std::move(*plain) : float_values(series, what);
    return {values, axis.positions_in(series.attr("index"))};
}

py::object take_columns(py::handle frame, py::handle labels) {
    auto by_pandas = [&] {
        PyObject* taken = PyObject_GetItem(frame.ptr(), labels.ptr());
        if (taken == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(taken);
    };
    if (!PyList_CheckExact(labels.ptr()) || !all_texts(labels)) return by_pandas();
    std::optional<F64Strided> values = single_block_values(frame);
    if (!values) return by_pandas();
    py::object columns = frame.attr("columns");
    if (!truth(columns.attr("is_unique"))) return by_pandas();
    py::object wanted = object_index(labels, columns.attr("name"));
    const I64Array at = text_positions(columns, wanted);
    const std::span<const std::int64_t> cols = view(at);
    if (std::find(cols.begin(), cols.end(), std::int64_t{-1}) != cols.end()) return by_pandas();  // pandas' KeyError
    const core::TableView table = table_view(*values);
    F64Array block = new_matrix(cols.size(), table.rows);
    double* out = block.mutable_data();
    without_gil([&] {
        for (std::size_t j = 0; j < cols.size(); ++j)
            for (std::size_t i = 0; i < table.rows; ++i) out[j * table.rows + i] = table.at(i, static_cast<std::size_t>(cols[j]));
    });
    return frame_of_block(block, frame.attr("index"), wanted);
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

F64Array take_positions(const F64Array& values, const I64Array& at, double absent) {
    F64Array out = new_vector(static_cast<std::size_t>(at.size()));
    const core::VectorSource src{view(values), view(at)};
    const std::span<double> dst = view_mut(out);
    without_gil([&] { core::gather_vector(src, absent, dst); });
    return out;
}

void require_aligned_dot(py::handle a, py::handle b) {
    if (a.is(b) || a.attr("equals")(b).cast<bool>()) return;
    const std::size_t common = py::len(a.attr("union")(b));
    if (common > py::len(a) || common > py::len(b)) throw py::value_error("matrices are not aligned");
}

}  // namespace corvane::bind
