#include "corvane/core/cashflows.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "corvane/core/schedule.hpp"

namespace corvane::core::cashflows {

namespace {

// 10,000 years of monthly coupons: beyond any bond, and it keeps a malformed period count
// from asking for an unbounded schedule.
constexpr std::int64_t kMaxPeriods = 120000;

void require_timestamp_range(Day day) {
    CORVANE_REQUIRE_AS(std::overflow_error, dates::is_missing(day) || dates::fits_timestamp(day),
                       "payment date out of range");
}

bool has_repeated_dates(std::span<const Dated> rows) {
    std::vector<Day> days;
    days.reserve(rows.size());
    for (const Dated& r : rows) days.push_back(r.date);
    std::sort(days.begin(), days.end());
    return std::adjacent_find(days.begin(), days.end()) != days.end();
}

// Position of `day` among the coupon dates, or -1.
std::ptrdiff_t grid_position(std::span<const Day> grid, Day day) {
    const auto it = std::find(grid.begin(), grid.end(), day);
    return it == grid.end() ? -1 : it - grid.begin();
}

void forward_fill(std::span<double> v) {
    for (std::size_t k = 1; k < v.size(); ++k)
        if (std::isnan(v[k])) v[k] = v[k - 1];
}

void backward_fill(std::span<double> v) {
    for (std::size_t k = v.size(); k-- > 1;)
        if (std::isnan(v[k - 1])) v[k - 1] = v[k];
}

}  // namespace

void per_period_rates(double base_rate, double frequency, std::span<const Day> coupon_dates,
                      std::span<const Dated> resets, std::span<double> out) {
    // The rates are looked up by date: a repeated reset date makes the lookup ambiguous.
    CORVANE_REQUIRE_AS(RepeatedLabels, !has_repeated_dates(resets), "per_period_rates: repeated reset dates");
    const std::size_t n = coupon_dates.size();
    if (n == 0) return;
    // A rate set on coupon date k applies to the period that starts there: shift by one.
    out[0] = base_rate;
    for (std::size_t k = 1; k < n; ++k) {
        out[k] = kNaN;
        for (const Dated& r : resets)
            if (r.date == coupon_dates[k - 1]) out[k] = r.value;
    }
    forward_fill(out);
    backward_fill(out);
    for (double& r : out) r /= frequency;
}

bool same_terms(const Terms& a, const Terms& b) {
    auto same = [](double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); };
    return a.zero_coupon == b.zero_coupon && a.value_date == b.value_date && a.end == b.end && same(a.par, b.par) &&
           same(a.coupon_rate, b.coupon_rate) && same(a.frequency, b.frequency) && same(a.interval, b.interval) &&
           same(a.total_payment_number, b.total_payment_number) && a.amortising == b.amortising;
}

bool build_schedule(const Terms& t, std::span<const Dated> repayments, const std::span<const Dated>* resets,
                    std::vector<Day>& dates_out, std::vector<double>& amounts_out) {
    // The bond table drops rows without these dates; a row given directly must have them.
    dates::require_date(t.value_date, "bond_info's value_date");
    if (t.zero_coupon) {
        dates::require_date(t.end, "bond_info's short_maturity_date");
        // Simple interest over the whole life, paid with the principal at the end.
        const double tenor = static_cast<double>(t.end - t.value_date) / 365.0;
        require_timestamp_range(t.end);
        dates_out.push_back(t.end);
        amounts_out.push_back(t.par + t.par * (tenor * t.coupon_rate));
        return true;
    }
    // Month arithmetic needs whole months; without coupon dates there is no period to pay.
    if (!schedule::whole_months(t.interval)) return false;
    const std::int64_t n = schedule::coupon_date_count(t.total_payment_number);
    if (n == 0) return false;
    CORVANE_REQUIRE_AS(std::overflow_error, !(n > kMaxPeriods || std::fabs(t.interval) > 1200.0),
                       "coupon schedule out of range");

    // The coupon dates go straight to the end of `dates_out` and the per-period rates to the
    // end of `amounts_out`, where each is then turned into its payment in place; a schedule that
    // turns out irregular is taken back off.
    const std::size_t first = dates_out.size(), first_amount = amounts_out.size();
    const auto periods = static_cast<std::size_t>(n);
    dates_out.resize(first + periods);
    const std::span<Day> grid(dates_out.data() + first, periods);
    schedule::coupon_dates(t.value_date, static_cast<std::int64_t>(t.interval), grid);
    for (Day d : grid) require_timestamp_range(d);

    // Repayments up to the end of the schedule, all on the coupon grid.
    std::vector<Dated> kept;
    if (t.amortising) {
        for (const Dated& r : repayments)
            if (dates::is_missing(r.date) || r.date <= t.end) kept.push_back(r);
        for (const Dated& r : kept)
            if (grid_position(grid, r.date) < 0) {
                dates_out.resize(first);
                return false;
            }
        CORVANE_REQUIRE_AS(RepeatedLabels, !has_repeated_dates(kept), "build_schedule: repeated repayment dates");
    }

    amounts_out.resize(first_amount + periods);
    const std::span<double> rates(amounts_out.data() + first_amount, periods);
    if (resets != nullptr) {
        per_period_rates(t.coupon_rate, t.frequency, grid, *resets, rates);
    } else {
        std::fill(rates.begin(), rates.end(), t.coupon_rate / t.frequency);
    }

    if (!t.amortising) {
        for (double& r : rates) r = t.par * r;
        rates.back() += t.par;
        return true;
    }

    // Principal outstanding after each repayment (a running total of the ratios that skips a
    // missing ratio, whose own row stays missing), put on the grid, moved one period later so
    // that each coupon date carries the principal of the period ending on it.
    std::vector<double> after(periods, kNaN), repaid(periods, 0.0);
    double total = 0.0;
    for (const Dated& r : kept) {
        const auto k = static_cast<std::size_t>(grid_position(grid, r.date));
        if (std::isnan(r.value)) continue;
        total += r.value;
        after[k] = t.par - total * t.par;
        repaid[k] = r.value * t.par;
    }
    std::vector<double> outstanding(periods, kNaN);
    for (std::size_t k = 1; k < periods; ++k) outstanding[k] = after[k - 1];
    forward_fill(outstanding);
    for (double& p : outstanding)
        if (std::isnan(p)) p = t.par;
    // The whole remainder is repaid at the end, whatever was scheduled on that date.
    repaid.back() = outstanding.back();
    for (std::size_t k = 0; k < periods; ++k) rates[k] = outstanding[k] * rates[k] + repaid[k];
    return true;
}

