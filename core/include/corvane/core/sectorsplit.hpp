// Brinson-Hood-Beebower allocation and selection by class label, with the interaction
// counted in the selection.
#pragma once

#include <cstddef>
#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core {

// Class frames of both sides already on one grid of `dates` rows x `classes` columns
// (row-major), and one linking coefficient per date and side.
struct ClassFrames {
    std::size_t dates = 0;
    std::size_t classes = 0;
    std::span<const double> p_weight, p_return, b_weight, b_return;
    std::span<const double> p_link, b_link;
};

// Daily effects per date and class (row-major outputs):
//   allocation = (wp - wb) * (rb * kb)
//   selection  = wp * (rp * kp - rb * kb)
// NaN operands give NaN effects.
void bhb_daily(const ClassFrames& f, std::span<double> allocation, std::span<double> selection);

// Class frames of both sides as they come, each seen on the grid (dates x classes)
// through label positions. On the grid, weights are filled forward along the dates and
// then with 0; returns are 0 where their frame lacks the date or class (a NaN the frame
// holds stays NaN); a date without a coefficient gets NaN effects.
struct SectorSplitSources {
    std::size_t dates = 0;
    std::size_t classes = 0;
    GridSource p_weight, p_return, b_weight, b_return;
    VectorSource p_link, b_link;
};

// Period result per class: the daily effects summed over the dates (NaN skipped, none
// gives 0), one value per class, and the mean weights, a classes x 3 row-major block: the
// plain mean weight of the portfolio and of the benchmark over the dates (NaN over no
// dates) and the active one, their difference.
struct SectorSplit {
    std::span<double> allocation, selection, mean_weights;
};

// One pass over the grid; nothing of the grid's size is materialised. The outputs hold
// one value (allocation, selection) or three (mean weights) per class.
void sector_split(const SectorSplitSources& s, const SectorSplit& out);

}  // namespace corvane::core
