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

void linking_coefficients(std::span<const double> p, std::span<const double> b, std::span<double> out) {
    if (p.size() != b.size() || out.size() != p.size()) {
        throw std::invalid_argument("linking_coefficients: series of different lengths");
    }
    const double P = net_value(p);
    const double B = net_value(b);
    if (P < 0.0 || B < 0.0) throw AnalysisError(kNegativeNetValueMessage);

    // Exact comparison on purpose: the limit of (P - B) / (ln P - ln B) as P -> B is B.
    const double period = (P != B) ? (P - B) / (std::log(P) - std::log(B)) : B;

    for (std::size_t t = 0; t < p.size(); ++t) {
        const double pt = p[t];
        const double bt = b[t];
        double daily = (std::log1p(pt) - std::log1p(bt)) / (pt - bt);
        if (!std::isfinite(daily)) daily = 1.0 / (1.0 + bt);
        out[t] = period * daily;
    }
}

}  // namespace corvane::core
