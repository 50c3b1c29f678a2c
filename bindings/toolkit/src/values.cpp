/*
 * Converts pandas objects to float64 arrays, exposes those arrays as spans and table views for the
 * numeric core, and wraps results back into pandas objects. On the way in, a Series or frame goes
 * through to_numpy, usually followed by a check against its own axes, and the caller then takes a
 * view of the array. On the way out, a new array is filled through a mutable view and handed to a
 * pandas constructor. The views own nothing, so the array must outlive them. The class checks and
 * module lookups share one lazily built cache of pandas and numpy handles.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/values.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "corvane/bind/blocks.hpp"
#include "corvane/bind/checks.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

const PandasClasses& pandas_classes() {
    // The import can release the GIL, so a plain function static could deadlock against a thread
    // that holds the GIL while waiting for the initialisation. The store is also never destroyed,
    // so no reference is dropped after the interpreter has shut down.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PandasClasses> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ pd = py::module_::import("pandas");
            return PandasClasses{pd, py::module_::import("numpy"), pd.attr("Index"_name), pd.attr("MultiIndex"_name),
                                 pd.attr("DatetimeIndex"_name), pd.attr("Series"_name), pd.attr("DataFrame"_name)};
        })
        .get_stored();
}

py::module_ pandas() { return pandas_classes().pandas; }
py::module_ numpy() { return pandas_classes().numpy; }

bool is_series(py::handle obj) { return py::isinstance(obj, pandas_classes().series); }
bool is_frame(py::handle obj) { return py::isinstance(obj, pandas_classes().frame); }

namespace {
// Any Python exception from the first conversion leads to the second attempt; if that fails too,
// its exception reaches the caller.
py::object to_float_numpy(py::handle obj) {
    py::object array;
    try {
        // Fast path: numeric data (and object data holding None) convert directly.
        array = obj.attr("to_numpy"_name)("dtype"_a = "float64");
    } catch (py::error_already_set&) {
        // Nullable and object columns holding pd.NA need an explicit missing value.
        array = obj.attr("to_numpy"_name)("dtype"_a = "float64", "na_value"_a = std::numeric_limits<double>::quiet_NaN());
    }
    return array;
}
}  // namespace

namespace {
// Raises ValueError unless `values` has the shape of the axes of `obj` (a Series: its index;
// a DataFrame: index x columns). Objects without an index are left to their own checks.
void check_shape(py::handle obj, const py::array& values, const std::string& what) {
    if (!py::hasattr(obj, "index"_name)) return;
    const py::ssize_t rows = static_cast<py::ssize_t>(py::len(obj.attr("index"_name)));
    const bool frame = is_frame(obj);
    const py::ssize_t cols = frame ? static_cast<py::ssize_t>(py::len(obj.attr("columns"_name))) : 1;
    const bool ok = frame ? (values.ndim() == 2 && values.shape(0) == rows && values.shape(1) == cols)
                          : (values.ndim() == 1 && values.shape(0) == rows);
    if (ok) return;
    std::string shape = "(";
    for (py::ssize_t d = 0; d < values.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(values.shape(d));
    // One dimension is written as Python writes a one-element tuple: 3 values give "(3,)", a 3 by
    // 2 array "(3, 2)".
    shape += values.ndim() == 1 ? ",)" : ")";
    const std::string axes = frame ? std::to_string(rows) + " rows x " + std::to_string(cols) + " columns"
                                   : std::to_string(rows) + " index labels";
    throw py::value_error(what + " has values of shape " + shape + " that do not match its axes (" + axes + ")");
}
}  // namespace

F64Array float_values(py::handle obj, const std::string& what) {
    // a Series holding float64 values already: those values, as to_numpy gives them
    if (std::optional<F64Array> own = float_series_values(obj)) return *own;
    F64Array values(to_float_numpy(obj));
    check_shape(obj, values, what);
    return values;
}

F64Strided frame_values(py::handle frame, const std::string& what) {
    // Runs before the conversion, so an unsuitable answer is reported under `what` and not as a
    // conversion error.
    require_answer_frame(frame, what);
    F64Strided values(to_float_numpy(frame));
    check_shape(frame, values, what);
    return values;
}

std::string argument(const char* name) { return std::string("Argument '") + name + "'"; }

std::string answer_of(const char* call) { return std::string("The answer of ") + call; }

std::string answer_of(py::handle callable) {
    // module.qualname without the package path: "daily_return_data.get_equity_daily_returns".
    std::string name = py::str(py::getattr(callable, "__qualname__"_name, py::repr(callable))).cast<std::string>();
    py::object module = py::getattr(callable, "__module__"_name, py::none());
    if (py::isinstance<py::str>(module)) {
        std::string m = module.cast<std::string>();
        // "pkg.data.loader" with "f" gives "loader.f". Without a dot rfind returns npos, and
        // adding 1 wraps to 0, which keeps the whole module name.
        name = m.substr(m.rfind('.') + 1) + "." + name;
    }
    return answer_of(name.c_str());
}

// Needs a two-dimensional array. NumPy strides count bytes and the view's count elements: a
// column-major 3 x 2 array has strides 8 and 24, which become 1 and 3.
core::TableView table_view(const F64Strided& values) {
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return {values.data(), static_cast<std::size_t>(values.shape(0)), static_cast<std::size_t>(values.shape(1)),
            values.strides(0) / item, values.strides(1) / item};
}

// The span covers size() consecutive elements from data(), so the array must be contiguous.
std::span<const double> view(const F64Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
// mutable_data throws when the array is read-only.
std::span<double> view_mut(F64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }
std::span<const std::int64_t> view(const I64Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
std::span<std::int64_t> view_mut(I64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }

// The memory is uninitialised, so the caller must write every element before the array is read.
F64Array new_vector(std::size_t n) { return F64Array(static_cast<py::ssize_t>(n)); }
F64Array new_matrix(std::size_t rows, std::size_t cols) {
    return F64Array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

I64Array int_array(std::span<const std::int64_t> values) {
    I64Array out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::object make_series(F64Array values, py::handle index, py::handle name) {
    // on a pandas Index, the Series the constructor makes, built from its parts
    if (values.ndim() == 1 && py::isinstance(index, pandas_classes().index) &&
        static_cast<std::size_t>(values.shape(0)) == py::len(index))
        return float_series(std::move(values), index, name);
    // Reached for an index that is not a pandas Index, such as None, and for a length mismatch,
    // which the constructor reports as an error.
    return pandas().attr("Series"_name)(values, "index"_a = index, "name"_a = name);
}

// A column's values as a 1-D contiguous object array (not copied when they already are one),
// and its cells, to be read only.
py::object object_values(py::handle column) {
    return numpy().attr("ascontiguousarray"_name)(column.attr("to_numpy"_name)("dtype"_a = "object"));
}

// The pointers are borrowed from the array: the caller must keep `values` alive and pass an array
// of object dtype, since nothing here checks it.
PyObject* const* object_cells(py::handle values) {
    py::array a = py::reinterpret_borrow<py::array>(values);
    return static_cast<PyObject* const*>(a.data());
}

// Accepts exact str only; a subclass such as numpy.str_ gives false, and an empty array gives
// true.
bool all_texts(py::handle values) {
    for (py::handle v : values)
        if (!PyUnicode_CheckExact(v.ptr())) return false;
    return true;
}

// With verify_integrity off, pandas does not check the parts, so the caller must supply codes
// within their level's range and levels without duplicates.
py::object make_multiindex(py::list levels, py::list codes, py::handle names) {
    return pandas().attr("MultiIndex"_name)("levels"_a = levels, "codes"_a = codes, "names"_a = names,
                                       "verify_integrity"_a = false);
}

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    // A negative result means that Python raised, as pd.NA does when asked for its truth value;
    // the pending exception is passed on.
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool equals(py::handle a, py::handle b) {
    // Identical objects count as equal without calling __eq__, so one NaN object equals itself
    // while two separate NaN objects differ.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_missing_scalar(py::handle value) {
    if (value.is_none()) return true;
    // Also covers numpy.float64, a subclass of float. The cheap type checks come first so that
    // common values skip the pandas attribute lookups below.
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) return false;
    py::module_ pd = pandas();
    if (value.is(pd.attr("NA"_name)) || value.is(pd.attr("NaT"_name))) return true;
    // Catches the other numpy widths, such as float32, which do not derive from Python's float.
    if (py::isinstance(value, numpy().attr("floating"_name))) return std::isnan(value.cast<double>());
    return false;
}

}  // namespace corvane::bind
