// Piecewise-linear interpolation through (x, y) points, extrapolated along the first and
// the last segment beyond the ends.
//
// The arithmetic is that of SciPy's interp1d(kind="linear", fill_value="extrapolate"):
// the points are sorted by x (stable; a NaN x sorts last), a value x' falls in the segment
// [x[i-1], x[i]] where i is the left insertion point of x' (clipped to 1 .. n-1), and the
// result is slope * (x' - x[i-1]) + y[i-1] with slope = (y[i] - y[i-1]) / (x[i] - x[i-1]).
// A NaN x' or a NaN on the segment gives NaN; nothing is clamped.
#pragma once

#include <span>
#include <vector>

namespace corvane::core {

class LinearCurve {
public:
    // Throws std::invalid_argument for fewer than two points or x and y of unequal length.
    LinearCurve(std::span<const double> x, std::span<const double> y);
    // The curve through other points, as LinearCurve(x, y) makes it, in the storage it holds.
    void assign(std::span<const double> x, std::span<const double> y);

    double operator()(double at) const;
    void evaluate(std::span<const double> at, std::span<double> out) const;

private:
    std::vector<double> x_, y_;
};

}  // namespace corvane::core
