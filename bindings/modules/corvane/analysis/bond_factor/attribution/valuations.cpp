// Field lists and requests of the data client, and the valuations of a bond list and period.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// Builds a new Python list on each call, so a callee that changes the list it receives cannot
// affect a later request.
py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

py::list current_field_list() {
    return text_list({"accrued_interest_intraday", "accrued_interest_eod", "residual_principal", "dirty_price_eod",
                      "clean_price", "ytm", "time_to_maturity", "curve_name", "implied_credit_rate"});
}

py::list basic_fields() {
    return text_list({"sector1", "coupon_frequency", "coupon_rate", "coupon_method", "value_date", "maturity_date",
                      "maturity_year", "initial_maturity_date", "par_value"});
}

py::object bond_client() { return global("tivorac").attr("bond"_name); }

// The first three elements of a list (all when shorter) joined by ",".
std::string first_three(py::handle items) {
    std::string out;
    // Any iterable is copied into a list, so a tuple or an Index works. A single id must come
    // wrapped in a list: a bare str "ABCD" would be split and give "A,B,C".
    py::list all = py::list(py::reinterpret_borrow<py::object>(items));
    for (std::size_t i = 0; i < std::min<std::size_t>(3, py::len(all)); ++i) {
        if (i) out += ",";
        out += py::str(all[i]).cast<std::string>();
    }
    return out;
}

// "<prefix><ids> 在 <from> - <to>"
std::string span_message(const char* prefix, py::handle ids, py::handle from, py::handle to) {
    return std::string(prefix) + first_three(ids) + " 在 " + bind::date_text(from) + " - " + bind::date_text(to);
}

void require_trading_days(py::handle ids, py::handle trading_dates, py::handle from, py::handle to) {
    if (py::len(trading_dates) < 2) bind::raise_error("NoData", span_message("缺失可归因的债券交易日: ", ids, from, to));
}

py::object previous_bond_day(py::handle start) {
    return bind::timestamp(bond_client().attr("get_previous_trading_date"_name)(start));
}

// ---------------------------------------------------------------- valuations

py::object get_china_bond_valuation(py::object bond_list, py::object start_date, py::object end_date) {
    py::object start = bind::timestamp(start_date), end = bind::timestamp(end_date);
    py::object pre_start = previous_bond_day(start);
    // The request opens at the bond trading day before the start, so the answer can also hold the
    // values that precede the first day. The NoData message names this wider range.
    py::object answer = bond_client().attr("get_valuation"_name)(bond_list, pre_start, end, "valuation_type"_a = "short",
                                                            "fields"_a = current_field_list());
    if (answer.is_none()) bind::raise_error("NoData", span_message("缺失中债估值数据: ", bond_list, pre_start, end));
    bind::require_frame(answer, "valuation answer");
    py::object index = answer.attr("index"_name);
    // The mask keeps the first row of each repeated index label.
    answer = answer[index.attr("duplicated"_name)("keep"_a = "first").attr("__invert__"_name)()];
    // Read again because the filtered frame may be shorter: the index taken before it could not be
    // assigned back.
    index = answer.attr("index"_name);
    // Converts the distinct labels of the level, not one value per row, and leaves the codes
    // alone. The level is picked by position, so the dates must be the second level.
    py::object dates = bind::pandas().attr("to_datetime"_name)(index.attr("levels"_name)[py::int_(1)]);
    answer.attr("index"_name) = index.attr("set_levels"_name)(dates, "level"_a = 1);
    return answer;
}

}  // namespace attribution_module
