// corvane.analysis.benchmark: a benchmark's daily return, holding return and constituent
// weights, the holding return of one index, and a document-store cache decorator for
// index holding returns.
//
// The outside modules are bound as attributes of this module when it loads and are looked
// up there on every call, as a Python module resolves its globals; so are the sibling
// functions that one function of this module calls.
#include <algorithm>
#include <span>
#include <string>

#include "corvane/bind/names.hpp"
#include "corvane/bind/daycache.hpp"
#include "corvane/bind/dates.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/benchmark.hpp"
#include "corvane/core/table.hpp"

namespace benchmark_module {

// ---------------------------------------------------------------- module state

using bind::equals;
using bind::global;
using bind::truth;

// ---------------------------------------------------------------- small helpers

bool is_type(py::handle benchmark_type, const char* member) {
    // The member is read from this module's BenchmarkType at the moment of the test, and the
    // comparison is Python equality. A type that equals none of the members a caller tests for
    // reaches that caller's last branch.
    return equals(benchmark_type, global("BenchmarkType").attr(member));
}

using bind::first;
using bind::last;

// `dates` as a pandas Index (the index a Series built on it would get).
py::object as_index(py::handle dates) {
    // Accepts a list, an array or an Index, so that the functions below can take the length of the
    // result and build a Series on it whatever the caller passed as dates.
    py::object pd = bind::pandas();
    // An Index is handed back as the same object with one more reference, not copied, so it must
    // not be changed through the result.
    if (py::isinstance(dates, pd.attr("Index"_name))) return py::reinterpret_borrow<py::object>(dates);
    return pd.attr("Index"_name)(dates);
}

// A fresh float64 copy of a Series' values, for kernels that write in place.
bind::F64Array owned_values(py::handle series) {
    // copy=True makes numpy allocate a new buffer. The in-place fills in bond_index_returns and
    // get_yield_daily_returns write through the result, and without the copy they could write into
    // the Series that was conformed to the dates.
    return bind::F64Array(bind::numpy().attr("array"_name)(bind::float_values(series), "dtype"_a = "float64", "copy"_a = true));
}

// A benchmark id without data over `dates` that counts as earning nothing: said once per
// call through the package logger, naming the id and the span.
void warn_zero_returns(py::handle order_book_id, const char* what, py::handle dates) {
    // first and last need at least one element, so an empty span is noticed here and both ends are
    // logged as None instead.
    const bool any = py::len(dates) > 0;
    // The arguments follow the order of the placeholders in the message: id, first date, last
    // date, then the kind of data that was missing. The logger does the formatting.
    global("logger").attr("warning"_name)("基准 %s 在 %s 至 %s 没有%s，其收益按 0 计", order_book_id,
                                     any ? py::object(py::str(bind::date_text(first(dates)))) : py::object(py::none()),
                                     any ? py::object(py::str(bind::date_text(last(dates)))) : py::object(py::none()), what);
}

// Serves the cash benchmark and the cases without data. The length comes from the index, so an
// empty `dates` gives an empty Series, and each call fills an array of its own.
py::object constant_series(double value, py::handle dates, const char* name) {
    py::object index = as_index(dates);
    bind::F64Array values = bind::new_vector(py::len(index));
    std::fill(values.mutable_data(), values.mutable_data() + values.size(), value);
    return bind::make_series(values, index, py::str(name));
}

// One (id, weight) entry of a mix mapping's items(), unpacked as a two-element sequence.
py::tuple mix_entry(py::handle item) {
    // The conversion goes through Python's sequence protocol, so a list of two elements serves as
    // well as a tuple. The length test comes next because the callers read positions 0 and 1
    // without checking.
    py::tuple pair(py::reinterpret_borrow<py::object>(item));
    if (pair.size() != 2) throw py::value_error("a mix entry must be one (id, weight) pair");
    return pair;
}

// A mix weight as a number; anything else cannot scale a return series.
double mix_weight(py::handle order_book_id, py::handle weight) {
    // numbers.Real lets int, float and bool through. Text such as "0.5" stops here, although the
    // float conversion at the end would have parsed it without complaint.
    if (!py::isinstance(weight, py::module_::import("numbers").attr("Real"_name))) {
        throw py::type_error("mix weight of " + py::str(order_book_id).cast<std::string>() +
                             " must be a number, got " + Py_TYPE(weight.ptr())->tp_name);
    }
    // Converts to a C++ double while the GIL is held, so that the summing kernel needs no Python
    // object for the weight.
    return py::float_(py::reinterpret_borrow<py::object>(weight)).cast<double>();
}

// Running sum on `dates` named `name`: start at 0.0 and add, for each (id, weight) of the
// mapping, weight times `part(id, dates)`, aligned by date on the running sum's own dates;
// a date that a part lacks (or holds no value for) leaves the sum missing.
py::object mix_weighted_sum(py::handle detail, py::handle dates, const char* part_function, const char* name) {
    // The axis of the result is fixed here, before a part is fetched. Dates that a part has beyond
    // this index therefore cannot add rows to the sum.
    py::object index = as_index(dates);
    bind::F64Array sum = bind::new_vector(py::len(index));
    // The accumulator starts at 0.0 rather than missing, so an empty mapping yields 0.0 on each
    // date. Weights are used as given and not scaled to add up to 1: weights 0.5 and 0.3 leave the
    // sum at 0.8 of a full benchmark.
    std::fill(sum.mutable_data(), sum.mutable_data() + sum.size(), 0.0);
    for (py::handle item : detail.attr("items"_name)()) {
        py::tuple pair = mix_entry(item);
        // The part function is looked up by name for each entry, so one loop serves daily returns
        // and holding returns, and a replacement set on the module is honoured. The part is
        // fetched before its weight is checked, so a wrong weight raises only after the request.
        py::object part = global(part_function)(pair[0], dates);
        const double weight = mix_weight(pair[0], pair[1]);
        // Puts the part on the axis of the sum. on_dates has to stay in scope until the kernel is
        // done, because src is taken from it.
        bind::SeriesOnAxis on_dates = bind::series_on_axis(part, index, bind::answer_of(part_function));
        const core::VectorSource src = on_dates.source();
        const std::span<double> acc = bind::view_mut(sum);
        // Adds one part in place. With weights 0.6 and 0.4 and returns 0.01 and -0.02 on a date,
        // the sum goes from 0.0 to 0.006 and then to -0.002.
        bind::without_gil([&] { core::add_scaled(acc, src, weight); });
    }
    return bind::make_series(sum, index, py::str(name));
}

// ---------------------------------------------------------------- daily return

constexpr const char* kDailyReturnDoc =
    "The benchmark's daily return over `dates`.\n"
    "INDEX: the return of the one index or instrument id (_get_index_returns). CASH: the detail\n"
    "as a float on every date. YIELD_RATE: get_yield_daily_returns. Any other type: the detail\n"
    "is a mapping of id to mix weight and the result is the weighted sum of the ids' daily\n"
    "returns on `dates`, named \"returns\" (missing where a part has no value).";

// Picks the calculation by type and passes the detail on in the form that type needs: an id, a
// number, a yield name or a mapping. There is no error branch for an unknown type; whatever is
// left is treated as a mix, so its detail must have items().
py::object get_benchmark_daily_return(py::object benchmark_type, py::object benchmark_detail, py::object dates) {
    if (is_type(benchmark_type, "INDEX")) return global("_get_index_returns")(benchmark_detail, dates);
    // The result is named "return" here and "returns" in the mix branch, so callers should not
    // select it by name.
    if (is_type(benchmark_type, "CASH"))
        return constant_series(py::float_(benchmark_detail).cast<double>(), dates, "return");
    // The yield calculation is shared with the holding return, so both figures agree for a yield
    // benchmark.
    if (is_type(benchmark_type, "YIELD_RATE")) return global("get_yield_daily_returns")(benchmark_detail, dates);
    return mix_weighted_sum(benchmark_detail, dates, "_get_index_returns", "returns");
}

constexpr const char* kIndexReturnsDoc =
    "Daily return of one index or instrument id, named \"return\".\n"
    "A bond index: day-on-day change of its end-of-day valuation price from the bank trading day\n"
    "before the first date on (a missing price takes the last earlier one), on exactly `dates`,\n"
    "0.0 where there is no change. A bond: its bond daily returns; any other id: its equity\n"
    "daily returns (on the dates of the market-data answer); MissingData when every one of them\n"
    "is missing (an id the market data do not know over the span). A bond index without\n"
    "valuation earns 0.0, with a warning naming it and the span.";

// Works in three steps: fetch prices from one bank trading day earlier, turn n prices into n - 1
// changes, then conform the changes to `dates` and put 0.0 into the gaps. The conforming comes
// last so that prices on days outside `dates` still serve as the base of the next change.
py::object bond_index_returns(py::object order_book_id, py::object dates) {
    // Without this earlier day the first date would have no price to be compared with, and its
    // return would be lost. `dates` must hold at least one date here.
    py::object base = global("calendar_data").attr("get_bank_previous_trading_date"_name)(first(dates));
    py::object valuation = global("tivorac").attr("bond"_name).attr("get_index_valuation"_name)(
        order_book_id, "start_date"_a = base, "end_date"_a = last(dates));
    // No valuation at all: the index earns nothing on any date.
    if (valuation.is_none() || py::len(valuation) == 0) {
        warn_zero_returns(order_book_id, "估值数据", dates);
        return constant_series(0.0, dates, "return");
    }

    // Selecting the id on level 0 removes that level, so what remains is indexed by date alone and
    // can be conformed to `dates`.
    py::object prices = valuation.attr("xs"_name)(order_book_id, "level"_a = 0)["price_eod"];
    bind::F64Array values = bind::float_values(prices, bind::answer_of("tivorac.bond.get_index_valuation"));
    const std::size_t n = static_cast<std::size_t>(values.size());
    // Three prices (base, d1, d2) give two changes, for d1 and d2. The test for zero is needed
    // because n is unsigned: 0 - 1 would wrap round to an enormous length.
    bind::F64Array changes = bind::new_vector(n == 0 ? 0 : n - 1);
    const std::span<const double> price_values = bind::view(values);
    const std::span<double> change_values = bind::view_mut(changes);
    // The two views are taken while the GIL is held. The kernel then works on plain memory, and
    // `values` and `changes` stay alive in this function meanwhile.
    bind::without_gil([&] { core::valuation_changes(price_values, change_values); });
    // The first row (normally the base date) has no predecessor and is dropped.
    py::object change_dates = prices.attr("index"_name)[py::slice(n == 0 ? 0 : 1, static_cast<py::ssize_t>(n), 1)];

    // Changes of rows outside `dates` are dropped (their prices still served as bases above).
    py::object on_dates = global("maybe_reindex")(bind::make_series(changes, change_dates), dates);
    // The copy is private to this function, which is what allows the next kernel to fill it in
    // place.
    bind::F64Array result = owned_values(on_dates);
    const std::span<double> filled = bind::view_mut(result);
    bind::without_gil([&] { core::fill_missing(filled, 0.0); });
    // Uses the index of the conformed Series, not `dates` itself, so values and labels come from
    // the same object and have the same length.
    return bind::make_series(result, on_dates.attr("index"_name), py::str("return"));
}

// The tests go from special to general: bond index first, then bond, then everything else as
// equity. The first has its own calculation from valuations; the other two differ only in the
// getter they call and share the rest.
py::object get_index_returns(py::object benchmark_detail, py::object dates) {
    py::object instruments_data = global("instruments_data");
    if (truth(instruments_data.attr("maybe_bond_index"_name)(benchmark_detail)))
        return bond_index_returns(benchmark_detail, dates);
    const char* getter =
        truth(instruments_data.attr("maybe_bond"_name)(benchmark_detail)) ? "get_bond_daily_returns" : "get_equity_daily_returns";
    // The getter takes a list of ids, so the single id is wrapped. The same list names the id in
    // the MissingData error below.
    py::list ids;
    ids.append(benchmark_detail);
    py::object table = global("daily_return_data").attr(getter)(ids, dates);
    // The answer has one column per id; this takes the column of the one id asked for.
    py::object returns = table[benchmark_detail];
    // An id the market data know nothing about over the span (every return missing) is no
    // benchmark: computing on would report against a benchmark that never moves.
    if (py::len(returns) > 0 && truth(returns.attr("isna"_name)().attr("all"_name)()))
        bind::raise_error("MissingData", py::str("基准日收益率"), ids, as_index(dates));
    // Given a plain string, pandas' rename sets the name of the Series and leaves its index alone.
    // It returns a new object, so the column taken from the market-data table keeps its own name.
    return returns.attr("rename"_name)("return");
}

constexpr const char* kYieldDoc =
    "Daily return of a yield benchmark: \"YIELD\" followed by a yield-curve tenor label, or an\n"
    "interbank offered-rate id. Each date's annual rate becomes a one-day return\n"
    "(1 + rate) ** (1 / 365) - 1, conformed to `dates` and filled forward (dates before the first\n"
    "rate stay missing), named \"return\". An offered rate without data gives 0.0 on every date,\n"
    "named \"returns\", with a warning naming it and the span; a curve without any day in the span raises NoData.";

// Both sources end up as a Series of annual rates by date, `rates`, and from there on share one
// path: convert to daily, conform to `dates`, fill forward. They differ when data are lacking: a
// curve raises, an offered rate returns zeros with a warning.
py::object get_yield_daily_returns(py::object benchmark_detail, py::object dates) {
    py::object tivorac = global("tivorac");
    py::object start = first(dates), end = last(dates);
    py::object rates;
    if (truth(benchmark_detail.attr("startswith"_name)("YIELD"))) {
        // Drops the five letters of the prefix, so "YIELD10Y" leaves "10Y". The C call returns a
        // new reference, which steal takes over without counting it twice; a null result means
        // that a Python error is already set.
        py::object tenor = py::reinterpret_steal<py::object>(PySequence_GetSlice(benchmark_detail.ptr(), 5, PY_SSIZE_T_MAX));
        if (!tenor) throw py::error_already_set();
        py::object curve = tivorac.attr("get_yield_curve"_name)(start, end, "tenor"_a = tenor);
        // A span without any curve day has no rate to start from: say what is missing.
        if (curve.is_none() || py::len(curve) == 0)
            bind::raise_error("NoData", "缺失收益率曲线数据: " + tenor.cast<std::string>() + " 在 " + bind::date_text(start) +
                                              " - " + bind::date_text(end));
        // The curve table has its tenors as columns, so the label used in the request also selects
        // the column.
        rates = curve[tenor];
    } else {
        rates = tivorac.attr("bond"_name).attr("get_interbank_offered_rate"_name)(benchmark_detail, start, end);
        // No answer and an answer without rows are treated alike, and the test must come before
        // the rates are read. The early return also skips the conversion and the fill.
        if (rates.is_none() || py::len(rates) == 0) {
            warn_zero_returns(benchmark_detail, "利率数据", dates);
            return constant_series(0.0, dates, "returns");
        }
    }

    // Day count: actual/365. The curve's yields and the offered rates are annual figures
    // and a date's return is one day of accrual at its own rate, compounded:
    // (1 + rate) ** (1 / 365) - 1. Every date earns one day, also a date after a weekend
    // or holiday, so that the series matches one-return-per-date with the portfolio's.
    bind::F64Array annual = bind::float_values(rates, "The rates of " + py::str(benchmark_detail).cast<std::string>());
    bind::F64Array daily = bind::new_vector(static_cast<std::size_t>(annual.size()));
    const std::span<const double> annual_values = bind::view(annual);
    const std::span<double> daily_values = bind::view_mut(daily);
    // A rate of 0.0365 becomes 1.0365 ** (1 / 365) - 1, about 0.0000982 for the day, slightly less
    // than 0.0365 / 365 = 0.0001 because of the compounding.
    bind::without_gil([&] { core::annual_to_daily(annual_values, core::kDaysPerYear, daily_values); });

    // The conforming comes before the fill, so a date without a rate takes the value of the date
    // before it within the conformed series. Filling first would leave newly added dates empty.
    py::object on_dates = global("maybe_reindex")(bind::make_series(daily, rates.attr("index"_name)), dates);
    bind::F64Array result = owned_values(on_dates);
    const std::span<double> filled = bind::view_mut(result);
    // Writes in place into the private copy made above. Values before the first known one have
    // nothing to be filled from.
    bind::without_gil([&] { core::forward_fill(filled); });
    return bind::make_series(result, on_dates.attr("index"_name), py::str("return"));
}

// ---------------------------------------------------------------- holding return and weights

constexpr const char* kHoldingDoc =
    "The benchmark's daily holding return over `dates`, named \"return\".\n"
    "INDEX: get_index_holding_return. CASH: the detail on every date, as given. YIELD_RATE:\n"
    "get_yield_daily_returns. MIXED_INDEX: the mix-weighted sum of the indexes' holding returns\n"
    "on `dates`. Any other type raises NotImplementedError(benchmark_type).";

// Differs from the daily return in three ways: an index goes through its constituents' weights and
// returns, cash keeps the type of its detail, and the mix is tested for by name, so that an
// unknown type is an error.
py::object get_benchmark_daily_holding_return(py::object benchmark_type, py::object benchmark_detail,
                                              py::object dates) {
    if (is_type(benchmark_type, "INDEX")) return global("get_index_holding_return")(benchmark_detail, dates);
    // pandas repeats a single value over the index. An integer detail such as 0 therefore gives an
    // integer Series, where the daily return would have converted it to float.
    if (is_type(benchmark_type, "CASH"))  // the detail keeps its own type
        return bind::pandas().attr("Series"_name)(benchmark_detail, "index"_a = dates, "name"_a = "return");
    if (is_type(benchmark_type, "YIELD_RATE")) return global("get_yield_daily_returns")(benchmark_detail, dates);
    // Runs the same summing loop as the daily return, with the constituent-based index return as
    // the part function. A date missing in one part's answer leaves the whole mix missing there.
    if (is_type(benchmark_type, "MIXED_INDEX"))
        return mix_weighted_sum(benchmark_detail, dates, "get_index_holding_return", "return");
    // Closes the function without a return value, so raise_error must not come back. The exception
    // carries the type itself as its argument, not a text about it.
    bind::raise_error(PyExc_NotImplementedError, benchmark_type);
}

constexpr const char* kIndexWeightsDoc =
    "Constituent weights of one stock or bond index on `dates`, as a Series named \"weight\"\n"
    "indexed by (date, order_book_id, asset_type): date by date in the weight table's order and,\n"
    "within a date, in its column order; a constituent without a weight on a date has no row.\n"
    "asset_type is AssetType.BOND for a bond index and AssetType.STOCK for any other index.";

// Turns the date-by-constituent table into one row per present weight and adds the asset type as
// third index level. The kind of index decides both the getter and the label, so the two cannot
// disagree.
py::object get_index_weights(py::object order_book_id, py::object dates) {
    // Holds the enumeration at first and is replaced in the branch below by one of its members.
    py::object asset_type = global("AssetType");
    py::object weight_data = global("index_weight_data");
    py::object table;
    if (truth(global("instruments_data").attr("maybe_bond_index"_name)(order_book_id))) {
        table = weight_data.attr("get_bond_index_weight"_name)(order_book_id, dates);
        asset_type = asset_type.attr("BOND"_name);
    } else {
        table = weight_data.attr("get_stock_index_weight"_name)(order_book_id, dates);
        asset_type = asset_type.attr("STOCK"_name);
    }

    py::object pd = bind::pandas();
    if (truth(table.attr("empty"_name))) {
        // An index without weights holds nothing: no rows, the same three index levels.
        py::list levels, names;
        // An empty DatetimeIndex keeps the date level a date level even without rows; a plain
        // empty list would not carry that type.
        levels.append(pd.attr("DatetimeIndex"_name)(py::list()));
        levels.append(py::list());
        levels.append(py::list());
        for (const char* n : {"date", "order_book_id", "asset_type"}) names.append(n);
        py::object index = pd.attr("MultiIndex"_name).attr("from_arrays"_name)(levels, "names"_a = names);
        return pd.attr("Series"_name)(py::list(), "index"_a = index, "dtype"_a = "float64", "name"_a = "weight");
    }
    // Stacking moves the columns into the index, row by row, and leaves out cells without a
    // weight. A table with 2 dates and 3 constituents and one missing cell gives 5 rows.
    py::object weights = bind::stack_present(table);
    // The level is added to the finished index, with the same asset type for each row, since one
    // call handles one index of one kind.
    weights.attr("index"_name) = global("append_level_in_multi_index")(weights.attr("index"_name), "asset_type", asset_type);
    weights.attr("name"_name) = "weight";
    return weights;
}

constexpr const char* kBenchmarkWeightsDoc =
    "Constituent weights of an INDEX or MIXED_INDEX benchmark, named \"weight\".\n"
    "MIXED_INDEX: each index's weights times its mix weight, appended index by index in the\n"
    "mapping's order (a constituent of two indexes has a row in each), missing values 0.0.\n"
    "Any other type raises NotImplementedError(benchmark_type).";

// A mix is put together from the same per-index function that answers a single index, so both
// forms have the same three index levels and the same name.
py::object get_benchmark_weights(py::object benchmark_type, py::object benchmark_detail, py::object dates) {
    py::object weights;
    if (is_type(benchmark_type, "INDEX")) {
        weights = global("get_index_weights")(benchmark_detail, dates);
    } else if (is_type(benchmark_type, "MIXED_INDEX")) {
        py::list parts;
        for (py::handle item : benchmark_detail.attr("items"_name)()) {
            py::tuple pair = mix_entry(item);
            // A constituent with weight 0.05 in an index whose mix weight is 0.4 comes out as
            // 0.02. The row is not merged with the same constituent of another index, so a caller
            // who wants one figure per constituent has to sum.
            parts.append(global("get_index_weights")(pair[0], dates).attr("mul"_name)(pair[1]));
        }
        // concat keeps the order of the list and repeated index entries. pandas refuses an empty
        // list, so a mix without entries raises instead of giving an empty Series.
        weights = bind::pandas().attr("concat"_name)(parts).attr("fillna"_name)(0.0);
    } else {
        bind::raise_error(PyExc_NotImplementedError, benchmark_type);
    }
    // Sets the name on the object itself. For a single index, that is the very Series
    // get_index_weights returned.
    weights.attr("name"_name) = "weight";
    return weights;
}

constexpr const char* kIndexHoldingDoc =
    "Daily holding return of one index: on each day of `dates`, the sum over its constituents\n"
    "of the weight on the trading day before times the constituent's return of the day.\n"
    "Products missing in either table are skipped; a day without any sums to 0.0. The weight\n"
    "table handed over by the market-data layer is relabelled in place with `dates`. The result,\n"
    "named \"return\", is on `dates` when the return table is, else on the ascending union of the\n"
    "two tables' days. An index without weights gives 0.0 on every day, with a warning naming\n"
    "it and the span.";

// Fetches the weights for the shifted days, relabels them with the days they apply to, and then
// multiplies and sums cell by cell. The relabelling goes by position, so the shifted dates must
// have the same number and order as `dates`.
py::object get_index_holding_return(py::object order_book_id, py::object dates) {
    py::object weights_dates = global("shift1_by_trading_date")(dates, "right"_a = false);
    // One answer decides both getters, so that the weights and the returns are those of the same
    // kind of product.
    const bool bond = truth(global("instruments_data").attr("maybe_bond_index"_name)(order_book_id));

    const char* weight_getter = bond ? "get_bond_index_weight" : "get_stock_index_weight";
    py::object weights = global("index_weight_data").attr(weight_getter)(order_book_id, weights_dates);
    const std::string weights_name = bind::answer_of((std::string("index_weight_data.") + weight_getter).c_str());
    // Checks that the answer is a frame before its attributes are used, with the name of the
    // getter in the message.
    bind::require_answer_frame(weights, weights_name);
    // Has to come before the returns are requested, because the list of ids is made from the
    // columns of this table.
    if (truth(weights.attr("empty"_name))) {
        warn_zero_returns(order_book_id, "成分权重", dates);
        return constant_series(0.0, dates, "return");
    }

    // Only the constituents of the weight table are asked for. A product without a weight could
    // not contribute to the sum.
    py::object ids = py::list(weights.attr("columns"_name));
    const char* return_getter = bond ? "get_bond_daily_returns" : "get_equity_daily_returns";
    py::object returns = global("daily_return_data").attr(return_getter)(ids, dates);

    // The weights of the trading day before each day become that day's weights.
    weights.attr("index"_name) = dates;

    // Cell by cell on the days of both tables (as the tables' product aligns them); only
    // constituents of the weight table can carry a product.
    py::object days = bind::join_axes(weights.attr("index"_name), returns.attr("index"_name));
    // Both tables are laid out over the same days and the same constituents, so a cell of one grid
    // and the cell at the same place in the other belong together.
    py::object constituents = weights.attr("columns"_name);
    bind::FrameOnGrid w = bind::frame_on_grid(weights, days, constituents, weights_name);
    bind::FrameOnGrid r = bind::frame_on_grid(returns, days, constituents,
                                              bind::answer_of((std::string("daily_return_data.") + return_getter).c_str()));
    bind::F64Array sums = bind::new_vector(py::len(days));
    // The sources are taken from `w` and `r`, which therefore stay alive in this function until
    // the kernel has finished.
    const core::GridSource w_src = w.source(), r_src = r.source();
    const std::span<double> out = bind::view_mut(sums);
    // With weights 0.6 and 0.4 and returns 0.01 and missing, the day's sum is 0.006. The missing
    // product is skipped and its weight is not spread over the others.
    bind::without_gil([&] { core::weighted_row_sums(w_src, r_src, out); });
    return bind::make_series(sums, days, py::str("return"));
}

// ---------------------------------------------------------------- cache decorator

constexpr const char* kCacheKey = "index_holding_returns";

constexpr const char* kConstructCacheDoc =
    "A new date-series store of index holding returns: one document per index and day in the\n"
    "collection MongoCollections.BENCHMARK_HOLDING_RETURNS, read with the fields date and return.";

// The projection limits what a read brings back. The order_book_id is stored in each document but
// not projected, since a read asks for one id at a time.
py::object construct_cache() {
    py::dict projection;
    // MongoDB returns _id unless it is switched off explicitly, and it would otherwise become a
    // column of the table built from the records.
    projection["_id"] = 0;
    projection["date"] = 1;
    projection["return"] = 1;
    return global("BenchmarkDateSeriesCache")(global("MongoCollections").attr("BENCHMARK_HOLDING_RETURNS"_name), projection);
}

// The documents of a computed answer: one per day, in the answer's order.
py::list answer_documents(py::handle order_book_id, py::handle answer) {
    py::object pd = bind::pandas();
    // The document store takes Python datetimes, not numpy values, so the index is converted as a
    // whole before the loop.
    py::object days = pd.attr("DatetimeIndex"_name)(answer.attr("index"_name)).attr("to_pydatetime"_name)();
    bind::F64Array values = bind::float_values(answer);
    py::list docs;
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        py::dict doc;
        doc["date"] = days[py::int_(i)];
        // A missing return is written as NaN and not skipped, so the number of documents equals
        // the number of days in the answer.
        doc["return"] = py::float_(values.data()[i]);
        doc["order_book_id"] = order_book_id;
        docs.append(doc);
    }
    return docs;
}

