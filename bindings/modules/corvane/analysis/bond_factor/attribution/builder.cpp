// CashFlowBuilder's construction: records by bond, the vendor's schedules, the loaded inputs.
#include "corvane/bind/names.hpp"
#include <pybind11/gil_safe_call_once.h>

#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- builder construction

// bond id -> the records of that bond, the bond level dropped; {} for None. The groups come in
// the order of their first row, each with its rows in table order (a group-by on the level
// without sorting); a table indexed by (order_book_id, ...) is split by one factorisation and
// one dropping of the level for all bonds.
py::dict records_by_bond(py::handle records) {
    py::dict out;
    if (records.is_none()) return out;
    py::object index = records.attr("index"_name);
    py::list names(index.attr("names"_name));
    if (py::isinstance(index, bind::pandas().attr("MultiIndex"_name)) && names.attr("count"_name)("order_book_id").cast<int>() == 1) {
        py::tuple factors = bind::pandas().attr("factorize"_name)(index.attr("get_level_values"_name)("order_book_id"), "sort"_a = false);
        bind::I64Array codes(bind::numpy().attr("asarray"_name)(factors[0], "dtype"_a = "int64"));
        py::object bonds = factors[1];
        const auto n = static_cast<std::size_t>(py::len(bonds));
        std::vector<std::vector<std::int64_t>> rows(n);
        for (py::ssize_t i = 0; i < codes.size(); ++i)
            if (codes.data()[i] >= 0) rows[static_cast<std::size_t>(codes.data()[i])].push_back(i);
        py::object rest = index.attr("droplevel"_name)("order_book_id");
        // A Series part is made from its values and index directly (taking from the Series
        // would take its whole two-level index first).
        const bool series = py::isinstance(records, bind::pandas().attr("Series"_name));
        py::object values = series ? records.attr("array"_name) : py::object();
        py::object make = bind::pandas().attr("Series"_name);
        // Float amounts whose bond's rows follow each other (the client's order): a copy of
        // the slice of amounts on the slice of dates.
        const bool floats = series && records.attr("dtype"_name).attr("kind"_name).cast<std::string>() == "f" &&
                            records.attr("dtype"_name).attr("itemsize"_name).cast<int>() == 8;
        bind::F64Array amounts = floats ? bind::float_values(records) : bind::F64Array();
        for (std::size_t k = 0; k < n; ++k) {
            const std::vector<std::int64_t>& at = rows[k];
            if (floats && at.back() - at.front() + 1 == static_cast<std::int64_t>(at.size())) {
                bind::F64Array part = bind::new_vector(at.size());
                std::copy_n(amounts.data() + at.front(), at.size(), part.mutable_data());
                py::object dates = rest[py::slice(at.front(), at.back() + 1, 1)];
                out[bonds[py::int_(k)]] = float_series(part, dates, records.attr("name"_name));
                continue;
            }
            bind::I64Array take(static_cast<py::ssize_t>(at.size()));
            std::copy(at.begin(), at.end(), take.mutable_data());
            py::object part;
            if (series) {
                part = make(values.attr("take"_name)(take), "index"_a = rest.attr("take"_name)(take), "name"_a = records.attr("name"_name),
                            "copy"_a = false);
            } else {
                part = records.attr("take"_name)(take);
                part.attr("index"_name) = rest.attr("take"_name)(take);
            }
            out[bonds[py::int_(k)]] = part;
        }
        return out;
    }
    for (py::handle item : records.attr("groupby"_name)("level"_a = "order_book_id", "sort"_a = false)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        out[pair[0]] = pair[1].attr("droplevel"_name)("order_book_id");
    }
    return out;
}

py::dict vendor_schedules(const char* operation, py::handle bond_list) {
    py::object answer = global("tivorac").attr("bond"_name).attr(operation)(bond_list);
    if (answer.is_none()) return py::dict();
    py::list names;
    names.append("order_book_id");
    names.append("date");
    answer.attr("index"_name).attr("set_names"_name)(names, "inplace"_a = true);
    return records_by_bond(column(answer, "total_payment"));
}

py::object get_initial_cash_flow(py::object bond_list) { return vendor_schedules("get_initial_cash_flow", bond_list); }
py::object get_expect_cash_flow(py::object bond_list) { return vendor_schedules("get_expected_cash_flow", bond_list); }

// The basic bonds' ids and the builder's vendor mappings; each schedule and each bond's records
// are read into native form the first time the look-up serves them.
void read_vendor_schedules(BondTables& t, py::handle initial, py::handle expected, py::handle prepayments,
                           py::handle resets) {
    py::object basic = t.in.basic.attr("index"_name);
    t.ids.resize(t.in.n);
    for (std::size_t b = 0; b < t.in.n; ++b) t.ids[b] = basic[py::int_(b)];
    t.initial_source = py::reinterpret_borrow<py::object>(initial);
    t.expected_source = py::reinterpret_borrow<py::object>(expected);
    t.prepayment_source = py::reinterpret_borrow<py::object>(prepayments);
    t.reset_source = py::reinterpret_borrow<py::object>(resets);
    t.built_prepayment.resize(t.in.n);
    t.built_reset.resize(t.in.n);
    for (std::size_t b = 0; b < t.in.n; ++b) {
        t.built_prepayment[b] = entry_or_none(prepayments, t.ids[b]);
        t.built_reset[b] = entry_or_none(resets, t.ids[b]);
    }
    t.prepayments_as_built = prepayments.attr("copy"_name)();
    t.resets_as_built = resets.attr("copy"_name)();
    t.size_entries();
}

