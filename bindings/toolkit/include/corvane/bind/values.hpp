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

// Results: pandas objects made from arrays with exact index, columns and names.
// An axis of its own for one table of a result: a new Index object of the same labels, names and
// frequency over the same values (Index._view: nothing copied, and pandas' identity test of
// axes, Index.is_, still holds between the two). Tables of one result never share an axis
// object: renaming one table's index must leave the others as they are.
py::object own_axis(py::handle axis);
py::object make_series(F64Array values, py::handle index, py::handle name = py::none());
// pandas.DataFrame(values, index=index, columns=columns) for rows x cols float64 values.
py::object make_frame(F64Array values, py::handle index, py::handle columns);
// The same frame from a block holding one column per row (cols x rows, as new_matrix(cols,
// rows) makes it): pandas.DataFrame(block.T, index=index, columns=columns). Both are made
// from pandas' block parts where the axes are Index objects of the values' lengths (pandas'
// checks and copies of the axes are then idle), through its constructor otherwise.
py::object frame_of_block(const F64Array& block, py::handle index, py::handle columns);
// pandas.Series(values, index=index, name=name) for float64 values of the index's length, made
// on a block manager of the values (pandas' own short road, no copy, no checks of the values).
py::object float_series(F64Array values, py::handle index, py::handle name = py::none());
// Whether every item of an iterable is a str (not a subclass).
bool all_texts(py::handle values);
// pandas.Index(values, dtype=object, name=name) for a list or tuple of any objects (and
// pandas.Index(values, name=name) where every value is a str): an object Index over a new
// array of the same objects, made from that array directly. pandas' constructor reads the
// dtype, sanitizes the list and checks it again, about a hundred times the cost.
py::object object_index(py::handle values, py::handle name = py::none());
// pandas.DatetimeIndex(nanos.view("datetime64[ns]"), name=name): nanoseconds since the epoch
// (INT64_MIN: NaT), no time zone, no frequency, made from the values directly. The index
// holds the array itself: it is not written afterwards.
py::object datetime_index(const I64Array& nanos, py::handle name = py::none());
// A MultiIndex straight from its levels and per-row codes, without re-hashing any label: the
// caller guarantees unique levels and codes in -1 .. len(level) - 1 (pandas does not check).
py::object make_multiindex(py::list levels, py::list codes, py::handle names);

// Python's truth value of `value` and `a == b` taken as one (as `if a == b:`), errors raised.
bool truth(py::handle value);
bool equals(py::handle a, py::handle b);

// True for a missing scalar: None, a floating-point NaN (Python or NumPy), pandas' NA or NaT.
bool is_missing_scalar(py::handle value);

}  // namespace corvane::bind
