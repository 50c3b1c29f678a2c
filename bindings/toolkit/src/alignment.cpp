#include "corvane/bind/names.hpp"
#include "corvane/bind/alignment.hpp"
#include "corvane/bind/dates.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/bind/checks.hpp"
#include "corvane/bind/blocks.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/day_axis.hpp"
#include "corvane/core/table.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

namespace {

// The characters of texts (UTF-8); nothing where a text has no UTF-8 form (left to pandas).
std::optional<std::vector<std::string_view>> utf8_texts(const std::vector<PyObject*>& texts) {
    std::vector<std::string_view> out(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(texts[i], &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        out[i] = {utf8, static_cast<std::size_t>(size)};
    }
    return out;
}

// Positions of texts on an axis of texts without repeats; nothing for other labels, or where
// the axis repeats a text.
std::optional<I64Array> text_positions(py::handle axis, py::handle target) {
    const std::optional<TextLabels> a = text_labels(axis);
    if (!a) return std::nullopt;
    const std::optional<TextLabels> t = text_labels(target, true);
    if (!t) return std::nullopt;
    // an Index holding the axis' own text objects in the axis' order (a table's columns whose
    // labels are a union's own): each label where it stands, as pandas answers for equal axes
    if (!PyList_CheckExact(target.ptr()) && t->cells == a->cells) return identity_positions(a->cells.size());
    const auto on = utf8_texts(a->cells);
    if (!on) return std::nullopt;
    const auto of = utf8_texts(t->cells);
    if (!of) return std::nullopt;
    I64Array out(static_cast<py::ssize_t>(of->size()));
    const std::span<std::int64_t> o = view_mut(out);
    const bool unique = without_gil([&] { return core::positions_of_texts(*on, *of, o); });
    if (!unique) return std::nullopt;
    return out;
}

// Positions of dates on dates, the axis strictly ascending, neither with a time zone; nothing
// for any other pair.
std::optional<I64Array> date_positions(py::handle axis, py::handle target) {
    const std::optional<I64Array> on = day_numbers(axis);
    if (!on) return std::nullopt;
    const std::optional<I64Array> of = day_numbers(target);
    if (!of) return std::nullopt;
    const auto a = view(*on), t = view(*of);
    I64Array out(static_cast<py::ssize_t>(t.size()));
    const std::span<std::int64_t> o = view_mut(out);
    const bool ascending = without_gil([&] {
        if (!core::dates::strictly_ascending(a)) return false;
        core::positions_on_sorted(a, t, o);
        return true;
    });
    if (!ascending) return std::nullopt;
    return out;
}

}  // namespace

I64Array identity_positions(std::size_t n) {
    I64Array identity(static_cast<py::ssize_t>(n));
    core::identity_positions(view_mut(identity));
    return identity;
}

I64Array positions(py::handle axis, py::handle target) {
    if (axis.is(target)) return identity_positions(py::len(target));
    if (std::optional<I64Array> dates = date_positions(axis, target)) return *dates;
    if (std::optional<I64Array> texts = text_positions(axis, target)) return *texts;
    if (axis.attr("equals"_name)(target).cast<bool>()) return identity_positions(py::len(target));
    return I64Array(axis.attr("get_indexer"_name)(target));
}

std::optional<TextLabels> text_labels(py::handle labels, bool lists_too) {
    TextLabels out;
    if (lists_too && PyList_CheckExact(labels.ptr())) {
        out.keep = py::reinterpret_borrow<py::object>(labels);
        const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
        out.cells.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.cells[static_cast<std::size_t>(i)] = PyList_GET_ITEM(labels.ptr(), i);
    } else {
        const PandasClasses& types = pandas_classes();
        if (!py::isinstance(labels, types.index) || py::isinstance(labels, types.multiindex)) return std::nullopt;
        py::object values = own_values(labels);
        if (!py::isinstance<py::array>(values)) {
            std::optional<py::object> texts = string_cells(values);
            if (!texts) return std::nullopt;
            values = *texts;
        }
        const py::array cells = py::reinterpret_borrow<py::array>(values);
        if (cells.ndim() != 1 || cells.dtype().kind() != 'O') return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(cells.shape(0));
        const auto* base = static_cast<const char*>(cells.data());
        out.keep = values;
        out.cells.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out.cells[i] = *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * cells.strides(0));
    }
    for (PyObject* t : out.cells)
        if (!PyUnicode_CheckExact(t)) return std::nullopt;
    return out;
}

std::optional<std::vector<PyObject*>> sorted_texts(py::handle axis) {
    if (Py_TYPE(axis.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_classes().index.ptr())) return std::nullopt;
    std::optional<TextLabels> labels = text_labels(axis);
    if (!labels) return std::nullopt;
    std::vector<PyObject*> texts = std::move(labels->cells);
    std::sort(texts.begin(), texts.end(), [](PyObject* x, PyObject* y) { return PyUnicode_Compare(x, y) < 0; });
    for (std::size_t i = 1; i < texts.size(); ++i)
        if (PyUnicode_Compare(texts[i - 1], texts[i]) == 0) return std::nullopt;
    return texts;
}

