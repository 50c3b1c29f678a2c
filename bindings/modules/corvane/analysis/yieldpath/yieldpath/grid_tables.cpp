// Tables on grids: dense tables with their axes, aligned, multiplied and differenced.
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- tables on grids
//
// These tables are not the toolkit's frames on a grid (bind::frame_on_grid): most are the
// dense results of an earlier step, kept as arrays with their axes and never made into a
// DataFrame; a table may start after its first row (the day-on-day changes) and a vector
// may stand for every column. Reading them through frame_on_grid would build a frame per
// step only to read it back.

Table of_frame(py::handle frame) {
    bind::F64Strided values = bind::frame_values(frame);
    return {values, bind::table_view(values), frame.attr("index"_name), frame.attr("columns"_name)};
}

// A grid stored column by column: `values` is cols x rows.
Table of_dense(const bind::F64Array& values, py::object index, py::object columns) {
    core::TableView v{values.data(), static_cast<std::size_t>(values.shape(1)), static_cast<std::size_t>(values.shape(0)),
                      1, static_cast<std::ptrdiff_t>(values.shape(1))};
    return {values, v, std::move(index), std::move(columns)};
}

// A vector as a one-column table that every column of a grid reads.
Table of_vector(const bind::F64Array& values, py::object index) {
    core::TableView v{values.data(), static_cast<std::size_t>(values.size()), 1, 1, 0};
    return {values, v, std::move(index), py::none()};
}

Table without_first_row(Table t) {
    t.first_row += 1;
    return t;
}

Seen see(const Table& t, py::handle rows, py::handle cols, std::size_t n_cols) {
    bind::I64Array r = bind::positions(t.rows(), rows);
    for (auto& p : bind::view_mut(r))
        if (p >= 0) p += t.first_row;
    bind::I64Array c;
    if (t.columns.is_none()) {
        c = bind::I64Array(static_cast<py::ssize_t>(n_cols));
        std::fill(c.mutable_data(), c.mutable_data() + c.size(), 0);
    } else {
        c = bind::positions(t.columns, cols);
    }
    return {&t, std::move(r), std::move(c)};
}

bind::F64Array new_grid(const Grid& g) { return bind::new_matrix(g.n_cols(), g.n_rows()); }

Grid joined(const Table& a, const Table& b) {
    py::object cols = b.columns.is_none() ? a.columns : bind::join_axes(a.columns, b.columns);
    return {bind::join_axes(a.rows(), b.rows()), cols};
}

// -(a * b) on the union of the two tables' labels, a missing product counting as 0.
Table negated_product(const Table& a, const Table& b) {
    Grid g = joined(a, b);
    Seen sa = see(a, g.rows, g.cols, g.n_cols()), sb = see(b, g.rows, g.cols, g.n_cols());
    bind::F64Array out = new_grid(g);
    std::span<double> o = bind::view_mut(out);
    bind::without_gil([&] { core::negated_product_or_zero(sa.source(), sb.source(), o); });
    return of_dense(out, g.rows, g.cols);
}

Table difference(const Table& a, const Table& b, bool fill_zero) {
    Grid g = joined(a, b);
    Seen sa = see(a, g.rows, g.cols, g.n_cols()), sb = see(b, g.rows, g.cols, g.n_cols());
    bind::F64Array out = new_grid(g);
    std::span<double> o = bind::view_mut(out);
    bind::without_gil([&] { core::difference(sa.source(), sb.source(), fill_zero, o); });
    return of_dense(out, g.rows, g.cols);
}

py::object to_frame(const Table& t) {
    if (t.first_row != 0) throw std::logic_error("to_frame: a table without its first row has no frame of its own");
    return bind::pandas().attr("DataFrame"_name)(t.keep.attr("T"_name), "index"_a = t.index, "columns"_a = t.columns);
}

// out[i] = inner[i] < 0 ? -1 : outer[inner[i]]: positions through an intermediate axis.
bind::I64Array through(const bind::I64Array& outer, const bind::I64Array& inner) {
    bind::I64Array out(inner.size());
    const auto i = bind::view(inner), o = bind::view(outer);
    const auto to = bind::view_mut(out);
    bind::without_gil([&] { core::compose_positions(i, o, to); });
    return out;
}

// The spread term -D x (dy - dR) without forming dy - dR: on the grid of D and the change
// table (dy - dR, on the union of their labels) taken without its first row.
Table spread_returns(const Table& duration, const Table& ytm_change, const Table& curve_change) {
    py::object change_rows = bind::join_axes(ytm_change.rows(), curve_change.rows());
    py::object change_cols = bind::join_axes(ytm_change.columns, curve_change.columns);
    py::object later_rows = tail(change_rows, 1);
    py::object rows = bind::join_axes(duration.rows(), later_rows);
    py::object cols = bind::join_axes(duration.columns, change_cols);
    const std::size_t n_rows = py::len(rows), n_cols = py::len(cols);

    Seen d = see(duration, rows, cols, n_cols);
    bind::I64Array at_rows = bind::positions(later_rows, rows), at_cols = bind::positions(change_cols, cols);
    for (auto& p : bind::view_mut(at_rows))
        if (p >= 0) p += 1;
    auto on_change = [&](const Table& t) {
        bind::I64Array r = through(bind::positions(t.rows(), change_rows), at_rows);
        for (auto& p : bind::view_mut(r))
            if (p >= 0) p += t.first_row;
        return Seen{&t, std::move(r), through(bind::positions(t.columns, change_cols), at_cols)};
    };
    Seen dy = on_change(ytm_change), dr = on_change(curve_change);
    bind::F64Array out = bind::new_matrix(n_cols, n_rows);
    std::span<double> o = bind::view_mut(out);
    const core::GridSource sd = d.source(), sy = dy.source(), sr = dr.source();
    bind::without_gil([&] { core::spread_returns(sd, sy, sr, o); });
    return of_dense(out, rows, cols);
}

}  // namespace yieldpath_module
