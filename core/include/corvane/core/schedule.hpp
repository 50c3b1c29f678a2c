// Coupon schedules of bonds: coupon dates counted in whole months from the value date,
// numbers of coupon periods, and the end date of a schedule derived from a time to maturity.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "corvane/core/dates.hpp"

namespace corvane::core::schedule {

using dates::Day;

// Nearest whole number, an exact half going to the even neighbour (2.5 -> 2, 3.5 -> 4).
double round_half_even(double x);

// True for a finite whole number of months (the only intervals month arithmetic accepts).
bool whole_months(double interval);

// Coupon periods from `value_date` to `end`: whole days / 365 x frequency, rounded half to
// even (0 for a frequency of 0). Every function here throws dates::MissingDate, naming its
// parameter, for a missing date.
double period_count(Day value_date, Day end, double frequency);

// Number of coupon dates a period count gives: the whole part of (count + 1), less one
// (exactly `count` for the whole-valued counts of the bond table); 0 for a count that is
// not finite or not positive; the largest int64 for a count of 2**63 or more.
std::int64_t coupon_date_count(double total_payment_number);

// out[k - 1] = value_date + k x interval_months calendar months, k = 1 .. out.size(), each
// counted from the value date (month-end value dates stay month-end without drift).
void coupon_dates(Day value_date, std::int64_t interval_months, std::span<Day> out);

// End date of a schedule from the valuation's time to maturity on `date`: the bond's life in
// years (short_ttm + whole days from value date to `date` / 365) times 12, rounded half to
// even, in calendar months after the value date.
Day short_maturity_date(Day value_date, Day date, double short_ttm);

// The bonds of a table whose schedule end can be derived (value date, short_ttm, frequency
// and interval present, and a positive frequency), in table order, with the end of each
// (short_maturity_date on `date`). The columns hold one value per bond.
struct ShortMaturities {
    std::vector<std::int64_t> rows;
    std::vector<Day> ends;
};
ShortMaturities short_maturity_dates(std::span<const Day> value_dates, std::span<const double> short_ttm,
                                     std::span<const double> frequency, std::span<const double> interval, Day date);

}  // namespace corvane::core::schedule
