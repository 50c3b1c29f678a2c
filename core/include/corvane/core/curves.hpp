// Piecewise-linear curves read between and beyond their nodes.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace corvane::core::curves {

// A curve through (x, y) nodes, linear between neighbouring nodes and extended beyond the
// first and last node by the straight line through the two outermost nodes on that side.
// This is SciPy's interp1d(kind="linear", fill_value="extrapolate") to the last bit:
//   * nodes are ordered by x with a stable sort, NaN abscissae last;
//   * a point x is placed by a left-sided search (a point equal to a node takes the segment
//     that ends at that node), the segment index clipped to [1, n - 1];
//   * y = (y_hi - y_lo) / (x_hi - x_lo) * (x - x_lo) + y_lo, so NaN nodes or points give NaN
//     and duplicate abscissae give the IEEE results of a zero-width segment.
// The caller guarantees at least two nodes (see enough_nodes).
class LinearCurve {
public:
    LinearCurve() = default;
    LinearCurve(std::span<const double> x, std::span<const double> y);

    static bool enough_nodes(std::size_t n) { return n >= 2; }

    double operator()(double x) const;
    void evaluate(std::span<const double> x, std::span<double> out) const;

private:
    std::vector<double> x_, y_;
};

}  // namespace corvane::core::curves
