// Small helpers: dates, grids of values, object columns, label codes and index levels.
#include <datetime.h>

#include <optional>
#include <string_view>
#include <unordered_map>

#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- small helpers

py::object pd() { return bind::pandas(); }

// Dates as pandas.to_datetime reads a list of them (no name, no frequency). A list of
// Timestamps without a time zone (the bond calendar's answer) or such a DatetimeIndex is
// read from its numbers; anything else goes through pandas.
py::object date_index(py::handle dates) {
    py::object pandas = pd();
    py::object index_type = pandas.attr("DatetimeIndex");
    if (py::isinstance(dates, index_type) && dates.attr("tz").is_none())
        return bind::datetime_index(bind::I64Array(dates.attr("asi8")));
    if (PyList_Check(dates.ptr())) {
        const auto* timestamp_type = reinterpret_cast<PyTypeObject*>(pandas.attr("Timestamp").ptr());
        const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr()));
        bind::I64Array nanos(static_cast<py::ssize_t>(n));
        bool plain = true;
        for (std::size_t i = 0; i < n && plain; ++i) {
            py::handle d = PyList_GET_ITEM(dates.ptr(), static_cast<Py_ssize_t>(i));
            // A Timestamp is a datetime: no time zone is no tzinfo, read off the object itself.
            plain = Py_TYPE(d.ptr()) == timestamp_type && PyDateTime_DATE_GET_TZINFO(d.ptr()) == Py_None;
            if (plain) nanos.mutable_data()[i] = d.attr("value").cast<std::int64_t>();
        }
        if (plain) return bind::datetime_index(nanos);
    }
    return index_type(pandas.attr("to_datetime")(py::list(py::reinterpret_borrow<py::object>(dates))));
}

py::object tail(py::handle axis, py::ssize_t from) {
    return axis[py::slice(from, std::max<py::ssize_t>(from, static_cast<py::ssize_t>(py::len(axis))), 1)];
}

py::list one_date(py::handle date) {
    py::list out;
    out.append(date);
    return out;
}

std::span<std::int64_t> view_mut(bind::I64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }

// A rows x cols grid stored column by column (the array is cols x rows), all NaN.
bind::F64Array nan_matrix(std::size_t rows, std::size_t cols) {
    bind::F64Array out = bind::new_matrix(cols, rows);
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), kNaN);
    return out;
}

// A column's values as float64 (missing values as NaN), read in place where they are float64:
// a float64 column of a frame with unique column labels is read from the frame's blocks
// (no column object made); any other through the column.
bind::F64Array column_values(py::handle frame, const char* name) { return column_values(frame, py::str(name)); }

bind::F64Array column_values(py::handle frame, py::handle key) {
    py::object manager = py::getattr(frame, "_mgr", py::none());
    if (PyUnicode_Check(key.ptr()) && !manager.is_none() && py::hasattr(manager, "iget_values")) {
        py::object columns = frame.attr("columns");
        if (truth(columns.attr("is_unique")) && !py::isinstance(columns, pd().attr("MultiIndex")) &&
            truth(columns.attr("__contains__")(key))) {
            py::object at = columns.attr("get_loc")(key);
            if (PyLong_CheckExact(at.ptr())) {
                py::object values = manager.attr("iget_values")(at);
                if (py::isinstance<py::array>(values) && py::array(values).ndim() == 1 &&
                    py::array(values).dtype().is(py::dtype::of<double>()))
                    return bind::F64Array(values);
            }
        }
    }
    return bind::float_values(frame[key]);
}

// A column's values as a 1-D contiguous object array (not copied when they already are one),
// and its cells, to be read only.
py::object object_values(py::handle column) {
    return bind::numpy().attr("ascontiguousarray")(column.attr("to_numpy")("dtype"_a = "object"));
}

PyObject* const* object_cells(py::handle values) {
    py::array a = py::reinterpret_borrow<py::array>(values);
    return static_cast<PyObject* const*>(a.data());
}

