// Records: the plain dicts of the document store, made and read through the C API.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "corvane/bind/values.hpp"

namespace corvane::bind {

// The interned text `text`: the same object for every caller, so a dict look-up with it
// finds a key made from it by identity, without comparing characters.
py::str interned(const char* text);

// An owned reference to an object just made through the C API (null: the error set is raised).
py::object own(PyObject* made);

// Records of one layout: each a copy of a template holding the keys in order (a copy clones
// the key table instead of inserting key by key), whose values the caller then sets with
// set_value / set_number on the same key objects (each set only replaces a value).
class RecordLayout {
public:
    explicit RecordLayout(const std::vector<py::object>& keys);
    py::object make() const;  // a new record, every value None
private:
    py::dict template_;
};
void set_value(PyObject* record, PyObject* key, PyObject* value);  // record[key] = value
void set_number(PyObject* record, PyObject* key, double value);    // record[key] = float(value)

// Two texts (exact str objects) with the same characters; the same object at once.
bool same_text(PyObject* a, PyObject* b);

// mapping[key] as a new reference (the C API for a dict, the mapping protocol otherwise),
// raising KeyError(key) when it is missing.
py::object get_item(py::handle mapping, py::handle key);

// A stored number as a double: a float directly, anything else through float(value) (its
// TypeError or ValueError raised).
double stored_number(PyObject* value);

// Pauses the cyclic garbage collector while many records are made or read: records hold no
// cycles, and each collection would otherwise walk every record made so far.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
private:
    int was_enabled_;
};

// Per-column values gathered record by record: column j is a run of `rows` doubles, and a
// column first met late is added with every earlier row set to its fill value. The frame is
// made from the buffer without copying it (the DataFrame's block is the columns-by-rows array).
class ColumnBuffer {
public:
    explicit ColumnBuffer(std::size_t rows) : rows_(rows) {}
    std::size_t add_column(double fill);  // its column number
    double* column(std::size_t j) { return data_.data() + j * rows_; }
    std::size_t columns() const { return columns_; }
    py::object frame(py::handle index, py::handle columns);  // hands the buffer over
private:
    std::size_t rows_, columns_ = 0;
    std::vector<double> data_;
};

}  // namespace corvane::bind
