// Daily factor exposure of a stock holding: weighted and normalised exposure sums per date,
// with each stock's exposures carried forward over the days it lacks, and the per-date
// industry return numerators from the raw exposure rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/core/table.hpp"

namespace corvane::core {

// Exposure rows of the risk model (one stock on one day), already moved to the day they
// apply: `date` is a position on the date axis, `stock` a position among the held stocks
// (-1: a stock the holding never holds; the row still marks its date as present).
struct ExposureRows {
    TableView values;  // rows x factors
    std::span<const std::int64_t> date;
    std::span<const std::int64_t> stock;
};

// Holding rows: the weight dated on the day it earns and the stock's return of that day.
struct HoldingRows {
    std::span<const double> weight;
    std::span<const double> ret;
    std::span<const std::int64_t> date;
    std::span<const std::int64_t> stock;
};

struct ExposureAxes {
    std::size_t n_dates = 0;   // the date axis: ascending, holding every row date and target
    std::size_t n_stocks = 0;  // the held stocks
    Positions targets;         // the result's dates, positions on the date axis
    Positions industries;      // the industry columns, positions among the factor columns
};

// Results, row-major, one row per target:
//   exposure    [targets x factors]   sum over stocks of weight x carried exposure; a date
//                                     without rows takes the latest earlier date's row
//                                     (NaN before any), a date whose products are all
//                                     missing gets 0.0
//   normalized  [targets x factors]   the same with each date's weights divided by their sum
//   industry_returns [targets x industries]  sum of raw exposure x weight x return over the
//                                     date's industry exposure; 0.0 where that is missing or
//                                     0 (weights that cancel), and on dates without rows
struct ExposureResult {
    std::span<double> exposure;
    std::span<double> normalized;
    std::span<double> industry_returns;
};

// Returns false (and leaves the results unspecified) when a stock has two exposure rows
// on one date.
bool holding_exposure(const ExposureRows& rows, const HoldingRows& holding, const ExposureAxes& axes,
                      const ExposureResult& out);

// The columns `columns` of a row-major block `width` values wide, as a row-major block.
void select_columns(std::span<const double> block, std::size_t width, Positions columns, std::span<double> out);

// values[i] rounded to `digits` decimals as NumPy rounds: scaled by 10^digits, rounded to
// the nearest integer with ties to even, scaled back; NaN stays NaN.
void round_half_even(std::span<double> values, int digits);

}  // namespace corvane::core
