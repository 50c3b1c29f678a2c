// The daily loop: the one-day terms of every pair of consecutive trading dates.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"
#include "corvane/core/day_axis.hpp"
#include "corvane/core/levels.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- daily loop

// Per row, the position of its label on `level` within `axis` (-1: absent).
std::vector<std::int64_t> level_on_axis(py::handle index, py::handle level, py::handle axis) {
    bind::LevelCodes codes = bind::level_codes(index, level);
    bind::I64Array where = bind::positions(axis, codes.labels);
    const auto c = bind::view(codes.codes), w = bind::view(where);
    std::vector<std::int64_t> out(c.size());
    bind::without_gil([&] { core::compose_positions(c, w, out); });
    return out;
}

// The run's bond axis: every bond of the tables, ascending where the ids allow it. Where every
// table names its bonds by text (str ids, none repeated within a table) the axis is made from
// the ids directly and `code_of` (id -> position) answers the tables' positions on it; any
// other ids go through pandas' union and look-ups.
struct BondAxis {
    py::object index;
    py::dict code_of;
    bool text = false;
    std::vector<py::object> ids;  // text: the axis' ids in order

    // For each label of `labels` (a table's level of bond ids), its position on the axis (-1:
    // absent), as bind::positions gives it.
    bind::I64Array positions(py::handle labels) const;
};

BondAxis run_bonds(std::initializer_list<py::object> axes) {
    BondAxis out;
    // Text ids: the union of the tables' ids in one dictionary (id -> the number object of the
    // last table that named it: found again while that table is read, the id is a repeat),
    // sorted by the text's code points as pandas sorts str.
    bool text = true;
    std::optional<py::object> name;
    py::dict last_table;
    std::vector<PyObject*> ids;
    std::size_t k = 0;
    for (const py::object& axis : axes) {
        const std::optional<bind::TextLabels> labels = bind::text_labels(axis);
        if (labels) {
            py::object axis_name = axis.attr("name"_name);
            name = bind::common_name(k == 0 ? axis_name : *name, axis_name);
        }
        if (!labels || !name) {
            text = false;
            break;
        }
        const py::int_ table(k++);
        for (PyObject* id : labels->cells) {
            PyObject* seen = PyDict_GetItemWithError(last_table.ptr(), id);
            if (seen == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (seen == table.ptr()) {
                text = false;  // repeated within one table: pandas keeps the repeats
                break;
            }
            if (PyDict_SetItem(last_table.ptr(), id, table.ptr()) != 0) throw py::error_already_set();
            if (seen == nullptr) ids.push_back(id);
        }
        if (!text) break;
    }
    if (text) {
        auto before = [](PyObject* a, PyObject* b) { return PyUnicode_Compare(a, b) < 0; };
        if (!std::is_sorted(ids.begin(), ids.end(), before)) std::sort(ids.begin(), ids.end(), before);
        py::list values(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            py::object id = py::reinterpret_borrow<py::object>(ids[i]);
            values[i] = id;
            out.code_of[id] = py::int_(i);
            out.ids.push_back(id);
        }
        out.index = bind::object_index(values, *name);
        out.text = true;
        return out;
    }
    for (const py::object& axis : axes) out.index = out.index ? bind::sorted_union(out.index, axis) : axis;
    out.code_of = code_dict(out.index);
    return out;
}

bind::I64Array BondAxis::positions(py::handle labels) const {
    const std::optional<bind::TextLabels> ids = text ? bind::text_labels(labels) : std::nullopt;
    if (!ids) return bind::positions(index, labels);
    bind::I64Array out(static_cast<py::ssize_t>(ids->cells.size()));
    auto o = bind::view_mut(out);
    for (std::size_t i = 0; i < ids->cells.size(); ++i) o[i] = code_in(code_of, ids->cells[i]);
    return out;
}

// The rows of a table indexed by (bond, date) grouped by trading date, with each row's bond
// code on the run's bond axis.
struct ByDate {
    rp::Grouped rows;                 // per trading date
    std::vector<std::int64_t> bond;   // per row of the table, -1: not a bond of the run
    std::vector<std::int64_t> bonds;  // the same in the order of `rows`
    std::size_t n_rows = 0;

    std::span<const std::int64_t> rows_of(std::size_t d) const { return rows.of(d); }
    std::span<const std::int64_t> bonds_of(std::size_t d) const {
        return {bonds.data() + rows.start[d], static_cast<std::size_t>(rows.start[d + 1] - rows.start[d])};
    }
};

// A level of a MultiIndex as pandas holds it: its codes in their own integer type (read as
// bind::level_codes reads them) and its labels.
struct RawLevel {
    py::object codes;
    py::object labels;
};

RawLevel raw_level(py::handle index, py::handle level) {
    py::object number = bind::level_number(index, level);
    py::object codes = index.attr("codes"_name)[number];
    return {codes, index.attr("levels"_name)[number]};
}

// Two one-dimensional NumPy arrays of the same type, shape and bytes.
bool same_array(py::handle x, py::handle y) {
    if (!py::isinstance<py::array>(x) || !py::isinstance<py::array>(y)) return false;
    const auto a = py::reinterpret_borrow<py::array>(x), b = py::reinterpret_borrow<py::array>(y);
    if (a.ndim() != 1 || b.ndim() != 1 || a.shape(0) != b.shape(0)) return false;
    if (a.dtype().kind() != b.dtype().kind() || a.itemsize() != b.itemsize()) return false;
    const bool dense = (a.flags() & py::array::c_style) && (b.flags() & py::array::c_style);
    return dense && std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.nbytes())) == 0;
}

