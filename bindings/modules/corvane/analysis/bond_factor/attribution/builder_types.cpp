// The builder's Python-facing types: the per-date schedule answer (CashFlows), the dict of
// per-date bond tables made on first read, and the schedule memo that keeps native and pandas forms.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

void bind_cash_flow_map(py::module_& m) {
    py::class_<CashFlowMap>(m, "CashFlows", "Bond id -> (year schedule or None, regular flag).")
        .def("__len__", [](const CashFlowMap& self) { return self.entries.size(); })
        .def("__getitem__", [](CashFlowMap& self, py::object key) { return self.value(self.find(key)); })
        .def("__contains__", [](const CashFlowMap& self, py::object key) { return self.contains(key); })
        .def("__iter__", [](const CashFlowMap& self) { return self.keys.attr("__iter__"_name)(); })
        .def("keys", [](py::object self) { return py::module_::import("collections.abc").attr("KeysView"_name)(self); })
        .def("values", [](py::object self) { return py::module_::import("collections.abc").attr("ValuesView"_name)(self); })
        .def("items", [](py::object self) { return py::module_::import("collections.abc").attr("ItemsView"_name)(self); })
        .def(
            "get",
            [](CashFlowMap& self, py::object key, py::object fallback) {
                return self.contains(key) ? self.value(self.find(key)) : fallback;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__eq__",
             [](py::object self, py::object other) {
                 py::object mapping = py::module_::import("collections.abc").attr("Mapping"_name);
                 if (!py::isinstance(other, mapping)) return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                 return py::object(py::dict(self).attr("__eq__"_name)(py::dict(other)));
             })
        .def("__repr__", [](py::object self) { return "CashFlows(" + py::repr(py::dict(self)).cast<std::string>() + ")"; })
        // Pickled and copied as the plain dict of its pairs.
        .def("__reduce__", [](py::object self) {
            return py::make_tuple(py::module_::import("builtins").attr("dict"_name), py::make_tuple(py::dict(self)));
        });
    py::module_::import("collections.abc").attr("Mapping"_name).attr("register"_name)(m.attr("CashFlows"_name));
    // A result type, not a name of the module; kept alive (and registered) for the process.
    new py::object(m.attr("CashFlows"_name));
    py::delattr(m, "CashFlows");
}

// The builder's per-day tables: a dict date -> table. A date whose table Python has not read
// yet holds a PendingTable; reading it (by key, get, setdefault, values, items, or through any
// copy or merge, which read by key) puts the pandas table in its place, so that the user's
// edits of it, and tables the user assigns, are what the look-up reads. Removing a date gives
// its table without keeping it. Comparing, printing and pickling see the tables.
namespace {
py::object* table_dict_class = nullptr;

bool is_pending(py::handle value) { return py::isinstance<PendingTable>(value); }

// The stored value of `key` with a pending table made into its pandas table (and kept). Making
// the table calls into pandas, which may let another thread read the same date: the table
// kept is the one stored first, and every reader gets that one.
py::object made_item(py::handle self, py::handle key, PyObject* stored) {
    py::object value = py::reinterpret_borrow<py::object>(stored);
    if (!is_pending(value)) return value;
    py::object frame = py::cast<const PendingTable&>(value).frame();
    PyObject* now = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (now == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (now != value.ptr()) {
        // Another reader kept its table first (or the date was replaced or removed meanwhile).
        if (now != nullptr && !is_pending(py::handle(now))) return py::reinterpret_borrow<py::object>(now);
        if (now == nullptr) return frame;
    }
    if (PyDict_SetItem(self.ptr(), key.ptr(), frame.ptr()) != 0) throw py::error_already_set();
    return frame;
}

// Every pending table of the dict made and kept.
void make_all(py::handle self) {
    std::vector<py::object> keys;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(self.ptr(), &at, &key, &value))
        if (is_pending(value)) keys.push_back(py::reinterpret_borrow<py::object>(key));
    for (const py::object& k : keys) table_dict_item(self, k);
}

// A plain dict of the same tables: the kept ones, and new ones for the dates still pending
// (made for this reader only; the dict keeps its native entries).
py::dict snapshot(py::handle self) {
    py::dict out;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(self.ptr(), &at, &key, &value)) {
        py::handle v(value);
        out[py::handle(key)] = is_pending(v) ? py::cast<const PendingTable&>(v).frame() : py::reinterpret_borrow<py::object>(v);
    }
    return out;
}

// A deep copy that keeps the dates still pending native: their tables are shared by value
// (copied once per builder's tables), with the builder fields they were read from taken from
// the same copy (`memo`), so that a copied builder reads them natively as the original does.
py::object deep_copy(py::handle self, py::dict memo) {
    py::object deepcopy = py::module_::import("copy").attr("deepcopy"_name);
    py::object out = new_table_dict();
    memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = out;
    std::vector<std::pair<py::object, py::object>> items;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(self.ptr(), &at, &key, &value))
        items.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    std::vector<std::pair<const BondTables*, std::shared_ptr<BondTables>>> copies;
    for (auto& [k, v] : items) {
        py::object copied_value;
        if (is_pending(v)) {
            const PendingTable& pending = py::cast<const PendingTable&>(v);
            auto found = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.first == pending.tables.get(); });
            if (found == copies.end()) {
                auto copy = std::make_shared<BondTables>(*pending.tables);
                copy->in.basic = deepcopy(copy->in.basic, memo);
                for (py::object* source : {&copy->initial_source, &copy->expected_source, &copy->prepayment_source, &copy->reset_source})
                    *source = deepcopy(*source, memo);
                // The entries as built are the copies of the originals' (the same copies as the
                // copied mappings hold); what was read is read again from the copies.
                for (auto* built : {&copy->built_prepayment, &copy->built_reset})
                    for (py::object& entry : *built) entry = deepcopy(entry, memo);
                copy->size_entries();
                found = copies.insert(copies.end(), {pending.tables.get(), copy});
            }
            copied_value = py::cast(PendingTable{found->second, pending.day});
        } else {
            copied_value = deepcopy(v, memo);
        }
        py::object copied_key = deepcopy(k, memo);
        if (PyDict_SetItem(out.ptr(), copied_key.ptr(), copied_value.ptr()) != 0) throw py::error_already_set();
    }
    return out;
}

