#include "corvane/bind/names.hpp"
#include "corvane/bind/blocks.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

namespace {

// pandas' own constructors of its objects from parts already in their final form (a frame
// from its blocks, a Series from its values, an object Index and a DatetimeIndex from their
// arrays) and the steps it takes on an inserted column. Looked up once per process (a member
// is None where the pandas in use lacks it, and the public API serves).
struct PandasParts {
    py::object new_block, placement, block_manager, manager_type, frame;
    py::object single_block_manager, series;
    py::object float_block_type, single_manager_type;
    py::object object_index, datetime_array, datetime_index, datetime_dtype;
    py::object sanitize_array, ensure_index;
    py::object index_type, multiindex_type, float64, object_dtype;
};

// callable(*args) with positional arguments only, through the vectorcall protocol: no argument
// tuple and no keyword dictionary are made, as pybind11's calls make them.
py::object call_positional(py::handle callable, std::initializer_list<py::handle> args) {
    constexpr std::size_t kMostArguments = 8;
    PyObject* stack[kMostArguments];
    std::size_t n = 0;
    for (py::handle a : args) {
        if (n == kMostArguments) throw std::logic_error("call_positional: too many arguments");
        stack[n++] = a.ptr();
    }
    PyObject* result = PyObject_Vectorcall(callable.ptr(), stack, n, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::handle py_bool(bool value) { return value ? Py_True : Py_False; }

// obj.<name> where obj has it (as hasattr finds it: any failure counts as lacking it), read
// once; nothing otherwise.
std::optional<py::object> attribute_if_any(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::object>(value);
}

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

py::object member_or_none(py::handle module, const char* name) {
    return module.is_none() ? py::object(py::none()) : attribute_or_none(module, name);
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
            p.new_block = member_or_none(blocks, "new_block_2d");
            p.block_manager = member_or_none(managers, "create_block_manager_from_blocks");
            p.manager_type = member_or_none(managers, "BlockManager");
            p.placement = member_or_none(internals, "BlockPlacement");
            p.frame = pd.attr("DataFrame"_name);
            py::object single = member_or_none(managers, "SingleBlockManager");
            p.single_block_manager = single.is_none() ? py::none() : attribute_or_none(single, "from_array");
            p.single_manager_type = single;
            py::object block_type = member_or_none(blocks, "get_block_type");
            p.float_block_type = block_type.is_none() ? py::none() : block_type(numpy().attr("dtype"_name)("float64"));
            p.series = pd.attr("Series"_name);
            p.object_index = attribute_or_none(pd.attr("Index"_name), "_simple_new");
            py::object array = pd.attr("arrays"_name).attr("DatetimeArray"_name);
            if (py::hasattr(array, "_simple_new"_name) && py::hasattr(pd.attr("DatetimeIndex"_name), "_simple_new"_name)) {
                p.datetime_array = array.attr("_simple_new"_name);
                p.datetime_index = pd.attr("DatetimeIndex"_name).attr("_simple_new"_name);
                p.datetime_dtype = numpy().attr("dtype"_name)("datetime64[ns]");
            }
            p.sanitize_array = member_or_none(module_or_none("pandas.core.construction"), "sanitize_array");
            p.ensure_index = member_or_none(module_or_none("pandas.core.indexes.api"), "ensure_index");
            p.index_type = pd.attr("Index"_name);
            p.multiindex_type = pd.attr("MultiIndex"_name);
            p.float64 = numpy().attr("dtype"_name)("float64");
            p.object_dtype = numpy().attr("dtype"_name)("object");
            return p;
        })
        .get_stored();
}

bool has_blocks(const PandasParts& parts) {
    return !parts.new_block.is_none() && !parts.placement.is_none();
}

// The block pandas makes of float64 values placed on the positions 0 .. n - 1: new_block_2d
// (ndim 2) and new_block (ndim 1, as SingleBlockManager.from_array calls it) take the dtype's
// block class (get_block_type) and call it as klass(values, placement, ndim) with the values as
// they are (a float64 array needs no coercion); the class is looked up once here. Else
// new_block_2d itself (ndim 2 only).
py::object float_block(const PandasParts& parts, py::handle values, std::size_t n, int ndim) {
    py::object placement = call_positional(parts.placement, {py::slice(0, static_cast<py::ssize_t>(n), 1)});
    if (parts.float_block_type.is_none()) return call_positional(parts.new_block, {values, placement});
    return call_positional(parts.float_block_type, {values, placement, py::int_(ndim)});
}

// Whether a float block of n_cols x n_rows can take the axes as they are: pandas Index
// objects of the block's lengths, neither empty.
bool axes_fit(py::handle index, py::handle columns, std::size_t n_rows, std::size_t n_cols) {
    const py::object& index_type = pandas_parts().index_type;
    return n_rows > 0 && n_cols > 0 && py::isinstance(index, index_type) && py::isinstance(columns, index_type) &&
           py::len(index) == n_rows && py::len(columns) == n_cols;
}

// The frame on a float block (one row per column), as pandas' constructor makes it from the
// block's transpose: one block placed on every column, the axes taken as they are. The calls
// are positional: create_block_manager_from_blocks(blocks, axes, consolidate=True,
// verify_integrity=False).
py::object frame_on_block(const PandasParts& parts, py::handle block, std::size_t n_cols, py::handle index,
                          py::handle columns) {
    py::list blocks(1);
    blocks[0] = float_block(parts, block, n_cols, 2);
    py::list axes(2);
    axes[0] = columns;
    axes[1] = index;
    return call_positional(parts.frame,
                           {call_positional(parts.block_manager, {blocks, axes, py_bool(true), py_bool(false)})});
}

// The block manager of a frame whose column values can be read off it; None otherwise.
py::object readable_manager(py::handle frame) {
    py::object manager = py::getattr(frame, "_mgr"_name, py::none());
    if (!manager.is_none() && !py::hasattr(manager, "iget_values"_name)) return py::none();
    return manager;
}

void forget_cached_columns(py::handle frame) {
    if (py::hasattr(frame, "_clear_item_cache"_name)) frame.attr("_clear_item_cache"_name)();
}

// Whether new columns `names` can join the frame as one block of its manager (see
// set_float_columns).
bool joins_as_block(py::handle frame, std::initializer_list<const char*> names) {
    constexpr std::size_t kBlocksBeforeWarning = 100;
    py::object manager = py::getattr(frame, "_mgr"_name, py::none());
    if (manager.is_none() || !py::hasattr(manager, "blocks"_name) || !py::hasattr(manager, "iget_values"_name) ||
        is_part_of_another(frame))
        return false;
    if (py::len(manager.attr("blocks"_name)) + names.size() > kBlocksBeforeWarning) return false;
    const PandasParts& parts = pandas_parts();
    if (!has_blocks(parts) || parts.manager_type.is_none()) return false;
    py::object columns = frame.attr("columns"_name);
    if (!py::isinstance(columns, parts.index_type) || py::isinstance(columns, parts.multiindex_type) ||
        columns.attr("dtype"_name).attr("kind"_name).cast<std::string>() != "O")
        return false;
    py::array labels = object_values(columns);
    auto* const* cells = static_cast<PyObject* const*>(labels.data());
    for (std::size_t j = 0, n = py::len(labels); j < n; ++j)
        if (!PyUnicode_CheckExact(cells[j])) return false;
    for (const char* name : names)
        if (truth(columns.attr("__contains__"_name)(name))) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- objects from their parts

py::object make_frame(F64Array values, py::handle index, py::handle columns) {
    const PandasParts& parts = pandas_parts();
    const std::size_t n_rows = values.ndim() == 2 ? static_cast<std::size_t>(values.shape(0)) : 0;
    const std::size_t n_cols = values.ndim() == 2 ? static_cast<std::size_t>(values.shape(1)) : 0;
    if (!has_blocks(parts) || parts.block_manager.is_none() || !axes_fit(index, columns, n_rows, n_cols))
        return parts.frame(values, "index"_a = index, "columns"_a = columns);
    return frame_on_block(parts, values.attr("T"_name), n_cols, index, columns);
}

py::object frame_of_block(const F64Array& block, py::handle index, py::handle columns) {
    const PandasParts& parts = pandas_parts();
    const std::size_t n_cols = block.ndim() == 2 ? static_cast<std::size_t>(block.shape(0)) : 0;
    const std::size_t n_rows = block.ndim() == 2 ? static_cast<std::size_t>(block.shape(1)) : 0;
    if (!has_blocks(parts) || parts.block_manager.is_none() || !axes_fit(index, columns, n_rows, n_cols))
        return parts.frame(block.attr("T"_name), "index"_a = index, "columns"_a = columns);
    return frame_on_block(parts, block, n_cols, index, columns);
}

py::object float_series(F64Array values, py::handle index, py::handle name) {
    const PandasParts& parts = pandas_parts();
    if (parts.single_block_manager.is_none()) return parts.series(values, "index"_a = index, "name"_a = name);
    // Series(manager, None, None, name, False, True): pandas' constructor on a bare manager
    // with fastpath=True sets the name as it is, without the name setter's check that it is
    // hashable, which a str or None always passes; any other name goes through the setter.
    // SingleBlockManager.from_array(values, index) is SingleBlockManager(block, index) on the
    // block new_block makes of the values (which raises where they do not fit the index)
    const bool fits = values.ndim() == 1 && static_cast<std::size_t>(values.shape(0)) == py::len(index);
    py::object manager =
        fits && !parts.float_block_type.is_none() && !parts.placement.is_none()
            ? call_positional(parts.single_manager_type,
                              {float_block(parts, values, static_cast<std::size_t>(values.shape(0)), 1), index})
            : call_positional(parts.single_block_manager, {values, index});
    const bool plain_name = name.is_none() || PyUnicode_CheckExact(name.ptr());
    py::object series = call_positional(parts.series, {manager, py::none(), py::none(), plain_name ? name : py::none(),
                                                       py_bool(false), py_bool(true)});
    if (!plain_name) series.attr("name"_name) = name;
    return series;
}

py::object object_index(py::handle values, py::handle name) {
    const bool sequence = PyList_CheckExact(values.ptr()) || PyTuple_CheckExact(values.ptr());
    const PandasParts& parts = pandas_parts();
    if (!sequence || parts.object_index.is_none())
        return pandas().attr("Index"_name)(values, "dtype"_a = "object", "name"_a = name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(values.ptr());
    // a new object array: NumPy fills it with None or leaves it empty (null), and every cell
    // is set below before anything else sees it
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
    py::array cells(py::reinterpret_borrow<py::dtype>(parts.object_dtype), shape);
    auto** out = static_cast<PyObject**>(cells.mutable_data());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = PySequence_Fast_GET_ITEM(values.ptr(), i);
        Py_INCREF(v);
        Py_XDECREF(out[i]);
        out[i] = v;
    }
    return call_positional(parts.object_index, {cells, name});
}

py::object datetime_index(const I64Array& nanos, py::handle name) {
    py::object values = nanos.attr("view"_name)("datetime64[ns]");
    const PandasParts& parts = pandas_parts();
    if (parts.datetime_index.is_none()) return pandas().attr("DatetimeIndex"_name)(values, "name"_a = name);
    return parts.datetime_index(parts.datetime_array(values, "dtype"_a = parts.datetime_dtype), "name"_a = name);
}

py::object renamed_axis(py::handle index, py::handle name) {
    // Index._rename(name) is Index.rename(name) without the check that the name is hashable:
    // a view of the index (Index._view) given the name, which is what rename makes of an Index
    // that is not a MultiIndex.
    const PandasParts& parts = pandas_parts();
    if ((name.is_none() || PyUnicode_CheckExact(name.ptr())) && py::isinstance(index, parts.index_type) &&
        !py::isinstance(index, parts.multiindex_type))
        if (const std::optional<py::object> rename = attribute_if_any(index, "_rename"_name))
            return call_positional(*rename, {name});
    return index.attr("rename"_name)(name);
}

py::object own_axis(py::handle axis) {
    return py::hasattr(axis, "_view"_name) ? axis.attr("_view"_name)() : axis.attr("copy"_name)();
}

py::object as_index(py::handle labels) {
    const PandasParts& parts = pandas_parts();
    if (parts.ensure_index.is_none()) {
        if (py::isinstance(labels, parts.index_type)) return py::reinterpret_borrow<py::object>(labels);
        return parts.index_type(labels);
    }
    return parts.ensure_index(labels);
}

std::optional<py::object> frame_with_object_columns(py::handle columns, py::handle index, const F64Array& block,
                                                    const std::vector<py::ssize_t>& float_at,
                                                    const std::vector<std::pair<py::ssize_t, py::object>>& object_columns) {
    const PandasParts& parts = pandas_parts();
    if (!has_blocks(parts) || parts.manager_type.is_none() || parts.sanitize_array.is_none()) return std::nullopt;
    py::list blocks;
    py::array_t<std::int64_t> at(static_cast<py::ssize_t>(float_at.size()));
    std::copy(float_at.begin(), float_at.end(), at.mutable_data());
    blocks.append(parts.new_block(block, "placement"_a = parts.placement(at)));
    for (const auto& [j, taken] : object_columns) {
        py::object values = parts.sanitize_array(taken, index, "copy"_a = true, "allow_2d"_a = true);
        if (!py::isinstance<py::array>(values) || py::array(values).ndim() != 1 ||
            py::array(values).dtype().kind() != 'O')
            return std::nullopt;
        blocks.append(parts.new_block(values.attr("reshape"_name)(1, -1), "placement"_a = parts.placement(py::slice(j, j + 1, 1))));
    }
    py::list axes;
    axes.append(object_index(columns));
    axes.append(index);
    return parts.frame(parts.manager_type(py::tuple(blocks), axes, "verify_integrity"_a = false));
}

F64Array adopt_vector(std::vector<double>&& values, std::size_t rows, std::size_t cols) {
    auto* owned = new std::vector<double>(std::move(values));
    py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return F64Array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)}, owned->data(), free_when_done);
}

