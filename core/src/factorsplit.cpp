#include "corvane/core/factorsplit.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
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

// Dates taken at a time: a block's term cells stay in the cache while they are summed.
constexpr std::size_t kBlock = 32;

// Whether every cell of a table is a finite number (no NaN, no infinity).
bool all_finite(const TableView& table) {
    // x - x is 0.0 for a finite x and NaN otherwise; four sums side by side, in memory order
    auto finite_run = [](const double* x, std::size_t n, std::ptrdiff_t step) {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const double* at = x + static_cast<std::ptrdiff_t>(i) * step;
            s0 += at[0] - at[0];
            s1 += at[step] - at[step];
            s2 += at[2 * step] - at[2 * step];
            s3 += at[3 * step] - at[3 * step];
        }
        for (; i < n; ++i) s0 += x[static_cast<std::ptrdiff_t>(i) * step] - x[static_cast<std::ptrdiff_t>(i) * step];
        return !std::isnan(s0 + s1 + s2 + s3);
    };
    const auto rows = static_cast<std::ptrdiff_t>(table.rows), cols = static_cast<std::ptrdiff_t>(table.cols);
    if ((table.col_stride == 1 && table.row_stride == cols) || (table.row_stride == 1 && table.col_stride == rows))
        return finite_run(table.data, table.rows * table.cols, 1);
    for (std::size_t c = 0; c < table.cols; ++c)
        if (!finite_run(table.data + static_cast<std::ptrdiff_t>(c) * table.col_stride, table.rows, table.row_stride))
            return false;
    return true;
}

// Columns `cols` of a table on the dates [t0, t0 + n) into `tile` (column j at j * kBlock),
// a column the table lacks as 0.0. With `last` (one value per column, carried from the block
// before), a missing cell or a date without a row takes the column's last earlier value (see
// FactorSplitInputs); without it, such cells are 0.0. The cells are read first, as they stand;
// in a `finite` table the only gaps are then the dates without a row, in any other table each
// column is filled where it has a gap. Returns whether the tile's cells are all finite numbers.
bool gather_tile(const GridSource& src, std::span<const std::int64_t> cols, bool finite, std::size_t t0,
                 std::size_t n, double* last, double* tile) {
    const TableView& table = src.table;
    const std::int64_t* rows = src.rows.data() + t0;
    const std::size_t J = cols.size();
    // a run: the block's dates on consecutive rows of the table
    bool run = n > 0 && rows[0] >= 0;
    for (std::size_t i = 1; run && i < n; ++i) run = rows[i] == rows[0] + static_cast<std::int64_t>(i);
    bool complete = true;
    for (std::size_t i = 0; i < n; ++i) complete = complete && rows[i] >= 0;
    bool in_order = true;  // cols[j] == j
    for (std::size_t j = 0; j < J; ++j) in_order = in_order && cols[j] == static_cast<std::int64_t>(j);
    const double absent = last != nullptr ? kNaN : 0.0;
    if (table.col_stride == 1) {
        // a row's cells lie together: read the block row by row
        for (std::size_t i = 0; i < n; ++i) {
            if (rows[i] < 0) {
                for (std::size_t j = 0; j < J; ++j) tile[j * kBlock + i] = absent;
                continue;
            }
            const double* row = table.data + rows[i] * table.row_stride;
            if (in_order)
                for (std::size_t j = 0; j < J; ++j) tile[j * kBlock + i] = row[j];
            else
                for (std::size_t j = 0; j < J; ++j) tile[j * kBlock + i] = cols[j] >= 0 ? row[cols[j]] : 0.0;
        }
    } else {
        for (std::size_t j = 0; j < J; ++j) {
            double* x = tile + j * kBlock;
            if (cols[j] < 0) {
                std::fill(x, x + n, 0.0);
                continue;
            }
            const double* base = table.data + cols[j] * table.col_stride;
            if (run) {
                const double* from = base + rows[0] * table.row_stride;
                for (std::size_t i = 0; i < n; ++i) x[i] = from[static_cast<std::ptrdiff_t>(i) * table.row_stride];
            } else {
                for (std::size_t i = 0; i < n; ++i) x[i] = rows[i] >= 0 ? base[rows[i] * table.row_stride] : absent;
            }
        }
    }
    if (finite) {
        // the only gaps are the dates without a row: they repeat the date before
        if (!complete && last != nullptr)
            for (std::size_t i = 0; i < n; ++i)
                if (rows[i] < 0)
                    for (std::size_t j = 0; j < J; ++j) tile[j * kBlock + i] = i > 0 ? tile[j * kBlock + i - 1] : last[j];
        if (last != nullptr && n > 0)
            for (std::size_t j = 0; j < J; ++j) last[j] = tile[j * kBlock + n - 1];
        return true;
    }
    bool all = true;
    for (std::size_t j = 0; j < J; ++j) {
        double* x = tile + j * kBlock;
        bool gap = false;
        for (std::size_t i = 0; i < n; ++i) gap |= x[i] != x[i];
        if (gap && last != nullptr) {
            double held = last[j];
            for (std::size_t i = 0; i < n; ++i) {
                held = std::isnan(x[i]) ? held : x[i];
                x[i] = held;
            }
        } else if (gap) {
            for (std::size_t i = 0; i < n; ++i) x[i] = std::isnan(x[i]) ? 0.0 : x[i];
        }
        if (last != nullptr && n > 0) last[j] = x[n - 1];
        for (std::size_t i = 0; i < n; ++i) all = all && std::isfinite(x[i]);
    }
    return all;
}

