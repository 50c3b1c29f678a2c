// The valuation panel of a bond list and period, read and prepared for the attribution.
#include <limits>
#include <numeric>
#include <optional>

#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "corvane/core/dates.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- valuation panel

// out[i] = values[at[i]], NaN where at[i] is -1: an object array taken as pandas takes it,
// from a column or from a column's own object array.
py::object take_objects(py::handle column, const bind::I64Array& at) {
    py::object source = py::isinstance<py::array>(column) ? py::reinterpret_borrow<py::object>(column) : object_values(column);
    return bind::pandas().attr("api"_name).attr("extensions"_name).attr("take"_name)(source, at, "allow_fill"_a = true);
}

// Each row of a dates x bonds table minus the row before, without the first row.
py::object day_on_day_changes(py::handle table) {
    bind::require_frame(table, "interest_rate_df");
    const Table t = of_frame(table);
    const std::size_t rows = t.view.rows == 0 ? 0 : t.view.rows - 1, cols = t.view.cols;
    bind::F64Array out = bind::new_matrix(cols, rows);
    const std::span<double> o = bind::view_mut(out);
    const core::TableView v = t.view;
    bind::without_gil([&] { core::day_on_day_changes(v, o); });
    return frame_of_block(out, tail(t.index, 1), t.columns);
}

// The index of every (bond, date) of bonds x dates, bond-major, named `names`: the index
// pandas.MultiIndex.from_product makes. For ids that are texts, each met once, and a calendar
// (tz-naive dates, ascending, none missing, no frequency) its levels and codes are made here
// as pandas makes them (the sorted distinct labels; each pair's label codes), without
// pandas' checks of labels and codes, which these pass by construction. Anything else goes
// to pandas.
py::object product_index(const py::list& bonds, py::handle dates, const py::list& names) {
    py::object pandas = bind::pandas();
    auto by_pandas = [&] {
        py::list levels;
        levels.append(bonds);
        levels.append(dates);
        return pandas.attr("MultiIndex"_name).attr("from_product"_name)(levels, "names"_a = names);
    };
    const std::size_t n_bonds = py::len(bonds), n_dates = py::len(dates);
    if (n_bonds == 0 || n_dates == 0 || !py::isinstance(dates, pandas.attr("DatetimeIndex"_name)) ||
        !dates.attr("tz"_name).is_none() || !dates.attr("freq"_name).is_none())
        return by_pandas();
    std::vector<PyObject*> ids(n_bonds);
    for (std::size_t i = 0; i < n_bonds; ++i) {
        ids[i] = PyList_GET_ITEM(bonds.ptr(), static_cast<Py_ssize_t>(i));
        if (!PyUnicode_CheckExact(ids[i])) return by_pandas();
    }
    const std::optional<bind::I64Array> day_numbers = bind::day_numbers(dates);
    if (!day_numbers) return by_pandas();
    const auto days = bind::view(*day_numbers);
    if (days[0] == std::numeric_limits<std::int64_t>::min()) return by_pandas();  // NaT
    for (std::size_t d = 1; d < n_dates; ++d)
        if (days[d] <= days[d - 1]) return by_pandas();

    // Texts compare by their code points (as Python orders them); equal neighbours after the
    // sort are an id met twice.
    std::vector<std::size_t> order(n_bonds);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return PyUnicode_Compare(ids[a], ids[b]) < 0; });
    for (std::size_t k = 1; k < n_bonds; ++k)
        if (PyUnicode_Compare(ids[order[k - 1]], ids[order[k]]) == 0) return by_pandas();

    py::list sorted_ids;
    std::vector<std::int64_t> rank(n_bonds);
    for (std::size_t k = 0; k < n_bonds; ++k) {
        sorted_ids.append(py::handle(ids[order[k]]));
        rank[order[k]] = static_cast<std::int64_t>(k);
    }
    bind::I64Array bond_codes(static_cast<py::ssize_t>(n_bonds * n_dates)),
        date_codes(static_cast<py::ssize_t>(n_bonds * n_dates));
    auto bc = bind::view_mut(bond_codes), dc = bind::view_mut(date_codes);
    bind::without_gil([&] { core::product_codes(rank, n_dates, bc, dc); });
    py::list levels, codes;
    levels.append(bind::object_index(sorted_ids));
    levels.append(bind::datetime_index(*day_numbers));
    codes.append(bond_codes);
    codes.append(date_codes);
    return pandas.attr("MultiIndex"_name)("levels"_a = levels, "codes"_a = codes, "names"_a = names,
                                     "verify_integrity"_a = false);
}

