#include "corvane/core/curves.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace corvane::core::curves {

namespace {

// NumPy's sort order for floats: NaN after every number.
bool before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

}  // namespace

LinearCurve::LinearCurve(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size()) throw std::invalid_argument("curve nodes: x and y differ in length");
    if (!enough_nodes(x.size())) throw std::invalid_argument("curve nodes: fewer than two");
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return before(x[a], x[b]); });
    x_.resize(x.size());
    y_.resize(y.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        x_[i] = x[order[i]];
        y_[i] = y[order[i]];
    }
}

double LinearCurve::operator()(double x) const {
    // Left-sided search: the first node not ordered before x.
    const auto at = std::lower_bound(x_.begin(), x_.end(), x, before);
    auto hi = static_cast<std::size_t>(at - x_.begin());
    hi = std::clamp<std::size_t>(hi, 1, x_.size() - 1);
    const std::size_t lo = hi - 1;
    const double slope = (y_[hi] - y_[lo]) / (x_[hi] - x_[lo]);
    return slope * (x - x_[lo]) + y_[lo];
}

void LinearCurve::evaluate(std::span<const double> x, std::span<double> out) const {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = (*this)(x[i]);
}

}  // namespace corvane::core::curves