// The factor cells of one factor on n dates, and the row sums they add to (a missing cell adds
// nothing). With finite exposures and factor returns a cell is never missing (a product of
// finite numbers is a number), except an active cell whose exposure difference overflows.
void factor_cells(const double* __restrict xp, const double* __restrict xb, const double* __restrict f, std::size_t n,
                  bool finite, double* __restrict p, double* __restrict b, double* __restrict a,
                  double* __restrict p_sum, double* __restrict b_sum, double* __restrict a_sum) {
    if (finite) {
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = xp[i] * f[i];
            b[i] = xb[i] * f[i];
            a[i] = (xp[i] - xb[i]) * f[i];
            p_sum[i] += p[i];
            b_sum[i] += b[i];
            // a sum from +0.0 never is -0.0, so adding +0.0 for a missing cell is no change
            a_sum[i] += a[i] == a[i] ? a[i] : 0.0;
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = xp[i] * f[i];
        b[i] = xb[i] * f[i];
        a[i] = (xp[i] - xb[i]) * f[i];
        p_sum[i] += p[i] == p[i] ? p[i] : 0.0;
        b_sum[i] += b[i] == b[i] ? b[i] : 0.0;
        a_sum[i] += a[i] == a[i] ? a[i] : 0.0;
    }
}

// The three sides' daily term tables, a block of dates at a time: visit(t0, n, p, b, a, xp, xb)
// gets the cells of dates [t0, t0 + n), blocks in date order; term column c (the F factors,
// then "specific_return" and "other") of a side starts at c * kBlock, and so does column j of
// the forward-filled exposure tables xp and xb (each table's own columns).
struct Finite {
    bool p, b, f;  // the exposure tables and the factor returns hold finite numbers only
};

