// One trading day of the daily repricing over the bonds of a run: each bond's rows in the
// day's tables (as positions into shared columns), its remaining schedule, the day's treasury
// and valuation curves and the spot curve's move, and the day's term rows appended to the
// run's results. Bonds are numbered 0 .. n-1 by the caller (ascending = row order of the
// results); a row position of -1 means the bond has no row in that table on that day.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/core/interpolation.hpp"
#include "corvane/core/repricing.hpp"
#include "corvane/core/table.hpp"

namespace corvane::core::repricing {

// A bond's remaining schedule as the pricing reads it: payments in years from the previous
// day and their amounts (present: the bond has a schedule that day; regular: priced at its
// coupon frequency).
struct Schedule {
    std::span<const double> years, amounts;
    bool present = false;
    bool regular = false;
};

// Columns of the tables that one day's rows point into.
struct DayColumns {
    std::span<const double> current_maturity, current_clean;       // current valuation rows
    std::span<const double> ytm, maturity, dirty, clean, accrued;  // previous valuation rows
    std::span<const std::int64_t> curve;                            // previous valuation rows: curve code or -1
    std::array<std::span<const double>, kKeyRates> krd;             // exposure rows
    std::span<const double> convexity;                              // exposure rows
    std::span<const double> principal;                              // principal rows
    std::span<const double> frequency;                              // bond information rows
};

// One day's decomposition; the results of successive days accumulate in `rows` / `values`.
struct DayRun {
    const DayColumns* cols = nullptr;
    // Per bond: its row in the current valuations, previous valuations, previous exposures,
    // current principal payments (-1 where absent), and its schedule.
    std::vector<std::int64_t> current, previous, exposure, principal;
    std::vector<Schedule> schedules;
    // Bond information rows in table order: the bond number of each (-1: not a bond of the run).
    std::span<const std::int64_t> information;
    const LinearCurve* treasury_current = nullptr;
    const LinearCurve* treasury_previous = nullptr;
    std::vector<const LinearCurve*> curves;  // per curve code; null: no usable curve that day
    SpotMove move;
    std::int64_t date = 0;  // the day's label in `dates`

    // Results: the bond, the day and the kColumns values of each row (appended day after day), the
    // previous valuation rows of the day's bonds left unpriced for want of a curve, and the
    // number of bonds repriced (over all days).
    std::vector<std::int64_t> rows, dates;
    std::vector<double> values;
    std::vector<std::int64_t> without_curve;
    std::size_t repriced = 0;

    explicit DayRun(std::size_t n_bonds)
        : current(n_bonds, -1), previous(n_bonds, -1), exposure(n_bonds, -1), principal(n_bonds, -1),
          schedules(n_bonds) {}

    // Forgets the day's inputs and its unpriced bonds; keeps the results of the days before.
    void next_day();
};

// Prices the day's bonds and appends one row per bond that any of the day's tables names.
// Throws DivisionByZero for a frequency of 0 on a schedule of more than one payment.
void run_day(DayRun& d);

// out[bonds[k]] = rows[k] for each k whose bond is not -1: a day's rows of a table placed by
// bond (bonds[k]: the bond of rows[k]).
void place_rows(std::span<const std::int64_t> rows, std::span<const std::int64_t> bonds, std::span<std::int64_t> out);

// Rows grouped by a code: the rows of group g are rows[start[g] .. start[g + 1]), ascending.
struct Grouped {
    std::vector<std::int64_t> start, rows;
    std::span<const std::int64_t> of(std::size_t g) const {
        return {rows.data() + start[g], static_cast<std::size_t>(start[g + 1] - start[g])};
    }
};

// The rows i of `code` grouped by code[i] (0 .. n_groups-1; a row of code -1 is left out).
Grouped group_rows(std::span<const std::int64_t> code, std::size_t n_groups);

// Interpolators of a day's valuation curves: for each of the n_curves groups `first` ..
// first+n_curves-1 of `rows`, one curve through the (tenor, rate) of its rows, in out[k]
// (null for a curve of fewer than two rows). `store` keeps the interpolators; `out` points
// into it until its next use.
void build_curves(const Grouped& rows, std::size_t first, std::size_t n_curves, std::span<const double> tenor,
                  std::span<const double> rate, std::vector<LinearCurve>& store, std::vector<const LinearCurve*>& out);

// The spot curve's move between two days from `change` (current - previous rate per tenor):
// its value at each key tenor's position `key_position[k]` (a valid position into change)
// and the mean of its non-NaN values (NaN when there are none).
SpotMove spot_move(std::span<const double> change, std::span<const std::int64_t, kKeyRates> key_position);

// The same between two rows of a date-by-tenor table of spot rates: row `now` - row `before`.
SpotMove spot_move(const TableView& rates, std::size_t now, std::size_t before,
                   std::span<const std::int64_t, kKeyRates> key_position);

// The treasury curve of one row of a date-by-tenor table of rates (tenors: the columns').
// Throws std::invalid_argument for fewer than two tenors.
LinearCurve row_curve(std::span<const double> tenors, const TableView& rates, std::size_t row);

}  // namespace corvane::core::repricing