// ---------------------------------------------------------------- reading a frame as pandas holds it

py::object own_values(py::handle series_or_index) {
    // else the public wrapper of the same values (an extension array either way for extension
    // dtypes; for NumPy values the array pandas wraps)
    if (std::optional<py::object> values = attribute_if_any(series_or_index, "_values"_name)) return *values;
    py::object array = series_or_index.attr("array"_name);
    std::optional<py::object> wrapped = attribute_if_any(array, "_ndarray"_name);
    return wrapped ? *wrapped : array;
}

FrameColumns::FrameColumns(py::handle frame)
    : frame_(py::reinterpret_borrow<py::object>(frame)), manager_(readable_manager(frame)) {}

py::object FrameColumns::values(py::ssize_t j) const {
    return manager_.is_none() ? own_values(column_at(frame_, j)) : manager_.attr("iget_values"_name)(j);
}

py::object FrameColumns::dtypes() const {
    return !manager_.is_none() && py::hasattr(manager_, "get_dtypes"_name) ? manager_.attr("get_dtypes"_name)()
                                                                     : frame_.attr("dtypes"_name).attr("to_numpy"_name)();
}

py::object column_at(py::handle frame, py::ssize_t j) {
    py::object every_row = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!every_row) throw py::error_already_set();
    return frame.attr("iloc"_name)[py::make_tuple(every_row, j)];
}

