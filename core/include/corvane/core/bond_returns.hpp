// Daily holding returns of bonds from their valuations: what holding a bond from its
// previous valuation to the next one earned, with the coupon inferred from the accrued
// interest and the principal repaid from the residual principal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/core/dates.hpp"
#include "corvane/core/table.hpp"

namespace corvane::core::bond_returns {

// One valuation table, a row per bond-day. `bond` groups the rows by bond (a code per row,
// -1 for a row without a bond: no previous row, none after it); `time` is the row's date in
// nanoseconds since the epoch (a missing date is kMissingTime). Each bond's rows are taken in ascending day order
// (ties in row order), whatever their order in the table.
struct Valuations {
    std::span<const std::int64_t> bond;
    std::span<const std::int64_t> time;
    std::span<const double> accrued_intraday, accrued_eod, residual_principal, dirty_price, clean_price;
};

inline constexpr std::int64_t kMissingTime = dates::kNoDay;  // tested with dates::is_missing

// Per row, against the bond's previous row (NaN values on a bond's first row):
//   principal   = previous residual principal - residual principal (NaN on the first row)
//   coupon      = 0 when the accrued interest rose; otherwise previous accrued_eod
//                 + (whole days since the previous row - 1) x (accrued_eod - accrued_intraday)
//                 - accrued_intraday; missing counts 0
//   holding     = (dirty + principal + coupon - previous dirty) / previous dirty, NaN -> 0
//   clean       = (clean + principal - previous clean) / previous dirty, NaN -> 0
void holding_returns(const Valuations& v, std::span<double> holding, std::span<double> clean,
                     std::span<double> principal);

// The per-bond daily term table, row-major, 4 + terms.cols values per row: the holding
// return, the clean return, the coupon return (holding - clean), the residual return (clean
// minus the sum of the row's `day_parts` term columns, missing parts skipped; missing without
// a term row), then the row's terms. Row i reads holding[holding_rows[i]],
// clean[clean_rows[i]] and the terms' row term_rows[i]; a position of -1 reads missing values.
struct TermRows {
    std::span<const std::int64_t> holding_rows, clean_rows, term_rows;
};
void return_term_table(std::span<const double> holding, std::span<const double> clean, const TableView& terms,
                       std::span<const std::size_t> day_parts, const TermRows& rows, std::span<double> out);

}  // namespace corvane::core::bond_returns
