/*
 * Turns pandas, NumPy and Python dates into int64 nanoseconds since 1970, and brings dates given
 * by callers down to whole days. On the numeric side day_numbers is the centre: it takes a date
 * axis, finds the nanoseconds in its unit and scales, and the other converters of whole axes build
 * on it. On the argument side the argument_ functions check the kind of value, refuse time zones
 * and cut off times of day, handing back the caller's own object when nothing has to change. An
 * empty optional means "not dates of this form", which lets a caller try another route, while an
 * exception means dates that cannot be used. Loops over the numbers run without the GIL, and
 * pandas calls need it held.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"

#include <datetime.h>

#include <limits>
#include <utility>
#include <vector>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/blocks.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

py::object timestamp(py::handle value) { return pandas().attr("Timestamp"_name)(value); }

py::object py_datetime(py::handle value) { return timestamp(value).attr("to_pydatetime"_name)(); }

// Has no fallback, unlike day_text: a value pandas cannot read, or NaT, raises from here.
std::string date_text(py::handle day) { return timestamp(day).attr("strftime"_name)("%Y-%m-%d").cast<std::string>(); }

// Made for error messages, so a label that is no date falls back to its repr instead of replacing
// the message with a pandas error. A midnight prints as "2024-01-05", any other time in full, as
// "2024-01-05 09:30:00".
std::string day_text(py::handle day) {
    try {
        py::object stamp = timestamp(day);
        // NaT is a single object and is not equal even to itself, so it is recognised by identity,
        // before any date formatting is tried.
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
    // The macro reads the field straight out of the datetime struct, so it is valid only once the
    // type test has passed. The short circuit of && guarantees that order.
    return timestamp && PyDateTime_DATE_GET_TZINFO(value.ptr()) == Py_None;
}

// The pointer carries no reference of its own; the pandas module keeps the class alive.
PyTypeObject* timestamp_class() { return reinterpret_cast<PyTypeObject*>(pandas().attr("Timestamp"_name).ptr()); }

}  // namespace

// The `value` attribute counts nanoseconds since 1970. NaT is not an instance of Timestamp, so it
// gives an empty result like any other unsuitable value.
std::optional<std::int64_t> naive_timestamp(py::handle value, TimestampClass kind) {
    if (!is_naive_timestamp(value, timestamp_class(), kind)) return std::nullopt;
    return value.attr("value"_name).cast<std::int64_t>();
}

// All or nothing: a single item that is neither a naive Timestamp nor a missing value covered by
// `missing_as` empties the whole result, and the caller takes a slower route. Without
// `missing_as`, one NaT is enough for that. An empty list gives an empty array.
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

namespace {

// Nanoseconds per unit of a NumPy datetime64 dtype (np.datetime_data: unit and count); 0 for
// units of calendar length (months, years) and units finer than a nanosecond.
std::int64_t nanoseconds_per_unit(const py::dtype& dtype) {
    // the units pandas holds dates in, compared as NumPy compares dtypes (made once, kept)
    static const auto datetime_dtype = [](const char* name) {
        // release() gives up ownership on purpose: the dtypes live as long as the process, and no
        // static destructor touches Python objects after the interpreter has shut down.
        return py::dtype::from_args(py::str(name)).release().ptr();
    };
    static const std::pair<PyObject*, std::int64_t> common[] = {{datetime_dtype("M8[ns]"), 1LL},
                                                                 {datetime_dtype("M8[us]"), 1000LL},
                                                                 {datetime_dtype("M8[ms]"), 1000000LL},
                                                                 {datetime_dtype("M8[s]"), 1000000000LL}};
    // The pointer comparison settles the usual case, and NumPy's equivalence test catches equal
    // dtypes that are separate objects. Both avoid the Python call to datetime_data below.
    const auto& api = py::detail::npy_api::get();
    for (const auto& [known, factor] : common)
        if (dtype.ptr() == known || api.PyArray_EquivTypes_(dtype.ptr(), known)) return factor;
    // A datetime64 unit can carry a multiple: M8[5m] comes back as ("m", 5) and gives 5 *
    // 60000000000 = 300000000000.
    const py::tuple unit = numpy().attr("datetime_data"_name)(dtype);
    const std::string name = unit[0].cast<std::string>();
    const std::int64_t count = unit[1].cast<std::int64_t>();
    static const std::pair<const char*, std::int64_t> units[] = {
        {"ns", 1LL}, {"us", 1000LL}, {"ms", 1000000LL}, {"s", 1000000000LL}, {"m", 60000000000LL},
        {"h", 3600000000000LL}, {"D", core::dates::kNanosPerDay}, {"W", 7 * core::dates::kNanosPerDay}};
    // Dividing the maximum by `count` tests the product before it is formed, so it cannot
    // overflow, and count > 0 keeps that division valid. A unit whose product would not fit ends
    // in 0, as an unlisted one does.
    for (const auto& [text, factor] : units)
        if (name == text && count > 0 && factor <= std::numeric_limits<std::int64_t>::max() / count)
            return factor * count;
    return 0;
}

// An array counts only when it is one-dimensional and of datetime64 dtype; an object array of
// Timestamps gives an empty result here. `kind` matters just for values that are not arrays.
std::optional<py::array> datetime64_values(py::handle axis, TimestampClass kind) {
    if (py::isinstance<py::array>(axis)) {
        const py::array a = py::reinterpret_borrow<py::array>(axis);
        if (a.ndim() == 1 && a.dtype().kind() == 'M') return a;
        return std::nullopt;
    }
    return own_date_values(axis, kind == TimestampClass::exact);
}

}  // namespace

// The result is in nanoseconds, not in days; day_counts makes days of it. Values that are no date
// axis give an empty optional, whereas a unit without a fixed length or a date beyond the span
// throws. Times of day are kept.
std::optional<I64Array> day_numbers(py::handle axis, TimestampClass kind, const std::string& what) {
    const std::optional<py::array> values = datetime64_values(axis, kind);
    if (!values) return std::nullopt;
    const std::int64_t factor = nanoseconds_per_unit(values->dtype());
    if (factor == 0)
        throw py::value_error(what + " holds dates in " + py::str(values->dtype()).cast<std::string>() +
                              ", a unit the analyses do not read");
    // the numbers as NumPy keeps them (a view of the same memory, read only)
    const std::vector<py::ssize_t> shape{values->shape(0)}, strides{values->strides(0)};
    // Passing *values as the base keeps the dates' memory alive for as long as the view exists.
    // The strides are taken over as well, so a slice of every second date, 16 bytes apart, is read
    // correctly.
    const py::array numbers(py::dtype::of<std::int64_t>(), shape, strides, values->data(), *values);
    if (factor == 1) return I64Array(numbers);
    const I64Array in(numbers);
    I64Array out(in.size());
    const auto i = view(in);
    const auto o = view_mut(out);
    // Each number is multiplied by `factor`: in an M8[D] array, 19727 (2024-01-05) becomes
    // 1704412800000000000. A false return means that a date did not fit.
    if (!without_gil([&] { return core::dates::scale_to_nanoseconds(i, factor, o); }))
        throw py::value_error(what + " holds a date outside the span of nanosecond timestamps (1677-09-22 .. 2262-04-11)");
    return out;
}

// An empty result of day_numbers is passed on, and its exceptions come through. The output has one
// entry for each date, in the same order.
std::optional<I64Array> day_counts(py::handle axis, const std::string& what) {
    std::optional<I64Array> nanos = day_numbers(axis, TimestampClass::or_subclass, what);
    if (!nanos) return std::nullopt;
    I64Array days(nanos->size());
    const auto n = view(*nanos);
    const auto d = view_mut(days);
    without_gil([&] {
        for (std::size_t k = 0; k < n.size(); ++k) d[k] = core::dates::day_of_timestamp(n[k]);
    });
    return days;
}

namespace {

const char* kDateKinds = "a date (a text, date, date-time or Timestamp)";

[[noreturn]] void refuse_zone(const std::string& what, py::handle zone) {
    throw py::value_error(what + " carries a time zone (" + py::str(zone).cast<std::string>() +
                          "); the analyses take dates without one");
}
// Takes the bare parameter name and words it through argument(). The overload above takes a
// finished phrase, so a name passed to it as std::string would appear unworded.
[[noreturn]] void refuse_zone(const char* name, py::handle zone) { refuse_zone(argument(name), zone); }

[[noreturn]] void refuse_kind(const char* name, py::handle value, const std::string& where = "") {
    throw py::type_error(argument(name) + where + " must be " + kDateKinds + ", got " + Py_TYPE(value.ptr())->tp_name +
                         ": " + py::repr(value).cast<std::string>());
}

// Whether a value is of a kind that reads as a date: a text, a date or date-time (Timestamp
// included), a NumPy datetime64. Numbers (bool included), bytes and Periods are not.
bool date_kind(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return true;
    // datetime and Timestamp derive from datetime.date, so this one test covers all three.
    if (py::isinstance(value, py::module_::import("datetime").attr("date"_name))) return true;
    return py::isinstance(value, numpy().attr("datetime64"_name));
}

// A value of a date kind as a Timestamp (a text that does not parse names the argument).
py::object stamp_of(py::handle value, const char* name, const std::string& where) {
    // Just the three exception kinds that bad input causes are reworded; anything else, such as a
    // KeyboardInterrupt, goes on unchanged. Dates outside pandas' range count as ValueError, so
    // they get the same message.
    try {
        return timestamp(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
        throw py::value_error(argument(name) + where + " does not read as a date: " + py::repr(value).cast<std::string>());
    }
}

// A date-kind value read as its day: nothing where it already is a naive midnight, the day
// otherwise; NaT comes back as NaT.
std::optional<py::object> day_of(py::handle value, const char* name, const std::string& where) {
    // The order matters: NaT leaves first, and a zone is refused before the remainder is taken,
    // because `value` counts from midnight UTC and would say nothing about the local day.
    py::object stamp = stamp_of(value, name, where);
    if (stamp.is(pandas().attr("NaT"_name))) return stamp;
    py::object zone = stamp.attr("tz"_name);
    if (!zone.is_none()) refuse_zone(name, zone);
    // The remainder is the time of day: 09:30 leaves 34200000000000 and is normalized, midnight
    // leaves 0. It works before 1970 too, as negative whole days also leave 0.
    if (stamp.attr("value"_name).cast<std::int64_t>() % core::dates::kNanosPerDay == 0) return std::nullopt;
    return stamp.attr("normalize"_name)();
}

}  // namespace

// Date indexes and datetime64 arrays are read directly, and anything else goes through to_datetime
// first. Times of day are kept.
I64Array nanoseconds_of(py::handle values, const std::string& what) {
    py::object pd = pandas();
    py::object dates = py::reinterpret_borrow<py::object>(values);
    if (!py::isinstance(dates, pandas_classes().dates) &&
        !(py::isinstance<py::array>(dates) && py::reinterpret_borrow<py::array>(dates).dtype().kind() == 'M'))
        dates = pd.attr("DatetimeIndex"_name)(pd.attr("to_datetime"_name)(values));
    // Tested after the conversion, so texts that carry an offset are caught as well. A plain
    // datetime64 array has no zone and skips this.
    if (py::isinstance(dates, pandas_classes().dates)) {
        py::object zone = dates.attr("tz"_name);
        if (!zone.is_none()) refuse_zone(what, zone);
    }
    const std::optional<I64Array> nanos = day_numbers(dates, TimestampClass::or_subclass, what);
    if (!nanos) throw py::value_error(what + " does not read as dates");
    return *nanos;
}

// The single-value counterpart of nanoseconds_of. A missing date becomes kNoDay rather than an
// error, so callers have to expect that number; the time of day is kept.
std::int64_t nanoseconds_of_date(py::handle value, const std::string& what) {
    py::object stamp = timestamp(value);
    if (stamp.is(pandas().attr("NaT"_name))) return core::dates::kNoDay;
    py::object zone = stamp.attr("tz"_name);
    if (!zone.is_none()) refuse_zone(what, zone);
    return stamp.attr("value"_name).cast<std::int64_t>();
}

std::optional<I64Array> instant_numbers(py::handle axis) {
    // Converting to UTC before dropping the zone keeps the instant: midnight of 2024-01-05 in
    // Shanghai becomes 16:00 on 2024-01-04. Dropping the zone alone would keep the wall clock and
    // shift the instant.
    if (py::isinstance(axis, pandas_classes().dates) && !axis.attr("tz"_name).is_none())
        return day_numbers(axis.attr("tz_convert"_name)("UTC").attr("tz_localize"_name)(py::none()));
    return day_numbers(axis);
}

py::object argument_day(py::handle value, const char* name) {
    // a missing date is left to the analysis, which says what it makes of one
    if (is_missing_scalar(value)) return py::reinterpret_borrow<py::object>(value);
    if (!date_kind(value)) refuse_kind(name, value);
    std::optional<py::object> day = day_of(value, name, "");
    // The caller's object goes back as it came when it is already a day, so the text "2024-01-05"
    // stays a text, while "2024-01-05 09:30" returns as the Timestamp of that midnight.
    if (!day || day->is(pandas().attr("NaT"_name))) return py::reinterpret_borrow<py::object>(value);
    return *day;
}

// Tries the cheap forms first: a date index, then anything with a dtype, then a list of
// Timestamps, and last a walk over the items. In every form, input that already lies on midnights
// is returned as the same object, so the result's type depends on whether something had to change.
py::object argument_dates(py::handle value, const char* name) {
    py::object pd = pandas();
    if (py::isinstance(value, pandas_classes().dates)) {
        py::object zone = value.attr("tz"_name);
        if (!zone.is_none()) refuse_zone(name, zone);
        const std::optional<I64Array> nanos = day_numbers(value, TimestampClass::or_subclass, argument(name));
        if (!nanos || without_gil([&] { return core::dates::all_midnights(view(*nanos)); }))
            return py::reinterpret_borrow<py::object>(value);
        return value.attr("normalize"_name)();
    }
    if (py::isinstance<py::array>(value) || is_series(value) || py::isinstance(value, pandas_classes().index)) {
        py::object dtype = value.attr("dtype"_name);
        // The dtype of zoned dates belongs to pandas and is not a NumPy dtype, so the branch below
        // would miss it.
        if (py::isinstance(dtype, pd.attr("DatetimeTZDtype"_name))) refuse_zone(name, dtype.attr("tz"_name));
        if (py::isinstance<py::dtype>(dtype)) {
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            if (kind == 'M') {
                // Brings an array, Series or Index to one plain array, so a single check serves
                // all three.
                const py::array values = py::reinterpret_borrow<py::array>(numpy().attr("asarray"_name)(value));
                const std::optional<I64Array> nanos = day_numbers(values, TimestampClass::or_subclass, argument(name));
                if (!nanos || without_gil([&] { return core::dates::all_midnights(view(*nanos)); }))
                    return py::reinterpret_borrow<py::object>(value);
                // When a time has to be cut off, the answer is a DatetimeIndex even for a Series,
                // whose own index and name are not carried over.
                return pd.attr("DatetimeIndex"_name)(values).attr("normalize"_name)();
            }
            // Object and text arrays go on to the walk over items, since their dtype does not tell
            // whether they hold dates. Other kinds, numbers for example, are refused by showing
            // item 0.
            if (kind != 'O' && kind != 'U') {
                // An empty array has no item 0 to show, and NumPy gives an empty list the dtype
                // float64, so the dtype says nothing about what the caller meant.
                if (py::len(value) == 0) return py::reinterpret_borrow<py::object>(value);
                refuse_kind(name, py::list(py::reinterpret_borrow<py::object>(value))[0], " (its item 0)");
            }
        }
    }
    // an object of no date or number kind that holds no items is left to the analysis
    if (!py::hasattr(value, "__iter__") && !date_kind(value) && !PyNumber_Check(value.ptr()) &&
        !py::isinstance(value, pd.attr("Period"_name)))
        return py::reinterpret_borrow<py::object>(value);
    // Texts and bytes can be iterated, so they need naming here, or they would be read character
    // by character. The last test catches a single date or number given in place of a sequence.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !py::hasattr(value, "__iter__"))
        throw py::type_error(argument(name) + " must be a sequence of dates, got " + Py_TYPE(value.ptr())->tp_name);
    // a list of plain Timestamps at midnight (a calendar's answer) is read off the objects
    if (const std::optional<I64Array> nanos = naive_timestamps(value))
        if (without_gil([&] { return core::dates::all_midnights(view(*nanos)); }))
            return py::reinterpret_borrow<py::object>(value);
    py::list days;
    bool changed = false;
    std::size_t k = 0;
    for (py::handle item : value) {
        const std::string where = " (its item " + std::to_string(k++) + ")";
        if (is_missing_scalar(item)) {
            days.append(item);
            continue;
        }
        if (!date_kind(item)) refuse_kind(name, item, where);
        std::optional<py::object> day = day_of(item, name, where);
        // Any value from day_of counts as a change, NaT included: a text "NaT" is not left as it
        // was but replaced by NaT itself in the new list.
        changed = changed || day.has_value();
        days.append(day ? *day : py::reinterpret_borrow<py::object>(item));
    }
    if (!changed) return py::reinterpret_borrow<py::object>(value);
    return std::move(days);
}

namespace {

// Whether every date of a DatetimeIndex falls on a midnight of its own clock (a zone's wall
// clock for an axis with one); a missing date counts as one.
bool on_midnights(py::handle dates, const char* name) {
    // pandas keeps the answer on the axis
    if (py::isinstance(dates, pandas().attr("DatetimeIndex"_name)))
        if (py::object normalized = py::getattr(dates, "is_normalized"_name, py::none());
            py::isinstance<py::bool_>(normalized))
            return normalized.cast<bool>();
    // Reached when pandas offers no ready answer as a bool.
    std::optional<I64Array> nanos = day_numbers(dates, TimestampClass::or_subclass, argument(name));
    // Drops the zone without converting, unlike instant_numbers, because the question is about the
    // local clock: 00:00 in Shanghai has to count as midnight although it is 16:00 in UTC.
    if (!nanos && !dates.attr("tz"_name).is_none())
        nanos = day_numbers(dates.attr("tz_localize"_name)(py::none()), TimestampClass::or_subclass, argument(name));
    return !nanos || without_gil([&] { return core::dates::all_midnights(view(*nanos)); });
}

// The table on `index` (a shallow copy; the caller's table keeps its own).
py::object on_index(py::handle table, py::handle index) {
    // Shallow, so the values are shared and not duplicated. The new index needs one label for each
    // row, or pandas refuses the assignment.
    py::object copy = table.attr("copy"_name)("deep"_a = false);
    copy.attr("index") = index;
    return copy;
}

// The rows' dates of a declared date level that is not a DatetimeIndex: texts (objects or
// pandas' string dtype) read as dates (a text that does not read as one is refused naming the
// argument); any other kind refused.
py::object read_level_dates(py::handle index, std::size_t at, const char* name, const char* level_name) {
    const std::string where = " (its level '" + std::string(level_name) + "')";
    // The level lists each distinct label once, so the checks below cost one pass over labels
    // instead of rows. The dates themselves are read from the row values further down.
    py::object level = index.attr("levels"_name)[py::int_(at)];
    py::object dtype = level.attr("dtype"_name);
    // objects, or texts in pandas' string dtype (pandas 3's own for text labels)
    const bool objects = py::isinstance<py::dtype>(dtype) ? py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O'
                                                          : py::isinstance(dtype, pandas().attr("StringDtype"_name));
    // Kinds are checked for the whole level before any text is parsed, so a wrong kind is reported
    // ahead of an unreadable text that stands earlier. An integer level is refused at its first
    // item.
    for (py::handle item : level)
        if (!objects || !(PyUnicode_Check(item.ptr()) || is_missing_scalar(item) || date_kind(item)))
            refuse_kind(name, item, where);
    // Parsed one at a time just for the error message, which can then quote the text at fault; the
    // stamps are thrown away.
    for (py::handle item : level)
        if (PyUnicode_Check(item.ptr())) stamp_of(item, name, where);
    py::object pd = pandas();
    py::object values = index.attr("get_level_values"_name)(py::int_(at));
    // Texts that read well one by one can still fail together, for instance when their formats
    // differ, so this conversion needs its own message.
    try {
        return pd.attr("DatetimeIndex"_name)(pd.attr("to_datetime"_name)(values), "name"_a = values.attr("name"_name));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
        throw py::value_error(argument(name) + where + " does not read as dates (texts of one kind, or dates)");
    }
}

}  // namespace

// Adds to table_days the reading of one declared level, whose labels may still be texts. `zones`
// says whether that level may carry a time zone. A table without a MultiIndex, or without a level
// of that name, goes directly to table_days.
py::object argument_table_days(py::handle table, const char* name, const char* level, bool zones) {
    py::object index = table.attr("index"_name);
    if (!py::isinstance(index, pandas_classes().multiindex)) return table_days(table, name);
    py::list names = index.attr("names"_name);
    std::optional<std::size_t> at;
    // The loop does not stop at a match, so among levels of the same name the last one is taken.
    // Names that are not texts are passed over.
    for (std::size_t i = 0; i < py::len(names); ++i)
        if (py::isinstance<py::str>(names[i]) && names[i].cast<std::string>() == level) at = i;
    if (!at) return table_days(table, name);
    py::object dates = index.attr("levels"_name)[py::int_(*at)];
    if (!py::isinstance(dates, pandas_classes().dates)) {
        // With no labels there is nothing to parse and no kind to judge, so the table goes back
        // untouched.
        if (py::len(dates) == 0) return py::reinterpret_borrow<py::object>(table);
        py::object days = read_level_dates(index, *at, name, level);
        py::object zone = days.attr("tz"_name);
        if (!zones && !zone.is_none()) refuse_zone(name, zone);
        py::list arrays;
        // Rebuilds the index from one array per level, all of row length, with the parsed dates in
        // place of the declared level. Names and row order stay the same.
        for (std::size_t i = 0; i < py::len(names); ++i)
            arrays.append(i == *at ? days : index.attr("get_level_values"_name)(py::int_(i)));
        py::object read = on_index(table, pandas_classes().multiindex.attr("from_arrays"_name)(arrays, "names"_a = names));
        // Parsing keeps times of day, so the rebuilt table still has to be brought to whole days.
        return table_days(read, name);
    }
    py::object zone = dates.attr("tz"_name);
    if (!zones && !zone.is_none()) refuse_zone(name, zone);
    return table_days(table, name);
}

// Changes labels only: rows are neither merged nor dropped, so two rows at 09:30 and 15:00 of one
// day end up with the same date label. Values that are no pandas table, and indexes without dates,
// come back as they are.
py::object table_days(py::handle table, const char* name) {
    if (!is_series(table) && !is_frame(table)) return py::reinterpret_borrow<py::object>(table);
    py::object index = table.attr("index"_name);
    if (py::isinstance(index, pandas_classes().dates)) {
        if (on_midnights(index, name)) return py::reinterpret_borrow<py::object>(table);
        return on_index(table, index.attr("normalize"_name)());
    }
    if (!py::isinstance(index, pandas_classes().multiindex)) return py::reinterpret_borrow<py::object>(table);
    py::list levels = index.attr("levels"_name);
    // Marks the date levels that hold some time of day; if none does, the original table is
    // returned without a copy.
    std::vector<bool> late(py::len(levels), false);
    bool any = false;
    for (std::size_t i = 0; i < late.size(); ++i)
        if (py::isinstance(levels[i], pandas_classes().dates) && !on_midnights(levels[i], name)) late[i] = any = true;
    if (!any) return py::reinterpret_borrow<py::object>(table);
    // the rows as they stand, each on its day (two times of one day become one day)
    py::list arrays;
    // Works on row values instead of the levels, because normalizing a level could leave the same
    // day in it twice, and pandas requires the labels of a level to be unique. from_arrays builds
    // unique levels anew.
    for (std::size_t i = 0; i < late.size(); ++i) {
        py::object values = index.attr("get_level_values"_name)(py::int_(i));
        arrays.append(late[i] ? values.attr("normalize"_name)() : values);
    }
    return on_index(table, pandas_classes().multiindex.attr("from_arrays"_name)(arrays, "names"_a = index.attr("names"_name)));
}

// Makes a DatetimeIndex of any iterable of dates. The first two routes pass plain numbers to
// datetime_index and spare pandas the parsing; when they give no numbers, the dates are listed and
// left to to_datetime. Times of day are not cut off here.
py::object date_index(py::handle dates) {
    py::object pd = pandas();
    py::object index_type = pd.attr("DatetimeIndex"_name);
    if (py::isinstance(dates, index_type))
        if (std::optional<I64Array> nanos = day_numbers(dates)) return datetime_index(*nanos);
    if (std::optional<I64Array> nanos = naive_timestamps(dates)) return datetime_index(*nanos);
    return index_type(pd.attr("to_datetime"_name)(py::list(py::reinterpret_borrow<py::object>(dates))));
}

}  // namespace corvane::bind