// The stored days of a request as a Series named "return" on ascending dates named "date".
py::object stored_holding_returns(py::handle records) {
    py::object pd = bind::pandas();
    // The records are drawn into a list first, as they may come as an iterator. Without records
    // the frame has no columns, which is what the next test looks for.
    py::object table = pd.attr("DataFrame"_name)(py::list(py::reinterpret_borrow<py::object>(records)));
    if (!truth(table.attr("columns"_name).attr("__contains__"_name)("date"))) {
        // Nothing stored for the request (an empty request reads nothing).
        return pd.attr("Series"_name)(py::list(), "index"_a = pd.attr("DatetimeIndex"_name)(py::list(), "name"_a = "date"),
                                 "dtype"_a = "float64", "name"_a = "return");
    }
    // Sorting here makes the result independent of the order in which the store delivers its
    // documents.
    return table.attr("set_index"_name)("date")["return"].attr("sort_index"_name)();
}

// Ties the pieces together for bind::cached_call: a function that computes and saves the missing
// days, and one that reads the requested days back. Both capture local variables by reference,
// which is sound because cached_call runs before this function returns.
py::object cached_entry(const py::object& user_func, py::object order_book_id, py::object dates) {
    // The id becomes part of the stored documents and of the query, so its type is checked before
    // the store is opened.
    bind::check_exact_str(order_book_id, "order_book_id");
    py::object store = bind::open_day_store(kCacheKey, "_construct_cache");
    // With caching disabled, the answer is user_func's own, without the sorting and the index name
    // that a read from the store gives.
    if (store.is_none()) return user_func(order_book_id, dates);

    auto compute_and_save = [&](py::object missed) {
        // Nothing to compute. The test also protects first and last below, which need an element.
        if (py::len(missed) == 0) return;
        global("logger").attr("info"_name)("start compute benchmark(%s) holding returns %s, %s", order_book_id,
                                      first(missed), last(missed));
        // Widen the span to a trading day at each end, so that the computation starts and
        // ends on days that have weights and returns.
        py::object tivorac = global("tivorac");
        // Inserting at the front changes the list in place, so the test of the last day below
        // works on the widened list. If a Saturday and Sunday are missing between two trading
        // days, the list becomes Friday, Saturday, Sunday, Monday.
        if (!truth(tivorac.attr("is_trading_date"_name)(first(missed))))
            missed.attr("insert"_name)(0, bind::timestamp(tivorac.attr("get_previous_trading_date"_name)(first(missed))));
        if (!truth(tivorac.attr("is_trading_date"_name)(last(missed))))
            missed.attr("append"_name)(bind::timestamp(tivorac.attr("get_next_trading_date"_name)(last(missed))));

        // One call covers the whole widened list, and the documents are made from its complete
        // answer, so the days added at the ends are handed over for saving as well.
        py::object answer = user_func(order_book_id, missed);
        bind::save_days(store, answer_documents(order_book_id, answer),
                        "finish benchmark(%s) holding-return: input=%s, %s, output=%s, %s", order_book_id, missed);
    };
    // Always answer from the store, for exactly the requested days.
    auto read = [&] {
        // Asks the store for `dates`, not for the widened list, so days that were added for the
        // computation do not show up in the answer.
        py::object result = stored_holding_returns(store.attr("get_period_data"_name)(order_book_id, dates));
        return bind::DayAnswer{result, {result.attr("index"_name)}};
    };
    // The store, the key and both functions go in together; this function leaves the order of
    // looking up, computing and reading to cached_call.
    return bind::cached_call(store, order_book_id, dates, compute_and_save, read);
}