template <class Visit>
void for_each_term_block(const FactorSplitInputs& in, std::span<const double> a_stock, Finite whole, Visit&& visit) {
    const std::size_t T = in.n_dates, F = in.n_factors, C = F + 2;
    const std::size_t Jp = in.p_exposure.table.cols, Jb = in.b_exposure.table.cols;
    std::vector<std::int64_t> own(std::max(Jp, Jb));
    std::iota(own.begin(), own.end(), std::int64_t{0});
    std::vector<double> last(Jp + Jb, 0.0);
    std::vector<double> tiles((3 * C + Jp + Jb + F + 4) * kBlock, 0.0);
    double *P = tiles.data(), *B = P + C * kBlock, *A = B + C * kBlock;
    double *XP = A + C * kBlock, *XB = XP + Jp * kBlock, *FR = XB + Jb * kBlock;
    double *zero = FR + F * kBlock, *p_sum = zero + kBlock, *b_sum = p_sum + kBlock, *a_sum = b_sum + kBlock;
    for (std::size_t t0 = 0; t0 < T; t0 += kBlock) {
        const std::size_t n = std::min(kBlock, T - t0);
        const bool finite = gather_tile(in.p_exposure, {own.data(), Jp}, whole.p, t0, n, last.data(), XP) &
                            gather_tile(in.b_exposure, {own.data(), Jb}, whole.b, t0, n, last.data() + Jp, XB) &
                            gather_tile(in.factor_returns, in.factor_returns.cols, whole.f, t0, n, nullptr, FR);
        std::fill(p_sum, p_sum + 3 * kBlock, 0.0);
        for (std::size_t k = 0; k < F; ++k) {
            const std::int64_t jp = in.p_exposure.cols[k], jb = in.b_exposure.cols[k];
            factor_cells(jp >= 0 ? XP + jp * kBlock : zero, jb >= 0 ? XB + jb * kBlock : zero, FR + k * kBlock, n, finite,
                         P + k * kBlock, B + k * kBlock, A + k * kBlock, p_sum, b_sum, a_sum);
        }
        double *p = P + F * kBlock, *b = B + F * kBlock, *a = A + F * kBlock;
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = in.p_stock[t0 + i] - p_sum[i];
            b[i] = in.b_stock[t0 + i] - b_sum[i];
            a[i] = a_stock[t0 + i] - a_sum[i];
            p[kBlock + i] = in.p_total[t0 + i] - in.p_stock[t0 + i];
            b[kBlock + i] = in.b_total[t0 + i] - in.b_stock[t0 + i];
            a[kBlock + i] = p[kBlock + i] - b[kBlock + i];
        }
        visit(t0, n, static_cast<const double*>(P), static_cast<const double*>(B), static_cast<const double*>(A),
              static_cast<const double*>(XP), static_cast<const double*>(XB));
    }
}

// Adds each of J columns of a tile (n values each) to its sum, one date after the other, four
// columns side by side.
void add_columns(const double* tile, std::size_t J, std::size_t n, double* sum) {
    std::size_t j = 0;
    for (; j + 4 <= J; j += 4) {
        double s0 = sum[j], s1 = sum[j + 1], s2 = sum[j + 2], s3 = sum[j + 3];
        const double* x = tile + j * kBlock;
        for (std::size_t i = 0; i < n; ++i) {
            s0 += x[i];
            s1 += x[kBlock + i];
            s2 += x[2 * kBlock + i];
            s3 += x[3 * kBlock + i];
        }
        sum[j] = s0, sum[j + 1] = s1, sum[j + 2] = s2, sum[j + 3] = s3;
    }
    for (; j < J; ++j)
        for (std::size_t i = 0; i < n; ++i) sum[j] += tile[j * kBlock + i];
}

// The first sweep's sums of W term columns from column c on, W at a time so that their sums
// (each one date after the other) run side by side: per side the values measured from the
// column's first one, and the linked sums of the portfolio and the benchmark.
template <std::size_t W>
void first_sums(std::size_t c, std::size_t n, const double* const x[3], const double* cp, const double* cb,
                std::size_t C, const double* first, double* shifted, double* p_linked, double* b_linked) {
    double s[3][W], o[3][W], lp[W], lb[W];
    for (std::size_t w = 0; w < W; ++w) {
        for (std::size_t j = 0; j < 3; ++j) s[j][w] = shifted[j * C + c + w], o[j][w] = first[j * C + c + w];
        lp[w] = p_linked[c + w], lb[w] = b_linked[c + w];
    }
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t w = 0; w < W; ++w) {
            const std::size_t at = (c + w) * kBlock + i;
            for (std::size_t j = 0; j < 3; ++j) s[j][w] += x[j][at] - o[j][w];
            lp[w] += cp[i] * x[0][at];
            lb[w] += cb[i] * x[1][at];
        }
    }
    for (std::size_t w = 0; w < W; ++w) {
        for (std::size_t j = 0; j < 3; ++j) shifted[j * C + c + w] = s[j][w];
        p_linked[c + w] = lp[w], b_linked[c + w] = lb[w];
    }
}

