// Argument checks: exact types, pandas kinds, and unpacking an outside call's answer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace corvane::bind {

namespace py = pybind11;

// Raises TypeError "Argument '<param>' has incorrect type (expected <type>, got <type>)"
// unless `value` is exactly of `expected` (a subclass is refused) or, when allowed, None.
void check_exact_type(py::handle value, const char* param, py::handle expected, bool allow_none = true);
void check_exact_str(py::handle value, const char* param, bool allow_none = true);
void check_exact_dict(py::handle value, const char* param, bool allow_none = true);

// Raises TypeError naming the parameter unless `value` is a pandas Series / DataFrame.
void require_series(py::handle value, const char* param);
void require_frame(py::handle value, const char* param);
// Raises ValueError naming the parameter unless the index of the Series / DataFrame `table` has
// exactly the level names `levels` (a sequence of texts), in this order.
void require_index_levels(py::handle table, const char* param, py::handle levels);
// Raises `kind` (ValueError unless given) "Argument '<param>' is empty" when the table or
// index `value` has no row.
void require_rows(py::handle value, const char* param, PyObject* kind = PyExc_ValueError);

// Raises ValueError naming the parameter unless the index of `table` is a MultiIndex that holds
// every level of `levels` (texts), in any order, read by name.
void require_index_holds(py::handle table, const char* param, py::handle levels);

// Weights are fractions of the holding (1 is the whole holding). A day whose weights add up
// to more than kMostWeightOfADay is taken for weights written in percent (a day adding up to
// 100) and refused with ValueError "Argument '<param>' has weights adding up to <sum> on
// <day>: weights are fractions of the holding (1 = 100%), not percent". Missing weights and
// rows without a date add nothing.
constexpr double kMostWeightOfADay = 10.0;
// A Series whose index level `date_level` (a name or a number) holds the day.
void refuse_percent_weights(py::handle weights, py::handle date_level, const char* param);
// A DataFrame with one row per day (its index) and one column per holding.
void refuse_percent_weight_rows(py::handle weights, const char* param);

// Raises TypeError naming the parameter when `value`, which must be a collection of ids, is
// one text (a str or bytes, whose characters would be read as ids).
void refuse_one_text(py::handle value, const char* param);

// Raises ValueError unless an outside call's answer is a DataFrame; `what` as for frame_values.
void require_answer_frame(py::handle answer, const std::string& what);

// The items of an iterable result unpacked like `a, b = value`: exactly `n` items, else the
// interpreter's ValueError ("not enough values to unpack (expected 2, got 1)" / "too many
// values to unpack (expected 2)").
py::tuple unpack(py::handle value, std::size_t n);

}  // namespace corvane::bind
