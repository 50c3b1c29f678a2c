// The benchmark day caches of the document store: one document per (index id, day) in a
// collection of the cache database, kept by the stock benchmark factor cache and by the bond
// index cache. Both keep to the same rules, and both take them from here:
//
//   * one document per index and day: the first time a process uses a collection, it gets a
//     unique index on ("order_book_id", "date"); a reader that meets a day twice refuses it
//     and asks for the day to be deleted;
//   * a stored null reads as a missing value (NaN); any other value that is not a number (a
//     boolean, a text, a mapping, a list) is refused with the collection, the index, the day
//     and the field;
//   * a call answers every day it was asked for: days the read-back lacks are computed and
//     saved once more and read again, and days still missing raise MissingData.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "corvane/bind/functions.hpp"
#include "corvane/bind/globals.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

// The host's day store `key` of a module's cached entry: the host's benchmark_cache_factory
// (the module's global of that name) keeps one per key, made with the module's global
// `construct` at first use; its use is logged through the module's global logger. None when
// the factory's caching is off: the entry then answers from the computation alone.
py::object open_day_store(const char* key, const char* construct);

// Saves `docs`, the documents computed for the days `asked` of the index `order_book_id`,
// unless there are none, and logs `finish`: a format of the index, the first and last day
// asked and the first and last day saved.
void save_days(py::handle store, const py::list& docs, const char* finish, py::handle order_book_id, py::handle asked);

// The first and the last item of a sequence (Python's seq[0] and seq[-1], its errors included).
inline py::object first(py::handle seq) { return seq[py::int_(0)]; }
inline py::object last(py::handle seq) { return seq[py::int_(-1)]; }

// What a module's mongodb_cache_decorator answers: the function `wrapper(<params>) ->
// <returns>` of the module (qualname mongodb_cache_decorator.<locals>.wrapper) that runs `call`.
py::object day_cache_wrapper(const char* params, const char* returns, py::cpp_function call);

// The collection and the index that a reader reads, for its messages.
struct DayStore {
    std::string collection;
    py::object index_id;
};

// A collection's name for messages: its "name" when that is a text, else its type's name.
std::string collection_name(py::handle collection);

// Creates the unique index on ("order_book_id", "date") of `collection` the first time this
// module uses the collection (by its full name) in the process; creating an index that is
// there already changes nothing. When the server refuses it (days already stored twice, or an
// index of that name with other options), `logger.warning` gets one line naming the
// collection and the call goes on without the index. Connection errors are raised, and the
// next use tries again.
void ensure_day_index(py::handle collection, py::handle logger);

// The value rule of a stored cell: true, with `out` set, for a number (an int or a float,
// not a bool) and for None (NaN); false for anything else.
inline bool stored_cell(PyObject* value, double& out) {
    if (PyFloat_Check(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    if (value == Py_None) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        out = PyLong_AsDouble(value);
        if (out == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    return false;
}

// ValueError: the stored `field` of the index on `day` holds `value`, which is not a number.
[[noreturn]] void raise_not_a_number(const DayStore& store, py::handle day, const std::string& field, py::handle value);

// ValueError: the document of the index on `day` contradicts itself (`what`); delete the day.
[[noreturn]] void raise_bad_day(const DayStore& store, py::handle day, const std::string& what);

// The days of the documents that a reader meets, each at most once: a day met a second time
// raises ValueError naming the index, the day and the collection, asking to delete that day.
class DaysMet {
public:
    explicit DaysMet(const DayStore& store) : store_(store) {}
    void add(py::handle day);
private:
    const DayStore& store_;
    py::set seen_;
};

// The days that every one of `axes` holds (date-time labels, repeats allowed), ascending.
py::object common_days(const std::vector<py::object>& axes);

// The days of `asked` that `read` lacks, ascending, without repeats (a DatetimeIndex).
py::object days_missing(py::handle asked, py::handle read);

// MissingData naming the collection, the index and the first missing days.
[[noreturn]] void raise_missing_days(const DayStore& store, py::handle missing);

// What a read-back gave: the caller's result and the days it holds.
struct DayRead {
    py::object result;
    py::object days;
};

// Reads with `read()`; when days of `asked` are missing from what was read, `fill(missing)`
// computes and saves them and `read()` runs once more; days still missing raise MissingData.
// Never answers fewer days than asked.
template <class Read, class Fill>
py::object read_every_day(const DayStore& store, py::handle asked, Read&& read, Fill&& fill) {
    DayRead got = read();
    py::object missing = days_missing(asked, got.days);
    if (py::len(missing) == 0) return got.result;
    fill(missing);
    got = read();
    missing = days_missing(asked, got.days);
    if (py::len(missing) != 0) raise_missing_days(store, missing);
    return got.result;
}

// What a cached entry's read-back gave: the caller's result and the axes that must each list
// exactly the requested days.
struct DayAnswer {
    py::object result;
    std::vector<py::object> axes;
};

// Each of `axes` lists exactly `dates`, in order: the module's assert_sequence_equal (element
// types not compared), whose error reaches the caller unchanged.
void check_requested_days(const std::vector<py::object>& axes, py::handle dates);

// A call of a benchmark day cache's wrapper, with its store open: the days the store's
// missed_period names (None: none are missing) go to `fill(missed)`, which computes and saves
// them; then the request is read back from the store with `read()` (a DayAnswer) and its axes
// are checked against `dates`. The computed answer is never returned directly.
template <class Fill, class Read>
py::object cached_call(py::handle store, py::handle order_book_id, py::handle dates, Fill&& fill, Read&& read) {
    py::object missed = store.attr("missed_period"_name)(order_book_id, dates);
    if (!missed.is_none()) fill(std::move(missed));
    DayAnswer answer = read();
    check_requested_days(answer.axes, dates);
    return answer.result;
}

}  // namespace corvane::bind
