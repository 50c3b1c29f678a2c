// corvane.analysis.yieldpath.yieldpath: Campisi yield-curve attribution of a bond holding.
//
// Each bond's daily return splits into income (coupon plus premium or discount), the
// treasury-curve effect (a parallel shift plus a twist) and the spread effect:
//
//   income      = ytm x calendar days since the previous bond trading day / 365
//   coupon      = the day's accrual / previous dirty price
//   yield curve = -D x (change of the treasury yield at the bond's remaining term)
//   shift       = -D x (the day's change of the curve, averaged over its tenors)
//   spread      = -D x (change of the bond's ytm - change of that treasury yield)
//
// with D the bond's modified duration at the previous close. The holding's terms weight
// the bonds' terms with the weights of the previous close; the spread effect is broken
// down by implied rating and by sector and linked over the period into allocation and
// selection.
//
// Fetching, reindexing and building tables are pandas operations; per-element arithmetic
// (differences, the accrual rule, the rating fill, the interpolation, the seven terms,
// the weighted and per-label sums) runs in the core without the GIL.
//
// This header holds the declarations the module's parts share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/campisi.hpp"
#include "corvane/core/curves.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/levels.hpp"
#include "corvane/core/table.hpp"

namespace yieldpath_module {

using bind::all_texts;
using bind::frame_of_block;
using bind::global;
using bind::object_cells;
using bind::object_values;
using bind::kNaN;
using bind::truth;

struct Grid;
struct PanelLayout;
struct Seen;
struct Table;

// bond_terms.cpp
py::dict calc_attribution_terms(py::object chinabond_data, py::object yield_curve_df, py::object interest_rate_change_df);
// calc_attribution_terms for the holding's own call: the panel layout it works out is kept in
// `layout` for the breakdown that follows.
py::dict attribution_terms(py::object chinabond_data, py::object yield_curve_df, py::object interest_rate_change_df,
                           std::optional<PanelLayout>& layout);
// The module's own calc_attribution_terms, as the module binds it (a module attribute that
// is still this function is called directly).
void remember_own_terms(py::handle function);
bool is_own_terms(py::handle function);
// get_bonds_sector(order_book_ids).fillna(missing) for the holding's own call, `missing` a text.
py::object sectors_filled(py::object order_book_ids, py::str missing);
void remember_own_sectors(py::handle function);
bool is_own_sectors(py::handle function);
py::object get_individual_bond_report(py::object portfolio_weight, py::object chinabond_data,
                                      py::object implied_credit_rate_df, py::object level_1_sector);

// gap_filling.cpp
py::object downgrade_fillna(py::object chinabond_data, py::object data_list);

// grid_tables.cpp
Table difference(const Table& a, const Table& b, bool fill_zero);
Grid joined(const Table& a, const Table& b);
Table negated_product(const Table& a, const Table& b);
Table of_dense(const bind::F64Array& values, py::object index, py::object columns);
Table of_frame(py::handle frame);
Table of_vector(const bind::F64Array& values, py::object index);
Seen see(const Table& t, py::handle rows, py::handle cols, std::size_t n_cols);
Table spread_returns(const Table& duration, const Table& ytm_change, const Table& curve_change);
bind::I64Array through(const bind::I64Array& outer, const bind::I64Array& inner);
py::object to_frame(const Table& t);
Table without_first_row(Table t);
bind::F64Array new_grid(const Grid& g);

// helpers.cpp
py::object level_in_order(py::handle index, int level);
std::pair<py::object, py::object> named_and_other_level(py::handle index, const char* name);
bind::F64Array nan_matrix(std::size_t rows, std::size_t cols);
py::list one_date(py::handle date);
bool same_dates(py::handle a, std::size_t a_from, py::handle b, std::size_t b_from);
py::object tail(py::handle axis, py::ssize_t from);

// panel_layout.cpp
PanelLayout panel_layout(py::handle panel);

// period_attribution.cpp
py::dict daily_yieldpath_attribution(py::object portfolio_holding_return, py::object portfolio_attribution_terms,
                                     py::object benchmark_holding_return, py::object benchmark_attribution_terms);
py::tuple multiperiod_yieldpath_attribution(py::object portfolio_holding_return, py::object benchmark_holding_return,
                                            py::object attribution_terms_dict, py::object portfolio_sectorsplit_dict,
                                            py::object benchmark_sectorsplit_dict, py::object portfolio_linking,
                                            py::object benchmark_linking);

// portfolio_terms.cpp
py::tuple calc_portfolio_attribution_terms(py::object portfolio_weight);
py::object get_bonds_sector(py::object order_book_ids);

// treasury_curve.cpp
py::tuple get_yield_curve_data(py::object chinabond_data, py::object trading_dates);

// valuation_panel.cpp
py::tuple chinabond_data_preprocessing(py::object bond_list, py::object start_date, py::object end_date);

// A dense table (its values kept alive) with its axes; rows before `first_row` are left out,
// as for a table taken without its first row.
struct Table {
    py::object keep;
    core::TableView view;
    py::object index, columns;
    py::ssize_t first_row = 0;
    py::object rows() const { return first_row == 0 ? index : tail(index, first_row); }
};

// A table seen on the grid rows x cols (cols None: the vector broadcast along every column).
struct Seen {
    const Table* table;
    bind::I64Array rows, cols;
    core::GridSource source() const { return {table->view, bind::view(rows), bind::view(cols)}; }
};

struct Grid {
    py::object rows, cols;
    std::size_t n_rows() const { return py::len(rows); }
    std::size_t n_cols() const { return py::len(cols); }
};

// A panel column laid out as dates x bonds (the dates and bonds that the rows use, both
// ascending), as unstacking its date level and transposing would.
struct PanelLayout {
    mutable bind::Groups dates, bonds;  // the codes: read them through date_codes() and bond_codes()
    py::object date_name, bond_name;
    core::CellCover cover{};
    // A panel of whole bond columns found on the index's own codes (cover.ordered) keeps the
    // index and its levels, and the bond code each block of rows takes; the rows' 64-bit
    // codes are made the first time they are read.
    struct HeldCodes {
        py::object index, date_level, bond_level;
    };
    mutable std::optional<HeldCodes> index_codes{};
    bind::I64Array block_columns{};

