#include "corvane/bind/matching.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>
#include <numeric>

#include <pybind11/gil_safe_call_once.h>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/day_axis.hpp"

namespace corvane::bind {

namespace {

// pandas' Index and DatetimeIndex classes, looked up once per process (under pybind11's
// once-guard, which lets go of the GIL while it waits).
struct AxisTypes {
    PyTypeObject *index, *dates;
};

const AxisTypes& axis_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<AxisTypes> storage;
    return storage
        .call_once_and_store_result([] {
            py::object pd = pandas();
            // the module keeps both classes alive for the life of the process
            return AxisTypes{reinterpret_cast<PyTypeObject*>(pd.attr("Index").ptr()),
                             reinterpret_cast<PyTypeObject*>(pd.attr("DatetimeIndex").ptr())};
        })
        .get_stored();
}

bool same_days(const I64Array& x, const I64Array& y) {
    return x.size() == y.size() &&
           (x.size() == 0 || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.size()) * sizeof(std::int64_t)) == 0);
}

I64Array positions_identity(std::size_t n) {
    I64Array out(static_cast<py::ssize_t>(n));
    std::iota(out.mutable_data(), out.mutable_data() + n, std::int64_t{0});
    return out;
}

// The labels of an object Index (the class itself) whose every label is a str; nothing otherwise.
std::optional<std::span<PyObject* const>> texts_of(py::handle axis) {
    if (Py_TYPE(axis.ptr()) != axis_types().index) return std::nullopt;
    py::object values = axis.attr("_values");
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    const py::array cells = py::reinterpret_borrow<py::array>(values);
    if (cells.dtype().kind() != 'O' || cells.ndim() != 1 ||
        (cells.size() > 0 && cells.strides(0) != static_cast<py::ssize_t>(sizeof(PyObject*))))
        return std::nullopt;
    const std::span<PyObject* const> texts(static_cast<PyObject* const*>(cells.data()), static_cast<std::size_t>(cells.size()));
    for (PyObject* t : texts)
        if (!PyUnicode_CheckExact(t)) return std::nullopt;
    return texts;  // the Index holds its array, so the labels outlive this call's use of them
}

}  // namespace

I64Array text_positions(py::handle axis, py::handle target) {
    if (axis.is(target)) return positions_identity(py::len(axis));
    const auto x = texts_of(axis);
    const auto y = x ? texts_of(target) : std::nullopt;
    if (!x || !y) return positions(axis, target);
    if (x->size() == y->size() && std::equal(x->begin(), x->end(), y->begin(), [](PyObject* a, PyObject* b) {
            return a == b || PyUnicode_Compare(a, b) == 0;
        }))
        return positions_identity(x->size());
    // the axis labels' positions in text order (str comparison cannot fail between str objects)
    std::vector<std::int64_t> order(x->size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    auto text = [&](std::int64_t i) { return (*x)[static_cast<std::size_t>(i)]; };
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return PyUnicode_Compare(text(a), text(b)) < 0; });
    for (std::size_t i = 1; i < order.size(); ++i)
        if (PyUnicode_Compare(text(order[i - 1]), text(order[i])) == 0) return positions(axis, target);  // pandas' error
    I64Array out(static_cast<py::ssize_t>(y->size()));
    for (std::size_t i = 0; i < y->size(); ++i) {
        const auto at = std::lower_bound(order.begin(), order.end(), (*y)[i],
                                         [&](std::int64_t a, PyObject* label) { return PyUnicode_Compare(text(a), label) < 0; });
        out.mutable_data()[i] = at != order.end() && PyUnicode_Compare(text(*at), (*y)[i]) == 0 ? *at : -1;
    }
    return out;
}

py::object sorted_text_union(py::handle a, py::handle b) {
    const std::optional<py::object> name = common_name(a.attr("name"), b.attr("name"));
    const auto x = name && py::len(a) > 0 && py::len(b) > 0 ? texts_of(a) : std::nullopt;
    const auto y = x ? texts_of(b) : std::nullopt;
    if (!y) return sorted_union(a, b);
    auto less = [](PyObject* p, PyObject* q) { return PyUnicode_Compare(p, q) < 0; };
    std::vector<PyObject*> sx(x->begin(), x->end()), sy(y->begin(), y->end());
    std::sort(sx.begin(), sx.end(), less);
    std::sort(sy.begin(), sy.end(), less);
    auto repeats = [](const std::vector<PyObject*>& t) {
        for (std::size_t i = 1; i < t.size(); ++i)
            if (PyUnicode_Compare(t[i - 1], t[i]) == 0) return true;
        return false;
    };
    if (repeats(sx) || repeats(sy)) return sorted_union(a, b);
    std::vector<PyObject*> both;
    both.reserve(sx.size() + sy.size());
    std::set_union(sx.begin(), sx.end(), sy.begin(), sy.end(), std::back_inserter(both), less);
    py::list labels(both.size());
    for (std::size_t i = 0; i < both.size(); ++i) labels[i] = py::handle(both[i]);
    return object_index(labels, *name);
}

std::optional<I64Array> plain_days(py::handle index) {
    if (Py_TYPE(index.ptr()) != axis_types().dates ||
        !index.attr("tz").is_none())
        return std::nullopt;
    I64Array days(index.attr("asi8"));
    if (!without_gil([&] { return core::dates::strictly_ascending(view(days)); })) return std::nullopt;
    return days;
}

py::object sorted_day_union(py::handle a, py::handle b) {
    const std::optional<py::object> name = common_name(a.attr("name"), b.attr("name"));
    if (!name) return sorted_union(a, b);
    const std::optional<I64Array> x = plain_days(a);
    if (!x) return sorted_union(a, b);
    const std::optional<I64Array> y = plain_days(b);
    if (!y) return sorted_union(a, b);
    if (same_days(*x, *y) && equals(a.attr("name"), *name)) return py::reinterpret_borrow<py::object>(a);
    std::vector<std::int64_t> both;
    without_gil([&] {
        const std::span<const std::int64_t> parts[] = {view(*x), view(*y)};
        both = core::sorted_union(parts);
    });
    return datetime_index(int_array(both), *name);
}

DayGrid::DayGrid(py::object axis) : axis_(std::move(axis)), days_(plain_days(axis_)) {}

I64Array DayGrid::positions_in(py::handle index) const {
    const std::size_t n = py::len(axis_);
    if (index.is(axis_)) return positions_identity(n);
    if (days_) {
        if (const std::optional<I64Array> own = plain_days(index)) {
            if (same_days(*own, *days_)) return positions_identity(n);
            I64Array out(static_cast<py::ssize_t>(n));
            without_gil([&] { core::positions_on_sorted(view(*own), view(*days_), view_mut(out)); });
            return out;
        }
    }
    return positions(index, axis_);
}

}  // namespace corvane::bind
