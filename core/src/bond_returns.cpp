/*
 * Derives each bond's one-day returns from consecutive valuations, and lays such returns out
 * beside a table of return terms. holding_returns sorts row indices rather than the data, so its
 * results land at the input rows' own places. return_term_table then picks rows from the return
 * vectors and the terms by position, with a negative position standing for an absent row.
 */
#include "corvane/core/bond_returns.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace corvane::core::bond_returns {

namespace {
double zero_if_nan(double x) { return std::isnan(x) ? 0.0 : x; }
}  // namespace

void holding_returns(const Valuations& v, std::span<double> holding, std::span<double> clean,
                     std::span<double> principal) {
    const std::size_t n = v.bond.size();
    // Rows by bond, then by day (stable: equal days keep their row order).
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (v.bond[a] != v.bond[b]) return v.bond[a] < v.bond[b];
        return v.time[a] < v.time[b];
    });
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        // Rows with a negative bond code sort next to each other but are not one bond, so each is
        // treated as a first valuation.
        const bool has_previous = k > 0 && v.bond[i] >= 0 && v.bond[order[k - 1]] == v.bond[i];
        if (!has_previous) {
            holding[i] = 0.0;
            clean[i] = 0.0;
            principal[i] = kNaN;
            continue;
        }
        const std::size_t p = order[k - 1];
        // Repaid principal has left the price, so it is added back below: a dirty price falling
        // from 100 to 91 while principal falls from 100 to 90 returns (91 + 10 - 100) / 100 = 0.01
        // without a coupon.
        const double paid = v.residual_principal[p] - v.residual_principal[i];
        const double accrual = v.accrued_eod[i] - v.accrued_intraday[i];
        const double accrued_diff = v.accrued_eod[i] - v.accrued_eod[p];
        double interval = kNaN;
        if (!dates::is_missing(v.time[i]) && !dates::is_missing(v.time[p])) {
            constexpr std::int64_t kDay = 86'400'000'000'000;
            const std::int64_t diff = v.time[i] - v.time[p];
            interval = static_cast<double>(diff / kDay - (diff % kDay < 0 ? 1 : 0));  // floored, as Timedelta.days
        }
        double coupon = 0.0;
        // Accrued interest that did not grow is taken as a coupon payment. From 1.98 the day
        // before to 0.01 at end of day and 0 intraday, three days apart, the coupon is 1.98 + 2 x
        // 0.01 - 0 = 2.00. The negated test also lets a NaN difference in, which then ends as a
        // coupon of 0, as does a missing time.
        if (!(accrued_diff > 0.0))
            coupon = zero_if_nan(v.accrued_eod[p] + (interval - 1.0) * accrual - v.accrued_intraday[i]);
        const double base = v.dirty_price[p];
        principal[i] = paid;
        holding[i] = zero_if_nan((v.dirty_price[i] + paid + coupon - base) / base);
        // Divided by the previous dirty price, not the clean one, so that it shares a base with
        // the holding return and the two can be subtracted.
        clean[i] = zero_if_nan((v.clean_price[i] + paid - v.clean_price[p]) / base);
    }
}

void return_term_table(std::span<const double> holding, std::span<const double> clean, const TableView& terms,
                       std::span<const std::size_t> day_parts, const TermRows& rows, std::span<double> out) {
    const std::size_t n = rows.term_rows.size(), k = 4 + terms.cols;
    same_size(rows.holding_rows.size(), n, "return_term_table");
    same_size(rows.clean_rows.size(), n, "return_term_table");
    same_size(out.size(), n * k, "return_term_table");
    for (std::size_t p : day_parts) {
        CORVANE_REQUIRE_AS(std::out_of_range, p < terms.cols, "return_term_table: day part column ", p, " outside the ",
                           terms.cols, " term columns");
    }
    // Tests the upper bound only; negative rows pass and are turned into NaN below.
    auto checked = [](std::int64_t row, std::size_t size) {
        CORVANE_REQUIRE_AS(std::out_of_range, row < static_cast<std::int64_t>(size), "return_term_table: row ", row,
                           " out of range for ", size, " rows");
        return row;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t h = checked(rows.holding_rows[i], holding.size());
        const std::int64_t c = checked(rows.clean_rows[i], clean.size());
        const std::int64_t t = checked(rows.term_rows[i], terms.rows);
        double* row = out.data() + i * k;
        const double hr = h < 0 ? kNaN : holding[static_cast<std::size_t>(h)];
        const double cr = c < 0 ? kNaN : clean[static_cast<std::size_t>(c)];
        // NaN without a term row, but 0 for a term row whose day parts are all missing, so the
        // residual in row[3] is then the full clean return.
        double day_sum = kNaN;
        if (t >= 0) {
            day_sum = 0.0;
            for (std::size_t p : day_parts) {
                const double v = terms.at(static_cast<std::size_t>(t), p);
                if (!std::isnan(v)) day_sum += v;
            }
        }
        row[0] = hr;
        row[1] = cr;
        // With a holding return of 0.012, a clean return of 0.010 and day parts of 0.004 and NaN,
        // this column is 0.002 and the next 0.010 - 0.004 = 0.006.
        row[2] = hr - cr;
        row[3] = cr - day_sum;
        for (std::size_t j = 0; j < terms.cols; ++j) row[4 + j] = t < 0 ? kNaN : terms.at(static_cast<std::size_t>(t), j);
    }
}

}  // namespace corvane::core::bond_returns
