// Alignment: label positions (Index.get_indexer), the joins pandas arithmetic uses, group
// codes of labels, and tables seen on a grid of labels for the core.
#pragma once

#include <optional>
#include <vector>

#include "corvane/bind/values.hpp"
#include "corvane/core/table.hpp"

namespace corvane::bind {

// For each label of `target`, its position in `axis`, or -1 where `axis` lacks it, as
// axis.get_indexer(target) gives it. Identity when the two axes are equal. Raises (pandas'
// error) on a non-unique `axis`. Worked out here where the answer is plain from the labels:
// an axis of texts without repeats and a target of texts (an Index or a list, matched by their
// characters), and two date axes without a time zone, the axis strictly ascending (matched by
// their numbers); any other pair goes to pandas.
I64Array positions(py::handle axis, py::handle target);

// The positions 0 .. n - 1: every label of an axis where it stands.
I64Array identity_positions(std::size_t n);

// The labels of an Index (not a MultiIndex) whose values are one object array of str (the
// class itself), or with `lists_too` of a list of such texts: the objects, borrowed from
// `keep`. Nothing for any other labels.
struct TextLabels {
    py::object keep;
    std::vector<PyObject*> cells;
};
std::optional<TextLabels> text_labels(py::handle labels, bool lists_too = false);

// The labels of an object Index (the class itself) whose every label is a str, sorted as
// Python orders texts; nothing for any other axis, or where a text repeats.
std::optional<std::vector<PyObject*>> sorted_texts(py::handle axis);

// The axis pandas arithmetic gives two operands: `a` when both are equal, else their
// outer join (sorted where the labels allow it).
py::object join_axes(py::handle a, py::handle b);

// The name pandas gives the union of two axes named `a` and `b` (and their outer join before
// pandas 3, which names a join as its first axis), where each name is None or a text: their
// common name, None where they differ. Nothing for other names.
std::optional<py::object> common_name(py::handle a, py::handle b);

// Group codes of a sequence of labels: codes[i] is the position of values[i] among the
// distinct labels `uniques` (sorted ascending), -1 for a missing label (pandas.factorize).
struct Groups {
    I64Array codes;
    py::object uniques;
};
Groups group_codes(py::handle values);

// Codes of a column of labels (-1 for a missing one) and the distinct labels in order of
// appearance, as pandas.factorize(column) gives them. Made for columns of a handful of labels
// where a row mostly repeats the one before (ratings): each value is compared with the
// previous row's label first, then with the others seen so far; a column of many distinct
// labels goes to pandas.
struct CodesInOrder {
    I64Array codes;
    py::list labels;
};
CodesInOrder codes_in_order(py::handle column);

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

}  // namespace corvane::bind
