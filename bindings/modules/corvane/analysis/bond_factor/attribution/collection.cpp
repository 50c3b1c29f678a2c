// Data collection for a bond list and period: curves, exposures, the builder and the trading dates.
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- collection

// A treasury curve answer as a date-by-tenor table: the answer's rows as they are when every
// date carries the same tenors in the same order, else the union of the tenors (ascending)
// with each date's gaps filled from its nearest shorter tenor.
py::object tabulate_curve(py::object answer) {
    py::object pd = bind::pandas();
    bind::require_frame(answer, "curve answer");
    bind::Groups dates = bind::level_groups(answer.attr("index"), py::str("date"));
    std::vector<double> tenors = doubles(column(answer, "tenor"));
    std::vector<double> rates = doubles(column(answer, "rate"));
    auto codes = bind::view(dates.codes);
    const std::size_t n_dates = py::len(dates.uniques), n = tenors.size();
    std::vector<std::vector<std::size_t>> rows(n_dates);
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] >= 0) rows[static_cast<std::size_t>(codes[i])].push_back(i);
    auto same_tenor = [&](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    bool uniform = n_dates > 0;
    for (std::size_t d = 1; d < n_dates && uniform; ++d) {
        uniform = rows[d].size() == rows[0].size();
        for (std::size_t j = 0; uniform && j < rows[d].size(); ++j) uniform = same_tenor(tenors[rows[d][j]], tenors[rows[0][j]]);
    }
    std::vector<double> columns;
    if (uniform) {
        for (std::size_t r : rows[0]) columns.push_back(tenors[r]);
    } else {
        columns = tenors;
        std::sort(columns.begin(), columns.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
        columns.erase(std::unique(columns.begin(), columns.end(), same_tenor), columns.end());
    }
    const std::size_t k = columns.size();
    bind::F64Array values = bind::new_matrix(n_dates, k);
    double* out = values.mutable_data();
    bind::without_gil([&] {
        std::fill(out, out + n_dates * k, kNaN);
        for (std::size_t d = 0; d < n_dates; ++d) {
            double* row = out + d * k;
            if (uniform) {
                for (std::size_t j = 0; j < rows[d].size(); ++j) row[j] = rates[rows[d][j]];
                continue;
            }
            for (std::size_t r : rows[d]) {
                const auto at = std::lower_bound(columns.begin(), columns.end(), tenors[r],
                                                 [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
                row[at - columns.begin()] = rates[r];  // a repeated tenor keeps its last rate
            }
            for (std::size_t j = 1; j < k; ++j)
                if (std::isnan(row[j])) row[j] = row[j - 1];
        }
    });
    if (!uniform) {
        // A pair repeated within a date is a pandas unstack error.
        for (std::size_t d = 0; d < n_dates; ++d) {
            std::vector<double> seen;
            for (std::size_t r : rows[d]) seen.push_back(tenors[r]);
            std::sort(seen.begin(), seen.end());
            if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
                throw py::value_error("Index contains duplicate entries, cannot reshape");
        }
    }
    bind::F64Array column_values = bind::new_vector(k);
    std::copy(columns.begin(), columns.end(), column_values.mutable_data());
    py::object frame = bind::make_frame(values, pd.attr("Index")(dates.uniques, "name"_a = "date"),
                                        pd.attr("Index")(column_values, "name"_a = "tenor"));
    return frame;
}

py::tuple collect_data(py::object bond_list, py::object start_date, py::object end_date, py::object chinabond_valuations) {
    py::object pd = bind::pandas();
    py::object client = bond_client();
    py::object basic_infos = client.attr("get_basic_info")(bond_list, "fields"_a = basic_fields());
    if (basic_infos.is_none()) bind::raise_error("InvalidInput", "持仓中没有可供分析的债券");
    bind::require_frame(basic_infos, "basic_infos");
    basic_infos = basic_infos.attr("copy")();
    py::object zero = column(basic_infos, "coupon_frequency").attr("__eq__")(0);
    py::object loc = basic_infos.attr("loc");
    loc[py::make_tuple(zero, "coupon_method")] = "zero_coupon";
    py::object no_rate = zero.attr("__and__")(column(basic_infos, "coupon_rate").attr("isna")());
    loc[py::make_tuple(no_rate, "coupon_rate")] = 0;

    py::object start = bind::timestamp(start_date), end = bind::timestamp(end_date);
    py::object pre_start = previous_bond_day(start);
    py::object trading_dates = py::list(pd.attr("to_datetime")(client.attr("get_trading_dates")(pre_start, end)));
    require_trading_days(bond_list, trading_dates, pre_start, end);

    py::object classification_exposures = global("get_classification_exposure")(chinabond_valuations);

    py::object gov = client.attr("get_yield_curves")(kTreasuryCurve, "yield_curve", pre_start, end);
    if (gov.is_none())
        bind::raise_error("NoData", "缺失中债国债到期收益率曲线数据: " + bind::date_text(pre_start) + " - " + bind::date_text(end));
    py::object gov_curves = tabulate_curve(gov);
    py::object spot = client.attr("get_yield_curves")(kTreasuryCurve, "spot_rate_curve", pre_start, end);
    if (spot.is_none())
        bind::raise_error("NoData", "缺失中债国债即期收益率曲线数据: " + bind::date_text(pre_start) + " - " + bind::date_text(end));
    py::object gov_spot_curves = tabulate_curve(spot);

    py::object exposures = client.attr("get_exposure")(bond_list, pre_start, end, "valuation_type"_a = "short");
    if (exposures.is_none()) bind::raise_error("NoData", span_message("缺失债券暴露度: ", bond_list, pre_start, end));

    py::list curve_list(pd.attr("unique")(column(chinabond_valuations, "curve_name").attr("dropna")()));
    py::object curve_data = client.attr("get_yield_curves")(curve_list, "yield_curve", pre_start, end);
    if (curve_data.is_none()) bind::raise_error("NoData", span_message("缺失收益率曲线数据: ", curve_list, pre_start, end));

    py::object builder = global("CashFlowBuilder")(bond_list, basic_infos, chinabond_valuations, trading_dates);
    return py::make_tuple(basic_infos, gov_curves, gov_spot_curves, exposures, builder, trading_dates,
                          classification_exposures, curve_data);
}

}  // namespace attribution_module