double days_in_year_of(Day day) { return dates::is_leap_year(dates::year_of(day)) ? 366.0 : 365.0; }

void years_from(Day date, std::span<const Day> pay_dates, std::span<const double> amounts, std::vector<double>& years,
                std::vector<double>& kept) {
    // Years from a missing date are missing, and no missing tenor is after the date: nothing
    // is kept. The same holds for a payment without a date.
    if (dates::is_missing(date)) return;
    // days_in_year_of, its year's first and last day kept: payments run through few years,
    // mostly in order, so the next year's bounds follow from the current one's.
    std::int64_t year = 0;
    Day year_start = 0, next_year = 0;
    double year_days = 0.0;
    auto length_of = [](std::int64_t y) { return dates::is_leap_year(y) ? 366.0 : 365.0; };
    for (std::size_t i = 0; i < pay_dates.size(); ++i) {
        const Day d = pay_dates[i];
        if (dates::is_missing(d) || d <= date) continue;
        if (d >= next_year && year_days > 0.0 && d < next_year + static_cast<Day>(length_of(year + 1))) {
            ++year;
            year_start = next_year;
            year_days = length_of(year);
            next_year = year_start + static_cast<Day>(year_days);
        } else if (d < year_start || d >= next_year) {
            year = dates::year_of(d);
            year_start = dates::days_from_civil(year, 1, 1);
            next_year = dates::days_from_civil(year + 1, 1, 1);
            year_days = days_in_year_of(d);
        }
        years.push_back(static_cast<double>(d - date) / year_days);
        kept.push_back(amounts[i]);
    }
}

void build_schedules(std::span<ScheduleBuild> builds, Schedule& out) {
    for (ScheduleBuild& b : builds) {
        b.offset = out.dates.size();
        b.regular = build_schedule(b.terms, b.repayments, b.has_resets ? &b.resets : nullptr, out.dates, out.amounts);
        b.size = out.dates.size() - b.offset;
    }
}

namespace {
// Appends each schedule's payments after `date`, in years, and records where each one starts.
// Owned schedules and views into them are read alike.
template <class Sched>
void append_in_years(Day date, std::span<const Sched> schedules, YearSchedules& out) {
    out.offset.resize(schedules.size());
    out.size.resize(schedules.size());
    std::size_t payments = out.years.size();
    for (const Sched& s : schedules) payments += s.dates.size();
    out.years.reserve(payments);
    out.amounts.reserve(payments);
    for (std::size_t i = 0; i < schedules.size(); ++i) {
        const Sched& s = schedules[i];
        same_size(s.amounts.size(), s.dates.size(), "schedules_in_years");
        out.offset[i] = out.years.size();
        years_from(date, s.dates, s.amounts, out.years, out.amounts);
        out.size[i] = out.years.size() - out.offset[i];
    }
}
}  // namespace

void schedules_in_years(Day date, std::span<const Schedule> schedules, YearSchedules& out) {
    append_in_years(date, schedules, out);
}

void schedules_in_years(Day date, std::span<const ScheduleRef> schedules, YearSchedules& out) {
    append_in_years(date, schedules, out);
}

}  // namespace corvane::core::cashflows
