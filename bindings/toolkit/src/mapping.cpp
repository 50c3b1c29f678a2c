#include "corvane/bind/mapping.hpp"

#include <memory>
#include <string>
#include <utility>

#include "corvane/bind/errors.hpp"
#include "corvane/bind/names.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

namespace {

// A mapping's declaration: the dict's stand-ins, or none (`is` null) for a native class.
using Spec = std::shared_ptr<const StandIns>;

py::object method(const py::cpp_function& f) { return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr())); }
py::object dict_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type)); }
py::object abc(py::handle name) { return py::module_::import("collections.abc").attr(name); }

// The dict's stored value under `key`, null when it has none.
py::object stored(py::handle self, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// The stored (key, value) pairs, taken whole before any value is made (which may let another
// thread edit the dict).
std::vector<std::pair<py::object, py::object>> stored_items(py::handle self) {
    std::vector<std::pair<py::object, py::object>> items;
    for (py::handle item : py::reinterpret_steal<py::list>(PyDict_Items(self.ptr())))
        items.emplace_back(item[py::int_(0)], item[py::int_(1)]);
    return items;
}

// The value read for `key`, whose stored value is `value`. A kept stand-in's made value takes
// its place, unless another reader stored a value first (that one is given) or the key was
// removed meanwhile.
py::object read(const StandIns& s, py::handle self, py::handle key, py::object value) {
    if (!s.is(value)) return value;
    py::object made = s.make(value);
    if (!s.kept) return made;
    py::object now = stored(self, key);
    if (!now.is(value) && (!now || !s.is(now))) return now ? now : made;
    if (PyDict_SetItem(self.ptr(), key.ptr(), made.ptr()) != 0) throw py::error_already_set();
    return made;
}

// Every stand-in of a kept dict made and kept.
void make_all(const StandIns& s, py::handle self) {
    for (auto& [key, value] : stored_items(self)) {
        if (!s.is(value)) continue;
        if (py::object now = stored(self, key)) read(s, self, key, now);
    }
}

// A plain dict of the made values (a dict's stand-ins made for this reader only).
py::dict snapshot(const StandIns& s, py::handle self) {
    if (s.is == nullptr) return py::dict(py::reinterpret_borrow<py::object>(self));
    py::dict out;
    for (auto& [key, value] : stored_items(self)) out[key] = s.is(value) ? s.make(value) : value;
    return out;
}

// The protocols both kinds share: collections.abc.Mapping's own where they read through the
// class's item and views.
py::dict shared(const Spec& s) {
    py::dict ns;
    py::object mapping = abc("Mapping"_name);
    for (py::handle name : {"__eq__"_name, "values"_name, "items"_name}) ns[name] = mapping.attr(name);
    // (dict's own != would compare the stored values)
    ns["__ne__"] = method(py::cpp_function([](py::object self, py::object other) -> py::object {
        py::object equal = self.attr("__eq__"_name)(other);
        return equal.is(py::handle(Py_NotImplemented)) ? equal : py::bool_(!truth(equal));
    }));
    ns["__hash__"] = py::none();
    ns["__repr__"] = method(py::cpp_function([s](py::object self) {
        py::str text = py::repr(snapshot(*s, self));
        if (s->is != nullptr) return text;
        return py::str(py::type::of(self).attr("__name__"_name).cast<std::string>() + "(" + text.cast<std::string>() + ")");
    }));
    // Pickled (and, unless kept, copied) as the plain dict of its values.
    ns["__reduce_ex__"] = method(py::cpp_function([s](py::object self, py::object /*protocol*/) {
        return py::make_tuple(dict_type(), py::make_tuple(snapshot(*s, self)));
    }));
    return ns;
}

// The reads of a dict of stand-ins, and a kept one's views and copies.
void add_dict_reads(const Spec& s, py::dict ns) {
    py::object dict = dict_type();
    auto reader = [s](bool absent_raises) {
        return [s, absent_raises](py::object self, py::object key, py::object fallback) {
            py::object value = stored(self, key);
            if (!value && absent_raises) raise_error(PyExc_KeyError, key);
            return value ? read(*s, self, key, value) : fallback;
        };
    };
    ns["__getitem__"] = method(py::cpp_function([get = reader(true)](py::object self, py::object key) { return get(self, key, {}); }));
    ns["get"] = method(py::cpp_function(reader(false), py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    ns["setdefault"] = method(py::cpp_function(
        [s, dict](py::object self, py::object key, py::object fallback) {
            py::object value = stored(self, key);
            return value ? read(*s, self, key, value) : py::object(dict.attr("setdefault"_name)(self, key, fallback));
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    // A value removed is given made, and kept by no one.
    auto given = [s](py::object value) { return s->is(value) ? s->make(value) : value; };
    ns["pop"] = method(py::cpp_function([dict, given](py::object self, py::object key, py::args rest) {
        return given(dict.attr("pop"_name)(self, key, *rest));
    }));
    ns["popitem"] = method(py::cpp_function([dict, given](py::object self) {
        py::tuple item = dict.attr("popitem"_name)(self);
        return py::make_tuple(item[0], given(item[1]));
    }));
    // Iterating through the class (not dict's own iterator) makes dict(), copy(), update(), |
    // and {**m} read the values through __getitem__.
    ns["__iter__"] = method(py::cpp_function([dict](py::object self) { return dict.attr("__iter__"_name)(self); }));
    if (!s->kept) return;
    for (py::handle name : {"values"_name, "items"_name}) {
        ns[name] = method(py::cpp_function([s, dict, name](py::object self) {
            make_all(*s, self);
            return dict.attr(name)(self);
        }));
    }
    // A shallow copy shares the values themselves, so every one is made first.
    ns["__copy__"] = method(py::cpp_function([s](py::object self) {
        make_all(*s, self);
        py::object out = py::type::of(self)();
        if (PyDict_Update(out.ptr(), self.ptr()) != 0) throw py::error_already_set();
        return out;
    }));
    ns["__deepcopy__"] = method(py::cpp_function([s](py::object self, py::dict memo) {
        py::object deepcopy = py::module_::import("copy").attr("deepcopy"_name), out = py::type::of(self)();
        memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = out;
        const auto items = stored_items(self);
        std::vector<py::object> stand_ins;
        for (const auto& item : items)
            if (s->is(item.second)) stand_ins.push_back(item.second);
        s->copy(stand_ins, memo);
        auto copied = stand_ins.begin();
        for (const auto& [key, value] : items) {
            py::object v = s->is(value) ? *copied++ : deepcopy(value, memo);
            if (PyDict_SetItem(out.ptr(), deepcopy(key, memo).ptr(), v.ptr()) != 0) throw py::error_already_set();
        }
        return out;
    }));
}

}  // namespace

py::object declare_mapping(py::handle m, const char* name, const char* doc, StandIns stand_ins) {
    const Spec s = std::make_shared<const StandIns>(std::move(stand_ins));
    py::dict ns = shared(s);
    add_dict_reads(s, ns);
    ns["__module__"] = m.attr("__name__"_name);
    ns["__doc__"] = py::str(doc);
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(name, py::make_tuple(dict_type()), ns);
}

void declare_mapping(py::handle m, py::object native) {
    py::dict ns = shared(std::make_shared<const StandIns>());
    for (py::handle name : {"get"_name, "keys"_name}) ns[name] = abc("Mapping"_name).attr(name);
    for (auto item : ns) py::setattr(native, item.first, item.second);
    abc("Mapping"_name).attr("register"_name)(native);
    // A result type, not a name of the module: kept for the process.
    native.inc_ref();
    if (py::hasattr(m, native.attr("__name__"_name))) py::delattr(m, native.attr("__name__"_name));
}

py::object stored_value(py::handle dict, py::handle key) {
    py::object value = stored(dict, key);
    return value ? value : py::none();
}

}  // namespace corvane::bind