F64Array column_values(py::handle frame, const char* name) { return column_values(frame, py::str(name)); }

F64Array column_values(py::handle frame, py::handle key) {
    py::object manager = readable_manager(frame);
    if (PyUnicode_Check(key.ptr()) && !manager.is_none()) {
        py::object columns = frame.attr("columns"_name);
        if (truth(columns.attr("is_unique"_name)) && !py::isinstance(columns, pandas_parts().multiindex_type) &&
            truth(columns.attr("__contains__"_name)(key))) {
            py::object at = columns.attr("get_loc"_name)(key);
            if (PyLong_CheckExact(at.ptr())) {
                py::object values = manager.attr("iget_values"_name)(at);
                if (py::isinstance<py::array>(values) && py::array(values).ndim() == 1 &&
                    py::array(values).dtype().is(py::dtype::of<double>()))
                    return F64Array(values);
            }
        }
    }
    return float_values(frame[key]);
}

bool all_float64(py::handle frame) {
    py::object f64 = pandas_parts().float64;
    py::object manager = py::getattr(frame, "_mgr"_name, py::none());
    if (manager.is_none() || !py::hasattr(manager, "blocks"_name))
        return truth(frame.attr("dtypes"_name).attr("eq"_name)(f64).attr("all"_name)());
    for (py::handle block : manager.attr("blocks"_name))
        if (!equals(block.attr("dtype"_name), f64)) return false;
    return true;
}

