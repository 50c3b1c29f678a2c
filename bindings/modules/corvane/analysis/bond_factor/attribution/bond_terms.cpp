// The per-bond daily term table of a bond list and period.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- per-bond term table

py::object date_level(py::handle index) { return index.attr("get_level_values"_name)("date"); }

// The rows of a table dated on or after `from`.
py::object dated_from(py::handle table, py::handle from) {
    // A boolean mask picks the rows, so the table need not be sorted by date and several rows on
    // one date all stay; the index needs a level named "date".
    return table.attr("loc"_name)[date_level(table.attr("index"_name)).attr("__ge__"_name)(from)];
}

// The label must occur exactly once among the columns: pandas raises KeyError for a missing one,
// and for a repeated one returns a slice or mask, not a single position.
std::size_t column_position(py::handle columns, const char* name) {
    return py::int_(columns.attr("get_loc"_name)(name)).cast<std::size_t>();
}

// Gathers the inputs through the module's Python-level functions, aligns both return series and
// the day terms on shared row keys, then fills one matrix natively. Returns the term table, the
// classification rows and the key-rate columns of the exposures.
py::tuple daily_bond_factor_attribution_terms(py::object bond_list, py::object start_date, py::object end_date) {
    py::object pd = bind::pandas();
    py::object valuations = global("_get_china_bond_valuation")(bond_list, start_date, end_date);
    py::tuple collected = bind::unpack(global("collect_data")(bond_list, start_date, end_date, valuations), 8);
    py::object basic_infos = collected[0], gov_curves = collected[1], gov_spot_curves = collected[2],
               exposures = collected[3], builder = collected[4], trading_dates = collected[5],
               classification = collected[6], curve_data = collected[7];
    // This must come before the look-up of the second trading date below, which a shorter list
    // does not have.
    if (py::len(trading_dates) < 2) bind::raise_error("NoData", no_trading_days_message(basic_infos, trading_dates));
    classification = dated_from(classification, trading_dates[py::int_(1)]);
    py::tuple returns = bind::unpack(global("calc_daily_holding_returns")(valuations), 3);
    // The third result of the holding-return step feeds the day terms, so the returns have to be
    // computed first.
    py::object terms = global("calc_daily_attribution_terms")(basic_infos, valuations, gov_curves, gov_spot_curves,
                                                               exposures, builder, trading_dates, returns[2], curve_data);
    bind::require_series(returns[0], "holding_return");
    bind::require_series(returns[1], "clean_return");
    bind::require_frame(terms, "terms");
    py::object start = bind::timestamp(start_date);

    // Holding and clean returns from the start on, the day terms, on the union of their rows.
    PairSpace space({returns[0].attr("index"_name), returns[1].attr("index"_name), terms.attr("index"_name)});
    std::vector<std::int64_t> holding_keys = space.keys(returns[0].attr("index"_name));
    std::vector<std::int64_t> clean_keys = space.keys(returns[1].attr("index"_name));
    std::vector<char> from_start = bool_values(date_level(returns[0].attr("index"_name)).attr("__ge__"_name)(start));
    // Rows before the start get key -1 but keep their place, so keys and values still match by
    // position. With rows on the 3rd, 4th and 5th and a start on the 4th, only the first key
    // becomes -1.
    for (std::size_t i = 0; i < holding_keys.size(); ++i)
        if (!from_start[i]) holding_keys[i] = -1;
    // The mask is rebuilt because the clean series has its own index, which may differ in length
    // or order from the holding one.
    from_start = bool_values(date_level(returns[1].attr("index"_name)).attr("__ge__"_name)(start));
    for (std::size_t i = 0; i < clean_keys.size(); ++i)
        if (!from_start[i]) clean_keys[i] = -1;
    // Unlike the two return series, the term rows are not cut at the start date here.
    std::vector<std::int64_t> term_keys = space.keys(terms.attr("index"_name));
    std::vector<std::int64_t> rows = union_keys(space, {&holding_keys, &clean_keys, &term_keys});
    std::vector<std::int64_t> h = rows_on(space, holding_keys, rows), c = rows_on(space, clean_keys, rows),
                              t = rows_on(space, term_keys, rows);

    py::object term_cols = terms.attr("columns"_name);
    const std::array<std::size_t, 3> day_parts = {column_position(term_cols, "spread_return"),
                                                  column_position(term_cols, "carry_return"),
                                                  column_position(term_cols, "interest_rate_return")};
    bind::F64Array holding = bind::float_values(returns[0]), clean = bind::float_values(returns[1]);
    bind::F64Strided term_values = bind::frame_values(terms);
    const core::TableView tv = bind::table_view(term_values);
    // Four leading return columns, then every term column: 7 term columns give a matrix 11 wide.
    bind::F64Array values = bind::new_matrix(rows.size(), 4 + tv.cols);
    const std::span<double> out = bind::view_mut(values);
    const auto hv = bind::view(holding), cv = bind::view(clean);
    // No Python object may be touched inside; the views point into arrays held by this function's
    // locals, which must outlive the call.
    bind::without_gil([&] { core::bond_returns::return_term_table(hv, cv, tv, day_parts, {h, c, t}, out); });
    // These names must keep the order of the matrix's first four columns, with the term columns
    // following in their own order.
    py::list columns = text_list({"holding_return", "clean_return", "coupon_return", "residual_return"});
    for (py::handle col : term_cols) columns.append(col);
    py::object return_terms = bind::make_frame(values, space.index(rows), pd.attr("Index"_name)(columns));
    py::object krd = exposures[text_list(kKrdColumns)];
    return py::make_tuple(return_terms, classification, krd);
}

}  // namespace attribution_module
