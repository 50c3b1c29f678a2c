#include "corvane/core/factorsplit.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace corvane::core {

namespace {
}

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

void daily_factor_terms(const FactorSplitInputs& in, const FactorSplitTerms& out) {
    const std::size_t F = in.n_factors, C = F + 2;
    for (std::size_t t = 0; t < in.n_dates; ++t) {
        const double* xp = &in.p_exposure[t * F];
        const double* xb = &in.b_exposure[t * F];
        const double* f = &in.factor_returns[t * F];
        double* p = &out.p[t * C];
        double* b = &out.b[t * C];
        double* a = &out.a[t * C];
        double sp = 0.0, sb = 0.0, sa = 0.0;
        for (std::size_t k = 0; k < F; ++k) {
            p[k] = xp[k] * f[k];
            b[k] = xb[k] * f[k];
            a[k] = (xp[k] - xb[k]) * f[k];
            if (!std::isnan(p[k])) sp += p[k];
            if (!std::isnan(b[k])) sb += b[k];
            if (!std::isnan(a[k])) sa += a[k];
        }
        const double p_other = in.p_total[t] - in.p_stock[t];
        const double b_other = in.b_total[t] - in.b_stock[t];
        p[F] = in.p_stock[t] - sp;
        b[F] = in.b_stock[t] - sb;
        a[F] = (in.p_stock[t] - in.b_stock[t]) - sa;
        p[F + 1] = p_other;
        b[F + 1] = b_other;
        a[F + 1] = p_other - b_other;
    }
}

void risk_contributions(const TableView& terms, std::span<const double> reference, std::span<const double> total,
                        std::span<double> out) {
    const double deviation = sample_std(total);
    std::vector<double> column(terms.rows);
    for (std::size_t c = 0; c < terms.cols; ++c) {
        if (deviation == 0.0) {
            out[c] = 0.0;
            continue;
        }
        for (std::size_t t = 0; t < terms.rows; ++t) column[t] = terms.at(t, c);
        out[c] = sample_cov(column, reference) / deviation;
    }
}

void active_values(std::span<const double> p, std::span<const double> b, std::span<double> out) {
    same_size(b.size(), p.size(), "active_values");
    same_size(out.size(), p.size(), "active_values");
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i] - b[i];
}

void linked_terms(const TableView& terms, std::span<const double> coefficients, std::span<double> out) {
    for (std::size_t c = 0; c < terms.cols; ++c) {
        double sum = 0.0;
        for (std::size_t t = 0; t < terms.rows; ++t) sum += coefficients[t] * terms.at(t, c);
        out[c] = sum;
    }
}

void column_means(const TableView& table, std::span<double> out) {
    for (std::size_t c = 0; c < table.cols; ++c) {
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t t = 0; t < table.rows; ++t) {
            const double v = table.at(t, c);
            if (std::isnan(v)) continue;
            sum += v;
            ++n;
        }
        out[c] = n == 0 ? kNaN : sum / static_cast<double>(n);
    }
}

bool any_missing(const TableView& table) {
    for (std::size_t r = 0; r < table.rows; ++r)
        for (std::size_t c = 0; c < table.cols; ++c)
            if (std::isnan(table.at(r, c))) return true;
    return false;
}

}  // namespace corvane::core
