// The level codes of a MultiIndex, worked without materialising the level's values.
#pragma once

#include "corvane/bind/alignment.hpp"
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

// MultiIndex levels, addressed by name or number, worked through their codes so that a
// label is hashed once per distinct value instead of once per row.
//   level_positions: per row, the position in `target` of the row's label (-1: absent)
//   level_isin:      per row, whether the row's label is one of `labels` (a bool array)
//   level_groups:    group codes of the level over the labels the rows use, ascending
I64Array level_positions(py::handle multiindex, py::handle level, py::handle target);
py::array_t<bool> level_isin(py::handle multiindex, py::handle level, py::handle labels);
Groups level_groups(py::handle multiindex, py::handle level);

}  // namespace corvane::bind
