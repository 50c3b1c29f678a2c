/*
 * Helpers for building many dict records and column-wise frames through the C API, turning its
 * null or nonzero returns into C++ exceptions.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/records.hpp"

#include <cstring>
#include <utility>

#include "corvane/bind/blocks.hpp"
#include "corvane/bind/errors.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

py::str interned(const char* text) { return py::reinterpret_borrow<py::str>(own(PyUnicode_InternFromString(text))); }

// Takes over a new reference; never pass a borrowed one, which would be released once too often.
py::object own(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Setting every key to None fixes the key order once; later set_value calls on a copy replace
// values without moving keys.
RecordLayout::RecordLayout(const std::vector<py::object>& keys) {
    for (const py::object& key : keys) set_value(template_.ptr(), key.ptr(), Py_None);
}

py::object RecordLayout::make() const { return own(PyDict_Copy(template_.ptr())); }

void set_value(PyObject* record, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(record, key, value) != 0) throw py::error_already_set();
}

void set_number(PyObject* record, PyObject* key, double value) {
    py::object number = own(PyFloat_FromDouble(value));
    set_value(record, key, number.ptr());
}

// Both must be str. Kind is the bytes per character, so the comparison covers n * kind bytes.
bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

py::object get_item(py::handle mapping, py::handle key) {
    // Exact dicts only, because a subclass may have its own __getitem__.
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr()))
            return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_error(PyExc_KeyError, key);
    }
    return own(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

double stored_number(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double number = PyFloat_AsDouble(value);
    // -1.0 is also a valid number, so only a pending Python error makes it a failure.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

std::size_t ColumnBuffer::add_column(double fill) {
    // Columns lie one after another: with 3 rows, column 1 takes elements 3 to 5. Growing may move
    // the data, so do not keep pointers across calls.
    data_.resize(data_.size() + rows_, fill);
    return columns_++;
}

py::object ColumnBuffer::frame(py::handle index, py::handle columns) {
    if (data_.empty()) return make_frame(new_matrix(rows_, columns_), index, columns);
    F64Array by_column = adopt_vector(std::move(data_), columns_, rows_);
    // The data has been moved out, so the column count starts again with it.
    columns_ = 0;
    // DataFrame(values.T) keeps the columns-by-rows array as its block: no copy.
    return pandas().attr("DataFrame"_name)(by_column.attr("T"_name), "index"_a = index, "columns"_a = columns, "copy"_a = false);
}

}  // namespace corvane::bind
