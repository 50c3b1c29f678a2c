// Holding-weighted daily terms and sector spread returns.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- holding weights

py::tuple calc_sector_spread_return(py::object bond_weights, py::object classification_exposures,
                                    py::object spread_returns) {
    // One space covers all three indexes, because keys can be merged and looked up across tables
    // only when they were numbered together.
    PairSpace space({bond_weights.attr("index"_name), classification_exposures.attr("index"_name), spread_returns.attr("index"_name)});
    std::vector<std::int64_t> wk = space.keys(bond_weights.attr("index"_name));
    std::vector<std::int64_t> ck = space.keys(classification_exposures.attr("index"_name));
    std::vector<std::int64_t> sk = space.keys(spread_returns.attr("index"_name));
    // Weight details on the rows of either side; spread products on those and the spreads' rows.
    std::vector<std::int64_t> detail_rows = union_keys(space, {&ck, &wk});
    // These rows include every detail row, plus bond-days that have only a spread. The spread
    // frame can therefore have more dates than the weight frame: weights and exposures on d1 and
    // d2 with spreads on d1 to d3 give two rows and three.
    std::vector<std::int64_t> all_rows = union_keys(space, {&ck, &wk, &sk});
    std::vector<std::int64_t> detail_date, all_date;
    // The call returns the distinct dates and fills its last argument with each row's position
    // among them, which later selects the output row to add to.
    std::vector<std::int64_t> detail_dates = dates_of(space, detail_rows, detail_date);
    std::vector<std::int64_t> all_dates = dates_of(space, all_rows, all_date);
    // Each list is as long as detail_rows and holds the matching row number in the source table,
    // or -1 where that table lacks the bond-day.
    std::vector<std::int64_t> c = rows_on(space, ck, detail_rows), w = rows_on(space, wk, detail_rows),
                              s = rows_on(space, sk, detail_rows);
    std::vector<std::int64_t> detail_in_all = rows_on(space, detail_rows, all_rows);
    std::vector<std::int64_t> all_position(detail_rows.size());
    // Turns the lookup round, giving each detail row its date position in the longer date list. If
    // all rows are (A, d1) and (A, d2), numbered 0 and 1, and only (A, d2) is a detail row,
    // detail_in_all is {-1, 0} and all_position becomes {1}, while detail_date holds 0. Every
    // entry gets set, as all_rows contains each detail row.
    for (std::size_t i = 0; i < all_rows.size(); ++i)
        if (detail_in_all[i] >= 0) all_position[static_cast<std::size_t>(detail_in_all[i])] = all_date[i];

    bind::F64Strided cls = bind::frame_values(classification_exposures);
    const core::TableView cv = bind::table_view(cls);
    bind::F64Array weights = bind::float_values(bond_weights), spreads = bind::float_values(spread_returns);
    const std::size_t k = cv.cols;
    bind::F64Array sector_weights = bind::new_matrix(detail_dates.size(), k);
    bind::F64Array sector_spreads = bind::new_matrix(all_dates.size(), k);
    auto wv = bind::view(weights), sv = bind::view(spreads);
    auto sums = bind::view_mut(sector_weights), spread_sums = bind::view_mut(sector_spreads);
    const core::bond_weighting::SpreadRows spread_rows{c, w, s, detail_date, all_position};
    bind::without_gil([&] {
        // The order matters: the spread step below is handed the per-date sums that this call
        // produces.
        core::bond_weighting::weighted_sums_by_date(cv, c, wv, w, detail_date, sums);
        core::bond_weighting::sector_spread_sums(cv, wv, sv, spread_rows, sums, spread_sums);
    });
    py::object columns = classification_exposures.attr("columns"_name);
    return py::make_tuple(bind::make_frame(sector_weights, space.dates_at(detail_dates), columns),
                          bind::make_frame(sector_spreads, space.dates_at(all_dates), columns));
}

