// corvane.analysis.linking: logarithmic linking coefficients of daily return series.
#include "corvane/bind/names.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/linking.hpp"
#include "corvane/core/table.hpp"

#include <span>

namespace linking_module {

// Gives Python one function that turns two daily return series into a series of linking
// coefficients. Both inputs are laid on one joined date index, gathered into plain double arrays
// and handed to the core kernel, and the result is wrapped on that same index. The module entry at
// the end installs the error translation and registers the function.
constexpr const char* kDoc =
    "Per-date logarithmic (Carino) linking coefficients of a portfolio and a benchmark daily\n"
    "return series on one date index. The sum over dates of (p_t - b_t) * coefficient_t is the\n"
    "period's compounded active return; linking one side against zeros carries any additive\n"
    "split of its daily return to the period. Raises AnalysisError when a net value is negative.";

py::object linking_coef(py::object p_returns, py::object b_returns) {
    // Callers pass one shared index; two different indexes are combined date by date
    // over their outer join, as the arithmetic of the two series would.
    py::object index = bind::join_axes(p_returns.attr("index"_name), b_returns.attr("index"_name));
    const std::size_t n = py::len(index);
    bind::SeriesOnAxis p_src = bind::series_on_axis(p_returns, index, bind::argument("p_returns"));
    bind::SeriesOnAxis b_src = bind::series_on_axis(b_returns, index, bind::argument("b_returns"));
    bind::F64Array p = bind::new_vector(n), b = bind::new_vector(n), out = bind::new_vector(n);
    // The block that runs without the GIL must not touch Python objects, so the sources and spans
    // are all taken before it.
    const core::VectorSource p_on = p_src.source(), b_on = b_src.source();
    const std::span<double> pv = bind::view_mut(p), bv = bind::view_mut(b), ov = bind::view_mut(out);
    bind::without_gil([&] {
        // A date that only one series has enters the other side as NaN, not as 0, which would read
        // as a real day with a flat return.
        core::gather_vector(p_on, bind::kNaN, pv);
        core::gather_vector(b_on, bind::kNaN, bv);
        core::linking_coefficients(pv, bv, ov);
    });
    return bind::make_series(out, index);
}

}  // namespace

CORVANE_MODULE(linking, m) {
    bind::install_error_translation();
    m.doc() = "Logarithmic linking coefficients of daily returns over an analysis period.";
    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "numpy", "np");
    bind::import_names(m, "corvane.exceptions", {"AnalysisError"});
    bind::def_function(m, {"linking_coef", "p_returns: Series, b_returns: Series", kDoc, nullptr, "Series"},
                       py::cpp_function(&linking_coef));
}
