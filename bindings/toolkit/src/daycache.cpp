/*
 * Supports benchmark caches that keep a document per index and day in a collection. open_day_store
 * yields a store or None, and save_days writes computed documents to it. For readers,
 * raise_bad_day and raise_not_a_number turn an unusable document into a ValueError that tells the
 * user what to delete, while days_missing finds the gaps that raise_missing_days reports. The
 * unique index that ensure_day_index asks for may be refused, so DaysMet catches a repeated day.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/daycache.hpp"

#include <algorithm>

#include "corvane/bind/errors.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

namespace {

std::string text_of(py::handle value) { return py::str(value).cast<std::string>(); }

std::string shown_value(py::handle value) {
    std::string shown = py::repr(value).cast<std::string>();
    // Keeps the message short: a repr of 200 bytes becomes 77 bytes plus three dots, 80 in all,
    // while one of exactly 80 stays whole.
    if (shown.size() > 80) shown = shown.substr(0, 77) + "...";
    return shown + " (" + Py_TYPE(value.ptr())->tp_name + ")";
}

std::string where(const DayStore& store, py::handle day) {
    return "the cache collection '" + store.collection + "' holds for the index " + text_of(store.index_id) +
           " on " + day_text(day);
}

constexpr const char* kDeleteTheDay =
    ": delete that day's documents of the index from the collection, and the next call computes the day again";

}  // namespace

// Returns None when the factory reports caching off, so test the result before using it as a
// store. The object named by construct is handed to setdefault uncalled.
py::object open_day_store(const char* key, const char* construct) {
    py::object factory = global("benchmark_cache_factory");
    if (!truth(factory.attr("cache_enabled"_name))) return py::none();
    py::object store = factory.attr("setdefault"_name)(key, global(construct));
    global("logger").attr("info"_name)("read mongodb benchmark cache %s", store);
    return store;
}

void save_days(py::handle store, const py::list& docs, const char* finish, py::handle order_book_id, py::handle asked) {
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(docs));
    // An empty list has nothing to save and no docs[0] for the log line below.
    if (n == 0) return;
    store.attr("multi_save"_name)(docs);
    // finish must be a logging format for five values: the id, the first and last day asked for,
    // and the first and last date saved. The last two show the true span only if docs is in date
    // order.
    global("logger").attr("info"_name)(finish, order_book_id, asked[py::int_(0)], asked[py::int_(-1)], docs[0][py::str("date")],
                                  docs[n - 1][py::str("date")]);
}

py::object day_cache_wrapper(const char* params, const char* returns, py::cpp_function call) {
    return make_function(this_module_name(), {"wrapper", params, nullptr, "mongodb_cache_decorator.<locals>.wrapper", returns},
                         std::move(call));
}

std::string collection_name(py::handle collection) {
    py::object name = py::getattr(collection, "name"_name, py::none());
    if (PyUnicode_Check(name.ptr())) return name.cast<std::string>();
    return Py_TYPE(collection.ptr())->tp_name;
}

void ensure_day_index(py::handle collection, py::handle logger) {
    // Full names of the collections this module has indexed in the process; kept for the
    // life of the process and never released (it must not outlive the interpreter's teardown).
    static py::set* indexed = new py::set();
    py::object key = py::getattr(collection, "full_name"_name, py::none());
    if (!PyUnicode_Check(key.ptr())) key = py::str(collection_name(collection));
    if (indexed->contains(key)) return;
    py::list keys;
    keys.append(py::make_tuple("order_book_id", 1));
    keys.append(py::make_tuple("date", 1));
    try {
        collection.attr("create_index"_name)(keys, "unique"_a = true);
    } catch (py::error_already_set& refused) {
        py::object operation_failure = py::module_::import("pymongo.errors").attr("OperationFailure"_name);
        // Only a refusal by the server is tolerated. Another error, such as a lost connection,
        // leaves before the key is recorded, so the next call tries again.
        if (!refused.matches(operation_failure)) throw;
        // Days already stored twice are the usual reason; the server's own words say which.
        logger.attr("warning"_name)("no unique index on (order_book_id, date) for the cache collection '" +
                               collection_name(collection) + "': " + text_of(refused.value()) +
                               "; a day stored twice in it is refused by the readers until its documents are deleted");
    }
    // Reached after a refusal too, so later calls return early instead of asking and warning
    // again.
    indexed->add(key);
}

void raise_not_a_number(const DayStore& store, py::handle day, const std::string& field, py::handle value) {
    throw py::value_error(where(store, day) + " in the field " + field + " a value that is not a number: " +
                          shown_value(value) + kDeleteTheDay);
}

void raise_bad_day(const DayStore& store, py::handle day, const std::string& what) {
    throw py::value_error(where(store, day) + " " + what + kDeleteTheDay);
}

void DaysMet::add(py::handle day) {
    if (seen_.contains(day)) raise_bad_day(store_, day, "more than one document");
    seen_.add(day);
}

// axes needs at least one entry, since at(0) throws on an empty vector. Axes of days 3, 1, 1 and
// 1, 2, 3 give 1, 3; unique() drops the repeat even when there is a single axis.
py::object common_days(const std::vector<py::object>& axes) {
    py::object as_days = pandas().attr("DatetimeIndex"_name);
    py::object days = as_days(axes.at(0)).attr("unique"_name)();
    for (std::size_t i = 1; i < axes.size(); ++i) days = days.attr("intersection"_name)(as_days(axes[i]));
    return days.attr("sort_values"_name)();
}

py::object days_missing(py::handle asked, py::handle read) {
    py::object as_days = pandas().attr("DatetimeIndex"_name);
    // Asked days 1, 2, 3 against read days 2, 4 give 1, 3; the extra day 4 is ignored.
    return as_days(asked).attr("difference"_name)(as_days(read));
}

void raise_missing_days(const DayStore& store, py::handle missing) {
    py::list days(py::reinterpret_borrow<py::object>(missing));
    const std::size_t n = static_cast<std::size_t>(py::len(days));
    std::string first;
    // Names at most three days: n = 5 lists three and adds 等 below, n = 3 lists them all without
    // it. The error still receives the full list.
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 3); ++i)
        first += (i ? ", " : "") + day_text(days[py::int_(i)]);
    const std::string data_name = "缓存集合 " + store.collection + " 中的日文档(共 " + std::to_string(n) +
                                  " 天, 最先缺少 " + first + (n > 3 ? " 等" : "") + ")";
    py::list ids;
    ids.append(store.index_id);
    raise_error("MissingData", data_name, ids, days);
}

void check_requested_days(const std::vector<py::object>& axes, py::handle dates) {
    py::object check = global("assert_sequence_equal");
    for (const py::object& axis : axes) check(axis, dates, "check_type"_a = false);
}

}  // namespace corvane::bind
