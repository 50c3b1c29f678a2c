// Python's mapping protocols, written once, for a module's mappings that hold some values in a
// native form (stand-ins) and make a value's Python form when it is read: by key, get,
// setdefault, pop, popitem, values, items, and by dict(), copy(), update(), | and {**m}, which
// read through the class's own iterator and item. Comparing (with any Mapping; with anything
// else NotImplemented), printing and pickling see the made values; such a mapping pickles as
// the plain dict of them and is never hashable.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

namespace corvane::bind {

namespace py = pybind11;

// The stand-ins of a dict: which stored values are stand-ins, and the value each stands for
// (making it may call into pandas, which may let another thread run).
struct StandIns {
    bool (*is)(py::handle value);
    py::object (*make)(py::handle stand_in);
    // Kept: a stand-in once read is replaced in the dict by its made value (the value stored
    // first where threads race, which every reader gets; a value handed out stays as it is);
    // values() and items() are dict's own views, made whole first; copy.copy gives the class
    // again, every value made, and copy.deepcopy the class again with its stand-ins copied by
    // `copy` (given them all at once, it puts a copy in place of each; the memo is
    // copy.deepcopy's). Not kept: the stand-in stays stored and keeps its made value itself,
    // and every copy is the plain dict.
    bool kept;
    std::function<void(std::vector<py::object>& stand_ins, py::dict memo)> copy;
};

// A subclass of dict, named `name` in module `m`, that stores plain values and stand-ins.
py::object declare_mapping(py::handle m, const char* name, const char* doc, StandIns stand_ins);

// The module's own (pybind11) class `native`, which gives __len__, __iter__, __contains__ and
// __getitem__ over its native entries, as a read-only mapping: registered as a
// collections.abc.Mapping, printed as "Name({...})" and kept out of the module's names.
void declare_mapping(py::handle m, py::object native);

// The value a dict stores under `key` (a stand-in as it is: no method of a subclass is called),
// None when it has none.
py::object stored_value(py::handle dict, py::handle key);

}  // namespace corvane::bind
