// The binding toolkit shared by every extension module of corvane.analysis.
//
// Each module converts pandas objects at its edge with these helpers, hands plain
// arrays to the numeric core (corvane/core) and builds pandas results back:
//
//   * values    : Series / DataFrame cells as contiguous float64 arrays (NaN for missing)
//   * alignment : label positions (Index.get_indexer) and the joins pandas arithmetic uses
//   * results   : Series / DataFrame from arrays with exact index, columns and names
//   * checks    : the exact-type argument check and "is a Series / DataFrame" checks
//   * errors    : core failures become the corvane.exceptions class of the same name
//   * functions : module-level callables that look like plain Python functions
//                 (parameter names, defaults, annotations, inspect.signature, __qualname__)
//                 and the dictionary layouts their annotations name
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/core/table.hpp"

namespace corvane::bind {

namespace py = pybind11;

// C-contiguous float64 / int64 arrays (converted on demand).
using F64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
// float64 array of any memory layout (a DataFrame's values are read in place).
using F64Strided = py::array_t<double, py::array::forcecast>;

// ---------------------------------------------------------------- threads
// Runs `kernel()` with the GIL released and returns its result; the one way a module runs
// a core kernel. The kernel must touch no Python object: read the arrays (and allocate the
// result arrays) under the GIL first, hand the kernel spans into them, and build pandas
// objects after it returns. A C++ exception thrown by the kernel leaves with the GIL held
// again, so the module's error translation applies as usual.
template <class Kernel>
decltype(auto) without_gil(Kernel&& kernel) {
    py::gil_scoped_release release;
    return std::forward<Kernel>(kernel)();
}

// ---------------------------------------------------------------- outside modules
py::module_ pandas();
py::module_ numpy();

// ---------------------------------------------------------------- values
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

// ---------------------------------------------------------------- alignment
// For each label of `target`, its position in `axis`, or -1 where `axis` lacks it.
// Identity when the two axes are equal. Raises (pandas' error) on a non-unique `axis`.
I64Array positions(py::handle axis, py::handle target);

// The axis pandas arithmetic gives two operands: `a` when both are equal, else their
// outer join (sorted where the labels allow it).
py::object join_axes(py::handle a, py::handle b);

// Group codes of a sequence of labels: codes[i] is the position of values[i] among the
// distinct labels `uniques` (sorted ascending), -1 for a missing label (pandas.factorize).
struct Groups {
    I64Array codes;
    py::object uniques;
};
Groups group_codes(py::handle values);

// MultiIndex levels, addressed by name or number, worked through their codes so that a
// label is hashed once per distinct value instead of once per row.
//   level_positions: per row, the position in `target` of the row's label (-1: absent)
//   level_isin:      per row, whether the row's label is one of `labels` (a bool array)
//   level_groups:    group codes of the level over the labels the rows use, ascending
I64Array level_positions(py::handle multiindex, py::handle level, py::handle target);
py::array_t<bool> level_isin(py::handle multiindex, py::handle level, py::handle labels);
Groups level_groups(py::handle multiindex, py::handle level);

// Union of two axes, sorted ascending.
py::object sorted_union(py::handle a, py::handle b);

// A DataFrame seen on a grid of row and column labels, without copying it; the arrays
// that the core's view points into live as long as this object.
struct FrameOnGrid {
    F64Strided values;
    I64Array rows, cols;
    core::GridSource source() const { return {table_view(values), view(rows), view(cols)}; }
};
FrameOnGrid frame_on_grid(py::handle frame, py::handle rows, py::handle cols, const std::string& what = "a table");

// A Series seen on an axis of labels.
struct SeriesOnAxis {
    F64Array values;
    I64Array positions;
    core::VectorSource source() const { return {view(values), view(positions)}; }
};
SeriesOnAxis series_on_axis(py::handle series, py::handle axis, const std::string& what = "a series");

// ---------------------------------------------------------------- leverage
// Leverage multipliers (1 / ratio; 1 for a zero or NaN ratio, 0 for an infinite one), one
// per label of `dates`, from a leverage ratio that is None (all 1), a number (the same
// everywhere) or a Series by date (aligned to `dates`: a date it lacks gets 1, its other
// dates are dropped).
F64Array leverage_multipliers(py::handle leverage_ratio, py::handle dates);

// ---------------------------------------------------------------- results
py::object make_series(F64Array values, py::handle index, py::handle name = py::none());
py::object make_frame(F64Array values, py::handle index, py::handle columns);
// A MultiIndex straight from its levels and per-row codes, without re-hashing any label: the
// caller guarantees unique levels and codes in -1 .. len(level) - 1 (pandas does not check).
py::object make_multiindex(py::list levels, py::list codes, py::handle names);

// ---------------------------------------------------------------- records
// Documents of the document store and their records are plain dicts, made and read here
// through the C API (one dict per record is most of the work of a day cache).

// The interned text `text`: the same object for every caller, so a dict look-up with it
// finds a key made from it by identity, without comparing characters.
py::str interned(const char* text);

// An owned reference to an object just made through the C API (null: the error set is raised).
py::object own(PyObject* made);

// Records of one layout: each a copy of a template holding the keys in order (a copy clones
// the key table instead of inserting key by key), whose values the caller then sets with
// set_value / set_number on the same key objects (each set only replaces a value).
class RecordLayout {
public:
    explicit RecordLayout(const std::vector<py::object>& keys);
    py::object make() const;  // a new record, every value None
private:
    py::dict template_;
};
void set_value(PyObject* record, PyObject* key, PyObject* value);  // record[key] = value
void set_number(PyObject* record, PyObject* key, double value);    // record[key] = float(value)

// Two texts (exact str objects) with the same characters; the same object at once.
bool same_text(PyObject* a, PyObject* b);

// mapping[key] as a new reference (the C API for a dict, the mapping protocol otherwise),
// raising KeyError(key) when it is missing.
py::object get_item(py::handle mapping, py::handle key);

// A stored number as a double: a float directly, anything else through float(value) (its
// TypeError or ValueError raised).
double stored_number(PyObject* value);

// Pauses the cyclic garbage collector while many records are made or read: records hold no
// cycles, and each collection would otherwise walk every record made so far.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
private:
    int was_enabled_;
};

