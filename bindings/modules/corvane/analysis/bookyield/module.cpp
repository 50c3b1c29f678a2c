// corvane.analysis.bookyield: the book yield module's registration. Its code lives in the
// parts beside this file (declarations shared by them in bookyield.hpp).
#include "corvane/bind/names.hpp"
#include "bookyield.hpp"

namespace bookyield_module {

constexpr const char* kCheckedDoc =
    "Validate a benchmark description {\"type\", \"detail\"[, \"name\"]} and return the triple\n"
    "(name, type, detail). INDEX and YIELD_RATE details are texts, a MIXED_INDEX detail a\n"
    "mapping of id to weight summing to 1 within 0.001, a CASH detail a finite number\n"
    "(handed on as float). Raises InvalidInput on a malformed description.";

constexpr const char* kComputeDoc =
    "Virtual holdings of one group of asset types: the rows of `indv_day_holdings` of those\n"
    "types, the date level moved to the next trading day (the earning date), and each row's\n"
    "return of its earning date from `daily_return_getter(order_book_ids, dates)`.\n"
    "Returns (holdings, returns) on one index, or (None, None) when the group holds nothing.";

constexpr const char* kPrepareDoc =
    "Virtual holdings of a portfolio: a DataFrame indexed by (date, order_book_id, asset_type),\n"
    "date being the earning date (the next trading day after the holding date), with the\n"
    "columns \"weight\" (held at the close of the previous holding date) and \"return\" (the\n"
    "holding's return of the earning date), one row per input row, sorted. Asset types of no\n"
    "return group take special_assets_return / weight, or 0.";

constexpr const char* kBookYieldDoc =
    "Portfolio performance object of one analysis: the caller's holdings, their virtual\n"
    "holdings, the (de-levered) weights and holding returns, the portfolio's daily return\n"
    "and dates, the validated benchmark and the benchmark's daily and holding returns.";

constexpr const char* kAccessorDoc =
    "The analysis's BookYield: the one kept in the analysis context under \"bookyield\", or a\n"
    "new one built from the arguments and kept there. Logs the arguments at debug level.";

// Wraps a native function as a Python-level one of this module, with its signature given as text.
// That text is kept apart from the C++ parameter list, so the two must be changed together.
py::object method(const char* name, const char* params, const char* qualname, py::cpp_function impl,
                  const char* doc = nullptr, const char* returns = nullptr) {
    // The initialiser takes doc before qualname, unlike this function's own parameters. These are
    // all C strings, so swapping them would still compile.
    return bind::make_function(kModule, {name, params, doc, qualname, returns}, impl);
}

}  // namespace bookyield_module

