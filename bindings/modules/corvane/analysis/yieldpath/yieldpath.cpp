// corvane.analysis.yieldpath.yieldpath: Campisi yield-curve attribution of a bond holding.
//
// Each bond's daily return splits into income (coupon plus premium or discount), the
// treasury-curve effect (a parallel shift plus a twist) and the spread effect:
//
//   income      = ytm x calendar days since the previous bond trading day / 365
//   coupon      = the day's accrual / previous dirty price
//   yield curve = -D x (change of the treasury yield at the bond's remaining term)
//   shift       = -D x (the day's change of the curve, averaged over its tenors)
//   spread      = -D x (change of the bond's ytm - change of that treasury yield)
//
// with D the bond's modified duration at the previous close. The holding's terms weight
// the bonds' terms with the weights of the previous close; the spread effect is broken
// down by implied rating and by sector and linked over the period into allocation and
// selection.
//
// Fetching, reindexing and building tables are pandas operations; per-element arithmetic
// (differences, the accrual rule, the rating fill, the interpolation, the seven terms,
// the weighted and per-label sums) runs in the core without the GIL.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "corvane/bind/module.hpp"
#include "corvane/core/campisi.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/interpolation.hpp"
#include "corvane/core/table.hpp"

namespace yieldpath_module {

using bind::global;
using bind::kNaN;
using bind::truth;

// ---------------------------------------------------------------- small helpers

py::object pd() { return bind::pandas(); }

py::object timestamp(py::handle value) { return pd().attr("Timestamp")(value); }

// Dates as pandas.to_datetime reads a list of them (no name, no frequency). A list of
// Timestamps without a time zone (the bond calendar's answer) or such a DatetimeIndex is
// read from its numbers; anything else goes through pandas.
py::object date_index(py::handle dates) {
    // The answer is a DatetimeIndex on all three paths below; they differ only in how much Python
    // work they cost. Both quick paths build it from bare numpy values, which is why a name or
    // frequency on the input does not travel into the tables indexed by the result.
    py::object pandas = pd();
    py::object index_type = pandas.attr("DatetimeIndex");
    if (py::isinstance(dates, index_type) && dates.attr("tz").is_none())
        return index_type(dates.attr("to_numpy")());
    // A list is read element by element into a nanosecond array. The type test is for exactly
    // Timestamp, so NaT, a plain string or a subclass ends the loop with `plain` false, and the
    // whole list then goes to pandas, the part already read being thrown away.
    if (PyList_Check(dates.ptr())) {
        const auto* timestamp_type = reinterpret_cast<PyTypeObject*>(pandas.attr("Timestamp").ptr());
        const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr()));
        bind::I64Array nanos(static_cast<py::ssize_t>(n));
        bool plain = true;
        for (std::size_t i = 0; i < n && plain; ++i) {
            py::handle d = PyList_GET_ITEM(dates.ptr(), static_cast<Py_ssize_t>(i));
            plain = Py_TYPE(d.ptr()) == timestamp_type && d.attr("tz").is_none();
            // `value` is the count of nanoseconds since 1970-01-01, so 1970-01-02 is stored as
            // 86400000000000.
            if (plain) nanos.mutable_data()[i] = d.attr("value").cast<std::int64_t>();
        }
        // `view` relabels the same eight bytes per entry as datetime64[ns], so the numbers are
        // neither converted nor rounded.
        if (plain) return index_type(nanos.attr("view")("datetime64[ns]"));
    }
    // Wrapping the input in a list first makes `to_datetime` answer with an index for whatever
    // iterable came in; a Series handed over as it is would come back as a Series.
    return index_type(pandas.attr("to_datetime")(py::list(py::reinterpret_borrow<py::object>(dates))));
}

// The labels from position `from` onward. The upper bound is never below `from`: an empty axis
// with from = 1 gives the slice 1:1, which selects nothing, and an axis of five labels gives 1:5,
// the last four. Callers can therefore drop the first date without checking that there is one.
py::object tail(py::handle axis, py::ssize_t from) {
    return axis[py::slice(from, std::max<py::ssize_t>(from, static_cast<py::ssize_t>(py::len(axis))), 1)];
}

// Raises an exception object that has been built already. The type is taken from the instance
// itself, so Python `except` clauses match its real class, and the error has to be set in the
// interpreter before `error_already_set` is constructed, because that constructor picks up the
// pending error.
[[noreturn]] void raise_instance(py::object instance) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
    throw py::error_already_set();
}

// `order_book_ids` may be None, as the curve lookup passes it when the gap belongs to a date and
// not to particular bonds.
[[noreturn]] void raise_missing(const char* data_name, py::handle order_book_ids, py::list dates) {
    raise_instance(global("MissingData")(data_name, "order_book_ids"_a = order_book_ids, "dates"_a = dates));
}

// The key object itself becomes the exception's argument, so a caller that catches the KeyError
// gets the date label back and not only its text.
[[noreturn]] void raise_key_error(py::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

py::list one_date(py::handle date) {
    py::list out;
    out.append(date);
    return out;
}

// The span points into the array's own buffer and does not own it, so the array has to stay alive
// for as long as the span is used.
std::span<std::int64_t> view_mut(bind::I64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }

// A rows x cols grid stored column by column (the array is cols x rows), all NaN.
bind::F64Array nan_matrix(std::size_t rows, std::size_t cols) {
    // The first dimension is the column, so the cells of one column lie next to each other: with 3
    // rows, row 1 of column 2 is element 2 x 3 + 1 = 7. Loops that write `out[b * n_dates + d]`
    // depend on this order.
    bind::F64Array out = bind::new_matrix(cols, rows);
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), kNaN);
    return out;
}

// A column's values as float64 (missing values as NaN), read in place where they are float64.
bind::F64Array column_values(py::handle frame, const char* name) { return bind::float_values(frame[py::str(name)]); }

// A column's values as a 1-D contiguous object array (not copied when they already are one),
// and its cells, to be read only.
py::object object_values(py::handle column) {
    return bind::numpy().attr("ascontiguousarray")(column.attr("to_numpy")("dtype"_a = "object"));
}

// The cells are borrowed pointers into the array's buffer: no reference is taken, and they stay
// valid only while the object passed as `values` lives. That is why callers keep the array in a
// local variable next to the pointer.
PyObject* const* object_cells(py::handle values) {
    py::array a = py::reinterpret_borrow<py::array>(values);
    return static_cast<PyObject* const*>(a.data());
}

// The column at position j of a frame, as frame.iloc[:, j] gives it.
py::object column_at(py::handle frame, py::ssize_t j) {
    // Three null arguments stand for None, giving the slice written `:` in Python. The call
    // returns a new reference, hence the steal, and a null result means a Python error is pending.
    py::object every_row = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!every_row) throw py::error_already_set();
    return frame.attr("iloc")[py::make_tuple(every_row, j)];
}

// Writes values[k] into row rows[k] of the frame's column `column` (a position), in place.
void set_cells(py::handle frame, const std::vector<std::int64_t>& rows, py::handle column, py::handle values) {
    // An empty list of rows leaves the frame untouched and never reaches pandas. Otherwise the
    // rows are copied into a numpy array, and both row and column are given as positions, so
    // repeated or unsorted index labels do not matter here.
    if (rows.empty()) return;
    py::array_t<std::int64_t> where(static_cast<py::ssize_t>(rows.size()), rows.data());
    frame.attr("iloc").attr("__setitem__")(py::make_tuple(where, column), values);
}

// Codes of a column of labels (-1 for a missing one) and the distinct labels in order of
// appearance, as pandas.factorize gives them. A rating column holds a handful of labels and
// a bond's rows mostly repeat one: each value is compared with the previous row's label
// first, then with the others seen so far; a column of many distinct labels goes to pandas.
struct LabelCodes {
    bind::I64Array codes;
    py::list labels;
};

// Works through the column once, searching a short table of labels seen so far. The values "AA",
// "AA", None, "AAA", "AA" give the codes 0, 0, -1, 1, 0 and the labels ["AA", "AAA"]. The loop
// keeps the GIL, since comparing two objects can run Python code.
LabelCodes factorize_labels(py::handle column) {
    constexpr std::size_t kFewLabels = 64;
    py::object values = object_values(column);
    PyObject* const* cells = object_cells(values);
    const std::size_t n = py::len(values);
    bind::I64Array codes(static_cast<py::ssize_t>(n));
    std::int64_t* out = codes.mutable_data();
    // Borrowed pointers, kept alive by `labels`, which gains the same object at the same moment.
    // The position in `seen`, the position in `labels` and the code are one and the same number,
    // so the two must grow together.
    std::vector<PyObject*> seen;
    py::list labels;
    std::int64_t last = -1;
    // A comparison can fail inside a Python `__eq__`; the -1 it then returns is turned into the
    // pending exception, so that it is not taken for "equal" or "different".
    auto same = [](PyObject* a, PyObject* b) {
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);  // identity first
        if (equal < 0) throw py::error_already_set();
        return equal == 1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = cells[i];
        // A text cannot be a missing value, so the cheap type test spares most rating cells the
        // fuller check. A missing row leaves `last` as it was, and the next row is still compared
        // first with the label before the gap.
        if (!PyUnicode_Check(v) && bind::is_missing_scalar(v)) {
            out[i] = -1;
            continue;
        }
        std::int64_t code = -1;
        if (last >= 0 && (seen[static_cast<std::size_t>(last)] == v || same(seen[static_cast<std::size_t>(last)], v)))
            code = last;
        // The label at `last` is skipped because it was compared just above and did not match.
        for (std::size_t k = 0; k < seen.size() && code < 0; ++k)
            if (static_cast<std::int64_t>(k) != last && same(seen[k], v)) code = static_cast<std::int64_t>(k);
        if (code < 0) {
            // The 65th distinct label ends the short search. The codes written up to here are
            // dropped and pandas codes the whole column from its first row, so the two numberings
            // are never mixed.
            if (seen.size() == kFewLabels) {
                py::tuple factorized = pd().attr("factorize")(column);
                return {bind::I64Array(factorized[0]), py::list(factorized[1])};
            }
            code = static_cast<std::int64_t>(seen.size());
            labels.append(py::reinterpret_borrow<py::object>(v));
            seen.push_back(v);
        }
        out[i] = last = code;
    }
    return {codes, labels};
}

// The distinct labels of an index level in order of first appearance (as the level's values
// unique() gives them, a missing label left out), worked through the level's codes.
py::object level_in_order(py::handle index, int level) {
    // The order comes from the rows and not from the level's stored labels. With row codes 2, 0,
    // 2, -1, 1 the positions collected are 2, 0, 1, and `take` then returns the labels in that
    // order.
    bind::LevelCodes lc = bind::level_codes(index, py::int_(level));
    std::vector<std::uint8_t> seen(py::len(lc.labels), 0);
    py::list order;
    for (std::int64_t c : bind::view(lc.codes)) {
        if (c < 0 || seen[static_cast<std::size_t>(c)]) continue;
        seen[static_cast<std::size_t>(c)] = 1;
        order.append(c);
    }
    return lc.labels.attr("take")(order);
}

// The numbers of the level `name` of a valuation panel's (bond id, date) row index and of its
// other level.
std::pair<py::object, py::object> named_and_other_level(py::handle index, const char* name) {
    if (py::len(index.attr("names")) != 2)
        throw py::value_error("a valuation panel is indexed by (bond id, date): two index levels expected");
    // The lookup is by name, so a panel may hold its date as the first or the second level. The
    // other level is 1 minus the found one (0 becomes 1, 1 becomes 0), which holds only because
    // exactly two levels were required just before.
    py::object named = index.attr("_get_level_number")(name);
    return {named, py::int_(1 - named.cast<int>())};
}

// ---------------------------------------------------------------- tables on grids

// A dense table (its values kept alive) with its axes; rows before `first_row` are left out,
// as for a table taken without its first row.
struct Table {
    // Owns the memory that `view` points into. Copying a Table copies this reference and not the
    // numbers, so a copy made by `without_first_row` still reads the same values.
    py::object keep;
    core::TableView view;
    // `columns` is None for a vector that stands for every column; `see` and `joined` test for
    // exactly that.
    py::object index, columns;
    // Counts leading rows to be treated as absent. `view` still covers them, so a position found
    // on `rows()` has to be raised by `first_row` before it is used in `view`; `see` and
    // `spread_returns` both do this.
    py::ssize_t first_row = 0;
    py::object rows() const { return first_row == 0 ? index : tail(index, first_row); }
};

Table of_frame(py::handle frame) {
    bind::F64Strided values = bind::frame_values(frame);
    return {values, bind::table_view(values), frame.attr("index"), frame.attr("columns")};
}

// A grid stored column by column: `values` is cols x rows.
Table of_dense(const bind::F64Array& values, py::object index, py::object columns) {
    // Neighbouring rows are 1 element apart and neighbouring columns one full column length apart.
    // For 4 dates x 3 bonds the array is 3 x 4, the steps are 1 and 4, and the cell of date 2 and
    // bond 1 is element 2 + 4 = 6.
    core::TableView v{values.data(), static_cast<std::size_t>(values.shape(1)), static_cast<std::size_t>(values.shape(0)),
                      1, static_cast<std::ptrdiff_t>(values.shape(1))};
    return {values, v, std::move(index), std::move(columns)};
}

// A vector as a one-column table that every column of a grid reads.
Table of_vector(const bind::F64Array& values, py::object index) {
    // The column step is 0, so the column number has no influence on which element is read. None
    // in place of the columns marks the table as a vector for `see` and `joined`.
    core::TableView v{values.data(), static_cast<std::size_t>(values.size()), 1, 1, 0};
    return {values, v, std::move(index), py::none()};
}

