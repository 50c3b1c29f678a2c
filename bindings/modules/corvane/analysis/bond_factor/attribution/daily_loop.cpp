// The daily loop: the one-day terms of every pair of consecutive trading dates.
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- daily loop

// The rows of a table indexed by (bond, date) split by trading date, with each row's bond
// code on the run's bond axis.
struct ByDate {
    std::vector<std::vector<std::int64_t>> rows;  // per trading date
    std::vector<std::int64_t> bond;               // per row, -1: not a bond of the run
};

// Per row, the position of its label on `level` within `axis` (-1: absent).
std::vector<std::int64_t> level_on_axis(py::handle index, py::handle level, py::handle axis) {
    bind::LevelCodes codes = bind::level_codes(index, level);
    bind::I64Array where = bind::positions(axis, codes.labels);
    auto c = bind::view(codes.codes);
    auto w = bind::view(where);
    std::vector<std::int64_t> out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[i] < 0 ? -1 : w[static_cast<std::size_t>(c[i])];
    return out;
}

ByDate split_by_date(py::handle index, py::handle bonds, py::handle dates) {
    ByDate out;
    out.bond = level_on_axis(index, py::int_(0), bonds);
    std::vector<std::int64_t> day = level_on_axis(index, py::str("date"), dates);
    out.rows.resize(py::len(dates));
    for (std::size_t i = 0; i < day.size(); ++i)
        if (day[i] >= 0) out.rows[static_cast<std::size_t>(day[i])].push_back(static_cast<std::int64_t>(i));
    return out;
}

// The run's bond axis: every bond of the tables, ascending where the ids allow it.
py::object run_bonds(std::initializer_list<py::object> axes) {
    py::object out;
    for (const py::object& axis : axes) out = out ? bind::sorted_union(out, axis) : axis;
    return out;
}

py::object first_level_labels(py::handle index) {
    if (py::hasattr(index, "levels") && py::len(index.attr("levels")) > 1) return index.attr("levels")[py::int_(0)];
    return py::reinterpret_borrow<py::object>(index);
}

// Treasury curve rows of a date-by-tenor table, built on first use.
struct TreasuryTable {
    bind::F64Strided values;
    bind::I64Array row_of_date;  // per trading date
    bind::F64Array tenors;
    std::vector<std::optional<LinearCurve>> built;
    py::object table;
    const char* what;

    TreasuryTable(py::object table_, py::handle dates, const char* what_) : table(std::move(table_)), what(what_) {
        bind::require_frame(table, what);
        values = bind::frame_values(table);
        row_of_date = bind::positions(table.attr("index"), dates);
        tenors = bind::float_values(table.attr("columns"));
        built.resize(py::len(dates));
    }
    std::int64_t row(std::size_t d, py::handle date) const {
        const std::int64_t r = bind::view(row_of_date)[d];
        if (r < 0) bind::raise_error(PyExc_KeyError, date);
        return r;
    }
    std::vector<double> rates(std::int64_t r) const {
        core::TableView v = bind::table_view(values);
        std::vector<double> out(v.cols);
        for (std::size_t j = 0; j < v.cols; ++j) out[j] = v.at(static_cast<std::size_t>(r), j);
        return out;
    }
    const LinearCurve& curve(std::size_t d, py::handle date) {
        if (!built[d]) {
            const std::int64_t r = row(d, date);
            if (!enough_nodes(static_cast<std::size_t>(tenors.size())))
                throw py::value_error(std::string("x and y arrays must have at least 2 entries: ") + kTreasuryCurve + " " +
                                      what + " at " + timestamp_text(date));
            built[d].emplace(bind::view(tenors), rates(r));
        }
        return *built[d];
    }
};

std::string no_trading_days_message(py::handle basic_infos, py::handle trading_dates) {
    const std::size_t n = py::len(trading_dates);
    std::string from, to;
    if (n) {
        from = bind::date_text(trading_dates[py::int_(0)]);
        to = bind::date_text(trading_dates[py::int_(n - 1)]);
    }
    return "缺失可归因的债券交易日: " + first_three(basic_infos.attr("index")) + " 在 " + from + " - " + to;
}

