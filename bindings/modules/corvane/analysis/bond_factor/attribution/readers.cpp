// Readers at the pandas edge: dates as day numbers and back, numbers, flags and record tables.
#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- dates at the edge

// Day number of anything a timestamp is built from; kNoDay for a missing value.
Day day_of(py::handle value) {
    if (bind::is_missing_scalar(value)) return kNoDay;
    return core::dates::day_of_timestamp(bind::nanoseconds_of_date(value, "A date"));
}

// Day numbers of a sequence of dates (Series, Index, list); kNoDay where missing. Values that
// are datetime64 already are read in place; anything else goes through pandas.to_datetime.
std::vector<Day> day_numbers(py::handle values) {
    const std::string what = py::isinstance<py::str>(py::getattr(values, "name"_name, py::none()))
                                 ? "The column '" + values.attr("name"_name).cast<std::string>() + "'"
                                 : std::string("A sequence of dates");
    return day_numbers(values, what);
}

std::vector<Day> day_numbers(py::handle values, const std::string& what) {
    const bind::I64Array nanos = bind::nanoseconds_of(values, what);
    std::vector<Day> out(static_cast<std::size_t>(nanos.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = core::dates::day_of_timestamp(nanos.data()[i]);
    return out;
}

namespace {

// Nanoseconds since the epoch of day numbers, NaT (INT64_MIN) for kNoDay.
bind::I64Array day_nanos(const std::vector<Day>& days) {
    bind::I64Array nanos(static_cast<py::ssize_t>(days.size()));
    for (std::size_t i = 0; i < days.size(); ++i) {
        const Day d = days[i];
        if (d != kNoDay && !core::dates::fits_timestamp(d)) throw py::value_error("date out of the timestamp range");
        nanos.mutable_data()[i] = d == kNoDay ? INT64_MIN : core::dates::timestamp_of_day(d);
    }
    return nanos;
}

}  // namespace

// datetime64[ns] values of day numbers, NaT for kNoDay.
py::object datetime_values(const std::vector<Day>& days) { return day_nanos(days).attr("view"_name)("datetime64[ns]"); }

// A DatetimeIndex of day numbers (NaT for kNoDay).
py::object day_index(const std::vector<Day>& days, py::handle name) { return bind::datetime_index(day_nanos(days), name); }

// The timestamp text of a date as the warnings print it ("2024-01-02 00:00:00").
std::string timestamp_text(py::handle date) { return py::str(bind::timestamp(date)).cast<std::string>(); }

// ---------------------------------------------------------------- small readers

double number(py::handle value) {
    if (bind::is_missing_scalar(value)) return kNaN;
    return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

std::vector<double> doubles(py::handle values) {
    bind::F64Array a = bind::float_values(values);
    return {a.data(), a.data() + a.size()};
}

// Truth of each element as a bool array (a missing value counts as true, as Python's truth
// of NaN does).
std::vector<char> flags(py::handle values) {
    std::vector<double> v = doubles(values);
    std::vector<char> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0.0;
    return out;
}

std::vector<char> bool_values(py::handle mask) {
    py::array_t<bool> a(bind::numpy().attr("asarray"_name)(mask, "dtype"_a = "bool"));
    return {a.data(), a.data() + a.size()};
}

py::object column(py::handle frame, const char* name) { return frame[py::str(name)]; }

// Dated values of a per-bond record table (repayments or resets): its index holds the dates.
std::vector<Dated> dated_rows(py::handle frame, const char* value_column, const char* param) {
    bind::require_frame(frame, param);
    std::vector<Day> days = day_numbers(frame.attr("index"_name));
    std::vector<double> values = doubles(column(frame, value_column));
    std::vector<Dated> out(days.size());
    for (std::size_t i = 0; i < days.size(); ++i) out[i] = {days[i], values[i]};
    return out;
}

}  // namespace attribution_module
