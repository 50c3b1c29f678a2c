// Small helpers: dates, grids of values, object columns, label codes and index levels.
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
        return index_type(dates.attr("to_numpy")());
    if (PyList_Check(dates.ptr())) {
        const auto* timestamp_type = reinterpret_cast<PyTypeObject*>(pandas.attr("Timestamp").ptr());
        const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr()));
        bind::I64Array nanos(static_cast<py::ssize_t>(n));
        bool plain = true;
        for (std::size_t i = 0; i < n && plain; ++i) {
            py::handle d = PyList_GET_ITEM(dates.ptr(), static_cast<Py_ssize_t>(i));
            plain = Py_TYPE(d.ptr()) == timestamp_type && d.attr("tz").is_none();
            if (plain) nanos.mutable_data()[i] = d.attr("value").cast<std::int64_t>();
        }
        if (plain) return index_type(nanos.attr("view")("datetime64[ns]"));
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

// A column's values as float64 (missing values as NaN), read in place where they are float64.
bind::F64Array column_values(py::handle frame, const char* name) { return bind::float_values(frame[py::str(name)]); }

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

}  // namespace yieldpath_module