// Takes its own copy of the Table and raises only the row count; no values are moved. Applying it
// twice hides two rows, which the shift term relies on.
Table without_first_row(Table t) {
    t.first_row += 1;
    return t;
}

// A table seen on the grid rows x cols (cols None: the vector broadcast along every column).
struct Seen {
    // A plain pointer: the Table has to outlive the Seen that refers to it. The two arrays hold,
    // for each row and column of the grid, its position in the table, with -1 where the table
    // lacks the label. The sources handed to the kernels point into these arrays as well.
    const Table* table;
    bind::I64Array rows, cols;
    core::GridSource source() const { return {table->view, bind::view(rows), bind::view(cols)}; }
};

// Finds where each label of the target grid sits in the table. Positions are looked up on
// `rows()`, which leaves hidden rows out, so they are counted from the first visible row. With
// first_row = 1, the label found at 0 becomes row 1 of the view. A -1 must stay -1, or an absent
// label would read a real row.
Seen see(const Table& t, py::handle rows, py::handle cols, std::size_t n_cols) {
    bind::I64Array r = bind::positions(t.rows(), rows);
    for (auto& p : view_mut(r))
        if (p >= 0) p += t.first_row;
    bind::I64Array c;
    if (t.columns.is_none()) {
        // A vector has a single column, so every grid column points to column 0 and none of them
        // counts as missing.
        c = bind::I64Array(static_cast<py::ssize_t>(n_cols));
        std::fill(c.mutable_data(), c.mutable_data() + c.size(), 0);
    } else {
        c = bind::positions(t.columns, cols);
    }
    return {&t, std::move(r), std::move(c)};
}

struct Grid {
    py::object rows, cols;
    std::size_t n_rows() const { return py::len(rows); }
    std::size_t n_cols() const { return py::len(cols); }
};

// Columns come first, the layout that `of_dense` expects when the filled grid is wrapped as a
// table.
bind::F64Array new_grid(const Grid& g) { return bind::new_matrix(g.n_cols(), g.n_rows()); }

// Only the second table may be a vector: its missing column axis is replaced by the first table's,
// while the first table's columns are used as they stand. That is why the duration table is the
// first argument in the shift and yield-curve products.
Grid joined(const Table& a, const Table& b) {
    py::object cols = b.columns.is_none() ? a.columns : bind::join_axes(a.columns, b.columns);
    return {bind::join_axes(a.rows(), b.rows()), cols};
}

// -(a * b) on the union of the two tables' labels, a missing product counting as 0.
Table negated_product(const Table& a, const Table& b) {
    // With a duration of 5 and a treasury yield that rose by 0.001, the cell is -(5 x 0.001) =
    // -0.005. The result lives on its own new grid, so neither input is changed.
    Grid g = joined(a, b);
    Seen sa = see(a, g.rows, g.cols, g.n_cols()), sb = see(b, g.rows, g.cols, g.n_cols());
    bind::F64Array out = new_grid(g);
    std::span<double> o = bind::view_mut(out);
    bind::without_gil([&] { core::negated_product_or_zero(sa.source(), sb.source(), o); });
    return of_dense(out, g.rows, g.cols);
}

// a - b on the union of both tables' labels. The premium term passes `fill_zero` as false: income
// and coupon come from one layout and share both axes. The twist term passes true: the yield-curve
// and shift tables are each built on a union of their own, so a label may stand on one side only.
Table difference(const Table& a, const Table& b, bool fill_zero) {
    Grid g = joined(a, b);
    Seen sa = see(a, g.rows, g.cols, g.n_cols()), sb = see(b, g.rows, g.cols, g.n_cols());
    bind::F64Array out = new_grid(g);
    std::span<double> o = bind::view_mut(out);
    bind::without_gil([&] { core::difference(sa.source(), sb.source(), fill_zero, o); });
    return of_dense(out, g.rows, g.cols);
}

py::object to_frame(const Table& t) {
    // `keep` holds all rows, including hidden ones, so a frame made from it would bring the
    // left-out first date back. The check turns such a call into an error. The transpose turns the
    // cols x rows storage of `of_dense` into the rows x cols shape a frame needs.
    if (t.first_row != 0) throw std::logic_error("to_frame: a table without its first row has no frame of its own");
    return pd().attr("DataFrame")(t.keep.attr("T"), "index"_a = t.index, "columns"_a = t.columns);
}

// out[i] = inner[i] < 0 ? -1 : outer[inner[i]]: positions through an intermediate axis.
bind::I64Array through(const bind::I64Array& outer, const bind::I64Array& inner) {
    // With outer = [3, -1, 5] and inner = [2, -1, 0, 1] the result is [5, -1, 3, -1]. A label is
    // therefore missing when either step misses it.
    bind::I64Array out(inner.size());
    for (py::ssize_t i = 0; i < inner.size(); ++i) {
        const std::int64_t k = inner.data()[i];
        out.mutable_data()[i] = k < 0 ? -1 : outer.data()[k];
    }
    return out;
}

// The spread term -D x (dy - dR) without forming dy - dR: on the grid of D and the change
// table (dy - dR, on the union of their labels) taken without its first row.
Table spread_returns(const Table& duration, const Table& ytm_change, const Table& curve_change) {
    // Three axes are in play: the change table's own (the union of both change tables), that same
    // axis without its first row, and the output grid, which also takes in the duration's labels.
    // The positions below lead from the output grid through the change table back to each input.
    py::object change_rows = bind::join_axes(ytm_change.rows(), curve_change.rows());
    py::object change_cols = bind::join_axes(ytm_change.columns, curve_change.columns);
    // The row dropped is the first of the union, not the first of each table. If the two change
    // tables began on different dates, only the earlier of these would be left out.
    py::object later_rows = tail(change_rows, 1);
    py::object rows = bind::join_axes(duration.rows(), later_rows);
    py::object cols = bind::join_axes(duration.columns, change_cols);
    const std::size_t n_rows = py::len(rows), n_cols = py::len(cols);

    Seen d = see(duration, rows, cols, n_cols);
    // Positions on `later_rows` count from the second change date, so adding 1 turns them into
    // positions on `change_rows`. With change dates d1, d2, d3 and output dates d2, d3 the lookup
    // gives 0, 1 and the correction 1, 2.
    bind::I64Array at_rows = bind::positions(later_rows, rows), at_cols = bind::positions(change_cols, cols);
    for (auto& p : view_mut(at_rows))
        if (p >= 0) p += 1;
    auto on_change = [&](const Table& t) {
        // Going through `at_rows` and not straight to the table's own index is what hides the
        // first change date: even where a table holds that date, the output grid has no path to it
        // and reads it as missing.
        bind::I64Array r = through(bind::positions(t.rows(), change_rows), at_rows);
        for (auto& p : view_mut(r))
            if (p >= 0) p += t.first_row;
        return Seen{&t, std::move(r), through(bind::positions(t.columns, change_cols), at_cols)};
    };
    // Both refer to the tables passed in by the caller, which live until this function returns.
    // The result is written to a fresh grid and owns it, so it may outlive them.
    Seen dy = on_change(ytm_change), dr = on_change(curve_change);
    bind::F64Array out = bind::new_matrix(n_cols, n_rows);
    std::span<double> o = bind::view_mut(out);
    const core::GridSource sd = d.source(), sy = dy.source(), sr = dr.source();
    bind::without_gil([&] { core::spread_returns(sd, sy, sr, o); });
    return of_dense(out, rows, cols);
}

// ---------------------------------------------------------------- panel layout

// A panel column laid out as dates x bonds (the dates and bonds that the rows use, both
// ascending), as unstacking its date level and transposing would.
struct PanelLayout {
    // Each panel row's code on the date and the bond axis, with the ascending labels those codes
    // refer to. They describe the rows in the order the panel had when the layout was built, so a
    // value array given to `lay_out` must follow that same row order.
    bind::Groups dates, bonds;
    py::object date_name, bond_name;
    // Found once, when the layout is built, and used by every table laid out from it: `unique`
    // guards against two rows for one cell, and `complete` decides whether the grid has to be
    // filled beforehand.
    core::CellCover cover;

    std::size_t n_dates() const { return py::len(dates.uniques); }
    std::size_t n_bonds() const { return py::len(bonds.uniques); }
    // The first labels are cut off before the level's name is put on, so a term table and a full
    // table carry the same axis name and differ only in the leading date.
    py::object date_axis(std::int64_t first = 0) const { return tail(dates.uniques, first).attr("rename")(date_name); }
    py::object bond_axis() const { return bonds.uniques.attr("rename")(bond_name); }

    // Two rows for one date and bond would write the same cell and the later one would win
    // silently. The text is the one pandas uses when unstacking such an index.
    void require_unique() const {
        if (!cover.unique) throw py::value_error("Index contains duplicate entries, cannot reshape");
    }

    // The value of each row at its (date, bond) cell. As a term table when `term`: without the
    // first date and with missing values as 0.
    template <class Value>
    Table lay_out_with(bool term, Value value) const {
        require_unique();
        const std::int64_t first = term ? 1 : 0;
        // The sizes are unsigned, so the maximum is taken before subtracting: a panel without
        // dates gives max(0, 1) - 1 = 0 rows and not a huge number, while 5 dates give 4 term
        // rows.
        const std::size_t rows = std::max<std::size_t>(n_dates(), first) - first;
        bind::F64Array out = bind::new_matrix(n_bonds(), rows);
        std::span<double> o = bind::view_mut(out);
        auto d = bind::view(dates.codes), b = bind::view(bonds.codes);
        // When the rows cover every cell, the scatter below writes all of them and the fill
        // beforehand is left out. Otherwise cells without a row keep the filler: 0 in a term
        // table, NaN in a plain one.
        const bool complete = cover.complete;
        bind::without_gil([&] {
            if (!complete) std::fill(o.begin(), o.end(), term ? 0.0 : kNaN);
            if (term) {
                // Here a row that exists but holds NaN is turned into 0 as well, so a term table
                // has the same 0 for a missing row and a missing value. The plain branch keeps
                // NaN, which lets later kernels tell a missing duration or yield change from a
                // real zero.
                core::scatter(d, b, rows, o, first, [&](std::size_t i) {
                    const double v = value(i);
                    return std::isnan(v) ? 0.0 : v;
                });
            } else {
                core::scatter(d, b, rows, o, first, value);
            }
        });
        return of_dense(out, date_axis(first), bond_axis());
    }

    Table lay_out(const bind::F64Array& values, bool term = false) const {
        auto v = bind::view(values);
        return lay_out_with(term, [v](std::size_t i) { return v[i]; });
    }
};

// Both levels are found through the name "date", so their order in the index is free, and the
// names are kept for labelling the axes. A layout of 2 dates and 3 bonds is complete when its rows
// fill all 6 cells; with 5 distinct pairs one cell is left to the filler.
PanelLayout panel_layout(py::handle panel) {
    py::object index = panel.attr("index");
    auto [date_level, bond_level] = named_and_other_level(index, "date");
    py::object names = index.attr("names");
    PanelLayout layout{bind::level_groups(index, date_level), bind::level_groups(index, bond_level), names[date_level],
                       names[bond_level]};
    auto d = bind::view(layout.dates.codes), b = bind::view(layout.bonds.codes);
    const std::size_t rows = layout.n_dates(), cols = layout.n_bonds();
    layout.cover = bind::without_gil([&] { return core::cell_cover(d, b, rows, cols); });
    return layout;
}

// ---------------------------------------------------------------- gap filling

constexpr const char* kDowngradeDoc =
    "Fills the gaps of a valuation panel indexed by (order_book_id, date), in place; returns it.\n"
    "Rows rated exactly \"C\" get 0 in every field of `data_list`. Every bond with a row that\n"
    "misses one of those fields has its implied ratings filled forward along its dates and then\n"
    "backward (bonds without any rating are left as they are); a bond whose filled ratings score\n"
    "(credit_sector_score) strictly below its first rating on some date is downgraded, and every\n"
    "missing value of its rows becomes 0.";