// What a table's split is made from: its bond and date codes and their labels' positions on
// the run's axes. Tables whose parts are equal (the same index, as the valuations, exposures
// and principal payments of one period usually have) share one split.
struct SplitParts {
    py::object bond_codes, day_codes;
    bind::I64Array bond_positions, day_positions;

    bool same_as(const SplitParts& o) const {
        return same_array(bond_codes, o.bond_codes) && same_array(day_codes, o.day_codes) &&
               same_array(bond_positions, o.bond_positions) && same_array(day_positions, o.day_positions);
    }
};

struct Split {
    SplitParts parts;
    std::shared_ptr<const ByDate> rows;
};

Split split_by_date(py::handle index, const BondAxis& bonds, py::handle dates, const Split* before = nullptr) {
    Split out;
    RawLevel bond_level = raw_level(index, py::int_(0));
    out.parts.bond_codes = bond_level.codes;
    out.parts.bond_positions = bonds.positions(bond_level.labels);
    RawLevel day_level = raw_level(index, py::str("date"));
    out.parts.day_codes = day_level.codes;
    out.parts.day_positions = bind::positions(dates, day_level.labels);
    if (before != nullptr && out.parts.same_as(before->parts)) {
        out.rows = before->rows;
        return out;
    }
    auto split = std::make_shared<ByDate>();
    const std::size_t n_dates = py::len(dates);
    const bind::I64Array bond_codes64(out.parts.bond_codes), day_codes64(out.parts.day_codes);
    const auto bond_codes = bind::view(bond_codes64), bond_positions = bind::view(out.parts.bond_positions);
    const auto day_codes = bind::view(day_codes64), day_positions = bind::view(out.parts.day_positions);
    bind::without_gil([&] {
        std::vector<std::int64_t> bond(bond_codes.size()), day(day_codes.size());
        core::compose_positions(bond_codes, bond_positions, bond);
        core::compose_positions(day_codes, day_positions, day);
        split->n_rows = bond.size();
        split->rows = rp::group_rows(day, n_dates);
        split->bonds.resize(split->rows.rows.size());
        core::take_codes(bond, split->rows.rows, split->bonds);
    });
    out.rows = std::move(split);
    return out;
}

// The trading dates as a DatetimeIndex, and as Timestamps: the caller's own where each is a
// tz-naive Timestamp (read by its nanoseconds, kept in `nanos`), else those of the index.
struct TradingDates {
    py::object index;
    py::list objects;
    std::optional<bind::I64Array> nanos;

    // The dates at ascending positions `at`, as dates.take(at) gives them.
    py::object take(const std::vector<std::int64_t>& at) const {
        if (!nanos) return index.attr("take"_name)(bind::int_array(at));
        bind::I64Array out(static_cast<py::ssize_t>(at.size()));
        const auto from = bind::view(*nanos);
        auto to = bind::view_mut(out);
        bind::without_gil([&] { core::take_codes(from, at, to); });
        return bind::in_unit_of(bind::datetime_index(out, index.attr("name"_name)), index);
    }
};

