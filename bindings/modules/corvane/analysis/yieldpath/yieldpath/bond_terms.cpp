// The per-bond daily terms and the per-bond report.
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- per-bond terms

namespace {

const char* const kTermNames[] = {"income_return",      "coupon_return", "premium_discount_return", "yield_curve_return",
                                  "shift_return",       "twist_return",  "spread_return"};

// The terms when the inputs are on the panel's own grid, as the preparation gives them: the
// yield changes on the panel's dates and bonds, and the curve on the trading day before the
// panel's first date and the panel's dates (the grid every table operation below would
// arrive at). Worked out in one pass, the seven frames sharing one dates and one bonds axis.
// Nothing (and nothing read) for inputs on other labels, which the table operations align.
std::optional<py::dict> terms_on_panel_grid(const PanelLayout& layout, const std::vector<bind::F64Array>& columns,
                                            const Table& rate_change, const Table& curve) {
    const std::size_t n_dates = layout.n_dates(), n_bonds = layout.n_bonds();
    if (n_dates < 2 || !layout.cover.unique) return std::nullopt;
    if (rate_change.view.rows != n_dates || rate_change.view.cols != n_bonds || curve.view.rows != n_dates + 1)
        return std::nullopt;
    if (!same_dates(rate_change.index, 0, layout.dates.uniques, 0) || !same_dates(curve.index, 2, layout.dates.uniques, 1))
        return std::nullopt;
    if (!rate_change.columns.is(layout.bonds.uniques) && !truth(rate_change.columns.attr("equals"_name)(layout.bonds.uniques)))
        return std::nullopt;

    bind::F64Array averaged = bind::new_vector(curve.view.rows);
    const std::size_t rows = n_dates - 1;
    std::vector<bind::F64Array> out;
    for (std::size_t k = 0; k < 7; ++k) out.push_back(bind::new_matrix(n_bonds, rows));
    // a panel laid out on the index's own codes is told by its blocks' bonds
    const bool by_blocks = layout.index_codes.has_value();
    const core::TermPanel panel{by_blocks ? core::Codes{} : layout.date_codes(),
                                by_blocks ? core::Codes{} : layout.bond_codes(),
                                by_blocks ? bind::view(layout.block_columns) : core::Codes{},
                                bind::view(columns[0]),
                                bind::view(columns[1]),
                                bind::view(columns[2]),
                                bind::view(columns[3]),
                                bind::view(columns[4]),
                                n_dates,
                                n_bonds,
                                layout.cover.complete,
                                layout.cover.ordered};
    const core::TermTables tables{bind::view_mut(out[0]), bind::view_mut(out[1]), bind::view_mut(out[2]),
                                  bind::view_mut(out[3]), bind::view_mut(out[4]), bind::view_mut(out[5]),
                                  bind::view_mut(out[6])};
    const core::TableView curve_view = curve.view, change_view = rate_change.view;
    auto a = bind::view_mut(averaged);
    bind::without_gil([&] {
        core::averaged_changes(curve_view, a);
        core::terms_on_grid(panel, change_view, a.subspan(2), tables);
    });

    py::object dates = layout.date_axis(1), bonds = layout.bond_axis();
    py::dict result;
    for (std::size_t k = 0; k < 7; ++k)
        result[kTermNames[k]] = k == 0 ? frame_of_block(out[k], dates, bonds)
                                       : frame_of_block(out[k], bind::own_axis(dates), bind::own_axis(bonds));
    return result;
}

}  // namespace

namespace {
PyObject* own_terms_function = nullptr;  // kept for the life of the process
}  // namespace

void remember_own_terms(py::handle function) { own_terms_function = function.inc_ref().ptr(); }

bool is_own_terms(py::handle function) { return own_terms_function != nullptr && function.ptr() == own_terms_function; }

py::dict calc_attribution_terms(py::object chinabond_data, py::object yield_curve_df, py::object interest_rate_change_df) {
    std::optional<PanelLayout> layout;
    return attribution_terms(chinabond_data, yield_curve_df, interest_rate_change_df, layout);
}

py::dict attribution_terms(py::object chinabond_data, py::object yield_curve_df, py::object interest_rate_change_df,
                           std::optional<PanelLayout>& kept) {
    std::vector<bind::F64Array> columns;
    for (const char* name : {"static_return", "accrued_interest_change", "previous_dirty_price_eod",
                             "previous_modified_duration", "delta_ytm"})
        columns.push_back(bind::column_values(chinabond_data, name));
    const bind::F64Array &static_return = columns[0], &accrual = columns[1], &previous_dirty = columns[2],
                         &previous_duration = columns[3], &delta_ytm = columns[4];

    kept.reset();
    const PanelLayout& layout = kept.emplace(panel_layout(chinabond_data));
    if (layout.cover.unique) {
        // Read as the table operations below read them: the yield changes first, then the curve.
        const Table rate_change = of_frame(interest_rate_change_df);
        const Table curve = of_frame(yield_curve_df);
        if (std::optional<py::dict> terms = terms_on_panel_grid(layout, columns, rate_change, curve)) return *terms;
    }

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
    py::object mean_weight = portfolio_weight.attr("mean"_name)().attr("sort_values"_name)("ascending"_a = false);
    py::object top = mean_weight.attr("iloc"_name)[py::slice(0, 20, 1)];
    py::object bonds = top.attr("index"_name);

    py::list names;
    py::object instruments = global("tivorac").attr("bond"_name).attr("instruments"_name);
    for (py::handle bond : bonds) {
        py::object record = instruments(bond);
        names.append(record.is_none() ? py::object(py::float_(kNaN)) : record.attr("abbrev_symbol"_name));
    }

    // The columns, each aligned on the bonds as a frame's column assignment aligns it, made
    // into the report at once.
    py::object held = chinabond_data.attr("loc"_name)[py::list(bonds)];
    py::dict columns;
    columns["averaged_weight"] = top;
    columns["averaged_modified_duration"] =
        held.attr("groupby"_name)("level"_a = 0)[py::str("modified_duration")].attr("mean"_name)();
    columns["implied_rate"] = implied_credit_rate_df.attr("ffill"_name)()[py::list(bonds)].attr("iloc"_name)[py::int_(-1)];
    columns["sector"] = level_1_sector[py::list(bonds)];
    columns["symbol_abbreviation"] = names;
    py::object report = bind::pandas().attr("DataFrame"_name)(columns, "index"_a = bonds);
    return report.attr("sort_values"_name)("averaged_weight", "ascending"_a = false);
}

}  // namespace yieldpath_module