// Reading and deciding come first and writing last. The field spans can point into the frame's own
// memory, and the kernel bases its decision on them, so a write before it has finished would
// change its input. The original rating codes are kept as well, because comparing them with the
// filled ones shows which cells to rewrite.
py::object downgrade_fillna(py::object chinabond_data, py::object data_list) {
    bind::require_frame(chinabond_data, "chinabond_data");
    py::object index = chinabond_data.attr("index");
    auto [bond_level, date_level] = named_and_other_level(index, "order_book_id");
    bind::LevelCodes bonds = bind::level_codes(index, bond_level);
    bind::LevelCodes dates = bind::level_codes(index, date_level);

    // Date ranks, so that each bond's rows are taken in ascending date order.
    py::object np = bind::numpy();
    // Sorting positions twice gives ranks. For labels in the order March, January, February the
    // first argsort is [1, 2, 0] and the second [2, 0, 1]: March is last, January first. The ranks
    // are needed because the level's labels may be stored in an order other than by date.
    bind::I64Array label_rank(np.attr("argsort")(np.attr("argsort")(dates.labels, "kind"_a = "mergesort"),
                                                 "kind"_a = "mergesort"));
    const std::size_t n = py::len(index);
    bind::I64Array date_ranks(static_cast<py::ssize_t>(n));
    {
        auto codes = bind::view(dates.codes);
        auto ranks = bind::view(label_rank);
        auto out = view_mut(date_ranks);
        // Moves the rank from the label to each row that carries it; a row without a date keeps
        // -1.
        for (std::size_t i = 0; i < n; ++i) out[i] = codes[i] < 0 ? -1 : ranks[static_cast<std::size_t>(codes[i])];
    }

    py::object ratings = chinabond_data[py::str("implied_credit_rate")];
    LabelCodes factorized = factorize_labels(ratings);
    bind::I64Array rating_codes = factorized.codes;
    py::list labels = factorized.labels;
    const std::size_t n_labels = py::len(labels);
    // The score is a Python call, so it is made once per distinct rating and looked up by code
    // afterwards. The order of `scores` must therefore stay that of `labels`.
    std::vector<std::int64_t> scores(n_labels);
    std::int64_t c_code = -1;
    py::object score = global("credit_sector_score");
    for (std::size_t k = 0; k < n_labels; ++k) {
        py::object label = labels[py::int_(k)];
        scores[k] = score(label).cast<std::int64_t>();
        // The whole text has to equal "C": neither "CC" nor a label that is not a text is picked
        // here.
        if (PyUnicode_Check(label.ptr()) && label.cast<std::string>() == "C") c_code = static_cast<std::int64_t>(k);
    }

    // The fields, read in place.
    py::list fields;
    // Owns the arrays that `spans` points into, so it has to stay in scope until the kernel has
    // returned.
    std::vector<bind::F64Array> columns;
    for (py::handle f : data_list) {
        fields.append(f);
        columns.push_back(bind::float_values(chinabond_data[f]));
    }
    std::vector<std::span<const double>> spans;
    for (auto& c : columns) spans.push_back(bind::view(c));

    core::RatingRows rows{bind::view(bonds.codes), py::len(bonds.labels), bind::view(date_ranks),
                          bind::view(rating_codes), scores, c_code};
    core::GapFill fill = bind::without_gil([&] { return core::fill_rating_gaps(rows, spans); });

    // Written in place, row by row: the zeros of the "C" rows, the filled ratings, the zeros
    // of the downgraded bonds' gaps.
    py::object columns_axis = chinabond_data.attr("columns");
    auto position = [&](py::handle name) { return columns_axis.attr("get_loc")(name); };
    auto set = [&](const std::vector<std::int64_t>& at, py::handle column, py::handle values) {
        set_cells(chinabond_data, at, column, values);
    };
    // Done before the early return below, so the "C" rows get their zeros even in a panel for
    // which the kernel reports nothing missing. One call writes the same 0.0 to all listed fields.
    if (!fill.c_rows.empty()) {
        py::list at;
        for (py::handle f : fields) at.append(position(f));
        set(fill.c_rows, at, py::float_(0.0));
    }
    if (!fill.any_missing) return chinabond_data;

    std::vector<std::int64_t> changed, downgraded;
    py::list changed_labels;
    auto codes = bind::view(rating_codes);
    auto bond_codes = bind::view(bonds.codes);
    // One pass collects both later writes. A rating is rewritten only where the filled code
    // differs from the one read and is a real label; a bond that has no rating on any date stays
    // at -1 and is left alone. A row without a bond code cannot belong to a downgraded bond.
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t b = bond_codes[i];
        if (b >= 0 && fill.downgraded[static_cast<std::size_t>(b)]) downgraded.push_back(static_cast<std::int64_t>(i));
        if (fill.ratings[i] != codes[i] && fill.ratings[i] >= 0) {
            changed.push_back(static_cast<std::int64_t>(i));
            changed_labels.append(labels[static_cast<std::size_t>(fill.ratings[i])]);
        }
    }
    // The object type is given explicitly because numpy would otherwise turn a list of texts into
    // a fixed-width text array, and the column would receive new texts in place of the label
    // objects already in use.
    if (!changed.empty())
        set(changed, position(py::str("implied_credit_rate")),
                  np.attr("array")(changed_labels, "dtype"_a = "object"));
    if (downgraded.empty()) return chinabond_data;

    // Every missing value of a downgraded bond's rows becomes 0, in every column: written
    // straight into the values of a float64 column (the frame's own, as pandas writes a
    // float into them), through pandas into any other.
    py::array_t<std::int64_t> down_rows(static_cast<py::ssize_t>(downgraded.size()), downgraded.data());
    const std::size_t n_cols = py::len(columns_axis);
    for (std::size_t j = 0; j < n_cols; ++j) {
        py::object column = column_at(chinabond_data, static_cast<py::ssize_t>(j));
        py::object own = column.attr("_values");
        // Three things are needed to write straight into memory: the column's own values are a
        // float64 array, they are one-dimensional, and they may be written to. A column that fails
        // one of them, such as a text column or a read-only array, takes the pandas route further
        // down.
        if (py::isinstance<py::array_t<double>>(own) && py::array(own).writeable() && py::array(own).ndim() == 1) {
            py::array values(own);
            // The distance between two rows is given in bytes and may be more than 8, since a
            // column can be a slice through a wider block. With six float64 fields stored row by
            // row the stride is 48, and row 3 starts 144 bytes in. Byte pointers keep that
            // arithmetic right.
            auto* cells = static_cast<char*>(values.mutable_data());
            const py::ssize_t stride = values.strides(0);
            bind::without_gil([&] {
                for (std::int64_t row : downgraded) {
                    auto* cell = reinterpret_cast<double*>(cells + row * stride);
                    if (std::isnan(*cell)) *cell = 0.0;
                }
            });
            continue;
        }
        // The mask covers the downgraded rows only, so entry k belongs to `downgraded[k]` and not
        // to panel row k. The loop below turns the hits back into panel positions before writing.
        py::array_t<bool> gaps(column.attr("iloc")[down_rows].attr("isna")().attr("to_numpy")());
        std::vector<std::int64_t> at;
        for (std::size_t k = 0; k < downgraded.size(); ++k)
            if (gaps.data()[k]) at.push_back(downgraded[k]);
        set(at, py::int_(j), py::int_(0));
    }
    return chinabond_data;
}

// ---------------------------------------------------------------- treasury curve

constexpr const char* kCurveDoc =
    "The treasury curve on `trading_dates` and each bond's treasury yield at its remaining term.\n"
    "Returns (yield_curve_df, interest_rate_df): the curve as bond_data.get_treasury_bond_yield\n"
    "answers it, and a dates x bonds table of the curve of each date interpolated linearly (and\n"
    "extrapolated along the end segments) at the panel's \"period_of_repayment\" of that date.\n"
    "A date without panel rows raises MissingData(\"中债估值数据\", dates=[date]); a date\n"
    "without a curve MissingData(\"中债国债收益率曲线\", dates=[date]), dates taken in order.";

// Tells the code that runs after the loop which message to raise for the date that stopped it.
enum class CurveFailure { none, valuation, curve };

py::tuple get_yield_curve_data(py::object chinabond_data, py::object trading_dates) {
    bind::require_frame(chinabond_data, "chinabond_data");
    py::object yield_curve_df = global("bond_data").attr("get_treasury_bond_yield")(trading_dates);
    py::object dates = date_index(trading_dates);
    const std::size_t n_dates = py::len(dates);

    // Without the term column no date can have a usable row, so the first requested date is
    // reported as lacking valuations. With no dates requested there is nothing to report, and the
    // function goes on to answer an empty table.
    const bool has_term = truth(chinabond_data.attr("columns").attr("__contains__")("period_of_repayment"));
    if (!has_term && n_dates > 0) raise_missing("中债估值数据", py::none(), one_date(dates[py::int_(0)]));

    // The panel's rows by date and bond; the bonds are those with a row on one of the dates.
    py::object index = chinabond_data.attr("index");
    if (py::len(index.attr("names")) < 2) throw py::value_error("the valuation panel's second index level is the date");
    // The levels are taken by position here: bond first, date second. A row whose date was not
    // asked for gets -1 and is skipped in both passes below, so the panel may reach beyond the
    // requested dates.
    bind::I64Array row_dates = bind::level_positions(index, py::int_(1), dates);
    bind::Groups bonds = bind::level_groups(index, py::int_(0));
    bind::F64Array terms = has_term ? column_values(chinabond_data, "period_of_repayment") : bind::new_vector(0);

    const bool has_curve = bind::is_frame(yield_curve_df);
    bind::I64Array curve_rows;
    bind::F64Strided curve_values;
    bind::F64Array tenors = bind::new_vector(0);
    // The curve's column labels are themselves the tenors, so they have to convert to numbers. Its
    // rows are matched to the requested dates by label, and a date the curve lacks gets -1.
    if (has_curve) {
        curve_rows = bind::positions(yield_curve_df.attr("index"), dates);
        curve_values = bind::frame_values(yield_curve_df);
        tenors = bind::F64Array(bind::numpy().attr("asarray")(yield_curve_df.attr("columns"), "dtype"_a = "float64"));
    } else {
        // When the answer is not a frame, every date is marked as having no curve. The error is
        // still left to the loop over the dates, so that a date without panel rows is reported
        // first, as in the ordinary case.
        curve_rows = bind::I64Array(static_cast<py::ssize_t>(n_dates));
        std::fill(curve_rows.mutable_data(), curve_rows.mutable_data() + curve_rows.size(), -1);
    }

    const std::size_t n_rows = py::len(index), n_bonds = py::len(bonds.uniques);
    // Starts as NaN, so a bond without a row on some date has a missing yield there and not a zero
    // one.
    bind::F64Array rates = nan_matrix(n_dates, n_bonds);
    std::vector<std::uint8_t> bond_used(n_bonds, 0);
    std::span<double> out = bind::view_mut(rates);
    auto rd = bind::view(row_dates), bc = bind::view(bonds.codes), cr = bind::view(curve_rows);
    auto term = bind::view(terms);
    core::TableView curve = has_curve ? bind::table_view(curve_values) : core::TableView{};
    auto tenor = bind::view(tenors);

    // Python exceptions cannot be created without the GIL, so the loop returns what went wrong and
    // on which date, and the raising happens once the GIL is held again.
    struct Outcome {
        CurveFailure failure = CurveFailure::none;
        std::size_t date = 0;
        bool duplicate = false;
    };
    // Dates are checked in order (rows, then curve, then a bond twice on the date); the rows
    // are then interpolated in the panel's own order, so that a bond's dates are written one
    // after the other.
    Outcome outcome = bind::without_gil([&] {
        // The first pass counts the rows of each date and marks each date and bond pair in a byte
        // table. `first_duplicate` starts at `n_dates`, which means none, and is lowered to the
        // earliest date holding a pair twice. A row without a bond still counts as a row of its
        // date.
        std::vector<std::size_t> rows_on(n_dates, 0);
        std::vector<std::uint8_t> seen(n_dates * n_bonds, 0);
        std::size_t first_duplicate = n_dates;
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (rd[i] < 0) continue;
            const auto d = static_cast<std::size_t>(rd[i]);
            ++rows_on[d];
            if (bc[i] < 0) continue;
            std::uint8_t& cell = seen[d * n_bonds + static_cast<std::size_t>(bc[i])];
            if (cell) first_duplicate = std::min(first_duplicate, d);
            cell = 1;
        }
        std::vector<double> y(curve.cols);
        std::vector<core::LinearCurve> fitted;
        fitted.reserve(n_dates);
        // The first failing date ends the loop, and within one date missing rows come before a
        // missing curve, and that before a duplicate. A duplicate on the third date is thus not
        // reported if the second date has no curve.
        for (std::size_t d = 0; d < n_dates; ++d) {
            if (rows_on[d] == 0) return Outcome{CurveFailure::valuation, d};
            if (cr[d] < 0) return Outcome{CurveFailure::curve, d};
            for (std::size_t j = 0; j < curve.cols; ++j) y[j] = curve.at(static_cast<std::size_t>(cr[d]), j);
            // One curve is added for each date that passes, so `fitted[d]` belongs to date d. The
            // second pass relies on this, and it is reached only when all dates have passed.
            fitted.emplace_back(tenor, y);
            if (first_duplicate == d) return Outcome{CurveFailure::none, d, true};
        }
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (rd[i] < 0 || bc[i] < 0) continue;
            const auto d = static_cast<std::size_t>(rd[i]), b = static_cast<std::size_t>(bc[i]);
            bond_used[b] = 1;
            // The grid holds one bond's dates side by side: with 250 dates, bond 2 on date 5 is
            // element 2 x 250 + 5 = 505. The curve belongs to the date, and the term is that of
            // the row itself.
            out[b * n_dates + d] = fitted[d](term[i]);
        }
        return Outcome{};
    });
    // Tested first because a duplicate is reported with `failure` still at `none`; the two checks
    // after it would let it pass.
    if (outcome.duplicate) throw py::value_error("the valuation panel holds a bond twice on one date");
    if (outcome.failure == CurveFailure::valuation)
        raise_missing("中债估值数据", py::none(), one_date(dates[py::int_(outcome.date)]));
    if (outcome.failure == CurveFailure::curve)
        raise_missing("中债国债收益率曲线", py::none(), one_date(dates[py::int_(outcome.date)]));

    // Bonds that appear only on dates outside the request are dropped. Labels and grid rows are
    // picked with the same list, so they stay in step.
    py::list kept;
    for (std::size_t b = 0; b < n_bonds; ++b)
        if (bond_used[b]) kept.append(b);
    py::object columns = bonds.uniques.attr("take")(kept).attr("rename")(index.attr("names")[py::int_(0)]);
    // The grid holds a column per bond of the panel: keep those found on the dates.
    py::object values = py::len(kept) == n_bonds ? py::object(rates) : bind::numpy().attr("take")(rates, kept, "axis"_a = 0);
    return py::make_tuple(yield_curve_df, pd().attr("DataFrame")(values.attr("T"), "index"_a = dates, "columns"_a = columns));
}

