// corvane.analysis.bond_factor.convertible: one trading day's holding return of convertible
// bonds, split into the part the underlying stock explains and the premium part.
//
// The data client is bound as the module attribute `tivorac` when the module loads and is
// looked up there on every call. Pandas finds labels (days, bond and stock columns); the
// core reads the closes at those positions and computes the conversion prices in force, the
// ratios and the returns in one call.
#include <cmath>
#include <string>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/convertible.hpp"

namespace convertible_module {

using bind::global;

constexpr const char* kTermColumns[] = {"holding_return", "premium_return", "underlying_return"};

// ---------------------------------------------------------------- instrument records

// The record attributes the call reads, one entry per record in the client's order; a
// record without an attribute holds None there. `seen` tells whether any record has it.
struct RecordColumn {
    explicit RecordColumn(const char* n) : name(n) {}
    const char* name;
    py::list values;
    bool seen = false;
};

struct Instruments {
    RecordColumn order_book_id{"order_book_id"}, stock_code{"stock_code"}, par_value{"par_value"},
        listed_date{"listed_date"};
    py::object ids;  // pandas Index "order_book_id"
};

// A column that no record carries: the error of selecting a table column it lacks.
const py::list& column(const RecordColumn& c) {
    if (!c.seen) throw py::key_error(c.name);
    return c.values;
}

// The attribute `key` of a record's attribute mapping, or a null object when it has none.
py::object record_field(py::handle attrs, py::handle key) {
    if (PyDict_Check(attrs.ptr())) {
        PyObject* value = PyDict_GetItemWithError(attrs.ptr(), key.ptr());
        if (!value && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(value);
    }
    if (!PyMapping_HasKey(attrs.ptr(), key.ptr())) return py::object();
    return py::reinterpret_borrow<py::object>(attrs)[key];
}

Instruments read_instruments(py::handle records) {
    Instruments out;
    RecordColumn* columns[] = {&out.order_book_id, &out.stock_code, &out.par_value, &out.listed_date};
    py::str keys[] = {py::str(out.order_book_id.name), py::str(out.stock_code.name), py::str(out.par_value.name),
                      py::str(out.listed_date.name)};
    py::object vars = py::module_::import("builtins").attr("vars"_name);
    for (py::handle record : py::iter(records)) {
        py::object attrs = vars(record);
        for (std::size_t k = 0; k < 4; ++k) {
            py::object value = record_field(attrs, keys[k]);
            columns[k]->seen = columns[k]->seen || value;
            columns[k]->values.append(value ? value : py::none());
        }
    }
    // The table is indexed by the records' ids: without any, there is nothing to index by.
    if (!out.order_book_id.seen) throw py::key_error("None of ['order_book_id'] are in the columns");
    out.ids = bind::pandas().attr("Index"_name)(out.order_book_id.values, "name"_a = "order_book_id");
    if (!out.ids.attr("is_unique"_name).cast<bool>()) {
        py::object repeated = out.ids[out.ids.attr("duplicated"_name)()].attr("unique"_name)();
        throw py::value_error("the convertible list names a bond more than once: " +
                              py::str(py::list(repeated)).cast<std::string>());
    }
    return out;
}

// None, NaN, NaT and pd.NA, told apart without a call into Python for the usual values.
struct Missing {
    py::object nat = bind::pandas().attr("NaT"_name), na = bind::pandas().attr("NA"_name);
    bool operator()(py::handle v) const {
        if (v.is_none() || v.is(nat) || v.is(na)) return true;
        return PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    }
};

bind::F64Array par_values(const Instruments& info) {
    const py::list& values = column(info.par_value);
    bind::F64Array out = bind::new_vector(py::len(values));
    double* p = out.mutable_data();
    const Missing missing;
    for (py::handle v : values) {
        if (missing(v)) {
            *p++ = bind::kNaN;
            continue;
        }
        const double x = PyFloat_AsDouble(v.ptr());
        if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        *p++ = x;
    }
    return out;
}

// ---------------------------------------------------------------- days

// A day as nanoseconds since the epoch (kNoDay for a missing day), as pandas compares it.
std::int64_t day_value(py::handle day) {
    py::object ts = bind::pandas().attr("Timestamp"_name)(day);
    if (bind::is_missing_scalar(ts)) return corvane::core::kNoDay;
    return ts.attr("value"_name).cast<std::int64_t>();
}

// Per record: whether its listing day is `day`. A missing listing day is never the day.
py::array_t<std::uint8_t> listed_on(const Instruments& info, py::handle day) {
    const py::list& values = column(info.listed_date);
    const std::size_t n = py::len(values);
    py::array_t<std::uint8_t> out(static_cast<py::ssize_t>(n));
    std::uint8_t* flag = out.mutable_data();
    py::object pd = bind::pandas();

    // Naive timestamps against a day that pandas reads as one: compare the instants.
    const auto kind = bind::TimestampClass::or_subclass;
    bool fast = py::isinstance<py::str>(day) || py::isinstance(day, py::module_::import("datetime").attr("datetime"_name)) ||
                py::isinstance(day, bind::numpy().attr("datetime64"_name));
    if (fast && py::isinstance(day, pd.attr("Timestamp"_name))) fast = bind::naive_timestamp(day, kind).has_value();
    std::optional<bind::I64Array> instants;
    if (fast) instants = bind::naive_timestamps(values, kind, corvane::core::kNoDay);
    fast = instants.has_value();
    if (fast) {
        const std::int64_t d = day_value(day);
        const std::int64_t* instant = instants->data();
        for (std::size_t i = 0; i < n; ++i) flag[i] = d != corvane::core::kNoDay && instant[i] == d;
        return out;
    }
    // Anything else compares as the listing-date column of a table would.
    py::array_t<bool> equal(pd.attr("Series"_name)(values).attr("__eq__"_name)(day).attr("to_numpy"_name)("dtype"_a = "bool"));
    for (std::size_t i = 0; i < n; ++i) flag[i] = equal.data()[i] ? 1 : 0;
    return out;
}

// ---------------------------------------------------------------- conversion prices

struct ConversionPrices {
    bind::I64Array bond, effective;
    bind::F64Array price;
    corvane::core::ConversionPriceRows rows() const {
        return {bind::view(bond), bind::view(effective), bind::view(price)};
    }
};

ConversionPrices read_conversion_prices(py::handle table, py::handle ids, py::handle day) {
    py::object effective_column = table[py::str("effective_date")];
    py::object price_column = table[py::str("conversion_price")];
    py::object index = table.attr("index"_name);
    py::object pd = bind::pandas();

    ConversionPrices out;
    // Rows belong to the bond of their first index level.
    out.bond = py::isinstance(index, pd.attr("MultiIndex"_name)) ? bind::level_positions(index, py::int_(0), ids)
                                                            : bind::positions(ids, index);
    py::object effective = pd.attr("DatetimeIndex"_name)(effective_column);
    // Aware and naive days do not compare (as in pandas).
    if (effective.attr("tz"_name).is_none() != pd.attr("Timestamp"_name)(day).attr("tz"_name).is_none())
        throw py::type_error("effective_date and the day do not compare: one of them carries a time zone");
    out.effective = *bind::instant_numbers(effective);
    out.price = bind::float_values(price_column);
    return out;
}

// ---------------------------------------------------------------- close tables

void expect_frame(py::handle value, const char* what) {
    if (!bind::is_frame(value))
        throw py::type_error(std::string("the data client's ") + what + " must be a pandas DataFrame, got " +
                             Py_TYPE(value.ptr())->tp_name);
}

// The position of the row labelled `day`; KeyError when the table lacks it.
std::int64_t row_position(py::handle table, py::handle day, const char* what) {
    py::object at = table.attr("index"_name).attr("get_loc"_name)(day);
    // A slice or a mask: the table holds the day more than once, or `day` names a span.
    if (!PyLong_Check(at.ptr()) && !py::isinstance(at, bind::numpy().attr("integer"_name)))
        throw py::value_error(std::string("the ") + what + " holds no single row for the day " +
                              py::repr(day).cast<std::string>());
    return at.cast<std::int64_t>();
}

std::int64_t row_position_if_any(py::handle table, py::handle day, const char* what) {
    if (!table.attr("index"_name).attr("__contains__"_name)(day).cast<bool>()) return -1;
    return row_position(table, day, what);
}

// For each label, the position of its column; where the table holds a label twice the
// copies are the same instrument and the first serves. KeyError names the labels it lacks.
bind::I64Array column_positions(py::handle table, py::handle labels) {
    py::object columns = table.attr("columns"_name);
    bind::I64Array at;
    if (columns.attr("is_unique"_name).cast<bool>()) {
        at = bind::I64Array(columns.attr("get_indexer"_name)(labels));
    } else {
        py::object first = columns.attr("duplicated"_name)().attr("__invert__"_name)();
        bind::I64Array in_unique(columns[first].attr("get_indexer"_name)(labels));
        bind::I64Array first_at(bind::numpy().attr("flatnonzero"_name)(first));
        at = bind::I64Array(in_unique.size());
        for (py::ssize_t i = 0; i < in_unique.size(); ++i)
            at.mutable_data()[i] = in_unique.data()[i] < 0 ? -1 : first_at.data()[in_unique.data()[i]];
    }
    for (py::ssize_t i = 0; i < at.size(); ++i) {
        if (at.data()[i] >= 0) continue;
        py::list missing;
        py::list label_list(py::reinterpret_borrow<py::object>(labels));
        for (py::ssize_t j = i; j < at.size(); ++j)
            if (at.data()[j] < 0) missing.append(label_list[static_cast<std::size_t>(j)]);
        throw py::key_error(py::str(missing).cast<std::string>() + " not in index");
    }
    return at;
}

corvane::core::DayCloses day_closes(const bind::F64Strided& values, std::int64_t row_p, std::int64_t row_d) {
    return {bind::table_view(values), row_p, row_d};
}

// ---------------------------------------------------------------- the entry

constexpr const char* kDoc =
    "One trading day's returns of convertible bonds: (term table, previous closes).\n"
    "\n"
    "The term table has one row per convertible the data client knows among\n"
    "`previous_convertible_list`: first those not listed on `date`, then those listed on it, each\n"
    "in the client's record order; columns \"holding_return\", \"premium_return\" and\n"
    "\"underlying_return\". With C the bond's close, S its stock's close, P the par value and\n"
    "R = P / K the conversion ratio under the conversion price K in force (the last price whose\n"
    "effective_date is on or before the day), a bond listed before the day earns\n"
    "C_d / C_p - 1 (a missing close of d takes that of p), of which (R_d S_d - R_p S_p) / C_p is\n"
    "underlying and ((C_d - R_d S_d) - (C_p - R_p S_p)) / C_p premium; a bond listed on the day\n"
    "is measured from its par value. Each bond reads its stock in the column of its own\n"
    "stock_code, so two bonds of one issuer are measured independently.\n"
    "\n"
    "The previous closes are the row of the previous trading day p of the bonds' close table,\n"
    "labelled p, with the par value in place of the close for the bonds listed on the day.";

py::object calc_convertible_attribution_terms(py::object previous_convertible_list, py::object date) {
    bind::refuse_one_text(previous_convertible_list, "previous_convertible_list");
    py::object tivorac = global("tivorac");
    py::object previous_date = tivorac.attr("get_previous_trading_date"_name)(date);
    Instruments info = read_instruments(tivorac.attr("convertible"_name).attr("instruments"_name)(previous_convertible_list));

    py::object closes = tivorac.attr("get_price"_name)(previous_convertible_list, previous_date, date, "adjust_type"_a = "none",
                                                  "fields"_a = "close", "expect_df"_a = false);
    py::object stock_codes = bind::pandas().attr("Series"_name)(column(info.stock_code), "index"_a = info.ids,
                                                           "name"_a = "stock_code", "dtype"_a = "object");
    py::object stock_closes =
        tivorac.attr("get_price"_name)(stock_codes, previous_date, date, "adjust_type"_a = "none", "fields"_a = "close");
    py::object conversion_price = tivorac.attr("convertible"_name).attr("get_conversion_price"_name)(previous_convertible_list);

    ConversionPrices prices = read_conversion_prices(conversion_price, info.ids, date);
    bind::F64Array par = par_values(info);
    py::array_t<std::uint8_t> listed = listed_on(info, date);
    const std::size_t n = static_cast<std::size_t>(par.size());
    bool any_before = false, any_listed = false;
    for (std::size_t i = 0; i < n; ++i) (listed.data()[i] ? any_listed : any_before) = true;

    // Labels: the day d in both tables, p where a bond listed before the day needs it, and
    // each bond's own column and its stock's column.
    expect_frame(closes, "convertible close table");
    expect_frame(stock_closes, "underlying close table");
    // A day that is no trading day has no row of closes: said as such, naming the argument.
    if (!closes.attr("index"_name).attr("__contains__"_name)(date).cast<bool>())
        bind::raise_error(PyExc_KeyError, py::str("Argument 'date' ({}) is not a trading day: the convertible close "
                                                  "table has no row for it").format(bind::day_text(date)));
    const std::int64_t bond_row_d = row_position(closes, date, "convertible close table");
    const std::int64_t bond_row_p = any_before ? row_position(closes, previous_date, "convertible close table")
                                               : row_position_if_any(closes, previous_date, "convertible close table");
    const std::int64_t stock_row_d = row_position(stock_closes, date, "underlying close table");
    const std::int64_t stock_row_p = any_before ? row_position(stock_closes, previous_date, "underlying close table") : -1;
    bind::I64Array bond_cols = column_positions(closes, info.ids);
    bind::I64Array stock_cols = column_positions(stock_closes, stock_codes);
    bind::F64Strided bond_values = bind::frame_values(closes), stock_values = bind::frame_values(stock_closes);

    bind::I64Array order(static_cast<py::ssize_t>(n));
    bind::F64Array terms = bind::new_matrix(3, n);  // one row per term
    double* t = terms.mutable_data();
    const corvane::core::ConvertibleDay day{bind::view(par),
                                            {listed.data(), n},
                                            day_closes(bond_values, bond_row_p, bond_row_d),
                                            bind::view(bond_cols),
                                            day_closes(stock_values, stock_row_p, stock_row_d),
                                            bind::view(stock_cols),
                                            day_value(date),
                                            day_value(previous_date)};
    bind::without_gil([&] {
        corvane::core::convertible_terms(
            day, prices.rows(),
            {{order.mutable_data(), n}, {t, n}, {t + n, n}, {t + 2 * n, n}});
    });

    py::object pd = bind::pandas();
    py::object index = info.ids.attr("take"_name)(order).attr("rename"_name)(closes.attr("columns"_name).attr("name"_name));
    py::list names;
    for (const char* name : kTermColumns) names.append(name);
    py::object term_table = pd.attr("DataFrame"_name)(terms.attr("T"_name), "index"_a = index, "columns"_a = names);

    // The row of p, with the par value written in for the bonds listed on the day.
    const std::size_t width = py::len(closes.attr("columns"_name));
    bind::F64Array previous = bind::new_vector(width);
    double* row = previous.mutable_data();
    const corvane::core::TableView bonds = bind::table_view(bond_values);
    for (std::size_t c = 0; c < width; ++c)
        row[c] = bond_row_p < 0 ? bind::kNaN : bonds.at(static_cast<std::size_t>(bond_row_p), c);
    py::object row_label = previous_date;
    if (bond_row_p >= 0) row_label = closes.attr("index"_name)[py::int_(bond_row_p)];
    if (any_listed) {
        // Every column of a listed bond's label (a table holding one twice gets both).
        py::object listed_ids = info.ids[py::array_t<bool>(py::array(listed).attr("astype"_name)("bool"))];
        bind::I64Array at(listed_ids.attr("get_indexer"_name)(closes.attr("columns"_name)));
        bind::F64Array listed_par(py::array(par)[py::array(listed).attr("astype"_name)("bool")]);
        for (std::size_t c = 0; c < width; ++c)
            if (at.data()[c] >= 0) row[c] = listed_par.data()[at.data()[c]];
    }
    py::object previous_closes = bind::make_series(previous, closes.attr("columns"_name), row_label);
    return py::make_tuple(term_table, previous_closes);
}

}  // namespace

CORVANE_MODULE(convertible, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Convertible bond attribution: one day's holding, underlying and premium returns.";
    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "tivorac");
    bind::def_function(m,
                       {"calc_convertible_attribution_terms", "previous_convertible_list: List[str], date: Timestamp",
                        kDoc, nullptr, "Tuple[DataFrame, Series]"},
                       py::cpp_function(&calc_convertible_attribution_terms));
}