// The column at position j of a frame, as frame.iloc[:, j] gives it.
py::object column_at(py::handle frame, py::ssize_t j) {
    py::object every_row = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!every_row) throw py::error_already_set();
    return frame.attr("iloc")[py::make_tuple(every_row, j)];
}

// Writes values[k] into row rows[k] of the frame's column `column` (a position), in place.
void set_cells(py::handle frame, const std::vector<std::int64_t>& rows, py::handle column, py::handle values) {
    if (rows.empty()) return;
    py::array_t<std::int64_t> where(static_cast<py::ssize_t>(rows.size()), rows.data());
    frame.attr("iloc").attr("__setitem__")(py::make_tuple(where, column), values);
}

LabelCodes factorize_labels(py::handle column) {
    constexpr std::size_t kFewLabels = 64;
    py::object values = object_values(column);
    PyObject* const* cells = object_cells(values);
    const std::size_t n = py::len(values);
    bind::I64Array codes(static_cast<py::ssize_t>(n));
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
        if (!PyUnicode_Check(v) && bind::is_missing_scalar(v)) {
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
                py::tuple factorized = pd().attr("factorize")(column);
                return {bind::I64Array(factorized[0]), py::list(factorized[1])};
            }
            code = static_cast<std::int64_t>(seen.size());
            labels.append(py::reinterpret_borrow<py::object>(v));
            seen.push_back(v);
        }
        out[i] = last = code;
    }
    return {codes, labels};
}

// The distinct labels of an index level in order of first appearance (as the level's values
// unique() gives them, a missing label left out), worked through the level's codes.
py::object level_in_order(py::handle index, int level) {
    bind::LevelCodes lc = bind::level_codes(index, py::int_(level));
    std::vector<std::uint8_t> seen(py::len(lc.labels), 0);
    py::list order;
    for (std::int64_t c : bind::view(lc.codes)) {
        if (c < 0 || seen[static_cast<std::size_t>(c)]) continue;
        seen[static_cast<std::size_t>(c)] = 1;
        order.append(c);
    }
    return lc.labels.attr("take")(order);
}

// The numbers of the level `name` of a valuation panel's (bond id, date) row index and of its
// other level.
std::pair<py::object, py::object> named_and_other_level(py::handle index, const char* name) {
    if (py::len(index.attr("names")) != 2)
        throw py::value_error("a valuation panel is indexed by (bond id, date): two index levels expected");
    py::object named = index.attr("_get_level_number")(name);
    return {named, py::int_(1 - named.cast<int>())};
}

// Whether a[a_from:] holds the same dates as b[b_from:] (both tz-naive DatetimeIndex: what
// their equals says); false for any other pair, which the caller then aligns by labels.
bool same_dates(py::handle a, std::size_t a_from, py::handle b, std::size_t b_from) {
    const py::object dates_type = pd().attr("DatetimeIndex");
    if (!py::isinstance(a, dates_type) || !py::isinstance(b, dates_type)) return false;
    if (!a.attr("tz").is_none() || !b.attr("tz").is_none()) return false;
    const bind::I64Array x(a.attr("asi8")), y(b.attr("asi8"));
    const auto vx = bind::view(x), vy = bind::view(y);
    if (a_from > vx.size() || b_from > vy.size() || vx.size() - a_from != vy.size() - b_from) return false;
    return std::equal(vx.begin() + static_cast<std::ptrdiff_t>(a_from), vx.end(),
                      vy.begin() + static_cast<std::ptrdiff_t>(b_from));
}

// Per row of a MultiIndex, the position in `target` of the row's label on `level` (-1: absent),
// as bind::level_positions gives it, the labels matched as axis_positions matches them.
bind::I64Array level_positions_on(py::handle multiindex, int level, py::handle target) {
    bind::LevelCodes lc = bind::level_codes(multiindex, py::int_(level));
    const bind::I64Array per_label = axis_positions(target, lc.labels);
    bind::I64Array out(lc.codes.size());
    const auto c = bind::view(lc.codes), p = bind::view(per_label);
    const auto o = view_mut(out);
    bind::without_gil([&] { core::compose_positions(c, p, o); });
    return out;
}

