// Class frames of a holding: per (date, class) summed weight and weight-averaged return.
//
// A holding arrives as parallel arrays, one element per holding row: the row's date as a
// code (0 .. dates-1, or -1 for a row that belongs to no date), the row's class as a code
// (0 .. classes-1, or -1 for a row that counts in no class), its weight and its return
// (NaN where missing). The binding layer computes the codes from the table labels.
//
// Sums follow the table library's rules: a missing weight, or a missing product of weight
// and return, is skipped; a cell that no row reaches sums to 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/core/table.hpp"

namespace corvane::core {

using RowCodes = std::span<const std::int64_t>;

// Row-major dates x classes accumulators.
struct ClassGrid {
    std::size_t dates = 0;
    std::size_t classes = 0;
    std::vector<double> weight;        // sum of weights
    std::vector<double> weighted;      // sum of weight x return
    std::vector<std::uint32_t> rows;       // number of rows that reached the cell (`accumulate` only)
    std::vector<std::uint32_t> date_rows;  // number of rows that reached the date

    ClassGrid(std::size_t d, std::size_t c)
        : dates(d), classes(c), weight(d * c, 0.0), weighted(d * c, 0.0), rows(d * c, 0), date_rows(d, 0) {}
    std::size_t at(std::size_t d, std::size_t c) const { return d * classes + c; }
    // Dates that at least one row reached (in any class).
    std::vector<bool> dates_reached() const;
};

// The class's return from its sums: weighted / weight, or NaN where the class weight is 0
// (no defined return: nothing held, or longs and shorts that cancel) or missing.
double class_return(double weight, double weighted);

// The grid's sums seen on other rows: weight and weighted (rows x classes, row-major) get
// row i's cells from the grid's date dates[i], 0 where that position is -1.
void sums_on_dates(const ClassGrid& grid, Positions dates, std::span<double> weight, std::span<double> weighted);

// Class frames from the sums, gaps 0 (row-major, cell by cell): weights = weight with a
// missing weight 0, returns = class_return(weight, weighted) with a missing return 0 (a
// class weighing 0 on a date has return 0).
void weights_and_returns_or_zero(std::span<const double> weight, std::span<const double> weighted,
                                 std::span<double> weights, std::span<double> returns);

// Per row i and class (rows x classes, row-major), from the grid's date dates[i]: the summed
// weight (class_weights_on_dates) or the class return (class_returns_on_dates); NaN where the
// position is -1 or no row reached the cell.
void class_weights_on_dates(const ClassGrid& grid, Positions dates, std::span<double> out);
void class_returns_on_dates(const ClassGrid& grid, Positions dates, std::span<double> out);

// One pass over the rows: grid[date, class] += weight, weight x return.
void accumulate(RowCodes date_codes, RowCodes class_codes, std::span<const double> weight,
                std::span<const double> ret, ClassGrid& grid);

// Stock industry memberships: one row of a memberships table (industries as columns,
// values 1 where the stock belongs to the industry, 0 elsewhere, NaN where unknown) per
// holding row, picked by `membership_rows` (-1: the row has no membership of its own).
//
// Rows whose stock code is -1 (not a stock row) are skipped. Within each stock
// (`stock_codes`, rows taken in their order) a row without membership (-1, or a table row
// that is all NaN), and each NaN cell of a partly known row, takes the stock's last earlier
// value; a stock stays without membership until its first known row. The grid gets, per
// (date, industry), the sum of membership x weight and of membership x weight x return, and
// `date_rows` counts the stock rows of each date.
//
// Rows whose membership is a single non-zero value (the usual one-hot row) are summed by
// their industry code alone; only tables with partly known or multi-valued rows take the
// general per-cell path. Both give the same sums.
struct MembershipRows {
    RowCodes date_codes;
    RowCodes stock_codes;      // 0 .. stocks-1
    RowCodes membership_rows;  // row of the memberships table, or -1
    std::span<const double> weight;
    std::span<const double> ret;
    std::size_t stocks = 0;
};
void accumulate_memberships(const TableView& memberships, const MembershipRows& rows, ClassGrid& grid);

// First-appearance codes of integer keys: codes[i] is the rank, in order of first
// appearance, of keys[i] among the distinct keys; a negative key gets -1. Returns the number
// of distinct keys; `first_row[k]` receives the row where key k first appears.
std::size_t first_appearance_codes(std::span<const std::int64_t> keys, std::span<std::int64_t> codes,
                                   std::vector<std::size_t>& first_row);

}  // namespace corvane::core
