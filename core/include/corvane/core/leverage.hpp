// Leverage: the multiplier that takes a portfolio's leverage out of its weights.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace corvane::core {

// Multiplier of the weights of one earning date for a leverage ratio:
//   1 / ratio           for an ordinary ratio (2 halves the weights)
//   1                   for a ratio of 0 (either sign) or NaN: no leverage
//   0 (or -0)           for an infinite ratio (what 1 / ratio gives)
// The same rule serves a single number and every entry of a ratio series, so a ratio
// series and the numbers in it give the same weights.
inline double leverage_multiplier(double ratio) noexcept {
    if (ratio == 0.0 || std::isnan(ratio)) return 1.0;
    return 1.0 / ratio;
}

// Multipliers of one ratio for every date (NaN for no ratio: all 1).
inline void uniform_leverage_multipliers(double ratio, std::span<double> out) noexcept {
    std::fill(out.begin(), out.end(), leverage_multiplier(ratio));
}

// Multipliers of a ratio series seen on target positions (one per target date):
// positions[i] is the entry of `ratios` for target date i, or -1 where the series has
// no entry for it; such a date gets 1 (no leverage). Entries the targets do not refer
// to are not read.
inline void leverage_multipliers(std::span<const double> ratios, std::span<const std::int64_t> positions,
                                 std::span<double> out) noexcept {
    for (std::size_t i = 0; i < out.size() && i < positions.size(); ++i) {
        const std::int64_t p = positions[i];
        out[i] = p < 0 ? 1.0 : leverage_multiplier(ratios[static_cast<std::size_t>(p)]);
    }
}

}  // namespace corvane::core
