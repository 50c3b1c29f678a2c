// The level codes of a MultiIndex, worked without materialising the level's values.
#pragma once

#include <cstdint>
#include <span>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/blocks.hpp"
#include "corvane/bind/names.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

// One level of a MultiIndex without materialising its values: per row, the position of the
// row's label among `labels` (the level's distinct labels, as pandas keeps them; -1 for a
// missing label). `level` is a level name or number; pandas raises KeyError for a name the
// index does not have.
struct LevelCodes {
    I64Array codes;
    py::object labels;
};
LevelCodes level_codes(py::handle multiindex, py::handle level);

// The same codes as the index holds them, without widening them to 64 bits: pandas keeps a
// level's codes in the narrowest signed integers its label count allows (8, 16, 32 or 64
// bits). Calls f with them as a span of their own width (std::span<const std::int8_t> ...)
// and returns what f returns; `otherwise` where they are not a one-dimensional C-contiguous
// array of signed integers.
template <class F, class R>
R with_held_codes(py::handle multiindex, py::handle level, R otherwise, F f) {
    py::object held = multiindex.attr("codes"_name)[level_number(multiindex, level)];
    if (!py::isinstance<py::array>(held)) return otherwise;
    const py::array a = py::reinterpret_borrow<py::array>(held);
    if (a.ndim() != 1 || a.dtype().kind() != 'i' || (a.flags() & py::array::c_style) == 0) return otherwise;
    const std::size_t n = static_cast<std::size_t>(a.shape(0));
    switch (a.itemsize()) {
        case 1: return f(std::span<const std::int8_t>{static_cast<const std::int8_t*>(a.data()), n});
        case 2: return f(std::span<const std::int16_t>{static_cast<const std::int16_t*>(a.data()), n});
        case 4: return f(std::span<const std::int32_t>{static_cast<const std::int32_t*>(a.data()), n});
        case 8: return f(std::span<const std::int64_t>{static_cast<const std::int64_t*>(a.data()), n});
        default: return otherwise;
    }
}

// MultiIndex levels, addressed by name or number, worked through their codes so that a
// label is hashed once per distinct value instead of once per row.
//   level_positions: per row, the position in `target` of the row's label (-1: absent)
//   level_isin:      per row, whether the row's label is one of `labels` (a bool array)
//   level_groups:    group codes of the level over the labels the rows use, ascending
I64Array level_positions(py::handle multiindex, py::handle level, py::handle target);
py::array_t<bool> level_isin(py::handle multiindex, py::handle level, py::handle labels);
Groups level_groups(py::handle multiindex, py::handle level);

}  // namespace corvane::bind
