// The bond index terms and their day cache in the document store.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {
namespace multiperiod {

// ---------------------------------------------------------------- bond index terms

py::object calc_bond_index_attributions(py::object benchmark, py::object start_date, py::object end_date) {
    py::object bond = global("tivorac").attr("bond"_name);
    py::object pre_start = bond.attr("get_previous_trading_date"_name)(start_date);
    py::object pre_end = bond.attr("get_previous_trading_date"_name)(end_date);
    py::object days = bond.attr("get_trading_dates"_name)(pre_start, pre_end);
    py::object pd = bind::pandas();
    py::object dates = pd.attr("DatetimeIndex"_name)(days.is_none() ? py::object(py::list()) : days);
    py::object frame = global("index_weight_data").attr("get_bond_index_weight"_name)(benchmark, dates);
    auto no_weights = [&] {
        bind::raise_error("NoData", "缺失基准 " + text(benchmark) + " 从 " + text(pre_start) + " 到 " +
                                          text(pre_end) + " 的权重数据");
    };
    // None, a frame without rows and a frame without any weight all mean: no weights.
    if (frame.is_none()) no_weights();
    bind::require_frame(frame, "index weights");
    py::object weights = bind::stack_present(frame);
    if (py::len(weights) == 0) no_weights();
    py::list order;
    order.append("order_book_id");
    order.append("date");
    weights = weights.attr("reorder_levels"_name)(order);
    weights = weights.attr("sort_index"_name)();
    py::tuple terms = bind::unpack(global("daily_holding_factor_attribution")(weights, start_date, end_date), 4);
    return py::make_tuple(terms[0], terms[1], terms[2]);
}

// ---------------------------------------------------------------- the day cache

py::object find_cache_missed_period(py::object collection, py::object benchmark, py::object start_date,
                                    py::object end_date) {
    bind::check_exact_str(benchmark, "benchmark", false);
    py::object start = bind::py_datetime(start_date), end = bind::py_datetime(end_date);
    py::dict projection;
    projection["date"] = 1;
    projection["_id"] = 0;
    py::set stored;
    for (py::handle document : collection.attr("find"_name)(range_filter(benchmark, start, end), projection))
        stored.add(document[py::str("date")]);
    if (py::len(stored) == 0) return py::make_tuple(start, end);
    py::object pd = bind::pandas();
    py::object dates = pd.attr("DatetimeIndex"_name)(global("tivorac").attr("bond"_name).attr("get_trading_dates"_name)(start, end));
    py::object misses = dates.attr("difference"_name)(pd.attr("DatetimeIndex"_name)(py::list(stored)));
    const py::ssize_t n = py::len(misses);
    if (n == 0) return py::none();
    return py::make_tuple(misses[py::int_(0)], misses[py::int_(n - 1)]);
}

// The rows of a daily frame dated from `start` to `end`, both included.
py::object rows_between(py::handle frame, py::handle start, py::handle end) {
    bind::require_frame(frame, "bond index terms");
    py::object dates = row_dates(frame);
    py::object inside = (dates.attr("__ge__"_name)(bind::timestamp(start))).attr("__and__"_name)(dates.attr("__le__"_name)(bind::timestamp(end)));
    return frame.attr("loc"_name)[bind::numpy().attr("asarray"_name)(inside, "dtype"_a = "bool")];
}

py::object get_bond_index_attributions(py::object benchmark, py::object start_date, py::object end_date) {
    py::object database = global("get_cache_mongo_database")();
    if (database.is_none()) return global("calc_bond_index_attributions")(benchmark, start_date, end_date);
    py::object collection = database.attr("get_collection"_name)(global("MongoCollections").attr("BENCHMARK_BOND_FACTOR"_name));
    py::object logger = global("analysis_context").attr("logger"_name);
    bind::ensure_day_index(collection, logger);

    auto compute_span = [&](py::object first, py::object last) {
        py::object clock = global("time").attr("time"_name);
        py::object started = clock();
        logger.attr("info"_name)("compute bond index factor: " + text(benchmark) + " at " + text(first) + " - " + text(last));
        py::tuple computed = bind::unpack(global("calc_bond_index_attributions")(benchmark, first, last), 3);
        // Only the span's own days are stored: a span ending on a day without bond trading
        // yields a zero day after it, which later analyses would take as computed.
        global("save_bond_index_attributions")(collection, benchmark, rows_between(computed[0], first, last),
                                               rows_between(computed[1], first, last),
                                               rows_between(computed[2], first, last));
        py::object spend = py::module_::import("builtins").attr("round"_name)(clock() - started, 3);
        logger.attr("info"_name)("finish bond index factor: " + text(first) + " - " + text(last) + ", spend " +
                            py::repr(spend).cast<std::string>() + " s");
    };

    py::object span = global("_find_cache_missed_period")(collection, benchmark, start_date, end_date);
    if (truth(span)) {
        py::tuple ends = bind::unpack(span, 2);
        compute_span(ends[0], ends[1]);
    }

    // Every bond trading day of the range is answered: days the store did not keep are computed
    // and saved once more, and days it still lacks are an error, never a shorter answer.
    const bind::DayStore store{bind::collection_name(collection), benchmark};
    py::object trading_days =
        global("tivorac").attr("bond"_name).attr("get_trading_dates"_name)(bind::py_datetime(start_date), bind::py_datetime(end_date));
    py::object asked = bind::pandas().attr("DatetimeIndex"_name)(trading_days.is_none() ? py::object(py::list()) : trading_days);
    auto read = [&] {
        py::object triple = read_index_days(collection, benchmark, start_date, end_date, true);
        if (triple.is_none()) return bind::DayRead{triple, py::list()};
        py::tuple frames = bind::unpack(triple, 3);
        return bind::DayRead{triple, bind::common_days({row_dates(frames[0]), frames[1].attr("index"_name), frames[2].attr("index"_name)})};
    };
    py::object triple = bind::read_every_day(store, asked, read, [&](py::handle missing) {
        compute_span(missing[py::int_(0)], missing[py::int_(py::len(missing) - 1)]);
    });
    // Nothing stored and nothing asked (a range without bond trading days): the reader's error.
    if (triple.is_none()) return get_index_attributions_from_cache(collection, benchmark, start_date, end_date);
    return triple;
}

}  // namespace multiperiod
}  // namespace attribution_module
