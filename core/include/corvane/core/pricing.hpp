// Prices of a payment schedule at a yield to maturity.
#pragma once

#include <array>
#include <span>

#include "corvane/core/errors.hpp"

namespace corvane::core::pricing {

// Price of the payments `amounts` due at `years` (years from today) at the annual yield y:
//   one payment             sum CF / (1 + y t)                 (simple interest)
//   no frequency            sum CF / (1 + y)^t                 (annual compounding)
//   frequency f             sum CF / (1 + y / f)^(t f)
// A frequency of 0 with other than one payment throws DivisionByZero (a coupon frequency of 0
// used as a compounding divisor); no payment prices 0.
// Missing (NaN) terms are left out of the sum, as a pandas sum does.
double ytm_price(std::span<const double> years, std::span<const double> amounts, double y, bool has_frequency,
                 double frequency);

// ytm_price at each of three yields, in one pass over the payments: each price is summed term
// by term in the same order and gives the same value as its own ytm_price call.
std::array<double, 3> ytm_prices(std::span<const double> years, std::span<const double> amounts,
                                 const std::array<double, 3>& y, bool has_frequency, double frequency);

}  // namespace corvane::core::pricing