// Per-column values gathered record by record: column j is a run of `rows` doubles, and a
// column first met late is added with every earlier row set to its fill value. The frame is
// made from the buffer without copying it (the DataFrame's block is the columns-by-rows array).
class ColumnBuffer {
public:
    explicit ColumnBuffer(std::size_t rows) : rows_(rows) {}
    std::size_t add_column(double fill);  // its column number
    double* column(std::size_t j) { return data_.data() + j * rows_; }
    std::size_t columns() const { return columns_; }
    py::object frame(py::handle index, py::handle columns);  // hands the buffer over
private:
    std::size_t rows_, columns_ = 0;
    std::vector<double> data_;
};

// ---------------------------------------------------------------- checks
// Raises TypeError "Argument '<param>' has incorrect type (expected <type>, got <type>)"
// unless `value` is exactly of `expected` (a subclass is refused) or, when allowed, None.
void check_exact_type(py::handle value, const char* param, py::handle expected, bool allow_none = true);
void check_exact_str(py::handle value, const char* param, bool allow_none = true);
void check_exact_dict(py::handle value, const char* param, bool allow_none = true);

// Raises TypeError naming the parameter unless `value` is a pandas Series / DataFrame.
void require_series(py::handle value, const char* param);
void require_frame(py::handle value, const char* param);
// Raises ValueError unless an outside call's answer is a DataFrame; `what` as for frame_values.
void require_answer_frame(py::handle answer, const std::string& what);

// The items of an iterable result unpacked like `a, b = value`: exactly `n` items, else the
// interpreter's ValueError ("not enough values to unpack (expected 2, got 1)" / "too many
// values to unpack (expected 2)").
py::tuple unpack(py::handle value, std::size_t n);

// ---------------------------------------------------------------- errors
// The exception class `name` of corvane.exceptions.
py::object outside_exception(const char* name);

// Raises corvane.exceptions.<name>(*args).
[[noreturn]] void raise_outside(const char* name, const py::tuple& args);
[[noreturn]] void raise_outside(const char* name, const std::string& message);

// Registers, for the calling module, the conversion of the core's failures
// (corvane::core::AnalysisError, InvalidInput) into corvane.exceptions.
void install_error_translation();

// ---------------------------------------------------------------- the module's globals
// An extension module keeps its imported names (data client, sibling functions, tables) as
// module attributes and reads them at call time, as a Python module reads its globals, so a
// host or a test that rebinds one is heard. set_this_module is called once in the module's
// init; the module is kept for the life of the process.
void set_this_module(py::module_ m);
py::object global(const char* name);
std::string this_module_name();

// Python's truth value of `value` and `a == b` taken as one (as `if a == b:`), errors raised.
bool truth(py::handle value);
bool equals(py::handle a, py::handle b);