py::object given(py::object value) {
    return is_pending(value) ? py::cast<const PendingTable&>(value).frame() : value;
}
}  // namespace

py::object new_table_dict() { return (*table_dict_class)(); }

bool is_table_dict(py::handle mapping) { return table_dict_class != nullptr && py::type::of(mapping).is(*table_dict_class); }

py::object table_dict_item(py::handle mapping, py::handle key) {
    PyObject* stored = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (stored == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        bind::raise_error(PyExc_KeyError, key);
    }
    return made_item(mapping, key, stored);
}

void bind_table_dict(py::module_& m) {
    py::class_<PendingTable>(m, "PendingTable", "A day's bond table not yet made.");
    new py::object(m.attr("PendingTable"_name));
    py::delattr(m, "PendingTable");

    py::object builtins = py::module_::import("builtins");
    py::object dict_type = builtins.attr("dict"_name);
    auto method = [](py::cpp_function f) { return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr())); };
    py::dict ns;
    ns["__module__"] = m.attr("__name__"_name);
    ns["__doc__"] = py::str("Trading date -> that date's bond table.");
    ns["__getitem__"] = method(py::cpp_function([](py::object self, py::object key) { return table_dict_item(self, key); }));
    ns["get"] = method(py::cpp_function(
        [](py::object self, py::object key, py::object fallback) {
            PyObject* stored = PyDict_GetItemWithError(self.ptr(), key.ptr());
            if (stored == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return fallback;
            }
            return made_item(self, key, stored);
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    ns["setdefault"] = method(py::cpp_function(
        [dict_type](py::object self, py::object key, py::object fallback) {
            PyObject* stored = PyDict_GetItemWithError(self.ptr(), key.ptr());
            if (stored == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return py::object(dict_type.attr("setdefault"_name)(self, key, fallback));
            }
            return made_item(self, key, stored);
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    ns["pop"] = method(py::cpp_function([dict_type](py::object self, py::object key, py::args rest) {
        return given(dict_type.attr("pop"_name)(self, key, *rest));
    }));
    ns["popitem"] = method(py::cpp_function([dict_type](py::object self) {
        py::tuple item = dict_type.attr("popitem"_name)(self);
        return py::make_tuple(item[0], given(item[1]));
    }));
    // Iterating through the class (not dict's own iterator) makes dict(), copy(), update(),
    // | and {**tables} read the values through __getitem__.
    ns["__iter__"] = method(py::cpp_function([dict_type](py::object self) { return dict_type.attr("__iter__"_name)(self); }));
    ns["values"] = method(py::cpp_function([dict_type](py::object self) {
        make_all(self);
        return dict_type.attr("values"_name)(self);
    }));
    ns["items"] = method(py::cpp_function([dict_type](py::object self) {
        make_all(self);
        return dict_type.attr("items"_name)(self);
    }));
    // Compared as dicts of tables: two tables compared by value raise as pandas does.
    auto compare = [dict_type](py::object self, py::object other, const char* op) -> py::object {
        if (PyDict_Check(other.ptr())) {
            make_all(self);
            if (is_table_dict(other)) make_all(other);
        }
        return dict_type.attr(op)(self, other);
    };
    ns["__eq__"] = method(py::cpp_function([compare](py::object self, py::object other) { return compare(self, other, "__eq__"); }));
    ns["__ne__"] = method(py::cpp_function([compare](py::object self, py::object other) { return compare(self, other, "__ne__"); }));
    ns["__hash__"] = py::none();
    ns["__repr__"] = method(py::cpp_function([](py::object self) { return py::repr(snapshot(self)); }));
    // Pickled as the plain dict of its tables.
    ns["__reduce_ex__"] = method(py::cpp_function([dict_type](py::object self, py::object /*protocol*/) {
        return py::make_tuple(dict_type, py::make_tuple(snapshot(self)));
    }));
    // A shallow copy shares the tables themselves, so every table is made first.
    ns["__copy__"] = method(py::cpp_function([](py::object self) {
        make_all(self);
        py::object out = new_table_dict();
        if (PyDict_Update(out.ptr(), self.ptr()) != 0) throw py::error_already_set();
        return out;
    }));
    ns["__deepcopy__"] = method(py::cpp_function([](py::object self, py::dict memo) { return deep_copy(self, memo); }));
    table_dict_class = new py::object(builtins.attr("type"_name)("BondTableDict", py::make_tuple(dict_type), ns));
}

// ---------------------------------------------------------------- the memo's native pairs
//
// A computed pair of the memo is one small object: its flag, the pandas pair once made, and
// its payment dates then its amounts inline (one 8-byte slot each), so that storing a computed
// schedule costs one allocation and serving it none. A pair made for a schedule equal to one
// computed before holds no payments of its own: it reads those of the earlier pair.
namespace {
struct MemoPairObject {
    PyObject_VAR_HEAD  // ob_size: the number of payments held inline
    PyObject* made;    // the pandas pair, once asked for
    PyObject* source;  // the pair whose payments this one reads, or null (its own)
    bool regular;
    alignas(8) std::int64_t slots[1];  // dates, then amounts (2 * ob_size slots)
};
static_assert(sizeof(Day) == 8 && sizeof(double) == 8);
static_assert(offsetof(MemoPairObject, slots) % 8 == 0);

PyTypeObject* memo_pair_type = nullptr;

void memo_pair_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(reinterpret_cast<MemoPairObject*>(self)->made);
    Py_CLEAR(reinterpret_cast<MemoPairObject*>(self)->source);
    type->tp_free(self);
    Py_DECREF(type);
}

Day* dates_of(MemoPairObject* p) { return reinterpret_cast<Day*>(p->slots); }
double* amounts_of(MemoPairObject* p) { return reinterpret_cast<double*>(p->slots + Py_SIZE(p)); }

void make_memo_pair_type(py::module_& m) {
    static std::string name = m.attr("__name__"_name).cast<std::string>() + ".MemoPair";
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(memo_pair_dealloc)},
                                  {Py_tp_doc, const_cast<char*>("A computed schedule of the memo in native form.")},
                                  {0, nullptr}};
    // Two slots per payment, past the one the struct declares.
    static PyType_Spec type_shape = {name.c_str(), static_cast<int>(offsetof(MemoPairObject, slots)), 2 * 8,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* type = PyType_FromSpec(&type_shape);
    if (type == nullptr) throw py::error_already_set();
    memo_pair_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
}
}  // namespace

bool is_memo_pair(py::handle value) { return memo_pair_type != nullptr && Py_IS_TYPE(value.ptr(), memo_pair_type); }

MemoView memo_pair_view(py::handle value) {
    auto* p = reinterpret_cast<MemoPairObject*>(value.ptr());
    if (p->source != nullptr) p = reinterpret_cast<MemoPairObject*>(p->source);
    const auto n = static_cast<std::size_t>(Py_SIZE(p));
    return {{dates_of(p), n}, {amounts_of(p), n}, p->regular};
}

py::object new_memo_pair(bool regular, std::span<const Day> dates, std::span<const double> amounts) {
    const auto n = static_cast<Py_ssize_t>(regular ? dates.size() : 0);
    auto* p = PyObject_NewVar(MemoPairObject, memo_pair_type, n);
    if (p == nullptr) throw py::error_already_set();
    p->made = nullptr;
    p->source = nullptr;
    p->regular = regular;
    if (n > 0) {
        std::copy(dates.begin(), dates.end(), dates_of(p));
        std::copy(amounts.begin(), amounts.end(), amounts_of(p));
    }
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(p));
}

py::object share_memo_pair(py::handle pair) {
    auto* from = reinterpret_cast<MemoPairObject*>(pair.ptr());
    PyObject* source = from->source != nullptr ? from->source : pair.ptr();  // never a chain
    auto* p = PyObject_NewVar(MemoPairObject, memo_pair_type, 0);
    if (p == nullptr) throw py::error_already_set();
    p->made = nullptr;
    p->source = Py_NewRef(source);
    p->regular = from->regular;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(p));
}

py::object memo_pair_value(py::handle value) {
    auto* p = reinterpret_cast<MemoPairObject*>(value.ptr());
    if (p->made == nullptr) {
        const MemoView v = memo_pair_view(value);
        py::object schedule = py::none();
        if (v.regular) {
            const std::vector<Day> dates(v.dates.begin(), v.dates.end());
            const std::vector<double> amounts(v.amounts.begin(), v.amounts.end());
            schedule = payment_series(dates, amounts);
        }
        // Making the Series may let another thread make this pair too: the first one made stays.
        if (p->made == nullptr) p->made = py::make_tuple(schedule, v.regular).release().ptr();
    }
    return py::reinterpret_borrow<py::object>(p->made);
}

// The schedule memo: a dict whose computed pairs are kept in native form and made into the
// pair calc_cash_flow returns when read from Python (and kept with the entry). Clearing or
// removing an entry drops both forms.
py::object make_memo_type(py::module_& m) {
    make_memo_pair_type(m);

    py::object builtins = py::module_::import("builtins");
    py::object dict_type = builtins.attr("dict"_name);
    auto resolve = [](py::object value) {
        if (is_memo_pair(value)) return memo_pair_value(value);
        return value;
    };
    auto method = [](py::cpp_function f) { return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr())); };
    auto plain = [dict_type, resolve](py::handle self) {
        py::dict out;
        for (py::handle key : dict_type.attr("keys"_name)(self)) out[key] = resolve(dict_type.attr("__getitem__"_name)(self, key));
        return out;
    };
    py::dict ns;
    ns["__module__"] = m.attr("__name__"_name);
    ns["__doc__"] = py::str("(order_book_id, date) -> (payment-date schedule or None, regular flag).");
    ns["__getitem__"] = method(py::cpp_function([dict_type, resolve](py::object self, py::object key) {
        return resolve(dict_type.attr("__getitem__"_name)(self, key));
    }));
    ns["get"] = method(py::cpp_function(
        [dict_type, resolve](py::object self, py::object key, py::object fallback) {
            return resolve(dict_type.attr("get"_name)(self, key, fallback));
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    ns["pop"] = method(py::cpp_function([dict_type, resolve](py::object self, py::object key, py::args rest) {
        return resolve(dict_type.attr("pop"_name)(self, key, *rest));
    }));
    ns["popitem"] = method(py::cpp_function([dict_type, resolve](py::object self) {
        py::tuple item = dict_type.attr("popitem"_name)(self);
        return py::make_tuple(item[0], resolve(item[1]));
    }));
    ns["setdefault"] = method(py::cpp_function(
        [dict_type, resolve](py::object self, py::object key, py::object fallback) {
            return resolve(dict_type.attr("setdefault"_name)(self, key, fallback));
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    // Iterating through the class (not dict's own iterator) makes dict(), update() and {**memo}
    // read the values through __getitem__.
    ns["__iter__"] = method(py::cpp_function([dict_type](py::object self) { return dict_type.attr("__iter__"_name)(self); }));
    ns["values"] = method(py::cpp_function([](py::object self) {
        return py::module_::import("collections.abc").attr("ValuesView"_name)(self);
    }));
    ns["items"] = method(py::cpp_function([](py::object self) {
        return py::module_::import("collections.abc").attr("ItemsView"_name)(self);
    }));
    ns["copy"] = method(py::cpp_function([plain](py::object self) { return plain(self); }));
    ns["__repr__"] = method(py::cpp_function([plain](py::object self) { return py::repr(plain(self)); }));
    auto compare = [plain](py::object self, py::object other, const char* op) -> py::object {
        if (!py::isinstance(other, py::module_::import("collections.abc").attr("Mapping"_name)))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return plain(self).attr(op)(py::dict(other));
    };
    ns["__eq__"] = method(py::cpp_function([compare](py::object self, py::object other) { return compare(self, other, "__eq__"); }));
    ns["__ne__"] = method(py::cpp_function([compare](py::object self, py::object other) { return compare(self, other, "__ne__"); }));
    ns["__hash__"] = py::none();
    ns["__or__"] = method(py::cpp_function([plain](py::object self, py::object other) { return plain(self).attr("__or__"_name)(other); }));
    ns["__ror__"] = method(py::cpp_function([plain](py::object self, py::object other) {
        if (!py::isinstance<py::dict>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        py::dict out(other);
        out.attr("update"_name)(plain(self));
        return py::object(out);
    }));
    // Pickled and copied as the plain dict of its pairs, the dict the documentation calls it.
    ns["__reduce_ex__"] = method(py::cpp_function([dict_type, plain](py::object self, py::object /*protocol*/) {
        return py::make_tuple(dict_type, py::make_tuple(plain(self)));
    }));
    py::object cls = builtins.attr("type"_name)("ScheduleMemo", py::make_tuple(dict_type), ns);
    set_memo_type(cls);
    return cls;
}

}  // namespace attribution_module
