// corvane.analysis.stock_factor.risk: the risk-free rate of a holding period, the government
// yield of the period's first day at the longest standard tenor that fits into the period.
#include "corvane/bind/names.hpp"
#include "corvane/bind/module.hpp"

namespace risk_module {

// (calendar days, curve tenor label), ascending; a month counts 30 days, a year 365.
constexpr std::pair<int, const char*> kTenors[] = {
    {0, "0S"},      {30, "1M"},     {60, "2M"},     {90, "3M"},     {180, "6M"},    {270, "9M"},
    {365, "1Y"},    {730, "2Y"},    {1095, "3Y"},   {1460, "4Y"},   {1825, "5Y"},   {2190, "6Y"},
    {2555, "7Y"},   {2920, "8Y"},   {3285, "9Y"},   {3650, "10Y"},  {5475, "15Y"},  {7300, "20Y"},
    {10950, "30Y"}, {14600, "40Y"}, {18250, "50Y"},
};

constexpr const char* kDoc =
    "Risk-free rate of the period from start_date to end_date: the government yield curve's\n"
    "value on the start day at the longest tenor of YIELD_CURVE_TENORS whose day count does not\n"
    "exceed the period's whole calendar days (\"0S\" for a period shorter than a month or\n"
    "ending before it starts). The annual yield as the curve holds it, or the integer 0 when\n"
    "the curve has no value there.";

py::object get_risk_free_rate(py::object start_date, py::object end_date) {
    // The start day's curve only; the end date never reaches the data client.
    py::object curve = bind::global("tivorac").attr("get_yield_curve"_name)(start_date, start_date);
    py::object timestamp = bind::global("pd").attr("Timestamp"_name);
    // Whole calendar days; NaN for a missing day (NaT), which fits no tenor but "0S".
    py::object length = timestamp(end_date) - timestamp(start_date);
    const double duration = py::float_(length.attr("days"_name)).cast<double>();

    py::object tenor = py::str("0S");
    for (py::handle pair : bind::global("YIELD_CURVE_TENORS")) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(pair);
        if (!(duration >= py::float_(entry[0]).cast<double>())) break;
        tenor = entry[1];
    }
    py::object rate = curve[tenor].attr("iloc"_name)[py::int_(0)];
    if (bind::truth(bind::global("np").attr("isnan"_name)(rate))) return py::int_(0);
    return rate;
}

}  // namespace

CORVANE_MODULE(risk, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Risk-free rate of a holding period from the government yield curve.";
    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "numpy", "np");
    bind::import_module(m, "tivorac");

    py::list tenors;
    for (const auto& [days, label] : kTenors) tenors.append(py::make_tuple(days, label));
    m.attr("YIELD_CURVE_TENORS"_name) = tenors;

    bind::def_function(m, {"get_risk_free_rate", "start_date: DateLike, end_date: DateLike", kDoc, nullptr, "float"},
                       py::cpp_function(&get_risk_free_rate));
}
