#include "corvane/bind/names.hpp"
#include "corvane/bind/blocks.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane/bind/dates.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/bind/values.hpp"
#include "corvane/core/table.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

namespace {

// Which of pandas' own roads from blocks to a frame or a Series the pandas in use takes. Each
// was checked, result for result, against the public constructor on the versions it names;
// any other version takes the public constructor (Road::public_api).
//   pandas1     pandas 1.5: blocks of the dtype's block class, a block manager, and the
//               DataFrame and Series constructors on that manager (Series with fastpath).
//   pandas2     pandas 2.2 and 2.3: blocks through pandas.core.internals.api.make_block, the
//               manager, and the object made on it by DataFrame._from_mgr / Series._from_mgr
//               (what pandas' own methods do; its constructors deprecate a manager).
//   pandas3     pandas 3.x: frames through pandas.api.internals.create_dataframe_from_blocks
//               (make_block is deprecated there), a Series on SingleBlockManager.from_array
//               through Series._from_mgr.
enum class Road { pandas1, pandas2, pandas3, public_api };

// pandas' own constructors of its objects from parts already in their final form (a frame
// from its blocks, a Series from its values, an object Index and a DatetimeIndex from their
// arrays) and the steps it takes on an inserted column. Looked up once per process (a member
// is None where the pandas in use lacks it, and the public API serves).
struct PandasParts {
    Road road = Road::public_api;
    int version = 0;  // major * 100 + minor
    py::object new_block, placement, block_manager, manager_type, frame;
    py::object single_block_manager, series;
    py::object float_block_type, single_manager_type;
    py::object make_block, frame_from_blocks, frame_from_manager, series_from_manager, positions;
    py::object object_index, datetime_array, datetime_index, datetime_dtype;
    py::object sanitize_array, ensure_index;
    py::object float64, object_dtype;
    // pandas' options of its modes (pd.options.mode), and whether the pandas in use is one the
    // in-place writes were checked against (1.5 to 2.2).
    py::object mode;
    bool checked_for_writes = false;
    // pandas 2 or later: a column set without the chained-assignment check of __setitem__.
    bool sets_columns_by_position = false;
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

bool is_part_of_another(py::handle frame);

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

// The road of a pandas version "major.minor[.patch...]" (see Road).
Road road_of(const std::string& version) {
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return Road::public_api;
    if (major == 1 && minor == 5) return Road::pandas1;
    if (major == 2 && (minor == 2 || minor == 3)) return Road::pandas2;
    if (major == 3) return Road::pandas3;
    return Road::public_api;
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
            const std::string version = pd.attr("__version__"_name).cast<std::string>();
            p.road = road_of(version);
            int major = 0, minor = 0;
            if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) == 2) p.version = major * 100 + minor;
            py::object blocks = module_or_none("pandas.core.internals.blocks");
            py::object managers = module_or_none("pandas.core.internals.managers");
            py::object internals = module_or_none("pandas._libs.internals");
            p.new_block = member_or_none(blocks, "new_block_2d");
            p.block_manager = member_or_none(managers, "create_block_manager_from_blocks");
            p.manager_type = member_or_none(managers, "BlockManager");
            p.placement = member_or_none(internals, "BlockPlacement");
            p.frame = pandas_classes().frame;
            py::object single = member_or_none(managers, "SingleBlockManager");
            p.single_block_manager = single.is_none() ? py::none() : attribute_or_none(single, "from_array");
            p.single_manager_type = single;
            py::object block_type = member_or_none(blocks, "get_block_type");
            p.float_block_type = block_type.is_none() ? py::none() : block_type(numpy().attr("dtype"_name)("float64"));
            p.series = pandas_classes().series;
            p.object_index = attribute_or_none(pd.attr("Index"_name), "_simple_new");
            py::object array = pd.attr("arrays"_name).attr("DatetimeArray"_name);
            if (py::hasattr(array, "_simple_new"_name) && py::hasattr(pd.attr("DatetimeIndex"_name), "_simple_new"_name)) {
                p.datetime_array = array.attr("_simple_new"_name);
                p.datetime_index = pd.attr("DatetimeIndex"_name).attr("_simple_new"_name);
                p.datetime_dtype = numpy().attr("dtype"_name)("datetime64[ns]");
            }
            p.sanitize_array = member_or_none(module_or_none("pandas.core.construction"), "sanitize_array");
            p.ensure_index = member_or_none(module_or_none("pandas.core.indexes.api"), "ensure_index");
            p.float64 = numpy().attr("dtype"_name)("float64");
            p.object_dtype = numpy().attr("dtype"_name)("object");
            p.make_block = member_or_none(module_or_none("pandas.core.internals.api"), "make_block");
            p.frame_from_blocks = member_or_none(module_or_none("pandas.api.internals"), "create_dataframe_from_blocks");
            p.frame_from_manager = attribute_or_none(p.frame, "_from_mgr");
            p.series_from_manager = attribute_or_none(p.series, "_from_mgr");
            p.positions = numpy().attr("arange"_name);
            // a road whose parts the pandas in use lacks after all is not taken
            const bool managed = !p.placement.is_none() && !p.manager_type.is_none();
            const bool from_manager = !p.frame_from_manager.is_none() && !p.series_from_manager.is_none();
            if ((p.road == Road::pandas1 && !(managed && !p.new_block.is_none() && !p.block_manager.is_none() &&
                                              !p.float_block_type.is_none() && !p.single_manager_type.is_none())) ||
                (p.road == Road::pandas2 && !(managed && from_manager && !p.make_block.is_none() &&
                                              !p.single_manager_type.is_none())) ||
                (p.road == Road::pandas3 && !(from_manager && !p.frame_from_blocks.is_none() &&
                                              !p.single_block_manager.is_none())))
                p.road = Road::public_api;
            p.mode = pd.attr("options"_name).attr("mode"_name);
            // the in-place writes were checked against pandas 1.5 to 2.2
            p.checked_for_writes = (major == 1 && minor >= 5) || (major == 2 && minor <= 2);
            p.sets_columns_by_position = major >= 2;
            return p;
        })
        .get_stored();
}

