#include "corvane/core/pricing.hpp"

#include <cmath>

namespace corvane::core::pricing {

double ytm_price(std::span<const double> years, std::span<const double> amounts, double y, bool has_frequency,
                 double frequency) {
    const std::size_t n = amounts.size();
    double total = 0.0;
    auto add = [&total](double term) {
        if (!std::isnan(term)) total += term;
    };
    if (n == 1) {
        add(amounts[0] / (1.0 + y * years[0]));
        return total;
    }
    if (!has_frequency) {
        for (std::size_t i = 0; i < n; ++i) add(amounts[i] / std::pow(1.0 + y, years[i]));
        return total;
    }
    if (frequency == 0.0) throw DivisionByZero("float division by zero");
    const double base = 1.0 + y / frequency;
    for (std::size_t i = 0; i < n; ++i) add(amounts[i] / std::pow(base, years[i] * frequency));
    return total;
}

}  // namespace corvane::core::pricing
