/*
 * Splits each convertible bond's one-day return into a part from the shares it converts into and a
 * part from the premium over them. `prices_in_force` first finds the conversion price of each bond
 * on the day and on the previous day; `convertible_terms` combines these with the bond and stock
 * closes. Bonds listed before the day are written first, then those listed on it, so results must
 * be matched to bonds through `out.order`. Unknown prices and closes travel through the arithmetic
 * as NaN.
 */
#include "corvane/core/convertible.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace corvane::core {

namespace {


void check_input_size(std::size_t expected, std::size_t got, const char* what) {
    CORVANE_REQUIRE(expected == got, "convertible_terms: size of ", what);
}

// Column position of bond i in a table, checked against the table's width.
std::size_t column(Positions cols, std::size_t i, const TableView& table) {
    // Unlike a row, a column may not be negative: each bond needs a place in both tables.
    const std::int64_t c = cols[i];
    CORVANE_REQUIRE_AS(std::out_of_range, c >= 0 && static_cast<std::size_t>(c) < table.cols,
                       "convertible_terms: column position");
    return static_cast<std::size_t>(c);
}

// The close of row `row` (NaN for a row the table lacks), checked against its height.
double close_at(const DayCloses& closes, std::int64_t row, std::size_t col) {
    if (row < 0) return kNaN;
    CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(row) < closes.table.rows,
                       "convertible_terms: row position");
    return closes.table.at(static_cast<std::size_t>(row), col);
}

}  // namespace

// Leaves NaN for a bond with no price effective by `day`. With rows effective on days 10 and 20 at
// prices 8 and 7, day 15 gives 8 and day 20 gives 7. Table order decides, not the effective day,
// so a bond's rows have to be in ascending order for the newest to win.
void prices_in_force(const ConversionPriceRows& rows, std::int64_t day, std::span<double> out) {
    check_input_size(rows.bond.size(), rows.effective.size(), "effective days");
    check_input_size(rows.bond.size(), rows.price.size(), "prices");
    for (double& k : out) k = kNaN;
    if (dates::is_missing(day)) return;
    // Rows come in table order; a later qualifying row of the same bond replaces an earlier one.
    for (std::size_t r = 0; r < rows.bond.size(); ++r) {
        const std::int64_t b = rows.bond[r];
        if (b < 0) continue;
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(b) < out.size(), "prices_in_force: bond position");
        const std::int64_t effective = rows.effective[r];
        if (!dates::is_missing(effective) && effective <= day) out[static_cast<std::size_t>(b)] = rows.price[r];
    }
}

void convertible_terms(const ConvertibleDay& day, const ConversionPriceRows& prices, ConvertibleTerms out) {
    const std::size_t n = day.par.size();
    check_input_size(n, day.listed.size(), "listing flags");
    check_input_size(n, day.bond_cols.size(), "bond columns");
    check_input_size(n, day.stock_cols.size(), "stock columns");
    check_input_size(n, out.order.size(), "order");
    check_input_size(n, out.holding.size(), "holding returns");
    check_input_size(n, out.premium.size(), "premium returns");
    check_input_size(n, out.underlying.size(), "underlying returns");

    std::vector<double> k_d(n), k_p(n);
    prices_in_force(prices, day.day, k_d);
    prices_in_force(prices, day.previous_day, k_p);

    // Next output slot. The two loops below split the bonds by their listing flag, so each bond is
    // written once and `at` ends at `n`.
    std::size_t at = 0;
    auto write = [&](std::size_t i, double holding, double premium, double underlying) {
        out.order[at] = static_cast<std::int64_t>(i);
        out.holding[at] = holding;
        out.premium[at] = premium;
        out.underlying[at] = underlying;
        ++at;
    };

    for (std::size_t i = 0; i < n; ++i) {  // listed before the day
        if (day.listed[i]) continue;
        const std::size_t bc = column(day.bond_cols, i, day.bonds.table);
        const std::size_t sc = column(day.stock_cols, i, day.stocks.table);
        const double c_p = close_at(day.bonds, day.bonds.row_p, bc), c_d = close_at(day.bonds, day.bonds.row_d, bc);
        const double s_p = close_at(day.stocks, day.stocks.row_p, sc), s_d = close_at(day.stocks, day.stocks.row_d, sc);
        // Shares received per bond: a par of 100 at a conversion price of 10 gives 10. It is taken
        // separately for both days, so a changed conversion price shows up in the result.
        const double r_d = day.par[i] / k_d[i], r_p = day.par[i] / k_p[i];
        // A missing close today is held at the previous one for the holding return alone, which
        // becomes 0; the premium return uses the raw close and is NaN.
        const double c_d_held = std::isnan(c_d) ? c_p : c_d;
        // With both closes known, premium and underlying add up to holding. For 10 shares per
        // bond, a bond going from 110 to 121 and a stock from 10 to 11, holding is 0.1, underlying
        // 10 / 110 and premium 1 / 110.
        write(i, c_d_held / c_p - 1.0, ((c_d - r_d * s_d) - (c_p - r_p * s_p)) / c_p, (s_d * r_d - s_p * r_p) / c_p);
    }
    for (std::size_t i = 0; i < n; ++i) {  // listed on the day, measured from par
        if (!day.listed[i]) continue;
        const std::size_t bc = column(day.bond_cols, i, day.bonds.table);
        const std::size_t sc = column(day.stock_cols, i, day.stocks.table);
        const double c_d = close_at(day.bonds, day.bonds.row_d, bc);
        const double s_d = close_at(day.stocks, day.stocks.row_d, sc);
        const double par = day.par[i], r_d = par / k_d[i];
        // Par takes the place of the previous close, and the parts again add up. With par 100, 5
        // shares, a bond close of 105 and a stock close of 19, holding is 0.05, premium 0.10 and
        // underlying -0.05.
        write(i, (c_d - par) / par, (c_d - r_d * s_d) / par, (r_d * s_d - par) / par);
    }
}

}  // namespace corvane::core
