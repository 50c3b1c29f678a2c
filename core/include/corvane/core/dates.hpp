// Calendar dates as day numbers: whole days since 1970-01-01 (proleptic Gregorian), the
// unit of every date computation of the bond cash flows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

namespace corvane::core::dates {

using Day = std::int64_t;

// A missing date (NaT on the pandas side). A nanosecond timestamp marks a missing date with
// the same value (NaT's own).
inline constexpr Day kNoDay = std::numeric_limits<Day>::min();

// The one check of the core for a missing date: every date computation asks it before any
// arithmetic on a day number or timestamp (the sentinel is far outside the span of dates, and
// arithmetic on it overflows).
inline constexpr bool is_missing(std::int64_t day_or_timestamp) { return day_or_timestamp == kNoDay; }

// A missing date where a computation needs a date: a ValueError on the Python side, whose
// message names the argument or field.
struct MissingDate : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// `day` itself; throws MissingDate ("<what>: a date is needed, got a missing date") when it
// is missing.
Day require_date(Day day, const char* what);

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
// The calendar date of a day number; a missing day throws MissingDate.
Civil civil_from_days(Day day);

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);
std::int64_t year_of(Day day);

// `day` plus a whole number of calendar months: the same day of the month, clipped to the
// last day of a shorter month (31 August + 6 months = 28 or 29 February). A missing day
// throws MissingDate.
Day add_months(Day day, std::int64_t months);

// Day number of a nanosecond timestamp (floor), kNoDay for NaT (INT64_MIN).
Day day_of_timestamp(std::int64_t nanos);
// Date numbers in a unit of `factor` nanoseconds (1 for nanoseconds, 10^9 for seconds) as
// nanoseconds, into `out` (same size); a missing date stays missing. False, with `out` partly
// written, when a date lies outside the span a nanosecond timestamp can hold.
bool scale_to_nanoseconds(std::span<const std::int64_t> numbers, std::int64_t factor, std::span<std::int64_t> out);
// Whether every date (nanoseconds) that is not missing falls on a midnight.
bool all_midnights(std::span<const std::int64_t> nanos);

// Nanosecond timestamp of a day; the day must lie in [kFirstTimestampDay, kLastTimestampDay]
// (a missing day throws MissingDate).
std::int64_t timestamp_of_day(Day day);
bool fits_timestamp(Day day);

// Length of the leading run of dates (day numbers or timestamps) that are present and in
// ascending order (equal neighbours allowed): the position of the first date that is missing
// or earlier than the one before it, or the number of dates when there is none.
std::size_t ascending_run(std::span<const std::int64_t> dates);

// Whether every date is present and later than the one before it (distinct and in order).
bool strictly_ascending(std::span<const std::int64_t> dates);

}  // namespace corvane::core::dates
