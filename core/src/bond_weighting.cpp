/*
 * Combines rows of a table with weights that sit in other arrays, joined through parallel lists of
 * row positions where a negative position means no match. Two of the functions add the products
 * into a date-by-column grid stored row after row. The sector sums also divide by per-date totals
 * that must already be complete, in the same layout that weighted_sums_by_date writes. The third
 * function keeps one output row per input row instead of summing. Products that are NaN count as
 * zero throughout, and sizes and positions are checked before any output is written.
 */
#include "corvane/core/bond_weighting.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::core::bond_weighting {

namespace {


// Every position of `rows` is -1 or below `size`.
void check_rows(Codes rows, std::size_t size, const char* what) {
    // Only the upper bound is tested, so any negative position passes and the loops below treat it
    // as missing.
    for (std::int64_t r : rows)
        CORVANE_REQUIRE_AS(std::out_of_range, r < static_cast<std::int64_t>(size), what, ": row ", r, " out of range for ",
                           size, " rows");
}

}  // namespace

void weighted_sums_by_date(const TableView& frame, Codes frame_rows, std::span<const double> weight, Codes weight_rows,
                           Codes date_of, std::span<double> out) {
    const std::size_t k = frame.cols;
    same_size(frame_rows.size(), weight_rows.size(), "weighted_sums_by_date");
    same_size(frame_rows.size(), date_of.size(), "weighted_sums_by_date");
    check_rows(frame_rows, frame.rows, "weighted_sums_by_date");
    check_rows(weight_rows, weight.size(), "weighted_sums_by_date");
    // The number of dates is not passed in but follows from the output size: 6 sums over 3 columns
    // are 2 dates, while 7 sums give 2 * 3 = 6 and are refused. With no columns the output must be
    // empty.
    const std::size_t n_dates = k == 0 ? 0 : out.size() / k;
    CORVANE_REQUIRE(out.size() == n_dates * k, "weighted_sums_by_date: ", out.size(), " sums are not rows of ", k);
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t r = 0; r < frame_rows.size(); ++r) {
        if (frame_rows[r] < 0 || weight_rows[r] < 0) continue;
        // Checked after the skip above, so a row without a match may carry any date. A throw here
        // leaves the sums partly filled.
        CORVANE_REQUIRE_AS(std::out_of_range, date_of[r] >= 0 && (k == 0 || static_cast<std::size_t>(date_of[r]) < n_dates),
                           "weighted_sums_by_date: date ", date_of[r], " out of range for ", n_dates, " dates");
        const double w = weight[static_cast<std::size_t>(weight_rows[r])];
        double* sums = out.data() + static_cast<std::size_t>(date_of[r]) * k;
        for (std::size_t j = 0; j < k; ++j) {
            const double v = frame.at(static_cast<std::size_t>(frame_rows[r]), j) * w;
            // One NaN would spoil the whole sum. A cell that receives no usable product therefore
            // ends as 0, not NaN.
            if (!std::isnan(v)) sums[j] += v;
        }
    }
}

void sector_spread_sums(const TableView& classes, std::span<const double> weights, std::span<const double> spreads,
                        const SpreadRows& rows, std::span<const double> weight_sums, std::span<double> out) {
    const std::size_t n = rows.class_rows.size(), k = classes.cols;
    for (Codes c : {rows.weight_rows, rows.spread_rows, rows.weight_date, rows.spread_date}) {
        same_size(n, c.size(), "sector_spread_sums");
    }
    check_rows(rows.class_rows, classes.rows, "sector_spread_sums");
    check_rows(rows.weight_rows, weights.size(), "sector_spread_sums");
    check_rows(rows.spread_rows, spreads.size(), "sector_spread_sums");
    CORVANE_REQUIRE(k == 0 || (weight_sums.size() % k == 0 && out.size() % k == 0), "sector_spread_sums: ",
                    weight_sums.size(), " weight sums and ", out.size(), " sums are not rows of ", k);
    // The totals are read after this fill, so weight_sums must not overlap out.
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        if (rows.class_rows[r] < 0 || rows.weight_rows[r] < 0 || rows.spread_rows[r] < 0) continue;
        // The total is looked up on the weight's date and the result is stored on the spread's
        // date; the two may differ, and so may the number of dates in each grid.
        const std::int64_t wd = rows.weight_date[r], sd = rows.spread_date[r];
        CORVANE_REQUIRE_AS(std::out_of_range,
                           k == 0 || (wd >= 0 && sd >= 0 && static_cast<std::size_t>(wd) < weight_sums.size() / k &&
                                      static_cast<std::size_t>(sd) < out.size() / k),
                           "sector_spread_sums: dates (", wd, ", ", sd, ") out of range");
        const double weight = weights[static_cast<std::size_t>(rows.weight_rows[r])];
        const double spread = spreads[static_cast<std::size_t>(rows.spread_rows[r])];
        const double* total = weight_sums.data() + static_cast<std::size_t>(wd) * k;
        double* sums = out.data() + static_cast<std::size_t>(sd) * k;
        for (std::size_t j = 0; j < k; ++j) {
            // A label whose weights add up to exactly zero that day has no shares.
            if (total[j] == 0.0) continue;
            // A class value of 1, weight 30, total 120 and spread 0.02 add 30 / 120 * 0.02 =
            // 0.005.
            const double v = classes.at(static_cast<std::size_t>(rows.class_rows[r]), j) * weight / total[j] * spread;
            if (!std::isnan(v)) sums[j] += v;
        }
    }
}

void weighted_terms(const TableView& terms, Codes term_rows, std::span<const double> weight, Codes weight_rows,
                    std::span<double> out) {
    const std::size_t n = term_rows.size(), k = terms.cols;
    same_size(n, weight_rows.size(), "weighted_terms");
    same_size(n * k, out.size(), "weighted_terms");
    check_rows(term_rows, terms.rows, "weighted_terms");
    check_rows(weight_rows, weight.size(), "weighted_terms");
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const double w = weight_rows[i] < 0 ? kNaN : weight[static_cast<std::size_t>(weight_rows[i])];
            const double t = term_rows[i] < 0 ? kNaN : terms.at(static_cast<std::size_t>(term_rows[i]), j);
            const double v = t * w;
            // Each cell is assigned, so out needs no clearing first, and a missing row on either
            // side gives a row of zeros.
            out[i * k + j] = std::isnan(v) ? 0.0 : v;
        }
}

}  // namespace corvane::core::bond_weighting
