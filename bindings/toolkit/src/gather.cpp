#include "corvane/bind/gather.hpp"

#include <span>

#include "corvane/bind/threads.hpp"
#include "corvane/core/table.hpp"

namespace corvane::bind {

F64Array frame_copy_on_grid(py::handle frame, py::handle rows, py::handle cols, double absent,
                            const std::string& what) {
    FrameOnGrid src = frame_on_grid(frame, rows, cols, what);
    F64Array out = new_matrix(py::len(rows), py::len(cols));
    const core::GridSource grid = src.source();
    const std::span<double> dst = view_mut(out);
    without_gil([&] { core::gather(grid, absent, dst); });
    return out;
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