bool has_blocks(const PandasParts& parts) {
    return !parts.new_block.is_none() && !parts.placement.is_none();
}

// The block of float64 values placed on the positions 0 .. n - 1 (Road::pandas1 and pandas2).
// pandas 1.5: new_block_2d (ndim 2) and new_block (ndim 1, as SingleBlockManager.from_array
// calls it) take the dtype's block class (get_block_type) and call it as klass(values,
// placement, ndim) with the values as they are (a float64 array needs no coercion); the class
// is looked up once here. pandas 2.2/2.3: make_block(values, placement, None, ndim), the
// entry pandas keeps for code outside it, which does the same.
py::object float_block(const PandasParts& parts, py::handle values, std::size_t n, int ndim) {
    py::object placement = call_positional(parts.placement, {py::slice(0, static_cast<py::ssize_t>(n), 1)});
    if (parts.road == Road::pandas2)
        return call_positional(parts.make_block, {values, placement, py::none(), py::int_(ndim)});
    return call_positional(parts.float_block_type, {values, placement, py::int_(ndim)});
}

// The frame of a block manager made of `blocks` on the axes [columns, index] (Road::pandas1
// and pandas2): pandas 1.5 hands the manager to the DataFrame constructor, pandas 2.2/2.3 to
// DataFrame._from_mgr, as its own methods do.
py::object frame_on_manager(const PandasParts& parts, py::handle manager, py::handle axes) {
    if (parts.road == Road::pandas2) return call_positional(parts.frame_from_manager, {manager, axes});
    return call_positional(parts.frame, {manager});
}