py::object calc_daily_attribution_terms(py::object basic_infos, py::object chinabond_valuations, py::object gov_curves,
                                        py::object gov_spot_curves, py::object exposures, py::object cash_flow_builder,
                                        py::object trading_dates, py::object principal_payments,
                                        py::object curve_data) {
    py::object pd = bind::pandas();
    py::list date_list(trading_dates);
    py::object dates = pd.attr("DatetimeIndex")(date_list);
    const std::size_t n_dates = py::len(date_list);

    py::object bonds = run_bonds({first_level_labels(chinabond_valuations.attr("index")),
                                  first_level_labels(exposures.attr("index")),
                                  first_level_labels(principal_payments.attr("index")), basic_infos.attr("index")});
    const std::size_t n_bonds = py::len(bonds);
    py::dict code_of = code_dict(bonds);
    ByDate valuations = split_by_date(chinabond_valuations.attr("index"), bonds, dates);
    ByDate exposure_rows = split_by_date(exposures.attr("index"), bonds, dates);
    ByDate principal_rows = split_by_date(principal_payments.attr("index"), bonds, dates);
    TreasuryTable gov(gov_curves, dates, "yield_curve"), spot(gov_spot_curves, dates, "spot_rate_curve");

    // Valuation curves: rows per date and curve, each valuation's curve code.
    bind::LevelCodes curve_names = bind::level_codes(curve_data.attr("index"), py::int_(0));
    const std::size_t n_curves = py::len(curve_names.labels);
    std::vector<std::int64_t> curve_day = level_on_axis(curve_data.attr("index"), py::str("date"), dates);
    std::vector<std::vector<std::vector<std::int64_t>>> curve_rows(n_dates);
    {
        auto codes = bind::view(curve_names.codes);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (curve_day[i] < 0 || codes[i] < 0) continue;
            auto& day = curve_rows[static_cast<std::size_t>(curve_day[i])];
            if (day.empty()) day.resize(n_curves);
            day[static_cast<std::size_t>(codes[i])].push_back(static_cast<std::int64_t>(i));
        }
    }
    bind::F64Array tenor = bind::float_values(column(curve_data, "tenor"));
    bind::F64Array rate = bind::float_values(column(curve_data, "rate"));

    RepricingColumns t;
    read_valuation_columns(t, chinabond_valuations);
    read_exposure_columns(t, exposures);
    t.principal = bind::float_values(principal_payments);
    t.frequency = bind::float_values(column(basic_infos, "coupon_frequency"));
    py::object curve_column = column(chinabond_valuations, "curve_name");
    t.curve = codes_vector(bind::positions(curve_names.labels, curve_column));
    py::object curve_values = curve_column.attr("to_numpy")();
    const DayColumns cols = t.view();
    bind::I64Array information = bind::positions(bonds, basic_infos.attr("index"));
    const std::string run_ids = py::str(basic_infos.attr("index")).cast<std::string>();

    std::vector<std::int64_t> out_bond, out_date;
    std::vector<double> out_values;
    std::size_t computed = 0, repriced = 0;
    for (std::size_t i = 0; i + 1 < n_dates; ++i) {
        const std::size_t p = i, c = i + 1;
        py::object previous_date = dates[py::int_(p)], current_date = dates[py::int_(c)];
        if (valuations.rows[c].empty() || valuations.rows[p].empty()) continue;
        const LinearCurve& gov_now = gov.curve(c, current_date);
        const LinearCurve& gov_before = gov.curve(p, previous_date);
        const std::int64_t spot_now = spot.row(c, current_date), spot_before = spot.row(p, previous_date);
        if (exposure_rows.rows[p].empty()) {
            global("analysis_context").attr("logger").attr("warning")("no exposure at date " + timestamp_text(previous_date) +
                                                                      " with " + run_ids);
            continue;
        }
        DaySchedules cash_flows = day_schedules(cash_flow_builder, previous_date);
        if (principal_rows.rows[c].empty()) bind::raise_error(PyExc_KeyError, current_date);

        DayRun day(n_bonds);
        day.cols = &cols;
        for (std::int64_t r : valuations.rows[c])
            if (valuations.bond[r] >= 0) day.current[static_cast<std::size_t>(valuations.bond[r])] = r;
        for (std::int64_t r : valuations.rows[p])
            if (valuations.bond[r] >= 0) day.previous[static_cast<std::size_t>(valuations.bond[r])] = r;
        for (std::int64_t r : exposure_rows.rows[p])
            if (exposure_rows.bond[r] >= 0) day.exposure[static_cast<std::size_t>(exposure_rows.bond[r])] = r;
        for (std::int64_t r : principal_rows.rows[c])
            if (principal_rows.bond[r] >= 0) day.principal[static_cast<std::size_t>(principal_rows.bond[r])] = r;
        place_schedules(cash_flows, code_of, day.schedules);
        day.information = bind::view(information);
        day.treasury_current = &gov_now;
        day.treasury_previous = &gov_before;
        std::vector<double> now = spot.rates(spot_now), before = spot.rates(spot_before);
        for (std::size_t j = 0; j < now.size(); ++j) now[j] -= before[j];
        day.move = spot_move(gov_spot_curves.attr("columns"), now);
        std::vector<LinearCurve> curve_store;
        if (curve_rows[p].empty()) curve_rows[p].resize(n_curves);
        build_curves(curve_rows[p], bind::view(tenor), bind::view(rate), curve_store, day.curves);

        bind::without_gil([&] { run_day(day); });
        warn_missing_curves(day, curve_values, timestamp_text(previous_date));
        ++computed;
        repriced += day.repriced;
        out_bond.insert(out_bond.end(), day.rows.begin(), day.rows.end());
        out_date.insert(out_date.end(), day.rows.size(), static_cast<std::int64_t>(c));
        out_values.insert(out_values.end(), day.values.begin(), day.values.end());
    }
    if (computed == 0) bind::raise_error("NoData", no_trading_days_message(basic_infos, date_list));
    // Days computed without any bond repriced: the table still holds what the exposures give.
    if (repriced == 0)
        global("analysis_context").attr("logger").attr("warning")(
            "no bond could be repriced from " + bind::date_text(date_list[py::int_(0)]) + " to " +
            bind::date_text(date_list[py::int_(n_dates - 1)]) + " with " + first_three(basic_infos.attr("index")));

    const std::size_t n = out_bond.size();
    bind::F64Array values = bind::new_matrix(n, rp::kColumns);
    std::copy(out_values.begin(), out_values.end(), values.mutable_data());
    bind::I64Array bond_codes(static_cast<py::ssize_t>(n)), date_codes(static_cast<py::ssize_t>(n));
    std::copy(out_bond.begin(), out_bond.end(), bond_codes.mutable_data());
    std::copy(out_date.begin(), out_date.end(), date_codes.mutable_data());
    py::object index = pd.attr("MultiIndex")("levels"_a = py::make_tuple(bonds, dates),
                                             "codes"_a = py::make_tuple(bond_codes, date_codes),
                                             "names"_a = text_list({"order_book_id", "date"}), "verify_integrity"_a = false)
                           .attr("remove_unused_levels")();
    return bind::make_frame(values, index, term_columns());
}

}  // namespace attribution_module
