/*
 * Prices a payment schedule by discounting each amount at a yield and adding up the results. A
 * single payment is discounted with simple interest, several with compound interest, per year or
 * per coupon period. ytm_prices applies the same rules to three yields in one pass, so a change to
 * a rule in one function belongs in the other as well.
 */
#include "corvane/core/pricing.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::core::pricing {

double ytm_price(std::span<const double> years, std::span<const double> amounts, double y, bool has_frequency,
                 double frequency) {
    const std::size_t n = amounts.size();
    double total = 0.0;
    auto add = [&total](double term) {
        // A NaN term counts as nothing, so a schedule of NaN terms alone prices at 0, not NaN.
        if (!std::isnan(term)) total += term;
    };
    // An amount of 102 due in half a year at a yield of 0.04 gives 102 / 1.02 = 100. The frequency
    // plays no part here.
    if (n == 1) {
        add(amounts[0] / (1.0 + y * years[0]));
        return total;
    }
    if (!has_frequency) {
        for (std::size_t i = 0; i < n; ++i) add(amounts[i] / std::pow(1.0 + y, years[i]));
        return total;
    }
    CORVANE_REQUIRE_AS(DivisionByZero, frequency != 0.0, "ytm_price: a coupon frequency of 0 as a divisor");
    // With y 0.04 and frequency 2 the base is 1.02, and a payment 1.5 years away is discounted
    // over 1.5 * 2 = 3 periods.
    const double base = 1.0 + y / frequency;
    for (std::size_t i = 0; i < n; ++i) add(amounts[i] / std::pow(base, years[i] * frequency));
    return total;
}

std::array<double, 3> ytm_prices(std::span<const double> years, std::span<const double> amounts,
                                 const std::array<double, 3>& y, bool has_frequency, double frequency) {
    const std::size_t n = amounts.size();
    std::array<double, 3> total{0.0, 0.0, 0.0};
    auto add = [&total](std::size_t k, double term) {
        if (!std::isnan(term)) total[k] += term;
    };
    if (n == 1) {
        for (std::size_t k = 0; k < 3; ++k) add(k, amounts[0] / (1.0 + y[k] * years[0]));
        return total;
    }
    // Placed after the single-payment case, which does not divide by the frequency and so accepts
    // 0.
    CORVANE_REQUIRE_AS(DivisionByZero, !(has_frequency && frequency == 0.0),
                       "ytm_prices: a coupon frequency of 0 as a divisor");
    // Discount factors of a block of payments first, then the block's terms in order: the
    // power calls run back to back, the divisions and sums after them.
    std::array<double, 3> base{};
    for (std::size_t k = 0; k < 3; ++k) base[k] = has_frequency ? 1.0 + y[k] / frequency : 1.0 + y[k];
    constexpr std::size_t kBlock = 32;
    // Left uninitialised: each block writes its first 3 * m entries before reading them. 70
    // payments make blocks of 32, 32 and 6.
    std::array<double, 3 * kBlock> factor;
    for (std::size_t from = 0; from < n; from += kBlock) {
        const std::size_t m = std::min(kBlock, n - from);
        for (std::size_t i = 0; i < m; ++i) {
            const double t = has_frequency ? years[from + i] * frequency : years[from + i];
            factor[3 * i] = std::pow(base[0], t);
            factor[3 * i + 1] = std::pow(base[1], t);
            factor[3 * i + 2] = std::pow(base[2], t);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const double cf = amounts[from + i];
            add(0, cf / factor[3 * i]);
            add(1, cf / factor[3 * i + 1]);
            add(2, cf / factor[3 * i + 2]);
        }
    }
    return total;
}

}  // namespace corvane::core::pricing
