// Cash flows of bonds from their terms: per-period coupon rates with resets, amortisation by
// principal repayments, payment amounts on the coupon grid, and the remaining payments of a
// schedule as years from a date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/core/dates.hpp"

namespace corvane::core::cashflows {

using dates::Day;

// The terms of one bond that its schedule depends on (one row of a day's bond table).
struct Terms {
    bool zero_coupon = false;
    Day value_date = dates::kNoDay;
    Day end = dates::kNoDay;          // short maturity date: next exercise date or maturity
    double par = 0.0;
    double coupon_rate = 0.0;         // annual, decimal
    double frequency = 0.0;           // coupon payments per year
    double interval = 0.0;            // months between coupon dates
    double total_payment_number = 0.0;
    bool amortising = false;
};

// Whether two bonds' terms are the same in every field, bit for bit (a missing value equals
// the same missing value): with the same records, such terms give the same schedule.
bool same_terms(const Terms& a, const Terms& b);

// A dated value: a principal repayment (share of par repaid) or a coupon-rate reset
// (new annual rate from that date).
struct Dated {
    Day date;
    double value;
};

// Per-period coupon rates on the coupon dates: a reset dated exactly on coupon date k sets
// the rate of the period that starts there (paid on date k + 1); resets between coupon dates
// are ignored; the first period pays `base_rate`; gaps are filled forward, then backward;
// every rate is divided by the frequency. Throws std::invalid_argument on repeated reset dates.
void per_period_rates(double base_rate, double frequency, std::span<const Day> coupon_dates,
                      std::span<const Dated> resets, std::span<double> out);

// Appends the bond's payment-date schedule (dates ascending, total payment per date) to
// `dates` and `amounts` and returns true; returns false, appending nothing, when the terms
// give no regular schedule: a coupon bond without coupon dates or whose interval is not a
// whole number of months, or an amortising bond with a repayment off the coupon grid.
// `resets` is null for a bond without a reset table. Throws dates::MissingDate on a missing
// value date (or end date of a zero-coupon bond), std::invalid_argument on repeated reset or
// repayment dates, std::overflow_error on dates out of range.
bool build_schedule(const Terms& terms, std::span<const Dated> repayments, const std::span<const Dated>* resets,
                    std::vector<Day>& dates, std::vector<double>& amounts);

// Days in the year of a payment date: 366 in a leap year, else 365.
double days_in_year_of(Day day);

// The payments strictly after `date`, in schedule order, as (years from `date`, amount):
// whole days / days in the payment's year. Appends to `years` and `kept`; nothing for a
// missing `date`, and a payment without a date is never kept.
void years_from(Day date, std::span<const Day> pay_dates, std::span<const double> amounts,
                std::vector<double>& years, std::vector<double>& kept);

// A payment-date schedule: dates ascending, the total payment of each date.
struct Schedule {
    std::vector<Day> dates;
    std::vector<double> amounts;
};

// One bond whose schedule is built from its terms: views of its repayment records and of its
// coupon resets (has_resets false: the bond has no reset table) in; whether the terms give a
// regular schedule (build_schedule's answer) and where its payments lie among the shared
// arrays out.
struct ScheduleBuild {
    Terms terms;
    std::span<const Dated> repayments, resets;
    bool has_resets = false;
    bool regular = false;
    std::size_t offset = 0, size = 0;
};

// build_schedule for each bond, in order, all appended to `out`: bond i's payments are the
// `size` entries from its `offset` on (none when it has no regular schedule). An exception
// stops at the bond that raised it.
void build_schedules(std::span<ScheduleBuild> builds, Schedule& out);

// The payments of many schedules strictly after `date` (years_from), one schedule after the
// other: schedule i's years and amounts are the `size[i]` values from `offset[i]` on.
struct YearSchedules {
    std::vector<double> years, amounts;
    std::vector<std::size_t> offset, size;
    std::span<const double> years_of(std::size_t i) const { return {years.data() + offset[i], size[i]}; }
    std::span<const double> amounts_of(std::size_t i) const { return {amounts.data() + offset[i], size[i]}; }
};
void schedules_in_years(Day date, std::span<const Schedule> schedules, YearSchedules& out);

// A schedule held elsewhere (a vendor's, a memoised one), viewed: one amount per date.
struct ScheduleRef {
    std::span<const Day> dates;
    std::span<const double> amounts;
};
void schedules_in_years(Day date, std::span<const ScheduleRef> schedules, YearSchedules& out);

}  // namespace corvane::core::cashflows
