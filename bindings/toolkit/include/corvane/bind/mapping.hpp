// Python's mapping protocols, written once, for a module's mappings that hold some of their
// values in a native form (stand-ins) and make each value's Python form when it is read.
//
// Such a mapping's values are read by key, get, setdefault, pop, popitem, values, items, and by
// dict(), copy(), update(), | and {**m}, which read through the class's own iterator and item;
// reading a stand-in gives its made value. Comparing (with any Mapping; with anything else
// NotImplemented), printing and pickling see the made values; it pickles as the plain dict of
// them and is never hashable.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace corvane::bind {

namespace py = pybind11;

// The stand-ins of a dict and what reading them does.
struct StandIns {
    // Whether a stored value is a stand-in, and the value it stands for. Making a value may
    // call into pandas, which may let another thread run.
    bool (*is)(py::handle value);
    py::object (*make)(py::handle stand_in);
    // Kept: a stand-in once read is replaced in the dict by its made value, the value stored
    // first where threads race (every reader gets that one), and a value once handed out stays
    // as it is; values() and items() are dict's own views, made whole first; copy.copy gives
    // the class again, every value made, and copy.deepcopy the class again with its stand-ins
    // copied by `copy` (given them all at once, it puts a copy in place of each; the memo is
    // copy.deepcopy's). Not kept: the stand-in stays stored and keeps its made value itself,
    // and every copy is the plain dict.
    bool kept;
    std::function<void(std::vector<py::object>& stand_ins, py::dict memo)> copy;
};

// A subclass of dict named `name` in module `m`, whose stored values are plain values and
// stand-ins.
py::object declare_mapping(py::handle m, const char* name, const char* doc, StandIns stand_ins);

// The module's own (pybind11) class `native` as a read-only mapping whose every entry is
// native: the class gives __len__, __iter__, __contains__ and __getitem__; it is registered as
// a collections.abc.Mapping, prints as "Name({...})" and is kept out of the module's names.
void declare_mapping(py::handle m, py::object native);

}  // namespace corvane::bind
