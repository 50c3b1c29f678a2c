/*
 * Reprices bonds day by day and appends the resulting figures to a DayRun. For each bond code the
 * run holds its row number in several tables, -1 where it has none. run_day reprices the bonds
 * listed in information, gathers the other inputs by row number, and passes both to day_terms for
 * one output row per bond. The remaining functions prepare inputs: row numbers by bond, rows by
 * group, curves and rate moves.
 */
#include "corvane/core/day_repricing.hpp"
#include "corvane/core/missing.hpp"

#include "corvane/core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace corvane::core::repricing {

namespace {

// A negative row reads as NaN, so an absent row becomes a missing value instead of an index out of
// range.
double at(std::span<const double> column, std::int64_t row) {
    return row < 0 ? kNaN : column[static_cast<std::size_t>(row)];
}
}  // namespace

// Clears what belongs to one day. The results (rows, dates, values, repriced) keep growing across
// days; information, date and move are left as they stand, for the caller to set.
void DayRun::next_day() {
    std::fill(current.begin(), current.end(), -1);
    std::fill(previous.begin(), previous.end(), -1);
    std::fill(exposure.begin(), exposure.end(), -1);
    std::fill(principal.begin(), principal.end(), -1);
    std::fill(schedules.begin(), schedules.end(), Schedule{});
    curves.clear();
    without_curve.clear();
}

void run_day(DayRun& d) {
    const DayColumns& c = *d.cols;
    const std::size_t n = d.current.size();
    same_size(n, d.previous.size(), "run_day");
    same_size(n, d.exposure.size(), "run_day");
    same_size(n, d.principal.size(), "run_day");
    same_size(n, d.schedules.size(), "run_day");
    // information lines up with the frequency column entry by entry, while the arrays above are
    // indexed by bond code.
    same_size(d.information.size(), c.frequency.size(), "run_day");
    // A bond that is not repriced keeps NaN in both and can still get an output row below.
    std::vector<double> carry(n, kNaN), change(n, kNaN);
    for (std::size_t k = 0; k < d.information.size(); ++k) {
        const std::int64_t code = d.information[k];
        if (code < 0) continue;
        CORVANE_REQUIRE(static_cast<std::size_t>(code) < n, "run_day: bond ", code, " out of range");
        const auto b = static_cast<std::size_t>(code);
        if (d.current[b] < 0 || d.previous[b] < 0 || d.exposure[b] < 0) continue;
        const Schedule& s = d.schedules[b];
        if (!s.present) continue;
        const auto p = static_cast<std::size_t>(d.previous[b]);
        const std::int64_t curve = c.curve[p];
        // The curve number comes from the bond's previous row. A negative number, one past the
        // list, or a null entry all mean no curve; the bond's previous row number, not its code,
        // is then recorded.
        const LinearCurve* own =
            curve < 0 || static_cast<std::size_t>(curve) >= d.curves.size() ? nullptr : d.curves[static_cast<std::size_t>(curve)];
        if (own == nullptr) {
            d.without_curve.push_back(d.previous[b]);
            continue;
        }
        Bond bond;
        bond.years = s.years;
        bond.amounts = s.amounts;
        bond.has_frequency = s.regular;
        bond.frequency = s.regular ? c.frequency[k] : 0.0;
        bond.ytm = c.ytm[p];
        bond.previous_maturity = c.maturity[p];
        bond.current_maturity = c.current_maturity[static_cast<std::size_t>(d.current[b])];
        bond.dirty_price = c.dirty[p];
        bond.curve = own;
        const Prices prices = reprice(bond, *d.treasury_current, *d.treasury_previous);
        // Stored by bond code, so a code listed twice keeps its last prices, though repriced
        // counts both.
        carry[b] = prices.carry;
        change[b] = prices.change;
        ++d.repriced;
    }
    // The values of each bond's row, gathered first: a tight loop keeps many of these reads,
    // one column apart each, in flight at once.
    constexpr std::size_t kFields = 5 + kKeyRates + 1;
    std::vector<double> gathered(n * kFields);
    for (std::size_t b = 0; b < n; ++b) {
        double* g = gathered.data() + b * kFields;
        g[0] = at(c.dirty, d.previous[b]);
        g[1] = at(c.accrued, d.previous[b]);
        g[2] = at(c.clean, d.previous[b]);
        g[3] = at(c.current_clean, d.current[b]);
        g[4] = at(c.principal, d.principal[b]);
        // Without an exposure row these slots stay 0.0, and the loop below does not read them, as
        // it makes the same test.
        if (d.exposure[b] >= 0) {
            for (std::size_t k = 0; k < kKeyRates; ++k) g[5 + k] = at(c.krd[k], d.exposure[b]);
            g[5 + kKeyRates] = at(c.convexity, d.exposure[b]);
        }
    }
    std::array<double, kColumns> out{};
    for (std::size_t b = 0; b < n; ++b) {
        // A bond with no row in any of the four tables gives no output row.
        if (d.current[b] < 0 && d.previous[b] < 0 && d.exposure[b] < 0 && d.principal[b] < 0) continue;
        const double* g = gathered.data() + b * kFields;
        Row row;
        row.dirty = g[0];
        row.accrued = g[1];
        row.previous_clean = g[2];
        row.current_clean = g[3];
        row.principal = g[4];
        row.carry_dirty = carry[b];
        row.change_dirty = change[b];
        if (d.exposure[b] >= 0) {
            // Points into gathered, so the row can be used only while that buffer lives.
            row.key_rate_durations = g + 5;
            row.convexity = g[5 + kKeyRates];
        }
        day_terms(row, d.move, out);
        d.rows.push_back(static_cast<std::int64_t>(b));
        d.dates.push_back(d.date);
        // Each bond adds kColumns values for its one entry in rows and dates; the three must grow
        // together.
        d.values.insert(d.values.end(), out.begin(), out.end());
    }
}

