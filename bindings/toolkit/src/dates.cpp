#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"

#include <datetime.h>

#include "corvane/bind/blocks.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

py::object timestamp(py::handle value) { return pandas().attr("Timestamp"_name)(value); }

py::object py_datetime(py::handle value) { return timestamp(value).attr("to_pydatetime"_name)(); }

std::string date_text(py::handle day) { return timestamp(day).attr("strftime"_name)("%Y-%m-%d").cast<std::string>(); }

std::string day_text(py::handle day) {
    try {
        py::object stamp = timestamp(day);
        if (stamp.is(pandas().attr("NaT"_name))) return py::repr(day).cast<std::string>();
        if (equals(stamp, stamp.attr("normalize"_name)())) return stamp.attr("strftime"_name)("%Y-%m-%d").cast<std::string>();
        return py::str(stamp).cast<std::string>();
    } catch (py::error_already_set&) {
        return py::repr(day).cast<std::string>();
    }
}

namespace {

// Whether `value` is a Timestamp of the kind asked for, without a time zone (a Timestamp is
// a datetime: no time zone is no tzinfo, read off the object itself).
bool is_naive_timestamp(py::handle value, PyTypeObject* timestamp_type, TimestampClass kind) {
    const bool timestamp = kind == TimestampClass::exact
                               ? Py_TYPE(value.ptr()) == timestamp_type
                               : PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(timestamp_type)) == 1;
    return timestamp && PyDateTime_DATE_GET_TZINFO(value.ptr()) == Py_None;
}

PyTypeObject* timestamp_class() { return reinterpret_cast<PyTypeObject*>(pandas().attr("Timestamp"_name).ptr()); }

}  // namespace

std::optional<std::int64_t> naive_timestamp(py::handle value, TimestampClass kind) {
    if (!is_naive_timestamp(value, timestamp_class(), kind)) return std::nullopt;
    return value.attr("value"_name).cast<std::int64_t>();
}

std::optional<I64Array> naive_timestamps(py::handle dates, TimestampClass kind, std::optional<std::int64_t> missing_as) {
    if (!PyList_Check(dates.ptr())) return std::nullopt;
    PyTypeObject* timestamp_type = timestamp_class();
    const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr()));
    I64Array nanos(static_cast<py::ssize_t>(n));
    std::int64_t* out = nanos.mutable_data();
    const py::str value("value");
    for (std::size_t i = 0; i < n; ++i) {
        py::handle d = PyList_GET_ITEM(dates.ptr(), static_cast<Py_ssize_t>(i));
        if (is_naive_timestamp(d, timestamp_type, kind))
            out[i] = d.attr(value).cast<std::int64_t>();
        else if (missing_as && is_missing_scalar(d))
            out[i] = *missing_as;
        else
            return std::nullopt;
    }
    return nanos;
}

std::optional<I64Array> naive_days(py::handle index) {
    if (!py::isinstance(index, pandas().attr("DatetimeIndex"_name)) || !index.attr("tz"_name).is_none() ||
        truth(index.attr("hasnans"_name)))
        return std::nullopt;
    return I64Array(index.attr("asi8"_name));
}

py::object date_index(py::handle dates) {
    py::object pd = pandas();
    py::object index_type = pd.attr("DatetimeIndex"_name);
    if (py::isinstance(dates, index_type) && dates.attr("tz"_name).is_none())
        return datetime_index(I64Array(dates.attr("asi8"_name)));
    if (std::optional<I64Array> nanos = naive_timestamps(dates)) return datetime_index(*nanos);
    return index_type(pd.attr("to_datetime"_name)(py::list(py::reinterpret_borrow<py::object>(dates))));
}

}  // namespace corvane::bind
