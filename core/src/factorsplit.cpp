#include "corvane/core/factorsplit.hpp"
#include "corvane/core/errors.hpp"
#include "corvane/core/missing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

// Two doubles side by side in one vector register (SSE2 on x86-64, NEON on ARM), each lane
// computed exactly as a double alone: the sums below run over pairs of columns, each column's
// sum still one date after the other.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));

Pair load_pair(const double* at) {
    Pair v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

void store_pair(double* at, Pair v) { std::memcpy(at, &v, sizeof v); }

// Whether none of the n values is NaN or infinite: x - x is 0.0 for a finite x, NaN otherwise,
// and the differences are added in four pairs of sums side by side.
bool all_finite(const double* x, std::size_t n) {
    Pair s0 = {0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const Pair a = load_pair(x + i), b = load_pair(x + i + 2), c = load_pair(x + i + 4), d = load_pair(x + i + 6);
        s0 += a - a, s1 += b - b, s2 += c - c, s3 += d - d;
    }
    const Pair sum = (s0 + s1) + (s2 + s3);
    double total = sum[0] + sum[1];
    for (; i < n; ++i) total += x[i] - x[i];
    return !std::isnan(total);
}

// A table's rows on the date axis, one date after the other in date order, as
// FactorSplitInputs sees them: each row's cells in the table's own column order. An exposure
// table (`carry`) fills a missing cell, or a date without a row, with the column's last earlier
// value (0.0 before the first); the factor returns take 0.0 there. A row of finite numbers in a
// table whose rows lie in memory as rows is read where it stands (which rows are is found on
// the first walk over the dates, and remembered for the next ones); any other row is filled
// into one of kBlock + 1 buffers, taken in turn, so that a row handed out stays readable
// while the kBlock rows after it are (a block of dates, and the row before it).
class FilledRows {
public:
    FilledRows(const GridSource& src, bool carry)
        : table_(src.table), rows_(src.rows), carry_(carry), buffers_((kSlots + 1) * src.table.cols, 0.0),
          in_place_(src.table.col_stride == 1 ? src.rows.size() : 0, kUnknown) {
        restart();
    }

    // Back to the first date.
    void restart() { last_ = buffers_.data() + kSlots * table_.cols, turn_ = 0; }

    // The filled row of date t.
    const double* row(std::size_t t) {
        const std::size_t J = table_.cols;
        const std::int64_t r = rows_[t];
        if (r < 0) return carry_ ? last_ : buffers_.data() + kSlots * J;
        const double* cells = table_.data + r * table_.row_stride;
        if (!in_place_.empty()) {
            if (in_place_[t] == kUnknown) in_place_[t] = all_finite(cells, J) ? kYes : kNo;
            if (in_place_[t] == kYes) return last_ = cells;
        }
        double* out = buffers_.data() + turn_ * J;
        turn_ = (turn_ + 1) % kSlots;
        for (std::size_t j = 0; j < J; ++j) {
            const double v = cells[static_cast<std::ptrdiff_t>(j) * table_.col_stride];
            out[j] = !std::isnan(v) ? v : carry_ ? last_[j] : 0.0;
        }
        return last_ = out;
    }

private:
    enum : char { kUnknown, kYes, kNo };
    const TableView& table_;
    Positions rows_;
    bool carry_;
    static constexpr std::size_t kSlots = kBlock + 1;
    std::vector<double> buffers_;  // kSlots row buffers, then a row of zeros
    std::vector<char> in_place_;   // per date: whether its row is read in place (rows lying as rows)
    const double* last_ = nullptr; // the last filled row (the zeros before the first)
    std::size_t turn_ = 0;
};

// The three tables' rows, kept from one walk over the dates to the next.
struct TableRows {
    FilledRows p, b, f;
    explicit TableRows(const FactorSplitInputs& in) : p(in.p_exposure, true), b(in.b_exposure, true), f(in.factor_returns, false) {}
};

// Factors [k0, k0 + n) whose columns follow one another in each table: the factor k0 + i is
// column jp + i of the portfolio's exposure table, jb + i of the benchmark's and jf + i of the
// factor returns; -1 where the table has none of them.
struct FactorRun {
    std::size_t k0, n;
    std::int64_t jp, jb, jf;
};

std::vector<FactorRun> factor_runs(const FactorSplitInputs& in) {
    const Positions cols[3] = {in.p_exposure.cols, in.b_exposure.cols, in.factor_returns.cols};
    auto follows = [](Positions c, std::size_t k) { return c[k] < 0 ? c[k - 1] < 0 : c[k - 1] >= 0 && c[k] == c[k - 1] + 1; };
    std::vector<FactorRun> runs;
    for (std::size_t k = 0; k < in.n_factors; ++k) {
        if (k > 0 && follows(cols[0], k) && follows(cols[1], k) && follows(cols[2], k)) {
            ++runs.back().n;
            continue;
        }
        auto start = [k](Positions c) { return c[k] < 0 ? std::int64_t{-1} : c[k]; };
        runs.push_back({k, 1, start(cols[0]), start(cols[1]), start(cols[2])});
    }
    return runs;
}

// Per date (n dates, a row of `stride` cells each) the sum of its first F cells, added one
// after the other from 0.0, a missing cell adding nothing. Eight dates side by side; a sum that
// comes out missing is added again skipping the missing cells, which without one gives the same.
void row_sums(const double* cells, std::size_t n, std::size_t F, std::size_t stride, double* sums) {
    constexpr std::size_t W = 8;
    std::size_t i = 0;
    for (; i + W <= n; i += W) {
        double s[W] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        const double* x = cells + i * stride;
        for (std::size_t k = 0; k < F; ++k)
            for (std::size_t w = 0; w < W; ++w) s[w] += x[w * stride + k];
        for (std::size_t w = 0; w < W; ++w) sums[i + w] = s[w];
    }
    for (; i < n; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k < F; ++k) s += cells[i * stride + k];
        sums[i] = s;
    }
    for (i = 0; i < n; ++i) {
        if (!std::isnan(sums[i])) continue;
        double s = 0.0;
        for (std::size_t k = 0; k < F; ++k) s += std::isnan(cells[i * stride + k]) ? 0.0 : cells[i * stride + k];
        sums[i] = s;
    }
}

