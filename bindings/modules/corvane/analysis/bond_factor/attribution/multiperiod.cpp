// The multi-period entry: leverage, linking, refused missing dates and the computation.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {
namespace multiperiod {

// ---------------------------------------------------------------- small helpers

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

void report(const char* step) { global("analysis_context").attr("report_progress"_name)(py::str(step)); }

// A frame of the bond daily term layout: rows indexed by (order_book_id, date).
void require_bond_day_frame(py::handle frame, const char* what) {
    bind::require_frame(frame, what);
    py::object index = frame.attr("index"_name);
    if (!py::isinstance(index, bind::pandas().attr("MultiIndex"_name)))
        throw py::type_error(std::string(what) + " must be indexed by (order_book_id, date), got a single-level index");
}

// An all-zero class frame on the analysis dates: the sector frames of an absent side.
py::object zero_class_frame(py::handle dates) {
    py::list columns;
    columns.append(py::str(kOtherLabel));
    return bind::pandas().attr("DataFrame"_name)(0.0, "index"_a = dates, "columns"_a = columns);
}

// A Series' (or an empty mapping's) value of a label as a float, 0.0 when absent.
double value_or_zero(py::handle attributions, const char* label) {
    return attributions.attr("get"_name)(py::str(label), 0.0).cast<double>();
}

// Date values of a frame's rows: its level named "date", or the index itself.
py::object row_dates(py::handle frame) {
    py::object index = frame.attr("index"_name);
    if (py::isinstance(index, bind::pandas().attr("MultiIndex"_name))) return index.attr("get_level_values"_name)("date");
    return index;
}

// ---------------------------------------------------------------- leverage

// The weights times the leverage ratio: a number multiplies every weight; a Series by date is
// re-dated to the bond trading day before each of its dates and multiplies the weights of
// that day (every weight date needs an entry). The caller's objects are not changed.
py::object scale_weights(py::object daily_weights, py::object leverage_ratio) {
    py::object multiplier = leverage_ratio / py::int_(1);  // a new float or float Series
    bind::F64Array weights = bind::float_values(daily_weights);
    const std::size_t n = static_cast<std::size_t>(weights.size());
    bind::F64Array scaled = bind::new_vector(n);
    if (bind::is_series(multiplier)) {
        py::object previous = global("tivorac").attr("bond"_name).attr("get_previous_trading_date"_name);
        py::list moved;
        for (py::handle label : multiplier.attr("index"_name)) moved.append(bind::timestamp(previous(label)));
        multiplier.attr("index"_name) = bind::pandas().attr("DatetimeIndex"_name)(moved);
        bind::I64Array positions = bind::level_positions(daily_weights.attr("index"_name), py::str("date"),
                                                         multiplier.attr("index"_name));
        bind::F64Array factors = bind::float_values(multiplier);
        const std::size_t missing = bind::without_gil([&] {
            return linking::scale_by_date(bind::view(weights), bind::view(positions), bind::view(factors),
                                          bind::view_mut(scaled));
        });
        if (missing < n) {
            py::object date = daily_weights.attr("index"_name).attr("get_level_values"_name)("date")[py::int_(missing)];
            throw py::key_error("no leverage ratio for the weights of " + text(date));
        }
    } else {
        const double factor = py::float_(multiplier).cast<double>();
        const double* w = weights.data();
        double* out = scaled.mutable_data();
        for (std::size_t i = 0; i < n; ++i) out[i] = w[i] * factor;
    }
    return bind::make_series(scaled, daily_weights.attr("index"_name), daily_weights.attr("name"_name));
}

// ---------------------------------------------------------------- linking

// The interest-rate subtree's columns among a term table's columns; none when the table lacks
// the interest-rate or the higher-order return (nothing is then left out of the sums).
std::optional<linking::RateSubtree> rate_subtree(py::handle columns) {
    std::optional<std::size_t> rate, higher;
    linking::RateSubtree out;
    std::size_t i = 0;
    for (py::handle column : columns) {
        if (py::isinstance<py::str>(column)) {
            const std::string name = column.cast<std::string>();
            if (name == "interest_rate_return" && !rate) rate = i;
            else if (name == "higher_order_return" && !higher) higher = i;
            else if (name == "duration_return" || name == "convexity_return" ||
                     std::find_if(std::begin(kKeyRateColumns), std::end(kKeyRateColumns),
                                  [&](const char* k) { return name == k; }) != std::end(kKeyRateColumns))
                out.exposure_children.push_back(i);
        }
        ++i;
    }
    if (!rate || !higher) return std::nullopt;
    out.interest_rate = *rate;
    out.higher_order = *higher;
    return out;
}

// Each bond's terms times the coefficient of their date, summed per bond (rows on dates
// without a coefficient left out): a frame by bond id, ascending, with the term columns.
py::object link_portfolio(py::handle terms, py::handle coefficients) {
    require_bond_day_frame(terms, "portfolio_return_attributions");
    py::object index = terms.attr("index"_name);
    bind::Groups bonds = bind::level_groups(index, py::str("order_book_id"));
    bind::I64Array dates = bind::level_positions(index, py::str("date"), coefficients.attr("index"_name));
    bind::F64Array k = bind::float_values(coefficients);
    bind::F64Strided values = bind::frame_values(terms);
    const std::size_t n_bonds = py::len(bonds.uniques), cols = static_cast<std::size_t>(values.shape(1));
    bind::F64Array out = bind::new_matrix(n_bonds, cols);
    const std::optional<linking::RateSubtree> rate = rate_subtree(terms.attr("columns"_name));
    bind::without_gil([&] {
        linking::link_by_group(bind::table_view(values), bind::view(bonds.codes), bind::view(dates), bind::view(k),
                               n_bonds, bind::view_mut(out), rate ? &*rate : nullptr);
    });
    py::object bond_index = bind::pandas().attr("Index"_name)(bonds.uniques, "name"_a = "order_book_id");
    return bind::make_frame(out, bond_index, terms.attr("columns"_name));
}

// The benchmark's terms summed over its members per analysis date (a date without terms
// counts 0.0, terms on other dates are dropped), then times each date's coefficient summed.
py::object link_benchmark(py::handle terms, py::handle coefficients) {
    require_bond_day_frame(terms, "benchmark_return_attributions");
    bind::I64Array dates = bind::level_positions(terms.attr("index"_name), py::str("date"), coefficients.attr("index"_name));
    bind::F64Array k = bind::float_values(coefficients);
    bind::F64Strided values = bind::frame_values(terms);
    const std::size_t n_dates = static_cast<std::size_t>(k.size()), cols = static_cast<std::size_t>(values.shape(1));
    bind::F64Array out = bind::new_vector(cols);
    const std::optional<linking::RateSubtree> rate = rate_subtree(terms.attr("columns"_name));
    bind::without_gil([&] {
        std::vector<double> day_sums(n_dates * cols);
        linking::sum_by_date(bind::table_view(values), bind::view(dates), n_dates, day_sums, rate ? &*rate : nullptr);
        linking::weighted_column_sums(day_sums, cols, bind::view(k), bind::view_mut(out));
    });
    return bind::make_series(out, terms.attr("columns"_name));
}

// ---------------------------------------------------------------- missing dates

// The position of the first label without a date (NaT, None, NaN or a blank text, which
// pandas reads as no date), or -1 when every label has one.
std::int64_t first_missing_date(py::handle labels) {
    if (labels.attr("dtype"_name).attr("kind"_name).cast<std::string>() != "O") {
        py::object missing = labels.attr("isna"_name)();
        return truth(missing.attr("any"_name)()) ? missing.attr("argmax"_name)().cast<std::int64_t>() : -1;
    }
    std::int64_t i = 0;
    for (py::handle label : labels) {
        if (bind::is_missing_scalar(label)) return i;
        if (PyUnicode_Check(label.ptr()) && text(label).find_first_not_of(" \t\r\n") == std::string::npos) return i;
        ++i;
    }
    return -1;
}

void refuse_missing_date(py::handle labels, const char* param) {
    const std::int64_t at = first_missing_date(labels);
    if (at >= 0) bind::raise_error("InvalidInput", std::string(param) + " 第 " + std::to_string(at + 1) + " 行的日期缺失");
}

// A date missing from the analysis dates, the weights' date level or the leverage dates
// would be linked, shifted or looked up as if it were a day: refused before any step, with
// the caller's objects untouched. Inputs of the wrong kind are left to their own checks.
void refuse_missing_dates(py::handle daily_weights, py::handle daily_returns, py::handle leverage_ratio) {
    refuse_missing_date(daily_returns.attr("index"_name), "daily_returns");
    if (daily_weights.is_none() || !bind::is_series(daily_weights)) return;
    py::object index = daily_weights.attr("index"_name);
    if (py::isinstance(index, bind::pandas().attr("MultiIndex"_name)) &&
        index.attr("names"_name).attr("count"_name)("date").cast<py::ssize_t>() == 1)
        refuse_missing_date(index.attr("get_level_values"_name)("date"), "daily_weights");
    if (!leverage_ratio.is_none() && bind::is_series(leverage_ratio))
        refuse_missing_date(leverage_ratio.attr("index"_name), "leverage_ratio");
}

// ---------------------------------------------------------------- the computation

py::object compute(py::object daily_weights, py::object daily_returns, py::object benchmark, py::object leverage_ratio) {
    bind::check_exact_str(benchmark, "benchmark");
    bind::require_series(daily_returns, "daily_returns");
    refuse_missing_dates(daily_weights, daily_returns, leverage_ratio);
    py::object dates = daily_returns.attr("index"_name);
    const py::ssize_t n_dates = py::len(dates);
    bind::require_rows(dates, "daily_returns", PyExc_IndexError);  // no first or last date
    if (!daily_weights.is_none()) bind::refuse_percent_weights(daily_weights, py::str("date"), "daily_weights");
    py::object start_date = dates[py::int_(0)], end_date = dates[py::int_(n_dates - 1)];

    report("组合分析");
    py::object p_terms = py::none(), p_weights, p_spreads, krd_duration = py::none();
    if (!daily_weights.is_none()) {
        bind::require_series(daily_weights, "daily_weights");
        bind::sort_index_in_place(daily_weights);
        if (!leverage_ratio.is_none()) daily_weights = scale_weights(daily_weights, leverage_ratio);
        py::tuple sides = bind::unpack(global("daily_holding_factor_attribution")(daily_weights, start_date, end_date), 4);
        p_terms = sides[0];
        p_weights = sides[1];
        p_spreads = sides[2];
        krd_duration = sides[3];
        // A held bond without valuations adds nothing to the terms; the market-data layer says
        // so (looked up at the call, and only where the installed market-data layer offers it).
        py::object warn = bind::optional_outside("corvane.marketdata.holding_gaps", "warn_held_gaps");
        if (!warn.is_none()) warn(daily_weights, "valuations");
    } else {
        p_weights = zero_class_frame(dates);
        p_spreads = p_weights.attr("copy"_name)();
    }

    report("基准分析");
    py::object b_returns, b_terms = py::none(), b_weights, b_spreads;
    if (!benchmark.is_none()) {
        b_returns = global("get_benchmark_daily_return")(py::str("index"), benchmark, dates);
        py::tuple sides = bind::unpack(global("get_bond_index_attributions")(benchmark, start_date, end_date), 3);
        b_terms = sides[0];
        b_weights = sides[1];
        b_spreads = sides[2];
    } else {
        b_returns = bind::pandas().attr("Series"_name)(0.0, "index"_a = dates);
        b_weights = zero_class_frame(dates);
        b_spreads = b_weights.attr("copy"_name)();
    }

    report("利差分解");
    py::object zero_returns = bind::pandas().attr("Series"_name)(0.0, "index"_a = dates);
    py::object p_linking = global("linking_coef")(daily_returns, zero_returns);
    py::object b_linking = global("linking_coef")(b_returns, zero_returns);
    py::tuple split = bind::unpack(
        global("calc_sectorsplit_attribution")(p_weights, p_spreads, b_weights, b_spreads, p_linking, b_linking), 3);
    py::object allocation = split[0], selection = split[1], weights = split[2];

    report("多期结果合并");
    py::object bond_attributions = py::none();
    py::object p_attr = py::dict(), b_attr = py::dict();
    if (!p_terms.is_none()) {
        bond_attributions = link_portfolio(p_terms, p_linking);
        p_attr = bond_attributions.attr("sum"_name)();
    }
    if (!b_terms.is_none()) b_attr = link_benchmark(b_terms, b_linking);

    py::dict result;
    result["bond_factor_attribution"] = factor_tree(p_attr, b_attr, allocation, selection);
    result["spread_return_attribution"] = spread_trees(weights, allocation, selection);
    result["krd_attribution"] = key_rate_table(krd_duration, p_attr);
    result["bond_factor_individual_attribution"] = bond_records(daily_weights, bond_attributions);
    return result;
}

py::object entry(py::object daily_weights, py::object daily_returns, py::object benchmark, py::object leverage_ratio) {
    py::object context = global("analysis_context");
    py::object body = global("_multiperiod_bond_factor_attribution");
    // Inside the host's progress scope, or one of our own when none is open.
    return bind::in_progress_scope(
        context, [&] { return body(daily_weights, daily_returns, benchmark, leverage_ratio); },
        "progress_count"_a = 4, "name"_a = "bond_factor_analysis");
}

}  // namespace multiperiod
}  // namespace attribution_module
