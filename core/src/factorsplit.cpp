#include "corvane/core/factorsplit.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace corvane::core {

double sample_std(std::span<const double> x) {
    double origin = kNaN, sum = 0.0;
    std::size_t n = 0;
    for (double v : x) {
        if (std::isnan(v)) continue;
        if (n == 0) origin = v;
        sum += v - origin;
        ++n;
    }
    if (n < 2) return kNaN;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (double v : x) {
        if (std::isnan(v)) continue;
        const double dev = (v - origin) - mean;
        squares += dev * dev;
    }
    return std::sqrt(squares / static_cast<double>(n - 1));
}

double sample_cov(std::span<const double> a, std::span<const double> b) {
    double origin_a = kNaN, origin_b = kNaN, sum_a = 0.0, sum_b = 0.0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) continue;
        if (n == 0) origin_a = a[i], origin_b = b[i];
        sum_a += a[i] - origin_a;
        sum_b += b[i] - origin_b;
        ++n;
    }
    if (n < 2) return kNaN;
    const double mean_a = sum_a / static_cast<double>(n), mean_b = sum_b / static_cast<double>(n);
    double products = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) || std::isnan(b[i])) continue;
        products += ((a[i] - origin_a) - mean_a) * ((b[i] - origin_b) - mean_b);
    }
    return products / static_cast<double>(n - 1);
}

namespace {

// Column `col` of an exposure table seen on the dates with forward fill (see FactorSplitInputs).
void filled_column(const GridSource& src, std::int64_t col, std::span<double> out) {
    if (col < 0) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    const TableView& table = src.table;
    const double* base = table.data + static_cast<std::ptrdiff_t>(col) * table.col_stride;
    double last = 0.0;
    for (std::size_t t = 0; t < out.size(); ++t) {
        const std::int64_t r = src.rows[t];
        if (r >= 0) {
            const double v = base[static_cast<std::ptrdiff_t>(r) * table.row_stride];
            if (!std::isnan(v)) last = v;
        }
        out[t] = last;
    }
}

// Column `col` of the factor returns on the dates, 0.0 where a date, the factor or the value is missing.
void zero_filled_column(const GridSource& src, std::int64_t col, std::span<double> out) {
    if (col < 0) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    const TableView& table = src.table;
    const double* base = table.data + static_cast<std::ptrdiff_t>(col) * table.col_stride;
    for (std::size_t t = 0; t < out.size(); ++t) {
        const std::int64_t r = src.rows[t];
        const double v = r >= 0 ? base[static_cast<std::ptrdiff_t>(r) * table.row_stride] : 0.0;
        out[t] = std::isnan(v) ? 0.0 : v;
    }
}

// One side's figures of one term column: the risk contribution and, with coefficients, the linked sum.
struct SideFigures {
    std::span<const double> reference;
    double deviation;
    std::span<const double> coefficients;  // empty: not linked
    std::span<double> risk, linked;

    void take(std::size_t c, std::span<const double> column) const {
        risk[c] = deviation == 0.0 ? 0.0 : sample_cov(column, reference) / deviation;
        if (coefficients.empty()) return;
        double sum = 0.0;
        for (std::size_t t = 0; t < column.size(); ++t) sum += coefficients[t] * column[t];
        linked[c] = sum;
    }
};

}  // namespace

