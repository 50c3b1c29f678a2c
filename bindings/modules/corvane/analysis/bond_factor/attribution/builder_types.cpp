// The builder's Python-facing types: the per-date schedule answer (CashFlows), the per-date
// bond tables made on first read, and the schedule memo that keeps native and pandas forms.
#include "attribution.hpp"

namespace attribution_module {

void bind_cash_flow_map(py::module_& m) {
    py::class_<CashFlowMap>(m, "CashFlows", "Bond id -> (year schedule or None, regular flag).")
        .def("__len__", [](const CashFlowMap& self) { return self.entries.size(); })
        .def("__getitem__", [](CashFlowMap& self, py::object key) { return self.value(self.find(key)); })
        .def("__contains__", [](const CashFlowMap& self, py::object key) { return self.position.contains(key); })
        .def("__iter__", [](const CashFlowMap& self) { return self.keys.attr("__iter__")(); })
        .def("keys", [](py::object self) { return py::module_::import("collections.abc").attr("KeysView")(self); })
        .def("values", [](py::object self) { return py::module_::import("collections.abc").attr("ValuesView")(self); })
        .def("items", [](py::object self) { return py::module_::import("collections.abc").attr("ItemsView")(self); })
        .def(
            "get",
            [](CashFlowMap& self, py::object key, py::object fallback) {
                return self.position.contains(key) ? self.value(self.find(key)) : fallback;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__eq__",
             [](py::object self, py::object other) {
                 py::object mapping = py::module_::import("collections.abc").attr("Mapping");
                 if (!py::isinstance(other, mapping)) return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                 return py::object(py::dict(self).attr("__eq__")(py::dict(other)));
             })
        .def("__repr__", [](py::object self) { return "CashFlows(" + py::repr(py::dict(self)).cast<std::string>() + ")"; });
    py::module_::import("collections.abc").attr("Mapping").attr("register")(m.attr("CashFlows"));
    // A result type, not a name of the module; kept alive (and registered) for the process.
    new py::object(m.attr("CashFlows"));
    py::delattr(m, "CashFlows");
}

// The builder's per-day tables: a read-only mapping date -> table, each pandas table made on
// first access and kept.
void bind_bond_tables(py::module_& m) {
    auto abc = [](const char* name) { return py::module_::import("collections.abc").attr(name); };
    auto find = [](BondTables& self, py::handle key) -> std::optional<std::size_t> {
        py::object at = self.position.attr("get")(key);
        if (at.is_none()) return std::nullopt;
        return at.cast<std::size_t>();
    };
    py::class_<BondTables, std::shared_ptr<BondTables>>(m, "BondTables", "Trading date -> that date's bond table.")
        .def("__len__", [](const BondTables& self) { return self.tables.size(); })
        .def("__getitem__",
             [find](BondTables& self, py::object key) {
                 auto at = find(self, key);
                 if (!at) bind::raise_error(PyExc_KeyError, key);
                 return self.frame(*at);
             })
        .def("__contains__", [](const BondTables& self, py::object key) { return self.position.contains(key); })
        .def("__iter__", [](const BondTables& self) { return self.dates.attr("__iter__")(); })
        .def("keys", [abc](py::object self) { return abc("KeysView")(self); })
        .def("values", [abc](py::object self) { return abc("ValuesView")(self); })
        .def("items", [abc](py::object self) { return abc("ItemsView")(self); })
        .def(
            "get",
            [find](BondTables& self, py::object key, py::object fallback) {
                auto at = find(self, key);
                return at ? self.frame(*at) : fallback;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__eq__",
             [abc](py::object self, py::object other) {
                 if (!py::isinstance(other, abc("Mapping"))) return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                 py::dict mine(self), theirs(other);
                 if (py::len(mine) != py::len(theirs)) return py::object(py::bool_(false));
                 for (auto item : mine) {
                     if (!theirs.contains(item.first)) return py::object(py::bool_(false));
                     if (!item.second.is(theirs[item.first])) return py::object(py::bool_(false));
                 }
                 return py::object(py::bool_(true));
             })
        .def("__repr__", [](py::object self) { return "BondTables(" + py::repr(py::dict(self)).cast<std::string>() + ")"; });
    abc("Mapping").attr("register")(m.attr("BondTables"));
    new py::object(m.attr("BondTables"));
    py::delattr(m, "BondTables");
}

// The schedule memo: a dict whose computed pairs are kept in native form and made into the
// pair calc_cash_flow returns when read from Python (and kept with the entry). Clearing or
// removing an entry drops both forms.
py::object make_memo_type(py::module_& m) {
    py::class_<MemoPair>(m, "MemoPair", "A computed schedule of the memo in native form.");
    new py::object(m.attr("MemoPair"));
    py::delattr(m, "MemoPair");

    py::object builtins = py::module_::import("builtins");
    py::object dict_type = builtins.attr("dict");
    auto resolve = [](py::object value) {
        if (py::isinstance<MemoPair>(value)) return py::cast<MemoPair*>(value)->pair();
        return value;
    };
    auto method = [](py::cpp_function f) { return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr())); };
    auto plain = [dict_type, resolve](py::handle self) {
        py::dict out;
        for (py::handle key : dict_type.attr("keys")(self)) out[key] = resolve(dict_type.attr("__getitem__")(self, key));
        return out;
    };
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__doc__"] = py::str("(order_book_id, date) -> (payment-date schedule or None, regular flag).");
    ns["__getitem__"] = method(py::cpp_function([dict_type, resolve](py::object self, py::object key) {
        return resolve(dict_type.attr("__getitem__")(self, key));
    }));
    ns["get"] = method(py::cpp_function(
        [dict_type, resolve](py::object self, py::object key, py::object fallback) {
            return resolve(dict_type.attr("get")(self, key, fallback));
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    ns["pop"] = method(py::cpp_function([dict_type, resolve](py::object self, py::object key, py::args rest) {
        return resolve(dict_type.attr("pop")(self, key, *rest));
    }));
    ns["popitem"] = method(py::cpp_function([dict_type, resolve](py::object self) {
        py::tuple item = dict_type.attr("popitem")(self);
        return py::make_tuple(item[0], resolve(item[1]));
    }));
    ns["setdefault"] = method(py::cpp_function(
        [dict_type, resolve](py::object self, py::object key, py::object fallback) {
            return resolve(dict_type.attr("setdefault")(self, key, fallback));
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none()));
    // Iterating through the class (not dict's own iterator) makes dict(), update() and {**memo}
    // read the values through __getitem__.
    ns["__iter__"] = method(py::cpp_function([dict_type](py::object self) { return dict_type.attr("__iter__")(self); }));
    ns["values"] = method(py::cpp_function([](py::object self) {
        return py::module_::import("collections.abc").attr("ValuesView")(self);
    }));
    ns["items"] = method(py::cpp_function([](py::object self) {
        return py::module_::import("collections.abc").attr("ItemsView")(self);
    }));
    ns["copy"] = method(py::cpp_function([plain](py::object self) { return plain(self); }));
    ns["__repr__"] = method(py::cpp_function([plain](py::object self) { return py::repr(plain(self)); }));
    auto compare = [plain](py::object self, py::object other, const char* op) -> py::object {
        if (!py::isinstance(other, py::module_::import("collections.abc").attr("Mapping")))
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return plain(self).attr(op)(py::dict(other));
    };
    ns["__eq__"] = method(py::cpp_function([compare](py::object self, py::object other) { return compare(self, other, "__eq__"); }));
    ns["__ne__"] = method(py::cpp_function([compare](py::object self, py::object other) { return compare(self, other, "__ne__"); }));
    ns["__hash__"] = py::none();
    ns["__or__"] = method(py::cpp_function([plain](py::object self, py::object other) { return plain(self).attr("__or__")(other); }));
    ns["__ror__"] = method(py::cpp_function([plain](py::object self, py::object other) {
        if (!py::isinstance<py::dict>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        py::dict out(other);
        out.attr("update")(plain(self));
        return py::object(out);
    }));
    py::object cls = builtins.attr("type")("ScheduleMemo", py::make_tuple(dict_type), ns);
    set_memo_type(cls);
    return cls;
}

}  // namespace attribution_module
