#include "corvane/bind/alignment.hpp"

#include <numeric>

#include "corvane/bind/checks.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

I64Array positions(py::handle axis, py::handle target) {
    if (axis.is(target) || axis.attr("equals")(target).cast<bool>()) {
        I64Array identity(static_cast<py::ssize_t>(py::len(target)));
        std::iota(identity.mutable_data(), identity.mutable_data() + identity.size(), std::int64_t{0});
        return identity;
    }
    return I64Array(axis.attr("get_indexer")(target));
}

py::object join_axes(py::handle a, py::handle b) {
    if (a.is(b) || a.attr("equals")(b).cast<bool>()) return py::reinterpret_borrow<py::object>(a);
    return a.attr("join")(b, "how"_a = "outer");
}

Groups group_codes(py::handle values) {
    py::tuple result = pandas().attr("factorize")(values, "sort"_a = true);
    return {I64Array(result[0]), result[1]};
}

py::object sorted_union(py::handle a, py::handle b) {
    py::object u = a.attr("union")(b);
    if (!u.attr("is_monotonic_increasing").cast<bool>()) u = u.attr("sort_values")();
    return u;
}

FrameOnGrid frame_on_grid(py::handle frame, py::handle rows, py::handle cols, const std::string& what) {
    F64Strided values = frame_values(frame, what);
    return {values, positions(frame.attr("index"), rows), positions(frame.attr("columns"), cols)};
}

SeriesOnAxis series_on_axis(py::handle series, py::handle axis, const std::string& what) {
    if (!is_series(series)) {
        throw py::value_error(what + " must be a Series, got " + std::string(Py_TYPE(series.ptr())->tp_name));
    }
    F64Array values = float_values(series, what);
    return {values, positions(series.attr("index"), axis)};
}

}  // namespace corvane::bind