// One date's factor cells of the three sides on a run of n factors.
void factor_cells(const double* __restrict xp, const double* __restrict xb, const double* __restrict f, std::size_t n,
                  double* __restrict p, double* __restrict b, double* __restrict a) {
    for (std::size_t k = 0; k < n; ++k) {
        p[k] = xp[k] * f[k];
        b[k] = xb[k] * f[k];
        a[k] = (xp[k] - xb[k]) * f[k];
    }
}

// Adds n rows of J cells each to J sums, column by column one row after the other, eight
// columns side by side.
void add_rows(const double* const* rows, std::size_t n, std::size_t J, double* sums) {
    std::size_t j = 0;
    for (; j + 8 <= J; j += 8) {
        Pair s[4];
        for (std::size_t w = 0; w < 4; ++w) s[w] = load_pair(sums + j + 2 * w);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t w = 0; w < 4; ++w) s[w] += load_pair(rows[i] + j + 2 * w);
        for (std::size_t w = 0; w < 4; ++w) store_pair(sums + j + 2 * w, s[w]);
    }
    for (; j < J; ++j)
        for (std::size_t i = 0; i < n; ++i) sums[j] += rows[i][j];
}

// The three sides' daily term tables, a block of dates at a time: visit(t0, n, p, b, a) gets
// the cells of dates [t0, t0 + n), blocks in date order, date i's row of each side at i * C
// (the F factors, then "specific_return" and "other"). With `p_sums` and `b_sums`, each
// exposure table's filled rows are added to them, column by column in date order.
// `specific` holds the sides' "specific_return" columns (T values each: the portfolio's, the
// benchmark's, the active side's): the first walk over the dates (`known` false) writes them
// there, a later one reads them rather than adding the factor cells up again.
//
// A factor cell is exposure x factor return, the active one (portfolio's exposure - the
// benchmark's) x factor return; a row's factor cells add up in factor order, a missing one
// adding nothing.
template <class Visit>
void for_each_term_block(const FactorSplitInputs& in, TableRows& tables, std::span<const double> a_stock, double* p_sums,
                         double* b_sums, std::span<double> specific, bool known, Visit&& visit) {
    const std::size_t T = in.n_dates, F = in.n_factors, C = F + 2;
    const std::size_t Jp = in.p_exposure.table.cols, Jb = in.b_exposure.table.cols;
    tables.p.restart(), tables.b.restart(), tables.f.restart();
    const std::vector<FactorRun> runs = factor_runs(in);
    std::vector<double> tiles(3 * C * kBlock + F + 3 * kBlock, 0.0);
    double *P = tiles.data(), *B = P + C * kBlock, *A = B + C * kBlock;
    const double* zeros = A + C * kBlock;
    double *p_sum = A + C * kBlock + F, *b_sum = p_sum + kBlock, *a_sum = b_sum + kBlock;
    const double* xp_rows[kBlock];
    const double* xb_rows[kBlock];
    for (std::size_t t0 = 0; t0 < T; t0 += kBlock) {
        const std::size_t n = std::min(kBlock, T - t0);
        for (std::size_t i = 0; i < n; ++i) {
            const double *xp = tables.p.row(t0 + i), *xb = tables.b.row(t0 + i), *f = tables.f.row(t0 + i);
            xp_rows[i] = xp, xb_rows[i] = xb;
            for (const FactorRun& r : runs)
                factor_cells(r.jp >= 0 ? xp + r.jp : zeros, r.jb >= 0 ? xb + r.jb : zeros, r.jf >= 0 ? f + r.jf : zeros, r.n,
                             P + i * C + r.k0, B + i * C + r.k0, A + i * C + r.k0);
        }
        if (p_sums != nullptr) add_rows(xp_rows, n, Jp, p_sums), add_rows(xb_rows, n, Jb, b_sums);
        double *p_specific = specific.data() + t0, *b_specific = p_specific + T, *a_specific = b_specific + T;
        if (!known) {
            row_sums(P, n, F, C, p_sum);
            row_sums(B, n, F, C, b_sum);
            row_sums(A, n, F, C, a_sum);
            for (std::size_t i = 0; i < n; ++i) {
                p_specific[i] = in.p_stock[t0 + i] - p_sum[i];
                b_specific[i] = in.b_stock[t0 + i] - b_sum[i];
                a_specific[i] = a_stock[t0 + i] - a_sum[i];
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t t = t0 + i;
            double *p = P + i * C + F, *b = B + i * C + F, *a = A + i * C + F;
            p[0] = p_specific[i];
            b[0] = b_specific[i];
            a[0] = a_specific[i];
            p[1] = in.p_total[t] - in.p_stock[t];
            b[1] = in.b_total[t] - in.b_stock[t];
            a[1] = p[1] - b[1];
        }
        visit(t0, n, static_cast<const double*>(P), static_cast<const double*>(B), static_cast<const double*>(A));
    }
}

// The first sweep's sums of the term columns c and c + 1 over n dates (date i's row of each side
// at i * C): per side the values measured from the column's first one, and the linked sums of
// the portfolio and the benchmark (the dates' coefficients cp, cb).
void first_sums(std::size_t c, std::size_t n, std::size_t C, const double* const x[3], const double* first, const double* cp,
                const double* cb, double* shifted, double* p_linked, double* b_linked) {
    Pair s[3], o[3];
    for (std::size_t j = 0; j < 3; ++j) s[j] = load_pair(shifted + j * C + c), o[j] = load_pair(first + j * C + c);
    Pair lp = load_pair(p_linked + c), lb = load_pair(b_linked + c);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = i * C + c;
        const Pair xp = load_pair(x[0] + at), xb = load_pair(x[1] + at), xa = load_pair(x[2] + at);
        s[0] += xp - o[0];
        s[1] += xb - o[1];
        s[2] += xa - o[2];
        lp += cp[i] * xp;
        lb += cb[i] * xb;
    }
    for (std::size_t j = 0; j < 3; ++j) store_pair(shifted + j * C + c, s[j]);
    store_pair(p_linked + c, lp), store_pair(b_linked + c, lb);
}

