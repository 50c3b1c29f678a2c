#include "corvane/core/exposure.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace corvane::core {

namespace {


// Row numbers of the rows with both positions set, ordered by (stock, date) and, within one
// pair, by row number: two stable counting sorts, by date, then by stock.
std::vector<std::size_t> by_stock_then_date(std::span<const std::int64_t> date, std::span<const std::int64_t> stock,
                                            std::size_t n_dates, std::size_t n_stocks) {
    std::vector<std::size_t> rows;
    rows.reserve(date.size());
    for (std::size_t i = 0; i < date.size(); ++i)
        if (date[i] >= 0 && stock[i] >= 0) rows.push_back(i);

    auto stable_sort_by = [&rows](std::span<const std::int64_t> key, std::size_t n_keys) {
        std::vector<std::size_t> start(n_keys + 1, 0);
        for (std::size_t r : rows) ++start[static_cast<std::size_t>(key[r]) + 1];
        for (std::size_t k = 0; k < n_keys; ++k) start[k + 1] += start[k];
        std::vector<std::size_t> sorted(rows.size());
        for (std::size_t r : rows) sorted[start[static_cast<std::size_t>(key[r])]++] = r;
        rows.swap(sorted);
    };
    stable_sort_by(date, n_dates);
    stable_sort_by(stock, n_stocks);
    return rows;
}

// Adds the products that are numbers: a missing product (a missing exposure or weight) adds
// nothing, as a sum that skips missing values. The sums start at +0.0 and never become -0.0,
// so adding 0.0 in place of a skipped product changes no bit; written without a branch, the
// loop runs on vector registers.
inline void add_products(double* sums, const double* x, double factor, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
        const double p = x[k] * factor;
        sums[k] += p == p ? p : 0.0;
    }
}

}  // namespace

