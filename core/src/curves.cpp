/*
 * Turns long rows of date, tenor and rate into one curve per date, and reads rates for a panel of
 * bonds off such curves. `curve_layout` groups the rows by date and chooses the tenor columns, and
 * `curve_table` then fills a dates-by-tenors table from that layout, so both need the same tenors
 * in the same row order. `rates_on_curves` takes a table of curves, fits a `LinearCurve` per date
 * and evaluates it at each bond's term, stopping at the first date that lacks data or repeats a
 * bond.
 */
#include "corvane/core/curves.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "corvane/core/interpolation.hpp"

namespace corvane::core {

namespace {


// NaN counts as equal to NaN, so that missing tenors share one column.
bool same_tenor(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
// Ascending with NaN last.
bool tenor_before(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

}  // namespace

// Uniform means that each date lists the same tenors in the same row order as date 0; the columns
// then keep that order, sorted or not. Otherwise the columns are the sorted distinct tenors of the
// whole input, including rows without a date.
CurveLayout curve_layout(Codes date_codes, std::size_t n_dates, std::span<const double> tenors) {
    same_size(tenors.size(), date_codes.size(), "curve_layout");
    CurveLayout out;
    out.rows.resize(n_dates);
    for (std::size_t i = 0; i < date_codes.size(); ++i) {
        const std::int64_t d = date_codes[i];
        if (d < 0) continue;
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(d) < n_dates, "curve_layout: date code ", d,
                           " out of range for ", n_dates, " dates");
        out.rows[static_cast<std::size_t>(d)].push_back(i);
    }
    const auto& rows = out.rows;
    // A single date is uniform by itself, while no dates at all is not, which keeps `rows[0]`
    // below from being read when it does not exist.
    bool uniform = n_dates > 0;
    for (std::size_t d = 1; d < n_dates && uniform; ++d) {
        uniform = rows[d].size() == rows[0].size();
        for (std::size_t j = 0; uniform && j < rows[d].size(); ++j) uniform = same_tenor(tenors[rows[d][j]], tenors[rows[0][j]]);
    }
    out.uniform = uniform;
    if (uniform) {
        for (std::size_t r : rows[0]) out.tenors.push_back(tenors[r]);
        return out;
    }
    out.tenors.assign(tenors.begin(), tenors.end());
    std::sort(out.tenors.begin(), out.tenors.end(), tenor_before);
    out.tenors.erase(std::unique(out.tenors.begin(), out.tenors.end(), same_tenor), out.tenors.end());
    for (std::size_t d = 0; d < n_dates && !out.repeated; ++d) {
        std::vector<double> seen;
        for (std::size_t r : rows[d]) seen.push_back(tenors[r]);
        std::sort(seen.begin(), seen.end());
        out.repeated = std::adjacent_find(seen.begin(), seen.end()) != seen.end();
    }
    return out;
}

void curve_table(const CurveLayout& layout, std::span<const double> tenors, std::span<const double> rates,
                 std::span<double> out) {
    const std::size_t n_dates = layout.rows.size(), k = layout.tenors.size();
    same_size(rates.size(), tenors.size(), "curve_table");
    same_size(out.size(), n_dates * k, "curve_table");
    // Checked before anything is written, because the loops below index `rates` and the output row
    // without further tests.
    for (const auto& date_rows : layout.rows) {
        if (layout.uniform) same_size(date_rows.size(), k, "curve_table");
        for (std::size_t r : date_rows) {
            CORVANE_REQUIRE_AS(std::out_of_range, r < tenors.size(), "curve_table: row ", r, " out of range for ",
                               tenors.size(), " rows");
        }
    }
    const auto& columns = layout.tenors;
    std::fill(out.begin(), out.end(), kNaN);
    for (std::size_t d = 0; d < n_dates; ++d) {
        double* row = out.data() + d * k;
        const auto& date_rows = layout.rows[d];
        if (layout.uniform) {
            // Columns follow the row order here, so position is enough. Gaps are not filled on
            // this path: a NaN rate stays NaN.
            for (std::size_t j = 0; j < date_rows.size(); ++j) row[j] = rates[date_rows[j]];
            continue;
        }
        for (std::size_t r : date_rows) {
            // Must search with the same ordering the columns were sorted by, or the NaN column at
            // the end would not be found. The tenor is present because the columns were built from
            // these same tenors.
            const auto at = std::lower_bound(columns.begin(), columns.end(), tenors[r], tenor_before);
            row[at - columns.begin()] = rates[r];  // a repeated tenor keeps its last rate
        }
        // A tenor the date lacks takes the rate of the next shorter one. With columns 1 2 5 and
        // rates 2.0 at 1 and 3.0 at 5, the row becomes 2.0 2.0 3.0; columns before the date's
        // first known rate stay NaN.
        for (std::size_t j = 1; j < k; ++j)
            if (std::isnan(row[j])) row[j] = row[j - 1];
    }
}

// Writes rates bond by bond: the cell of bond b on date d is `b * n_dates + d`. Cells without a
// row keep what the caller put there, and `bond_used` is only ever set to 1, so the caller
// prepares both. When a gap or duplicate is returned, neither has been touched.
CurveRates rates_on_curves(const PanelOnCurves& p, std::span<double> out, std::span<std::uint8_t> bond_used) {
    const std::size_t n_rows = p.row_dates.size(), n_dates = p.n_dates, n_bonds = p.n_bonds;
    same_size(p.bonds.size(), n_rows, "rates_on_curves");
    same_size(p.curve_rows.size(), n_dates, "rates_on_curves");
    same_size(out.size(), n_bonds * n_dates, "rates_on_curves");
    same_size(bond_used.size(), n_bonds, "rates_on_curves");
    for (std::size_t i = 0; i < n_rows; ++i) {
        const std::int64_t d = p.row_dates[i], b = p.bonds[i];
        CORVANE_REQUIRE_AS(std::out_of_range, d < static_cast<std::int64_t>(n_dates) && b < static_cast<std::int64_t>(n_bonds),
                           "rates_on_curves: row ", i, " has date ", d, " and bond ", b, " of ", n_dates, " dates and ",
                           n_bonds, " bonds");
        // Only dated rows need a term, so `terms` may be shorter than the rows if the remaining
        // ones have no date.
        CORVANE_REQUIRE(d < 0 || i < p.terms.size(), "rates_on_curves: dated row ", i, " has no term (", p.terms.size(),
                        " terms)");
    }
    for (std::int64_t r : p.curve_rows) {
        CORVANE_REQUIRE_AS(std::out_of_range, r < static_cast<std::int64_t>(p.curve.rows), "rates_on_curves: curve row ", r,
                           " out of range for ", p.curve.rows, " rows");
    }

    const Positions rd = p.row_dates;
    const Codes bc = p.bonds;
    std::vector<std::size_t> rows_on(n_dates, 0);
    std::vector<std::uint8_t> seen(n_dates * n_bonds, 0);
    // The earliest date on which a bond occurs twice; `n_dates` means none, as the loop over dates
    // never reaches that value.
    std::size_t first_duplicate = n_dates;
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (rd[i] < 0) continue;
        const auto d = static_cast<std::size_t>(rd[i]);
        // Counted before the bond is tested: a dated row without a bond is enough for the date to
        // have a valuation.
        ++rows_on[d];
        if (bc[i] < 0) continue;
        std::uint8_t& cell = seen[d * n_bonds + static_cast<std::size_t>(bc[i])];
        if (cell) first_duplicate = std::min(first_duplicate, d);
        cell = 1;
    }
    std::vector<double> y(p.curve.cols);
    std::vector<LinearCurve> fitted;
    fitted.reserve(n_dates);
    // Dates are tested in order, so the earliest problem is the one reported. Within a date,
    // missing valuation rows come before a missing curve, and a repeated bond comes last.
    for (std::size_t d = 0; d < n_dates; ++d) {
        if (rows_on[d] == 0) return CurveRates{CurveGap::valuation, d};
        if (p.curve_rows[d] < 0) return CurveRates{CurveGap::curve, d};
        for (std::size_t j = 0; j < p.curve.cols; ++j) y[j] = p.curve.at(static_cast<std::size_t>(p.curve_rows[d]), j);
        fitted.emplace_back(p.tenors, y);
        if (first_duplicate == d) return CurveRates{CurveGap::none, d, true};
    }
    // Reached only when each date has a curve, so `fitted[d]` exists for each dated row, and no
    // cell is written twice.
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (rd[i] < 0 || bc[i] < 0) continue;
        const auto d = static_cast<std::size_t>(rd[i]), b = static_cast<std::size_t>(bc[i]);
        bond_used[b] = 1;
        out[b * n_dates + d] = fitted[d](p.terms[i]);
    }
    return CurveRates{};
}

}  // namespace corvane::core