// The frame on_product builds (a frame of the float block, each other column inserted at its
// place), made at once where every other column holds objects and every column label is a
// text (bind::frame_with_object_columns). Nothing where that does not hold.
std::optional<py::object> with_object_columns(py::handle panel, const bind::F64Array& block,
                                              const std::vector<py::ssize_t>& float_cols,
                                              const std::vector<py::ssize_t>& other_cols, py::handle target,
                                              const bind::I64Array& indexer) {
    py::object columns_axis = panel.attr("columns"_name);
    if (float_cols.empty() || other_cols.empty() || py::len(target) == 0 ||
        columns_axis.attr("dtype"_name).attr("kind"_name).cast<std::string>() != "O")
        return std::nullopt;
    py::object labels = object_values(columns_axis);
    PyObject* const* names = object_cells(labels);
    const std::size_t n_cols = py::len(labels);
    for (std::size_t j = 0; j < n_cols; ++j)
        if (!PyUnicode_CheckExact(names[j])) return std::nullopt;
    // Each column's own values, read off the frame's blocks where it has them.
    const bind::FrameColumns own(panel);
    std::vector<std::pair<py::ssize_t, py::object>> taken;
    for (py::ssize_t j : other_cols) {
        py::object column = own.on_blocks() ? own.values(j) : bind::column_at(panel, j);
        if (column.attr("dtype"_name).attr("kind"_name).cast<std::string>() != "O" ||
            (py::isinstance<py::array>(column) && py::array(column).ndim() != 1))
            return std::nullopt;
        taken.emplace_back(j, take_objects(column, indexer));
    }
    return bind::frame_with_object_columns(py::list(labels), target, block, float_cols, taken);
}

