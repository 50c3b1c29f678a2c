#include "corvane/bind/names.hpp"
#include "corvane/bind/matching.hpp"
#include "corvane/bind/dates.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>
#include <numeric>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/blocks.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/day_axis.hpp"

namespace corvane::bind {

namespace {

bool same_days(const I64Array& x, const I64Array& y) {
    return x.size() == y.size() &&
           (x.size() == 0 || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.size()) * sizeof(std::int64_t)) == 0);
}

// Whether the sorted union of two axes of the Index class is `a` as it stands: `a` holds
// distinct texts in text order under the union's name, and `b` the same texts in that order.
bool union_is_first(py::handle a, py::handle b, py::handle name) {
    PyTypeObject* const index_type = reinterpret_cast<PyTypeObject*>(pandas_classes().index.ptr());
    if (Py_TYPE(a.ptr()) != index_type || Py_TYPE(b.ptr()) != index_type || !equals(a.attr("name"_name), name))
        return false;
    const std::optional<TextLabels> x = text_labels(a);
    if (!x || x->cells.empty()) return false;
    const std::vector<PyObject*>& cells = x->cells;
    for (std::size_t i = 1; i < cells.size(); ++i)
        if (PyUnicode_Compare(cells[i - 1], cells[i]) >= 0) return false;
    if (b.is(a)) return true;
    const std::optional<TextLabels> y = text_labels(b);
    if (!y || y->cells.size() != cells.size()) return false;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (y->cells[i] != cells[i] && PyUnicode_Compare(y->cells[i], cells[i]) != 0) return false;
    return true;
}

}  // namespace

py::object sorted_text_union(py::handle a, py::handle b) {
    const std::optional<py::object> name = common_name(a.attr("name"_name), b.attr("name"_name));
    if (name && union_is_first(a, b, *name)) return py::reinterpret_borrow<py::object>(a);
    // each axis' texts sorted, nothing where an axis repeats a text (pandas' union then)
    const auto x = name && py::len(a) > 0 && py::len(b) > 0 ? sorted_texts(a) : std::nullopt;
    const auto y = x ? sorted_texts(b) : std::nullopt;
    if (!y) return sorted_union(a, b);
    auto less = [](PyObject* p, PyObject* q) { return PyUnicode_Compare(p, q) < 0; };
    const std::vector<PyObject*>& sx = *x;
    const std::vector<PyObject*>& sy = *y;
    std::vector<PyObject*> both;
    both.reserve(sx.size() + sy.size());
    std::set_union(sx.begin(), sx.end(), sy.begin(), sy.end(), std::back_inserter(both), less);
    py::list labels(both.size());
    for (std::size_t i = 0; i < both.size(); ++i) labels[i] = py::handle(both[i]);
    return text_index(labels, *name, a, b);
}

std::optional<I64Array> plain_days(py::handle index) {
    std::optional<I64Array> numbers = day_numbers(index, TimestampClass::exact);
    if (!numbers) return std::nullopt;
    I64Array days = std::move(*numbers);
    if (!without_gil([&] { return core::dates::strictly_ascending(view(days)); })) return std::nullopt;
    return days;
}

py::object sorted_day_union(py::handle a, py::handle b) {
    const std::optional<py::object> name = common_name(a.attr("name"_name), b.attr("name"_name));
    if (!name) return sorted_union(a, b);
    const std::optional<I64Array> x = plain_days(a);
    if (!x) return sorted_union(a, b);
    // the same dates as `a` are plain dates as well
    const std::optional<I64Array> y = b.is(a) ? x : day_numbers(b, TimestampClass::exact);
    if (!y) return sorted_union(a, b);
    const bool same = same_days(*x, *y);
    if (!same && !without_gil([&] { return core::dates::strictly_ascending(view(*y)); })) return sorted_union(a, b);
    // (`a` itself where `b` is in the same unit; else the dates in the finer one)
    if (same && equals(a.attr("name"_name), *name) && equals(a.attr("dtype"_name), b.attr("dtype"_name)))
        return py::reinterpret_borrow<py::object>(a);
    std::vector<std::int64_t> both;
    without_gil([&] {
        const std::span<const std::int64_t> parts[] = {view(*x), view(*y)};
        both = core::sorted_union(parts);
    });
    return in_unit_of(datetime_index(int_array(both), *name), a, b);
}

DayGrid::DayGrid(py::object axis) : axis_(std::move(axis)), days_(plain_days(axis_)) {}

I64Array DayGrid::positions_in(py::handle index) const {
    if (index.is(axis_)) return identity_positions(py::len(axis_));
    // dates equal to the grid's are plain dates as well
    if (days_)
        if (const std::optional<I64Array> own = day_numbers(index, TimestampClass::exact))
            if (same_days(*own, *days_)) return identity_positions(py::len(axis_));
    return positions(index, axis_);
}

}  // namespace corvane::bind
