#include "corvane/bind/names.hpp"
#include "corvane/bind/checks.hpp"

#include <cstdio>

#include "corvane/bind/values.hpp"

namespace corvane::bind {

void check_exact_type(py::handle value, const char* param, py::handle expected, bool allow_none) {
    if (allow_none && value.is_none()) return;
    if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == expected.ptr()) return;
    char message[800];
    std::snprintf(message, sizeof message, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                  param, reinterpret_cast<PyTypeObject*>(expected.ptr())->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::type_error(message);
}

void check_exact_str(py::handle value, const char* param, bool allow_none) {
    check_exact_type(value, param, reinterpret_cast<PyObject*>(&PyUnicode_Type), allow_none);
}

void check_exact_dict(py::handle value, const char* param, bool allow_none) {
    check_exact_type(value, param, reinterpret_cast<PyObject*>(&PyDict_Type), allow_none);
}

namespace {
[[noreturn]] void wrong_kind(py::handle value, const char* param, const char* expected) {
    throw py::type_error(std::string("Argument '") + param + "' must be a pandas " + expected + ", got " +
                         Py_TYPE(value.ptr())->tp_name);
}
}  // namespace

void require_series(py::handle value, const char* param) {
    if (!is_series(value)) wrong_kind(value, param, "Series");
}

void require_frame(py::handle value, const char* param) {
    if (!is_frame(value)) wrong_kind(value, param, "DataFrame");
}

namespace {
// "('date', 'order_book_id')": level names as Python writes them, in order.
std::string level_list(py::handle names) {
    std::string out = "(";
    bool first = true;
    for (py::handle name : names) {
        if (!first) out += ", ";
        out += py::repr(name).cast<std::string>();
        first = false;
    }
    return out + ")";
}
}  // namespace

void require_index_levels(py::handle table, const char* param, py::handle levels) {
    py::object names = table.attr("index"_name).attr("names"_name);
    if (names.equal(levels)) return;
    throw py::value_error(std::string("Argument '") + param + "' must be indexed by the levels " + level_list(levels) +
                          " in this order, got " + level_list(names));
}

void require_answer_frame(py::handle answer, const std::string& what) {
    if (!is_frame(answer)) throw py::value_error(what + " must be a DataFrame, got " + Py_TYPE(answer.ptr())->tp_name);
}

py::tuple unpack(py::handle value, std::size_t n) {
    py::tuple items(n);
    std::size_t got = 0;
    for (py::handle item : py::iter(value)) {
        if (got == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items[got++] = py::reinterpret_borrow<py::object>(item);
    }
    if (got < n) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(got) + ")");
    }
    return items;
}

}  // namespace corvane::bind