// Runs once at import. The order matters: imported names come first, then the class built from
// native members, then the functions and the return table that refer to them.
CORVANE_MODULE(bookyield, m) {
    bind::install_error_translation();
    // The native functions call global() with a name and no module, so this module is made known
    // before they can run.
    bind::set_this_module(m);
    m.doc() = "Benchmark description check, virtual holdings and the portfolio performance object.";

    // What the module imports, as module-level names.
    bind::import_module(m, "pandas", "pd");
    // Names that the native code looks up by string, such as this one in book_yield_init, must be
    // bound here under the same spelling. A missing one would show only when the lookup runs, not
    // at build time.
    bind::import_module(m, "tivorac");
    bind::import_names(m, "corvane.exceptions", {"InvalidInput"});
    bind::import_names(m, "corvane.analysis.benchmark",
                       {"get_benchmark_daily_return", "get_benchmark_daily_holding_return"});
    bind::import_names(m, "corvane.analysis.context", {"analysis_context"});
    bind::import_names(m, "corvane.marketdata", {"daily_return_data"});
    bind::import_names(m, "corvane.types", {"SingleOrMany"});
    bind::import_names(m, "corvane.utils.pandas_util", {"shift1_by_trading_date"});
    bind::import_names(m, "corvane.namesets", {"AssetType", "BenchmarkType"});
    // Both are fetched once, for building the return table below. Rebinding either name on the
    // module later does not alter a table already built.
    py::object AssetType = m.attr("AssetType"_name), daily_return_data = m.attr("daily_return_data"_name);

    // The signatures of BookYield.__init__, get_bookyield_from_context and checked_benchmark_info
    // all name this layout, so it is defined ahead of them.
    bind::define_layout("BenchmarkInfo",
                        "type: BenchmarkTypeName, detail: BenchmarkDetail, name: NotRequired[Optional[str]]",
                        "A benchmark description: its type, the detail in the form the type takes and an optional\n"
                        "display name.");

    // BookYield: a plain Python class whose members are native functions.
    py::dict members;
    // The parameters stand in the same order as those of book_yield_init. The three None defaults
    // are the values its is_none branches and the holdings code test for.
    members["__init__"] = method("__init__",
                                 "self, daily_weights: Series, benchmark_info: BenchmarkInfo, "
                                 "daily_returns: SeriesOrNone = None, "
                                 "special_asset_return: SeriesOrNone = None, leverage_ratio: LeverageRatio = None",
                                 "BookYield.__init__", py::cpp_function(&book_yield_init), nullptr, "None");
    // Builds one getter taking only self, with a qualified name such as "BookYield.dates". The
    // annotation is "Series" unless the caller passes another.
    auto getter = [](const char* name, py::object (*impl)(py::object), const char* returns = "Series") {
        std::string qualname = std::string("BookYield.") + name;
        return method(name, "self", qualname.c_str(), py::cpp_function(impl), nullptr, returns);
    };
    // The two column accessors are plain properties, so they follow portfolio_virtual_holdings if
    // it is replaced.
    members["shifted_asset_weight"] = bind::make_property(getter("shifted_asset_weight", &shifted_asset_weight));
    members["asset_holding_return"] = bind::make_property(getter("asset_holding_return", &asset_holding_return));
    // Cached members are computed at the first read and then kept. Changing shifted_leverage_ratio
    // or the holdings after that read does not refresh them.
    members["portfolio_holding_return_no_leverage"] = bind::make_cached_property(
        getter("portfolio_holding_return_no_leverage", &portfolio_holding_return_no_leverage));
    members["shifted_asset_weight_no_leverage"] =
        bind::make_cached_property(getter("shifted_asset_weight_no_leverage", &shifted_asset_weight_no_leverage));
    // Not cached: each read takes the index of the current portfolio_daily_return.
    members["dates"] = bind::make_property(getter("dates", &book_dates, "DatetimeIndex"));
    // Caching the two benchmark series means repeated reads of one object do not ask the benchmark
    // functions again.
    members["benchmark_daily_return"] =
        bind::make_cached_property(getter("benchmark_daily_return", &benchmark_daily_return));
    members["benchmark_holding_return"] =
        bind::make_cached_property(getter("benchmark_holding_return", &benchmark_holding_return));
    // Bound before the accessor is registered, because the class is handed to that registration
    // and get_bookyield_from_context finds it by this name when it runs.
    m.attr("BookYield"_name) = bind::make_class(kModule, "BookYield", members, kBookYieldDoc);

    bind::def_function(m,
                       {"get_bookyield_from_context",
                        "daily_weights: pd.Series, benchmark_info: BenchmarkInfo, daily_returns: Optional[Series] = None, "
                        "special_asset_return: Optional[Series] = None, leverage_ratio: LeverageRatio = None",
                        kAccessorDoc, nullptr, "BookYield"},
                       py::cpp_function(&get_bookyield_from_context),
                       py::dict("BookYield"_a = m.attr("BookYield"_name)));
    // prepare_virtual_holding fetches this function by its underscored name on each call, so the
    // name is part of the contract between the parts, and a replacement bound here takes effect.
    bind::def_function(m, {"_compute_by_asset_type", "indv_day_holdings, asset_types, daily_return_getter", kComputeDoc},
                       py::cpp_function(&compute_by_asset_type));

    // The return groups, bound once: equity types (with convertibles, sorted), futures,
    // bonds, public funds, options, cash.
    py::list equity = py::list(AssetType.attr("equity"_name)());
    equity.append(AssetType.attr("CONVERTIBLE"_name));
    // sorted() gives a new list in a fixed order, whatever order equity() lists its members in. It
    // needs the members to be comparable with each other.
    equity = py::module_::import("builtins").attr("sorted"_name)(equity);
    // A single type is still wrapped in a list, because prepare_virtual_holding iterates over the
    // types of each row.
    auto one = [&](const char* type) {
        py::list l;
        l.append(AssetType.attr(type));
        return l;
    };
    // Each row pairs asset types with their return getter, read by position as items 0 and 1. A
    // type must sit in one row only, or its holdings would be computed and joined twice. A type in
    // no row takes the special-asset path, so adding one here also takes it away from
    // special_assets_return.
    py::list table;
    table.append(py::make_tuple(equity, daily_return_data.attr("get_equity_daily_returns"_name)));
    table.append(py::make_tuple(one("FUTURES"), daily_return_data.attr("get_future_daily_returns"_name)));
    table.append(py::make_tuple(one("BOND"), daily_return_data.attr("get_bond_daily_returns"_name)));
    table.append(py::make_tuple(one("PUBLIC_FUND"), daily_return_data.attr("get_public_fund_daily_returns"_name)));
    table.append(py::make_tuple(one("OPTION"), daily_return_data.attr("get_option_daily_returns"_name)));
    table.append(py::make_tuple(one("CASH"), daily_return_data.attr("get_cash_daily_returns"_name)));
    // The rows hold the getters themselves, while the table is looked up by name at each call. To
    // change a getter, a host replaces this table or a row of it; rebinding daily_return_data is
    // not enough.
    m.attr("_virtual_holding_map"_name) = table;

    py::dict names;
    names["SingleOrMany"] = m.attr("SingleOrMany"_name);
    bind::def_function(m,
                       {"prepare_virtual_holding",
                        "daily_weights: Series, special_assets_return: SeriesOrNone = None", kPrepareDoc, nullptr,
                        "DataFrame"},
                       py::cpp_function(&prepare_virtual_holding), names);
    // book_yield_init calls the check through this module-level name, so rebinding it also changes
    // how BookYield validates. The annotation admits None, but the native code answers None with a
    // TypeError.
    bind::def_function(m,
                       {"checked_benchmark_info", "benchmark_info: ExactOrNone[BenchmarkInfo]", kCheckedDoc, nullptr,
                        "Tuple[str, str, BenchmarkDetail]"},
                       py::cpp_function(&checked_benchmark_info));
}