// ---------------------------------------------------------------- valuation panel

// out[i] = values[at[i]], NaN where at[i] is -1: an object array taken as pandas takes it.
py::object take_objects(py::handle column, const bind::I64Array& at) {
    py::object source = object_values(column);
    PyObject* const* cells = object_cells(source);
    const std::size_t n = static_cast<std::size_t>(at.size());
    // Numpy fills a new object array with None, so each slot already owns a reference. The loop
    // stores raw pointers and so does the counting itself: it takes a reference to the new value
    // before giving up the old one.
    py::array out = bind::numpy().attr("empty")(n, "dtype"_a = "object");  // all None
    auto** taken = static_cast<PyObject**>(out.mutable_data());
    // One NaN object serves all the gaps; each slot takes its own reference to it.
    py::object nan = py::float_(kNaN);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t k = at.data()[i];
        PyObject* v = k < 0 ? nan.ptr() : cells[k];
        Py_INCREF(v);
        Py_DECREF(taken[i]);
        taken[i] = v;
    }
    return out;
}

// Each row of a dates x bonds table minus the row before, without the first row.
py::object day_on_day_changes(py::handle table) {
    bind::require_frame(table, "interest_rate_df");
    const Table t = of_frame(table);
    // The row count is unsigned, so an empty table is handled apart: 0 - 1 would wrap round to a
    // huge number.
    const std::size_t rows = t.view.rows == 0 ? 0 : t.view.rows - 1, cols = t.view.cols;
    bind::F64Array out = bind::new_matrix(cols, rows);
    double* o = out.mutable_data();
    const core::TableView v = t.view;
    bind::without_gil([&] {
        // Yields of 0.025 and then 0.027 give a change of 0.002, labelled with the second date. If
        // either day is NaN the change is NaN too, so one missing yield blanks the change into
        // that day and the change out of it.
        for (std::size_t j = 0; j < cols; ++j)
            for (std::size_t i = 0; i < rows; ++i) o[j * rows + i] = v.at(i + 1, j) - v.at(i, j);
    });
    return pd().attr("DataFrame")(out.attr("T"), "index"_a = tail(t.index, 1), "columns"_a = t.columns);
}

// The panel's rows for every (bond, date) of bonds x dates, bond-major, indexed by
// (order_book_ids, date); a pair without a row gets missing values, as reindexing gives them.
py::object on_product(py::handle panel, py::list bonds, py::handle dates) {
    // The result is built in two stages: an indexer that gives the panel row for each target pair,
    // and then the columns gathered through it. Wherever the direct method does not apply,
    // `reindex` on the same target does the work instead.
    py::list levels, names;
    levels.append(bonds);
    levels.append(dates);
    names.append("order_book_ids");
    names.append("date");
    py::object target = pd().attr("MultiIndex").attr("from_product")(levels, "names"_a = names);

    // Row of each (bond label, date label) of the panel's index levels.
    py::object index = panel.attr("index");
    bind::LevelCodes bond_codes = bind::level_codes(index, py::int_(0)), date_codes = bind::level_codes(index, py::int_(1));
    const std::size_t n_rows = py::len(index), n_bond_labels = py::len(bond_codes.labels),
                      n_date_labels = py::len(date_codes.labels);
    // The direct method needs a table with one slot for each bond and date label, so its size is
    // bounded by 4 x rows + 1048576. A million rows over 50000 bonds and 2000 dates would need 100
    // million slots against a limit of 5048576 and goes to pandas. Repeated column names go there
    // as well, since columns are inserted by name below.
    const bool plain = truth(panel.attr("columns").attr("is_unique")) &&
                       n_bond_labels * n_date_labels <= 4 * n_rows + (1u << 20);
    if (!plain) return panel.attr("reindex")(target);
    bind::I64Array bond_at = bind::positions(bond_codes.labels, bonds), date_at = bind::positions(date_codes.labels, dates);
    const std::size_t n_bonds = py::len(bonds), n_dates = py::len(dates);
    bind::I64Array indexer(static_cast<py::ssize_t>(n_bonds * n_dates));
    auto bc = bind::view(bond_codes.codes), dc = bind::view(date_codes.codes);
    auto ba = bind::view(bond_at), da = bind::view(date_at);
    auto out = view_mut(indexer);
    const bool unique = bind::without_gil([&] {
        // Maps each (bond label, date label) to its panel row, -1 meaning none. A slot already
        // taken means the pair occurs twice, and the search stops there.
        std::vector<std::int64_t> row_of(n_bond_labels * n_date_labels, -1);
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (bc[i] < 0 || dc[i] < 0) continue;
            std::int64_t& slot = row_of[static_cast<std::size_t>(bc[i]) * n_date_labels + static_cast<std::size_t>(dc[i])];
            if (slot >= 0) return false;
            slot = static_cast<std::int64_t>(i);
        }
        // Every bond of the list gets a full run of dates, in the order of the target index: with
        // 20 dates, bond 3 on date 4 is entry 64. A bond or date the panel does not know gives -1
        // for each of its pairs.
        for (std::size_t b = 0; b < n_bonds; ++b)
            for (std::size_t d = 0; d < n_dates; ++d)
                out[b * n_dates + d] = (ba[b] < 0 || da[d] < 0)
                                           ? -1
                                           : row_of[static_cast<std::size_t>(ba[b]) * n_date_labels +
                                                    static_cast<std::size_t>(da[d])];
        return true;
    });
    if (!unique) return panel.attr("reindex")(target);  // pandas says what is duplicated

    // Float columns go into one block, gathered natively; other columns are taken by pandas.
    py::object columns_axis = panel.attr("columns");
    py::object dtypes = panel.attr("dtypes");
    const std::size_t n_cols = py::len(columns_axis), n_out = n_bonds * n_dates;
    std::vector<py::ssize_t> float_cols, other_cols;
    for (std::size_t j = 0; j < n_cols; ++j) {
        // Kind "f" covers every float width. These columns share one float64 block, so a narrower
        // float column comes out widened.
        const bool is_float = dtypes.attr("iloc")[py::int_(j)].attr("kind").cast<std::string>() == "f";
        (is_float ? float_cols : other_cols).push_back(static_cast<py::ssize_t>(j));
    }
    bind::F64Array block = bind::new_matrix(float_cols.size(), n_out);
    for (std::size_t k = 0; k < float_cols.size(); ++k) {
        bind::F64Array source = bind::float_values(column_at(panel, float_cols[k]));
        auto src = bind::view(source);
        double* dst = block.mutable_data() + k * n_out;
        bind::without_gil([&] {
            for (std::size_t i = 0; i < n_out; ++i) dst[i] = out[i] < 0 ? kNaN : src[static_cast<std::size_t>(out[i])];
        });
    }
    py::list float_names;
    for (py::ssize_t j : float_cols) float_names.append(columns_axis[py::int_(j)]);
    py::object result = pd().attr("DataFrame")(block.attr("T"), "index"_a = target, "columns"_a = float_names);
    py::object take = pd().attr("api").attr("extensions").attr("take");
    // The float columns are in the frame already and the others are inserted from left to right,
    // each at its original position. For float, text, float, text the frame starts with two
    // columns; inserting at 1 and then at 3 restores the order. Another sequence could ask for a
    // position beyond the end.
    for (py::ssize_t j : other_cols) {
        py::object column = column_at(panel, j);
        // Object columns are gathered by pointer. Any other type is taken by pandas, where
        // `allow_fill` makes -1 mean missing and not "the last element"; a column of integers is
        // turned into floats if it has to hold such gaps.
        const bool objects = column.attr("dtype").attr("kind").cast<std::string>() == "O";
        result.attr("insert")(j, columns_axis[py::int_(j)],
                              objects ? take_objects(column, indexer)
                                      : take(column.attr("to_numpy")(), indexer, "allow_fill"_a = true));
    }
    return result;
}

// Reads a valuation answer's rating column as the attribution reads it, in place: a text
// ending in "(2)" loses that suffix ("AA(2)" is "AA"). The answer's texts are separate
// objects even where they are equal; each distinct text is given one shared object here (the
// first met), so that the later passes over the column (gap filling, layout, breakdown)
// compare pointers rather than texts and touch a handful of objects. A column of many
// distinct texts keeps the others' own objects.
void read_ratings(py::handle panel, const char* name) {
    constexpr std::size_t kFewLabels = 64;
    py::object column = panel[py::str(name)];
    if (!bind::is_series(column))
        throw py::value_error(std::string("the valuation answer holds the column \"") + name + "\" more than once");
    py::array values = object_values(column);
    // The column's own cells where its values are one object array, else a new array set
    // as the column.
    py::object own = column.attr("_values");
    // Equal data pointers mean that `object_values` made no copy, so changing these cells changes
    // the panel itself. When the memory is not shared or may not be written, a separate array is
    // filled and set as the column at the end.
    const bool in_place = py::isinstance<py::array>(own) && py::array(own).data() == values.data() &&
                          values.writeable();
    const std::size_t n = py::len(values);
    py::array out = in_place ? values : py::array(bind::numpy().attr("array")(values, "dtype"_a = "object"));
    auto** cells = static_cast<PyObject**>(out.mutable_data());

    auto same = [](PyObject* a, PyObject* b) {
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);  // identity first
        if (equal < 0) throw py::error_already_set();
        return equal == 1;
    };
    py::str suffix("(2)");
    py::list owner;  // keeps the shared texts
    std::vector<PyObject*> shared;
    // `last_cell` is the object most recently found in the column and `last_read` the shared text
    // it was replaced with. `last_cell` is only compared as an address and never looked into,
    // because its last reference may have been dropped when its cell was overwritten.
    PyObject *last_cell = nullptr, *last_read = nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = cells[i];
        // Three cases need no text comparison: the same source object as just before, which gets
        // the same replacement; a cell that already holds the shared text; and a value that is not
        // a text, such as None or NaN, which stays as it is.
        if (v == last_cell || v == last_read || !PyUnicode_Check(v)) {
            if (v == last_cell) {
                Py_INCREF(last_read);
                cells[i] = last_read;
                Py_DECREF(v);
            }
            continue;
        }
        // Holds a reference of its own, since the cell's reference to `v` may be given up at the
        // end of this step while the text is still needed.
        py::object text = py::reinterpret_borrow<py::object>(v);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(v);
        // The length test comes first, so that three characters can be removed, and the
        // single-character test spares most texts the suffix match. "AA(2)" has 5 characters and
        // keeps the first 2.
        if (length >= 3 && PyUnicode_READ_CHAR(v, length - 1) == ')' &&  // the quick test first
            PyUnicode_Tailmatch(v, suffix.ptr(), 0, PY_SSIZE_T_MAX, 1) == 1) {
            PyObject* shorter = PyUnicode_Substring(v, 0, length - 3);
            if (shorter == nullptr) throw py::error_already_set();
            text = py::reinterpret_steal<py::object>(shorter);
        }
        PyObject* read = text.ptr();
        // Only exact `str` objects are shared. An instance of a subclass without the suffix keeps
        // its own object, since replacing it would change its type.
        if (PyUnicode_CheckExact(read)) {
            PyObject* hit = last_read != nullptr && same(last_read, read) ? last_read : nullptr;
            for (std::size_t k = 0; k < shared.size() && hit == nullptr; ++k)
                if (same(shared[k], read)) hit = shared[k];
            // The table stops growing at 64 texts. A text first met after that is not shared, and
            // `hit` stays null, so the last-seen shortcut keeps its earlier pair.
            if (hit == nullptr && shared.size() < kFewLabels) {
                owner.append(text);
                shared.push_back(read);
                hit = read;
            }
            if (hit != nullptr) {
                last_cell = v;
                last_read = read = hit;
            }
        }
        // The cell takes its reference to the new object before it gives up the old one. Nothing
        // is written when the text is already the shared object.
        if (read != v) {
            Py_INCREF(read);
            cells[i] = read;
            Py_DECREF(v);
        }
    }
    if (!in_place) panel[py::str(name)] = out;
}

// Sets float columns of a frame, in place, from a block holding one column per row, as
// frame[name] = values does for each but without its copy of the values: pandas' own step
// after that copy, where pandas has it.
void set_columns(py::handle frame, std::initializer_list<const char*> names, const bind::F64Array& block) {
    // This is a private pandas method, so its presence is tested and ordinary assignment used
    // where it is absent; the two routes differ in copying and not in the resulting values.
    const bool without_copy = py::hasattr(frame, "_set_item_mgr");
    py::ssize_t k = 0;
    for (const char* name : names) {
        // Indexing one row of the block gives a view, so on the route without a copy the frame can
        // go on using the block's memory. The block should not be written to after this call. The
        // names have to follow the order of its rows.
        py::object values = block[py::int_(k++)];
        if (without_copy)
            frame.attr("_set_item_mgr")(name, values);
        else
            frame[py::str(name)] = values;
    }
}

