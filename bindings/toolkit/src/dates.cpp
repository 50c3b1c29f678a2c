#include "corvane/bind/dates.hpp"

#include <datetime.h>

#include "corvane/bind/blocks.hpp"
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

std::optional<I64Array> naive_timestamps(py::handle dates) {
    if (!PyList_Check(dates.ptr())) return std::nullopt;
    const auto* timestamp_type = reinterpret_cast<PyTypeObject*>(pandas().attr("Timestamp").ptr());
    const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr()));
    I64Array nanos(static_cast<py::ssize_t>(n));
    std::int64_t* out = nanos.mutable_data();
    const py::str value("value");
    for (std::size_t i = 0; i < n; ++i) {
        py::handle d = PyList_GET_ITEM(dates.ptr(), static_cast<Py_ssize_t>(i));
        // A Timestamp is a datetime: no time zone is no tzinfo, read off the object itself.
        if (Py_TYPE(d.ptr()) != timestamp_type || PyDateTime_DATE_GET_TZINFO(d.ptr()) != Py_None) return std::nullopt;
        out[i] = d.attr(value).cast<std::int64_t>();
    }
    return nanos;
}

py::object date_index(py::handle dates) {
    py::object pd = pandas();
    py::object index_type = pd.attr("DatetimeIndex");
    if (py::isinstance(dates, index_type) && dates.attr("tz").is_none())
        return datetime_index(I64Array(dates.attr("asi8")));
    if (std::optional<I64Array> nanos = naive_timestamps(dates)) return datetime_index(*nanos);
    return index_type(pd.attr("to_datetime")(py::list(py::reinterpret_borrow<py::object>(dates))));
}

}  // namespace corvane::bind