    // The rows' date and bond codes.
    std::span<const std::int64_t> date_codes() const { return bind::view(settled().dates.codes); }
    std::span<const std::int64_t> bond_codes() const { return bind::view(settled().bonds.codes); }

    std::size_t n_dates() const { return py::len(dates.uniques); }
    std::size_t n_bonds() const { return py::len(bonds.uniques); }
    py::object date_axis(std::int64_t first = 0) const { return tail(dates.uniques, first).attr("rename"_name)(date_name); }
    py::object bond_axis() const { return bonds.uniques.attr("rename"_name)(bond_name); }

    void require_unique() const {
        if (!cover.unique) throw py::value_error("Index contains duplicate entries, cannot reshape");
    }

    // The value of each row at its (date, bond) cell. As a term table when `term`: without the
    // first date and with missing values as 0.
    template <class Value>
    Table lay_out_with(bool term, Value value) const {
        require_unique();
        const std::int64_t first = term ? 1 : 0;
        const std::size_t rows = std::max<std::size_t>(n_dates(), first) - first;
        bind::F64Array out = bind::new_matrix(n_bonds(), rows);
        std::span<double> o = bind::view_mut(out);
        auto d = date_codes(), b = bond_codes();
        const bool complete = cover.complete;
        bind::without_gil([&] { core::lay_out_column(d, b, rows, o, first, complete, term, value); });
        return of_dense(out, date_axis(first), bond_axis());
    }

    Table lay_out(const bind::F64Array& values, bool term = false) const {
        auto v = bind::view(values);
        return lay_out_with(term, [v](std::size_t i) { return v[i]; });
    }

private:
    const PanelLayout& settled() const {
        if (index_codes) {
            dates.codes = bind::level_codes(index_codes->index, index_codes->date_level).codes;
            bonds.codes = bind::level_codes(index_codes->index, index_codes->bond_level).codes;
            index_codes.reset();
        }
        return *this;
    }
};

}  // namespace yieldpath_module