void factor_split(const FactorSplitInputs& in, const FactorSplitResults& out) {
    const std::size_t T = in.n_dates, F = in.n_factors, C = F + 2;
    for (auto column : {in.p_stock, in.b_stock, in.p_total, in.b_total, in.p_linking, in.b_linking})
        same_size(column.size(), T, "factor_split: a daily series");
    for (const GridSource* grid : {&in.p_exposure, &in.b_exposure, &in.factor_returns}) {
        same_size(grid->rows.size(), T, "factor_split: the dates of a table");
        same_size(grid->cols.size(), F, "factor_split: the factors of a table");
    }
    for (auto figures : {out.p_risk, out.b_risk, out.a_risk, out.p_linked, out.b_linked, out.a_linked})
        same_size(figures.size(), C, "factor_split: the term columns");

    // Daily columns of T values, reused from one term column to the next (the row sums start at 0.0).
    std::vector<double> buffer(11 * T);
    auto slot = [&](std::size_t i) { return std::span<double>(buffer.data() + i * T, T); };
    const std::span<double> a_stock = slot(0), a_total = slot(1), p_sum = slot(2), b_sum = slot(3), a_sum = slot(4);
    const std::span<double> xp = slot(5), xb = slot(6), f = slot(7), p = slot(8), b = slot(9), a = slot(10);
    active_values(in.p_stock, in.b_stock, a_stock);
    active_values(in.p_total, in.b_total, a_total);
    const SideFigures sides[3] = {
        {in.p_total, sample_std(in.p_total), in.p_linking, out.p_risk, out.p_linked},
        {in.b_stock, sample_std(in.b_total), in.b_linking, out.b_risk, out.b_linked},
        {a_stock, sample_std(a_total), {}, out.a_risk, out.a_linked},
    };

    // The factor cells, column by column; each row's sums are added up in factor order.
    for (std::size_t k = 0; k < F; ++k) {
        filled_column(in.p_exposure, in.p_exposure.cols[k], xp);
        filled_column(in.b_exposure, in.b_exposure.cols[k], xb);
        zero_filled_column(in.factor_returns, in.factor_returns.cols[k], f);
        for (std::size_t t = 0; t < T; ++t) {
            p[t] = xp[t] * f[t];
            b[t] = xb[t] * f[t];
            a[t] = (xp[t] - xb[t]) * f[t];
            if (!std::isnan(p[t])) p_sum[t] += p[t];
            if (!std::isnan(b[t])) b_sum[t] += b[t];
            if (!std::isnan(a[t])) a_sum[t] += a[t];
        }
        sides[0].take(k, p);
        sides[1].take(k, b);
        sides[2].take(k, a);
    }

    // "specific_return": the stock return less the row's factor cells.
    for (std::size_t t = 0; t < T; ++t) {
        p[t] = in.p_stock[t] - p_sum[t];
        b[t] = in.b_stock[t] - b_sum[t];
        a[t] = a_stock[t] - a_sum[t];
    }
    sides[0].take(F, p);
    sides[1].take(F, b);
    sides[2].take(F, a);

    // "other": the total return less the stock return.
    for (std::size_t t = 0; t < T; ++t) {
        p[t] = in.p_total[t] - in.p_stock[t];
        b[t] = in.b_total[t] - in.b_stock[t];
        a[t] = p[t] - b[t];
    }
    sides[0].take(F + 1, p);
    sides[1].take(F + 1, b);
    sides[2].take(F + 1, a);

    active_values(out.p_linked, out.b_linked, out.a_linked);
}

void active_values(std::span<const double> p, std::span<const double> b, std::span<double> out) {
    same_size(b.size(), p.size(), "active_values");
    same_size(out.size(), p.size(), "active_values");
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i] - b[i];
}

void filled_column_means(const GridSource& src, std::span<double> out) {
    same_size(out.size(), src.cols.size(), "filled_column_means");
    const std::size_t T = src.rows.size();
    std::vector<double> column(T);
    for (std::size_t j = 0; j < out.size(); ++j) {
        filled_column(src, src.cols[j], column);
        double sum = 0.0;
        for (double v : column) sum += v;
        out[j] = T == 0 ? kNaN : sum / static_cast<double>(T);
    }
}

bool any_missing(const TableView& table) {
    for (std::size_t r = 0; r < table.rows; ++r)
        for (std::size_t c = 0; c < table.cols; ++c)
            if (std::isnan(table.at(r, c))) return true;
    return false;
}

}  // namespace corvane::core
