// Dates at the edge of a module: days as pandas and the store take them, and as messages
// print them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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

}  // namespace corvane::bind
