// The treasury curve at each bond's remaining term and the curve's daily changes.
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- treasury curve

py::tuple get_yield_curve_data(py::object chinabond_data, py::object trading_dates) {
    py::object yield_curve_df = global("bond_data").attr("get_treasury_bond_yield"_name)(trading_dates);
    py::object dates = bind::date_index(trading_dates);
    const std::size_t n_dates = py::len(dates);

    const bool has_term = truth(chinabond_data.attr("columns"_name).attr("__contains__"_name)("period_of_repayment"));
    if (!has_term && n_dates > 0) bind::raise_error(global("MissingData"), "中债估值数据", "order_book_ids"_a = py::none(), "dates"_a = one_date(dates[py::int_(0)]));

    // The panel's rows by date and bond; the bonds are those with a row on one of the dates.
    py::object index = chinabond_data.attr("index"_name);
    if (py::len(index.attr("names"_name)) < 2) throw py::value_error("the valuation panel's second index level is the date");
    bind::I64Array row_dates = bind::level_positions(index, py::int_(1), dates);
    bind::Groups bonds = bind::level_groups(index, py::int_(0));
    bind::F64Array terms = has_term ? bind::column_values(chinabond_data, "period_of_repayment") : bind::new_vector(0);

    const bool has_curve = bind::is_frame(yield_curve_df);
    bind::I64Array curve_rows;
    bind::F64Strided curve_values;
    bind::F64Array tenors = bind::new_vector(0);
    if (has_curve) {
        curve_rows = bind::positions(yield_curve_df.attr("index"_name), dates);
        curve_values = bind::frame_values(yield_curve_df);
        tenors = bind::F64Array(bind::numpy().attr("asarray"_name)(yield_curve_df.attr("columns"_name), "dtype"_a = "float64"));
    } else {
        curve_rows = bind::I64Array(static_cast<py::ssize_t>(n_dates));
        std::fill(curve_rows.mutable_data(), curve_rows.mutable_data() + curve_rows.size(), -1);
    }

    const std::size_t n_bonds = py::len(bonds.uniques);
    bind::F64Array rates = nan_matrix(n_dates, n_bonds);
    std::vector<std::uint8_t> bond_used(n_bonds, 0);
    std::span<double> out = bind::view_mut(rates);
    const core::PanelOnCurves panel{bind::view(row_dates),
                                    bind::view(bonds.codes),
                                    bind::view(terms),
                                    n_dates,
                                    n_bonds,
                                    has_curve ? bind::table_view(curve_values) : core::TableView{},
                                    bind::view(curve_rows),
                                    bind::view(tenors)};
    // Dates are checked in order (rows, then curve, then a bond twice on the date); the rows
    // are then interpolated in the panel's own order, so that a bond's dates are written one
    // after the other.
    const core::CurveRates outcome = bind::without_gil([&] { return core::rates_on_curves(panel, out, bond_used); });
    if (outcome.duplicate) throw py::value_error("the valuation panel holds a bond twice on one date");
    if (outcome.gap == core::CurveGap::valuation)
        bind::raise_error(global("MissingData"), "中债估值数据", "order_book_ids"_a = py::none(),
                         "dates"_a = one_date(dates[py::int_(outcome.date)]));
    if (outcome.gap == core::CurveGap::curve)
        bind::raise_error(global("MissingData"), "中债国债收益率曲线", "order_book_ids"_a = py::none(),
                         "dates"_a = one_date(dates[py::int_(outcome.date)]));

    py::list kept;
    for (std::size_t b = 0; b < n_bonds; ++b)
        if (bond_used[b]) kept.append(b);
    py::object columns = bonds.uniques.attr("take"_name)(kept).attr("rename"_name)(index.attr("names"_name)[py::int_(0)]);
    // The grid holds a column per bond of the panel: keep those found on the dates.
    const bind::F64Array values =
        py::len(kept) == n_bonds ? rates : bind::F64Array(bind::numpy().attr("take"_name)(rates, kept, "axis"_a = 0));
    return py::make_tuple(yield_curve_df, frame_of_block(values, dates, columns));
}

}  // namespace yieldpath_module
