// corvane.analysis.hedging.hedging: hedging attribution of portfolios that hold linear
// derivatives (futures, exchange-traded funds, options) next to stocks and other assets.
//
// get_linear_derivative_gainsplit splits each derivative's daily price change into the
// residual (basis or tracking-error return) and its underlying's profit and loss;
// get_daily_hedging_attribution splits a portfolio's daily holding return into those
// residuals, alpha, market timing and other return. Nothing is fetched: every price comes in
// through the arguments. Label unions and selections are pandas operations; the arithmetic
// per cell, per holding row and per date runs in the core without the GIL.
#include <Python.h>

#include <string>
#include <tuple>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/gather.hpp"
#include "corvane/bind/matching.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/hedging.hpp"
#include "corvane/core/table.hpp"

namespace hedging_module {

using bind::global;

// Both callers get the index back only after its level count is checked. With exact set the count
// must equal levels, as the split demands for (date, order_book_id); otherwise more levels are
// accepted, as for holdings, where 3 or 4 levels pass. A plain index counts as one level and is
// refused in either mode.
py::object multiindex_of(py::handle series, const char* param, int levels, bool exact) {
    py::object index = series.attr("index"_name);
    const bool multi = py::isinstance(index, bind::pandas().attr("MultiIndex"_name));
    const int n = multi ? index.attr("nlevels"_name).cast<int>() : 1;
    if (!multi || (exact ? n != levels : n < levels)) {
        throw py::value_error(std::string("Argument '") + param + "' must be indexed by " +
                              (levels == 2 ? "(date, order_book_id)" : "(date, order_book_id, asset_type)"));
    }
    return index;
}

// A frame's values as float64, checked against its index and columns.
bind::F64Strided checked_values(py::handle frame) {
    // Positions found by label in the index and columns are later used as offsets into this array,
    // so a row or column count that differs from the labels would make those offsets point at the
    // wrong cell.
    bind::F64Strided values = bind::frame_values(frame);
    if (static_cast<std::size_t>(values.shape(0)) != py::len(frame.attr("index"_name)) ||
        static_cast<std::size_t>(values.shape(1)) != py::len(frame.attr("columns"_name)))
        throw py::value_error("a DataFrame's values do not match its index and columns");
    return values;
}

// Per row of a holding level, the position of the row's label in `axis` (-1: absent).
bind::I64Array row_positions(const bind::Groups& groups, py::handle axis) {
    // The label lookup runs once per distinct label and the codes then spread its result over the
    // rows. Codes 0, 1, 0 with label positions 4, -1 give 4, -1, 4.
    bind::I64Array per_label = bind::positions(axis, groups.uniques);
    bind::I64Array out(groups.codes.size());
    core::compose_positions(bind::view(groups.codes), bind::view(per_label),
                            {out.mutable_data(), static_cast<std::size_t>(out.size())});
    return out;
}

// A level's group codes (ascending distinct labels) with the level's name kept on the labels.
bind::Groups named_groups(py::handle index, py::handle level) {
    // The level may be given by name or number, so its number is resolved first to find the name.
    // The name matters because these labels become the index of the returned series.
    bind::Groups g = bind::level_groups(index, level);
    const int number = bind::level_number(index, level).cast<int>();
    g.uniques = bind::pandas().attr("Index"_name)(g.uniques, "name"_a = index.attr("names"_name)[py::int_(number)]);
    return g;
}

// Two date series added on the ascending union of their dates, a date one lacks counting as 0.
std::pair<py::object, bind::F64Array> add_on_union(const bind::F64Array& a, py::handle a_dates,
                                                   const bind::F64Array& b, py::handle b_dates) {
    // Each position array has one entry per union date and says where that date sits in its own
    // series. With a = 5, 7 on days 1, 2 and b = 1, 2 on days 2, 3 the sums on days 1, 2, 3 are 5,
    // 8, 2.
    const bind::DayGrid dates(bind::sorted_day_union(a_dates, b_dates));
    bind::I64Array pa = dates.positions_in(a_dates), pb = dates.positions_in(b_dates);
    bind::F64Array out = bind::new_vector(py::len(dates.axis()));
    bind::without_gil([&] {
        core::add_aligned({bind::view(a), bind::view(pa)}, {bind::view(b), bind::view(pb)}, bind::view_mut(out));
    });
    return {dates.axis(), out};
}

// `values` (on `from`) on the dates of `to`, 0.0 where `from` lacks a date.
bind::F64Array on_axis(const bind::F64Array& values, py::handle from, const bind::DayGrid& to) {
    // The lookup runs from target to source: one position in `from` per date of `to`. A date that
    // only `from` has is therefore dropped without an error.
    bind::I64Array pos = to.positions_in(from);
    bind::F64Array out = bind::new_vector(py::len(to.axis()));
    bind::without_gil([&] { core::gather_vector({bind::view(values), bind::view(pos)}, 0.0, bind::view_mut(out)); });
    return out;
}

// ---------------------------------------------------------------- linear-derivative split

constexpr const char* kGainsplitDoc =
    "Split of linear derivatives' daily price changes: (daily_residual, underlying_return_long,\n"
    "underlying_return_short).\n"
    "asset_weight: weights by (date, order_book_id) on the earning day; asset_prices: one column\n"
    "per derivative, the first row serving only as the previous price; underlying_prices: one\n"
    "column per underlying (the first of a repeated name is used). Residual return: the day's\n"
    "change of (derivative - underlying price) over the derivative's previous price; underlying\n"
    "return: the underlying's change over the derivative's previous price. daily_residual is\n"
    "weight x residual return on the union of the weight dates and the price rows after the\n"
    "first, columns the ascending union of ids, gaps 0.0; the long (weight >= 0) and short sums\n"
    "of weight x underlying return are on the distinct weight dates, 0.0 where none. A column\n"
    "or underlying without a mapping or price, and a weighted pair without an underlying\n"
    "return, raise KeyError. A zero previous price is not guarded (infinities stay).";

py::tuple get_linear_derivative_gainsplit(py::object asset_weight, py::object asset_prices,
                                          py::object underlying_prices, py::object mapping) {
    // Exactly two levels are needed because each row is one (date, id) cell of the result, and
    // because a failed lookup reports the row's whole pair as the KeyError key.
    py::object windex = multiindex_of(asset_weight, "asset_weight", 2, true);

    // Each derivative's underlying column: the first column of that name.
    py::dict first_column;
    py::ssize_t j = 0;
    for (py::handle label : underlying_prices.attr("columns"_name)) {
        // Only the first position of a name is stored, while j still advances over repeats.
        // Columns X, Y, X give X = 0 and Y = 1. Repeats are normal here: the attribution passes
        // one underlying column per derivative, and two derivatives may share an underlying.
        if (!first_column.contains(label)) first_column[label] = py::int_(j);
        ++j;
    }
    py::object price_columns = asset_prices.attr("columns"_name);
    const std::size_t m = py::len(price_columns);
    bind::I64Array underlying_cols(static_cast<py::ssize_t>(m));
    std::size_t k = 0;
    for (py::handle derivative : price_columns) {
        // One entry is written per price column, in column order, so column k of both return
        // matrices belongs to derivative k. Several entries may hold the same underlying column.
        py::object underlying = mapping[derivative];
        if (!first_column.contains(underlying)) bind::raise_error(PyExc_KeyError, underlying);
        underlying_cols.mutable_data()[k++] = first_column[underlying].cast<std::int64_t>();
    }

    // Both price tables on the join of their dates; results on its rows after the first.
    bind::F64Strided prices = checked_values(asset_prices), underlyings = checked_values(underlying_prices);
    py::object axis = bind::join_axes(asset_prices.attr("index"_name), underlying_prices.attr("index"_name));
    bind::I64Array price_rows = bind::positions(asset_prices.attr("index"_name), axis);
    bind::I64Array underlying_rows = bind::positions(underlying_prices.attr("index"_name), axis);
    const std::size_t n = py::len(axis);
    // A change needs a previous row, so n joined dates give n - 1 results: 5 dates give 4. The
    // test for zero keeps the unsigned subtraction from wrapping to a huge row count, and the
    // slice below then selects nothing.
    const std::size_t out_rows = n == 0 ? 0 : n - 1;
    py::object return_dates = axis[py::slice(n == 0 ? 0 : 1, static_cast<py::ssize_t>(n), 1)];
    bind::F64Array residual_return = bind::new_matrix(out_rows, m), underlying_return = bind::new_matrix(out_rows, m);
    // Nothing inside the block touches a Python object; the views point at arrays that this
    // function keeps alive until the core has finished.
    bind::without_gil([&] {
        core::split_price_changes({bind::table_view(prices), bind::table_view(underlyings), bind::view(price_rows),
                                   bind::view(underlying_rows), bind::view(underlying_cols)},
                                  bind::view_mut(residual_return), bind::view_mut(underlying_return));
    });
    // These views own no memory and read the matrices row by row: cell (i, j) is at i * m + j, so
    // with 3 derivatives row 2, column 1 is element 7. They are valid only as long as
    // residual_return and underlying_return live.
    const core::TableView residual_view{residual_return.data(), out_rows, m, static_cast<std::ptrdiff_t>(m), 1};
    const core::TableView underlying_view{underlying_return.data(), out_rows, m, static_cast<std::ptrdiff_t>(m), 1};

    // The weights spread by date and id, times the residual returns, on the union of both.
    bind::Groups dates = named_groups(windex, py::int_(0));
    bind::Groups ids = named_groups(windex, py::int_(1));
    bind::F64Array weights = bind::float_values(asset_weight);
    // The grid takes in dates and ids from either side, so a price date without weights and a
    // weighted date without a price change both get a row, filled with 0.0 where nothing pairs.
    py::object grid_rows = bind::sorted_union(dates.uniques, return_dates);
    py::object grid_cols = bind::sorted_union(ids.uniques, price_columns);
    // The two lookups run in opposite directions. Each weight row is told which grid cell it falls
    // in, whereas each grid row and column is told where its residual return lies, or -1 when
    // there is none.
    bind::I64Array weight_rows = row_positions(dates, grid_rows), weight_cols = row_positions(ids, grid_cols);
    bind::I64Array residual_rows = bind::positions(return_dates, grid_rows);
    bind::I64Array residual_cols = bind::positions(price_columns, grid_cols);
    bind::F64Array daily_residual = bind::new_matrix(py::len(grid_rows), py::len(grid_cols));

    // Each weighted pair's place among the underlying returns.
    bind::I64Array pair_rows = row_positions(dates, return_dates), pair_cols = row_positions(ids, price_columns);
    const std::size_t n_dates = py::len(dates.uniques);
    bind::F64Array long_sums = bind::new_vector(n_dates), short_sums = bind::new_vector(n_dates);

    // Raising a Python exception needs the GIL, so the block below only records what it found and
    // the errors are raised once it has ended. A negative value stands for no repeated pair.
    std::ptrdiff_t repeated = -1;
    core::SideLookup missing;
    bind::without_gil([&] {
        repeated = core::weighted_residuals(bind::view(weight_rows), bind::view(weight_cols), bind::view(weights),
                                            {residual_view, bind::view(residual_rows), bind::view(residual_cols)},
                                            bind::view_mut(daily_residual));
        // A repeated (date, id) pair ends the work at once. The sums are skipped, so this error
        // takes precedence over a missing underlying return.
        if (repeated >= 0) return;
        missing = core::long_short_sums(bind::view(dates.codes), bind::view(pair_rows), bind::view(pair_cols),
                                        bind::view(weights), underlying_view, bind::view_mut(long_sums),
                                        bind::view_mut(short_sums));
    });
    if (repeated >= 0) throw py::value_error("Index contains duplicate entries, cannot reshape");
    // The long side is reported first whatever the row order: if the first missing long pair is
    // row 9 and the first missing short pair is row 3, the key raised is that of row 9.
    if (missing.first_missing_long >= 0) bind::raise_error(PyExc_KeyError, windex[py::int_(missing.first_missing_long)]);
    if (missing.first_missing_short >= 0) bind::raise_error(PyExc_KeyError, windex[py::int_(missing.first_missing_short)]);

    // The frame covers the whole grid, but both sums are indexed by the distinct weight dates
    // alone. Callers that combine the three parts must align them by date and not by row number.
    return py::make_tuple(bind::make_frame(daily_residual, grid_rows, grid_cols),
                          bind::make_series(long_sums, dates.uniques), bind::make_series(short_sums, dates.uniques));
}

// ---------------------------------------------------------------- daily hedging attribution

constexpr const char* kAttributionDoc =
    "Daily hedging attribution: the holding return split per date into one residual column per\n"
    "decomposed derivative (ascending id), \"alpha_return\", \"market_timing_return\" (without\n"
    "look-through only) and \"other_return\", on the holding return's index, no missing cell.\n"
    "Decomposed: the keys of underlying_map whose underlying is a column of asset_prices. Stocks'\n"
    "weight x return joins the long side. Without look-through, with r = long exposure / |short\n"
    "exposure| over every holding: r >= 1 splits the long side into alpha 1/r and market timing\n"
    "1 - 1/r; r < 1 splits the short side into alpha r and market timing 1 - r; the other side\n"
    "is alpha in full (a date without one side's profit and loss counts it as 0). With\n"
    "look-through all of it is alpha. Nothing to decompose: the single column \"other\" holding\n"
    "the holding return, index named \"date\".";

// The codes of one holding series, held together with the index they were taken from. Row i of the
// series has entry i in each code array, and a code points into the labels of its own level.
struct HoldingLevels {
    py::object index;
    bind::LevelCodes date, id, type;
};

// The date level is found by its name, but id and asset type by their positions 1 and 2. A holding
// index must therefore have a level called "date" and keep the other two in these places, whatever
// they are called.
HoldingLevels holding_levels(py::handle series, const char* param) {
    bind::require_series(series, param);
    HoldingLevels h;
    h.index = multiindex_of(series, param, 3, false);
    h.date = bind::level_codes(h.index, py::str("date"));
    h.id = bind::level_codes(h.index, py::int_(1));
    h.type = bind::level_codes(h.index, py::int_(2));
    return h;
}

// A holding series' rows of one asset type, seen through its level codes on common date
// and id axes (set later with `on_axes`).
struct TypedRows {
    // Values of every row of the series, not only those of the chosen type. The selection lives in
    // keep_type and is applied when the core walks the rows, which lets the exposures reuse this
    // array unfiltered.
    bind::F64Array values;
    bind::I64Array date_map, id_map;
    // One flag per distinct type label, not per row; a row is kept when the flag at its type code
    // is set.
    std::vector<std::uint8_t> keep_type;
    // Only meaningful after on_axes has filled both maps. The result holds views, so this object
    // and h must outlive it, and calling on_axes again would replace the arrays those views point
    // to.
    core::CodedRows coded(const HoldingLevels& h) const {
        return {bind::view(h.date.codes), bind::view(date_map), bind::view(h.id.codes), bind::view(id_map),
                bind::view(h.type.codes), keep_type, bind::view(values)};
    }
};

TypedRows typed_rows(const HoldingLevels& h, py::handle series, py::handle type) {
    TypedRows rows;
    rows.values = bind::float_values(series);
    if (rows.values.size() != static_cast<py::ssize_t>(py::len(h.index)))
        throw py::value_error("the values of a holding series do not match its index");
    // isin wants a list-like argument, hence the tuple of one. Labels ETF, STOCK with type STOCK
    // give flags 0, 1; a type that does not occur leaves all flags 0 and so keeps no row.
    py::array_t<bool> flags(h.type.labels.attr("isin"_name)(py::make_tuple(type)));
    rows.keep_type.assign(flags.data(), flags.data() + flags.size());
    return rows;
}

// The date labels that the kept rows use, in the level's order.
py::object kept_dates(const HoldingLevels& h, const TypedRows& rows) {
    // Used dates are gathered from the rows because a level can hold labels that none of the kept
    // rows refers to. With labels d0, d1, d2 and stock rows on d0 and d2 the result is d0, d2;
    // without such rows it is empty, which callers test by its length.
    std::vector<std::uint8_t> used(py::len(h.date.labels), 0);
    bind::without_gil([&] { core::used_labels(bind::view(h.date.codes), bind::view(h.type.codes), rows.keep_type, used); });
    py::list keep;
    for (std::size_t j = 0; j < used.size(); ++j)
        if (used[j]) keep.append(py::int_(j));
    return h.date.labels[bind::I64Array(keep)];
}

void on_axes(const HoldingLevels& h, TypedRows& rows, const bind::DayGrid& dates, py::handle ids) {
    // Each map turns a label's code into its position on a shared axis. Weights and returns can be
    // paired only if both are mapped onto the same dates and ids, since the pairing compares these
    // positions and not the labels.
    rows.date_map = bind::DayGrid(h.date.labels).positions_in(dates.axis());
    rows.id_map = bind::positions(ids, h.id.labels);
}

// Per date, the stocks' weight x return paired on (date, id): (dates, sums).
std::pair<py::object, bind::F64Array> stock_daily_return(const HoldingLevels& w, TypedRows& w_stock,
                                                         py::handle w_dates, py::handle returns) {
    HoldingLevels r = holding_levels(returns, "returns");
    py::object stock = global("AssetType").attr("STOCK"_name);
    TypedRows r_stock = typed_rows(r, returns, stock);
    py::object r_dates = kept_dates(r, r_stock);
    // The caller comes here only when the weights hold stocks, so returns without a single stock
    // row are an error, raised with the asset type as its key.
    if (py::len(r_dates) == 0) bind::raise_error(PyExc_KeyError, stock);

    // the dates and ids are only the grid of the pairing: the union carries no frequency
    const bind::DayGrid dates(bind::sorted_day_union(w_dates, r_dates));
    // Order does not matter here: an id's position only serves to recognise it on both sides, and
    // the sums are per date. Sorting would be wasted work.
    py::object ids = w.id.labels.attr("union"_name)(r.id.labels, "sort"_a = false);
    on_axes(w, w_stock, dates, ids);
    on_axes(r, r_stock, dates, ids);
    bind::F64Array sums = bind::new_vector(py::len(dates.axis()));
    const std::size_t n_ids = py::len(ids);
    // The views must be taken after both on_axes calls, which assign the maps they look at, and
    // before the GIL is released.
    const core::CodedRows wc = w_stock.coded(w), rc = r_stock.coded(r);
    std::ptrdiff_t repeated = -1;
    bind::without_gil([&] { repeated = core::paired_products_by_date(wc, rc, n_ids, bind::view_mut(sums)); });
    if (repeated >= 0) throw py::value_error("cannot handle a non-unique multi-index!");
    return {dates.axis(), sums};
}

py::object get_daily_hedging_attribution(py::object weights, py::object returns, py::object asset_prices,
                                         py::object p_daily_holding_return, py::object underlying_map,
                                         py::object lookthru) {
    py::object price_columns = asset_prices.attr("columns"_name);

    // The derivatives whose underlying has a price.
    py::list decomposed, underlyings;
    for (py::handle item : underlying_map.attr("items"_name)()) {
        py::tuple pair = bind::unpack(item, 2);
        // The test is on the underlying alone. A derivative whose underlying has no price column
        // gets no residual column, and its return stays in the part left to other_return.
        if (bind::truth(price_columns.attr("__contains__"_name)(pair[1]))) {
            decomposed.append(pair[0]);
            underlyings.append(pair[1]);
        }
    }
    // This exit comes before the checks on weights, returns and the holding index, so none of them
    // is examined when there is nothing to decompose. The column is called "other" here but
    // "other_return" in the full table.
    if (py::len(decomposed) == 0)
        return p_daily_holding_return.attr("to_frame"_name)("other").attr("rename_axis"_name)("date");

    py::object holding_index = p_daily_holding_return.attr("index"_name);
    // Dates are turned into row positions of this index further down, and a repeated date would
    // have no single row.
    if (!bind::truth(holding_index.attr("is_unique"_name)))
        throw py::value_error("the index of 'p_daily_holding_return' must not repeat a date");
    HoldingLevels w = holding_levels(weights, "weights");

    // The decomposed derivatives' weights, by (date, id), split by the linear-derivative split.
    py::array_t<bool> held = bind::level_isin(w.index, py::int_(1), decomposed);
    // Dropping the asset type leaves the (date, id) index that the split insists on. An id held
    // under two asset types on one date thereby becomes a repeated pair, which the split refuses
    // with a ValueError.
    py::object derivative_weight = weights[held].attr("droplevel"_name)(2);
    // The split is fetched by name from the module and not called as a C++ function, so whatever
    // the module attribute holds at the time of the call is used. That is why the types of its
    // three parts are checked afterwards.
    py::tuple split = bind::unpack(global("get_linear_derivative_gainsplit")(derivative_weight, bind::take_columns(asset_prices, decomposed),
                                                                             bind::take_columns(asset_prices, underlyings),
                                                                             underlying_map),
                                   3);
    py::object daily_residual = split[0];
    bind::require_frame(daily_residual, "daily_residual");
    bind::require_series(split[1], "underlying_return_long");
    bind::require_series(split[2], "underlying_return_short");
    py::object long_dates = split[1].attr("index"_name), short_dates = split[2].attr("index"_name);
    bind::F64Array long_pnl = bind::float_values(split[1]), short_pnl = bind::float_values(split[2]);

    // Stocks join the long side, whatever the sign of their weights.
    TypedRows w_stock = typed_rows(w, weights, global("AssetType").attr("STOCK"_name));
    py::object w_stock_dates = kept_dates(w, w_stock);
    // The returns argument is read only inside this branch; a portfolio without stocks never has
    // it checked.
    if (py::len(w_stock_dates) > 0) {
        auto [stock_dates, stock_sums] = stock_daily_return(w, w_stock, w_stock_dates, returns);
        // Both names are replaced together, so long_pnl and long_dates stay aligned. The union can
        // only add dates, so each date the split gave is still there when the short side is
        // matched against it.
        std::tie(long_dates, long_pnl) = add_on_union(long_pnl, long_dates, stock_sums, stock_dates);
    }

    py::list alpha_columns;
    py::object daily_alpha;
    if (bind::truth(lookthru)) {
        // There is no market timing in this mode, so long and short profit and loss are added into
        // a single alpha column and no exposure is computed.
        auto [dates, alpha] = add_on_union(long_pnl, long_dates, short_pnl, short_dates);
        alpha_columns.append("alpha_return");
        daily_alpha = bind::make_frame(bind::F64Array(alpha.reshape({alpha.size(), py::ssize_t{1}})), dates, alpha_columns);
    } else {
        // Exposures over every holding, per date of the long side; that date must be a
        // date of the holding return.
        const bind::DayGrid long_axis(long_dates);
        // One entry per long-side date, giving its row in the holding return. Extra dates in the
        // holding return are fine, but a long-side date missing from it raises that date as a
        // KeyError.
        bind::I64Array on_holding = long_axis.positions_in(holding_index);
        for (py::ssize_t i = 0; i < on_holding.size(); ++i)
            if (on_holding.data()[i] < 0) bind::raise_error(PyExc_KeyError, long_dates[py::int_(i)]);
        const std::size_t n_labels = py::len(w.date.labels);
        bind::F64Array long_by_label = bind::new_vector(n_labels), short_by_label = bind::new_vector(n_labels);
        bind::without_gil([&] {
            // w_stock.values is used although the exposures cover every holding: the array holds
            // all rows, and the type flags that would restrict it to stocks are not passed.
            core::exposure_sums(bind::view(w.date.codes), bind::view(w_stock.values), bind::view_mut(long_by_label),
                                bind::view_mut(short_by_label));
        });
        // The sums above are per date label of the weights, while the split into alpha and timing
        // works per long-side date, so both exposures are moved onto that axis first.
        bind::F64Array long_exposure = on_axis(long_by_label, w.date.labels, long_axis);
        bind::F64Array short_exposure = on_axis(short_by_label, w.date.labels, long_axis);
        // A date with profit and loss on one side only counts the other side as 0.
        bind::F64Array short_on_long = on_axis(short_pnl, short_dates, long_axis);
        const std::size_t n = py::len(long_dates);
        bind::F64Array both = bind::new_matrix(n, 2);
        bind::without_gil([&] {
            // Both columns are written into one flat run of 2 * n values. With exposures 1.2 and
            // -0.8, r is 1.5: a long profit of 0.03 gives 0.02 alpha and 0.01 timing, and a short
            // loss of 0.012 goes to alpha in full, leaving 0.008. With 0.4 and -0.8, r is 0.5 and
            // a short loss of 0.02 is halved between the two.
            core::alpha_and_timing(bind::view(long_pnl), bind::view(short_on_long), bind::view(long_exposure),
                                   bind::view(short_exposure), {both.mutable_data(), 2 * n});
        });
        alpha_columns.append("alpha_return");
        alpha_columns.append("market_timing_return");
        daily_alpha = bind::make_frame(both, long_dates, alpha_columns);
    }

    // Residuals, alpha and the unexplained rest on the holding return's dates.
    bind::F64Strided residual_values = checked_values(daily_residual), alpha_values = checked_values(daily_alpha);
    const bind::DayGrid on_holding(holding_index);
    // Rows are looked up per holding date, so a date missing from a frame is marked as absent and
    // a frame's date outside the holding return gets no row. Looking the columns up in themselves
    // keeps all of them in their present order.
    bind::FrameOnGrid residual{residual_values, on_holding.positions_in(daily_residual.attr("index"_name)),
                               bind::positions(daily_residual.attr("columns"_name), daily_residual.attr("columns"_name))};
    bind::FrameOnGrid alpha{alpha_values, on_holding.positions_in(daily_alpha.attr("index"_name)),
                            bind::positions(daily_alpha.attr("columns"_name), daily_alpha.attr("columns"_name))};
    bind::F64Array holding = bind::float_values(p_daily_holding_return);
    // Residual columns come first, then alpha with or without timing, then the rest: 3 derivatives
    // without look-through give 3 + 2 + 1 = 6 columns.
    const std::size_t width = py::len(daily_residual.attr("columns"_name)) + py::len(alpha_columns) + 1;
    bind::F64Array table = bind::new_matrix(py::len(holding_index), width);
    bind::without_gil(
        [&] { core::hedging_table(residual.source(), alpha.source(), bind::view(holding), bind::view_mut(table)); });

    // The labels must be appended in the order in which the table's columns are laid out, since
    // nothing but position ties a name to its numbers.
    py::list columns(daily_residual.attr("columns"_name));
    for (py::handle c : alpha_columns) columns.append(c);
    columns.append("other_return");
    return bind::make_frame(table, holding_index, bind::object_index(columns));
}

}  // namespace

// The module has to be registered with set_this_module because the functions find AssetType and
// the split through its attributes at call time; the imports below create the first of these.
CORVANE_MODULE(hedging, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Hedging attribution: linear-derivative split and daily alpha / market timing.";

    bind::import_module(m, "pandas", "pd");
    bind::import_names(m, "corvane.namesets", {"AssetType"});

    // The name matters beyond the Python interface: get_daily_hedging_attribution looks the split
    // up under exactly this name.
    bind::def_function(m,
                       {"get_linear_derivative_gainsplit",
                        "asset_weight: Series, asset_prices: DataFrame, underlying_prices: DataFrame, "
                        "derivative_underlying_mapping: Dict[str, str]",
                        kGainsplitDoc, nullptr, "Tuple[DataFrame, Series, Series]"},
                       py::cpp_function(&get_linear_derivative_gainsplit));
    bind::def_function(m,
                       {"get_daily_hedging_attribution",
                        "weights: pd.Series, returns: pd.Series, asset_prices: DataFrame, "
                        "p_daily_holding_return: Series, underlying_map: Dict[str, str], lookthru: bool",
                        kAttributionDoc, nullptr, "DataFrame"},
                       py::cpp_function(&get_daily_hedging_attribution));
}
