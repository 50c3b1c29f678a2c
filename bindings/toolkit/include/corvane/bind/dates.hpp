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

// The nanoseconds of a DatetimeIndex without a time zone and without a missing day (its
// asi8); nothing for any other object.
std::optional<I64Array> naive_days(py::handle index);

// Dates as pandas.to_datetime reads a list of them, as a DatetimeIndex (no name, no
// frequency). A list of Timestamps without a time zone (a calendar's answer) or such a
// DatetimeIndex is read from its numbers; anything else goes through pandas.
py::object date_index(py::handle dates);

}  // namespace corvane::bind
