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
// Raises ValueError unless an outside call's answer is a DataFrame; `what` as for frame_values.
void require_answer_frame(py::handle answer, const std::string& what);

// The items of an iterable result unpacked like `a, b = value`: exactly `n` items, else the
// interpreter's ValueError ("not enough values to unpack (expected 2, got 1)" / "too many
// values to unpack (expected 2)").
py::tuple unpack(py::handle value, std::size_t n);

}  // namespace corvane::bind