// The panel's rows for every (bond, date) of bonds x dates, bond-major, indexed by
// (order_book_ids, date); a pair without a row gets missing values, as reindexing gives them.
py::object on_product(py::handle panel, py::list bonds, py::handle dates) {
    py::list names;
    names.append("order_book_ids");
    names.append("date");
    py::object target = product_index(bonds, dates, names);

    // Row of each (bond label, date label) of the panel's index levels.
    py::object index = panel.attr("index"_name);
    bind::LevelCodes bond_codes = bind::level_codes(index, py::int_(0)), date_codes = bind::level_codes(index, py::int_(1));
    const std::size_t n_rows = py::len(index), n_bond_labels = py::len(bond_codes.labels),
                      n_date_labels = py::len(date_codes.labels);
    const bool plain = truth(panel.attr("columns"_name).attr("is_unique"_name)) &&
                       n_bond_labels * n_date_labels <= 4 * n_rows + (1u << 20);
    if (!plain) return panel.attr("reindex"_name)(target);
    bind::I64Array bond_at = bind::positions(bond_codes.labels, bonds), date_at = bind::positions(date_codes.labels, dates);
    const std::size_t n_bonds = py::len(bonds), n_dates = py::len(dates);
    bind::I64Array indexer(static_cast<py::ssize_t>(n_bonds * n_dates));
    auto bc = bind::view(bond_codes.codes), dc = bind::view(date_codes.codes);
    auto ba = bind::view(bond_at), da = bind::view(date_at);
    auto out = bind::view_mut(indexer);
    const bool unique =
        bind::without_gil([&] { return core::rows_on_product(bc, dc, n_bond_labels, n_date_labels, ba, da, out); });
    if (!unique) return panel.attr("reindex"_name)(target);  // pandas says what is duplicated

    // Float columns go into one block, gathered natively; other columns are taken by pandas.
    // A float column's values are read from the frame's blocks where it has them (no column
    // object made), else from the column.
    py::object columns_axis = panel.attr("columns"_name);
    const bind::FrameColumns blocks(panel);
    // Each column's dtype, as frame.dtypes holds them: read off the blocks where there are any.
    py::object dtypes = blocks.dtypes();
    const std::size_t n_cols = py::len(columns_axis), n_out = n_bonds * n_dates;
    std::vector<py::ssize_t> float_cols, other_cols;
    std::vector<std::uint8_t> in_blocks;  // per float column: a NumPy float column
    for (std::size_t j = 0; j < n_cols; ++j) {
        py::object dtype = dtypes[py::int_(j)];
        const bool is_float = dtype.attr("kind"_name).cast<std::string>() == "f";
        (is_float ? float_cols : other_cols).push_back(static_cast<py::ssize_t>(j));
        if (is_float) in_blocks.push_back(blocks.on_blocks() && py::isinstance<py::dtype>(dtype));
    }
    bind::F64Array block = bind::new_matrix(float_cols.size(), n_out);
    for (std::size_t k = 0; k < float_cols.size(); ++k) {
        bind::F64Array source = in_blocks[k] ? bind::F64Array(blocks.values(float_cols[k]))
                                             : bind::float_values(bind::column_at(panel, float_cols[k]));
        const core::VectorSource src{bind::view(source), out};
        const std::span<double> dst{block.mutable_data() + k * n_out, n_out};
        bind::without_gil([&] { core::gather_vector(src, kNaN, dst); });
    }
    if (std::optional<py::object> whole = with_object_columns(panel, block, float_cols, other_cols, target, indexer))
        return *whole;
    py::list float_names;
    for (py::ssize_t j : float_cols) float_names.append(columns_axis[py::int_(j)]);
    py::object float_axis = all_texts(float_names) ? bind::object_index(float_names)
                                                   : bind::as_index(float_names);
    py::object result = frame_of_block(block, target, float_axis);
    py::object take = bind::pandas().attr("api"_name).attr("extensions"_name).attr("take"_name);
    for (py::ssize_t j : other_cols) {
        py::object column = bind::column_at(panel, j);
        const bool objects = column.attr("dtype"_name).attr("kind"_name).cast<std::string>() == "O";
        result.attr("insert"_name)(j, columns_axis[py::int_(j)],
                              objects ? take_objects(column, indexer)
                                      : take(column.attr("to_numpy"_name)(), indexer, "allow_fill"_a = true));
    }
    return result;
}