py::tuple daily_holding_factor_attribution(py::object daily_weights, py::object start_date, py::object end_date) {
    py::object pd = bind::pandas();
    py::object index = daily_weights.attr("index"_name);
    py::list bond_lists(pd.attr("unique"_name)(index.attr("get_level_values"_name)("order_book_id")));
    py::tuple result = bind::unpack(global("daily_bond_factor_attribution_terms")(bond_lists, start_date, end_date), 3);
    py::object return_terms = result[0], classification = result[1], krd = result[2];
    bind::require_frame(return_terms, "return_terms");
    bind::require_frame(krd, "krd");

    // Each weight moves to the next date of the weights' own dates; the last date's to the
    // next bond trading day.
    py::object used = index.attr("remove_unused_levels"_name)();
    // Level 1 must be the date. Dropping unused levels first matters because a sliced MultiIndex
    // keeps the labels of removed rows, and a weight could otherwise move to a date that no longer
    // has weights.
    py::object level = used.attr("levels"_name)[py::int_(1)];
    py::object dates = level.attr("sort_values"_name)();
    const std::size_t n = py::len(dates);
    // Dates d1, d2, d3 become d2, d3 here, and the next line appends the trading day after d3, so
    // the list pairs one to one with dates. Empty weights skip both steps, as there is no last
    // date to look up.
    py::list moved = n ? py::list(dates.attr("tolist"_name)()[py::slice(1, static_cast<py::ssize_t>(n), 1)]) : py::list();
    if (n) moved.append(bind::timestamp(bond_client().attr("get_next_trading_date"_name)(dates[py::int_(n - 1)])));
    // (moved dates keep the unit of the weights' dates, as the terms on those dates do)
    py::object unit = dates.attr("dtype"_name);
    // The type test must come first, since reinterpret_borrow does no checking and a time zone
    // aware index has a pandas dtype, not a numpy one.
    if (!py::isinstance<py::dtype>(unit) || py::reinterpret_borrow<py::dtype>(unit).kind() != 'M')
        unit = py::str("datetime64[ns]");
    py::object next_of = pd.attr("Series"_name)(moved, "index"_a = dates, "dtype"_a = unit);
    // The copy keeps the caller's weights on their original dates.
    py::object shift_weights = daily_weights.attr("copy"_name)();
    // Only the level's labels are replaced; the row codes stay, so weights keep their order.
    // Reindexing by level restores the level's own order, which may be unsorted: for [d3, d1, d2]
    // the new labels are [day after d3, d2, d3].
    shift_weights.attr("index"_name) =
        used.attr("set_levels"_name)(pd.attr("Index"_name)(next_of.attr("reindex"_name)(level)), "level"_a = "date");

    // Key-rate durations: exposures x unmoved weights summed per date, carried into the next date.
    PairSpace krd_space({krd.attr("index"_name), index});
    std::vector<std::int64_t> kk = krd_space.keys(krd.attr("index"_name)), wk = krd_space.keys(index);
    std::vector<std::int64_t> krd_rows = union_keys(krd_space, {&kk, &wk}), krd_date;
    std::vector<std::int64_t> krd_dates = dates_of(krd_space, krd_rows, krd_date);
    std::vector<std::int64_t> kr = rows_on(krd_space, kk, krd_rows), wr = rows_on(krd_space, wk, krd_rows);
    bind::F64Strided krd_values = bind::frame_values(krd);
    bind::F64Array weights = bind::float_values(daily_weights);
    const core::TableView kv = bind::table_view(krd_values);
    std::vector<double> krd_sums(krd_dates.size() * kv.cols);
    bind::without_gil([&] { core::bond_weighting::weighted_sums_by_date(kv, kr, bind::view(weights), wr, krd_date, krd_sums); });
    // With three dates, the sums of d1 and d2 are kept and labelled d2 and d3, and those of d3 are
    // dropped. The test for no dates keeps the unsigned subtraction from wrapping.
    const std::size_t carried = krd_dates.empty() ? 0 : krd_dates.size() - 1;
    bind::F64Array krd_out = bind::new_matrix(carried, kv.cols);
    std::copy_n(krd_sums.begin(), carried * kv.cols, krd_out.mutable_data());
    std::vector<std::int64_t> later(krd_dates.begin() + (carried ? 1 : 0), krd_dates.end());
    if (krd_dates.empty()) later.clear();
    py::object krd_duration = bind::make_frame(krd_out, krd_space.dates_at(later), krd.attr("columns"_name));

    // The moved weights go in here, so a day's spread return meets the weight held on the date
    // before it.
    py::tuple sectors = bind::unpack(
        global("calc_sector_spread_return")(shift_weights, classification, return_terms[py::str("spread_return")]), 2);

    // Return attributions: every term x the moved weight of its row, missing products 0; a
    // bond-day's duration, convexity and key-rate returns only where its interest-rate return is.
    py::object moved_index = shift_weights.attr("index"_name);
    // Keys from krd_space cannot be reused, because this space is built from the moved dates.
    PairSpace space({return_terms.attr("index"_name), moved_index});
    std::vector<std::int64_t> tk = space.keys(return_terms.attr("index"_name)), mk = space.keys(moved_index);
    std::vector<std::int64_t> rows = union_keys(space, {&tk, &mk});
    std::vector<std::int64_t> tr = rows_on(space, tk, rows), mr = rows_on(space, mk, rows);
    bind::F64Strided term_values = bind::frame_values(return_terms);
    const core::TableView tv = bind::table_view(term_values);
    bind::F64Array moved_weights = bind::float_values(shift_weights);
    bind::F64Array values = bind::new_matrix(rows.size(), tv.cols);
    auto mv = bind::view(moved_weights);
    // Read before the GIL is released, since it works on Python column labels. Without a result,
    // the masking below is skipped.
    const std::optional<core::bond_linking::RateSubtree> rate = multiperiod::rate_subtree(return_terms.attr("columns"_name));
    const std::span<double> products = bind::view_mut(values);
    bind::without_gil([&] {
        // Fills the products first, because the masking then works on them in place.
        core::bond_weighting::weighted_terms(tv, tr, mv, mr, products);
        if (rate) core::bond_linking::mask_uncounted_rate_terms(products, tv.cols, *rate);
    });
    py::object return_attributions = bind::make_frame(values, space.index(rows), return_terms.attr("columns"_name));
    // The order is part of the contract: calc_bond_index_attributions takes the first three by
    // position and leaves out the key-rate durations.
    return py::make_tuple(return_attributions, sectors[0], sectors[1], krd_duration);
}

}  // namespace attribution_module
