// The one-day repricing decomposition of bonds: a bond's clean-price change between two
// valuation days split into carry (its yield rolled down its own valuation curve), interest
// rate (the treasury curve's shift at its time to maturity) and spread (the rest), and the
// interest-rate part once more into key-rate, convexity and higher-order returns. Every
// return is a fraction of the previous end-of-day dirty price.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "corvane/core/interpolation.hpp"

namespace corvane::core::repricing {

inline constexpr std::size_t kKeyRates = 8;
// Spot-curve tenor (years) of each key-rate column krd_3m .. krd_30y.
inline constexpr std::array<double, kKeyRates> kKeyTenors = {0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0};
// change, carry, spread, interest rate, duration, convexity, higher order, eight key rates.
inline constexpr std::size_t kColumns = 7 + kKeyRates;

// One bond repriced from its previous day's schedule and valuation.
struct Bond {
    std::span<const double> years, amounts;  // remaining payments, years from the previous day
    bool has_frequency = false;              // false: annual compounding (irregular schedule)
    double frequency = 0.0;
    double ytm = 0.0, previous_maturity = 0.0, current_maturity = 0.0, dirty_price = 0.0;
    const LinearCurve* curve = nullptr;  // the bond's valuation curve of the previous day
};

struct Prices {
    double carry = 0.0, change = 0.0;
};

// The carry and rate-change dirty prices: the schedule priced at the previous yield moved by
// its own curve's roll-down (carry) or by the treasury curve's shift at the current time to
// maturity (change), scaled so that the previous yield reproduces the previous dirty price.
// Throws DivisionByZero for a frequency of 0 on other than one payment.
Prices reprice(const Bond& bond, const LinearCurve& treasury_current,
               const LinearCurve& treasury_previous);

// One row of the day's table: what the bond has of each input (NaN where it lacks it).
struct Row {
    double dirty = 0.0, accrued = 0.0, previous_clean = 0.0, current_clean = 0.0, principal = 0.0;
    double carry_dirty = 0.0, change_dirty = 0.0;  // NaN for a bond not repriced
    const double* key_rate_durations = nullptr;     // eight values, or null without an exposure row
    double convexity = 0.0;
};

// The spot curve's move: its change at each key tenor and the mean change over all tenors.
struct SpotMove {
    std::array<double, kKeyRates> at_key{};
    double mean = 0.0;
};

// Writes the kColumns returns of one row into out.
void day_terms(const Row& row, const SpotMove& move, std::span<double, kColumns> out);

}  // namespace corvane::core::repricing