// Turns a list of rows with their bonds into row numbers by bond: rows {7, 9} with bonds {2, 0}
// set out[2] to 7 and out[0] to 9. Other entries are left untouched, so out must be filled with -1
// beforehand; for a repeated bond the last row wins.
void place_rows(std::span<const std::int64_t> rows, std::span<const std::int64_t> bonds, std::span<std::int64_t> out) {
    same_size(rows.size(), bonds.size(), "place_rows");
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (bonds[k] < 0) continue;
        CORVANE_REQUIRE(static_cast<std::size_t>(bonds[k]) < out.size(), "place_rows: bond ", bonds[k], " out of range");
        out[static_cast<std::size_t>(bonds[k])] = rows[k];
    }
}

// A counting sort that keeps row order within a group and drops negative codes. Codes {1, -1, 0,
// 1} in two groups give start {0, 1, 3} and rows {2, 0, 3}.
Grouped group_rows(std::span<const std::int64_t> code, std::size_t n_groups) {
    Grouped g;
    g.start.assign(n_groups + 1, 0);
    for (std::int64_t c : code) {
        if (c < 0) continue;
        CORVANE_REQUIRE(static_cast<std::size_t>(c) < n_groups, "group_rows: code ", c, " out of range");
        ++g.start[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t k = 0; k < n_groups; ++k) g.start[k + 1] += g.start[k];
    g.rows.resize(static_cast<std::size_t>(g.start[n_groups]));
    // Write positions are a copy, because start must keep the group bounds.
    std::vector<std::int64_t> next(g.start.begin(), g.start.end() - 1);
    for (std::size_t i = 0; i < code.size(); ++i)
        if (code[i] >= 0) g.rows[static_cast<std::size_t>(next[static_cast<std::size_t>(code[i])]++)] = static_cast<std::int64_t>(i);
    return g;
}

void build_curves(const Grouped& rows, std::size_t first, std::size_t n_curves, std::span<const double> tenor,
                  std::span<const double> rate, std::vector<LinearCurve>& store, std::vector<const LinearCurve*>& out) {
    // The curves of the day before are overwritten in place, their storage kept; none moves
    // once pointed at (at most n_curves, room made first).
    store.reserve(n_curves);
    out.assign(n_curves, nullptr);
    std::vector<double> x, y;
    std::size_t made = 0;
    for (std::size_t c = 0; c < n_curves; ++c) {
        const std::span<const std::int64_t> group = rows.of(first + c);
        // A curve needs two points; with fewer its entry stays null, which run_day takes as no
        // curve.
        if (group.size() < 2) continue;
        x.clear();
        y.clear();
        for (std::int64_t r : group) {
            x.push_back(tenor[static_cast<std::size_t>(r)]);
            y.push_back(rate[static_cast<std::size_t>(r)]);
        }
        if (made < store.size()) {
            store[made].assign(x, y);
        } else {
            store.emplace_back(x, y);
        }
        // Curves are packed in store by made, not by c. A later call overwrites them, so pointers
        // from an earlier call then see the new day's curves.
        out[c] = &store[made++];
    }
}

SpotMove spot_move(std::span<const double> change, std::span<const std::int64_t, kKeyRates> key_position) {
    SpotMove move;
    for (std::size_t k = 0; k < kKeyRates; ++k) move.at_key[k] = change[static_cast<std::size_t>(key_position[k])];
    double total = 0.0;
    std::size_t count = 0;
    for (double v : change)
        if (!std::isnan(v)) {
            total += v;
            ++count;
        }
    // The mean runs over the values present: {0.1, NaN, 0.3} gives 0.2, and no value at all gives
    // NaN. at_key keeps a NaN as it is.
    move.mean = count ? total / static_cast<double>(count) : kNaN;
    return move;
}

SpotMove spot_move(const TableView& rates, std::size_t now, std::size_t before,
                   std::span<const std::int64_t, kKeyRates> key_position) {
    std::vector<double> change(rates.cols);
    // A NaN on either day makes the change NaN, which leaves that column out of the mean.
    for (std::size_t j = 0; j < rates.cols; ++j) change[j] = rates.at(now, j) - rates.at(before, j);
    return spot_move(change, key_position);
}

LinearCurve row_curve(std::span<const double> tenors, const TableView& rates, std::size_t row) {
    std::vector<double> y(rates.cols);
    for (std::size_t j = 0; j < rates.cols; ++j) y[j] = rates.at(row, j);
    return LinearCurve(tenors, y);
}

}  // namespace corvane::core::repricing
