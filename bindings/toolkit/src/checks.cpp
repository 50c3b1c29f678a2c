/*
 * Guards for arguments that come in from Python: a value that fits passes without effect, and one
 * that does not ends in a Python exception whose text names it. The checks go from type, through
 * index levels and emptiness, to content, where weights are summed per day and a day whose sum
 * passes kMostWeightOfADay is refused. The index checks read `index.names` straight away, so the
 * value must already be known to be a pandas table. Summing runs without the GIL, while building
 * messages needs it. unpack differs in handing back a result, a tuple of exactly the size asked
 * for.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/checks.hpp"

#include <cstdio>

#include "corvane/bind/dates.hpp"
#include "corvane/bind/levels.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/bind/errors.hpp"
#include "corvane/bind/values.hpp"
#include "corvane/core/gainsplit.hpp"
#include "corvane/core/holdings.hpp"

namespace corvane::bind {

// Compares the type pointer itself, so an instance of a subclass is refused as well. `expected`
// has to be a type object, because its tp_name is read through a cast.
void check_exact_type(py::handle value, const char* param, py::handle expected, bool allow_none) {
    if (allow_none && value.is_none()) return;
    if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == expected.ptr()) return;
    // Three names cut at 200 bytes plus the fixed words stay under 700 bytes, so the text fits
    // without being cut short.
    char message[800];
    std::snprintf(message, sizeof message, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                  param, reinterpret_cast<PyTypeObject*>(expected.ptr())->tp_name, Py_TYPE(value.ptr())->tp_name);
    throw py::type_error(message);
}

void check_exact_str(py::handle value, const char* param, bool allow_none) {
    check_exact_type(value, param, reinterpret_cast<PyObject*>(&PyUnicode_Type), allow_none);
}

void check_exact_dict(py::handle value, const char* param, bool allow_none) {
    check_exact_type(value, param, reinterpret_cast<PyObject*>(&PyDict_Type), allow_none);
}

namespace {
[[noreturn]] void wrong_kind(py::handle value, const char* param, const char* expected) {
    throw py::type_error(std::string("Argument '") + param + "' must be a pandas " + expected + ", got " +
                         Py_TYPE(value.ptr())->tp_name);
}
}  // namespace

void require_series(py::handle value, const char* param) {
    if (!is_series(value)) wrong_kind(value, param, "Series");
}

void require_frame(py::handle value, const char* param) {
    if (!is_frame(value)) wrong_kind(value, param, "DataFrame");
}

namespace {
// "('date', 'order_book_id')": level names as Python writes them, in order.
std::string level_list(py::handle names) {
    // Names go through repr, so a missing name shows as None and a text keeps its quotes. One name
    // gives "('date')", without the comma Python puts in a tuple of one.
    std::string out = "(";
    bool first = true;
    for (py::handle name : names) {
        if (!first) out += ", ";
        out += py::repr(name).cast<std::string>();
        first = false;
    }
    return out + ")";
}
}  // namespace

void require_index_levels(py::handle table, const char* param, py::handle levels) {
    py::object names = table.attr("index"_name).attr("names"_name);
    // List equality covers count and order: ['order_book_id', 'date'] fails against ['date',
    // 'order_book_id'], and so does an extra level.
    if (names.equal(levels)) return;
    throw py::value_error(std::string("Argument '") + param + "' must be indexed by the levels " + level_list(levels) +
                          " in this order, got " + level_list(names));
}

// `kind` is the exception class to raise. For a DataFrame the length is its row count, so a frame
// with rows but no columns passes.
void require_rows(py::handle value, const char* param, PyObject* kind) {
    if (py::len(value) > 0) return;
    raise_error(py::handle(kind), std::string("Argument '") + param + "' is empty");
}

void require_index_holds(py::handle table, const char* param, py::handle levels) {
    py::object index = table.attr("index"_name);
    py::object names = index.attr("names"_name);
    // Looser than require_index_levels: order is free and further levels may be present. A plain
    // index fails even when its own name is the level asked for, because `multi` is false.
    const bool multi = py::isinstance(index, pandas_classes().multiindex);
    for (py::handle level : levels) {
        if (multi && names.contains(level)) continue;
        throw py::value_error(std::string("Argument '") + param + "' must be indexed by the levels " +
                              level_list(levels) + ", got " + level_list(names) + " (no level " +
                              py::str(level).cast<std::string>() + ")");
    }
}

namespace {
// Refuses the day at `at` of `days` (the sums' labels) when its sum shows percent.
void refuse_day_over(const std::vector<double>& sums, py::handle days, const char* param) {
    // The position found serves both `sums` and `days`, so the two must run in parallel. A
    // negative position means that no day is over the limit.
    const std::ptrdiff_t at =
        without_gil([&] { return core::first_above(std::span<const double>(sums), kMostWeightOfADay); });
    if (at < 0) return;
    char sum[64];
    std::snprintf(sum, sizeof sum, "%.6g", sums[static_cast<std::size_t>(at)]);
    throw py::value_error(std::string("Argument '") + param + "' has weights adding up to " + sum + " on " +
                          day_text(days[py::int_(at)]) +
                          ": weights are fractions of the holding (1 = 100%), not percent");
}
}  // namespace

// For the long shape, one weight per row. Each row's code is the position of its date in
// `uniques`, so rows of one day add into one slot: 0.6 and 0.4 on the same date make 1.
void refuse_percent_weights(py::handle weights, py::handle date_level, const char* param) {
    Groups days = level_groups(weights.attr("index"_name), date_level);
    F64Array values = float_values(weights, argument(param));
    std::vector<double> sums(py::len(days.uniques));
    const std::span<const std::int64_t> codes = view(days.codes);
    const std::span<const double> v = view(values);
    without_gil([&] { core::sum_products_by_group(codes, v, {}, sums); });
    refuse_day_over(sums, days.uniques, param);
}

// For the wide shape, one row per date. Swapping the counts and strides lets column_sums add along
// rows without copying: 3 dates by 5 columns is seen as 5 by 3 and gives three sums.
void refuse_percent_weight_rows(py::handle weights, const char* param) {
    F64Strided values = frame_values(weights, argument(param));
    const core::TableView table = table_view(values);
    // a row's sum is a column sum of the table seen transposed
    const core::TableView transposed{table.data, table.cols, table.rows, table.col_stride, table.row_stride};
    std::vector<double> sums(table.rows);
    without_gil([&] { core::column_sums(transposed, sums); });
    refuse_day_over(sums, weights.attr("index"_name), param);
}

// A text is itself iterable, so without this check "000001" would pass as a list of six
// one-character ids.
void refuse_one_text(py::handle value, const char* param) {
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) return;
    throw py::type_error(std::string("Argument '") + param + "' must be a list of ids, got one id as a text " +
                         py::repr(value).cast<std::string>() + " (write [" + py::repr(value).cast<std::string>() + "])");
}

void require_answer_frame(py::handle answer, const std::string& what) {
    if (!is_frame(answer)) throw py::value_error(what + " must be a DataFrame, got " + Py_TYPE(answer.ptr())->tp_name);
}

// Works like Python's own unpacking into `n` names and accepts any iterable. The loop stops at
// item n + 1, so an endless iterator is refused too: with n = 2, the third item finds got == 2 and
// throws.
py::tuple unpack(py::handle value, std::size_t n) {
    py::tuple items(n);
    std::size_t got = 0;
    for (py::handle item : py::iter(value)) {
        if (got == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items[got++] = py::reinterpret_borrow<py::object>(item);
    }
    if (got < n) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(got) + ")");
    }
    return items;
}

}  // namespace corvane::bind
