/*
 * Reprices a bond at shifted yields and splits a day's return into its sources. reprice gives two
 * dirty prices, one for the passage of time along the bond's own curve and one for the move of the
 * treasury curve. day_terms takes a carry and a change price from its row and turns the
 * differences between prices into shares of row.dirty.
 */
#include "corvane/core/repricing.hpp"
#include "corvane/core/missing.hpp"

#include <cmath>
#include <limits>

#include "corvane/core/pricing.hpp"

namespace corvane::core::repricing {

namespace {
}

Prices reprice(const Bond& bond, const LinearCurve& treasury_current,
               const LinearCurve& treasury_previous) {
    const LinearCurve& own = *bond.curve;
    // Both lookups use the same curve, so only the change in maturity moves this yield; the next
    // one holds maturity fixed and changes the curve.
    const double carry_yield = bond.ytm + own(bond.current_maturity) - own(bond.previous_maturity);
    const double change_yield =
        bond.ytm + treasury_current(bond.current_maturity) - treasury_previous(bond.current_maturity);
    // The schedule priced at the three yields in one pass.
    const std::array<double, 3> price =
        pricing::ytm_prices(bond.years, bond.amounts, {bond.ytm, carry_yield, change_yield}, bond.has_frequency,
                            bond.frequency);
    // Scales the model to the bond's dirty price: if that is 101 and the model gives 100, the
    // ratio 1.01 lifts a repriced 100.5 to 101.505.
    const double adjust_ratio = bond.dirty_price / price[0];
    return {price[1] * adjust_ratio, price[2] * adjust_ratio};
}

void day_terms(const Row& row, const SpotMove& move, std::span<double, kColumns> out) {
    const double d = row.dirty;
    const double carry_clean = row.carry_dirty - row.accrued;
    const double change_clean = row.change_dirty - row.accrued;
    // This is the step between the two clean prices, so out[2] + out[3] equals out[0].
    const double interest_rate = (change_clean - carry_clean) / d;
    out[0] = (row.current_clean + row.principal - carry_clean) / d;
    out[1] = (carry_clean - row.previous_clean) / d;
    out[2] = (row.current_clean + row.principal - change_clean) / d;
    out[3] = interest_rate;
    if (row.key_rate_durations == nullptr) {
        for (std::size_t c = 4; c < kColumns; ++c) out[c] = kNaN;
        return;
    }
    double duration = 0.0;
    for (std::size_t k = 0; k < kKeyRates; ++k) {
        const double r = -row.key_rate_durations[k] * move.at_key[k];
        out[7 + k] = r;
        // A NaN stays visible in its own column but is left out of the sum.
        if (!std::isnan(r)) duration += r;
    }
    const double convexity = row.convexity * move.mean * move.mean / 2.0;
    out[4] = duration;
    out[5] = convexity;
    // The remainder, which makes columns 4, 5 and 6 add up to interest_rate.
    out[6] = interest_rate - duration - convexity;
}

}  // namespace corvane::core::repricing
