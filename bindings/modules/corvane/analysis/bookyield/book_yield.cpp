// BookYield: the per-analysis portfolio performance object.
#include "corvane/bind/names.hpp"
#include "bookyield.hpp"

namespace bookyield_module {

// ------------------------------------------------------------------ BookYield

// Per-date sums of a * b over the rows of a holding series, on the distinct dates of its
// `date` level (ascending); NaN products count as nothing.
std::pair<bind::F64Array, py::object> sum_by_date(py::handle index, const bind::F64Array& a, const bind::F64Array* b) {
    bind::Groups groups = bind::level_groups(index, py::str("date"));
    bind::F64Array sums = bind::new_vector(py::len(groups.uniques));
    const core::Codes codes = bind::view(groups.codes);
    // Without b the second span is simply empty.
    const std::span<const double> av = bind::view(a), bv = b ? bind::view(*b) : std::span<const double>{};
    const std::span<double> out = bind::view_mut(sums);
    // The arrays and their spans are made beforehand, so the kernel works on raw memory alone
    // while the interpreter lock is released.
    bind::without_gil([&] { core::sum_products_by_group(codes, av, bv, out); });
    // Entry i of the sums belongs to entry i of the dates, which is what lets callers place the
    // sums on another index with bind::positions.
    return {sums, groups.uniques};
}

// Fills the attributes that the properties below read. The virtual holdings come first because
// both the leverage labels and a derived daily return are taken from them. An exception part way
// leaves the later attributes unset, but the caller's leverage Series still has its own index.
void book_yield_init(py::object self, py::object daily_weights, py::object benchmark_info, py::object daily_returns,
                     py::object special_asset_return, py::object leverage_ratio) {
    // Before any work: returns to analyse, and weights that are fractions of the portfolio.
    if (!daily_returns.is_none()) bind::require_rows(daily_returns, "daily_returns");
    // The level name is tested first because the percent check groups by "date"; weights without
    // that level go on to prepare_virtual_holding unchecked here.
    if (bind::is_series(daily_weights) && daily_weights.attr("index"_name).attr("names"_name).contains("date"))
        bind::refuse_percent_weights(daily_weights, py::str("date"), "daily_weights");
    self.attr("asset_weight"_name) = daily_weights;
    py::object holdings = global("prepare_virtual_holding")(daily_weights, special_asset_return);
    self.attr("portfolio_virtual_holdings"_name) = holdings;

    // A leverage Series is relabelled, position by position, with the ascending earning
    // dates. The caller's object is relabelled only once construction has succeeded; a
    // shallow probe raises pandas' length-mismatch error first.
    py::object earning_index = py::none();
    if (bind::is_series(leverage_ratio)) {
        // Weights held on Monday and Tuesday earn on Tuesday and Wednesday, so ratios 1.5 and 2.0
        // end up labelled Tuesday and Wednesday. The Series needs exactly one entry per distinct
        // earning date.
        py::object distinct = holdings.attr("index"_name).attr("get_level_values"_name)("date").attr("unique"_name)();
        earning_index = distinct.attr("sort_values"_name)().attr("rename"_name)(py::none());
        py::object probe = leverage_ratio.attr("copy"_name)("deep"_a = false);
        probe.attr("index"_name) = earning_index;
    }
    // This is the caller's object itself, not a copy, so the relabelling in the last step shows
    // through this attribute as well.
    self.attr("shifted_leverage_ratio"_name) = leverage_ratio;

    // With no daily return given, the portfolio's own is derived from its holdings: weights 0.6
    // and 0.4 with returns 0.01 and -0.005 give 0.006 - 0.002 = 0.004 for that date.
    if (daily_returns.is_none()) {
        bind::F64Array w = bind::float_values(holdings["weight"]);
        bind::F64Array r = bind::float_values(holdings["return"]);
        auto [sums, dates] = sum_by_date(holdings.attr("index"_name), r, &w);
        // The dates are ascending, so the first and the last bound the range of trading days asked
        // for.
        const std::size_t n = py::len(dates);
        py::object trading = bind::pandas().attr("to_datetime"_name)(
            global("tivorac").attr("get_trading_dates"_name)(dates[py::int_(0)], dates[py::int_(n - 1)]));
        trading = bind::pandas().attr("DatetimeIndex"_name)(trading);
        bind::F64Array derived = bind::new_vector(py::len(trading));
        bind::I64Array at = bind::positions(dates, trading);
        const core::VectorSource src{bind::view(sums), bind::view(at)};
        const std::span<double> dst = bind::view_mut(derived);
        // Trading days inside the range on which nothing was held get 0.0: sums for Tuesday and
        // Thursday alone still give a Wednesday entry, with a return of 0.
        bind::without_gil([&] { core::gather_vector(src, 0.0, dst); });
        daily_returns = bind::make_series(derived, trading);
    }
    self.attr("portfolio_daily_return"_name) = daily_returns;
    self.attr("benchmark_info"_name) = benchmark_info;

    // This has to stay ahead of the relabelling below, since a malformed description raises here
    // and must leave the caller's Series as it was.
    py::tuple checked = global("checked_benchmark_info")(benchmark_info);
    self.attr("benchmark_name"_name) = checked[0];
    self.attr("benchmark_type"_name) = checked[1];
    self.attr("benchmark_detail"_name) = checked[2];

    // The one change made to a caller's object comes last, when no later step can fail. The probe
    // has already shown that the lengths agree.
    if (!earning_index.is_none()) leverage_ratio.attr("index"_name) = earning_index;
}

// This and the next accessor pick a column of the same frame, so their rows match position by
// position; the products further down rely on that.
py::object shifted_asset_weight(py::object self) { return self.attr("portfolio_virtual_holdings"_name)["weight"]; }
py::object asset_holding_return(py::object self) { return self.attr("portfolio_virtual_holdings"_name)["return"]; }

py::object book_dates(py::object self) {
    // The new name goes on a copy, so the index of portfolio_daily_return keeps its own name.
    return self.attr("portfolio_daily_return"_name).attr("index"_name).attr("copy"_name)().attr("rename"_name)("date");
}

// Scales each row's weight by the multiplier of its earning date. The multipliers are worked out
// once per distinct date and spread over the rows through the date codes. A Series ratio must
// already carry the earning dates as labels, which __init__ sees to.
py::object shifted_asset_weight_no_leverage(py::object self) {
    py::object ratio = self.attr("shifted_leverage_ratio"_name);
    py::object weights = self.attr("shifted_asset_weight"_name);
    // With no ratio the weights pass through unscaled, with their name and index.
    if (ratio.is_none()) return weights;

    bind::Groups groups = bind::level_groups(weights.attr("index"_name), py::str("date"));
    bind::F64Array multipliers = bind::leverage_multipliers(ratio, groups.uniques);
    bind::F64Array values = bind::float_values(weights);
    bind::F64Array out = bind::new_vector(static_cast<std::size_t>(values.size()));
    const core::Codes codes = bind::view(groups.codes);
    const std::span<const double> vv = bind::view(values), mv = bind::view(multipliers);
    const std::span<double> ov = bind::view_mut(out);
    bind::without_gil([&] { core::scale_by_group(codes, vv, mv, ov); });
    // Name as the frame arithmetic gives it: kept by a number, kept by a Series of the same name.
    py::object name = weights.attr("name"_name);
    if (bind::is_series(ratio) && !py::object(ratio.attr("name"_name)).equal(name)) name = py::none();
    return bind::make_series(out, weights.attr("index"_name), name);
}

// Sums de-levered weight times holding return per earning date, then lays the sums out on the
// portfolio's dates. Reading the weights through the attribute also fills their cached property.
py::object portfolio_holding_return_no_leverage(py::object self) {
    py::object weights = self.attr("shifted_asset_weight_no_leverage"_name);
    bind::F64Array w = bind::float_values(weights);
    bind::F64Array r = bind::float_values(self.attr("asset_holding_return"_name));
    auto [sums, dates] = sum_by_date(weights.attr("index"_name), r, &w);
    py::object target = self.attr("dates"_name);
    bind::F64Array out = bind::new_vector(py::len(target));
    bind::I64Array at = bind::positions(dates, target);
    const core::VectorSource src{bind::view(sums), bind::view(at)};
    const std::span<double> dst = bind::view_mut(out);
    // Portfolio dates without holdings become NaN here, whereas __init__ gives 0.0 to such days
    // when it derives the daily return.
    bind::without_gil([&] { core::gather_vector(src, kNaN, dst); });
    return bind::make_series(out, target);
}

py::object benchmark_daily_return(py::object self) {
    // The type and detail are the checked ones stored by __init__, so a CASH detail arrives as a
    // float. The dates are the portfolio's, not the full span of the holdings.
    return global("get_benchmark_daily_return")(self.attr("benchmark_type"_name), self.attr("benchmark_detail"_name),
                                                self.attr("dates"_name));
}

py::object benchmark_holding_return(py::object self) {
    return global("get_benchmark_daily_holding_return")(self.attr("benchmark_type"_name), self.attr("benchmark_detail"_name),
                                                        self.attr("dates"_name));
}

// Returns the context's stored object or builds and stores one. The arguments take no part in the
// key, so once an object is stored, a call with different weights still gets the stored one.
py::object get_bookyield_from_context(py::object daily_weights, py::object benchmark_info, py::object daily_returns,
                                      py::object special_asset_return, py::object leverage_ratio) {
    py::object context = global("analysis_context");
    // The text is put together on each call, before the lookup, whatever the log level. Weights
    // and daily returns are left out of it.
    std::string message = "benchmark_info: " + py::str(benchmark_info).cast<std::string>() +
                          ", leverage_ratio: " + py::str(leverage_ratio).cast<std::string>() +
                          ", special_assets_return: " + py::str(special_asset_return).cast<std::string>();
    context.attr("logger"_name).attr("debug"_name)(message);
    py::object stored = context.attr("get_data"_name)("bookyield");
    if (!stored.is_none()) return stored;
    py::object book = global("BookYield")(daily_weights, benchmark_info, daily_returns, special_asset_return,
                                          leverage_ratio);
    // Stored only after construction has succeeded, so a call that raised leaves nothing behind
    // and the next call builds again.
    context.attr("set_data"_name)("bookyield", book);
    return book;
}

}  // namespace bookyield_module
