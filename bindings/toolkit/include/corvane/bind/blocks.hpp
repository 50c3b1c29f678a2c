// pandas' own parts: the one place that knows how pandas holds a table (its block manager,
// blocks and their placements, a frame's item cache and copy flag, private constructors).
// Everything else reads and builds pandas objects through the operations below.
//
// Each operation looks pandas' parts up once per process and, where the pandas in use lacks
// one of them, does the same work through pandas' public API (named as "else ..." below), so
// that its result is the same either way.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/bind/values.hpp"

namespace corvane::bind {

// ---------------------------------------------------------------- objects from their parts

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
// A float64 Series with entries set, made once: what series.copy() gives after
// copy[label] = value for each entry in turn (a label the index holds has its cells set, any
// other is appended: the index grows by Index.insert at its end, as pandas grows it). A Series
// of another dtype or on a MultiIndex is copied and set by pandas.
py::object with_entries(py::handle series, std::initializer_list<std::pair<const char*, double>> entries);
// pandas.Index(values, dtype=object, name=name) for a list or tuple of any objects (and
// pandas.Index(values, name=name) where every value is a str): an object Index over a new
// array of the same objects, made from that array directly. pandas' constructor reads the
// dtype, sanitizes the list and checks it again, about a hundred times the cost.
py::object object_index(py::handle values, py::handle name = py::none());
// pandas.DatetimeIndex(nanos.view("datetime64[ns]"), name=name): nanoseconds since the epoch
// (INT64_MIN: NaT), no time zone, no frequency, made from the values directly. The index
// holds the array itself: it is not written afterwards.
py::object datetime_index(const I64Array& nanos, py::handle name = py::none());
// `dates` (a DatetimeIndex in nanoseconds, as datetime_index makes it) in the unit pandas gives
// an index made of, or joined from, date axes `a` and `b`: the finer of their units (pandas 2
// and later keep an axis' unit; before, every axis is in nanoseconds). `b` may be None.
py::object in_unit_of(py::object dates, py::handle a, py::handle b = py::none());
// The pandas in use as major * 100 + minor (0 where its version does not read so).
int pandas_version();
// pandas.DatetimeIndex(stamps, name=name) for tz-naive Timestamps `stamps` whose nanoseconds
// are `nanos`, made from the numbers: in nanoseconds, but on pandas 3 (which keeps the finest
// unit of the Timestamps) in that unit.
py::object timestamps_index(const I64Array& nanos, py::handle stamps, py::handle name = py::none());
// index.rename(name): a new Index object over the same values with the name, made without
// pandas' check of the name where the name is None or a str (pandas' own short road) and the
// index is not a MultiIndex.
py::object renamed_axis(py::handle index, py::handle name);
// An axis of its own for one table of a result: a new Index object of the same labels, names
// and frequency over the same values (a view of the axis: nothing copied, and pandas' identity test
// of axes, Index.is_, still holds between the two; else Index.copy(), which pandas 1.5 makes
// the same way). Tables of one result never share an axis object: renaming one table's index
// must leave the others as they are.
py::object own_axis(py::handle axis);
// The Index pandas makes of a sequence of labels wherever it takes one as an axis (a list, an
// array, an Index as it is).
py::object as_index(py::handle labels);

// A frame of float64 columns and object columns, with the column labels `columns` (a list of
// texts) and the rows `index`: the float block (one row per float column, as frame_of_block
// takes it) placed at the positions `float_at`, and each object column (position, a 1-D object
// array of len(index) values) as the one-column block pandas makes when it inserts such a
// column (the values as pandas sanitizes an inserted column, copied), each kept where it
// stands. The frame is that of inserting every object column into frame_of_block(block) at its
// place, made at once. Nothing where the pandas in use lacks these parts or a column does not
// sanitize to a 1-D object array; the caller then inserts the columns itself.
std::optional<py::object> frame_with_object_columns(py::handle columns, py::handle index, const F64Array& block,
                                                    const std::vector<py::ssize_t>& float_at,
                                                    const std::vector<std::pair<py::ssize_t, py::object>>& object_columns);

// frame.stack() as pandas before 2.1 gives it: the frame's cells on (row, column labels), row
// by row, missing cells left out (rows missing throughout, where several column levels leave a
// frame). Later pandas keep every cell (warned about from 2.1, the default from 3), and the
// missing ones are dropped afterwards.
py::object stack_present(py::handle frame);

// The object array of str that an array of pandas' string dtype holds its texts in (pandas 3's
// default for text labels, with Python storage: the array's own, to be read only); nothing
// for any other array (pyarrow storage included).
std::optional<py::object> string_cells(py::handle values);
// The Index of `labels` (a list of str) named `name`, of the dtype pandas gives text labels
// taken from the axes `a` and `b`: object where either holds objects (object_index), else
// their string dtype.
py::object text_index(py::handle labels, py::handle name, py::handle a, py::handle b);

// A vector's values as a rows x cols float64 array that takes the vector over (freed with the
// array), without a copy.
F64Array adopt_vector(std::vector<double>&& values, std::size_t rows, std::size_t cols);

// ---------------------------------------------------------------- reading a frame as pandas holds it

// The array a Series or Index holds its values in (pandas' own, not a copy; an extension
// array for extension dtypes), to be read only.
py::object own_values(py::handle series_or_index);

// The columns of one frame as pandas holds them when this is made, to be read only: a frame
// held by a block manager answers from its blocks (no column object made); else from its
// columns (frame.iloc[:, j]). Later changes of the frame's blocks are not seen.
class FrameColumns {
public:
    explicit FrameColumns(py::handle frame);
    // Whether the frame is held by a block manager whose column values can be read.
    bool on_blocks() const { return !manager_.is_none(); }
    // The values column j is held in (the block's row for a NumPy column), else the column's
    // own array; a view that cannot be written.
    py::object values(py::ssize_t j) const;
    // The columns' dtypes in order (as frame.dtypes holds them).
    py::object dtypes() const;

private:
    py::object frame_, manager_;
};

// The column at position j of a frame, as frame.iloc[:, j] gives it.
py::object column_at(py::handle frame, py::ssize_t j);

// A column's values as float64 (missing values as NaN), read in place where they are float64:
// a float64 column of a frame with unique column labels is read from the frame's blocks (no
// column object made); any other through the column, frame[key].
F64Array column_values(py::handle frame, py::handle key);
F64Array column_values(py::handle frame, const char* name);

// The values of a DataFrame (the class itself) held in one float64 block that covers its
// columns in order: the block seen rows x columns, which is what DataFrame.to_numpy gives for
// such a frame (a view, nothing copied). Nothing for any other frame; the caller then reads
// the values through frame_values.
std::optional<F64Strided> float_block_values(py::handle frame);
// The values of a Series (the class itself) held as a float64 NumPy array of its length (the
// array itself, nothing copied). Nothing for any other Series.
std::optional<F64Array> float_series_values(py::handle series);

// The datetime64 values of a DatetimeIndex without a time zone, in the unit pandas holds them
// (a view, to be read only): of the class itself, or also of a subclass. Nothing for any other
// object. Read through day_numbers (dates.hpp), which scales them to nanoseconds.
std::optional<py::array> own_date_values(py::handle index, bool exact_class);

// Level number of `level` (a name or a number) of an index, as pandas resolves it (its
// KeyError or IndexError raised).
py::object level_number(py::handle index, py::handle level);

// ---------------------------------------------------------------- writing into a frame

// Each operation below is one pandas statement (named beside it) and leaves the frame as that
// statement leaves it: the same cells, dtypes, axes and frame object, and pandas' warning
// where pandas warns (a write into a frame that is a part of another one). A fast path writes
// pandas' own arrays or swaps the frame's data only on a pandas it was checked against (1.5 to
// 2.2) with copy-on-write off, where pandas itself writes those arrays in place; elsewhere (and
// for any frame the fast path does not fit) pandas' public API does the work, so that under
// copy-on-write the write reaches the frame and no other object sharing its data.

// frame.iloc[rows, cols] = value: `cols` a column position or a list of them; `value` one
// value for every cell or, for one column, a 1-D array of one value per row. No rows: nothing.
void set_cells(py::handle frame, const std::vector<std::int64_t>& rows, py::handle cols, py::handle value);

// series.sort_index(inplace=True): the Series (or frame) itself, the same object, comes to
// hold its rows sorted by its index, as pandas' in-place sort leaves it (its data replaced by
// that of the sorted copy; nothing else sharing the old data sees a change). pandas 3.1
// deprecates the keyword; there the sorted copy's data is taken over as pandas' own in-place
// sort does it, else the sorted index and values are set on the object through the public API.
void sort_index_in_place(py::handle table);

// table.reindex(labels) without a copy where pandas still takes the request (copy=False before
// pandas 3, which deprecates the keyword: its copy-on-write already shares data that is not
// changed); the same rows and values on every version.
py::object reindex_sharing(py::handle table, py::handle labels);

// For each column j: frame.iloc[gaps, j] = value, where gaps are the rows of `rows` whose cell
// of column j is missing (frame.iloc[rows, j].isna()). A row outside the frame raises
// IndexError(`too_short`).
void fill_missing_cells(py::handle frame, const std::vector<std::int64_t>& rows, py::handle value,
                        const char* too_short);

// frame.loc[key] = NaN for a key the frame's rows lack: the frame gains an all-missing last
// row, in place.
void append_missing_row(py::handle frame, py::handle key);

// frame[key] = value: a column set or appended.
void set_column(py::handle frame, py::handle key, py::handle value);

// frame[name] = block[k] for the k-th of `names` (a block holding one column per row), each
// in turn, without pandas' copy of the values where pandas' own step after that copy serves.
// New columns of a frame that can take them as one block (a frame of pandas' block manager,
// not a part of another frame, with text column labels none of which is among `names`, and
// room for the blocks pandas would add one by one before it warns of a fragmented frame) join
// its manager as one block, the columns axis growing as pandas grows it (the labels appended,
// the axis keeping its name), the frame's other blocks kept.
void set_float_columns(py::handle frame, std::initializer_list<const char*> names, const F64Array& block);

}  // namespace corvane::bind