// Whether a float block of n_cols x n_rows can take the axes as they are: pandas Index
// objects of the block's lengths, neither empty.
bool axes_fit(py::handle index, py::handle columns, std::size_t n_rows, std::size_t n_cols) {
    const py::object& index_type = pandas_classes().index;
    return n_rows > 0 && n_cols > 0 && py::isinstance(index, index_type) && py::isinstance(columns, index_type) &&
           py::len(index) == n_rows && py::len(columns) == n_cols;
}

// The frame on a float block (one row per column), as pandas' constructor makes it from the
// block's transpose: one block placed on every column, the axes taken as they are. The calls
// are positional: create_block_manager_from_blocks(blocks, axes, consolidate=True,
// verify_integrity=False) on pandas 1.5, BlockManager(blocks, axes, verify_integrity=False) on
// pandas 2.2/2.3, create_dataframe_from_blocks([(block, positions)], index, columns) on pandas 3.
py::object frame_on_block(const PandasParts& parts, py::handle block, std::size_t n_cols, py::handle index,
                          py::handle columns) {
    if (parts.road == Road::pandas3) {
        py::list blocks(1);
        blocks[0] = py::make_tuple(block, call_positional(parts.positions, {py::int_(n_cols)}));
        return call_positional(parts.frame_from_blocks, {blocks, index, columns});
    }
    py::list blocks(1);
    blocks[0] = float_block(parts, block, n_cols, 2);
    py::list axes(2);
    axes[0] = columns;
    axes[1] = index;
    py::object manager = parts.road == Road::pandas2
                             ? call_positional(parts.manager_type, {blocks, axes, py_bool(false)})
                             : call_positional(parts.block_manager, {blocks, axes, py_bool(true), py_bool(false)});
    return frame_on_manager(parts, manager, axes);
}