bool on_blocks(py::handle frame) { return py::hasattr(frame, "_mgr"_name); }

bool is_part_of_another(py::handle frame) { return !py::getattr(frame, "_is_copy"_name, py::none()).is_none(); }

py::object level_number(py::handle index, py::handle level) { return index.attr("_get_level_number"_name)(level); }

// ---------------------------------------------------------------- writing a frame in place

void take_data(py::handle frame, py::handle source) {
    frame.attr("_mgr"_name) = source.attr("_mgr"_name);
    frame.attr("_maybe_update_cacher"_name)("clear"_a = true);
}

void write_object_cells(py::handle frame, py::handle own, const std::vector<std::int64_t>& rows,
                        const std::vector<py::handle>& values, const char* too_short) {
    py::array array = py::reinterpret_borrow<py::array>(own);
    auto* cells = static_cast<PyObject**>(array.mutable_data());
    const std::size_t size = static_cast<std::size_t>(array.shape(0));
    const std::ptrdiff_t stride = array.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject*));
    const bool one = values.size() == 1;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::int64_t row = rows[k];
        if (row < 0 || static_cast<std::size_t>(row) >= size) throw py::index_error(too_short);
        PyObject* value = (one ? values[0] : values.at(k)).ptr();
        PyObject*& cell = cells[static_cast<std::ptrdiff_t>(row) * stride];
        PyObject* old = cell;
        Py_INCREF(value);
        cell = value;
        Py_XDECREF(old);
    }
    forget_cached_columns(frame);
}

