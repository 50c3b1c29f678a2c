// Values at the edge of a module: Series and DataFrame cells as contiguous float64 arrays
// (NaN for missing), spans into them for the core, the pandas objects made from result
// arrays, and Python's truth and equality taken as one.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "corvane/core/table.hpp"

namespace corvane::bind {

namespace py = pybind11;

// C-contiguous float64 / int64 arrays (converted on demand).
using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
// float64 array of any memory layout (a DataFrame's values are read in place).
using F64Strided = py::array_t<double, py::array::forcecast>;

// pandas and NumPy, imported (once per process, then from sys.modules).
py::module_ pandas();
py::module_ numpy();

// pandas and NumPy with the pandas classes the toolkit tests objects against: the one cache of
// them, looked up once per process (under pybind11's once-guard, which lets go of the GIL
// while it waits).
struct PandasClasses {
    py::module_ pandas, numpy;
    py::object index, multiindex, dates, series, frame;
};
const PandasClasses& pandas_classes();

bool is_series(py::handle obj);
bool is_frame(py::handle obj);

// Values of a Series (1-D, contiguous) or DataFrame (2-D rows x columns, any layout) as
// float64; missing values (None, NaN, pd.NA) become NaN. Float64 data are not copied.
//
// The values are checked against the object's axes before anything reads them: a table
// whose values are not len(index) (x len(columns)) raises ValueError, and so does a
// frame_values argument that is not a DataFrame. `what` names the table in that message:
// an argument (argument("daily_weights")) or the outside call that answered it
// (answer_of(getter), answer_of("industry_data.get_stock_industry")).
F64Array float_values(py::handle series_or_frame, const std::string& what = "a table");
F64Strided frame_values(py::handle frame, const std::string& what = "a table");
core::TableView table_view(const F64Strided& values);

// Names for those messages: "Argument 'name'" and "The answer of module.function".
std::string argument(const char* name);
std::string answer_of(const char* call);
std::string answer_of(py::handle callable);

std::span<const double> view(const F64Array& a);
std::span<double> view_mut(F64Array& a);
std::span<const std::int64_t> view(const I64Array& a);
std::span<std::int64_t> view_mut(I64Array& a);

F64Array new_vector(std::size_t n);
F64Array new_matrix(std::size_t rows, std::size_t cols);
I64Array int_array(std::span<const std::int64_t> values);  // a copy as a NumPy int64 array

// Results: pandas objects made from arrays with exact index, columns and names (and, made
// from pandas' own parts, make_frame, frame_of_block, float_series, object_index,
// datetime_index and own_axis of blocks.hpp).
py::object make_series(F64Array values, py::handle index, py::handle name = py::none());
// A column's (or an axis') values as a 1-D contiguous object array (not copied when they
// already are one), and the cells of such an array, to be read only.
py::object object_values(py::handle column);
PyObject* const* object_cells(py::handle values);
// Whether every item of an iterable is a str (not a subclass).
bool all_texts(py::handle values);
// A MultiIndex straight from its levels and per-row codes, without re-hashing any label: the
// caller guarantees unique levels and codes in -1 .. len(level) - 1 (pandas does not check).
py::object make_multiindex(py::list levels, py::list codes, py::handle names);

// Python's truth value of `value` and `a == b` taken as one (as `if a == b:`), errors raised.
bool truth(py::handle value);
bool equals(py::handle a, py::handle b);

// True for a missing scalar: None, a floating-point NaN (Python or NumPy), pandas' NA or NaT.
bool is_missing_scalar(py::handle value);

}  // namespace corvane::bind
