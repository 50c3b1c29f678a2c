#include "corvane/bind/values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <pybind11/gil_safe_call_once.h>

#include "corvane/bind/checks.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }

bool is_series(py::handle obj) { return py::isinstance(obj, pandas().attr("Series")); }
bool is_frame(py::handle obj) { return py::isinstance(obj, pandas().attr("DataFrame")); }

namespace {
py::object to_float_numpy(py::handle obj) {
    py::object array;
    try {
        // Fast path: numeric data (and object data holding None) convert directly.
        array = obj.attr("to_numpy")("dtype"_a = "float64");
    } catch (py::error_already_set&) {
        // Nullable and object columns holding pd.NA need an explicit missing value.
        array = obj.attr("to_numpy")("dtype"_a = "float64", "na_value"_a = std::numeric_limits<double>::quiet_NaN());
    }
    return array;
}
}  // namespace

namespace {
// Raises ValueError unless `values` has the shape of the axes of `obj` (a Series: its index;
// a DataFrame: index x columns). Objects without an index are left to their own checks.
void check_shape(py::handle obj, const py::array& values, const std::string& what) {
    if (!py::hasattr(obj, "index")) return;
    const py::ssize_t rows = static_cast<py::ssize_t>(py::len(obj.attr("index")));
    const bool frame = is_frame(obj);
    const py::ssize_t cols = frame ? static_cast<py::ssize_t>(py::len(obj.attr("columns"))) : 1;
    const bool ok = frame ? (values.ndim() == 2 && values.shape(0) == rows && values.shape(1) == cols)
                          : (values.ndim() == 1 && values.shape(0) == rows);
    if (ok) return;
    std::string shape = "(";
    for (py::ssize_t d = 0; d < values.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(values.shape(d));
    shape += values.ndim() == 1 ? ",)" : ")";
    const std::string axes = frame ? std::to_string(rows) + " rows x " + std::to_string(cols) + " columns"
                                   : std::to_string(rows) + " index labels";
    throw py::value_error(what + " has values of shape " + shape + " that do not match its axes (" + axes + ")");
}
}  // namespace

F64Array float_values(py::handle obj, const std::string& what) {
    F64Array values(to_float_numpy(obj));
    check_shape(obj, values, what);
    return values;
}

F64Strided frame_values(py::handle frame, const std::string& what) {
    require_answer_frame(frame, what);
    F64Strided values(to_float_numpy(frame));
    check_shape(frame, values, what);
    return values;
}

std::string argument(const char* name) { return std::string("Argument '") + name + "'"; }

std::string answer_of(const char* call) { return std::string("The answer of ") + call; }

std::string answer_of(py::handle callable) {
    // module.qualname without the package path: "daily_return_data.get_equity_daily_returns".
    std::string name = py::str(py::getattr(callable, "__qualname__", py::repr(callable))).cast<std::string>();
    py::object module = py::getattr(callable, "__module__", py::none());
    if (py::isinstance<py::str>(module)) {
        std::string m = module.cast<std::string>();
        name = m.substr(m.rfind('.') + 1) + "." + name;
    }
    return answer_of(name.c_str());
}

core::TableView table_view(const F64Strided& values) {
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return {values.data(), static_cast<std::size_t>(values.shape(0)), static_cast<std::size_t>(values.shape(1)),
            values.strides(0) / item, values.strides(1) / item};
}

std::span<const double> view(const F64Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
std::span<double> view_mut(F64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }
std::span<const std::int64_t> view(const I64Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
std::span<std::int64_t> view_mut(I64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }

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
    return pandas().attr("Series")(values, "index"_a = index, "name"_a = name);
}

namespace {

// pandas' own constructors of its objects from parts already in their final form: a frame
// from its float block, a Series from its values, an object Index and a DatetimeIndex from
// their arrays. Looked up once per process (a member is None where the pandas in use lacks
// it, and the public constructor serves).
struct PandasParts {
    py::object new_block, placement, block_manager, frame;
    py::object single_block_manager, series;
    py::object object_index, datetime_array, datetime_index, datetime_dtype;
};

py::object attribute_or_none(py::handle owner, const char* name) {
    return py::hasattr(owner, name) ? py::object(owner.attr(name)) : py::object(py::none());
}

py::object module_or_none(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set&) {
        return py::none();
    }
}

const PandasParts& pandas_parts() {
    // Looked up under pybind11's once-guard that lets go of the GIL while it waits, so that
    // a thread that holds the GIL never waits for a thread that is looking them up.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<PandasParts> storage;
    return storage
        .call_once_and_store_result([] {
            PandasParts p;
            py::object pd = pandas();
            py::object blocks = module_or_none("pandas.core.internals.blocks");
            py::object managers = module_or_none("pandas.core.internals.managers");
            py::object internals = module_or_none("pandas._libs.internals");
            p.new_block = blocks.is_none() ? py::none() : attribute_or_none(blocks, "new_block_2d");
            p.block_manager = managers.is_none() ? py::none() : attribute_or_none(managers, "create_block_manager_from_blocks");
            p.placement = internals.is_none() ? py::none() : attribute_or_none(internals, "BlockPlacement");
            p.frame = pd.attr("DataFrame");
            py::object single = managers.is_none() ? py::none() : attribute_or_none(managers, "SingleBlockManager");
            p.single_block_manager = single.is_none() ? py::none() : attribute_or_none(single, "from_array");
            p.series = pd.attr("Series");
            p.object_index = attribute_or_none(pd.attr("Index"), "_simple_new");
            py::object array = pd.attr("arrays").attr("DatetimeArray");
            if (py::hasattr(array, "_simple_new") && py::hasattr(pd.attr("DatetimeIndex"), "_simple_new")) {
                p.datetime_array = array.attr("_simple_new");
                p.datetime_index = pd.attr("DatetimeIndex").attr("_simple_new");
                p.datetime_dtype = numpy().attr("dtype")("datetime64[ns]");
            }
            return p;
        })
        .get_stored();
}

// Whether a float block of n_cols x n_rows can take the axes as they are: pandas Index
// objects of the block's lengths, neither empty.
bool axes_fit(py::handle index, py::handle columns, std::size_t n_rows, std::size_t n_cols) {
    const py::object index_type = pandas().attr("Index");
    return n_rows > 0 && n_cols > 0 && py::isinstance(index, index_type) && py::isinstance(columns, index_type) &&
           py::len(index) == n_rows && py::len(columns) == n_cols;
}

// The frame on a float block (one row per column), as pandas' constructor makes it from the
// block's transpose: one block placed on every column, the axes taken as they are.
py::object frame_on_block(const PandasParts& parts, py::handle block, std::size_t n_cols, py::handle index,
                          py::handle columns) {
    py::object placement = parts.placement(py::slice(0, static_cast<py::ssize_t>(n_cols), 1));
    py::list blocks;
    blocks.append(parts.new_block(block, "placement"_a = placement));
    py::list axes;
    axes.append(columns);
    axes.append(index);
    return parts.frame(parts.block_manager(blocks, axes, "verify_integrity"_a = false));
}

}  // namespace

py::object make_frame(F64Array values, py::handle index, py::handle columns) {
    const PandasParts& parts = pandas_parts();
    const std::size_t n_rows = values.ndim() == 2 ? static_cast<std::size_t>(values.shape(0)) : 0;
    const std::size_t n_cols = values.ndim() == 2 ? static_cast<std::size_t>(values.shape(1)) : 0;
    if (parts.new_block.is_none() || parts.block_manager.is_none() || parts.placement.is_none() ||
        !axes_fit(index, columns, n_rows, n_cols))
        return parts.frame(values, "index"_a = index, "columns"_a = columns);
    return frame_on_block(parts, values.attr("T"), n_cols, index, columns);
}

py::object frame_of_block(const F64Array& block, py::handle index, py::handle columns) {
    const PandasParts& parts = pandas_parts();
    const std::size_t n_cols = block.ndim() == 2 ? static_cast<std::size_t>(block.shape(0)) : 0;
    const std::size_t n_rows = block.ndim() == 2 ? static_cast<std::size_t>(block.shape(1)) : 0;
    if (parts.new_block.is_none() || parts.block_manager.is_none() || parts.placement.is_none() ||
        !axes_fit(index, columns, n_rows, n_cols))
        return parts.frame(block.attr("T"), "index"_a = index, "columns"_a = columns);
    return frame_on_block(parts, block, n_cols, index, columns);
}

py::object float_series(F64Array values, py::handle index, py::handle name) {
    const PandasParts& parts = pandas_parts();
    if (parts.single_block_manager.is_none()) return make_series(values, index, name);
    py::object series = parts.series(parts.single_block_manager(values, index), "fastpath"_a = true);
    if (!name.is_none()) series.attr("name") = name;
    return series;
}

bool all_texts(py::handle values) {
    for (py::handle v : values)
        if (!PyUnicode_CheckExact(v.ptr())) return false;
    return true;
}

py::object object_index(py::handle values, py::handle name) {
    const bool sequence = PyList_CheckExact(values.ptr()) || PyTuple_CheckExact(values.ptr());
    const PandasParts& parts = pandas_parts();
    if (!sequence || parts.object_index.is_none())
        return pandas().attr("Index")(values, "dtype"_a = "object", "name"_a = name);
    py::sequence items = py::reinterpret_borrow<py::sequence>(values);
    const std::size_t n = py::len(items);
    py::array cells = numpy().attr("empty")(n, "dtype"_a = "object");  // all None
    auto** out = static_cast<PyObject**>(cells.mutable_data());
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = PySequence_Fast_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i));
        Py_INCREF(v);
        Py_DECREF(out[i]);
        out[i] = v;
    }
    return parts.object_index(cells, "name"_a = name);
}

py::object datetime_index(const I64Array& nanos, py::handle name) {
    py::object values = nanos.attr("view")("datetime64[ns]");
    const PandasParts& parts = pandas_parts();
    if (parts.datetime_index.is_none()) return pandas().attr("DatetimeIndex")(values, "name"_a = name);
    return parts.datetime_index(parts.datetime_array(values, "dtype"_a = parts.datetime_dtype), "name"_a = name);
}

py::object make_multiindex(py::list levels, py::list codes, py::handle names) {
    return pandas().attr("MultiIndex")("levels"_a = levels, "codes"_a = codes, "names"_a = names,
                                       "verify_integrity"_a = false);
}

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool equals(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_missing_scalar(py::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) return false;
    py::module_ pd = pandas();
    if (value.is(pd.attr("NA")) || value.is(pd.attr("NaT"))) return true;
    if (py::isinstance(value, numpy().attr("floating"))) return std::isnan(value.cast<double>());
    return false;
}

py::object own_axis(py::handle axis) { return axis.attr("_view")(); }

}  // namespace corvane::bind