TradingDates trading_dates_of(const py::list& date_list) {
    if (std::optional<bind::I64Array> ns = bind::naive_timestamps(date_list))
        return {bind::timestamps_index(*ns, date_list), date_list, *ns};
    py::object pd = bind::pandas();
    py::object index = pd.attr("DatetimeIndex"_name)(date_list);
    return {index, index.attr("tolist"_name)(), std::nullopt};
}

// Per value of a column, the position of its label among `labels` (-1: absent), as
// bind::positions gives it; object labels and values are matched through one dictionary,
// a run of the same value (the same object or the same text) looked up once.
std::vector<std::int64_t> label_positions(py::handle labels, py::handle column_values) {
    py::array values = py::array::ensure(column_values);
    const bool objects = values && values.ndim() == 1 && values.dtype().kind() == 'O' &&
                         py::str(labels.attr("dtype"_name)).cast<std::string>() == "object";
    if (!objects) return codes_vector(bind::positions(labels, column_values));
    py::dict position;
    std::int64_t k = 0;
    for (py::handle label : labels) position[label] = py::int_(k++);
    if (static_cast<std::int64_t>(py::len(position)) != k) return codes_vector(bind::positions(labels, column_values));
    const std::size_t n = static_cast<std::size_t>(values.shape(0));
    const auto* base = static_cast<const char*>(values.data());
    const py::ssize_t stride = values.strides(0);
    std::vector<std::int64_t> out(n);
    PyObject* last = nullptr;
    std::int64_t last_code = -1;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(base + static_cast<py::ssize_t>(i) * stride);
        const bool same = v == last || (last != nullptr && PyUnicode_CheckExact(v) && PyUnicode_CheckExact(last) &&
                                        bind::same_text(v, last));
        if (!same) last_code = code_in(position, v);
        last = v;
        out[i] = last_code;
    }
    return out;
}

py::object first_level_labels(py::handle index) {
    if (py::hasattr(index, "levels"_name) && py::len(index.attr("levels"_name)) > 1) return index.attr("levels"_name)[py::int_(0)];
    return py::reinterpret_borrow<py::object>(index);
}

// Treasury curve rows of a date-by-tenor table, built on first use.
struct TreasuryTable {
    bind::F64Strided values;
    bind::I64Array row_of_date;  // per trading date
    bind::F64Array tenors;
    core::TableView rates;
    std::span<const std::int64_t> rows;
    std::span<const double> tenor_values;
    std::vector<std::optional<LinearCurve>> built;
    py::object table;
    const char* what;

    TreasuryTable(py::object table_, py::handle dates, const char* what_) : table(std::move(table_)), what(what_) {
        bind::require_frame(table, what);
        values = bind::frame_values(table);
        row_of_date = bind::positions(table.attr("index"_name), dates);
        tenors = bind::float_values(table.attr("columns"_name));
        rates = bind::table_view(values);
        rows = bind::view(row_of_date);
        tenor_values = bind::view(tenors);
        built.resize(py::len(dates));
    }
    std::int64_t row(std::size_t d, py::handle date) const {
        const std::int64_t r = rows[d];
        if (r < 0) bind::raise_error(PyExc_KeyError, date);
        return r;
    }
    // Checks that the date has a curve (under the GIL); curve() then builds it without.
    void require_curve(std::size_t d, py::handle date) const {
        if (built[d]) return;
        row(d, date);
        if (!enough_nodes(tenor_values.size()))
            throw py::value_error(std::string("x and y arrays must have at least 2 entries: ") + kTreasuryCurve + " " +
                                  what + " at " + timestamp_text(date));
    }
    const LinearCurve& curve(std::size_t d) {
        if (!built[d]) built[d].emplace(rp::row_curve(tenor_values, rates, static_cast<std::size_t>(rows[d])));
        return *built[d];
    }
};

// A trading day's schedules as the builder answers them: the loop's one request to it.
py::object day_cash_flows(py::handle builder, py::handle date) { return day_schedules(builder, date); }

std::string no_trading_days_message(py::handle basic_infos, py::handle trading_dates) {
    const std::size_t n = py::len(trading_dates);
    std::string from, to;
    if (n) {
        from = bind::date_text(trading_dates[py::int_(0)]);
        to = bind::date_text(trading_dates[py::int_(n - 1)]);
    }
    return "缺失可归因的债券交易日: " + first_three(basic_infos.attr("index"_name)) + " 在 " + from + " - " + to;
}

