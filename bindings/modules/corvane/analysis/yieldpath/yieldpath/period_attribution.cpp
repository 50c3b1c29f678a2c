// The daily and the multi-period attribution of a portfolio against its benchmark.
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

#include "corvane/bind/gather.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- attribution

const char* const kResidualTerms[3] = {"income_return", "yield_curve_return", "spread_return"};

// Gathers all the lacking columns before raising, so a single KeyError names every one of them;
// `param` is the caller's argument name and appears in the message.
void require_terms(py::handle frame, const char* param) {
    bind::require_frame(frame, param);
    py::list missing;
    for (const char* c : kResidualTerms)
        if (!truth(frame.attr("columns"_name).attr("__contains__"_name)(c))) missing.append(c);
    if (py::len(missing) > 0)
        bind::raise_error(PyExc_KeyError, py::str("{} lacks the columns {}").format(param, missing));
}

// Works in place: the frame given gains (or has replaced) its `total` and `residual` columns. The
// three term columns are read by name, so `require_terms` has to pass first.
void complete(py::handle holding_return, py::handle frame) {
    py::object dates = frame.attr("index"_name);
    const std::size_t n = py::len(dates);
    // The holding return is put on the frame's own dates, with NaN as the filler, so that entry i
    // of all four inputs means the same row.
    bind::F64Array t = bind::series_copy_on_axis(holding_return, dates, kNaN);
    bind::F64Array income = bind::float_values(frame[py::str(kResidualTerms[0])]);
    bind::F64Array curve = bind::float_values(frame[py::str(kResidualTerms[1])]);
    bind::F64Array spread = bind::float_values(frame[py::str(kResidualTerms[2])]);
    bind::F64Array residual = bind::new_vector(n);
    // Views are taken while the GIL is still held; the kernel below then works on plain memory and
    // touches no Python object.
    auto tv = bind::view(t), iv = bind::view(income), cv = bind::view(curve), sv = bind::view(spread);
    auto rv = bind::view_mut(residual);
    bind::without_gil([&] { core::residuals(tv, iv, cv, sv, rv); });
    bind::F64Array block = bind::new_matrix(2, n);  // one column per row: total, residual
    // Totals fill elements 0 to n-1 and residuals n to 2n-1: with n = 3 the residuals start at
    // element 3. This order must match the names given to `set_float_columns`.
    std::copy(t.data(), t.data() + n, block.mutable_data());
    std::copy(residual.data(), residual.data() + n, block.mutable_data() + n);
    bind::set_float_columns(frame, {"total", "residual"}, block);
}

py::dict daily_yieldpath_attribution(py::object portfolio_holding_return, py::object portfolio_attribution_terms,
                                     py::object benchmark_holding_return, py::object benchmark_attribution_terms) {
    // Both frames are checked before either is completed, so a benchmark frame without its columns
    // raises while the portfolio frame is still unchanged.
    require_terms(portfolio_attribution_terms, "portfolio_attribution_terms");
    require_terms(benchmark_attribution_terms, "benchmark_attribution_terms");
    complete(portfolio_holding_return, portfolio_attribution_terms);
    complete(benchmark_holding_return, benchmark_attribution_terms);
    py::dict out;
    // The dict holds the caller's own frames, not copies. Its two keys are the ones
    // `multiperiod_yieldpath_attribution` looks up in `attribution_terms_dict`.
    out["portfolio"] = portfolio_attribution_terms;
    out["benchmark"] = benchmark_attribution_terms;
    return out;
}

// Σ_t term(t) · k(t) per term; the frame's dates and the coefficients' dates must be one set.
py::object linked(py::handle frame, py::handle linking) {
    bind::require_frame(frame, "attribution terms");
    bind::require_series(linking, "linking coefficients");
    py::object dates = frame.attr("index"_name);
    bind::require_aligned_dot(dates, linking.attr("index"_name));
    const Table terms = of_frame(frame);
    // Puts the coefficients in the frame's row order, so each row of terms meets the coefficient
    // of its own date even where `linking` is ordered differently.
    bind::F64Array coefficients = bind::series_copy_on_axis(linking, dates, kNaN);
    bind::F64Array out = bind::new_vector(terms.view.cols);
    auto kv = bind::view(coefficients);
    auto o = bind::view_mut(out);
    bind::without_gil([&] { core::linked_sums(terms.view, kv, o); });
    return bind::make_series(out, frame.attr("columns"_name));
}

