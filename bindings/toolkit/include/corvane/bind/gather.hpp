// Tables and vectors copied onto other axes (the gathers run in the core without the GIL),
// and the alignment that a dot product of two Series asks for.
#pragma once

#include <string>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/matching.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

// A frame's values copied onto the grid rows x cols (row-major), `absent` where it lacks a
// cell; `what` names the frame when its values do not fit its axes (frame_on_grid).
F64Array frame_copy_on_grid(py::handle frame, py::handle rows, py::handle cols, double absent,
                            const std::string& what = "a table");

// frame_on_grid(frame, rows.axis(), cols) and series_on_axis(series, rows.axis()) with the
// frame's dates matched on the grid and its columns by positions: the same positions and
// errors, pandas' hash tables left out where the labels are plain dates and texts.
FrameOnGrid frame_on_days(py::handle frame, const DayGrid& rows, py::handle cols, const std::string& what = "a table");
SeriesOnAxis series_on_days(py::handle series, const DayGrid& axis, const std::string& what = "a series");

// frame[labels] for a list of labels: a frame of one float64 block whose columns are distinct
// texts gives its selected columns as a new frame on the same index (the columns keep their
// name), gathered without pandas' hash tables; any other frame or label goes to pandas.
py::object take_columns(py::handle frame, py::handle labels);

// A Series' values copied onto `axis`, `absent` where it lacks a label (series_on_axis).
F64Array series_copy_on_axis(py::handle series, py::handle axis, double absent, const std::string& what = "a series");

// Values of a vector on `axis`, read from its own axis `from`, `absent` where `from` lacks a label.
F64Array values_on_axis(const F64Array& values, py::handle from, py::handle axis, double absent);

// out[i] = values[positions[i]], `absent` where the position is -1; the positions are those
// of `positions(...)` into the axis that `values` lies on.
F64Array take_positions(const F64Array& values, const I64Array& positions, double absent);

// What a dot product of two Series asks of their axes `a` and `b`: the same labels, in any
// order (their union is no longer than either). Else ValueError "matrices are not aligned".
void require_aligned_dot(py::handle a, py::handle b);

}  // namespace corvane::bind
