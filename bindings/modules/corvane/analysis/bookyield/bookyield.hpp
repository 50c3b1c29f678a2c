// corvane.analysis.bookyield: the benchmark description check, the virtual holdings of a
// portfolio and the per-analysis portfolio performance object BookYield.
//
// Module-level names (the data client, the benchmark functions, shift1_by_trading_date,
// the return-getter table ...) are read from the module at each call, as a Python
// module's globals would be, so a host or a test that rebinds them is heard.
//
// This header holds the declarations the module's parts share.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvane/bind/leverage.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/holdings.hpp"
#include "corvane/core/leverage.hpp"
#include "corvane/core/levels.hpp"
#include "corvane/core/table.hpp"

namespace bookyield_module {

using bind::kNaN;
constexpr const char* kModule = "corvane.analysis.bookyield";

using bind::global;

// benchmark_description.cpp
py::tuple checked_benchmark_info(py::object benchmark_info);

// book_yield.cpp
py::object asset_holding_return(py::object self);
py::object benchmark_daily_return(py::object self);
py::object benchmark_holding_return(py::object self);
py::object book_dates(py::object self);
void book_yield_init(py::object self, py::object daily_weights, py::object benchmark_info, py::object daily_returns,
                     py::object special_asset_return, py::object leverage_ratio);
py::object get_bookyield_from_context(py::object daily_weights, py::object benchmark_info, py::object daily_returns,
                                      py::object special_asset_return, py::object leverage_ratio);
py::object portfolio_holding_return_no_leverage(py::object self);
py::object shifted_asset_weight(py::object self);
py::object shifted_asset_weight_no_leverage(py::object self);

// prepared_holdings.cpp
py::object prepare_virtual_holding(py::object daily_weights, py::object special_assets_return);

// virtual_holdings.cpp
py::tuple compute_by_asset_type(py::object indv_day_holdings, py::object asset_types, py::object daily_return_getter);

}  // namespace bookyield_module