// The steps depend on their order: ratings are cleaned before they are scored, the daily changes
// exist before gap filling refers to them, the gaps are filled before terms are used on the curve,
// and the day before the span is dropped only after the differences that need it are taken.
constexpr const char* kPreprocessingDoc =
    "The valuation panel of `bond_list` from start_date to end_date, with the treasury curve and\n"
    "the daily change of each bond's interpolated treasury yield.\n"
    "Returns (chinabond_data, yield_curve_df, interest_rate_change_df). The panel is indexed by\n"
    "(order_book_ids, date), bond-major in the list's order, over the bond trading days of the\n"
    "span; its columns are the six valuation fields, then \"accrued_interest_change\",\n"
    "\"delta_ytm\", \"previous_dirty_price_eod\", \"previous_modified_duration\" and\n"
    "\"static_return\" (ytm x calendar days since the previous trading day / 365). No valuation\n"
    "at all raises MissingData(\"中债估值数据\", bond_list, [previous trading day, end_date]).";

py::tuple chinabond_data_preprocessing(py::object bond_list, py::object start_date, py::object end_date) {
    py::object tivorac_bond = global("tivorac").attr("bond");
    // The data starts one trading day before the span, so that the span's first date has a
    // previous close to be compared with.
    py::object previous_start_date = tivorac_bond.attr("get_previous_trading_date")(start_date);

    py::list fields;
    for (const char* f : {"ytm", "modified_duration", "dirty_price_eod", "accrued_interest_eod", "period_of_repayment",
                          "implied_credit_rate"})
        fields.append(f);
    py::object panel =
        global("bond_data").attr("get_chinabond_valuation")(bond_list, fields, previous_start_date, end_date);
    if (panel.is_none() || (bind::is_frame(panel) && truth(panel.attr("empty")))) {
        py::list span;
        span.append(previous_start_date);
        span.append(end_date);
        raise_missing("中债估值数据", bond_list, span);
    }
    bind::require_frame(panel, "valuation");

    // Ratings such as "AA(2)" are read without their "(2)".
    read_ratings(panel, "implied_credit_rate");

    // Also starts at the day before the span, so position 0 is that extra day and the span itself
    // begins at position 1. Several later steps cut off exactly one date for this reason.
    py::object trading_dates = date_index(tivorac_bond.attr("get_trading_dates")(previous_start_date, end_date));

    // A trading date without any valuation: every bond is given every trading date.
    py::object index = panel.attr("index");
    // Asks whether some trading date has no row for any bond. If so, the panel is rebuilt with
    // every pair of bond and trading date, the bonds keeping their order of first appearance. If
    // each date has at least one row, the panel is left as it came, even where single bonds miss a
    // date.
    if (truth(trading_dates.attr("isin")(level_in_order(index, 1)).attr("__invert__")().attr("any")())) {
        py::list levels;
        levels.append(level_in_order(index, 0));
        levels.append(trading_dates);
        panel = panel.attr("reindex")(pd().attr("MultiIndex").attr("from_product")(levels, "names"_a = index.attr("names")));
    }

    // Day-on-day quantities of each bond, row against the bond's previous row.
    {
        // The kernel is given bond codes and values but no dates, so "previous" means the row
        // before in the panel's order. Each bond's rows therefore have to stand in ascending date
        // order.
        bind::LevelCodes bonds = bind::level_codes(panel.attr("index"), py::int_(0));
        bind::F64Array ytm = column_values(panel, "ytm"), accrued = column_values(panel, "accrued_interest_eod");
        bind::F64Array dirty = column_values(panel, "dirty_price_eod"), duration = column_values(panel, "modified_duration");
        const std::size_t n = py::len(panel);
        bind::F64Array block = bind::new_matrix(4, n);  // one column per row, in the order named below
        std::span<double> cells = bind::view_mut(block);
        core::ValuationColumns in{bind::view(ytm), bind::view(accrued), bind::view(dirty), bind::view(duration)};
        // The four quarters of the block are matched to the names by position alone: accrual
        // change, yield change, previous dirty price, previous duration. Changing the order on one
        // side without the other would put numbers under the wrong heading.
        core::ValuationChanges out{cells.subspan(0, n), cells.subspan(n, n), cells.subspan(2 * n, n),
                                   cells.subspan(3 * n, n)};
        auto codes = bind::view(bonds.codes);
        bind::without_gil([&] { core::valuation_changes(codes, in, out); });
        set_columns(panel, {"accrued_interest_change", "delta_ytm", "previous_dirty_price_eod",
                            "previous_modified_duration"}, block);
    }

    // "accrued_interest_change" is among the fields checked for gaps, so the columns set above
    // must exist by now. "delta_ytm" is not in the list, yet a downgraded bond's gaps in it become
    // 0 too, because that step goes over all columns.
    py::list fillna_data_list;
    for (const char* f : {"ytm", "modified_duration", "accrued_interest_change", "period_of_repayment"})
        fillna_data_list.append(f);
    panel = global("downgrade_fillna")(panel, fillna_data_list);

    trading_dates = date_index(tivorac_bond.attr("get_trading_dates")(previous_start_date, end_date));
    // Runs after the gap filling because the interpolation reads "period_of_repayment": a
    // downgraded bond's missing term is 0 by then and is looked up at 0. The extra leading date is
    // still included, so the first change computed below is labelled with the span's first date.
    py::tuple curve = bind::unpack(global("get_yield_curve_data")(panel, trading_dates), 2);
    py::object yield_curve_df = curve[0], interest_rate_df = curve[1];
    py::object interest_rate_change_df = day_on_day_changes(interest_rate_df);

    // The span's own dates: the panel without the day before, bond-major in the list's order.
    py::object span_dates = tail(trading_dates, 1);
    // The bond list decides which rows come out: a listed bond without any valuation gets rows of
    // missing values, and the day before the span disappears. The yield and accrual changes were
    // computed earlier, so the span's first date keeps its comparison with that day.
    panel = on_product(panel, py::list(bond_list), span_dates);

    // Calendar days from the previous trading day, as a year fraction per span date.
    const std::size_t n_all = py::len(trading_dates);
    bind::I64Array nanos(trading_dates.attr("asi8"));
    // One entry per span date, none when there are no trading dates; the test keeps the unsigned 0
    // - 1 from wrapping round.
    bind::F64Array fraction = bind::new_vector(n_all == 0 ? 0 : n_all - 1);
    for (std::size_t d = 1; d < n_all; ++d) {
        // From a Friday to the following Monday the difference is 259200000000000 ns, which is 3
        // days, and the fraction 3 / 365 = 0.00822. At a yield of 0.0365 the static return of that
        // Monday is 0.0003. The result goes to d - 1 because `span_dates` starts at position 1 of
        // `trading_dates`.
        const std::int64_t days = (nanos.data()[d] - nanos.data()[d - 1]) / 86400000000000LL;
        fraction.mutable_data()[d - 1] = static_cast<double>(days) / 365.0;
    }
    bind::I64Array row_dates = bind::level_positions(panel.attr("index"), py::int_(1), span_dates);
    bind::F64Array ytm = column_values(panel, "ytm");
    bind::F64Array static_return = bind::new_vector(py::len(panel));
    {
        auto y = bind::view(ytm), f = bind::view(fraction);
        auto p = bind::view(row_dates);
        auto o = bind::view_mut(static_return);
        bind::without_gil([&] { core::static_returns(y, p, f, o); });
    }
    // `set_columns` expects one column per row of a matrix, so the vector is given the shape 1 x
    // n.
    set_columns(panel, {"static_return"}, static_return.attr("reshape")(1, -1));
    return py::make_tuple(panel, yield_curve_df, interest_rate_change_df);
}

// ---------------------------------------------------------------- per-bond terms

constexpr const char* kTermsDoc =
    "The Campisi terms of every bond and date (dates x bonds tables, missing values 0), from the\n"
    "valuation panel, the treasury curve and the change of each bond's treasury yield:\n"
    "\"income_return\", \"coupon_return\", \"premium_discount_return\", \"yield_curve_return\",\n"
    "\"shift_return\", \"twist_return\", \"spread_return\". The panel's first date carries no\n"
    "terms. A bond-day without a usable previous dirty price (missing, 0 or not finite) has no\n"
    "coupon return: its premium/discount return is its whole income return.";

// Each term is built on the labels of its own inputs and becomes a frame only at the end. In the
// panel from `chinabond_data_preprocessing` the first date is the first day of the span; that date
// is left out of all seven terms.
py::dict calc_attribution_terms(py::object chinabond_data, py::object yield_curve_df, py::object interest_rate_change_df) {
    bind::require_frame(chinabond_data, "chinabond_data");
    bind::require_frame(yield_curve_df, "yield_curve_df");
    bind::require_frame(interest_rate_change_df, "interest_rate_change_df");
    bind::F64Array static_return = column_values(chinabond_data, "static_return");
    bind::F64Array accrual = column_values(chinabond_data, "accrued_interest_change");
    bind::F64Array previous_dirty = column_values(chinabond_data, "previous_dirty_price_eod");
    bind::F64Array previous_duration = column_values(chinabond_data, "previous_modified_duration");
    bind::F64Array delta_ytm = column_values(chinabond_data, "delta_ytm");

    PanelLayout layout = panel_layout(chinabond_data);
    // Laid out as a term table: the first date is gone and a missing yield counts as no income.
    const Table income = layout.lay_out(static_return, true);
    auto accrued = bind::view(accrual), price = bind::view(previous_dirty);
    // Computed row by row while the cells are placed, with no column in between. An accrual of
    // 0.01 on a previous dirty price of 100 gives 0.0001.
    const Table coupon =
        layout.lay_out_with(true, [&](std::size_t i) { return core::coupon_return(accrued[i], price[i]); });
    // Both tables come from one layout, so the cells match one to one. An income of 0.0003 with a
    // coupon of 0.0001 leaves 0.0002 for premium or discount.
    const Table premium = difference(income, coupon, false);

    // Laid out in full with NaN kept, and the first date only hidden, so that a missing duration
    // reaches the kernels as missing and not as a duration of zero.
    const Table duration = without_first_row(layout.lay_out(previous_duration));  // D on the term dates
    const Table rate_change = of_frame(interest_rate_change_df);
    // The change table from `chinabond_data_preprocessing` starts on the panel's first date, so
    // both sides hide one row and then begin on the same date.
    const Table yield_curve = negated_product(duration, without_first_row(rate_change));

    // The curve's change averaged over its tenors; the first two entries have no term date.
    const Table curve = of_frame(yield_curve_df);
    // One entry per curve date, starting with the day before the span. For curve dates d0 to d4
    // the panel covers d1 to d4 and the terms d2 to d4, which is why two entries are hidden here
    // while the duration and the yield changes hide one.
    bind::F64Array averaged = bind::new_vector(curve.view.rows);
    {
        auto o = bind::view_mut(averaged);
        bind::without_gil([&] { core::averaged_changes(curve.view, o); });
    }
    const Table shift =
        negated_product(duration, without_first_row(without_first_row(of_vector(averaged, curve.index))));
    // What the parallel move leaves unexplained. With a duration of 5, a yield change of 0.0012 at
    // the bond's own term and an average change of 0.0010, the yield-curve effect is -0.006, the
    // shift -0.005 and the twist -0.001.
    const Table twist = difference(yield_curve, shift, true);

    // The two change tables are passed with their first row, because `spread_returns` drops the
    // first row of their union itself; hiding it here too would lose a second date. The temporary
    // table lives until the call has finished, and the result does not refer to it.
    const Table spread = spread_returns(duration, layout.lay_out(delta_ytm), rate_change);

    py::dict out;
    out["income_return"] = to_frame(income);
    out["coupon_return"] = to_frame(coupon);
    out["premium_discount_return"] = to_frame(premium);
    out["yield_curve_return"] = to_frame(yield_curve);
    out["shift_return"] = to_frame(shift);
    out["twist_return"] = to_frame(twist);
    out["spread_return"] = to_frame(spread);
    return out;
}

// ---------------------------------------------------------------- bond report

constexpr const char* kReportDoc =
    "The (at most) 20 largest holdings of a weight table: mean weight, mean modified duration\n"
    "over the panel, latest implied rating, sector and short name, sorted by mean weight\n"
    "(descending). A bond the data client does not know has no short name (NaN).";

// The report grows column by column, and the names are set by position at the end, so the order of
// the assignments has to match the list of names.
py::object get_individual_bond_report(py::object portfolio_weight, py::object chinabond_data,
                                      py::object implied_credit_rate_df, py::object level_1_sector) {
    bind::require_frame(portfolio_weight, "portfolio_weight");
    // `mean` leaves missing weights out, so a bond held on a few dates is averaged over those
    // dates and not over the whole period.
    py::object mean_weight = portfolio_weight.attr("mean")().attr("sort_values")("ascending"_a = false);
    py::object report = mean_weight.attr("iloc")[py::slice(0, 20, 1)].attr("to_frame")();
    py::object bonds = report.attr("index");

    py::list names;
    py::object instruments = global("tivorac").attr("bond").attr("instruments");
    // Names are collected in the report's own row order. They are assigned later as a plain list,
    // which pandas places by position and not by bond id.
    for (py::handle bond : bonds) {
        py::object record = instruments(bond);
        names.append(record.is_none() ? py::object(py::float_(kNaN)) : record.attr("abbrev_symbol"));
    }

    py::object held = chinabond_data.attr("loc")[py::list(bonds)];
    report[py::str("averaged_modified_duration")] =
        held.attr("groupby")("level"_a = 0)[py::str("modified_duration")].attr("mean")();
    // Ratings are carried forward first, so the last row holds each bond's latest known rating
    // even when the final date itself has none.
    report[py::str("implied_rate")] =
        implied_credit_rate_df.attr("ffill")()[py::list(bonds)].attr("iloc")[py::int_(-1)];
    report[py::str("sector")] = level_1_sector[py::list(bonds)];
    report[py::str("symbol_abbreviation")] = names;
    py::list columns;
    for (const char* c : {"averaged_weight", "averaged_modified_duration", "implied_rate", "sector", "symbol_abbreviation"})
        columns.append(c);
    report.attr("columns") = columns;
    return report.attr("sort_values")("averaged_weight", "ascending"_a = false);
}

