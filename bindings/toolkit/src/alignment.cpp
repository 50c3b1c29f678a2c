#include "corvane/bind/alignment.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <vector>

#include "corvane/bind/checks.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/dates.hpp"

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

namespace {

// The labels of an object Index (the class itself) whose every label is a str, sorted as
// Python orders texts; nothing for any other axis, or where a text repeats.
std::optional<std::vector<PyObject*>> sorted_texts(py::handle axis) {
    if (Py_TYPE(axis.ptr()) != reinterpret_cast<PyTypeObject*>(pandas().attr("Index").ptr())) return std::nullopt;
    py::object values = axis.attr("_values");
    if (!py::isinstance<py::array>(values) || py::array(values).dtype().kind() != 'O') return std::nullopt;
    const py::array cells = py::reinterpret_borrow<py::array>(values);
    const std::size_t n = static_cast<std::size_t>(cells.size());
    if (cells.ndim() != 1 || (n > 0 && cells.strides(0) != static_cast<py::ssize_t>(sizeof(PyObject*))))
        return std::nullopt;
    auto* const* first = static_cast<PyObject* const*>(cells.data());
    std::vector<PyObject*> texts(first, first + n);
    for (PyObject* t : texts)
        if (!PyUnicode_CheckExact(t)) return std::nullopt;
    std::sort(texts.begin(), texts.end(), [](PyObject* x, PyObject* y) { return PyUnicode_Compare(x, y) < 0; });
    for (std::size_t i = 1; i < n; ++i)
        if (PyUnicode_Compare(texts[i - 1], texts[i]) == 0) return std::nullopt;
    return texts;
}

// The name pandas gives the join of two axes (see common_name).
std::optional<py::object> joined_name(py::handle a, py::handle b) { return common_name(a.attr("name"), b.attr("name")); }

// The outer join of two axes of distinct texts, neither empty: their labels, sorted (both
// ways pandas joins such axes, merging sorted ones or sorting their union, give that order),
// named as pandas names it. Nothing for other axes.
std::optional<py::object> joined_texts(py::handle a, py::handle b) {
    const std::optional<py::object> name = joined_name(a, b);
    if (!name || py::len(a) == 0 || py::len(b) == 0) return std::nullopt;
    const auto x = sorted_texts(a);
    if (!x) return std::nullopt;
    const auto y = sorted_texts(b);
    if (!y) return std::nullopt;
    py::list labels;
    auto less = [](PyObject* p, PyObject* q) { return PyUnicode_Compare(p, q) < 0; };
    std::vector<PyObject*> both;
    std::set_union(x->begin(), x->end(), y->begin(), y->end(), std::back_inserter(both), less);
    for (PyObject* t : both) labels.append(py::handle(t));
    return object_index(labels, *name);
}

// The outer join of two date axes without a time zone or a frequency, neither empty, each
// strictly ascending (no NaT): the dates of both, merged in order as pandas merges them, named
// as pandas names the join, without a frequency. Nothing for other axes.
std::optional<py::object> joined_dates(py::handle a, py::handle b) {
    PyObject* const dates_type = pandas().attr("DatetimeIndex").ptr();
    if (Py_TYPE(a.ptr()) != reinterpret_cast<PyTypeObject*>(dates_type) ||
        Py_TYPE(b.ptr()) != reinterpret_cast<PyTypeObject*>(dates_type) || py::len(a) == 0 || py::len(b) == 0 ||
        !a.attr("tz").is_none() || !b.attr("tz").is_none() || !a.attr("freq").is_none() || !b.attr("freq").is_none())
        return std::nullopt;
    const std::optional<py::object> name = joined_name(a, b);
    if (!name) return std::nullopt;
    const I64Array x(a.attr("asi8")), y(b.attr("asi8"));
    const std::span<const std::int64_t> vx = view(x), vy = view(y);
    std::vector<std::int64_t> both;
    const bool ascending = without_gil([&] {
        if (!core::dates::strictly_ascending(vx) || !core::dates::strictly_ascending(vy)) return false;
        both.reserve(vx.size() + vy.size());
        std::set_union(vx.begin(), vx.end(), vy.begin(), vy.end(), std::back_inserter(both));
        return true;
    });
    if (!ascending) return std::nullopt;
    return datetime_index(int_array(both), *name);
}

}  // namespace

std::optional<py::object> common_name(py::handle a, py::handle b) {
    for (py::handle name : {a, b})
        if (!name.is_none() && !PyUnicode_CheckExact(name.ptr())) return std::nullopt;
    if (a.is_none() || b.is_none() || !equals(a, b)) return py::none();
    return py::reinterpret_borrow<py::object>(a);
}

py::object join_axes(py::handle a, py::handle b) {
    if (a.is(b) || a.attr("equals")(b).cast<bool>()) return py::reinterpret_borrow<py::object>(a);
    if (std::optional<py::object> texts = joined_texts(a, b)) return *texts;
    if (std::optional<py::object> dates = joined_dates(a, b)) return *dates;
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
