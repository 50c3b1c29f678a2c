// The per-bond daily terms and the per-bond report.
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- per-bond terms

py::dict calc_attribution_terms(py::object chinabond_data, py::object yield_curve_df, py::object interest_rate_change_df) {
    bind::F64Array static_return = column_values(chinabond_data, "static_return");
    bind::F64Array accrual = column_values(chinabond_data, "accrued_interest_change");
    bind::F64Array previous_dirty = column_values(chinabond_data, "previous_dirty_price_eod");
    bind::F64Array previous_duration = column_values(chinabond_data, "previous_modified_duration");
    bind::F64Array delta_ytm = column_values(chinabond_data, "delta_ytm");

    PanelLayout layout = panel_layout(chinabond_data);
    const Table income = layout.lay_out(static_return, true);
    auto accrued = bind::view(accrual), price = bind::view(previous_dirty);
    const Table coupon =
        layout.lay_out_with(true, [&](std::size_t i) { return core::coupon_return(accrued[i], price[i]); });
    const Table premium = difference(income, coupon, false);

    const Table duration = without_first_row(layout.lay_out(previous_duration));  // D on the term dates
    const Table rate_change = of_frame(interest_rate_change_df);
    const Table yield_curve = negated_product(duration, without_first_row(rate_change));

    // The curve's change averaged over its tenors; the first two entries have no term date.
    const Table curve = of_frame(yield_curve_df);
    bind::F64Array averaged = bind::new_vector(curve.view.rows);
    {
        auto o = bind::view_mut(averaged);
        bind::without_gil([&] { core::averaged_changes(curve.view, o); });
    }
    const Table shift =
        negated_product(duration, without_first_row(without_first_row(of_vector(averaged, curve.index))));
    const Table twist = difference(yield_curve, shift, true);

    const Table spread = spread_returns(duration, layout.lay_out(delta_ytm), rate_change);

    py::dict out;
    out["income_return"] = to_frame(income);
    out["coupon_return"] = to_frame(coupon);
    out["premium_discount_return"] = to_frame(premium);
    out["yield_curve_return"] = to_frame(yield_curve);
    out["shift_return"] = to_frame(shift);
    out["twist_return"] = to_frame(twist);
    out["spread_return"] = to_frame(spread);
    return out;
}

// ---------------------------------------------------------------- bond report

py::object get_individual_bond_report(py::object portfolio_weight, py::object chinabond_data,
                                      py::object implied_credit_rate_df, py::object level_1_sector) {
    py::object mean_weight = portfolio_weight.attr("mean")().attr("sort_values")("ascending"_a = false);
    py::object report = mean_weight.attr("iloc")[py::slice(0, 20, 1)].attr("to_frame")();
    py::object bonds = report.attr("index");

    py::list names;
    py::object instruments = global("tivorac").attr("bond").attr("instruments");
    for (py::handle bond : bonds) {
        py::object record = instruments(bond);
        names.append(record.is_none() ? py::object(py::float_(kNaN)) : record.attr("abbrev_symbol"));
    }

    py::object held = chinabond_data.attr("loc")[py::list(bonds)];
    report[py::str("averaged_modified_duration")] =
        held.attr("groupby")("level"_a = 0)[py::str("modified_duration")].attr("mean")();
    report[py::str("implied_rate")] =
        implied_credit_rate_df.attr("ffill")()[py::list(bonds)].attr("iloc")[py::int_(-1)];
    report[py::str("sector")] = level_1_sector[py::list(bonds)];
    report[py::str("symbol_abbreviation")] = names;
    py::list columns;
    for (const char* c : {"averaged_weight", "averaged_modified_duration", "implied_rate", "sector", "symbol_abbreviation"})
        columns.append(c);
    report.attr("columns") = columns;
    return report.attr("sort_values")("averaged_weight", "ascending"_a = false);
}

}  // namespace yieldpath_module
