/*
 * Carries values between pandas objects and C++ numeric code, and builds Python functions, classes
 * and exceptions from C++. Inputs become float64 arrays checked against their axes, paired with
 * position arrays that tell where each wanted label sits. Spans over that memory go to core loops
 * that run without the GIL, and results return through the pandas constructors. Two pieces of
 * state last for the life of the process: this_module, which set_this_module must fill before
 * global is called, and the function factory's namespace, made on first use. Core errors reach
 * Python as corvane.exceptions classes once install_error_translation has run.
 */
#include "corvane/bind/toolkit.hpp"
#include "corvane/bind/signature.hpp"

#include <pybind11/eval.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <algorithm>
#include <numeric>
#include <vector>

#include "corvane/core/errors.hpp"
#include "corvane/core/leverage.hpp"
#include "corvane/core/levels.hpp"

namespace corvane::bind {

using namespace pybind11::literals;

// ---------------------------------------------------------------- outside modules
py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }

// ---------------------------------------------------------------- values
bool is_series(py::handle obj) { return py::isinstance(obj, pandas().attr("Series")); }
bool is_frame(py::handle obj) { return py::isinstance(obj, pandas().attr("DataFrame")); }

namespace {
py::object to_float_numpy(py::handle obj) {
    // The retry runs outside the try block's protection, so a column that cannot become numbers at
    // all, such as one of plain words, still raises its Python error to the caller.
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
    // A frame of 3 rows and 2 columns needs values of shape (3, 2), and a Series of 3 rows needs
    // (3,). Later code pairs these values with positions taken from the axes, so a mismatch would
    // let it index past the data.
    const bool ok = frame ? (values.ndim() == 2 && values.shape(0) == rows && values.shape(1) == cols)
                          : (values.ndim() == 1 && values.shape(0) == rows);
    if (ok) return;
    std::string shape = "(";
    // Written the way Python prints a tuple: two dimensions give "(3, 2)", while one dimension
    // needs the trailing comma of "(3,)".
    for (py::ssize_t d = 0; d < values.ndim(); ++d) shape += (d ? ", " : "") + std::to_string(values.shape(d));
    shape += values.ndim() == 1 ? ",)" : ")";
    const std::string axes = frame ? std::to_string(rows) + " rows x " + std::to_string(cols) + " columns"
                                   : std::to_string(rows) + " index labels";
    throw py::value_error(what + " has values of shape " + shape + " that do not match its axes (" + axes + ")");
}
}  // namespace

// The result is read through view(), which takes size() doubles in a row from data(). Frames that
// keep their own memory layout go through frame_values and table_view instead.
F64Array float_values(py::handle obj, const std::string& what) {
    F64Array values(to_float_numpy(obj));
    check_shape(obj, values, what);
    return values;
}

F64Strided frame_values(py::handle frame, const std::string& what) {
    // Checked before the conversion, so that an object of another kind is reported under the name
    // in `what` and not as a failed to_numpy call.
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
    // Callables without a __module__ text, such as some wrapper objects, keep the bare name. Those
    // without a __qualname__ are named by their repr.
    py::object module = py::getattr(callable, "__module__", py::none());
    if (py::isinstance<py::str>(module)) {
        std::string m = module.cast<std::string>();
        // A module name without a dot is kept whole: rfind returns npos, and npos + 1 wraps round
        // to 0.
        name = m.substr(m.rfind('.') + 1) + "." + name;
    }
    return answer_of(name.c_str());
}

core::TableView table_view(const F64Strided& values) {
    // NumPy counts strides in bytes and the view counts them in doubles. A row-major 3 x 2 table
    // has strides of 16 and 8 bytes, giving 2 and 1; the same table stored by columns has 8 and
    // 24, giving 1 and 3.
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return {values.data(), static_cast<std::size_t>(values.shape(0)), static_cast<std::size_t>(values.shape(1)),
            values.strides(0) / item, values.strides(1) / item};
}

