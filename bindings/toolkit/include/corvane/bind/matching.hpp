// Unions of axes worked out from their labels where pandas' answer is plain from them (plain
// date axes, a DatetimeIndex without a time zone whose dates are distinct, ascending and present,
// as numbers; axes of distinct texts by sorting), and one date axis that several tables are
// matched against through bind::positions (which itself matches plain dates and texts).
#pragma once

#include <optional>

#include "corvane/bind/values.hpp"

namespace corvane::bind {

// The nanoseconds of a plain date index; nothing for any other object.
std::optional<I64Array> plain_days(py::handle index);

// bind::sorted_union(a, b): two plain date indexes are merged as numbers into a date index
// without a frequency (`a` itself where both hold the same dates under one name).
py::object sorted_day_union(py::handle a, py::handle b);

// bind::sorted_union(a, b) for two non-empty axes of the Index class holding distinct str
// labels: their labels in text order, named as pandas names the union (`a` itself where it
// holds them in that order under that name and `b` holds the same; any other axes go to
// pandas).
py::object sorted_text_union(py::handle a, py::handle b);

// One date axis that several tables are matched against.
class DayGrid {
public:
    explicit DayGrid(py::object axis);
    const py::object& axis() const { return axis_; }
    // bind::positions(index, axis()): for each date of the axis, its position in `index`, -1
    // where `index` lacks it (identity where the two hold the same dates).
    I64Array positions_in(py::handle index) const;

private:
    py::object axis_;
    std::optional<I64Array> days_;
};

}  // namespace corvane::bind
