// Daily holding returns per bond-day against the previous valuation.
#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- holding returns

// Nanoseconds since the epoch of each value of a date sequence (INT64_MIN for NaT); a
// tz-naive date index is read as it is.
bind::I64Array nanoseconds(py::handle values) {
    return bind::nanoseconds_of(values, bind::argument("chinabond_valuations"));
}

// Labels are first turned into plain arrays, integer bond codes and nanosecond times beside five
// float columns, so that the core routine needs no Python objects. Row i of each result belongs to
// row i of the input, since the three series reuse the input's own index.
py::tuple calc_daily_holding_returns(py::object chinabond_valuations) {
    py::object index = chinabond_valuations.attr("index"_name);
    bind::LevelCodes bonds = bind::level_codes(index, py::str("order_book_id"));
    bind::I64Array times = nanoseconds(index.attr("get_level_values"_name)("date"));
    bind::F64Array intraday = bind::float_values(column(chinabond_valuations, "accrued_interest_intraday"));
    bind::F64Array eod = bind::float_values(column(chinabond_valuations, "accrued_interest_eod"));
    bind::F64Array residual = bind::float_values(column(chinabond_valuations, "residual_principal"));
    bind::F64Array dirty = bind::float_values(column(chinabond_valuations, "dirty_price_eod"));
    bind::F64Array clean = bind::float_values(column(chinabond_valuations, "clean_price"));
    const std::size_t n = static_cast<std::size_t>(bonds.codes.size());
    bind::F64Array holding = bind::new_vector(n), clean_ret = bind::new_vector(n), principal = bind::new_vector(n);
    // The fields are filled by position, and the last five have the same type, so a swapped pair
    // would still compile and give wrong returns. The views borrow their memory, so the arrays
    // above must outlive the core call.
    core::bond_returns::Valuations v{bind::view(bonds.codes), bind::view(times), bind::view(intraday), bind::view(eod),
                                     bind::view(residual), bind::view(dirty), bind::view(clean)};
    bind::without_gil([&] {
        core::bond_returns::holding_returns(v, bind::view_mut(holding), bind::view_mut(clean_ret), bind::view_mut(principal));
    });
    // Naming happens by position: the index needs exactly two levels, bond first and date second.
    // set_names returns a new index, which leaves the caller's names alone.
    py::object named = index.attr("set_names"_name)(text_list({"order_book_id", "date"}));
    return py::make_tuple(bind::make_series(holding, named, py::str("holding_return")),
                          bind::make_series(clean_ret, named, py::str("clean_return")),
                          bind::make_series(principal, named));
}

}  // namespace attribution_module
