// corvane.analysis.classification: class frames of a holding (per date and class label, the
// summed weight and the weight-averaged daily return) by asset type, transaction type, asset
// class, stock industry standard, national-economy industry, futures variety and bond sector.
//
// Holdings are read through the codes of their (date, order_book_id, asset_type) index: every
// classing gives each holding row a class code and sums weights and weight x return per
// (date, class) in one native pass (corvane/core/classing). Reference look-ups (instrument
// records, bond sectors, stock industries, calendars) go to the outside modules bound as
// attributes of this module at import, resolved at each call.
//
// This header holds the declarations the module's parts share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/classing.hpp"

namespace classification_module {

using bind::kNaN;
constexpr const char* kDefault = "其他";  // INDUSTRY_DEFAULT

using bind::equals;
using bind::global;

// A holding series seen through the codes of its index levels.
struct Holding {
    py::object series;
    py::object index;
    bind::LevelCodes date, id, type;
    bind::F64Array weight;  // the series' values
    std::size_t rows = 0;
};

// Class sums on a row axis of final dates: W and S (weight x return), row-major, 0 where absent.
struct ClassTable {
    std::size_t rows = 0, classes = 0;
    std::vector<double> weight, weighted;
};

// class_maps.cpp
py::tuple asset_class_industry(py::object weights, py::object returns, py::object dates);
py::tuple classify_by_industry(py::object indv_day_weights, py::object indv_day_returns, py::object concerned_dates,
                               py::object standard);
py::tuple industry_from_instruments(py::object weights, py::object returns, py::object dates, py::object classed,
                                    py::object class_fn);

// class_tables.cpp
py::tuple compute_one_type(py::object holding_weights, py::object holding_returns, py::object type);
py::object empty_frame(py::handle rows);
py::tuple final_frames(const ClassTable& t, py::handle final_rows, py::handle columns);
ClassTable on_rows(const core::ClassGrid& g, const bind::LevelCodes& date, py::handle final_rows);

// holdings.cpp
void accumulate(const Holding& h, const bind::I64Array& classes, const bind::F64Array& ret, core::ClassGrid& grid);
py::object ascending(py::handle dates);
py::object asset_type(const char* member);
std::size_t first_appearance(std::span<const std::int64_t> keys, std::span<std::int64_t> codes,
                             std::vector<std::size_t>& first_row);
std::int64_t label_position(py::handle labels, py::handle value);
Holding read_holding(py::handle series, const char* param);
bind::F64Array returns_on_rows(const Holding& h, py::handle returns, const char* param);
py::object to_index(py::handle dates);
std::vector<std::int64_t> types_in_row_order(const Holding& h);
std::vector<bool> used_codes(const bind::LevelCodes& level);
bool uses(const bind::LevelCodes& level, std::int64_t code);

// label_classings.cpp
py::tuple class_by_asset_type(py::object shift_daily_weights, py::object daily_returns, py::object assets,
                              py::object asset_type_getter);
py::tuple classify_by_asset_type(py::object shift_daily_weights, py::object daily_returns, py::object concerned_dates);
py::tuple classify_by_transaction_type(py::object indv_day_weights, py::object indv_day_returns,
                                       py::object concerned_dates);
py::object try_fill_cash(py::object indv_day_weights, py::object indv_day_returns, py::object industry_weights,
                         py::object industry_returns);

// label_functions.cpp
py::object asset_type_2_transaction_type(py::object asset_type_value);
py::object get_asset_class(py::object type, py::object order_book_id);
py::object get_asset_cn_name(py::object asset_type_value);
py::dict get_bond_sector(py::object order_book_ids, py::object level);
py::dict get_industry_for_futures(py::object order_book_ids);
py::object get_industry_for_futures_one(py::object order_book_id);
py::dict get_industry_for_nation(py::object order_book_ids);
py::object get_industry_for_nation_one(py::object order_book_id);

// other_asset_types.cpp
py::tuple finish_with_others(const Holding& h, const bind::F64Array& ret, py::object rows, const ClassTable* classed,
                             py::object columns, std::int64_t classed_type);

// stock_industries.cpp
py::tuple stock_industry(py::object indv_day_weights, py::object indv_day_returns, py::object concerned_dates,
                         py::object standard);

// The labels of `level` whose code `keep` accepts among the codes used by rows, ascending.
template <class Keep>
py::object used_labels(const bind::LevelCodes& level, const bind::LevelCodes& filter, Keep keep) {
    const auto codes = bind::view(level.codes);
    const auto fcodes = bind::view(filter.codes);
    std::vector<bool> used(py::len(level.labels), false);
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] >= 0 && keep(fcodes[i])) used[static_cast<std::size_t>(codes[i])] = true;
    std::vector<std::int64_t> take;
    for (std::size_t i = 0; i < used.size(); ++i)
        if (used[i]) take.push_back(static_cast<std::int64_t>(i));
    py::object out = level.labels.attr("take"_name)(bind::int_array(take));
    if (!out.attr("is_monotonic_increasing"_name).cast<bool>()) out = out.attr("sort_values"_name)();
    return out;
}

}  // namespace classification_module
