/*
 * Splits the gap between a portfolio's and a benchmark's return into an allocation and a selection
 * effect per class. bhb_daily works on aligned grids and writes a value for each date and class.
 * sector_split reads its sources through position lists, fills weights forward, and adds the
 * effects over the dates, along with the mean weights. Both scale each side's return by that
 * date's linking coefficient before comparing.
 */
#include "corvane/core/sectorsplit.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace corvane::core {

namespace {


void check(const ClassFrames& f) {
    const std::size_t cells = f.dates * f.classes;
    CORVANE_REQUIRE(f.p_weight.size() == cells && f.p_return.size() == cells && f.b_weight.size() == cells &&
                        f.b_return.size() == cells && f.p_link.size() == f.dates && f.b_link.size() == f.dates,
                    "sector split: frames are not aligned to one grid");
}

// Compares lengths only; the positions themselves may be negative, which marks a label the source
// lacks.
void check(const SectorSplitSources& s) {
    for (const GridSource* g : {&s.p_weight, &s.p_return, &s.b_weight, &s.b_return}) {
        CORVANE_REQUIRE(g->rows.size() == s.dates && g->cols.size() == s.classes,
                        "sector split: label positions do not match the grid");
    }
    CORVANE_REQUIRE(s.p_link.positions.size() == s.dates && s.b_link.positions.size() == s.dates,
                    "sector split: coefficient positions do not match the dates");
}

// Value of a grid cell read through positions; `absent` where the source lacks it.
double cell(const GridSource& g, std::size_t t, std::size_t i, double absent) {
    const std::int64_t r = g.rows[t], c = g.cols[i];
    return (r < 0 || c < 0) ? absent : g.table.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
}

}  // namespace

void bhb_daily(const ClassFrames& f, std::span<double> allocation, std::span<double> selection) {
    check(f);
    CORVANE_REQUIRE(allocation.size() == f.dates * f.classes && selection.size() == allocation.size(),
                    "bhb_daily: output size does not match the grid");
    for (std::size_t t = 0; t < f.dates; ++t) {
        const double kp = f.p_link[t], kb = f.b_link[t];
        const std::size_t base = t * f.classes;
        for (std::size_t i = 0; i < f.classes; ++i) {
            const std::size_t k = base + i;
            const double wp = f.p_weight[k], wb = f.b_weight[k];
            const double b_linked = f.b_return[k] * kb;
            allocation[k] = (wp - wb) * b_linked;
            selection[k] = wp * (f.p_return[k] * kp - b_linked);
        }
    }
}

void sector_split(const SectorSplitSources& s, const SectorSplit& out) {
    check(s);
    const std::size_t n = s.classes;
    same_size(out.allocation.size(), n, "sector_split");
    same_size(out.selection.size(), n, "sector_split");
    same_size(out.mean_weights.size(), 3 * n, "sector_split");
    // The outputs serve as running sums below, so they must start at 0.
    std::fill(out.allocation.begin(), out.allocation.end(), 0.0);
    std::fill(out.selection.begin(), out.selection.end(), 0.0);
    std::fill(out.mean_weights.begin(), out.mean_weights.end(), 0.0);
    double* const weights = out.mean_weights.data();  // per class: portfolio, benchmark, active
    // The sums of a class run over the dates in ascending order whichever way the grid is
    // walked, so both walks give the same numbers to the last bit. Class by class suits a
    // column-major frame (a DataFrame's usual block), date by date a row-major one.
    auto step = [&](std::size_t t, std::size_t i, double& wp_last, double& wb_last) {
        // A date without a coefficient gives NaN, which drops the effects that use it from the
        // sums. Its weights still count towards the means.
        const double kp = s.p_link.at(t, kNaN), kb = s.b_link.at(t, kNaN);
        const double wp_raw = cell(s.p_weight, t, i, kNaN);
        const double wb_raw = cell(s.b_weight, t, i, kNaN);
        if (!std::isnan(wp_raw)) wp_last = wp_raw;  // forward fill; 0 before the first weight
        if (!std::isnan(wb_raw)) wb_last = wb_raw;
        // A return whose label is absent counts as 0, so the other side still contributes. A NaN
        // stored in the table stays NaN and drops the terms built on it.
        const double b_linked = cell(s.b_return, t, i, 0.0) * kb;
        const double alloc = (wp_last - wb_last) * b_linked;
        const double sel = wp_last * (cell(s.p_return, t, i, 0.0) * kp - b_linked);
        if (!std::isnan(alloc)) out.allocation[i] += alloc;
        if (!std::isnan(sel)) out.selection[i] += sel;
        // Adds the carried weight on each date, which is why the mean divides by all dates: NaN,
        // 0.2, NaN, 0.4 count as 0, 0.2, 0.2, 0.4 and average 0.2.
        weights[3 * i] += wp_last;
        weights[3 * i + 1] += wb_last;
    };
    // The layout of the portfolio weights decides the walk for all four grids; a different layout
    // in the others affects speed, not results.
    const TableView& layout = s.p_weight.table;
    if (layout.row_stride == 1 && layout.col_stride != 1) {
        for (std::size_t i = 0; i < n; ++i) {
            // The carried weights start afresh for each class, so nothing leaks from the class
            // before.
            double wp_last = 0.0, wb_last = 0.0;
            for (std::size_t t = 0; t < s.dates; ++t) step(t, i, wp_last, wb_last);
        }
    } else {
        // Here the classes alternate within a date, so each needs its own carried weights across
        // the dates.
        std::vector<double> wp_last(n, 0.0), wb_last(n, 0.0);
        for (std::size_t t = 0; t < s.dates; ++t)
            for (std::size_t i = 0; i < n; ++i) step(t, i, wp_last[i], wb_last[i]);
    }
    const double count = static_cast<double>(s.dates);
    for (std::size_t i = 0; i < n; ++i) {
        double* w = weights + 3 * i;
        // Without dates there is no mean, so the weights become NaN, and so does their difference;
        // the effects stay 0.
        w[0] = s.dates ? w[0] / count : kNaN;
        w[1] = s.dates ? w[1] / count : kNaN;
        w[2] = w[0] - w[1];
    }
}

}  // namespace corvane::core