namespace {

// The labels of an object Index (or of a list, as target) as texts, where every label is a
// str (bond ids, sector names); nothing for any other axis.
std::optional<std::vector<std::string_view>> text_labels(py::handle axis, py::object& keep, bool list_too) {
    std::vector<PyObject*> cells;
    if (list_too && PyList_CheckExact(axis.ptr())) {
        keep = py::reinterpret_borrow<py::object>(axis);
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(axis.ptr()); i < n; ++i) cells.push_back(PyList_GET_ITEM(axis.ptr(), i));
    } else {
        if (!py::isinstance(axis, pd().attr("Index")) || py::isinstance(axis, pd().attr("MultiIndex")) ||
            axis.attr("dtype").attr("kind").cast<std::string>() != "O")
            return std::nullopt;
        keep = object_values(axis);
        PyObject* const* values = object_cells(keep);
        cells.assign(values, values + py::len(keep));
    }
    std::vector<std::string_view> texts(cells.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!PyUnicode_CheckExact(cells[i])) return std::nullopt;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(cells[i], &size);
        if (utf8 == nullptr) {
            PyErr_Clear();  // a text that has no UTF-8 form: left to pandas
            return std::nullopt;
        }
        texts[i] = {utf8, static_cast<std::size_t>(size)};
    }
    return texts;
}

// Positions of texts on texts without repeats; nothing where the axis repeats a text.
std::optional<bind::I64Array> text_positions(const std::vector<std::string_view>& axis,
                                             const std::vector<std::string_view>& target) {
    bind::I64Array out(static_cast<py::ssize_t>(target.size()));
    auto o = view_mut(out);
    const bool unique = bind::without_gil([&] {
        std::unordered_map<std::string_view, std::int64_t> at;
        at.reserve(axis.size());
        for (std::size_t i = 0; i < axis.size(); ++i)
            if (!at.emplace(axis[i], static_cast<std::int64_t>(i)).second) return false;
        for (std::size_t i = 0; i < target.size(); ++i) {
            const auto found = at.find(target[i]);
            o[i] = found == at.end() ? -1 : found->second;
        }
        return true;
    });
    if (!unique) return std::nullopt;
    return out;
}

}  // namespace

// Positions of `target`'s labels on `axis` (-1: absent), as bind::positions gives them. Two
// tz-naive DatetimeIndex, the axis ascending without repeats (a calendar), are matched by
// their numbers; two axes of texts, the axis without repeats, by their texts; any other pair
// goes to bind::positions.
bind::I64Array axis_positions(py::handle axis, py::handle target) {
    if (axis.is(target)) return bind::positions(axis, target);
    {
        py::object keep_axis, keep_target;
        const auto axis_texts = text_labels(axis, keep_axis, false);
        const auto target_texts = axis_texts ? text_labels(target, keep_target, true) : std::nullopt;
        if (axis_texts && target_texts) {
            if (std::optional<bind::I64Array> found = text_positions(*axis_texts, *target_texts)) return *found;
            return bind::positions(axis, target);
        }
    }
    const py::object dates_type = pd().attr("DatetimeIndex");
    const bool dates = py::isinstance(axis, dates_type) && py::isinstance(target, dates_type) &&
                       axis.attr("tz").is_none() && target.attr("tz").is_none();
    if (!dates) return bind::positions(axis, target);
    const bind::I64Array a(axis.attr("asi8")), t(target.attr("asi8"));
    const auto va = bind::view(a), vt = bind::view(t);
    bind::I64Array out(static_cast<py::ssize_t>(vt.size()));
    auto o = view_mut(out);
    const bool ascending = bind::without_gil([&] {
        for (std::size_t i = 1; i < va.size(); ++i)
            if (va[i] <= va[i - 1]) return false;
        for (std::size_t i = 0; i < vt.size(); ++i) {
            const auto at = std::lower_bound(va.begin(), va.end(), vt[i]);
            o[i] = (at != va.end() && *at == vt[i]) ? static_cast<std::int64_t>(at - va.begin()) : -1;
        }
        return true;
    });
    return ascending ? out : bind::positions(axis, target);
}

}  // namespace yieldpath_module