// Mean over the dates of label weight x label duration, per label.
py::object duration_contribution(py::handle weight, py::handle duration) {
    bind::require_frame(weight, "weight");
    bind::require_frame(duration, "modified duration");
    const Table w = of_frame(weight), d = of_frame(duration);
    // Weight and duration may differ in dates or labels. Both are read through one joined grid, so
    // a cell pairs the same date and label on either side, and the result is labelled by the
    // grid's columns.
    Grid g = joined(w, d);
    Seen sw = see(w, g.rows, g.cols, g.n_cols()), sd = see(d, g.rows, g.cols, g.n_cols());
    bind::F64Array out = bind::new_vector(g.n_cols());
    auto o = bind::view_mut(out);
    bind::without_gil([&] { core::mean_products(sw.source(), sd.source(), o); });
    return bind::make_series(out, g.cols);
}

py::object duration_table(py::handle portfolio, py::handle benchmark) {
    // A label held by one side only counts as 0 on the other: a portfolio duration of 1.5 with no
    // benchmark entry gives an active duration of 1.5, where a plain subtraction would give NaN.
    py::object active = portfolio.attr("sub"_name)(benchmark, "fill_value"_a = 0.0);
    py::list parts;
    parts.append(portfolio);
    parts.append(benchmark);
    parts.append(active);
    // Joining side by side keeps the labels of either side, which leaves NaN where one lacks a
    // label; those gaps become 0.
    py::object table = bind::pandas().attr("concat"_name)(parts, "axis"_a = 1).attr("fillna"_name)(0.0);
    py::list names;
    for (const char* c : {"portfolio_modified_duration", "benchmark_modified_duration", "active_modified_duration"})
        names.append(c);
    // Names are assigned by position, so they must stay in the order in which the parts were
    // appended.
    table.attr("columns"_name) = names;
    return table;
}

// The duration table with the split's allocation and selection returns (aligned on its labels,
// as a frame's column assignment aligns a Series), their sum as the spread return, and a last
// row "total" of the column sums (the row pandas' table.loc["total"] = table.sum() appends),
// built at once.
py::object with_split(py::handle durations, py::handle split) {
    py::tuple parts = bind::unpack(split, 3);
    py::object pd = bind::pandas();
    py::object labels = durations.attr("index"_name);
    // A Series is matched by label: split labels outside the duration table are dropped, and table
    // labels the split lacks become NaN. An array is taken by position instead, so it needs one
    // value per label, in the table's order.
    auto aligned = [&](py::handle part) {
        return bind::is_series(part) ? part.attr("reindex"_name)(labels)
                                     : pd.attr("Series"_name)(part, "index"_a = labels);
    };
    py::object allocation = aligned(parts[0]), selection = aligned(parts[1]);
    py::dict columns;
    for (py::handle name : durations.attr("columns"_name)) columns[name] = durations[name];
    columns["allocation_return"] = allocation;
    columns["selection_return"] = selection;
    // A label missing either part gets a NaN sum here. The column sums below skip NaN, so such a
    // label adds nothing to the spread total though its one known part still counts in its own
    // column's total.
    columns["spread_return"] = allocation + selection;
    py::object body = pd.attr("DataFrame"_name)(columns, "index"_a = labels);
    // The one-element tuple makes the sums a single row instead of a column. The new index carries
    // the labels' name so that the concatenation keeps it.
    py::object last = pd.attr("DataFrame"_name)(py::make_tuple(body.attr("sum"_name)().attr("to_numpy"_name)()),
                                                "index"_a = pd.attr("Index"_name)(py::make_tuple("total"), "name"_a = labels.attr("name"_name)),
                                                "columns"_a = body.attr("columns"_name));
    return pd.attr("concat"_name)(py::make_tuple(body, last));
}

