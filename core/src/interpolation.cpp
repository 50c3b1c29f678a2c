#include "corvane/core/interpolation.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace corvane::core {

namespace {
// NumPy's order for floats: NaN after every number.
bool less_nan_last(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
}  // namespace

LinearCurve::LinearCurve(std::span<const double> x, std::span<const double> y) { assign(x, y); }

void LinearCurve::assign(std::span<const double> x, std::span<const double> y) {
    CORVANE_REQUIRE_AS(UnequalCurvePoints, x.size() == y.size(), "LinearCurve: ", x.size(), " x values, ", y.size(),
                       " y values");
    CORVANE_REQUIRE_AS(TooFewCurvePoints, x.size() >= 2, "LinearCurve: ", x.size(), " points, two at least");
    if (std::is_sorted(x.begin(), x.end(), less_nan_last)) {  // in order already: the sort would keep it
        x_.assign(x.begin(), x.end());
        y_.assign(y.begin(), y.end());
        return;
    }
    std::vector<std::size_t> order(x.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return less_nan_last(x[a], x[b]); });
    x_.clear();
    y_.clear();
    x_.reserve(x.size());
    y_.reserve(y.size());
    for (std::size_t i : order) {
        x_.push_back(x[i]);
        y_.push_back(y[i]);
    }
}

double LinearCurve::operator()(double at) const {
    // Left insertion point (the first x not less than `at`), clipped to a segment. A number
    // is less than `at` exactly when `x < at` (a NaN x never is): halving without branches.
    const std::size_t n = x_.size();
    std::size_t insertion;
    if (std::isnan(at)) {
        insertion = static_cast<std::size_t>(std::lower_bound(x_.begin(), x_.end(), at, less_nan_last) - x_.begin());
    } else {
        const double* base = x_.data();
        std::size_t length = n;
        while (length > 1) {
            const std::size_t half = length / 2;
            base = base[half - 1] < at ? base + half : base;
            length -= half;
        }
        insertion = static_cast<std::size_t>(base - x_.data()) + (*base < at ? 1 : 0);
    }
    const std::size_t hi = std::clamp<std::size_t>(insertion, 1, n - 1);
    const std::size_t lo = hi - 1;
    const double slope = (y_[hi] - y_[lo]) / (x_[hi] - x_[lo]);
    return slope * (at - x_[lo]) + y_[lo];
}

void LinearCurve::evaluate(std::span<const double> at, std::span<double> out) const {
    same_size(at.size(), out.size(), "LinearCurve::evaluate");
    for (std::size_t i = 0; i < at.size(); ++i) out[i] = (*this)(at[i]);
}

}  // namespace corvane::core