// These four views borrow the array's memory and keep no reference to it, so the array must
// outlive the span.
std::span<const double> view(const F64Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
std::span<double> view_mut(F64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }
std::span<const std::int64_t> view(const I64Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
std::span<std::int64_t> view_mut(I64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }

// The memory is not initialised, here or in new_matrix: the caller must write each element before
// the array is handed out.
F64Array new_vector(std::size_t n) { return F64Array(static_cast<py::ssize_t>(n)); }
F64Array new_matrix(std::size_t rows, std::size_t cols) {
    return F64Array({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

I64Array int_array(std::span<const std::int64_t> values) {
    I64Array out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// ---------------------------------------------------------------- alignment
I64Array positions(py::handle axis, py::handle target) {
    // For each target label the result holds its position in `axis`. Equal axes skip the lookup
    // and give 0, 1, 2 and so on, which also lets equal axes with repeated labels through, where
    // get_indexer would raise.
    if (axis.is(target) || axis.attr("equals")(target).cast<bool>()) {
        I64Array identity(static_cast<py::ssize_t>(py::len(target)));
        std::iota(identity.mutable_data(), identity.mutable_data() + identity.size(), std::int64_t{0});
        return identity;
    }
    // Labels that the axis lacks get -1: axis [a, b, c] with target [c, x] gives [2, -1]. Code
    // that uses the result must test for -1 before indexing.
    return I64Array(axis.attr("get_indexer")(target));
}

py::object join_axes(py::handle a, py::handle b) {
    // Equal axes are returned as they are, in their own order and with any repeated labels, which
    // saves the cost of a join.
    if (a.is(b) || a.attr("equals")(b).cast<bool>()) return py::reinterpret_borrow<py::object>(a);
    return a.attr("join")(b, "how"_a = "outer");
}

Groups group_codes(py::handle values) {
    // Values [b, a, b] give codes [1, 0, 1] and labels [a, b]. Missing values get the code -1 and
    // no label.
    py::tuple result = pandas().attr("factorize")(values, "sort"_a = true);
    return {I64Array(result[0]), result[1]};
}


I64Array level_positions(py::handle multiindex, py::handle level, py::handle target) {
    auto [codes, labels] = level_codes(multiindex, level);
    // The arguments are swapped on purpose: the lookup goes from each level label to its position
    // in `target`. Labels [a, b] with target [b, c] give [-1, 0]. Looking up each label once is
    // much cheaper than looking up each row.
    I64Array per_label = positions(target, labels);
    I64Array out(codes.size());
    // The spans are made while the GIL is still held, so that the loop below touches plain memory
    // and no Python object.
    const std::span<const std::int64_t> c = view(codes), p = view(per_label);
    const std::span<std::int64_t> o{out.mutable_data(), static_cast<std::size_t>(out.size())};
    without_gil([&] { core::compose_positions(c, p, o); });
    return out;
}

py::array_t<bool> level_isin(py::handle multiindex, py::handle level, py::handle labels) {
    auto [codes, level_labels] = level_codes(multiindex, level);
    // The membership test runs once per level label, and the codes then carry the flags to the
    // rows. With labels [a, b, c] and a wanted list of [b], the flags are [false, true, false].
    py::array_t<bool> flags(level_labels.attr("isin")(labels));
    py::array_t<bool> out(codes.size());
    const std::span<const std::int64_t> c = view(codes);
    const std::span<const bool> f{flags.data(), static_cast<std::size_t>(flags.size())};
    const std::span<bool> o{out.mutable_data(), static_cast<std::size_t>(out.size())};
    without_gil([&] { core::flags_by_code(c, f, o); });
    return out;
}

Groups level_groups(py::handle multiindex, py::handle level) {
    auto [codes, labels] = level_codes(multiindex, level);
    // Renumbering the codes gives sorted groups only if the level's labels are ascending and
    // unique. A level in another order, or with a repeated label, would give unsorted or split
    // groups, so those cases factorize the row values instead.
    if (!labels.attr("is_monotonic_increasing").cast<bool>() || !labels.attr("is_unique").cast<bool>()) {
        return group_codes(py::reinterpret_borrow<py::object>(multiindex).attr("get_level_values")(level));
    }
    // Keep the labels the rows use, in the level's (ascending) order, and renumber the codes.
    I64Array out(codes.size());
    // The renumbering works in place, so it is done on a copy: the codes belong to the index,
    // which must not change.
    std::copy(codes.data(), codes.data() + codes.size(), out.mutable_data());
    const std::span<std::int64_t> renumbered = view_mut(out);
    const std::size_t n_labels = py::len(labels);
    const std::vector<std::int64_t> used = without_gil([&] { return core::compact_codes(renumbered, n_labels); });
    // With labels [a, b, c] and row codes [2, 0, 2], the used labels are at [0, 2], the codes
    // become [1, 0, 1] and the returned labels are [a, c].
    return {out, labels[int_array(used)]};
}

py::object sorted_union(py::handle a, py::handle b) {
    py::object u = a.attr("union")(b);
    // The pandas union does not promise a sorted result: when both sides are equal, for instance,
    // it can return them in their existing order. The check avoids a second sort in the usual
    // case.
    if (!u.attr("is_monotonic_increasing").cast<bool>()) u = u.attr("sort_values")();
    return u;
}

FrameOnGrid frame_on_grid(py::handle frame, py::handle rows, py::handle cols, const std::string& what) {
    F64Strided values = frame_values(frame, what);
    // The values stay in the frame's own order. The two position arrays have one entry per grid
    // row and grid column, with -1 where the frame lacks that label.
    return {values, positions(frame.attr("index"), rows), positions(frame.attr("columns"), cols)};
}

SeriesOnAxis series_on_axis(py::handle series, py::handle axis, const std::string& what) {
    if (!is_series(series)) {
        // A ValueError, as in require_answer_frame; require_series raises a TypeError for the same
        // mismatch.
        throw py::value_error(what + " must be a Series, got " + std::string(Py_TYPE(series.ptr())->tp_name));
    }
    F64Array values = float_values(series, what);
    return {values, positions(series.attr("index"), axis)};
}

// ---------------------------------------------------------------- leverage
F64Array leverage_multipliers(py::handle leverage_ratio, py::handle dates) {
    const std::size_t n = py::len(dates);
    F64Array out = new_vector(n);
    std::span<double> m = view_mut(out);
    if (leverage_ratio.is_none()) {
        std::fill(m.begin(), m.end(), 1.0);
    } else if (is_series(leverage_ratio)) {
        // Dates the Series lacks get the multiplier 1.
        SeriesOnAxis ratios = series_on_axis(leverage_ratio, dates, argument("leverage_ratio"));
        const std::span<const double> r = view(ratios.values);
        const std::span<const std::int64_t> p = view(ratios.positions);
        without_gil([&] { core::leverage_multipliers(r, p, m); });
    } else {
        // py::float_ converts as Python's float() does, so integers and NumPy scalars are accepted
        // and an unsuitable object raises. The multiplier is worked out once and repeated for each
        // date.
        std::fill(m.begin(), m.end(), core::leverage_multiplier(py::float_(py::reinterpret_borrow<py::object>(leverage_ratio)).cast<double>()));
    }
    return out;
}

// ---------------------------------------------------------------- results
py::object make_series(F64Array values, py::handle index, py::handle name) {
    return pandas().attr("Series")(values, "index"_a = index, "name"_a = name);
}

py::object make_frame(F64Array values, py::handle index, py::handle columns) {
    return pandas().attr("DataFrame")(values, "index"_a = index, "columns"_a = columns);
}

py::object make_multiindex(py::list levels, py::list codes, py::handle names) {
    // Without the integrity check pandas does not look at the codes, so the caller must supply
    // code lists of equal length, each code being -1 or a valid position in its level.
    return pandas().attr("MultiIndex")("levels"_a = levels, "codes"_a = codes, "names"_a = names,
                                       "verify_integrity"_a = false);
}

// ---------------------------------------------------------------- records
py::str interned(const char* text) { return py::reinterpret_borrow<py::str>(own(PyUnicode_InternFromString(text))); }

// Takes over a new reference from a Python C API call. Null must mean that a Python error is
// already set, since error_already_set picks up that pending error. A borrowed reference must not
// be passed here, or it would be released once too often.
py::object own(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

RecordLayout::RecordLayout(const std::vector<py::object>& keys) {
    // Storing the keys once with None fixes their order. Setting a value for an existing key later
    // leaves its place unchanged, so records made from one layout list their keys alike whatever
    // order they are filled in.
    for (const py::object& key : keys) set_value(template_.ptr(), key.ptr(), Py_None);
}

// A shallow copy is enough, because the template's values are all None. Keys that are never filled
// stay None in the record.
py::object RecordLayout::make() const { return own(PyDict_Copy(template_.ptr())); }

void set_value(PyObject* record, PyObject* key, PyObject* value) {
    // PyDict_SetItem takes its own references to key and value, so the caller keeps and must still
    // release its own.
    if (PyDict_SetItem(record, key, value) != 0) throw py::error_already_set();
}

void set_number(PyObject* record, PyObject* key, double value) {
    // The temporary owns the new float until the dictionary has its own reference, and also
    // releases it if the store throws.
    py::object number = own(PyFloat_FromDouble(value));
    set_value(record, key, number.ptr());
}

bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    // Both arguments must be str objects: these macros read the object's memory without checking
    // its type.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    // Python stores a text in the narrowest character width that fits it, so texts of different
    // kind cannot be equal. The kind is also the bytes per character: 3 characters of kind 2
    // compare 6 bytes.
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

py::object get_item(py::handle mapping, py::handle key) {
    // Only plain dictionaries take the fast path. A dict subclass may define __missing__ or its
    // own __getitem__, which the direct lookup would bypass, so it goes through PyObject_GetItem.
    if (PyDict_CheckExact(mapping.ptr())) {
        if (PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr()))
            return py::reinterpret_borrow<py::object>(value);
        // Null has two meanings here: a failed lookup, for example an unhashable key, leaves an
        // error set, while an absent key leaves none and needs the KeyError made below.
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return own(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

double stored_number(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double number = PyFloat_AsDouble(value);
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid number, so only a pending
    // Python error tells the two apart.
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

std::size_t ColumnBuffer::add_column(double fill) {
    // Columns lie one after another, so column c starts at c * rows_: with 3 rows, column 1 takes
    // elements 3 to 5. Growing the vector can move its memory, so pointers into earlier columns
    // must be fetched again after this call.
    data_.resize(data_.size() + rows_, fill);
    return columns_++;
}

py::object ColumnBuffer::frame(py::handle index, py::handle columns) {
    // Zero rows or zero columns leave no data to share, but the frame still needs its shape, such
    // as 0 x 4, to match the axes.
    if (data_.empty()) return make_frame(new_matrix(rows_, columns_), index, columns);
    // The data moves to the heap so that the arrays can outlive this buffer. The capsule is the
    // array's base object and deletes the vector when the last array using the memory is gone.
    auto* owned = new std::vector<double>(std::move(data_));
    py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    F64Array by_column({static_cast<py::ssize_t>(columns_), static_cast<py::ssize_t>(rows_)}, owned->data(),
                       free_when_done);
    // The move left data_ empty, so the column count must return to 0 as well; otherwise the next
    // add_column would return an index that does not match its place in the data.
    columns_ = 0;
    // DataFrame(values.T) keeps the columns-by-rows array as its block: no copy.
    return pandas().attr("DataFrame")(by_column.attr("T"), "index"_a = index, "columns"_a = columns, "copy"_a = false);
}

// ---------------------------------------------------------------- checks
void check_exact_type(py::handle value, const char* param, py::handle expected, bool allow_none) {
    if (allow_none && value.is_none()) return;
    // Compares type objects by identity, so a subclass is refused: a bool does not pass for int,
    // nor an OrderedDict for dict. `expected` must itself be a type, since its tp_name is read
    // below.
    if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == expected.ptr()) return;
    char message[800];
    // Each inserted text is cut at 200 characters, so three of them and the fixed wording fit the
    // buffer.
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

void require_answer_frame(py::handle answer, const std::string& what) {
    // A ValueError, because the object is the answer of a call; require_frame raises a TypeError,
    // because there the object is a caller's argument.
    if (!is_frame(answer)) throw py::value_error(what + " must be a DataFrame, got " + Py_TYPE(answer.ptr())->tp_name);
}

py::tuple unpack(py::handle value, std::size_t n) {
    py::tuple items(n);
    std::size_t got = 0;
    for (py::handle item : py::iter(value)) {
        // Behaves like Python's own unpacking and accepts any iterable. With n = 2 and three
        // items, the third raises before it is stored, so an endless iterator stops after n + 1
        // items.
        if (got == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        items[got++] = py::reinterpret_borrow<py::object>(item);
    }
    // Slots that were not reached are still empty, so a short tuple must not be returned.
    if (got < n) {
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(got) + ")");
    }
    return items;
}

// ---------------------------------------------------------------- errors
py::object outside_exception(const char* name) { return py::module_::import("corvane.exceptions").attr(name); }

void raise_outside(const char* name, const py::tuple& args) {
    py::object cls = outside_exception(name);
    // The arguments are passed on separately, so an exception class with several constructor
    // parameters can be raised. The overload below passes its message as the single argument.
    py::object instance = cls(*args);
    PyErr_SetObject(cls.ptr(), instance.ptr());
    // error_already_set takes its content from the pending Python error, so PyErr_SetObject must
    // come first.
    throw py::error_already_set();
}

void raise_outside(const char* name, const std::string& message) { raise_outside(name, py::make_tuple(message)); }

namespace {
// Sets the Python error for a core failure; never throws (a translator must not).
void set_outside_error(const char* name, const char* message) {
    try {
        raise_outside(name, std::string(message));
    } catch (py::error_already_set& e) {
        // Puts the caught error back as the pending one. If the import of corvane.exceptions or
        // the construction of the exception fails, that failure is what Python sees.
        e.restore();
    }
}
}  // namespace

void install_error_translation() {
    // The translator is local to this extension module. An exception that neither handler matches
    // leaves the lambda again, which is how pybind11 knows to try the next translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const core::AnalysisError& e) {
            set_outside_error("AnalysisError", e.what());
        } catch (const core::InvalidInput& e) {
            set_outside_error("InvalidInput", e.what());
        }
    });
}

// ---------------------------------------------------------------- the module's globals
namespace {
// One per extension module (each links its own copy of this library); never released.
py::object* this_module = nullptr;
}  // namespace

void set_this_module(py::module_ m) { this_module = new py::object(std::move(m)); }

py::object global(const char* name) {
    if (!this_module) throw std::logic_error("extension module used before its init set it");
    // Looked up at each call, so a module attribute that was rebound after loading takes effect.
    // An attribute that does not exist raises AttributeError.
    return this_module->attr(name);
}

std::string this_module_name() { return global("__name__").cast<std::string>(); }

bool truth(py::handle value) {
    // A negative result means that the object's own truth test raised, as a Series of several
    // values does, and that error is passed on.
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool equals(py::handle a, py::handle b) {
    // Identical objects count as equal without a call to __eq__, so a NaN object equals itself
    // here, unlike with Python's == operator.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// ---------------------------------------------------------------- functions
namespace {

// Builds `def <name>(<params>): return native(<arguments>)` as a real Python function, so
// that callers and tools see exactly the parameters, defaults, annotations and names of a
// plain function (inspect.signature, __defaults__, __qualname__, keyword arguments).
// The functions' code carries the file of the module they belong to (the extension module's
// path, or "<module name>" when it cannot be found), so tracebacks say where they are.
//
// Annotations are evaluated, once, in one namespace shared by every module: the typing
// names, the pandas and NumPy classes, the option texts several modules take, and the
// dictionary layouts (TypedDict classes) that modules define with define_layout. The
// layouts live in the module LAYOUTS, made on first use and kept in sys.modules, so that
// every extension module of the process (each with its own copy of this source) finds the
// same classes, and a stub can import them from there.
constexpr const char* kFactorySource = R"PY(
import datetime as _datetime
import importlib.util as _util
import inspect as _inspect
import sys as _sys
import types as _types
import typing as _typing

import numpy as _numpy
import pandas as _pandas

LAYOUTS = "corvane.analysis._typing"

_files = {}

def module_file(module_name):
    if module_name not in _files:
        try:
            found = _util.find_spec(module_name)
        except (ImportError, ValueError):
            found = None
        _files[module_name] = found.origin if found is not None and found.origin else "<%s>" % module_name
    return _files[module_name]


class NotRequired:
    """NotRequired[T] in a layout's fields: a key that the dictionary may lack."""

    def __init__(self, value_type):
        self.value_type = value_type

    def __class_getitem__(cls, value_type):
        return cls(value_type)


_BASE = {name: getattr(_typing, name) for name in (
    "Any", "Callable", "Dict", "Hashable", "Iterable", "List", "Literal", "Mapping", "Optional",
    "Sequence", "Tuple", "Union")}
_BASE.update(
    pd=_pandas, np=_numpy, datetime=_datetime, NotRequired=NotRequired,
    Series=_pandas.Series, DataFrame=_pandas.DataFrame, Index=_pandas.Index,
    MultiIndex=_pandas.MultiIndex, DatetimeIndex=_pandas.DatetimeIndex,
    Timestamp=_pandas.Timestamp, ndarray=_numpy.ndarray,
    # A day as callers give it: anything pandas.Timestamp takes (a text, a date, a timestamp).
    DateLike=_typing.Union[str, _datetime.date, _pandas.Timestamp],
    # Days as an index or a list of timestamps.
    Dates=_typing.Union[_pandas.DatetimeIndex, _typing.Sequence[_pandas.Timestamp]],
    # A leverage ratio: none, one number, or a Series of ratios by date.
    LeverageRatio=_typing.Optional[_typing.Union[float, _pandas.Series]],
    # A benchmark's detail in the form its type takes: an index, instrument or yield id (text),
    # a mix of index ids and weights, or the daily return of cash.
    BenchmarkDetail=_typing.Union[str, _typing.Mapping[str, float], float],
    # The benchmark types the analyses serve (the values of BenchmarkType they compute).
    BenchmarkTypeName=_typing.Literal["index", "mixed_index", "yield_rate", "cash"],
    # The classification standards of the industry classing (the values of BrinsonStandard).
    StandardName=_typing.Literal["sws", "citcs", "transaction_type", "asset_class", "bond_sector1",
                                 "bond_sector2", "nation_econ", "futures_varieties"],
    # The versions of the stock factor risk model (the values of StockFactorModel).
    ModelName=_typing.Literal["v1", "v2"],
)


def layouts():
    module = _sys.modules.get(LAYOUTS)
    if module is None:
        module = _types.ModuleType(LAYOUTS, (
            "Layouts of the dictionaries that the analyses take and return (typing.TypedDict).\n\n"
            "The analysis modules make this module when they load: import its names under\n"
            "typing.TYPE_CHECKING, or after importing an analysis module."))
        module.__layout_fields__ = {}
        _sys.modules[LAYOUTS] = module
        parent, _, child = LAYOUTS.rpartition(".")
        if parent in _sys.modules:
            setattr(_sys.modules[parent], child, module)
    return module


def annotation_names():
    names = dict(_BASE)
    names.update((k, v) for k, v in vars(layouts()).items() if not k.startswith("_"))
    return names


def define_layout(name, fields, doc):
    module = layouts()
    known = module.__layout_fields__.get(name)
    if known is not None:
        if known != fields:
            raise RuntimeError("layout %s defined twice with different fields" % name)
        return getattr(module, name)
    layout = _typing.TypedDict(name, {})
    names = annotation_names()
    names[name] = layout  # a layout may hold itself (a tree node)
    exec("def __fields(*, %s):\n    pass\n" % fields, names)
    annotations, required, optional = {}, [], []
    for p in _inspect.signature(names["__fields"]).parameters.values():
        value_type = p.annotation
        if isinstance(value_type, NotRequired):
            optional.append(p.name)
            value_type = value_type.value_type
        else:
            required.append(p.name)
        annotations[p.name] = value_type
    layout.__annotations__ = annotations
    layout.__required_keys__ = frozenset(required)
    layout.__optional_keys__ = frozenset(optional)
    layout.__total__ = not optional
    layout.__module__ = LAYOUTS
    layout.__doc__ = doc
    setattr(module, name, layout)
    module.__layout_fields__[name] = fields
    return layout


def make_function(namespace, name, params, native, qualname, doc, returns=None, checks=""):
    probe = dict(namespace)
    exec("def %s(%s):\n    pass\n" % (name, params), probe)
    arguments = []
    for p in _inspect.signature(probe[name]).parameters.values():
        if p.kind is p.VAR_POSITIONAL:
            arguments.append("*" + p.name)
        elif p.kind is p.VAR_KEYWORD:
            arguments.append("**" + p.name)
        elif p.kind is p.KEYWORD_ONLY:
            arguments.append("%s=%s" % (p.name, p.name))
        else:
            arguments.append(p.name)
    source = (
        "def __corvane_factory(__native):\n"
        "    def %s(%s)%s:\n"
        "%s"
        "        return __native(%s)\n"
        "    return %s\n" % (name, params, (" -> " + returns) if returns else "",
                            "".join("        %s\n" % line for line in checks.splitlines()),
                            ", ".join(arguments), name)
    )
    exec(compile(source, module_file(namespace["__name__"]), "exec"), namespace)
    function = namespace.pop("__corvane_factory")(native)
    function.__qualname__ = qualname or name
    function.__doc__ = doc
    return function


def take_over_signature(wrapper, wrapped):
    wrapper.__wrapped__ = wrapped
    wrapper.__doc__ = getattr(wrapped, "__doc__", None)
    annotations = getattr(wrapped, "__annotations__", None)
    if isinstance(annotations, dict):
        wrapper.__annotations__ = dict(annotations)
    try:
        wrapper.__signature__ = _inspect.signature(wrapped)
    except (TypeError, ValueError):  # a callable without a signature: the wrapper's own stays
        pass
)PY";

// The factory's namespace: created once per extension module, at its first use (module
// import, under the GIL), and deliberately never destroyed: it must not outlive the
// interpreter's teardown.
py::dict& factory() {
    static py::dict* ns = [] {
        auto* made = new py::dict();
        (*made)["__name__"] = "corvane._function_factory";
        (*made)["__builtins__"] = py::module_::import("builtins");
        // The dictionary serves as the globals of the source, so its functions find one another
        // there and share the _files cache between calls.
        py::exec(kFactorySource, *made);
        return made;
    }();
    return *ns;
}

}  // namespace

py::object make_function(const std::string& module_name, const FunctionSignature& signature, py::object impl, py::dict names) {
    // annotation_names returns a new dictionary on each call. It becomes the globals of the one
    // function built here, so the names added below do not leak into other functions.
    py::dict ns = factory()["annotation_names"]();
    ns["__name__"] = module_name;
    ns["__builtins__"] = py::module_::import("builtins");
    // Later entries win: the caller's names replace the shared annotation names, and the names of
    // the declared parameters replace both.
    for (auto item : names) ns[item.first] = item.second;
    // The argument checks the declared parameters ask for (signature.hpp), and the plain list.
    DeclaredParameters declared = declare_parameters(signature.name, signature.params, ns);
    // These must be in place before the factory runs, because Python evaluates defaults and
    // annotations when it executes the def statement.
    for (auto item : declared.names) ns[item.first] = item.second;
    py::object doc = signature.doc ? py::object(py::str(signature.doc)) : py::object(py::none());
    py::object qualname = signature.qualname ? py::object(py::str(signature.qualname)) : py::object(py::none());
    py::object returns = signature.returns ? py::object(py::str(signature.returns)) : py::object(py::none());
    // The factory first defines an empty function to learn the kind of each parameter, then writes
    // the forwarding call from them. Parameters "a, *, b=1" become the call __native(a, b=b). The
    // check lines run before that call, inside the new function.
    return factory()["make_function"](ns, signature.name, declared.params, impl, qualname, doc, returns,
                                      declared.checks);
}

py::object annotation(const char* expression) {
    return py::eval(expression, factory()["annotation_names"]());
}

py::object define_layout(const char* name, const char* fields, const char* doc) {
    py::object text = doc ? py::object(py::str(doc)) : py::object(py::none());
    // A repeated definition returns the existing class if the `fields` text is identical and
    // raises RuntimeError if not. The texts are compared as written, so even a difference in
    // spacing counts.
    return factory()["define_layout"](name, fields, text);
}

void take_over_signature(py::handle wrapper, py::handle wrapped) { factory()["take_over_signature"](wrapper, wrapped); }

py::object make_class(const std::string& module_name, const char* name, py::dict members, const char* doc) {
    py::dict ns;
    ns["__module__"] = module_name;
    ns["__qualname__"] = name;
    ns["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    // Copied last, so a member named __doc__, __qualname__ or __module__ replaces the value set
    // above.
    for (auto item : members) ns[item.first] = item.second;
    py::object type = py::module_::import("builtins").attr("type");
    return type(name, py::make_tuple(py::module_::import("builtins").attr("object")), ns);
}

py::object make_property(py::object getter) { return py::module_::import("builtins").attr("property")(getter); }

py::object make_cached_property(py::object getter) {
    // A cached_property learns its name while type() builds the class, so it must be among the
    // members given to make_class. Attached to a finished class it would have no name and fail on
    // first access.
    return py::module_::import("functools").attr("cached_property")(getter);
}

py::object def_function(py::module_& m, const FunctionSignature& signature, py::object impl, py::dict names) {
    py::object fn = make_function(m.attr("__name__").cast<std::string>(), signature, std::move(impl), std::move(names));
    // Stored under signature.name, which may differ from the qualname the function shows; an
    // attribute of that name already on the module is replaced.
    m.attr(signature.name) = fn;
    return fn;
}

// ---------------------------------------------------------------- index levels
LevelCodes level_codes(py::handle multiindex, py::handle level) {
    // Accepts a level's name or its number. The codes have one entry per row and point into the
    // labels, with -1 for a missing value, and the labels can include some that no row uses.
    // Labels [a, b] with codes [1, 1, 0] stand for the rows b, b, a.
    py::object number = multiindex.attr("_get_level_number")(level);
    return {I64Array(multiindex.attr("codes")[number]), multiindex.attr("levels")[number]};
}

bool is_missing_scalar(py::handle value) {
    if (value.is_none()) return true;
    // NumPy's float64 is a subclass of Python's float and is settled here; other widths, such as
    // float32, reach the check against numpy.floating below.
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    // Text and integers are never missing. Answering for them here avoids the slower pandas
    // attribute lookups.
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) return false;
    py::module_ pd = pandas();
    // Compared by identity, because pd.NA == pd.NA gives NA, which has no truth value, and NaT
    // does not equal itself.
    if (value.is(pd.attr("NA")) || value.is(pd.attr("NaT"))) return true;
    if (py::isinstance(value, numpy().attr("floating"))) return std::isnan(value.cast<double>());
    return false;
}

}  // namespace corvane::bind