namespace {
// builder -> its native tables (as a PendingTable), for the builders this module constructed;
// kept without keeping the builder alive.
py::object& builders_built() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::module_::import("weakref").attr("WeakKeyDictionary"_name)(); })
        .get_stored();
}
}  // namespace

std::shared_ptr<BondTables> built_tables(py::handle builder) {
    py::object held = py::none();
    try {
        held = builders_built().attr("get"_name)(builder);
    } catch (py::error_already_set& e) {  // an object that takes no weak reference: not one of ours
        if (!e.matches(PyExc_TypeError)) throw;
    }
    if (!py::isinstance<PendingTable>(held)) return nullptr;
    return py::cast<const PendingTable&>(held).tables;
}

void builder_init(py::object self, py::object bond_list, py::object basic_infos, py::object chinabond_valuation,
                  py::object trading_dates) {
    self.attr("bond_list"_name) = bond_list;
    self.attr("basic_infos"_name) = basic_infos;
    py::object pre_start = trading_dates[py::int_(0)];
    py::object end_date = trading_dates[py::int_(-1)];

    py::object bond = global("tivorac").attr("bond"_name);
    py::list groups;
    groups.append("coupon_rate");
    py::object coupon_rate_adjustments = bond.attr("get_basic_info_adjustment"_name)(bond_list, "groups"_a = groups);
    py::object prepayment_infos = bond.attr("get_prepayment_info"_name)(bond_list);
    py::object initial_cash_flows = self.attr("_get_initial_cash_flow"_name)(bond_list);
    py::object expect_cash_flows = self.attr("_get_expect_cash_flow"_name)(bond_list);
    py::object option_infos = global("collect_option_info")(bond_list);
    py::list fields;
    fields.append("time_to_maturity");
    fields.append("ytm");
    py::object valuation_long =
        bond.attr("get_valuation"_name)(bond_list, "start_date"_a = pre_start, "end_date"_a = end_date,
                                   "valuation_type"_a = "long", "source"_a = "chinabond", "fields"_a = fields);
    if (!valuation_long.is_none()) {
        valuation_long = valuation_long[valuation_long.attr("index"_name).attr("duplicated"_name)("keep"_a = "first").attr("__invert__"_name)()];
        py::object index = valuation_long.attr("index"_name);
        py::object dates = bind::pandas().attr("to_datetime"_name)(index.attr("levels"_name)[py::int_(1)]);
        valuation_long.attr("index"_name) = index.attr("set_levels"_name)(dates, "level"_a = 1);
    }

    // The per-day tables stay native; a date's pandas table is made when Python first reads it.
    auto tables = std::make_shared<BondTables>();
    // The tables and computed schedules answer from the basic information as it was given: a
    // copy, which the caller's later edits of its table do not reach.
    py::object own_basic = basic_infos.attr("copy"_name)("deep"_a = true);
    tables->in = read_day_inputs(own_basic, coupon_rate_adjustments, prepayment_infos, option_infos, initial_cash_flows,
                                 chinabond_valuation, valuation_long);
    py::object by_date = new_table_dict();
    for (py::handle date : trading_dates) {
        DayTable t = checked_day(tables->in, date);
        if (!t.valued) continue;
        PyObject* held = PyDict_GetItemWithError(by_date.ptr(), date.ptr());
        if (held == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (held != nullptr) {  // a repeated date keeps its place and its last table
            tables->tables[py::cast<const PendingTable&>(py::handle(held)).day] = std::move(t);
            continue;
        }
        py::object pending = py::cast(PendingTable{tables, tables->tables.size()});
        if (PyDict_SetItem(by_date.ptr(), date.ptr(), pending.ptr()) != 0) throw py::error_already_set();
        tables->tables.push_back(std::move(t));
    }
    py::object prepayments = records_by_bond(prepayment_infos), resets = records_by_bond(coupon_rate_adjustments);
    read_vendor_schedules(*tables, initial_cash_flows, expect_cash_flows, prepayments, resets);
    builders_built()[self] = py::cast(PendingTable{tables, 0});

    self.attr("bond_information_dict"_name) = by_date;
    self.attr("expect_cash_flows"_name) = expect_cash_flows;
    self.attr("initial_cash_flows"_name) = initial_cash_flows;
    self.attr("prepayment_infos"_name) = prepayments;
    self.attr("coupon_rate_adjustment"_name) = resets;
}

}  // namespace attribution_module
