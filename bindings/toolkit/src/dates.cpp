#include "corvane/bind/dates.hpp"

#include "corvane/bind/values.hpp"

namespace corvane::bind {

py::object timestamp(py::handle value) { return pandas().attr("Timestamp")(value); }

py::object py_datetime(py::handle value) { return timestamp(value).attr("to_pydatetime")(); }

std::string date_text(py::handle day) { return timestamp(day).attr("strftime")("%Y-%m-%d").cast<std::string>(); }

std::string day_text(py::handle day) {
    try {
        py::object stamp = timestamp(day);
        if (stamp.is(pandas().attr("NaT"))) return py::repr(day).cast<std::string>();
        if (equals(stamp, stamp.attr("normalize")())) return stamp.attr("strftime")("%Y-%m-%d").cast<std::string>();
        return py::str(stamp).cast<std::string>();
    } catch (py::error_already_set&) {
        return py::repr(day).cast<std::string>();
    }
}

}  // namespace corvane::bind