// The same for one column c alone.
void first_sums_one(std::size_t c, std::size_t n, std::size_t C, const double* const x[3], const double* first,
                    const double* cp, const double* cb, double* shifted, double* p_linked, double* b_linked) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = i * C + c;
        for (std::size_t j = 0; j < 3; ++j) shifted[j * C + c] += x[j][at] - first[j * C + c];
        p_linked[c] += cp[i] * x[0][at];
        b_linked[c] += cb[i] * x[1][at];
    }
}

// The second sweep's sums of one side's term columns [c, c + 2W) over n dates: the products of
// the columns' deviations from their means with the reference's deviations r.
template <std::size_t W>
void product_sums(std::size_t c, std::size_t n, std::size_t C, const double* x, const double* first, const double* mean,
                  const double* r, double* products) {
    Pair s[W], o[W], m[W];
    for (std::size_t w = 0; w < W; ++w)
        s[w] = load_pair(products + c + 2 * w), o[w] = load_pair(first + c + 2 * w), m[w] = load_pair(mean + c + 2 * w);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t w = 0; w < W; ++w) s[w] += ((load_pair(x + i * C + c + 2 * w) - o[w]) - m[w]) * r[i];
    for (std::size_t w = 0; w < W; ++w) store_pair(products + c + 2 * w, s[w]);
}