constexpr const char* kDecoratorDoc =
    "Puts the document-store cache of index holding returns in front of\n"
    "user_func(order_book_id, dates): the days the store lacks (widened to a trading day at\n"
    "each end) are computed in one call and saved, and the requested days are read back from\n"
    "the store as a Series named \"return\" on ascending dates named \"date\". With caching\n"
    "disabled the wrapper returns user_func's own answer.";

// The lambda holds user_func by value, so the wrapper keeps the function alive for as long as the
// wrapper itself exists.
py::object mongodb_cache_decorator(py::object user_func) {
    return bind::day_cache_wrapper("order_book_id, dates", nullptr,
                                   py::cpp_function([user_func](py::object order_book_id, py::object dates) {
                                       return cached_entry(user_func, std::move(order_book_id), std::move(dates));
                                   }));
}

}  // namespace

// Prepares the module before its functions are added. The names bound here are the ones global()
// looks up later, so renaming a binding breaks the functions that ask for it by text.
CORVANE_MODULE(benchmark, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Benchmark daily return, holding return and constituent weights.";

    // What the module imports; nothing here touches market data or the document store.
    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "numpy", "np");
    bind::import_module(m, "tivorac");
    bind::import_names(m, "corvane.marketdata",
                       {"calendar_data", "daily_return_data", "index_weight_data", "instruments_data"});
    bind::import_names(m, "corvane.utils.pandas_util",
                       {"maybe_reindex", "append_level_in_multi_index", "shift1_by_trading_date"});
    bind::import_names(m, "corvane.namesets", {"AssetType", "BenchmarkType", "MongoCollections"});
    bind::import_names(m, "corvane.analysis.cache", {"benchmark_cache_factory", "BenchmarkDateSeriesCache"});
    bind::import_names(m, "corvane.logger", {"logger"});
    bind::import_names(m, "corvane.utils.debug", {"assert_sequence_equal"});

    bind::def_function(m, {"get_benchmark_daily_return",
                           "benchmark_type: BenchmarkTypeName, benchmark_detail: BenchmarkDetail, dates: DatetimeIndex",
                           kDailyReturnDoc, nullptr, "Series"},
                       py::cpp_function(&get_benchmark_daily_return));
    // Exported with a leading underscore, and the daily-return function asks for exactly this
    // name, both directly and for the parts of a mix.
    bind::def_function(m, {"_get_index_returns", "benchmark_detail, dates", kIndexReturnsDoc},
                       py::cpp_function(&get_index_returns));
    bind::def_function(m,
                       {"get_yield_daily_returns", "benchmark_detail: str, dates: DatetimeIndex", kYieldDoc, nullptr,
                        "Series"},
                       py::cpp_function(&get_yield_daily_returns));
    bind::def_function(m, {"get_benchmark_daily_holding_return",
                           "benchmark_type: BenchmarkTypeName, benchmark_detail: BenchmarkDetail, dates: DatetimeIndex",
                           kHoldingDoc, nullptr, "Series"},
                       py::cpp_function(&get_benchmark_daily_holding_return));
    bind::def_function(m,
                       {"get_index_weights", "order_book_id: ExactOrNone[str], dates: DatetimeIndex", kIndexWeightsDoc,
                        nullptr, "Series"},
                       py::cpp_function(&get_index_weights));
    bind::def_function(m, {"get_benchmark_weights",
                           "benchmark_type: ExactOrNone[Literal['index', 'mixed_index']], "
                           "benchmark_detail: BenchmarkDetail, dates: DatetimeIndex",
                           kBenchmarkWeightsDoc, nullptr, "Series"},
                       py::cpp_function(&get_benchmark_weights));
    bind::def_function(m,
                       {"get_index_holding_return", "order_book_id: ExactOrNone[str], dates: DatetimeIndex",
                        kIndexHoldingDoc, nullptr, "Series"},
                       py::cpp_function(&get_index_holding_return));
    // cached_entry passes this name as text when it opens the store, so the two spellings have to
    // stay equal.
    bind::def_function(m, {"_construct_cache", "", kConstructCacheDoc}, py::cpp_function(&construct_cache));
    bind::def_function(m,
                       {"mongodb_cache_decorator", "user_func: Callable[[str, List[Timestamp]], Series]",
                        kDecoratorDoc, nullptr, "Callable[[str, List[Timestamp]], Series]"},
                       py::cpp_function(&mongodb_cache_decorator));
}