// Reads a valuation answer's rating column as the attribution reads it, in place: a text
// ending in "(2)" loses that suffix ("AA(2)" is "AA"). The answer's texts are separate
// objects even where they are equal; each distinct text is given one shared object here (the
// first met), so that the later passes over the column (gap filling, layout, breakdown)
// compare pointers rather than texts and touch a handful of objects. A column of many
// distinct texts keeps the others' own objects.
void read_ratings(py::handle panel, const char* name) {
    constexpr std::size_t kFewLabels = 64;
    py::object column = panel[py::str(name)];
    if (!bind::is_series(column))
        throw py::value_error(std::string("the valuation answer holds the column \"") + name + "\" more than once");
    // The column read into a new object array, which then replaces the column.
    py::array out = py::array(bind::numpy().attr("array"_name)(object_values(column), "dtype"_a = "object"));
    const std::size_t n = py::len(out);
    auto** cells = static_cast<PyObject**>(out.mutable_data());

    auto same = [](PyObject* a, PyObject* b) {
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);  // identity first
        if (equal < 0) throw py::error_already_set();
        return equal == 1;
    };
    py::str suffix("(2)");
    py::list owner;  // keeps the shared texts
    std::vector<PyObject*> shared;
    PyObject *last_cell = nullptr, *last_read = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = cells[i];
        if (v == last_cell || v == last_read || !PyUnicode_Check(v)) {
            if (v == last_cell) {
                Py_INCREF(last_read);
                cells[i] = last_read;
                Py_DECREF(v);
            }
            continue;
        }
        py::object text = py::reinterpret_borrow<py::object>(v);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(v);
        if (length >= 3 && PyUnicode_READ_CHAR(v, length - 1) == ')' &&  // the quick test first
            PyUnicode_Tailmatch(v, suffix.ptr(), 0, PY_SSIZE_T_MAX, 1) == 1) {
            PyObject* shorter = PyUnicode_Substring(v, 0, length - 3);
            if (shorter == nullptr) throw py::error_already_set();
            text = py::reinterpret_steal<py::object>(shorter);
        }
        PyObject* read = text.ptr();
        if (PyUnicode_CheckExact(read)) {
            PyObject* hit = last_read != nullptr && same(last_read, read) ? last_read : nullptr;
            for (std::size_t k = 0; k < shared.size() && hit == nullptr; ++k)
                if (same(shared[k], read)) hit = shared[k];
            if (hit == nullptr && shared.size() < kFewLabels) {
                owner.append(text);
                shared.push_back(read);
                hit = read;
            }
            if (hit != nullptr) {
                last_cell = v;
                last_read = read = hit;
            }
        }
        if (read != v) {
            Py_INCREF(read);
            cells[i] = read;
            Py_DECREF(v);
        }
    }
    bind::set_column(panel, py::str(name), out);
}

// Whether some trading date has no row on the panel's date level (what
// trading_dates.isin(the dates the rows use) inverted and any'd answers), worked out on the
// level's numbers where the level and the trading dates are dates without a time zone.
bool date_without_rows(py::handle trading_dates, py::handle index) {
    const bind::LevelCodes dates = bind::level_codes(index, py::int_(1));
    const py::object dates_type = bind::pandas().attr("DatetimeIndex"_name);
    if (!py::isinstance(dates.labels, dates_type) || !py::isinstance(trading_dates, dates_type) ||
        !dates.labels.attr("tz"_name).is_none() || !trading_dates.attr("tz"_name).is_none())
        return truth(trading_dates.attr("isin"_name)(level_in_order(index, 1)).attr("__invert__"_name)().attr("any"_name)());
    const bind::I64Array at = bind::positions(dates.labels, trading_dates);
    const auto codes = bind::view(dates.codes), positions = bind::view(at);
    const std::size_t n_labels = py::len(dates.labels);
    return bind::without_gil([&] { return core::some_label_unused(codes, n_labels, positions); });
}

