/*
 * Converts between day counts from 1970-01-01, civil dates and nanosecond timestamps, and checks
 * the order of date columns. Month arithmetic goes through civil_from_days and back through
 * days_from_civil, which share one shift of 719468 days to a calendar starting on 1 March of year
 * 0. A missing date is a reserved value: conversions from a day refuse it through require_date,
 * while day_of_timestamp and scale_to_nanoseconds pass it on as kNoDay.
 */
#include "corvane/core/dates.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>

namespace corvane::core::dates {

Day require_date(Day day, const char* what) {
    CORVANE_REQUIRE_AS(MissingDate, !is_missing(day), what, ": a date is needed, got a missing date");
    return day;
}

// Civil-calendar conversions after H. Hinnant's public-domain algorithms (eras of 400 years).
Day days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Years run from March here, so a leap day comes last; January and February belong to the year
    // before.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is lowered first: -1 gives era -1 and yoe
    // 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);                       // [0, 399]
    // March is month 0. For 1970-01-01 the year is 1969, doy is 306 and doe 135080; with era 4 the
    // sum is 719468, so the result is 0.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;  // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                     // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil civil_from_days(Day z) {
    z = require_date(z, "date") + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing: the era's last day, 146096, becomes 145999 and
    // gives year 399, where a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

std::int64_t year_of(Day day) { return civil_from_days(day).year; }

Day add_months(Day day, std::int64_t months) {
    const Civil c = civil_from_days(day);
    const std::int64_t index = c.year * 12 + (c.month - 1) + months;  // months since year 0
    const std::int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
    const auto month = static_cast<unsigned>(index - year * 12 + 1);
    const unsigned last = days_in_month(year, month);
    // The day is cut to the month's length: 31 January 2023 plus one month is 28 February, and
    // going back gives 28 January.
    return days_from_civil(year, month, c.day < last ? c.day : last);
}

Day day_of_timestamp(std::int64_t nanos) {
    if (is_missing(nanos)) return kNoDay;
    Day d = nanos / kNanosPerDay;
    // Rounds down before 1970: -1 nanosecond is day -1, not day 0.
    if (nanos % kNanosPerDay < 0) --d;
    return d;
}

bool scale_to_nanoseconds(std::span<const std::int64_t> numbers, std::int64_t factor, std::span<std::int64_t> out) {
    CORVANE_REQUIRE(numbers.size() == out.size(), "scale_to_nanoseconds: ", numbers.size(), " dates into ", out.size());
    CORVANE_REQUIRE(factor > 0, "scale_to_nanoseconds: a unit of ", factor, " nanoseconds");
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / factor;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::int64_t n = numbers[i];
        if (is_missing(n)) {
            out[i] = kNoDay;
            continue;
        }
        // Tested before multiplying, since signed overflow is undefined; on false, out may be
        // partly written.
        if (n > limit || n < -limit) return false;
        const std::int64_t scaled = n * factor;
        if (is_missing(scaled)) return false;
        out[i] = scaled;
    }
    return true;
}

bool all_midnights(std::span<const std::int64_t> nanos) {
    for (const std::int64_t n : nanos)
        if (!is_missing(n) && n % kNanosPerDay != 0) return false;
    return true;
}

// Refuses only a missing day; the range is the caller's to check with fits_timestamp.
std::int64_t timestamp_of_day(Day day) { return require_date(day, "date") * kNanosPerDay; }

bool fits_timestamp(Day day) { return day >= kFirstTimestampDay && day <= kLastTimestampDay; }

std::size_t ascending_run(std::span<const std::int64_t> dates) {
    std::size_t i = 0;
    while (i < dates.size() && !is_missing(dates[i]) && (i == 0 || dates[i] >= dates[i - 1])) ++i;
    return i;
}

bool strictly_ascending(std::span<const std::int64_t> dates) {
    // A chunk of dates at a time, without a branch per date inside a chunk.
    constexpr std::size_t kChunk = 256;
    if (!dates.empty() && is_missing(dates[0])) return false;
    for (std::size_t i0 = 1; i0 < dates.size(); i0 += kChunk) {
        const std::size_t end = std::min(dates.size(), i0 + kChunk);
        bool out_of_order = false;
        // Equal dates fail too, and i - 1 reaches into the previous chunk, so pairs across a
        // boundary are compared.
        for (std::size_t i = i0; i < end; ++i) out_of_order |= is_missing(dates[i]) | (dates[i] <= dates[i - 1]);
        if (out_of_order) return false;
    }
    return true;
}

}  // namespace corvane::core::dates
