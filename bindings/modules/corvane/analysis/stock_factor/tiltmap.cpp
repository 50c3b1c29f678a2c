// corvane.analysis.stock_factor.tiltmap: daily factor exposure of a stock holding.
//
// factor_equity_daily_attribution turns a holding's daily stock weights and returns into
// its daily exposure to every factor of the risk model, the same with each day's weights
// rescaled to one, its industry weights and the weight-averaged return within each industry.
// The risk model's exposure rows of trading day d apply on the next trading day: the row
// dated t pairs the exposures of the day before t with the weights and returns of day t.
//
// Pandas gives the label codes and axes; one native pass over the rows, ordered by (stock,
// date), carries each stock's exposures forward and sums per date (core/exposure).
#include <algorithm>
#include <optional>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/day_axis.hpp"
#include "corvane/core/exposure.hpp"

namespace tiltmap_module {

using bind::global;

constexpr const char* kDoc = "holding weights 的日期是 shift 之后的日期, 可以和 return 直接相乘";

constexpr const char* kSafeMultiplyDoc =
    "Per-date sums of the exposure rows of `tiltmap` (a \"date\" level and a stock level, in\n"
    "either order) weighted by `weights` (date first) on the same (date, stock), moved onto\n"
    "`dates`: each exposure date's sums stand from that date until the next one, the last row\n"
    "is the last exposure date's sums and a first row without a value takes the first exposure\n"
    "date's sums.";

// `dates` as the index of the results: a pandas Index as given, other sequences as a date
// index named "date".
py::object result_index(py::handle dates) {
    py::object pd = bind::pandas();
    if (py::isinstance(dates, pd.attr("Index"_name))) return py::reinterpret_borrow<py::object>(dates);
    return pd.attr("DatetimeIndex"_name)(py::list(py::reinterpret_borrow<py::object>(dates)), "name"_a = "date");
}

// Per row, the position on `axis` of the row's group label, through the group codes.
bind::I64Array rows_on_axis(const bind::Groups& groups, py::handle labels, py::handle axis) {
    bind::I64Array per_label = bind::positions(axis, labels);
    bind::I64Array out(groups.codes.size());
    core::compose_positions(bind::view(groups.codes), bind::view(per_label), bind::view_mut(out));
    return out;
}

// The holding series are read by level position (date, then stock id), whatever the names.
void require_two_levels(py::handle series, const char* param) {
    py::object index = series.attr("index"_name);
    if (py::isinstance(index, bind::pandas().attr("MultiIndex"_name)) && py::len(index.attr("levels"_name)) == 2) return;
    throw py::value_error(std::string("Argument '") + param +
                          "' must be indexed by two levels, the date and then the stock id, got " +
                          std::to_string(py::len(index.attr("names"_name))) + " level(s) " +
                          py::repr(py::tuple(index.attr("names"_name))).cast<std::string>());
}

// The model is only handed on to the data client, whose refusal of an unknown one would read
// as missing factor data: a value that names no model of StockFactorModel is refused here.
void require_model(py::handle model) {
    py::list models = global("StockFactorModel").attr("members"_name)();
    if (models.contains(py::str(model))) return;
    std::string known;
    for (py::handle m : models) known += (known.empty() ? "" : ", ") + py::repr(m).cast<std::string>();
    throw py::value_error("Argument 'model' must be one of " + known + ", got " + py::repr(model).cast<std::string>());
}

// The risk model's exposures of the stocks from start to end, or MissingData("因子数据").
py::object fetch_exposures(py::handle order_book_ids, py::handle start, py::handle end, py::handle model,
                           py::handle dates) {
    py::object answer;
    try {
        answer = global("tivorac").attr("get_tiltmap"_name)(order_book_ids, start, end, "model"_a = model);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        answer = py::none();
    }
    if (answer.is_none()) bind::raise_error("MissingData", "因子数据", order_book_ids, dates);
    if (!bind::is_frame(answer) || !py::isinstance(answer.attr("index"_name), bind::pandas().attr("MultiIndex"_name)))
        throw py::type_error(std::string("get_tiltmap must answer a DataFrame indexed by (order_book_id, date), got ") +
                             Py_TYPE(answer.ptr())->tp_name);
    return answer;
}

// The nanosecond numbers of a date index of plain timestamps (no time zone), each date once
// and none missing; nothing for any other index, which then takes pandas' own alignment.
std::optional<bind::I64Array> distinct_plain_days(py::handle index) {
    std::optional<bind::I64Array> days = bind::day_numbers(index);
    if (!days) return std::nullopt;
    const auto v = bind::view(*days);
    const bool plain = bind::without_gil([&] {
        return std::none_of(v.begin(), v.end(), [](std::int64_t d) { return corvane::core::dates::is_missing(d); }) &&
               core::all_distinct(v);
    });
    if (!plain) return std::nullopt;
    return days;
}

// Each exposure date moved to the next trading day: one call of the data client per date, in
// ascending order, each answer made a timestamp. Plain answers are gathered as numbers and
// become the date index at once; any other answer (a time zone, a missing date) leaves the
// index to pandas.
py::object next_trading_days(py::handle days) {
    py::object pd = bind::pandas();
    py::object timestamp = pd.attr("Timestamp"_name);
    py::object next_day = global("tivorac").attr("get_next_trading_date"_name);
    auto* timestamp_type = reinterpret_cast<PyTypeObject*>(timestamp.ptr());
    py::list answers;
    std::vector<std::int64_t> numbers;
    bool plain = true;
    for (py::handle day : days) {
        py::object answer = next_day(day);
        if (Py_TYPE(answer.ptr()) != timestamp_type) answer = timestamp(answer);
        std::optional<std::int64_t> number;
        if (plain) number = bind::naive_timestamp(answer);
        if (number)
            numbers.push_back(*number);
        else
            plain = false;
        answers.append(answer);
    }
    if (!plain) return pd.attr("DatetimeIndex"_name)(answers);
    return pd.attr("DatetimeIndex"_name)(bind::int_array(numbers).attr("view"_name)("M8[ns]"));
}

py::object factor_equity_daily_attribution(py::object stock_weights, py::object stock_returns, py::object dates,
                                           py::object model) {
    require_two_levels(stock_weights, "stock_weights");
    require_two_levels(stock_returns, "stock_returns");
    global("assert_index_equal")(stock_weights.attr("index"_name), stock_returns.attr("index"_name), "check_names"_a = false);
    bind::require_rows(dates, "dates", PyExc_IndexError);
    require_model(model);
    bind::require_rows(stock_weights, "stock_weights");
    bind::refuse_percent_weights(stock_weights, py::int_(0), "stock_weights");

    py::object pd = bind::pandas();
    py::object timestamp = pd.attr("Timestamp"_name);
    py::object tivorac = global("tivorac");
    py::object stock_start_date = timestamp(tivorac.attr("get_previous_trading_date"_name)(dates[py::int_(0)]));
    py::object end_date = timestamp(tivorac.attr("get_previous_trading_date"_name)(dates[py::int_(-1)]));

    // The held stocks, in the order of the weight index's level (unused labels dropped): the
    // level's used labels as grouped, when the level is in ascending order.
    py::object weight_index = stock_weights.attr("index"_name);
    bind::Groups hold_dates = bind::level_groups(weight_index, py::int_(0));
    bind::Groups hold_stocks = bind::level_groups(weight_index, py::int_(1));
    py::object order_book_ids =
        bind::truth(weight_index.attr("levels"_name)[py::int_(1)].attr("is_monotonic_increasing"_name))
            ? hold_stocks.uniques.attr("tolist"_name)()
            : weight_index.attr("remove_unused_levels"_name)().attr("levels"_name)[py::int_(1)].attr("tolist"_name)();
    py::object tiltmap = fetch_exposures(order_book_ids, stock_start_date, end_date, model, dates);

    // Exposure rows by name of their levels; each exposure date moves to the next trading day.
    py::object tm_index = tiltmap.attr("index"_name);
    bind::Groups exp_dates = bind::level_groups(tm_index, py::str("date"));
    bind::Groups exp_stocks = bind::level_groups(tm_index, py::str("order_book_id"));
    py::object shifted_dates = next_trading_days(exp_dates.uniques);
    py::object index = result_index(dates);

    // The date axis: every date of a row or of the result, ascending. Plain distinct dates are
    // merged and found as numbers; other dates go through pandas' union and look-ups.
    bind::I64Array exp_date_rows, hold_date_rows, targets;
    std::size_t n_axis = 0;
    auto shifted_days = distinct_plain_days(shifted_dates), held_days = distinct_plain_days(hold_dates.uniques),
         target_days = distinct_plain_days(index);
    if (shifted_days && held_days && target_days) {
        const std::span<const std::int64_t> parts[] = {bind::view(*shifted_days), bind::view(*held_days),
                                                       bind::view(*target_days)};
        bind::I64Array on_shifted(shifted_days->size()), on_held(held_days->size());
        targets = bind::I64Array(target_days->size());
        exp_date_rows = bind::I64Array(exp_dates.codes.size());
        hold_date_rows = bind::I64Array(hold_dates.codes.size());
        n_axis = bind::without_gil([&] {
            const std::vector<std::int64_t> axis = core::sorted_union(parts);
            core::positions_on_sorted(axis, parts[0], bind::view_mut(on_shifted));
            core::positions_on_sorted(axis, parts[1], bind::view_mut(on_held));
            core::positions_on_sorted(axis, parts[2], bind::view_mut(targets));
            core::compose_positions(bind::view(exp_dates.codes), bind::view(on_shifted), bind::view_mut(exp_date_rows));
            core::compose_positions(bind::view(hold_dates.codes), bind::view(on_held), bind::view_mut(hold_date_rows));
            return axis.size();
        });
    } else {
        py::object axis = bind::sorted_union(bind::sorted_union(shifted_dates, hold_dates.uniques), index);
        exp_date_rows = rows_on_axis(exp_dates, shifted_dates, axis);
        hold_date_rows = rows_on_axis(hold_dates, hold_dates.uniques, axis);
        targets = bind::positions(axis, index);
        n_axis = py::len(axis);
    }
    bind::I64Array exp_stock_rows = rows_on_axis(exp_stocks, exp_stocks.uniques, hold_stocks.uniques);

    // Industries: the columns outside the style and country names, in the table's order.
    py::object columns = tiltmap.attr("columns"_name);
    py::object styles = global("STYLE_FACTORS"), countries = global("COUNTRY_FACTORS");
    std::vector<std::int64_t> industry_cols;
    py::list industry_take;
    std::int64_t c = 0;
    for (py::handle name : columns) {
        if (!bind::truth(styles.attr("__contains__"_name)(name)) && !bind::truth(countries.attr("__contains__"_name)(name))) {
            industry_cols.push_back(c);
            industry_take.append(c);
        }
        ++c;
    }
    py::object industries = columns.attr("take"_name)(industry_take);

    bind::F64Strided values = bind::frame_values(tiltmap);
    bind::F64Array weights = bind::float_values(stock_weights);
    bind::F64Array returns = bind::float_values(stock_returns);
    const std::size_t n_targets = py::len(index), n_factors = py::len(columns);
    bind::F64Array exposure = bind::new_matrix(n_targets, n_factors);
    bind::F64Array normalized = bind::new_matrix(n_targets, n_factors);
    bind::F64Array industry_exposure = bind::new_matrix(n_targets, industry_cols.size());
    bind::F64Array industry_returns = bind::new_matrix(n_targets, industry_cols.size());

    const core::ExposureRows rows{bind::table_view(values), bind::view(exp_date_rows), bind::view(exp_stock_rows)};
    const core::HoldingRows holding{bind::view(weights), bind::view(returns), bind::view(hold_date_rows),
                                    bind::view(hold_stocks.codes)};
    const core::ExposureAxes axes{n_axis, static_cast<std::size_t>(py::len(hold_stocks.uniques)), bind::view(targets),
                                  industry_cols};
    const core::ExposureResult out{bind::view_mut(exposure), bind::view_mut(normalized), bind::view_mut(industry_returns)};
    const bool unique = bind::without_gil([&] {
        if (!core::holding_exposure(rows, holding, axes, out)) return false;
        core::select_columns(bind::view(exposure), n_factors, industry_cols, bind::view_mut(industry_exposure));
        return true;
    });
    if (!unique) throw py::value_error("get_tiltmap answered two exposure rows for one stock on one day");

    // Each frame has axis objects of its own (over the same labels).
    py::dict result;
    result["exposure"] = bind::make_frame(exposure, index, columns);
    result["normalized_exposure"] = bind::make_frame(normalized, bind::own_axis(index), bind::own_axis(columns));
    result["industry_exposure"] = bind::make_frame(industry_exposure, bind::own_axis(index), industries);
    result["industry_returns"] =
        bind::make_frame(industry_returns, bind::own_axis(index), bind::own_axis(industries));
    return result;
}

// Kept for hosts that call it; the sums are small whole-table operations.
py::object safe_multiply(py::object weights, py::object tiltmap, py::object dates) {
    bind::require_series(weights, "weights");
    bind::require_frame(tiltmap, "tiltmap");
    py::object tm_index = tiltmap.attr("index"_name);
    py::object date_level = tm_index.attr("get_level_values"_name)("date");
    py::object stock_dates = date_level.attr("unique"_name)().attr("sort_values"_name)();
    py::object selected = weights.attr("loc"_name)[stock_dates];
    // Rows are matched and summed by level name: the exposure rows are read date first
    // whichever order their levels come in (the data client's own is stock first), and both
    // sides' levels go by the names ("date", "order_book_id"), the weights being date first.
    py::object rows = tiltmap, weighted = selected;
    py::object level_by = py::int_(0);
    py::object multi = bind::pandas().attr("MultiIndex"_name);
    auto two_levels = [&](py::handle index) { return py::isinstance(index, multi) && py::len(index.attr("names"_name)) == 2; };
    if (two_levels(tm_index) && two_levels(selected.attr("index"_name))) {
        const auto date_number = py::list(tm_index.attr("names"_name)).attr("index"_name)("date").cast<std::int64_t>();
        py::list order, names;
        order.append(date_number);
        order.append(1 - date_number);
        names.append("date");
        names.append("order_book_id");
        rows = tiltmap.attr("reorder_levels"_name)(order).attr("rename_axis"_name)(names);
        weighted = selected.attr("rename_axis"_name)(names);
        level_by = py::str("date");
    }
    py::object sums = rows.attr("mul"_name)(weighted, "axis"_a = 0).attr("groupby"_name)("level"_a = level_by).attr("sum"_name)();
    sums = sums.attr("reindex"_name)(stock_dates);
    py::object moved = sums.attr("shift"_name)(-1).attr("reindex"_name)(dates).attr("ffill"_name)().attr("shift"_name)(1);
    py::object iloc = moved.attr("iloc"_name);
    const std::size_t n = py::len(moved);
    if (n == 0) return moved;
    iloc[py::int_(-1)] = sums.attr("iloc"_name)[py::int_(-1)];
    if (bind::is_missing_scalar(iloc[py::make_tuple(0, 0)])) iloc[py::int_(0)] = sums.attr("iloc"_name)[py::int_(0)];
    return moved;
}

}  // namespace