py::tuple chinabond_data_preprocessing(py::object bond_list, py::object start_date, py::object end_date) {
    py::object tivorac_bond = global("tivorac").attr("bond"_name);
    py::object previous_start_date = tivorac_bond.attr("get_previous_trading_date"_name)(start_date);

    py::list fields;
    for (const char* f : {"ytm", "modified_duration", "dirty_price_eod", "accrued_interest_eod", "period_of_repayment",
                          "implied_credit_rate"})
        fields.append(f);
    py::object panel =
        global("bond_data").attr("get_chinabond_valuation"_name)(bond_list, fields, previous_start_date, end_date);
    if (panel.is_none() || (bind::is_frame(panel) && truth(panel.attr("empty"_name)))) {
        py::list span;
        span.append(previous_start_date);
        span.append(end_date);
        bind::raise_error(global("MissingData"), "中债估值数据", "order_book_ids"_a = bond_list, "dates"_a = span);
    }
    bind::require_frame(panel, "valuation");

    // Ratings such as "AA(2)" are read without their "(2)".
    read_ratings(panel, "implied_credit_rate");

    py::object trading_dates = bind::date_index(tivorac_bond.attr("get_trading_dates"_name)(previous_start_date, end_date));

    // A trading date without any valuation: every bond is given every trading date.
    py::object index = panel.attr("index"_name);
    if (date_without_rows(trading_dates, index)) {
        py::list levels;
        levels.append(level_in_order(index, 0));
        levels.append(trading_dates);
        panel = panel.attr("reindex"_name)(bind::pandas().attr("MultiIndex"_name).attr("from_product"_name)(levels, "names"_a = index.attr("names"_name)));
    }

    // Day-on-day quantities of each bond, row against the bond's previous row.
    {
        bind::LevelCodes bonds = bind::level_codes(panel.attr("index"_name), py::int_(0));
        bind::F64Array ytm = bind::column_values(panel, "ytm"), accrued = bind::column_values(panel, "accrued_interest_eod");
        bind::F64Array dirty = bind::column_values(panel, "dirty_price_eod"), duration = bind::column_values(panel, "modified_duration");
        const std::size_t n = py::len(panel);
        bind::F64Array block = bind::new_matrix(4, n);  // one column per row, in the order named below
        std::span<double> cells = bind::view_mut(block);
        core::ValuationColumns in{bind::view(ytm), bind::view(accrued), bind::view(dirty), bind::view(duration)};
        core::ValuationChanges out{cells.subspan(0, n), cells.subspan(n, n), cells.subspan(2 * n, n),
                                   cells.subspan(3 * n, n)};
        auto codes = bind::view(bonds.codes);
        bind::without_gil([&] { core::valuation_changes(codes, in, out); });
        bind::set_float_columns(panel, {"accrued_interest_change", "delta_ytm", "previous_dirty_price_eod",
                            "previous_modified_duration"}, block);
    }

    py::list fillna_data_list;
    for (const char* f : {"ytm", "modified_duration", "accrued_interest_change", "period_of_repayment"})
        fillna_data_list.append(f);
    panel = global("downgrade_fillna")(panel, fillna_data_list);

    // The calendar answer read above serves the curve as well: the same span, the same dates.
    py::tuple curve = bind::unpack(global("get_yield_curve_data")(panel, trading_dates), 2);
    py::object yield_curve_df = curve[0], interest_rate_df = curve[1];
    py::object interest_rate_change_df = day_on_day_changes(interest_rate_df);

    // The span's own dates: the panel without the day before, bond-major in the list's order.
    py::object span_dates = tail(trading_dates, 1);
    panel = on_product(panel, py::list(bond_list), span_dates);

    // Calendar days from the previous trading day, as a year fraction per span date.
    const std::size_t n_all = py::len(trading_dates);
    const bind::I64Array nanos = bind::nanoseconds_of(trading_dates, bind::answer_of("tivorac.bond.get_trading_dates"));
    bind::F64Array fraction = bind::new_vector(n_all == 0 ? 0 : n_all - 1);
    for (std::size_t d = 1; d < n_all; ++d) {
        const std::int64_t days = (nanos.data()[d] - nanos.data()[d - 1]) / core::dates::kNanosPerDay;
        fraction.mutable_data()[d - 1] = static_cast<double>(days) / 365.0;
    }
    bind::I64Array row_dates = bind::level_positions(panel.attr("index"_name), py::int_(1), span_dates);
    bind::F64Array ytm = bind::column_values(panel, "ytm");
    bind::F64Array static_return = bind::new_vector(py::len(panel));
    {
        auto y = bind::view(ytm), f = bind::view(fraction);
        auto p = bind::view(row_dates);
        auto o = bind::view_mut(static_return);
        bind::without_gil([&] { core::static_returns(y, p, f, o); });
    }
    bind::set_float_columns(panel, {"static_return"}, static_return.attr("reshape"_name)(1, -1));
    return py::make_tuple(panel, yield_curve_df, interest_rate_change_df);
}

}  // namespace yieldpath_module
