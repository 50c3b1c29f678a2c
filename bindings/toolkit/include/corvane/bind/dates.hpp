// Dates at the edge of a module: days as pandas and the store take them, and as messages
// print them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/bind/values.hpp"

namespace corvane::bind {

namespace py = pybind11;

// pandas.Timestamp(value): a text, a date, a date-time or a timestamp as a Timestamp.
py::object timestamp(py::handle value);

// pandas.Timestamp(value).to_pydatetime(): the standard date-time the document store keeps.
py::object py_datetime(py::handle value);

// The calendar date of a day, "2024-03-05" (Timestamp.strftime: a missing day is refused).
std::string date_text(py::handle day);

// A day for messages: "2024-03-05" for a midnight, the full time stamp otherwise, and the
// value's repr when it does not read as a day.
std::string day_text(py::handle day);

// Which Timestamps the readers below take: the class itself, or also its subclasses.
enum class TimestampClass { exact, or_subclass };

// Nanoseconds since the epoch of a pandas Timestamp without a time zone, read off the object;
// nothing for any other value.
std::optional<std::int64_t> naive_timestamp(py::handle value, TimestampClass kind = TimestampClass::exact);

// Nanoseconds since the epoch of a list whose every item is a pandas Timestamp without a time
// zone, read off the objects; nothing for any other list or item. With `missing_as`, a missing
// item (None, NaN, NaT, NA: is_missing_scalar) reads as that number instead.
std::optional<I64Array> naive_timestamps(py::handle dates, TimestampClass kind = TimestampClass::exact,
                                         std::optional<std::int64_t> missing_as = std::nullopt);

// The one reader of date numbers. Nanoseconds since the epoch of a date axis without a time
// zone: a DatetimeIndex (of the class itself, or also of a subclass) or a 1-D datetime64
// NumPy array, in whatever unit pandas or NumPy hold it (s, ms, us or ns, D, h, m too), scaled
// to nanoseconds; NaT stays NaT's number (core::dates::kNoDay). Nanoseconds are read in place
// (a view, to be read only). Nothing for any other object and for an axis with a time zone. A
// date outside the span of nanosecond timestamps (1677-09-22 .. 2262-04-11), or a unit of
// months or years, raises ValueError naming `what`.
std::optional<I64Array> day_numbers(py::handle axis, TimestampClass kind = TimestampClass::or_subclass,
                                    const std::string& what = "a date axis");

// The same as whole days since 1970-01-01 (the day of each date; kNoDay for NaT).
std::optional<I64Array> day_counts(py::handle axis, const std::string& what = "a date axis");

// Nanoseconds of dates that convert to timestamps (a DatetimeIndex, datetime64 values, or a
// Series, Index or list as pandas.to_datetime reads it), NaT's number where missing. Dates
// with a time zone raise ValueError naming `what` ("Argument 'dates'", "The column 'value_date'").
I64Array nanoseconds_of(py::handle values, const std::string& what);
// The same for one date (a missing one reads as NaT's number).
std::int64_t nanoseconds_of_date(py::handle value, const std::string& what);
// The instants of a DatetimeIndex as nanoseconds since the epoch in UTC, with or without a
// time zone (for ordering and comparing instants); nothing for any other object.
std::optional<I64Array> instant_numbers(py::handle axis);

// How the analyses read the dates a caller hands them. A date is a text, a date, a date-time,
// a pandas Timestamp or a NumPy datetime64, each without a time zone, read as its calendar
// day (a time of day is dropped). A date with a time zone raises ValueError and any other kind
// (a number, bytes, a pandas Period) raises TypeError, each naming the argument; a text that
// does not read as a date raises ValueError naming it. A missing date (NaT, None, an empty
// text) is left to the analysis, which says what it makes of one.
//
// One date: the value itself where it already is such a day at midnight, else its day as a
// Timestamp.
py::object argument_day(py::handle value, const char* name);
// A sequence of dates (a DatetimeIndex, a list, an array): the value itself where every date
// is such a day at midnight, else the days (a DatetimeIndex: normalized, name kept; any other
// sequence: a list of Timestamps). Missing items are left to the analysis.
py::object argument_dates(py::handle value, const char* name);
// A table (Series or DataFrame) whose dates are read as their days: where its index is a
// DatetimeIndex, or a MultiIndex with levels that are, and a date holds a time of day (on its
// own clock: a zone's wall clock for dates with one), a shallow copy on the days; the table
// itself otherwise (and any other value as it is). A time zone is kept.
py::object table_days(py::handle table, const char* name);
// The same for a table declared with a level named `level` of dates: that level of a MultiIndex
// must hold dates. Texts are read as dates (one that does not read as a date raises ValueError
// naming the argument), any other kind (numbers, bytes, Periods) raises TypeError naming it, and
// without `zones` dates with a time zone raise ValueError naming it.
py::object argument_table_days(py::handle table, const char* name, const char* level, bool zones = false);

// Dates as pandas.to_datetime reads a list of them, as a DatetimeIndex (no name, no
// frequency). A list of Timestamps without a time zone (a calendar's answer) or such a
// DatetimeIndex is read from its numbers; anything else goes through pandas.
py::object date_index(py::handle dates);

}  // namespace corvane::bind