// The same for one column c alone.
void product_sums_one(std::size_t c, std::size_t n, std::size_t C, const double* x, const double* first, const double* mean,
                      const double* r, double* products) {
    for (std::size_t i = 0; i < n; ++i) products[c] += ((x[i * C + c] - first[c]) - mean[c]) * r[i];
}

// sample_std of three series of one length, side by side where every value is finite: each
// series' sums run as sample_std runs them (measured from its first value), the three at once.
void sample_stds(const std::span<const double> (&x)[3], double (&out)[3]) {
    const std::size_t T = x[0].size();
    for (const auto& series : x) same_size(series.size(), T, "sample_stds: a series");
    if (T < 2 || !all_finite(x[0].data(), T) || !all_finite(x[1].data(), T) || !all_finite(x[2].data(), T)) {
        for (std::size_t s = 0; s < 3; ++s) out[s] = sample_std(x[s]);
        return;
    }
    const double origin[3] = {x[0][0], x[1][0], x[2][0]};
    double sum[3] = {0.0, 0.0, 0.0}, squares[3] = {0.0, 0.0, 0.0}, mean[3];
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t s = 0; s < 3; ++s) sum[s] += x[s][t] - origin[s];
    for (std::size_t s = 0; s < 3; ++s) mean[s] = sum[s] / static_cast<double>(T);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t s = 0; s < 3; ++s) {
            const double dev = (x[s][t] - origin[s]) - mean[s];
            squares[s] += dev * dev;
        }
    for (std::size_t s = 0; s < 3; ++s) out[s] = std::sqrt(squares[s] / static_cast<double>(T - 1));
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
// whole and handed to sample_cov. The columns of a block's rows are summed side by side.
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
    double deviation[3];
    sample_stds({in.p_total, in.b_total, a_total}, deviation);
    const std::span<double> risk[3] = {out.p_risk, out.b_risk, out.a_risk};

    // First sweep: per side and column, the first value and the sum measured from it; the linked sums.
    std::vector<double> first(3 * C), shifted(3 * C, 0.0), products(3 * C, 0.0), mean(3 * C);
    std::fill(out.p_linked.begin(), out.p_linked.end(), 0.0);
    std::fill(out.b_linked.begin(), out.b_linked.end(), 0.0);
    const std::size_t Jp = in.p_exposure.table.cols, Jb = in.b_exposure.table.cols;
    std::vector<double> p_sums(Jp, 0.0), b_sums(Jb, 0.0);
    std::vector<double> specific(3 * T);
    TableRows tables(in);
    for_each_term_block(in, tables, a_stock, p_sums.data(), b_sums.data(), specific, false,
                        [&](std::size_t t0, std::size_t n, const double* p, const double* b, const double* a) {
        const double* const x[3] = {p, b, a};
        if (t0 == 0)
            for (std::size_t j = 0; j < 3; ++j) std::copy(x[j], x[j] + C, first.begin() + static_cast<std::ptrdiff_t>(j * C));
        const double *cp = in.p_linking.data() + t0, *cb = in.b_linking.data() + t0;
        std::size_t c = 0;
        for (; c + 2 <= C; c += 2) first_sums(c, n, C, x, first.data(), cp, cb, shifted.data(), out.p_linked.data(), out.b_linked.data());
        if (c < C) first_sums_one(c, n, C, x, first.data(), cp, cb, shifted.data(), out.p_linked.data(), out.b_linked.data());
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
        for_each_term_block(in, tables, a_stock, nullptr, nullptr, specific, true,
                            [&](std::size_t t0, std::size_t n, const double* p, const double* b, const double* a) {
            const double* const x[3] = {p, b, a};
            for (std::size_t j = 0; j < 3; ++j) {
                const double *o = first.data() + j * C, *m = mean.data() + j * C, *r = centred.data() + j * T + t0;
                double* sums = products.data() + j * C;
                std::size_t c = 0;
                for (; c + 8 <= C; c += 8) product_sums<4>(c, n, C, x[j], o, m, r, sums);
                for (; c + 2 <= C; c += 2) product_sums<1>(c, n, C, x[j], o, m, r, sums);
                if (c < C) product_sums_one(c, n, C, x[j], o, m, r, sums);
            }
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
        for_each_term_block(in, tables, a_stock, nullptr, nullptr, specific, true,
                            [&](std::size_t t0, std::size_t n, const double* p, const double* b, const double* a) {
            const double* const x[3] = {p, b, a};
            for (std::size_t w = 0; w < whole.size(); ++w) {
                const double* column = x[whole[w] / C] + whole[w] % C;
                for (std::size_t i = 0; i < n; ++i) columns[w * T + t0 + i] = column[i * C];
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