void set_float_columns(py::handle frame, std::initializer_list<const char*> names, const F64Array& block) {
    if (joins_as_block(frame, names)) {
        const PandasParts& parts = pandas_parts();
        py::object columns = frame.attr("columns"_name);
        py::list labels(object_values(columns));
        for (const char* name : names) labels.append(name);
        py::object grown = object_index(labels, columns.attr("name"_name));
        const std::size_t n_cols = py::len(columns);
        py::object placement = parts.placement(
            py::slice(static_cast<py::ssize_t>(n_cols), static_cast<py::ssize_t>(n_cols + names.size()), 1));
        py::object manager = frame.attr("_mgr"_name);
        py::list blocks(manager.attr("blocks"_name));
        blocks.append(parts.new_block(block, "placement"_a = placement));
        py::list axes;
        axes.append(grown);
        axes.append(manager.attr("axes"_name)[py::int_(1)]);
        frame.attr("_mgr"_name) = parts.manager_type(py::tuple(blocks), axes, "verify_integrity"_a = false);
        return;
    }
    const bool without_copy = py::hasattr(frame, "_set_item_mgr"_name);
    py::ssize_t k = 0;
    for (const char* name : names) {
        py::object values = block[py::int_(k++)];
        if (without_copy)
            frame.attr("_set_item_mgr"_name)(name, values);
        else
            frame[py::str(name)] = values;
    }
}

// ---------------------------------------------------------------- float values held in one block

namespace {

// pandas' DataFrame and Series classes, looked up once per process.
struct TableTypes {
    PyTypeObject *frame, *series;
};

const TableTypes& table_types() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<TableTypes> storage;
    return storage
        .call_once_and_store_result([] {
            py::object pd = pandas();
            return TableTypes{reinterpret_cast<PyTypeObject*>(pd.attr("DataFrame"_name).ptr()),
                              reinterpret_cast<PyTypeObject*>(pd.attr("Series"_name).ptr())};
        })
        .get_stored();
}

