// Data collection for a bond list and period: curves, exposures, the builder and the trading dates.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- collection

// A treasury curve answer as a date-by-tenor table: the answer's rows as they are when every
// date carries the same tenors in the same order, else the union of the tenors (ascending)
// with each date's gaps filled from its nearest shorter tenor.
py::object tabulate_curve(py::object answer) {
    py::object pd = bind::pandas();
    bind::require_frame(answer, "curve answer");
    // Each answer row gets the code of its date, and `dates.uniques` supplies one output row per
    // code.
    bind::Groups dates = bind::level_groups(answer.attr("index"_name), py::str("date"));
    std::vector<double> tenors = doubles(column(answer, "tenor"));
    std::vector<double> rates = doubles(column(answer, "rate"));
    const auto codes = bind::view(dates.codes);
    const std::size_t n_dates = py::len(dates.uniques);
    // The layout depends on the dates and tenors alone; the rates are placed by `curve_table` in a
    // second step, once the number of columns is known and the matrix can be allocated.
    const core::CurveLayout layout = bind::without_gil([&] { return core::curve_layout(codes, n_dates, tenors); });
    const std::size_t k = layout.tenors.size();
    bind::F64Array values = bind::new_matrix(n_dates, k);
    const std::span<double> out = bind::view_mut(values);
    bind::without_gil([&] { core::curve_table(layout, tenors, rates, out); });
    // A pair repeated within a date is a pandas unstack error.
    if (layout.repeated) throw py::value_error("Index contains duplicate entries, cannot reshape");
    bind::F64Array column_values = bind::new_vector(k);
    std::copy(layout.tenors.begin(), layout.tenors.end(), column_values.mutable_data());
    // The row labels must be `dates.uniques` in its own order, because the matrix rows were filled
    // by those codes.
    py::object frame = bind::make_frame(values, pd.attr("Index"_name)(dates.uniques, "name"_a = "date"),
                                        pd.attr("Index"_name)(column_values, "name"_a = "tenor"));
    return frame;
}

// Every ranged request starts at the bond day before `start_date`, because the daily loop works on
// pairs of consecutive dates and the first day of the period needs a predecessor.
py::tuple collect_data(py::object bond_list, py::object start_date, py::object end_date, py::object chinabond_valuations) {
    py::object pd = bind::pandas();
    py::object client = bond_client();
    py::object basic_infos = client.attr("get_basic_info"_name)(bond_list, "fields"_a = basic_fields());
    if (basic_infos.is_none()) bind::raise_error("InvalidInput", "持仓中没有可供分析的债券");
    bind::require_frame(basic_infos, "basic_infos");
    // The edits below write into the frame, so they are made on a copy and leave the client's
    // answer as it was.
    basic_infos = basic_infos.attr("copy"_name)();
    // This mask is taken once and serves both edits: a coupon frequency of 0 is what marks a bond
    // as zero-coupon here.
    py::object zero = column(basic_infos, "coupon_frequency").attr("__eq__"_name)(0);
    py::object loc = basic_infos.attr("loc"_name);
    loc[py::make_tuple(zero, "coupon_method")] = "zero_coupon";
    // Only a zero-coupon bond's missing rate becomes 0. A rate it does state is kept, and a
    // missing rate on a coupon-paying bond stays missing.
    py::object no_rate = zero.attr("__and__"_name)(column(basic_infos, "coupon_rate").attr("isna"_name)());
    loc[py::make_tuple(no_rate, "coupon_rate")] = 0;

    py::object start = bind::timestamp(start_date), end = bind::timestamp(end_date);
    py::object pre_start = previous_bond_day(start);
    // With the preceding day included, a period of five trading days gives six dates and so five
    // pairs for the daily loop.
    py::object trading_dates = py::list(pd.attr("to_datetime"_name)(client.attr("get_trading_dates"_name)(pre_start, end)));
    require_trading_days(bond_list, trading_dates, pre_start, end);

    py::object classification_exposures = global("get_classification_exposure")(chinabond_valuations);

    py::object gov = client.attr("get_yield_curves"_name)(kTreasuryCurve, "yield_curve", pre_start, end);
    if (gov.is_none())
        bind::raise_error("NoData", "缺失中债国债到期收益率曲线数据: " + bind::date_text(pre_start) + " - " + bind::date_text(end));
    // Tabulated by date and tenor because the daily loop reads a whole curve as one row, for both
    // dates of a pair. A tenor repeated within a date raises ValueError here.
    py::object gov_curves = tabulate_curve(gov);
    py::object spot = client.attr("get_yield_curves"_name)(kTreasuryCurve, "spot_rate_curve", pre_start, end);
    if (spot.is_none())
        bind::raise_error("NoData", "缺失中债国债即期收益率曲线数据: " + bind::date_text(pre_start) + " - " + bind::date_text(end));
    py::object gov_spot_curves = tabulate_curve(spot);

    // The daily loop reads exposures at the earlier date of each pair, so the range has to reach
    // back to `pre_start`.
    py::object exposures = client.attr("get_exposure"_name)(bond_list, pre_start, end, "valuation_type"_a = "short");
    if (exposures.is_none()) bind::raise_error("NoData", span_message("缺失债券暴露度: ", bond_list, pre_start, end));

    // Valuations without a curve name are left out of the request; each remaining name is asked
    // for once.
    py::list curve_list(pd.attr("unique"_name)(column(chinabond_valuations, "curve_name").attr("dropna"_name)()));
    // Unlike the treasury curves, these stay in long form: the daily loop groups their rows by
    // date and curve itself.
    py::object curve_data = client.attr("get_yield_curves"_name)(curve_list, "yield_curve", pre_start, end);
    if (curve_data.is_none()) bind::raise_error("NoData", span_message("缺失收益率曲线数据: ", curve_list, pre_start, end));

    // The builder is made after the edits to `basic_infos`, so it receives the zero-coupon method
    // and the filled rates.
    py::object builder = global("CashFlowBuilder")(bond_list, basic_infos, chinabond_valuations, trading_dates);
    // The items carry no names, so their order is what a caller relies on when unpacking.
    return py::make_tuple(basic_infos, gov_curves, gov_spot_curves, exposures, builder, trading_dates,
                          classification_exposures, curve_data);
}

}  // namespace attribution_module