// The second sweep's sums of W term columns from column c on: per side the products of the
// column's deviations from its mean with the reference's (`centred`, the block's dates).
template <std::size_t W>
void product_sums(std::size_t c, std::size_t n, const double* const x[3], const double* const centred[3],
                  std::size_t C, const double* first, const double* mean, double* products) {
    double s[3][W], o[3][W], m[3][W];
    for (std::size_t w = 0; w < W; ++w)
        for (std::size_t j = 0; j < 3; ++j)
            s[j][w] = products[j * C + c + w], o[j][w] = first[j * C + c + w], m[j][w] = mean[j * C + c + w];
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t w = 0; w < W; ++w)
            for (std::size_t j = 0; j < 3; ++j) s[j][w] += ((x[j][(c + w) * kBlock + i] - o[j][w]) - m[j][w]) * centred[j][i];
    for (std::size_t w = 0; w < W; ++w)
        for (std::size_t j = 0; j < 3; ++j) products[j * C + c + w] = s[j][w];
}

bool has_missing(std::span<const double> x) {
    return std::any_of(x.begin(), x.end(), [](double v) { return std::isnan(v); });
}

}  // namespace

// sample_cov(column, reference) of every term column without holding the columns: the first
// sweep sums each column's values measured from its first one (and the linked sums), the second
// the products of the deviations, with the same arithmetic in the same order as sample_cov.
// That takes every date, which holds for a column without a missing value against a reference
// without one (a missing value makes the first sweep's sum NaN); the other columns are built
// whole and handed to sample_cov.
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
    same_size(out.p_means.size(), in.p_exposure.table.cols, "factor_split: the portfolio's exposure columns");
    same_size(out.b_means.size(), in.b_exposure.table.cols, "factor_split: the benchmark's exposure columns");

    std::vector<double> a_stock(T), a_total(T);
    active_values(in.p_stock, in.b_stock, a_stock);
    active_values(in.p_total, in.b_total, a_total);
    const std::span<const double> reference[3] = {in.p_total, in.b_stock, a_stock};
    const Finite finite{all_finite(in.p_exposure.table), all_finite(in.b_exposure.table), all_finite(in.factor_returns.table)};
    const double deviation[3] = {sample_std(in.p_total), sample_std(in.b_total), sample_std(a_total)};
    const std::span<double> risk[3] = {out.p_risk, out.b_risk, out.a_risk};

    // First sweep: per side and column, the first value and the sum measured from it; the linked sums.
    std::vector<double> first(3 * C), shifted(3 * C, 0.0), products(3 * C, 0.0), mean(3 * C);
    std::fill(out.p_linked.begin(), out.p_linked.end(), 0.0);
    std::fill(out.b_linked.begin(), out.b_linked.end(), 0.0);
    const std::size_t Jp = in.p_exposure.table.cols, Jb = in.b_exposure.table.cols;
    std::vector<double> p_sums(Jp, 0.0), b_sums(Jb, 0.0);
    for_each_term_block(in, a_stock, finite, [&](std::size_t t0, std::size_t n, const double* p, const double* b, const double* a,
                                         const double* xp, const double* xb) {
        add_columns(xp, Jp, n, p_sums.data());
        add_columns(xb, Jb, n, b_sums.data());
        const double* const x[3] = {p, b, a};
        if (t0 == 0)
            for (std::size_t j = 0; j < 3; ++j)
                for (std::size_t c = 0; c < C; ++c) first[j * C + c] = x[j][c * kBlock];
        const double *cp = in.p_linking.data() + t0, *cb = in.b_linking.data() + t0;
        std::size_t c = 0;
        for (; c + 2 <= C; c += 2) first_sums<2>(c, n, x, cp, cb, C, first.data(), shifted.data(), out.p_linked.data(), out.b_linked.data());
        if (c < C) first_sums<1>(c, n, x, cp, cb, C, first.data(), shifted.data(), out.p_linked.data(), out.b_linked.data());
    });
    active_values(out.p_linked, out.b_linked, out.a_linked);
    for (std::size_t j = 0; j < Jp; ++j) out.p_means[j] = T == 0 ? kNaN : p_sums[j] / static_cast<double>(T);
    for (std::size_t j = 0; j < Jb; ++j) out.b_means[j] = T == 0 ? kNaN : b_sums[j] / static_cast<double>(T);

    // Which columns the second sweep serves; the reference's deviations from its mean.
    std::vector<char> swept(3 * C, 0);
    std::vector<double> centred(3 * T, 0.0);
    bool any_swept = false, any_whole = false;
    for (std::size_t s = 0; s < 3; ++s) {
        if (deviation[s] == 0.0) {
            std::fill(risk[s].begin(), risk[s].end(), 0.0);
            continue;
        }
        const bool clean = T >= 2 && !has_missing(reference[s]);
        if (clean) {
            const double origin = reference[s][0];
            double sum = 0.0;
            for (double v : reference[s]) sum += v - origin;
            const double m = sum / static_cast<double>(T);
            for (std::size_t t = 0; t < T; ++t) centred[s * T + t] = (reference[s][t] - origin) - m;
        }
        for (std::size_t c = 0; c < C; ++c) {
            swept[s * C + c] = clean && !std::isnan(shifted[s * C + c]);
            mean[s * C + c] = shifted[s * C + c] / static_cast<double>(T);
            any_swept = any_swept || swept[s * C + c];
            any_whole = any_whole || !swept[s * C + c];
        }
    }

    if (any_swept) {
        for_each_term_block(in, a_stock, finite, [&](std::size_t t0, std::size_t n, const double* p, const double* b, const double* a, const double*,
                                             const double*) {
            const double* const x[3] = {p, b, a};
            const double* const r[3] = {centred.data() + t0, centred.data() + T + t0, centred.data() + 2 * T + t0};
            std::size_t c = 0;
            for (; c + 2 <= C; c += 2) product_sums<2>(c, n, x, r, C, first.data(), mean.data(), products.data());
            if (c < C) product_sums<1>(c, n, x, r, C, first.data(), mean.data(), products.data());
        });
        const double count = static_cast<double>(T);
        for (std::size_t s = 0; s < 3; ++s)
            for (std::size_t c = 0; c < C; ++c)
                if (swept[s * C + c]) risk[s][c] = products[s * C + c] / (count - 1.0) / deviation[s];
    }

    if (any_whole) {
        // The other columns, built whole (a missing value, a single date): sample_cov as it is.
        std::vector<std::size_t> whole;
        for (std::size_t s = 0; s < 3; ++s)
            for (std::size_t c = 0; c < C; ++c)
                if (deviation[s] != 0.0 && !swept[s * C + c]) whole.push_back(s * C + c);
        std::vector<double> columns(whole.size() * T);
        for_each_term_block(in, a_stock, finite, [&](std::size_t t0, std::size_t n, const double* p, const double* b, const double* a, const double*,
                                             const double*) {
            const double* const x[3] = {p, b, a};
            for (std::size_t w = 0; w < whole.size(); ++w) {
                const double* column = x[whole[w] / C] + (whole[w] % C) * kBlock;
                std::copy(column, column + n, columns.begin() + static_cast<std::ptrdiff_t>(w * T + t0));
            }
        });
        for (std::size_t w = 0; w < whole.size(); ++w) {
            const std::size_t s = whole[w] / C;
            risk[s][whole[w] % C] = sample_cov({columns.data() + w * T, T}, reference[s]) / deviation[s];
        }
    }
}

void active_values(std::span<const double> p, std::span<const double> b, std::span<double> out) {
    same_size(b.size(), p.size(), "active_values");
    same_size(out.size(), p.size(), "active_values");
    for (std::size_t i = 0; i < p.size(); ++i) out[i] = p[i] - b[i];
}

bool any_missing(const TableView& table) {
    for (std::size_t r = 0; r < table.rows; ++r)
        for (std::size_t c = 0; c < table.cols; ++c)
            if (std::isnan(table.at(r, c))) return true;
    return false;
}

}  // namespace corvane::core
