// Treasury curves read as tables: a curve answer (rows of date, tenor, rate) laid out as a
// date-by-tenor table, and the rates of a valuation panel's bonds read off each date's curve
// at their remaining terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/core/table.hpp"

namespace corvane::core {

using Codes = std::span<const std::int64_t>;

// The columns of a curve answer's table. The answer's rows carry a date code each
// (0 .. dates-1; -1: a row of no date). When every date has the same tenors in the same
// order (`uniform`, false without dates) those are the columns; otherwise the distinct
// tenors of all rows, ascending (NaN last). `repeated` flags a tenor given twice on one
// date in the latter case (a table cannot hold both).
struct CurveLayout {
    std::vector<std::vector<std::size_t>> rows;  // per date, its rows in answer order
    std::vector<double> tenors;
    bool uniform = false;
    bool repeated = false;
};
CurveLayout curve_layout(Codes date_codes, std::size_t n_dates, std::span<const double> tenors);

// The table, dates x layout.tenors (row-major): a uniform answer's rates as they are; else
// each rate in its tenor's column (a repeated tenor keeps its last rate), and each date's
// gaps filled from its nearest shorter tenor (NaN before the first).
void curve_table(const CurveLayout& layout, std::span<const double> tenors, std::span<const double> rates,
                 std::span<double> out);

// A valuation panel's rows against the treasury curve of their dates.
struct PanelOnCurves {
    Positions row_dates;             // per row, its date's position (-1: none of the dates)
    Codes bonds;                     // per row, its bond's code (-1: no bond)
    std::span<const double> terms;   // per row, the remaining term (may be empty without dated rows)
    std::size_t n_dates = 0, n_bonds = 0;
    TableView curve;                 // curve rows x tenors
    Positions curve_rows;            // per date, its curve's row (-1: no curve)
    std::span<const double> tenors;  // the curve's tenors
};

// What stopped the interpolation: the first date (in date order) without panel rows or
// without a curve, or holding a bond twice.
enum class CurveGap { none, valuation, curve };
struct CurveRates {
    CurveGap gap = CurveGap::none;
    std::size_t date = 0;
    bool duplicate = false;
};

// Each dated row's rate: its date's curve interpolated linearly (LinearCurve) at the row's
// term, written to out[bond * n_dates + date] (bonds x dates, the caller's prefill
// elsewhere); bond_used[bond] = 1 for each bond written. Dates are checked in order (panel
// rows, then curve, then a bond twice on the date); nothing is written when one fails.
CurveRates rates_on_curves(const PanelOnCurves& panel, std::span<double> out, std::span<std::uint8_t> bond_used);

}  // namespace corvane::core