namespace {

// The name pandas gives the outer join of two axes: their common name (see common_name)
// before pandas 3, the first axis' own from pandas 3 on; nothing where a name is neither None
// nor a str.
std::optional<py::object> joined_name(py::handle a, py::handle b) {
    std::optional<py::object> name = common_name(a.attr("name"_name), b.attr("name"_name));
    if (name && pandas_version() >= 300) return a.attr("name"_name);
    return name;
}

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
    return text_index(labels, *name, a, b);
}

// The outer join of two date axes without a time zone or a frequency, neither empty, each
// strictly ascending (no NaT): the dates of both, merged in order as pandas merges them, named
// as pandas names the join, without a frequency. Nothing for other axes.
std::optional<py::object> joined_dates(py::handle a, py::handle b) {
    PyObject* const dates_type = pandas_classes().dates.ptr();
    if (Py_TYPE(a.ptr()) != reinterpret_cast<PyTypeObject*>(dates_type) ||
        Py_TYPE(b.ptr()) != reinterpret_cast<PyTypeObject*>(dates_type) || py::len(a) == 0 || py::len(b) == 0 ||
        !a.attr("tz"_name).is_none() || !b.attr("tz"_name).is_none() || !a.attr("freq"_name).is_none() || !b.attr("freq"_name).is_none())
        return std::nullopt;
    const std::optional<py::object> name = joined_name(a, b);
    if (!name) return std::nullopt;
    const std::optional<I64Array> x = day_numbers(a), y = day_numbers(b);
    if (!x || !y) return std::nullopt;
    const std::span<const std::int64_t> vx = view(*x), vy = view(*y);
    std::vector<std::int64_t> both;
    const bool ascending = without_gil([&] {
        if (!core::dates::strictly_ascending(vx) || !core::dates::strictly_ascending(vy)) return false;
        both.reserve(vx.size() + vy.size());
        std::set_union(vx.begin(), vx.end(), vy.begin(), vy.end(), std::back_inserter(both));
        return true;
    });
    if (!ascending) return std::nullopt;
    return in_unit_of(datetime_index(int_array(both), *name), a, b);
}

}  // namespace

std::optional<py::object> common_name(py::handle a, py::handle b) {
    for (py::handle name : {a, b})
        if (!name.is_none() && !PyUnicode_CheckExact(name.ptr())) return std::nullopt;
    if (a.is_none() || b.is_none() || !equals(a, b)) return py::none();
    return py::reinterpret_borrow<py::object>(a);
}

py::object join_axes(py::handle a, py::handle b) {
    if (a.is(b) || a.attr("equals"_name)(b).cast<bool>()) return py::reinterpret_borrow<py::object>(a);
    if (std::optional<py::object> texts = joined_texts(a, b)) return *texts;
    if (std::optional<py::object> dates = joined_dates(a, b)) return *dates;
    return a.attr("join"_name)(b, "how"_a = "outer");
}

Groups group_codes(py::handle values) {
    py::tuple result = pandas().attr("factorize"_name)(values, "sort"_a = true);
    return {I64Array(result[0]), result[1]};
}

CodesInOrder codes_in_order(py::handle column) {
    constexpr std::size_t kFewLabels = 64;
    py::object values = object_values(column);
    PyObject* const* cells = object_cells(values);
    const std::size_t n = py::len(values);
    I64Array codes(static_cast<py::ssize_t>(n));
    std::int64_t* out = codes.mutable_data();
    std::vector<PyObject*> seen;
    py::list labels;
    std::int64_t last = -1;
    auto same = [](PyObject* a, PyObject* b) {
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);  // identity first
        if (equal < 0) throw py::error_already_set();
        return equal == 1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = cells[i];
        if (!PyUnicode_Check(v) && is_missing_scalar(v)) {
            out[i] = -1;
            continue;
        }
        std::int64_t code = -1;
        if (last >= 0 && (seen[static_cast<std::size_t>(last)] == v || same(seen[static_cast<std::size_t>(last)], v)))
            code = last;
        for (std::size_t k = 0; k < seen.size() && code < 0; ++k)
            if (static_cast<std::int64_t>(k) != last && same(seen[k], v)) code = static_cast<std::int64_t>(k);
        if (code < 0) {
            if (seen.size() == kFewLabels) {
                py::tuple factorized = pandas().attr("factorize"_name)(column);
                return {I64Array(factorized[0]), py::list(factorized[1])};
            }
            code = static_cast<std::int64_t>(seen.size());
            labels.append(py::reinterpret_borrow<py::object>(v));
            seen.push_back(v);
        }
        out[i] = last = code;
    }
    return {codes, labels};
}

py::object sorted_union(py::handle a, py::handle b) {
    py::object u = a.attr("union"_name)(b);
    if (!u.attr("is_monotonic_increasing"_name).cast<bool>()) u = u.attr("sort_values"_name)();
    return u;
}

FrameOnGrid frame_on_grid(py::handle frame, py::handle rows, py::handle cols, const std::string& what) {
    F64Strided values = frame_values(frame, what);
    return {values, positions(frame.attr("index"_name), rows), positions(frame.attr("columns"_name), cols)};
}

SeriesOnAxis series_on_axis(py::handle series, py::handle axis, const std::string& what) {
    if (!is_series(series)) {
        throw py::value_error(what + " must be a Series, got " + std::string(Py_TYPE(series.ptr())->tp_name));
    }
    F64Array values = float_values(series, what);
    return {values, positions(series.attr("index"_name), axis)};
}

}  // namespace corvane::bind
