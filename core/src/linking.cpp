#include "corvane/core/linking.hpp"

#include <cmath>
#include <stdexcept>

#include "corvane/core/errors.hpp"

namespace corvane::core {

double net_value(std::span<const double> returns) {
    double value = 1.0;
    for (double r : returns) {
        if (!std::isnan(r)) value *= 1.0 + r;
    }
    return value;
}

double period_factor(double P, double B) {
    // Exact comparison on purpose: the limit of (P - B) / (ln P - ln B) as P -> B is B.
    if (P == B) return B;
    // A side whose net value is 0 (a day at -1) has ln = -inf: the factor is 0.
    if (P == 0.0 || B == 0.0) return 0.0;
    const double diff = P - B;
    // While P / B lies within [1/2, 2], P - B is exact and ln P - ln B = log1p((P - B) / B)
    // keeps its accuracy where P and B are close, also when they are a few units in the last
    // place apart (ln P and ln B may then round to the same number). Farther apart the
    // logarithms no longer cancel and their difference is the accurate form: log1p near -1
    // would magnify the rounding of (P - B) / B, by 1 / P for a side linked alone after deep
    // losses.
    if (P >= 0.5 * B && P <= 2.0 * B) {
        const double log_ratio = std::log1p(diff / B);
        if (log_ratio == 0.0) return B;  // (P - B) / B below the smallest double: the limit
        return diff / log_ratio;
    }
    return diff / (std::log(P) - std::log(B));
}

double daily_factor(double p, double b) {
    double factor;
    if (1.0 + p > 0.0 && 1.0 + b > 0.0) {
        // ln(1 + p) - ln(1 + b) = log1p((p - b) / (1 + b)): no cancellation where p and b are
        // close, and the same number as log1p(p) where b is 0 (one side linked alone), where
        // the division is skipped: (p - 0) / 1 is p. (For b = -0 it is p too, but for p = -0,
        // whose factor is 0 / 0 either way.)
        const double ratio = b == 0.0 ? p : (p - b) / (1.0 + b);
        factor = std::log1p(ratio) / (p - b);
    } else {
        factor = (std::log1p(p) - std::log1p(b)) / (p - b);
    }
    return std::isfinite(factor) ? factor : 1.0 / (1.0 + b);
}

void linking_coefficients(std::span<const double> p, std::span<const double> b, std::span<double> out) {
    CORVANE_REQUIRE(p.size() == b.size() && out.size() == p.size(), "linking_coefficients: series of different lengths");
    // Both net values in one pass: two products side by side, each taken in date order as
    // net_value takes it.
    double P = 1.0, B = 1.0;
    for (std::size_t t = 0; t < p.size(); ++t) {
        if (!std::isnan(p[t])) P *= 1.0 + p[t];
        if (!std::isnan(b[t])) B *= 1.0 + b[t];
    }
    // NaN passes: only a value below zero fails.
    CORVANE_REQUIRE_AS(AnalysisError, !(P < 0.0 || B < 0.0), kNegativeNetValueMessage);

    const double period = period_factor(P, B);

    for (std::size_t t = 0; t < p.size(); ++t) out[t] = period * daily_factor(p[t], b[t]);
}

}  // namespace corvane::core