py::tuple multiperiod_yieldpath_attribution(py::object portfolio_holding_return, py::object benchmark_holding_return,
                                            py::object attribution_terms_dict, py::object portfolio_sectorsplit_dict,
                                            py::object benchmark_sectorsplit_dict, py::object portfolio_linking,
                                            py::object benchmark_linking) {
    // Without given coefficients, each side is linked on its own return against a zero series on
    // the same dates, independently of the other side.
    auto zeros_like = [](py::handle series) {
        bind::require_series(series, "holding return");
        return bind::pandas().attr("Series"_name)(0.0, "index"_a = series.attr("index"_name));
    };
    if (portfolio_linking.is_none())
        portfolio_linking = global("linking_coef")(portfolio_holding_return, zeros_like(portfolio_holding_return));
    if (benchmark_linking.is_none())
        benchmark_linking = global("linking_coef")(benchmark_holding_return, zeros_like(benchmark_holding_return));

    py::object p = linked(attribution_terms_dict[py::str("portfolio")], portfolio_linking);
    py::object b = linked(attribution_terms_dict[py::str("benchmark")], benchmark_linking);
    // Subtracted before the NaN entries go into `p` and `b`, so the active side still lacks
    // allocation and selection until they are added from the rating split. The subtraction matches
    // terms by label.
    py::object a = p - b;
    // Allocation and selection describe the active result alone; NaN marks them as not applicable
    // to either side by itself.
    p = bind::with_entries(p, {{"allocation_return", kNaN}, {"selection_return", kNaN}});
    b = bind::with_entries(b, {{"allocation_return", kNaN}, {"selection_return", kNaN}});

    py::object p_rate = duration_contribution(portfolio_sectorsplit_dict[py::str("implied_rate_weight")],
                                              portfolio_sectorsplit_dict[py::str("implied_rate_modified_duration")]);
    py::object p_sector = duration_contribution(portfolio_sectorsplit_dict[py::str("sector_weight")],
                                                portfolio_sectorsplit_dict[py::str("sector_modified_duration")]);
    py::object b_rate = duration_contribution(benchmark_sectorsplit_dict[py::str("implied_rate_weight")],
                                              benchmark_sectorsplit_dict[py::str("implied_rate_modified_duration")]);
    py::object b_sector = duration_contribution(benchmark_sectorsplit_dict[py::str("sector_weight")],
                                                benchmark_sectorsplit_dict[py::str("sector_modified_duration")]);
    py::object rate_table = duration_table(p_rate, b_rate);
    py::object sector_table = duration_table(p_sector, b_sector);

    py::object split = global("calc_sectorsplit_attribution");
    // Reads the same pair of keys from both sides' dicts. It captures the linking coefficients by
    // reference, so the defaults for None must be filled in before it is called.
    auto split_of = [&](const char* weight, const char* spread) {
        return split(portfolio_sectorsplit_dict[py::str(weight)], portfolio_sectorsplit_dict[py::str(spread)],
                     benchmark_sectorsplit_dict[py::str(weight)], benchmark_sectorsplit_dict[py::str(spread)],
                     portfolio_linking, benchmark_linking);
    };
    py::object sector_split = split_of("sector_weight", "sector_spread_return");
    py::object rate_split = split_of("implied_rate_weight", "implied_rate_spread_return");
    py::tuple rate_parts = bind::unpack(rate_split, 3);
    // The overall allocation and selection come from the rating split only; the sector split feeds
    // just its own table. The sums use the raw parts, before `with_split` appends a total row that
    // would count them twice: parts 0.02 and -0.005 give 0.015.
    a = bind::with_entries(a, {{"allocation_return", rate_parts[0].attr("sum"_name)().cast<double>()},
                               {"selection_return", rate_parts[1].attr("sum"_name)().cast<double>()}});

    rate_table = with_split(rate_table, rate_split);
    sector_table = with_split(sector_table, sector_split);

    py::dict spread_attribution;
    spread_attribution["implied_rate"] = rate_table;
    spread_attribution["sector"] = sector_table;
    py::list sides;
    sides.append(p);
    sides.append(b);
    sides.append(a);
    // Rows are matched on the term labels, and columns are then named by position, so the order of
    // `sides` must agree with the names below.
    py::object overall = bind::pandas().attr("concat"_name)(sides, "axis"_a = 1);
    py::list names;
    for (const char* c : {"portfolio", "benchmark", "active"}) names.append(c);
    overall.attr("columns"_name) = names;
    return py::make_tuple(overall, spread_attribution);
}

}  // namespace yieldpath_module