py::object calc_daily_attribution_terms(py::object basic_infos, py::object chinabond_valuations, py::object gov_curves,
                                        py::object gov_spot_curves, py::object exposures, py::object cash_flow_builder,
                                        py::object trading_dates, py::object principal_payments,
                                        py::object curve_data) {
    py::object pd = bind::pandas();
    py::list date_list(trading_dates);
    const TradingDates trading = trading_dates_of(date_list);
    py::object dates = trading.index;
    const std::size_t n_dates = py::len(date_list);

    const BondAxis bond_axis = run_bonds({first_level_labels(chinabond_valuations.attr("index"_name)),
                                          first_level_labels(exposures.attr("index"_name)),
                                          first_level_labels(principal_payments.attr("index"_name)),
                                          basic_infos.attr("index"_name)});
    const py::object& bonds = bond_axis.index;
    const std::size_t n_bonds = py::len(bonds);
    const py::dict& code_of = bond_axis.code_of;  // bond id -> its number: one hash of the run's ids
    const Split valuation_split = split_by_date(chinabond_valuations.attr("index"_name), bond_axis, dates);
    const Split exposure_split = split_by_date(exposures.attr("index"_name), bond_axis, dates, &valuation_split);
    const Split principal_split = split_by_date(principal_payments.attr("index"_name), bond_axis, dates, &exposure_split);
    const ByDate& valuations = *valuation_split.rows;
    const ByDate& exposure_rows = *exposure_split.rows;
    const ByDate& principal_rows = *principal_split.rows;
    TreasuryTable gov(gov_curves, dates, "yield_curve"), spot(gov_spot_curves, dates, "spot_rate_curve");

    // Valuation curves: rows per date and curve, each valuation's curve code.
    bind::LevelCodes curve_names = bind::level_codes(curve_data.attr("index"_name), py::int_(0));
    const std::size_t n_curves = py::len(curve_names.labels);
    std::vector<std::int64_t> curve_day = level_on_axis(curve_data.attr("index"_name), py::str("date"), dates);
    rp::Grouped curve_rows;  // group date x n_curves + curve: that curve's rows of that date
    {
        auto codes = bind::view(curve_names.codes);
        if (codes.size() != curve_day.size()) throw py::value_error("curve_data: index levels differ in length");
        bind::without_gil([&] {
            core::pair_keys::keys_of(curve_day, codes, static_cast<std::int64_t>(n_curves), curve_day);
            curve_rows = rp::group_rows(curve_day, n_dates * n_curves);
        });
    }
    bind::F64Array tenor = bind::float_values(column(curve_data, "tenor"));
    bind::F64Array rate = bind::float_values(column(curve_data, "rate"));

    RepricingColumns t;
    read_valuation_columns(t, chinabond_valuations);
    read_exposure_columns(t, exposures);
    t.principal = bind::float_values(principal_payments);
    t.frequency = bind::float_values(column(basic_infos, "coupon_frequency"));
    py::object curve_column = column(chinabond_valuations, "curve_name");
    py::object curve_values = curve_column.attr("to_numpy"_name)();
    t.curve = label_positions(curve_names.labels, curve_values);
    const DayColumns cols = t.view();
    bind::I64Array information = bond_axis.text ? bond_axis.positions(basic_infos.attr("index"_name))
                                                : bind::positions(bonds, basic_infos.attr("index"_name));

    std::optional<KeyTenors> key_tenors;  // found on the first day computed
    const py::list& date_objects = trading.objects;
    const core::TableView spot_rates = spot.rates;
    const auto information_codes = bind::view(information);
    const auto tenor_values = bind::view(tenor), rate_values = bind::view(rate);

    // One run over the days: the rows of each computed day are appended to day.rows,
    // day.dates and day.values.
    DayRun day(n_bonds);
    day.cols = &cols;
    day.information = information_codes;
    day.rows.reserve(valuations.n_rows);
    day.dates.reserve(valuations.n_rows);
    day.values.reserve(valuations.n_rows * rp::kColumns);
    std::vector<LinearCurve> curve_store;
    std::deque<std::vector<double>> store;
    KeyCodes last_keys;
    std::size_t computed = 0;
    for (std::size_t i = 0; i + 1 < n_dates; ++i) {
        const std::size_t p = i, c = i + 1;
        if (valuations.rows.of(c).empty() || valuations.rows.of(p).empty()) continue;
        py::handle previous_date = PyList_GET_ITEM(date_objects.ptr(), static_cast<Py_ssize_t>(p));
        py::handle current_date = PyList_GET_ITEM(date_objects.ptr(), static_cast<Py_ssize_t>(c));
        gov.require_curve(c, current_date);
        gov.require_curve(p, previous_date);
        const std::int64_t spot_now = spot.row(c, current_date), spot_before = spot.row(p, previous_date);
        if (exposure_rows.rows.of(p).empty()) {
            global("analysis_context").attr("logger"_name).attr("warning"_name)("no exposure at date " + timestamp_text(previous_date) +
                                                                      " with " + py::str(basic_infos.attr("index"_name)).cast<std::string>());
            continue;
        }
        py::object cash_flows = day_cash_flows(cash_flow_builder, previous_date);
        if (principal_rows.rows.of(c).empty()) bind::raise_error(PyExc_KeyError, current_date);

        day.next_day();
        store.clear();
        read_cash_flows(cash_flows, code_of, day.schedules, store, &last_keys);
        if (!key_tenors) key_tenors.emplace(gov_spot_curves.attr("columns"_name));
        key_tenors->require();
        day.date = static_cast<std::int64_t>(c);
        bind::without_gil([&] {
            rp::place_rows(valuations.rows_of(c), valuations.bonds_of(c), day.current);
            rp::place_rows(valuations.rows_of(p), valuations.bonds_of(p), day.previous);
            rp::place_rows(exposure_rows.rows_of(p), exposure_rows.bonds_of(p), day.exposure);
            rp::place_rows(principal_rows.rows_of(c), principal_rows.bonds_of(c), day.principal);
            day.treasury_current = &gov.curve(c);
            day.treasury_previous = &gov.curve(p);
            day.move = rp::spot_move(spot_rates, static_cast<std::size_t>(spot_now), static_cast<std::size_t>(spot_before),
                                     key_tenors->position);
            rp::build_curves(curve_rows, p * n_curves, n_curves, tenor_values, rate_values, curve_store, day.curves);
            rp::run_day(day);
        });
        if (!day.without_curve.empty()) warn_missing_curves(day, curve_values, timestamp_text(previous_date));
        ++computed;
    }
    if (computed == 0) bind::raise_error("NoData", no_trading_days_message(basic_infos, date_list));
    // Days computed without any bond repriced: the table still holds what the exposures give.
    if (day.repriced == 0)
        global("analysis_context").attr("logger"_name).attr("warning"_name)(
            "no bond could be repriced from " + bind::date_text(date_list[py::int_(0)]) + " to " +
            bind::date_text(date_list[py::int_(n_dates - 1)]) + " with " + first_three(basic_infos.attr("index"_name)));

    // The result's index: the rows' bond and date codes over the labels they use.
    const std::size_t n = day.rows.size();
    bind::I64Array bond_codes = bind::int_array(day.rows), date_codes = bind::int_array(day.dates);
    std::vector<std::int64_t> used_bonds, used_dates;
    {
        auto bond_span = bind::view_mut(bond_codes);
        auto date_span = bind::view_mut(date_codes);
        bind::without_gil([&] {
            used_bonds = core::compact_codes(bond_span, n_bonds);
            used_dates = core::compact_codes(date_span, n_dates);
        });
    }
    py::object bond_level;
    if (bond_axis.text) {
        py::list ids(used_bonds.size());
        for (std::size_t i = 0; i < used_bonds.size(); ++i) ids[i] = bond_axis.ids[static_cast<std::size_t>(used_bonds[i])];
        bond_level = bind::object_index(ids, bonds.attr("name"_name));
    } else {
        bond_level = bonds.attr("take"_name)(bind::int_array(used_bonds));
    }
    py::object index = bind::make_multiindex(py::list(py::make_tuple(bond_level, trading.take(used_dates))),
                                             py::list(py::make_tuple(bond_codes, date_codes)),
                                             text_list({"order_book_id", "date"}));
    // The values as they are: the array takes over the run's vector.
    bind::F64Array values = bind::new_matrix(0, rp::kColumns);
    if (n) {
        values = bind::adopt_vector(std::move(day.values), n, rp::kColumns);
    }
    return bind::make_frame(values, index, term_columns());
}

}  // namespace attribution_module
