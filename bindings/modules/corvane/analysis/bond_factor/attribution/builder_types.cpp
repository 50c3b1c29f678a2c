// The builder's Python-facing types: the per-date schedule answer (CashFlows), the dict of
// per-date bond tables made on first read, and the schedule memo that keeps native and pandas
// forms; the toolkit's mapping gives each its Python protocols.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

namespace {
py::object *table_dict_class = nullptr, *memo_class = nullptr;

bool is_pending(py::handle value) { return py::isinstance<PendingTable>(value); }
py::object pending_frame(py::handle value) { return py::cast<const PendingTable&>(value).frame(); }

// A deep copy of the dates still pending keeps them native: their tables are shared by value
// (copied once per builder's tables), with the builder fields they were read from taken from
// the same copy (`memo`), so that a copied builder reads them natively as the original does.
void copy_pending(std::vector<py::object>& values, py::dict memo) {
    py::object deepcopy = py::module_::import("copy").attr("deepcopy"_name);
    std::vector<std::pair<const BondTables*, std::shared_ptr<BondTables>>> copies;
    for (py::object& value : values) {
        const PendingTable& pending = py::cast<const PendingTable&>(value);
        auto found = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.first == pending.tables.get(); });
        if (found == copies.end()) {
            auto copy = std::make_shared<BondTables>(*pending.tables);
            copy->in.basic = deepcopy(copy->in.basic, memo);
            for (py::object* source : {&copy->initial_source, &copy->expected_source, &copy->prepayment_source,
                                       &copy->reset_source, &copy->prepayments_as_built, &copy->resets_as_built})
                *source = deepcopy(*source, memo);
            // The entries as built are the copies of the originals' (the same copies as the
            // copied mappings hold); what was read is read again from the copies.
            for (auto* built : {&copy->built_prepayment, &copy->built_reset})
                for (py::object& entry : *built) entry = deepcopy(entry, memo);
            copy->size_entries();
            found = copies.insert(copies.end(), {pending.tables.get(), copy});
        }
        value = py::cast(PendingTable{found->second, pending.day});
    }
}
}  // namespace

// The answer of get_cash_flow_at as a read-only mapping; the builder's per-day tables, a dict
// date -> table whose dates Python has not read yet hold a PendingTable, which reading puts
// the pandas table in place of (so that the user's edits of it, and tables the user assigns,
// are what the look-up reads; removing a date gives its table without keeping it).
void bind_builder_types(py::module_& m) {
    py::class_<CashFlowMap> answer(m, "CashFlows", "Bond id -> (year schedule or None, regular flag).");
    answer.def("__len__", [](const CashFlowMap& self) { return self.entries.size(); })
        .def("__getitem__",
             [](CashFlowMap& self, py::object key) {
                 if (const auto i = self.find(key)) return self.value(*i);
                 throw py::key_error(py::repr(key).cast<std::string>());
             })
        .def("__contains__", [](const CashFlowMap& self, py::object key) { return self.find(key).has_value(); })
        .def("__iter__", [](const CashFlowMap& self) { return self.keys.attr("__iter__"_name)(); });
    bind::declare_mapping(m, answer);

    py::class_<PendingTable>(m, "PendingTable", "A day's bond table not yet made.");
    new py::object(m.attr("PendingTable"_name));
    py::delattr(m, "PendingTable");
    table_dict_class = new py::object(bind::declare_mapping(m, "BondTableDict", "Trading date -> that date's bond table.",
                                                            {is_pending, pending_frame, true, copy_pending}));
}

py::object new_table_dict() { return (*table_dict_class)(); }

bool is_table_dict(py::handle mapping) { return table_dict_class != nullptr && py::type::of(mapping).is(*table_dict_class); }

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
// removing an entry drops both forms. Pickled and copied as the plain dict of its pairs, the
// dict the documentation calls it.
py::object make_memo_type(py::module_& m) {
    make_memo_pair_type(m);
    memo_class = new py::object(bind::declare_mapping(m, "ScheduleMemo",
                                                      "(order_book_id, date) -> (payment-date schedule or None, regular flag).",
                                                      {is_memo_pair, memo_pair_value, false, nullptr}));
    return *memo_class;
}

// The module's own memo keeps computed pairs in native form; a memo put in its place by a
// caller gets pandas pairs.
bool is_native_memo(py::handle memo) { return memo_class != nullptr && py::type::of(memo).is(*memo_class); }

}  // namespace attribution_module