bool holding_exposure(const ExposureRows& rows, const HoldingRows& holding, const ExposureAxes& axes,
                      const ExposureResult& out) {
    const std::size_t n_dates = axes.n_dates;
    const std::size_t n_factors = rows.values.cols;
    const std::size_t n_industries = axes.industries.size();

    // Dates that carry a row of either table, and each date's weight sum (missing skipped).
    std::vector<std::uint8_t> present(n_dates, 0);
    std::vector<double> weight_sum(n_dates, 0.0);
    for (std::int64_t d : rows.date)
        if (d >= 0) present[static_cast<std::size_t>(d)] = 1;
    for (std::size_t i = 0; i < holding.date.size(); ++i) {
        const std::int64_t d = holding.date[i];
        if (d < 0) continue;
        present[static_cast<std::size_t>(d)] = 1;
        if (!std::isnan(holding.weight[i])) weight_sum[static_cast<std::size_t>(d)] += holding.weight[i];
    }

    const std::vector<std::size_t> exp_order = by_stock_then_date(rows.date, rows.stock, n_dates, axes.n_stocks);
    const std::vector<std::size_t> hold_order =
        by_stock_then_date(holding.date, holding.stock, n_dates, axes.n_stocks);

    std::vector<double> exposure(n_dates * n_factors, 0.0);
    std::vector<double> normalized(n_dates * n_factors, 0.0);
    std::vector<double> numerator(n_dates * n_industries, 0.0);
    std::vector<double> carried(n_factors);
    std::vector<double> raw_industries(n_industries);

    // One pass per stock through its exposure and holding rows in date order.
    std::size_t e = 0, h = 0;
    const auto exp_stock = [&](std::size_t i) { return rows.stock[exp_order[i]]; };
    const auto exp_date = [&](std::size_t i) { return rows.date[exp_order[i]]; };
    const auto hold_stock = [&](std::size_t i) { return holding.stock[hold_order[i]]; };
    const auto hold_date = [&](std::size_t i) { return holding.date[hold_order[i]]; };
    while (e < exp_order.size() || h < hold_order.size()) {
        const bool take_exp = h == hold_order.size() ||
                              (e < exp_order.size() && exp_stock(e) <= hold_stock(h));
        const std::int64_t stock = take_exp ? exp_stock(e) : hold_stock(h);
        std::fill(carried.begin(), carried.end(), kNaN);
        while ((e < exp_order.size() && exp_stock(e) == stock) || (h < hold_order.size() && hold_stock(h) == stock)) {
            const bool exp_here = e < exp_order.size() && exp_stock(e) == stock;
            const bool hold_here = h < hold_order.size() && hold_stock(h) == stock;
            const std::int64_t day = !hold_here ? exp_date(e)
                                     : !exp_here ? hold_date(h)
                                                 : std::min(exp_date(e), hold_date(h));
            // The stock's exposure row of the day, if any: it updates the carried values.
            std::ptrdiff_t raw = -1;
            if (exp_here && exp_date(e) == day) {
                raw = static_cast<std::ptrdiff_t>(exp_order[e]);
                ++e;
                if (e < exp_order.size() && exp_stock(e) == stock && exp_date(e) == day) return false;
                for (std::size_t k = 0; k < n_factors; ++k) {
                    const double x = rows.values.at(static_cast<std::size_t>(raw), k);
                    carried[k] = x == x ? x : carried[k];
                }
            }
            const std::size_t d = static_cast<std::size_t>(day);
            bool raw_read = false;  // the day's industry exposures, read once for its rows
            for (; h < hold_order.size() && hold_stock(h) == stock && hold_date(h) == day; ++h) {
                const std::size_t i = hold_order[h];
                const double w = holding.weight[i];
                add_products(&exposure[d * n_factors], carried.data(), w, n_factors);
                add_products(&normalized[d * n_factors], carried.data(), w / weight_sum[d], n_factors);
                if (raw < 0) continue;
                if (!raw_read) {
                    for (std::size_t j = 0; j < n_industries; ++j)
                        raw_industries[j] =
                            rows.values.at(static_cast<std::size_t>(raw), static_cast<std::size_t>(axes.industries[j]));
                    raw_read = true;
                }
                add_products(&numerator[d * n_industries], raw_industries.data(), w * holding.ret[i], n_industries);
            }
        }
    }

    // Dates without rows take the latest earlier date's sums (none before the first row).
    for (std::size_t d = 0; d < n_dates; ++d) {
        if (present[d]) continue;
        for (std::size_t k = 0; k < n_factors; ++k) {
            exposure[d * n_factors + k] = d == 0 ? kNaN : exposure[(d - 1) * n_factors + k];
            normalized[d * n_factors + k] = d == 0 ? kNaN : normalized[(d - 1) * n_factors + k];
        }
    }

    for (std::size_t t = 0; t < axes.targets.size(); ++t) {
        const std::int64_t day = axes.targets[t];
        for (std::size_t k = 0; k < n_factors; ++k) {
            out.exposure[t * n_factors + k] = day < 0 ? kNaN : exposure[static_cast<std::size_t>(day) * n_factors + k];
            out.normalized[t * n_factors + k] =
                day < 0 ? kNaN : normalized[static_cast<std::size_t>(day) * n_factors + k];
        }
        for (std::size_t j = 0; j < n_industries; ++j) {
            double q = 0.0;
            if (day >= 0 && present[static_cast<std::size_t>(day)]) {
                const std::size_t d = static_cast<std::size_t>(day);
                const double weight = exposure[d * n_factors + static_cast<std::size_t>(axes.industries[j])];
                // Weights that cancel to 0 give the industry no return, as an empty one.
                if (weight != 0.0) q = numerator[d * n_industries + j] / weight;
                if (std::isnan(q)) q = 0.0;
            }
            out.industry_returns[t * n_industries + j] = q;
        }
    }
    return true;
}

void select_columns(std::span<const double> block, std::size_t width, Positions columns, std::span<double> out) {
    const std::size_t n = columns.size();
    const std::size_t rows = width == 0 ? 0 : block.size() / width;
    CORVANE_REQUIRE(out.size() == rows * n, "select_columns: the output does not fit the selection");
    for (std::int64_t c : columns)
        CORVANE_REQUIRE(c >= 0 && static_cast<std::size_t>(c) < width, "select_columns: no such column");
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < n; ++j) out[r * n + j] = block[r * width + static_cast<std::size_t>(columns[j])];
}

void round_half_even(std::span<double> values, int digits) {
    const double scale = std::pow(10.0, digits);
    for (double& v : values) v = std::nearbyint(v * scale) / scale;
}

}  // namespace corvane::core