// ---------------------------------------------------------------- portfolio terms

constexpr const char* kSectorDoc =
    "Sector label of each bond, from its basic-info \"sector1\" and \"sector2\": the level-2\n"
    "sector of a \"政府债券\", the merged label of _sector_map for its pairs, else the level-1\n"
    "sector; missing where the data client has none. A Series indexed by `order_book_ids`.";

// Labels are first gathered in a dictionary by bond id and then laid out along the requested ids,
// so the answer keeps the caller's order whatever the order of the client's rows.
py::object get_bonds_sector(py::object order_book_ids) {
    py::list fields;
    fields.append("sector1");
    fields.append("sector2");
    py::object df = global("tivorac").attr("bond").attr("get_basic_info")(order_book_ids, "fields"_a = fields);
    // The answer for the case that no label is found: an all-missing Series on the requested ids.
    py::object res = pd().attr("Series")("index"_a = order_book_ids, "dtype"_a = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    if (df.is_none() || truth(df.attr("empty"))) return res;
    bind::require_frame(df, "basic info");
    // Guarantees both columns: one that the client left out appears filled with missing values, so
    // the reads below need no separate case for it.
    df = df.attr("reindex")("columns"_a = fields);

    py::object res_index = res.attr("index");
    py::object ids = object_values(df.attr("index"));
    // Marks rows whose id was requested; others are skipped below.
    py::array_t<bool> asked(df.attr("index").attr("isin")(res_index));
    py::object s1 = object_values(df[py::str("sector1")]), s2 = object_values(df[py::str("sector2")]);
    PyObject* const* id_cells = object_cells(ids);
    PyObject* const* first = object_cells(s1);
    PyObject* const* second = object_cells(s2);
    py::object sector_map = global("_sector_map");
    py::str government("政府债券");
    auto same = [](PyObject* a, PyObject* b) {
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
        if (equal < 0) throw py::error_already_set();
        return equal == 1;
    };

    // A later row of the same bond overwrites an earlier one.
    py::dict labels;
    for (std::size_t i = 0, n = py::len(ids); i < n; ++i) {
        PyObject *o = id_cells[i], *sector = first[i], *sector2 = second[i];
        // A row without a level-1 sector adds nothing, even if it has a level-2 one. For "政府债券"
        // the label is the level-2 sector, and when that is missing the row sets no label and does
        // not fall back to "政府债券".
        if (bind::is_missing_scalar(sector) || !asked.data()[i]) continue;
        const bool no_sector2 = bind::is_missing_scalar(sector2);
        if (same(sector, government.ptr())) {
            if (!no_sector2) labels[o] = py::reinterpret_borrow<py::object>(sector2);
            continue;
        }
        py::tuple key = py::make_tuple(py::handle(sector), py::handle(sector2));
        // The pair ("金融债", "政策性银行普通金融债") is a key of the map and becomes "政策性银行债"; "金融债" with a
        // level-2 sector outside the map stays "金融债". A missing level-2 sector skips the lookup
        // and keeps level 1.
        const int mapped = no_sector2 ? 0 : PySequence_Contains(sector_map.ptr(), key.ptr());
        if (mapped < 0) throw py::error_already_set();
        labels[o] = mapped ? py::object(sector_map[key]) : py::reinterpret_borrow<py::object>(sector);
    }
    if (py::len(labels) == 0) return res;

    // Each asked bond's label, NaN where it has none, as mapping the index through the labels
    // gives it; looked up here where every id is a text (a text matches only an equal text).
    py::object asked_ids = object_values(res_index);
    PyObject* const* asked_cells = object_cells(asked_ids);
    const std::size_t n_asked = py::len(asked_ids);
    bool texts = true;
    for (py::handle id : labels.attr("keys")()) texts = texts && PyUnicode_CheckExact(id.ptr());
    for (std::size_t i = 0; i < n_asked && texts; ++i) texts = PyUnicode_CheckExact(asked_cells[i]);
    if (!texts) return pd().attr("Series")(res_index.attr("map")(labels), "index"_a = res_index, "dtype"_a = "object");
    py::array mapped = bind::numpy().attr("empty")(n_asked, "dtype"_a = "object");  // all None
    auto** out = static_cast<PyObject**>(mapped.mutable_data());
    py::object nan = py::float_(kNaN);
    for (std::size_t i = 0; i < n_asked; ++i) {
        // Returns a borrowed pointer. Null can mean "not in the dictionary" or "the lookup
        // failed", and only the pending error tells them apart.
        PyObject* label = PyDict_GetItemWithError(labels.ptr(), asked_cells[i]);
        if (label == nullptr && PyErr_Occurred()) throw py::error_already_set();
        PyObject* value = label != nullptr ? label : nan.ptr();
        Py_INCREF(value);
        Py_DECREF(out[i]);
        out[i] = value;
    }
    return pd().attr("Series")(mapped, "index"_a = res_index, "dtype"_a = "object");
}

// The per-label tables of one grouping, from the kernel's dense arrays (labels x dates).
struct LabelFrames {
    // Each matrix is labels x dates, one label's dates side by side, the same arrangement as the
    // other dense tables. `used` has one flag per label and decides which labels become columns.
    bind::F64Array weight, spread, duration;
    std::vector<std::uint8_t> used;
    LabelFrames(std::size_t dates, std::size_t labels)
        : weight(bind::new_matrix(labels, dates)),
          spread(bind::new_matrix(labels, dates)),
          duration(bind::new_matrix(labels, dates)),
          used(labels, 0) {}
    // Hands the kernel spans into this object's own arrays, so the object has to stay in place
    // while the kernel runs; `frames` is to be called after that.
    core::LabelTables tables() {
        return {bind::view_mut(weight), bind::view_mut(spread), bind::view_mut(duration), {used.data(), used.size()}};
    }
    // (modified duration, weight, spread return) frames over the labels that occur, in label order.
    std::vector<py::object> frames(py::handle dates, py::handle labels) const {
        // Picks the labels in use and sorts them by name. With labels [C, A, B] of which C and B
        // are used, the codes are [0, 2], sorting their names gives [1, 0], and `keep` becomes [2,
        // 0]: columns B, C. Tables and labels are taken with the same `keep`, so they stay
        // matched.
        py::list used_codes;
        for (std::size_t k = 0; k < used.size(); ++k)
            if (used[k]) used_codes.append(k);
        py::object np = bind::numpy();
        py::object used_labels = labels.attr("take")(used_codes);
        py::object keep = np.attr("asarray")(used_codes, "dtype"_a = "int64").attr("take")(used_labels.attr("argsort")());
        py::object columns = labels.attr("take")(keep);
        std::vector<py::object> out;
        // The order duration, weight, spread is fixed: the caller reads the results as elements 0,
        // 1 and 2.
        for (const bind::F64Array* a : {&duration, &weight, &spread}) {
            py::object table = np.attr("take")(*a, keep, "axis"_a = 0);
            out.push_back(pd().attr("DataFrame")(table.attr("T"), "index"_a = dates, "columns"_a = columns));
        }
        return out;
    }
};

// Implied ratings of the panel as codes on its dates x bonds layout ("other" where there is
// none), and the labels of the codes.
struct RatingGrid {
    // One code per cell, each bond's dates side by side. No cell holds -1: where there is no
    // rating it holds the code of "other".
    bind::I64Array codes;
    py::object labels;  // a pandas Index
};

RatingGrid rating_grid(py::handle panel, const PanelLayout& layout) {
    LabelCodes factorized = factorize_labels(panel[py::str("implied_credit_rate")]);
    bind::I64Array codes = factorized.codes;
    py::list labels = factorized.labels;
    py::str other("other");
    std::int64_t other_code = -1;
    // If the data already uses the rating "other", its code is reused, so that the missing ratings
    // join it and no second column of the same name appears. Otherwise "other" is added after the
    // last label, and its code is the number of labels before it.
    for (std::size_t k = 0; k < py::len(labels) && other_code < 0; ++k)
        if (bind::equals(labels[k], other)) other_code = static_cast<std::int64_t>(k);
    if (other_code < 0) {
        other_code = static_cast<std::int64_t>(py::len(labels));
        labels.append(other);
    }
    layout.require_unique();
    const std::size_t n_dates = layout.n_dates(), n_bonds = layout.n_bonds();
    bind::I64Array grid(static_cast<py::ssize_t>(n_dates * n_bonds));
    auto g = view_mut(grid);
    auto c = bind::view(codes);
    auto d = bind::view(layout.dates.codes), b = bind::view(layout.bonds.codes);
    bind::without_gil([&] {
        // Two kinds of gap end up as "other": a cell without any panel row keeps this filler, and
        // a row whose rating is missing is translated while it is placed.
        std::fill(g.begin(), g.end(), other_code);
        core::scatter(d, b, n_dates, g, 0, [&](std::size_t i) { return c[i] < 0 ? other_code : c[i]; });
    });
    return {grid, pd().attr("Index")(labels, "dtype"_a = "object")};
}

// frame.loc[key] = NaN for a key the frame's dates lack: the frame gains an all-missing last
// row, in place. pandas builds that row by concatenating the frame with a one-row frame,
// checking every column of both for missing values; a frame of float64 columns on dates is
// grown here as one block instead, with the index pandas' concatenation gives and the frame
// object kept (the same swap of its data that pandas makes). Any other frame goes to pandas.
void append_missing_row(py::handle frame, py::handle key) {
    py::object index = frame.attr("index"), columns = frame.attr("columns");
    const std::size_t n_rows = py::len(index), n_cols = py::len(columns);
    // The quick way needs a non-empty frame with a DatetimeIndex, float64 columns throughout and a
    // Timestamp key that is not there yet. A key already present would mean overwriting a row and
    // not adding one, which the ordinary assignment handles.
    const bool plain = n_rows > 0 && n_cols > 0 && py::hasattr(frame, "_mgr") &&
                       py::isinstance(index, pd().attr("DatetimeIndex")) &&
                       py::isinstance(key, pd().attr("Timestamp")) &&
                       !truth(index.attr("__contains__")(key)) &&
                       truth(frame.attr("dtypes").attr("eq")(bind::numpy().attr("dtype")("float64")).attr("all")());
    if (!plain) {
        frame.attr("loc")[key] = kNaN;
        return;
    }
    const bind::F64Strided values = bind::frame_values(frame);
    const core::TableView v = bind::table_view(values);
    bind::F64Array grown = bind::new_matrix(n_cols, n_rows + 1);  // a block: one row per column
    double* g = grown.mutable_data();
    bind::without_gil([&] {
        for (std::size_t j = 0; j < n_cols; ++j) {
            // Each column becomes one element longer, so its start moves: with 3 rows, column j
            // begins at 4j and its new missing value is at 4j + 3.
            double* out = g + j * (n_rows + 1);
            for (std::size_t i = 0; i < n_rows; ++i) out[i] = v.at(i, j);
            out[n_rows] = kNaN;
        }
    });
    py::list last;
    last.append(key);
    py::object grown_index = index.attr("append")(pd().attr("Index")(last, "name"_a = index.attr("name")));
    py::object grown_frame = pd().attr("DataFrame")(grown.attr("T"), "index"_a = grown_index, "columns"_a = columns);
    // The frame object stays the same and only its contents are exchanged, so everyone holding
    // this frame sees the added row. An index object fetched earlier still has the old length.
    frame.attr("_mgr") = grown_frame.attr("_mgr");
    // Asks pandas to drop columns it has remembered from before the exchange, which would still
    // have the old number of rows.
    frame.attr("_maybe_update_cacher")("clear"_a = true);
}

// The text of a date in the messages: "2024-03-05", or "NaT".
std::string date_text(py::handle date) {
    // Handled apart because a missing date cannot be formatted.
    if (bind::is_missing_scalar(date)) return "NaT";
    return py::str(timestamp(date).attr("strftime")("%Y-%m-%d")).cast<std::string>();
}

// The weights of each row earn on the next row's date, and the row of the bond trading day
// after the last date goes after every other: a weight table whose dates are missing or not
// in ascending order is refused before anything is fetched or changed. An index that does
// not read as dates is left to the data client.
void require_dates_in_order(py::handle index) {
    py::object dates = py::reinterpret_borrow<py::object>(index);
    if (!py::isinstance(dates, pd().attr("DatetimeIndex"))) {
        // An index that cannot be read as dates is no error at this point: the exception is
        // swallowed and the check is skipped.
        try {
            dates = pd().attr("DatetimeIndex")(pd().attr("to_datetime")(index));
        } catch (py::error_already_set&) {
            return;
        }
    }
    // Equal neighbouring dates count as ascending, so a repeated date passes this check.
    if (truth(dates.attr("is_monotonic_increasing"))) return;
    const bind::I64Array values(dates.attr("asi8"));
    const auto v = bind::view(values);
    // Finds the first position that is missing or earlier than its predecessor. For 2 January, 5
    // January, 3 January it stops at 2. Position 0 has no predecessor and can only fail by being
    // missing.
    const std::size_t bad = bind::without_gil([&] {
        std::size_t i = 0;
        while (i < v.size() && !core::dates::is_missing(v[i]) && (i == 0 || v[i] >= v[i - 1])) ++i;
        return i;
    });
    if (bad >= v.size()) return;
    py::object here = dates[py::int_(bad)];
    // The row number in the message counts from 1, hence `bad + 1`. In the other case `bad` is at
    // least 1, because the first row cannot be out of order, so the date before it exists.
    if (core::dates::is_missing(v[bad]))
        bind::raise_outside("InvalidInput", "portfolio_weight 第 " + std::to_string(bad + 1) + " 行的日期缺失");
    bind::raise_outside("InvalidInput", "portfolio_weight 的日期须按升序排列: " +
                                            date_text(dates[py::int_(bad - 1)]) + " 之后是 " + date_text(here));
}

constexpr const char* kPortfolioDoc =
    "The daily Campisi terms of a bond holding and its breakdown by implied rating and sector.\n"
    "`portfolio_weight`: dates x bonds, the weights at each close, earning on the next row's date;\n"
    "the table gains a row for the bond trading day after its last date (all missing). Dates\n"
    "missing or out of ascending order raise InvalidInput before the table is touched. Returns\n"
    "(terms, sectorsplit_dict): the seven terms by earning date, and six dates x labels tables\n"
    "\"{implied_rate,sector}_{modified_duration,weight,spread_return}\" (labels \"other\" for no\n"
    "rating, \"其他\" for no sector).";

// Valuations and terms come first, then the caller's table is extended and moved by one date, then
// two breakdowns follow: weighted sums over all bonds for each term, and sums per rating and per
// sector. Everything after the move is labelled with the date on which the weights earn.
py::tuple calc_portfolio_attribution_terms(py::object portfolio_weight) {
    bind::require_frame(portfolio_weight, "portfolio_weight");
    py::object index = portfolio_weight.attr("index");
    if (py::len(index) == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    require_dates_in_order(index);
    py::object start_date = index[py::int_(0)], end_date = index[py::int_(-1)];
    // The last close earns on the following trading day, so valuations are fetched up to that day
    // although the weight table ends earlier.
    py::object shifted_end_date = timestamp(global("tivorac").attr("bond").attr("get_next_trading_date")(end_date));

    py::tuple prepared = bind::unpack(
        global("chinabond_data_preprocessing")(py::list(portfolio_weight.attr("columns")), start_date, shifted_end_date), 3);
    py::object chinabond_data = prepared[0];
    py::object terms = global("calc_attribution_terms")(chinabond_data, prepared[1], prepared[2]);

    // The weights of each close earn on the next row's date; those of the last close on the
    // bond trading day after it. A row the table holds already is never written over.
    if (truth(index.attr("__contains__")(shifted_end_date)))
        throw py::value_error("tivorac.bond.get_next_trading_date answered " + date_text(shifted_end_date) +
                              " for " + date_text(end_date) + ", a date portfolio_weight holds already");
    // Changes the caller's own table, and so comes after the fetch and the checks: if one of those
    // raises, the table is as it was. The new row gives the shift below a place to move the last
    // weights to.
    append_missing_row(portfolio_weight, shifted_end_date);
    // With closes on Monday, Tuesday and Wednesday and an added Thursday, shifting by one puts
    // Monday's weights on Tuesday, Tuesday's on Wednesday and Wednesday's on Thursday. Monday is
    // then empty and is cut off. Without the added row Wednesday's weights would fall off the end.
    py::object shifted = portfolio_weight.attr("shift")(1).attr("iloc")[py::slice(1, PY_SSIZE_T_MAX, 1)];
    const Table weights = of_frame(shifted);

    py::object frame_index = py::none();
    py::dict columns;
    // The term tables normally share their axes: the grid and the weights' and terms'
    // positions on it are worked out once.
    std::optional<Grid> grid;
    std::optional<Seen> held, term_on_grid;
    py::object term_rows, term_cols;
    for (py::handle item : terms) {
        py::object term = terms[item];
        const Table t = of_frame(term);
        // On the first pass `grid` is empty, and the test stops there before comparing with axes
        // that are not set yet.
        const bool same_axes =
            grid && truth(t.index.attr("equals")(term_rows)) && truth(t.columns.attr("equals")(term_cols));
        if (!same_axes) {
            grid = joined(weights, t);
            held = see(weights, grid->rows, grid->cols, grid->n_cols());
            term_on_grid = see(t, grid->rows, grid->cols, grid->n_cols());
            term_rows = t.index;
            term_cols = t.columns;
        }
        // `term_on_grid` may have been made in an earlier round and would then refer to a table
        // that no longer exists. Its position arrays are still right, because the axes are equal,
        // so they are combined here with the current table. `held` can be used as it is, since
        // `weights` outlives the loop.
        const Seen r{&t, term_on_grid->rows, term_on_grid->cols};
        bind::F64Array sums = bind::new_vector(grid->n_rows());
        auto o = bind::view_mut(sums);
        const core::GridSource ws = held->source(), rs = r.source();
        bind::without_gil([&] { core::weighted_sums(ws, rs, o); });
        py::object column = bind::make_series(sums, grid->rows);
        // The first term's dates become the index of the result. Terms on the same grid are
        // recognised by object identity and used directly; a term on other axes is brought to that
        // index.
        if (frame_index.is_none()) frame_index = grid->rows;
        columns[item] = frame_index.is(grid->rows) ? column : column.attr("reindex")(frame_index);
    }
    py::object portfolio_attribution_terms = pd().attr("DataFrame")(columns, "index"_a = frame_index);

    PanelLayout layout = panel_layout(chinabond_data);
    // Laid out with all dates of the panel, and so on the same date axis as the rating codes.
    const Table duration = layout.lay_out(column_values(chinabond_data, "previous_modified_duration"));
    const Table spread = of_frame(terms[py::str("spread_return")]);
    RatingGrid ratings = rating_grid(chinabond_data, layout);

    py::object bond_ids = level_in_order(chinabond_data.attr("index"), 0);
    // Bonds without a sector are put under "其他" before grouping, so their weight appears in the
    // breakdown under a label of its own.
    py::object level_1_sector = global("get_bonds_sector")(py::list(bond_ids)).attr("fillna")("其他");

    // Earning dates: each must have ratings, spread returns and durations.
    py::object dates = shifted.attr("index");
    py::object bonds = shifted.attr("columns");
    // Two lookups cover all three tables, because ratings and durations share the panel's dates.
    // The first earning date missing from either axis is raised as the key itself.
    bind::I64Array rating_rows = bind::positions(layout.dates.uniques, dates);
    bind::I64Array spread_rows = bind::positions(spread.index, dates);
    for (std::size_t d = 0; d < py::len(dates); ++d)
        if (rating_rows.data()[d] < 0 || spread_rows.data()[d] < 0) raise_key_error(dates[py::int_(d)]);

    bind::Groups sector_groups = bind::group_codes(level_1_sector);
    // Gives each held bond the group number of its sector, in the weight table's column order. A
    // bond that the sector Series does not contain gets -1.
    bind::I64Array sector_of_bond(static_cast<py::ssize_t>(py::len(bonds)));
    {
        bind::I64Array at = bind::positions(level_1_sector.attr("index"), bonds);
        for (std::size_t b = 0; b < py::len(bonds); ++b) {
            const std::int64_t p = at.data()[b];
            sector_of_bond.mutable_data()[b] = p < 0 ? -1 : sector_groups.codes.data()[p];
        }
    }
    bind::I64Array rating_cols = bind::positions(layout.bonds.uniques, bonds);

    const std::size_t n_dates = py::len(dates), n_bonds = py::len(bonds);
    Seen w = see(weights, dates, bonds, n_bonds), s = see(spread, dates, bonds, n_bonds),
         dur = see(duration, dates, bonds, n_bonds);
    // Reaches a rating in two steps: the date and the bond of the weight table are first turned
    // into the panel's positions, and these address the code grid. The second argument is the
    // panel's number of dates, which is the length of one bond's run in that grid.
    core::CodeGrid rating_grid{bind::view(ratings.codes), py::len(layout.dates.uniques), bind::view(rating_rows),
                               bind::view(rating_cols)};
    LabelFrames by_rating(n_dates, py::len(ratings.labels)), by_sector(n_dates, py::len(sector_groups.uniques));
    core::LabelInput input{n_dates,
                           n_bonds,
                           w.source(),
                           s.source(),
                           dur.source(),
                           rating_grid,
                           bind::view(sector_of_bond),
                           py::len(ratings.labels),
                           py::len(sector_groups.uniques)};
    // One kernel call fills both breakdowns from the same weights, spread returns and durations,
    // so the rating and sector tables rest on identical inputs.
    core::LabelTables rt = by_rating.tables(), st = by_sector.tables();
    bind::without_gil([&] { core::label_sums(input, rt, st); });

    std::vector<py::object> rating_frames = by_rating.frames(dates, ratings.labels);
    std::vector<py::object> sector_frames = by_sector.frames(dates, sector_groups.uniques);
    py::dict sectorsplit_dict;
    sectorsplit_dict["implied_rate_modified_duration"] = rating_frames[0];
    sectorsplit_dict["implied_rate_weight"] = rating_frames[1];
    sectorsplit_dict["implied_rate_spread_return"] = rating_frames[2];
    sectorsplit_dict["sector_modified_duration"] = sector_frames[0];
    sectorsplit_dict["sector_weight"] = sector_frames[1];
    sectorsplit_dict["sector_spread_return"] = sector_frames[2];
    return py::make_tuple(portfolio_attribution_terms, sectorsplit_dict);
}

// ---------------------------------------------------------------- attribution

constexpr const char* kDailyDoc =
    "Completes both daily term frames in place with \"total\" (the holding return, by date) and\n"
    "\"residual\" (total - income - yield curve - spread); returns {\"portfolio\", \"benchmark\"}\n"
    "holding the same frames. A frame without one of the three terms raises KeyError before\n"
    "either frame is changed.";

// The order matters: `complete` reads entry 0 as income, 1 as yield curve and 2 as spread.
const char* const kResidualTerms[3] = {"income_return", "yield_curve_return", "spread_return"};

// Collects all missing columns before raising, so one error names the full list.
void require_terms(py::handle frame, const char* param) {
    bind::require_frame(frame, param);
    py::list missing;
    for (const char* c : kResidualTerms)
        if (!truth(frame.attr("columns").attr("__contains__")(c))) missing.append(c);
    if (py::len(missing) > 0)
        raise_key_error(py::str("{} lacks the columns {}").format(param, missing));
}

// The holding return is brought to the frame's dates first; a date for which it has no value gives
// NaN. A total of 0.0012 with income 0.0003, yield curve 0.0005 and spread 0.0003 leaves a
// residual of 0.0001. Both columns are written after all inputs have been read.
void complete(py::handle holding_return, py::handle frame) {
    py::object dates = frame.attr("index");
    bind::SeriesOnAxis total = bind::series_on_axis(holding_return, dates);
    const std::size_t n = py::len(dates);
    bind::F64Array t = bind::new_vector(n);
    core::gather_vector(total.source(), kNaN, bind::view_mut(t));
    bind::F64Array income = bind::float_values(frame[py::str(kResidualTerms[0])]);
    bind::F64Array curve = bind::float_values(frame[py::str(kResidualTerms[1])]);
    bind::F64Array spread = bind::float_values(frame[py::str(kResidualTerms[2])]);
    bind::F64Array residual = bind::new_vector(n);
    auto tv = bind::view(t), iv = bind::view(income), cv = bind::view(curve), sv = bind::view(spread);
    auto rv = bind::view_mut(residual);
    bind::without_gil([&] { core::residuals(tv, iv, cv, sv, rv); });
    frame[py::str("total")] = bind::make_series(t, dates);
    frame[py::str("residual")] = bind::make_series(residual, dates);
}

py::dict daily_yieldpath_attribution(py::object portfolio_holding_return, py::object portfolio_attribution_terms,
                                     py::object benchmark_holding_return, py::object benchmark_attribution_terms) {
    bind::require_series(portfolio_holding_return, "portfolio_holding_return");
    bind::require_series(benchmark_holding_return, "benchmark_holding_return");
    // Both sides are checked before either is completed, so a fault in the benchmark frame does
    // not leave the portfolio frame already extended.
    require_terms(portfolio_attribution_terms, "portfolio_attribution_terms");
    require_terms(benchmark_attribution_terms, "benchmark_attribution_terms");
    complete(portfolio_holding_return, portfolio_attribution_terms);
    complete(benchmark_holding_return, benchmark_attribution_terms);
    py::dict out;
    out["portfolio"] = portfolio_attribution_terms;
    out["benchmark"] = benchmark_attribution_terms;
    return out;
}

// Σ_t term(t) · k(t) per term; the frame's dates and the coefficients' dates must be one set.
py::object linked(py::handle frame, py::handle linking) {
    bind::require_frame(frame, "attribution terms");
    bind::require_series(linking, "linking coefficients");
    py::object dates = frame.attr("index");
    py::object common = dates.attr("union")(linking.attr("index"));
    // The union is longer than one of the two exactly when the other brings a date of its own:
    // {d1, d2} and {d2, d3} give 3 dates against 2. The same dates in another order pass, since
    // the coefficients are lined up with the frame's dates below.
    if (py::len(common) > py::len(dates) || py::len(common) > py::len(linking.attr("index")))
        throw py::value_error("matrices are not aligned");
    const Table terms = of_frame(frame);
    bind::SeriesOnAxis k = bind::series_on_axis(linking, dates);
    bind::F64Array coefficients = bind::new_vector(py::len(dates));
    core::gather_vector(k.source(), kNaN, bind::view_mut(coefficients));
    bind::F64Array out = bind::new_vector(terms.view.cols);
    auto kv = bind::view(coefficients);
    auto o = bind::view_mut(out);
    bind::without_gil([&] { core::linked_sums(terms.view, kv, o); });
    return bind::make_series(out, frame.attr("columns"));
}

// Mean over the dates of label weight x label duration, per label.
py::object duration_contribution(py::handle weight, py::handle duration) {
    bind::require_frame(weight, "weight");
    bind::require_frame(duration, "modified duration");
    const Table w = of_frame(weight), d = of_frame(duration);
    // Weight and duration tables are read on the union of their dates and labels, so the two need
    // not share an order. The result has one value for each label of that union.
    Grid g = joined(w, d);
    Seen sw = see(w, g.rows, g.cols, g.n_cols()), sd = see(d, g.rows, g.cols, g.n_cols());
    bind::F64Array out = bind::new_vector(g.n_cols());
    auto o = bind::view_mut(out);
    bind::without_gil([&] { core::mean_products(sw.source(), sd.source(), o); });
    return bind::make_series(out, g.cols);
}

py::object duration_table(py::handle portfolio, py::handle benchmark) {
    // A label held on one side only counts as 0 on the other: a contribution of 2.0 in the
    // portfolio and none in the benchmark is an active 2.0.
    py::object active = portfolio.attr("sub")(benchmark, "fill_value"_a = 0.0);
    py::list parts;
    parts.append(portfolio);
    parts.append(benchmark);
    parts.append(active);
    // Joining side by side keeps the labels of both sides and leaves gaps where one lacks a label;
    // these become 0, in line with the active column. The columns are renamed by position, so the
    // order of `parts` matters.
    py::object table = pd().attr("concat")(parts, "axis"_a = 1).attr("fillna")(0.0);
    py::list names;
    for (const char* c : {"portfolio_modified_duration", "benchmark_modified_duration", "active_modified_duration"})
        names.append(c);
    table.attr("columns") = names;
    return table;
}

// The split must have three parts, of which the first two are used. The spread return is added up
// from the two columns just written, so within the table allocation and selection sum to it for
// each label.
void add_split(py::handle table, py::handle split) {
    py::tuple parts = bind::unpack(split, 3);
    table[py::str("allocation_return")] = parts[0];
    table[py::str("selection_return")] = parts[1];
    table[py::str("spread_return")] = table[py::str("allocation_return")] + table[py::str("selection_return")];
}

constexpr const char* kMultiDoc =
    "Links both sides' daily terms over the period (logarithmic coefficients of the holding\n"
    "returns unless given) and splits the spread effect into allocation and selection by implied\n"
    "rating and by sector. Returns (overall_attribution, spread_attribution): terms x\n"
    "\"portfolio\", \"benchmark\", \"active\" with the active \"allocation_return\" and\n"
    "\"selection_return\" of the rating split, and {\"implied_rate\", \"sector\"} tables of duration\n"
    "contributions and linked allocation, selection and spread return with a \"total\" row.";

py::tuple multiperiod_yieldpath_attribution(py::object portfolio_holding_return, py::object benchmark_holding_return,
                                            py::object attribution_terms_dict, py::object portfolio_sectorsplit_dict,
                                            py::object benchmark_sectorsplit_dict, py::object portfolio_linking,
                                            py::object benchmark_linking) {
    // A series of zeros on the same dates, passed as the second argument when the coefficients are
    // not given. Each side is thus linked from its own returns and does not depend on the other's.
    auto zeros_like = [](py::handle series) {
        bind::require_series(series, "holding return");
        return pd().attr("Series")(0.0, "index"_a = series.attr("index"));
    };
    if (portfolio_linking.is_none())
        portfolio_linking = global("linking_coef")(portfolio_holding_return, zeros_like(portfolio_holding_return));
    if (benchmark_linking.is_none())
        benchmark_linking = global("linking_coef")(benchmark_holding_return, zeros_like(benchmark_holding_return));

    py::object p = linked(attribution_terms_dict[py::str("portfolio")], portfolio_linking);
    py::object b = linked(attribution_terms_dict[py::str("benchmark")], benchmark_linking);
    // Taken before the two extra rows are added to `p` and `b`. `a` gets rows of the same names
    // further down, but with real values.
    py::object a = p - b;
    // The loop variable refers to the same Series as `p` and `b`, so the rows are added to those.
    // Allocation and selection exist only for the active side; the NaN entries give all three
    // columns the same rows for the final join.
    for (py::object side : {p, b}) {
        side[py::str("allocation_return")] = kNaN;
        side[py::str("selection_return")] = kNaN;
    }

    py::object p_rate = duration_contribution(portfolio_sectorsplit_dict[py::str("implied_rate_weight")],
                                              portfolio_sectorsplit_dict[py::str("implied_rate_modified_duration")]);
    py::object p_sector = duration_contribution(portfolio_sectorsplit_dict[py::str("sector_weight")],
                                                portfolio_sectorsplit_dict[py::str("sector_modified_duration")]);
    py::object b_rate = duration_contribution(benchmark_sectorsplit_dict[py::str("implied_rate_weight")],
                                              benchmark_sectorsplit_dict[py::str("implied_rate_modified_duration")]);
    py::object b_sector = duration_contribution(benchmark_sectorsplit_dict[py::str("sector_weight")],
                                                benchmark_sectorsplit_dict[py::str("sector_modified_duration")]);
    py::object rate_table = duration_table(p_rate, b_rate);
    py::object sector_table = duration_table(p_sector, b_sector);

    py::object split = global("calc_sectorsplit_attribution");
    // Both coefficient series go into the split along with the daily weights and spread returns of
    // both sides, so the caller's coefficients, when given, apply here as well as in the overall
    // terms.
    auto split_of = [&](const char* weight, const char* spread) {
        return split(portfolio_sectorsplit_dict[py::str(weight)], portfolio_sectorsplit_dict[py::str(spread)],
                     benchmark_sectorsplit_dict[py::str(weight)], benchmark_sectorsplit_dict[py::str(spread)],
                     portfolio_linking, benchmark_linking);
    };
    py::object sector_split = split_of("sector_weight", "sector_spread_return");
    py::object rate_split = split_of("implied_rate_weight", "implied_rate_spread_return");
    py::tuple rate_parts = bind::unpack(rate_split, 3);
    // Summed over the ratings, which makes these two rows the rating split's totals; the sector
    // split does not enter the overall table.
    a[py::str("allocation_return")] = rate_parts[0].attr("sum")();
    a[py::str("selection_return")] = rate_parts[1].attr("sum")();

    add_split(rate_table, rate_split);
    add_split(sector_table, sector_split);
    // The totals come last because they add up whatever columns and rows are there: set earlier,
    // the row would lack the split columns, and repeated, it would count the previous total.
    sector_table.attr("loc")[py::str("total")] = sector_table.attr("sum")();
    rate_table.attr("loc")[py::str("total")] = rate_table.attr("sum")();

    py::dict spread_attribution;
    spread_attribution["implied_rate"] = rate_table;
    spread_attribution["sector"] = sector_table;
    py::list sides;
    sides.append(p);
    sides.append(b);
    sides.append(a);
    // Joins the three Series by row label; the column names are then set by position, so the order
    // in `sides` must be portfolio, benchmark, active.
    py::object overall = pd().attr("concat")(sides, "axis"_a = 1);
    py::list names;
    for (const char* c : {"portfolio", "benchmark", "active"}) names.append(c);
    overall.attr("columns") = names;
    return py::make_tuple(overall, spread_attribution);
}

}  // namespace

CORVANE_MODULE(yieldpath, m) {
    bind::install_error_translation();
    // Names this module as the one the functions above belong to; they fetch their collaborators
    // and one another by name through `global`. The attributes set below therefore have to carry
    // exactly the names used in those calls.
    bind::set_this_module(m);
    m.doc() = "Campisi yield-curve attribution: income, treasury-curve shift and twist, spread.";

    // What the module imports, in this order; nothing here touches market data.
    m.attr("pd") = bind::pandas();
    m.attr("np") = bind::numpy();
    m.attr("interp1d") = py::module_::import("scipy.interpolate").attr("interp1d");
    m.attr("tivorac") = py::module_::import("tivorac");
    m.attr("linking_coef") = py::module_::import("corvane.analysis.linking").attr("linking_coef");
    m.attr("MissingData") = py::module_::import("corvane.exceptions").attr("MissingData");
    m.attr("bond_data") = py::module_::import("corvane.marketdata.bond_data");
    m.attr("calc_sectorsplit_attribution") =
        py::module_::import("corvane.analysis.sectorsplit").attr("calc_sectorsplit_attribution");
    m.attr("credit_sector_score") = py::module_::import("corvane.analysis.gradeorder").attr("credit_sector_score");

    // Limits what a star import brings in to the three entry points. The helper functions
    // registered further down can still be reached as attributes of the module.
    py::list all;
    for (const char* name :
         {"calc_portfolio_attribution_terms", "daily_yieldpath_attribution", "multiperiod_yieldpath_attribution"})
        all.append(name);
    m.attr("__all__") = all;

    // The dictionaries the functions return.
    bind::define_layout("YieldCurveTerms",
                        "income_return: DataFrame, coupon_return: DataFrame, premium_discount_return: DataFrame, "
                        "yield_curve_return: DataFrame, shift_return: DataFrame, twist_return: DataFrame, "
                        "spread_return: DataFrame",
                        "The per-bond daily terms of the yield-curve attribution, dates by bonds.");
    bind::define_layout("YieldSectorFrames",
                        "implied_rate_modified_duration: DataFrame, implied_rate_weight: DataFrame, "
                        "implied_rate_spread_return: DataFrame, sector_modified_duration: DataFrame, "
                        "sector_weight: DataFrame, sector_spread_return: DataFrame",
                        "Daily duration, weight and spread return of a holding by implied rating and by sector.");
    bind::define_layout("YieldDailyAttribution", "portfolio: DataFrame, benchmark: DataFrame",
                        "The daily term frames of the portfolio and the benchmark, with total and residual.");
    bind::define_layout("YieldSpreadAttribution", "implied_rate: DataFrame, sector: DataFrame",
                        "The spread return split by implied rating and by sector.");

    bind::def_function(m,
                       {"downgrade_fillna", "chinabond_data: DataFrame, data_list: List[str]", kDowngradeDoc,
                        nullptr, "DataFrame"},
                       py::cpp_function(&downgrade_fillna));
    bind::def_function(m,
                       {"get_yield_curve_data", "chinabond_data: DataFrame, trading_dates: Dates", kCurveDoc, nullptr,
                        "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&get_yield_curve_data));
    bind::def_function(m,
                       {"chinabond_data_preprocessing",
                        "bond_list: List[str], start_date: DateLike, end_date: DateLike",
                        kPreprocessingDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&chinabond_data_preprocessing));
    bind::def_function(m,
                       {"calc_attribution_terms",
                        "chinabond_data: DataFrame, yield_curve_df: DataFrame, interest_rate_change_df: DataFrame",
                        kTermsDoc, nullptr, "YieldCurveTerms"},
                       py::cpp_function(&calc_attribution_terms));
    bind::def_function(m,
                       {"get_individual_bond_report",
                        "portfolio_weight: DataFrame, chinabond_data: pd.DataFrame, "
                        "implied_credit_rate_df: pd.DataFrame, level_1_sector: pd.Series",
                        kReportDoc, nullptr, "DataFrame"},
                       py::cpp_function(&get_individual_bond_report));
    // `get_bonds_sector` looks this dictionary up by name on each call. The keys are (sector1,
    // sector2) pairs, and both listed pairs lead to the same merged label.
    py::dict sector_map;
    sector_map[py::make_tuple("金融债", "政策性银行普通金融债")] = "政策性银行债";
    sector_map[py::make_tuple("金融债", "政策性银行次级金融债")] = "政策性银行债";
    m.attr("_sector_map") = sector_map;
    bind::def_function(m, {"get_bonds_sector", "order_book_ids: Iterable[str]", kSectorDoc, nullptr, "Series"},
                       py::cpp_function(&get_bonds_sector));
    bind::def_function(m,
                       {"calc_portfolio_attribution_terms", "portfolio_weight: DataFrame", kPortfolioDoc, nullptr,
                        "Tuple[DataFrame, YieldSectorFrames]"},
                       py::cpp_function(&calc_portfolio_attribution_terms));
    bind::def_function(m,
                       {"daily_yieldpath_attribution",
                        "portfolio_holding_return: Series, portfolio_attribution_terms: DataFrame, "
                        "benchmark_holding_return: Series, benchmark_attribution_terms: DataFrame",
                        kDailyDoc, nullptr, "YieldDailyAttribution"},
                       py::cpp_function(&daily_yieldpath_attribution));
    // The defaults for the two linking arguments stand in the signature text. The C++ function
    // takes seven plain objects and recognises an omitted one by its being None.
    bind::def_function(m,
                       {"multiperiod_yieldpath_attribution",
                        "portfolio_holding_return: pd.Series, benchmark_holding_return: pd.Series, "
                        "attribution_terms_dict: YieldDailyAttribution, portfolio_sectorsplit_dict: YieldSectorFrames, "
                        "benchmark_sectorsplit_dict: YieldSectorFrames, portfolio_linking: Optional[Series] = None, "
                        "benchmark_linking: Optional[Series] = None",
                        kMultiDoc, nullptr, "Tuple[DataFrame, YieldSpreadAttribution]"},
                       py::cpp_function(&multiperiod_yieldpath_attribution));
}
