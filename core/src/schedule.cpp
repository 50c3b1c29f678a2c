/*
 * Works out the dates and period counts of a bond's payment schedule. Year fractions are days
 * divided by 365, and both period_count and short_maturity_date round their result with
 * round_half_even. Dates are then reached by adding whole calendar months to the value date, with
 * the day cut to the length of the target month.
 */
#include "corvane/core/schedule.hpp"
#include "corvane/core/errors.hpp"

#include <cfenv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::core::schedule {

namespace {
// Far beyond any bond's life; keeps month counts inside exact integer arithmetic.
constexpr double kMaxMonths = 1.0e6;
}  // namespace

// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
double round_half_even(double x) {
    // nearbyint rounds in the current mode, which is round-to-nearest-even unless changed.
    if (std::fegetround() == FE_TONEAREST) return std::nearbyint(x);
    // Reached only under another rounding mode, where nearbyint would follow that mode. floor does
    // not depend on it.
    const double floor = std::floor(x);
    const double diff = x - floor;
    if (diff > 0.5) return floor + 1.0;
    if (diff < 0.5) return floor;
    return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
}

bool whole_months(double interval) { return std::isfinite(interval) && std::floor(interval) == interval; }

// 912 days at frequency 2 are 912 / 365 * 2 = 4.997 periods, rounded to 5. An end before the value
// date gives a negative count.
double period_count(Day value_date, Day end, double frequency) {
    const double years =
        static_cast<double>(dates::require_date(end, "end") - dates::require_date(value_date, "value_date")) / 365.0;
    return round_half_even(years * frequency);
}

// Drops the fraction: 4.7 gives trunc(5.7) - 1 = 4. Anything below 1, NaN and both infinities give
// 0.
std::int64_t coupon_date_count(double total_payment_number) {
    if (!std::isfinite(total_payment_number)) return 0;
    const double whole = std::trunc(total_payment_number + 1.0) - 1.0;
    if (!(whole > 0.0)) return 0;
    // A count past what int64 holds is checked before the cast (which would be undefined) and
    // kept as the largest count, which every caller's cap refuses.
    constexpr double kBeyond = 9223372036854775808.0;  // 2**63
    return whole >= kBeyond ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(whole);
}

// The value date itself is not in the output; the first entry lies one interval later.
void coupon_dates(Day value_date, std::int64_t interval_months, std::span<Day> out) {
    dates::require_date(value_date, "value_date");
    if (out.empty()) return;
    // dates::add_months from the value date, its calendar date worked out once.
    const dates::Civil start = dates::civil_from_days(value_date);
    // Months counted from year 0, so adding an interval is plain addition: March 2024 is 2024 * 12
    // + 2 = 24290.
    const std::int64_t first = start.year * 12 + (start.month - 1);
    for (std::size_t k = 0; k < out.size(); ++k) {
        const std::int64_t index = first + static_cast<std::int64_t>(k + 1) * interval_months;
        // Division truncates towards zero, so a negative index is shifted first to round down: -1
        // gives year -1 and month 12.
        const std::int64_t year = index >= 0 ? index / 12 : (index - 11) / 12;
        const auto month = static_cast<unsigned>(index - year * 12 + 1);
        const unsigned last = dates::days_in_month(year, month);
        // Cuts the original start day each time, not the day of the previous date. Monthly from 31
        // January, a short February is followed by 31 March again.
        out[k] = dates::days_from_civil(year, month, start.day < last ? start.day : last);
    }
}

Day short_maturity_date(Day value_date, Day date, double short_ttm) {
    dates::require_date(value_date, "value_date");
    dates::require_date(date, "date");
    // short_ttm counts from date but the months are added to value_date, so the time between them
    // is added. With 0.5 years left and 365 days gone, (0.5 + 1) * 12 = 18 months.
    const double up_to_now = static_cast<double>(date - value_date) / 365.0;
    const double months = round_half_even((short_ttm + up_to_now) * 12.0);
    // Must come before the cast to an integer. A NaN fails the comparison too and is refused here.
    CORVANE_REQUIRE_AS(std::overflow_error, std::fabs(months) <= kMaxMonths, "short maturity date out of range");
    return dates::add_months(value_date, static_cast<std::int64_t>(months));
}

// Returns two parallel lists, the input row and its date. Rows with a missing input or a frequency
// not above 0 are left out, so rows is needed to match results to the input.
ShortMaturities short_maturity_dates(std::span<const Day> value_dates, std::span<const double> short_ttm,
                                     std::span<const double> frequency, std::span<const double> interval, Day date) {
    const std::size_t n = value_dates.size();
    for (std::size_t size : {short_ttm.size(), frequency.size(), interval.size()}) same_size(size, n, "short_maturity_dates");
    ShortMaturities out;
    for (std::size_t i = 0; i < n; ++i) {
        if (dates::is_missing(value_dates[i]) || std::isnan(short_ttm[i]) || std::isnan(frequency[i]) ||
            std::isnan(interval[i]))
            continue;
        if (!(frequency[i] > 0.0)) continue;
        out.rows.push_back(static_cast<std::int64_t>(i));
        out.ends.push_back(short_maturity_date(value_dates[i], date, short_ttm[i]));
    }
    return out;
}

}  // namespace corvane::core::schedule
