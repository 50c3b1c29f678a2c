// One trading day's holding, underlying and premium returns of convertible bonds.
//
// For a bond listed before the day d, against the previous trading day p:
//   holding     C_d / C_p - 1        (a missing C_d takes C_p: the bond did not trade)
//   underlying  (S_d R_d - S_p R_p) / C_p
//   premium     ((C_d - R_d S_d) - (C_p - R_p S_p)) / C_p
// and for a bond listed on d itself, measured from its par value P:
//   underlying  (R_d S_d - P) / P,   premium  (C_d - R_d S_d) / P,   holding  (C_d - P) / P
// where C is the bond's close, S its stock's close and R_x = P / K_x the conversion ratio
// under the conversion price K_x in force on day x.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "corvane/core/dates.hpp"
#include "corvane/core/table.hpp"

namespace corvane::core {

// A missing day (pandas' NaT as nanoseconds since the epoch), tested with dates::is_missing.
inline constexpr std::int64_t kNoDay = dates::kNoDay;

// The conversion-price rows of the data client, in its row order.
struct ConversionPriceRows {
    std::span<const std::int64_t> bond;       // the row's bond among the day's bonds; -1: none of them
    std::span<const std::int64_t> effective;  // first day the price applies (ns); kNoDay: unknown
    std::span<const double> price;
};

// A close table (rows are days, columns instruments) seen at the rows of p and d; a row
// of -1 is a day the table lacks.
struct DayCloses {
    TableView table;
    std::int64_t row_p = -1;
    std::int64_t row_d = -1;
};

// The day's bonds, in the instrument table's order.
struct ConvertibleDay {
    std::span<const double> par;            // P
    std::span<const std::uint8_t> listed;   // 1: first listed on d
    DayCloses bonds;                        // the bonds' close table
    Positions bond_cols;                    // each bond's column in it
    DayCloses stocks;                       // the underlying stocks' close table
    Positions stock_cols;                   // each bond's stock column in it
    std::int64_t day = kNoDay;              // d
    std::int64_t previous_day = kNoDay;     // p
};

// The three returns, one row per bond in `order`: the bonds listed before the day first,
// then those listed on it, each group in the day's order.
struct ConvertibleTerms {
    std::span<std::int64_t> order;
    std::span<double> holding;
    std::span<double> premium;
    std::span<double> underlying;
};

// The conversion price in force on `day` for each of `n` bonds (written to `out`): the price
// of the bond's last row, in table order, whose effective day is on or before `day`; NaN
// when no row qualifies.
void prices_in_force(const ConversionPriceRows& rows, std::int64_t day, std::span<double> out);

// The terms of every bond of the day. A bond listed before the day reads the rows of p and
// d of both tables, a bond listed on it only the row of d: the caller has checked that
// those rows and the bonds' columns exist. Throws std::out_of_range for a position outside
// its table.
void convertible_terms(const ConvertibleDay& day, const ConversionPriceRows& prices, ConvertibleTerms out);

}  // namespace corvane::core