CORVANE_MODULE(tiltmap, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Daily factor exposure, industry weights and industry returns of a stock holding.";

    bind::import_module(m, "pandas", "pd");
    bind::import_names(m, "typing", {"Dict"});
    bind::import_module(m, "tivorac");
    bind::import_names(m, "corvane.analysis.stock_factor.namesets", {"STYLE_FACTORS", "COUNTRY_FACTORS"});
    bind::import_names(m, "corvane.exceptions", {"MissingData"});
    bind::import_names(m, "corvane.utils.debug", {"assert_index_equal"});
    bind::import_names(m, "corvane.namesets", {"StockFactorModel"});

    bind::define_layout("DailyFactorExposure",
                        "exposure: DataFrame, normalized_exposure: DataFrame, industry_exposure: DataFrame, "
                        "industry_returns: DataFrame",
                        "Daily factor exposures of a stock holding (as weighted and with normalised weights),\n"
                        "its industry exposures and its industry returns, each indexed by the dates.");
    bind::def_function(m,
                       {"factor_equity_daily_attribution",
                        "stock_weights: Series, stock_returns: Series, dates: DatetimeIndex, model: ModelName", kDoc,
                        nullptr, "DailyFactorExposure"},
                       py::cpp_function(&factor_equity_daily_attribution));
    bind::def_function(m, {"_safe_multiply", "weights, tiltmap, dates", kSafeMultiplyDoc},
                       py::cpp_function(&safe_multiply));
}
