#include "corvane/bind/leverage.hpp"

#include <limits>

#include "corvane/bind/alignment.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/leverage.hpp"

namespace corvane::bind {

F64Array leverage_multipliers(py::handle leverage_ratio, py::handle dates) {
    F64Array out = new_vector(py::len(dates));
    const std::span<double> m = view_mut(out);
    if (is_series(leverage_ratio)) {
        // Dates the Series lacks get the multiplier 1.
        SeriesOnAxis ratios = series_on_axis(leverage_ratio, dates, argument("leverage_ratio"));
        const std::span<const double> r = view(ratios.values);
        const std::span<const std::int64_t> p = view(ratios.positions);
        without_gil([&] { core::leverage_multipliers(r, p, m); });
        return out;
    }
    // None is no ratio (NaN: every multiplier 1); a number is read as float(number).
    const double ratio = leverage_ratio.is_none()
                             ? std::numeric_limits<double>::quiet_NaN()
                             : py::float_(py::reinterpret_borrow<py::object>(leverage_ratio)).cast<double>();
    core::uniform_leverage_multipliers(ratio, m);
    return out;
}

}  // namespace corvane::bind