// The block manager of a frame whose column values can be read off it; None otherwise.
py::object readable_manager(py::handle frame) {
    py::object manager = py::getattr(frame, "_mgr"_name, py::none());
    if (!manager.is_none() && !py::hasattr(manager, "iget_values"_name)) return py::none();
    return manager;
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
    if (!py::isinstance(columns, pandas_classes().index) || py::isinstance(columns, pandas_classes().multiindex) ||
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
    if (parts.road == Road::public_api || !axes_fit(index, columns, n_rows, n_cols))
        return parts.frame(values, "index"_a = index, "columns"_a = columns);
    return frame_on_block(parts, values.attr("T"_name), n_cols, index, columns);
}

py::object frame_of_block(const F64Array& block, py::handle index, py::handle columns) {
    const PandasParts& parts = pandas_parts();
    const std::size_t n_cols = block.ndim() == 2 ? static_cast<std::size_t>(block.shape(0)) : 0;
    const std::size_t n_rows = block.ndim() == 2 ? static_cast<std::size_t>(block.shape(1)) : 0;
    if (parts.road == Road::public_api || !axes_fit(index, columns, n_rows, n_cols))
        return parts.frame(block.attr("T"_name), "index"_a = index, "columns"_a = columns);
    return frame_on_block(parts, block, n_cols, index, columns);
}

py::object float_series(F64Array values, py::handle index, py::handle name) {
    const PandasParts& parts = pandas_parts();
    const bool fits = values.ndim() == 1 && static_cast<std::size_t>(values.shape(0)) == py::len(index);
    if (parts.road == Road::public_api || (parts.road != Road::pandas1 && !(fits && py::isinstance(index, pandas_classes().index))))
        return parts.series(values, "index"_a = index, "name"_a = name, "copy"_a = false);
    if (parts.road != Road::pandas1) {
        // pandas 2.2/2.3: the manager on the block make_block makes of the values; pandas 3: the
        // manager SingleBlockManager.from_array makes (the same block). The Series on it as
        // pandas' own methods make one (Series._from_mgr), named through the name setter (which
        // refuses a name that is not hashable, as the constructor does).
        py::object manager =
            parts.road == Road::pandas2
                ? call_positional(parts.single_manager_type,
                                  {float_block(parts, values, static_cast<std::size_t>(values.shape(0)), 1), index})
                : call_positional(parts.single_block_manager, {values, index});
        py::list axes(1);
        axes[0] = index;
        py::object series = call_positional(parts.series_from_manager, {manager, axes});
        series.attr("name"_name) = name;
        return series;
    }
    // Series(manager, None, None, name, False, True): pandas' constructor on a bare manager
    // with fastpath=True sets the name as it is, without the name setter's check that it is
    // hashable, which a str or None always passes; any other name goes through the setter.
    // SingleBlockManager.from_array(values, index) is SingleBlockManager(block, index) on the
    // block new_block makes of the values (which raises where they do not fit the index)
    py::object manager =
        fits ? call_positional(parts.single_manager_type,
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

py::object with_entries(py::handle series, std::initializer_list<std::pair<const char*, double>> entries) {
    py::object index = series.attr("index"_name);
    const std::optional<F64Array> own = float_series_values(series);
    const bool plain = own && !py::isinstance(index, pandas_classes().multiindex);
    py::object values = plain ? numpy().attr("array"_name)(*own) : series.attr("copy"_name)();
    for (const auto& [label, value] : entries) {
        py::str key(label);
        py::float_ cell(value);
        if (plain && !truth(index.attr("__contains__"_name)(key))) {
            index = index.attr("insert"_name)(py::len(index), key);
            values = numpy().attr("append"_name)(values, cell);
            continue;
        }
        // the cells of the label (a position, a slice or a mask, as the index locates it); any
        // other Series as pandas sets it
        py::object at = plain ? index.attr("get_loc"_name)(key) : py::object(key);
        if (PyObject_SetItem(values.ptr(), at.ptr(), cell.ptr()) != 0) throw py::error_already_set();
    }
    return plain ? float_series(values, index, series.attr("name"_name)) : values;
}

py::object datetime_index(const I64Array& nanos, py::handle name) {
    py::object values = nanos.attr("view"_name)("datetime64[ns]");
    const PandasParts& parts = pandas_parts();
    if (parts.datetime_index.is_none()) return pandas().attr("DatetimeIndex"_name)(values, "name"_a = name);
    return parts.datetime_index(parts.datetime_array(values, "dtype"_a = parts.datetime_dtype), "name"_a = name);
}

namespace {

const char* const kUnits[] = {"s", "ms", "us", "ns"};

// The place of an object's unit (its `unit`: "s", "ms", "us", "ns") among kUnits; -1 for None
// or an object without one.
int unit_rank(py::handle holder) {
    if (holder.is_none()) return -1;
    const std::optional<py::object> unit = attribute_if_any(holder, "unit"_name);
    if (!unit || !PyUnicode_Check(unit->ptr())) return -1;
    const std::string text = unit->cast<std::string>();
    for (int k = 0; k < 4; ++k)
        if (text == kUnits[k]) return k;
    return -1;
}

py::object in_unit(py::object dates, int rank) {
    if (rank < 0 || rank == 3) return dates;
    return dates.attr("as_unit"_name)(kUnits[rank]);
}

}  // namespace

int pandas_version() { return pandas_parts().version; }

py::object in_unit_of(py::object dates, py::handle a, py::handle b) {
    if (pandas_parts().version < 200) return dates;
    return in_unit(std::move(dates), std::max(unit_rank(a), unit_rank(b)));
}

py::object timestamps_index(const I64Array& nanos, py::handle stamps, py::handle name) {
    py::object dates = datetime_index(nanos, name);
    if (pandas_parts().version < 300) return dates;
    int finest = -1;
    for (py::handle stamp : stamps) finest = std::max(finest, unit_rank(stamp));
    return in_unit(std::move(dates), finest);
}

py::object renamed_axis(py::handle index, py::handle name) {
    // Index._rename(name) is Index.rename(name) without the check that the name is hashable:
    // a view of the index (Index._view) given the name, which is what rename makes of an Index
    // that is not a MultiIndex.
    const PandasParts& parts = pandas_parts();
    if ((name.is_none() || PyUnicode_CheckExact(name.ptr())) && py::isinstance(index, pandas_classes().index) &&
        !py::isinstance(index, pandas_classes().multiindex))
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
        if (py::isinstance(labels, pandas_classes().index)) return py::reinterpret_borrow<py::object>(labels);
        return pandas_classes().index(labels);
    }
    return parts.ensure_index(labels);
}

std::optional<py::object> frame_with_object_columns(py::handle columns, py::handle index, const F64Array& block,
                                                    const std::vector<py::ssize_t>& float_at,
                                                    const std::vector<std::pair<py::ssize_t, py::object>>& object_columns) {
    const PandasParts& parts = pandas_parts();
    if (parts.road == Road::public_api || parts.sanitize_array.is_none()) return std::nullopt;
    // the blocks as (values, positions): a block of its own for each object column
    std::vector<std::pair<py::object, py::object>> parts_of;
    py::array_t<std::int64_t> at(static_cast<py::ssize_t>(float_at.size()));
    std::copy(float_at.begin(), float_at.end(), at.mutable_data());
    parts_of.emplace_back(py::reinterpret_borrow<py::object>(block), at);
    for (const auto& [j, taken] : object_columns) {
        py::object values = parts.sanitize_array(taken, index, "copy"_a = true, "allow_2d"_a = true);
        if (!py::isinstance<py::array>(values) || py::array(values).ndim() != 1 ||
            py::array(values).dtype().kind() != 'O')
            return std::nullopt;
        py::array_t<std::int64_t> one(1);
        one.mutable_at(0) = static_cast<std::int64_t>(j);
        parts_of.emplace_back(values.attr("reshape"_name)(1, -1), one);
    }
    py::object labels = object_index(columns);
    if (parts.road == Road::pandas3) {
        py::list blocks;
        for (const auto& [values, positions] : parts_of) blocks.append(py::make_tuple(values, positions));
        return parts.frame_from_blocks(blocks, index, labels);
    }
    py::list blocks;
    for (const auto& [values, positions] : parts_of) {
        py::object placement = parts.placement(positions);
        blocks.append(parts.road == Road::pandas2 ? parts.make_block(values, placement)
                                                  : parts.new_block(values, "placement"_a = placement));
    }
    py::list axes;
    axes.append(labels);
    axes.append(index);
    return frame_on_manager(parts, parts.manager_type(py::tuple(blocks), axes, "verify_integrity"_a = false), axes);
}

std::optional<py::object> string_cells(py::handle values) {
    const std::optional<py::object> dtype = attribute_if_any(values, "dtype"_name);
    if (!dtype || py::isinstance<py::dtype>(*dtype)) return std::nullopt;
    const std::optional<py::object> storage = attribute_if_any(*dtype, "storage"_name);
    if (!storage || !PyUnicode_Check(storage->ptr()) || storage->cast<std::string>() != "python") return std::nullopt;
    std::optional<py::object> cells = attribute_if_any(values, "_ndarray"_name);
    if (!cells || !py::isinstance<py::array>(*cells) || py::array(*cells).dtype().kind() != 'O') return std::nullopt;
    return cells;
}

py::object text_index(py::handle labels, py::handle name, py::handle a, py::handle b) {
    const PandasParts& parts = pandas_parts();
    py::object dtype = a.attr("dtype"_name);
    if (equals(dtype, parts.object_dtype) || equals(b.attr("dtype"_name), parts.object_dtype))
        return object_index(labels, name);
    return pandas_classes().index(labels, "dtype"_a = dtype, "name"_a = name);
}

py::object stack_present(py::handle frame) {
    const PandasParts& parts = pandas_parts();
    if (parts.version < 201) return frame.attr("stack"_name)();
    // pandas 2.1 and later keep every cell (future_stack=True, the only way from pandas 3 on)
    py::object every = parts.version < 300 ? frame.attr("stack"_name)("future_stack"_a = true) : frame.attr("stack"_name)();
    if (py::isinstance(every, parts.series)) return every.attr("dropna"_name)();
    return every.attr("dropna"_name)("how"_a = "all");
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
    py::object own = manager_.is_none() ? own_values(column_at(frame_, j)) : manager_.attr("iget_values"_name)(j);
    if (!py::isinstance<py::array>(own)) return own;
    // a view of pandas' own array that cannot be written
    py::object seen = own.attr("view"_name)();
    seen.attr("flags"_name).attr("writeable"_name) = false;
    return seen;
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
        if (truth(columns.attr("is_unique"_name)) && !py::isinstance(columns, pandas_classes().multiindex) &&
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

py::object level_number(py::handle index, py::handle level) { return index.attr("_get_level_number"_name)(level); }

// ---------------------------------------------------------------- writing into a frame

namespace {

// Whether pandas holds the frame as a part taken from another frame (what it warns about when
// such a frame is written): such frames are written by pandas, which warns.
bool is_part_of_another(py::handle frame) { return !py::getattr(frame, "_is_copy"_name, py::none()).is_none(); }

// Whether the fast paths may write pandas' own arrays: a pandas they were checked against,
// copy-on-write off (mode.copy_on_write False; True and "warn" leave every write to pandas).
bool writes_in_place() {
    const PandasParts& parts = pandas_parts();
    if (!parts.checked_for_writes) return false;
    return py::getattr(parts.mode, "copy_on_write"_name, py::bool_(false)).ptr() == Py_False;
}

// The block manager of a frame whose own arrays the fast paths may write: None where they may
// not (see writes_in_place) or the frame is a part of another one.
py::object writable_manager(py::handle frame) {
    if (!writes_in_place() || is_part_of_another(frame)) return py::none();
    return readable_manager(frame);
}

// Whether every column of a frame held by a block manager is float64, read off its blocks.
bool all_float64(py::handle manager) {
    for (py::handle block : manager.attr("blocks"_name))
        if (!equals(block.attr("dtype"_name), pandas_parts().float64)) return false;
    return true;
}

// The frame's own float64 array of column j, written in place as pandas writes a float into
// it, where it is one (1-D, writable); nothing otherwise.
std::optional<core::StridedColumn> own_floats(py::handle manager, py::ssize_t j) {
    py::object own = manager.attr("iget_values"_name)(j);
    if (!py::isinstance<py::array>(own)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(own);
    if (a.ndim() != 1 || !a.writeable() || a.strides(0) % static_cast<py::ssize_t>(sizeof(double)) != 0 ||
        !a.dtype().is(py::dtype::of<double>()))
        return std::nullopt;
    return core::StridedColumn{static_cast<double*>(a.mutable_data()), static_cast<std::size_t>(a.shape(0)),
                               a.strides(0) / static_cast<py::ssize_t>(sizeof(double))};
}

bool rows_within(const std::vector<std::int64_t>& rows, std::size_t size) {
    for (std::int64_t row : rows)
        if (row < 0 || static_cast<std::size_t>(row) >= size) return false;
    return true;
}

py::array_t<std::int64_t> row_array(const std::vector<std::int64_t>& rows) {
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(rows.size()), rows.data());
}

// frame.iloc[rows, cols] = value, through pandas.
void iloc_set(py::handle frame, const std::vector<std::int64_t>& rows, py::handle cols, py::handle value) {
    frame.attr("iloc"_name).attr("__setitem__"_name)(py::make_tuple(row_array(rows), cols), value);
}

// The fast path of set_cells: one float into every cell of float64 columns; false where it
// does not fit (nothing written then).
bool set_own_cells(py::handle frame, const std::vector<std::int64_t>& rows, py::handle cols, py::handle value) {
    py::object manager = writable_manager(frame);
    if (manager.is_none() || !PyFloat_CheckExact(value.ptr())) return false;
    py::list positions;
    if (PyList_CheckExact(cols.ptr())) positions = py::reinterpret_borrow<py::list>(cols);
    else positions.append(cols);
    std::vector<core::StridedColumn> columns;
    for (py::handle j : positions) {
        std::optional<core::StridedColumn> own =
            PyLong_CheckExact(j.ptr()) ? own_floats(manager, j.cast<py::ssize_t>()) : std::nullopt;
        if (!own || !rows_within(rows, own->size)) return false;
        columns.push_back(*own);
    }
    const double v = PyFloat_AS_DOUBLE(value.ptr());
    without_gil([&] { core::fill_rows(rows, columns, v); });
    return !columns.empty();
}

}  // namespace

void set_cells(py::handle frame, const std::vector<std::int64_t>& rows, py::handle cols, py::handle value) {
    if (rows.empty()) return;
    if (set_own_cells(frame, rows, cols, value)) return;
    iloc_set(frame, rows, cols, value);
}

void fill_missing_cells(py::handle frame, const std::vector<std::int64_t>& rows, py::handle value,
                        const char* too_short) {
    if (rows.empty()) return;
    // float64 columns of the frame's own take a number in place; any other column is written by pandas
    const py::object manager = writable_manager(frame);
    const bool number = PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr());
    const std::size_t n_cols = py::len(frame.attr("columns"_name));
    const py::array_t<std::int64_t> at_rows = row_array(rows);
    for (std::size_t j = 0; j < n_cols; ++j) {
        const auto at_j = static_cast<py::ssize_t>(j);
        if (const std::optional<core::StridedColumn> own =
                manager.is_none() || !number ? std::nullopt : own_floats(manager, at_j)) {
            if (!rows_within(rows, own->size)) throw py::index_error(too_short);
            const double v = py::cast<double>(value);
            without_gil([&] { core::fill_missing_rows(rows, *own, v); });
            continue;
        }
        py::array_t<bool> gaps(
            column_at(frame, at_j).attr("iloc"_name)[at_rows].attr("isna"_name)().attr("to_numpy"_name)());
        std::vector<std::int64_t> at;
        for (std::size_t k = 0; k < rows.size(); ++k)
            if (gaps.data()[k]) at.push_back(rows[k]);
        if (!at.empty()) iloc_set(frame, at, py::int_(j), value);
    }
}

void append_missing_row(py::handle frame, py::handle key) {
    // pandas builds that row by concatenating the frame with a one-row frame, checking every
    // column of both for missing values; a frame of float64 columns on dates (nanoseconds, no
    // time zone) is grown here as one block instead, with the index pandas' concatenation
    // gives, and the frame object takes the grown data (the same swap of its data that pandas
    // makes).
    py::object index = frame.attr("index"_name), columns = frame.attr("columns"_name);
    const std::size_t n_rows = py::len(index), n_cols = py::len(columns);
    const PandasParts& parts = pandas_parts();
    std::optional<I64Array> dates;
    std::optional<std::int64_t> key_value;
    const py::object manager = writable_manager(frame);
    const bool plain = n_rows > 0 && n_cols > 0 && !manager.is_none() && py::hasattr(manager, "blocks"_name) &&
                       !parts.datetime_dtype.is_none() && equals(index.attr("dtype"_name), parts.datetime_dtype) &&
                       (dates = day_numbers(index, TimestampClass::exact)) &&
                       (key_value = naive_timestamp(key, TimestampClass::or_subclass)) &&
                       !truth(index.attr("__contains__"_name)(key)) && all_float64(manager);
    if (!plain) {
        frame.attr("loc"_name)[key] = py::float_(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    const F64Strided values = frame_values(frame);
    const core::TableView v = table_view(values);
    F64Array grown = new_matrix(n_cols, n_rows + 1);  // a block: one row per column
    const std::span<double> g = view_mut(grown);
    without_gil([&] { core::columns_with_missing_row(v, g); });
    // The index pandas' concatenation gives: the dates and the key, the name kept, no frequency.
    I64Array grown_dates(static_cast<py::ssize_t>(n_rows + 1));
    std::copy(dates->data(), dates->data() + n_rows, grown_dates.mutable_data());
    grown_dates.mutable_data()[n_rows] = *key_value;
    py::object grown_frame = frame_of_block(grown, datetime_index(grown_dates, index.attr("name"_name)), columns);
    frame.attr("_mgr"_name) = grown_frame.attr("_mgr"_name);
    frame.attr("_maybe_update_cacher"_name)("clear"_a = true);
}

void set_column(py::handle frame, py::handle key, py::handle value) {
    // pandas 2's __setitem__ takes a frame that only this code holds for a chained assignment
    // and warns; isetitem and insert are the same steps without that check (a column of a
    // frame with unique text labels, the frame not a part of another one, which __setitem__
    // warns about).
    const PandasParts& parts = pandas_parts();
    if (parts.sets_columns_by_position && PyUnicode_CheckExact(key.ptr()) && !is_part_of_another(frame)) {
        py::object columns = frame.attr("columns"_name);
        if (!py::isinstance(columns, pandas_classes().multiindex) && truth(columns.attr("is_unique"_name))) {
            if (!truth(columns.attr("__contains__"_name)(key))) {
                frame.attr("insert"_name)(py::len(columns), key, value);
                return;
            }
            py::object at = columns.attr("get_loc"_name)(key);
            if (PyLong_CheckExact(at.ptr())) {
                frame.attr("isetitem"_name)(at, value);
                return;
            }
        }
    }
    if (PyObject_SetItem(frame.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

void set_float_columns(py::handle frame, std::initializer_list<const char*> names, const F64Array& block) {
    if (!writable_manager(frame).is_none() && joins_as_block(frame, names)) {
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
    const bool without_copy = writes_in_place() && py::hasattr(frame, "_set_item_mgr"_name);
    py::ssize_t k = 0;
    for (const char* name : names) {
        py::object values = block[py::int_(k++)];
        if (without_copy)
            frame.attr("_set_item_mgr"_name)(name, values);
        else
            set_column(frame, py::str(name), values);
    }
}

// ---------------------------------------------------------------- float values held in one block

namespace {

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
    if (Py_TYPE(frame.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_classes().frame.ptr())) return std::nullopt;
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
    PyTypeObject* const dates_type = reinterpret_cast<PyTypeObject*>(pandas_classes().dates.ptr());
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
    if (Py_TYPE(series.ptr()) != reinterpret_cast<PyTypeObject*>(pandas_classes().series.ptr())) return std::nullopt;
    const std::optional<py::array> cells =
        float_array_of_shape(own_values(series), {py::len(series.attr("index"_name))});
    if (!cells) return std::nullopt;
    return F64Array(*cells);
}

py::object reindex_sharing(py::handle table, py::handle labels) {
    if (pandas_parts().version < 300) return table.attr("reindex"_name)(labels, "copy"_a = false);
    return table.attr("reindex"_name)(labels);
}

void sort_index_in_place(py::handle table) {
    const PandasParts& parts = pandas_parts();
    if (parts.version < 301) {
        table.attr("sort_index"_name)("inplace"_a = true);
        return;
    }
    py::object sorted = table.attr("sort_index"_name)();
    if (const std::optional<py::object> update = attribute_if_any(table, "_update_inplace"_name)) {
        (*update)(sorted);
        return;
    }
    // else the sorted labels and values set on the object itself
    table.attr("index"_name) = sorted.attr("index"_name);
    py::object every_row = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    table.attr("iloc"_name)[every_row] = sorted.attr("to_numpy"_name)();
}

}  // namespace corvane::bind
