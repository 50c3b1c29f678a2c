// Calendar dates as day numbers: whole days since 1970-01-01 (proleptic Gregorian), the
// unit of every date computation of the bond cash flows.
#pragma once

#include <cstdint>
#include <limits>

namespace corvane::core::dates {

using Day = std::int64_t;

// A missing date (NaT on the pandas side).
inline constexpr Day kNoDay = std::numeric_limits<Day>::min();

// The span of days a nanosecond timestamp can hold (1677-09-22 .. 2262-04-11); dates are
// checked against it before they become timestamps again.
inline constexpr Day kFirstTimestampDay = -106751;
inline constexpr Day kLastTimestampDay = 106750;
inline constexpr std::int64_t kNanosPerDay = 86400LL * 1000000000LL;

struct Civil {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

Day days_from_civil(std::int64_t year, unsigned month, unsigned day);
Civil civil_from_days(Day day);

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);
std::int64_t year_of(Day day);

// `day` plus a whole number of calendar months: the same day of the month, clipped to the
// last day of a shorter month (31 August + 6 months = 28 or 29 February).
Day add_months(Day day, std::int64_t months);

// Day number of a nanosecond timestamp (floor), kNoDay for NaT (INT64_MIN).
Day day_of_timestamp(std::int64_t nanos);
// Nanosecond timestamp of a day; the day must lie in [kFirstTimestampDay, kLastTimestampDay].
std::int64_t timestamp_of_day(Day day);
bool fits_timestamp(Day day);

}  // namespace corvane::core::dates