// ---------------------------------------------------------------- functions
// Annotations of a made function (in `params` and `returns`) are Python expressions evaluated
// once, when the function is made, in a namespace every module shares (so a module imports
// none of them):
//   typing      Any Callable Dict Hashable Iterable List Literal Mapping Optional Sequence Tuple
//               Union, and NotRequired (for layouts)
//   pandas      pd Series DataFrame Index MultiIndex DatetimeIndex Timestamp; NumPy: np ndarray
//   dates       datetime; DateLike: a day as callers give it (a text, a date or a timestamp);
//               Dates: days as a DatetimeIndex or a list of timestamps
//   options     BenchmarkTypeName, StandardName, ModelName: Literal of the values the analyses
//               serve for a benchmark type, an industry classification standard, a factor
//               model version
//   values      LeverageRatio (None, a number or a Series by date); BenchmarkDetail (an id, a
//               mix of index ids and weights, or a cash return)
//   layouts     every dictionary layout defined so far (define_layout)
// plus the `names` the call adds (the module's own classes, values for defaults). A few
// annotation forms also check the argument before the implementation runs (`Series`,
// `DataFrame`, `Exact[T]`, `ExactOrNone[T]`: see corvane/bind/signature.hpp); the others only
// describe the values.
struct FunctionSignature {
    const char* name;              // __name__
    const char* params;            // Python parameter list, e.g. "p_returns: Series, b_returns: Series"
                                   // (both checked to be pandas Series)
    const char* doc = nullptr;     // __doc__
    const char* qualname = nullptr;  // __qualname__ (defaults to name)
    const char* returns = nullptr;   // return annotation, e.g. "Tuple[DataFrame, bool]"
};

// A plain Python function `def <name>(<params>) -> <returns>: return impl(<params>)`, defined
// in module `module_name`, whose annotations and defaults are evaluated once, now, in the
// shared namespace above plus `names`. `impl` receives the arguments positionally
// (keyword-only ones by keyword).
py::object make_function(const std::string& module_name, const FunctionSignature& signature, py::object impl,
                         py::dict names = py::dict());

// An annotation expression evaluated in the shared namespace: a module's own alias for the
// `names` of its functions (e.g. "Mapping[str, Tuple[Optional[Series], bool]]").
py::object annotation(const char* expression);

// A dictionary layout: the typing.TypedDict class `name` whose keys and value types are
// `fields`, written as keyword parameters ("factor: str, value: float, children:
// Optional[List[SplitNode]]"; NotRequired[T] for a key the dictionary may lack) and evaluated
// in the shared namespace, where the layout itself and every earlier one can be named.
// Layouts belong to no analysis module: they live in corvane.analysis._typing, which the
// stubs import them from, and join the namespace of every later annotation. Defining a
// layout again with the same fields returns the first one.
py::object define_layout(const char* name, const char* fields, const char* doc = nullptr);

// A decorator's wrapper that passes every argument on to `wrapped` (a timing wrapper) shows
// `wrapped`'s parameters: it keeps its own __name__ and __qualname__ and takes over __doc__,
// __annotations__ and __signature__, with `wrapped` as __wrapped__ (functools.wraps without
// the names), so inspect.signature and help() show the real parameters.
void take_over_signature(py::handle wrapper, py::handle wrapped);

// A plain Python class `name` (base: object) of module `module_name` whose namespace is
// `members` (functions from make_function, property(...), functools.cached_property(...)),
// in the order given.
py::object make_class(const std::string& module_name, const char* name, py::dict members, const char* doc = nullptr);
py::object make_property(py::object getter);         // builtins.property(getter)
py::object make_cached_property(py::object getter);  // functools.cached_property(getter)

// make_function in module `m`, bound as the attribute `signature.name` of `m`; returns it.
py::object def_function(py::module_& m, const FunctionSignature& signature, py::object impl, py::dict names = py::dict());

// ---------------------------------------------------------------- index levels
// One level of a MultiIndex without materialising its values: per row, the position of the
// row's label among `labels` (the level's distinct labels, as pandas keeps them; -1 for a
// missing label). `level` is a level name or number; pandas raises KeyError for a name the
// index does not have.
struct LevelCodes {
    I64Array codes;
    py::object labels;
};
LevelCodes level_codes(py::handle multiindex, py::handle level);

// True for a missing scalar: None, a floating-point NaN (Python or NumPy), pandas' NA or NaT.
bool is_missing_scalar(py::handle value);

}  // namespace corvane::bind