// A float64 NumPy array of the given shape; nothing for any other object.
std::optional<py::array> float_array_of_shape(py::handle values, std::initializer_list<std::size_t> shape) {
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    if (!a.dtype().is(py::dtype::of<double>()) && !a.dtype().equal(py::dtype::of<double>())) return std::nullopt;
    if (a.ndim() != static_cast<py::ssize_t>(shape.size())) return std::nullopt;
    py::ssize_t d = 0;
    for (std::size_t n : shape)
        if (a.shape(d++) != static_cast<py::ssize_t>(n)) return std::nullopt;
    return a;
}

}  // namespace

std::optional<F64Strided> float_block_values(py::handle frame) {
    // else (a pandas whose frames hold their data otherwise): nothing, and the caller reads the
    // values through frame_values
    if (Py_TYPE(frame.ptr()) != table_types().frame) return std::nullopt;
    const std::optional<py::object> manager = attribute_if_any(frame, "_mgr"_name);
    if (!manager) return std::nullopt;
    const std::optional<py::object> blocks = attribute_if_any(*manager, "blocks"_name);
    if (!blocks || !PyTuple_CheckExact(blocks->ptr()) || PyTuple_GET_SIZE(blocks->ptr()) != 1) return std::nullopt;
    py::handle block = PyTuple_GET_ITEM(blocks->ptr(), 0);
    const std::optional<py::object> locations = attribute_if_any(block, "mgr_locs"_name);
    if (!locations) return std::nullopt;
    const std::optional<py::object> block_values = attribute_if_any(block, "values"_name);
    if (!block_values) return std::nullopt;
    const std::size_t rows = py::len(frame.attr("index"_name)), cols = py::len(frame.attr("columns"_name));
    py::object placed = locations->attr("indexer");
    if (!PySlice_Check(placed.ptr())) return std::nullopt;
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(placed.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    if (start != 0 || step != 1 || PySlice_AdjustIndices(static_cast<Py_ssize_t>(cols), &start, &stop, step) !=
                                       static_cast<Py_ssize_t>(cols))
        return std::nullopt;
    const std::optional<py::array> cells = float_array_of_shape(*block_values, {cols, rows});
    if (!cells) return std::nullopt;
    return F64Strided(cells->attr("T"));
}

std::optional<py::array> own_date_values(py::handle index, bool exact_class) {
    // pandas' own road: a DatetimeIndex holds a DatetimeArray (_data) over a datetime64 array
    // (_ndarray, nanoseconds on pandas 1.5, any of s, ms, us, ns on pandas 2) whose dtype
    // (_dtype) is that NumPy dtype without a time zone and pandas' DatetimeTZDtype with one.
    // Else the public road: no time zone (tz), and the index's values as NumPy holds them.
    PyTypeObject* const dates_type = reinterpret_cast<PyTypeObject*>(axis_types().dates.ptr());
    if (exact_class ? Py_TYPE(index.ptr()) != dates_type
                    : !PyObject_TypeCheck(index.ptr(), dates_type))
        return std::nullopt;
    if (const std::optional<py::object> data = attribute_if_any(index, "_data"_name)) {
        const std::optional<py::object> dtype = attribute_if_any(*data, "_dtype"_name);
        const std::optional<py::object> stamps = attribute_if_any(*data, "_ndarray"_name);
        if (dtype && stamps && py::isinstance<py::dtype>(*dtype) && py::isinstance<py::array>(*stamps)) {
            const py::array a = py::reinterpret_borrow<py::array>(*stamps);
            if (py::reinterpret_borrow<py::dtype>(*dtype).kind() == 'M' && a.ndim() == 1 && a.dtype().kind() == 'M')
                return a;
        }
    }
    if (!index.attr("tz"_name).is_none()) return std::nullopt;
    return py::reinterpret_borrow<py::array>(numpy().attr("asarray"_name)(index));
}

std::optional<F64Array> float_series_values(py::handle series) {
    if (Py_TYPE(series.ptr()) != table_types().series) return std::nullopt;
    const std::optional<py::array> cells =
        float_array_of_shape(own_values(series), {py::len(series.attr("index"_name))});
    if (!cells) return std::nullopt;
    return F64Array(*cells);
}


}  // namespace corvane::bind
