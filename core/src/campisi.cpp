#include "corvane/core/campisi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace corvane::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void same_size(std::size_t a, std::size_t b, const char* what) {
    if (a != b) throw std::invalid_argument(std::string(what) + ": arrays of different lengths");
}

// A grid cell of a source, NaN where a position is -1.
double cell(const GridSource& s, std::size_t i, std::size_t j) {
    const std::int64_t r = s.rows[i], c = s.cols[j];
    if (r < 0 || c < 0) return kNaN;
    return s.table.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c));
}

template <class Op>
void on_grid(const GridSource& a, const GridSource& b, std::span<double> out, Op op) {
    const std::size_t rows = a.rows.size(), cols = a.cols.size();
    same_size(rows, b.rows.size(), "grid rows");
    same_size(cols, b.cols.size(), "grid columns");
    same_size(rows * cols, out.size(), "grid output");
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) out[i * cols + j] = op(cell(a, i, j), cell(b, i, j));
}

}  // namespace

void valuation_changes(Codes bonds, const ValuationColumns& in, const ValuationChanges& out) {
    const std::size_t n = bonds.size();
    for (auto s : {in.ytm, in.accrued_interest, in.dirty_price, in.modified_duration}) same_size(n, s.size(), "valuation_changes");
    for (auto s : {out.accrued_interest_change, out.delta_ytm, out.previous_dirty_price, out.previous_modified_duration})
        same_size(n, s.size(), "valuation_changes");
    std::int64_t n_codes = 0;
    for (std::int64_t c : bonds) n_codes = std::max(n_codes, c + 1);
    std::vector<std::int64_t> last(static_cast<std::size_t>(n_codes), -1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t code = bonds[i];
        const std::int64_t prev = code < 0 ? -1 : last[static_cast<std::size_t>(code)];
        if (code >= 0) last[static_cast<std::size_t>(code)] = static_cast<std::int64_t>(i);
        if (prev < 0) {
            out.accrued_interest_change[i] = out.delta_ytm[i] = kNaN;
            out.previous_dirty_price[i] = out.previous_modified_duration[i] = kNaN;
            continue;
        }
        const auto p = static_cast<std::size_t>(prev);
        const double accrual = in.accrued_interest[i] - in.accrued_interest[p];
        // A fall of the accrued interest is a coupon date: the day accrued what it now holds.
        out.accrued_interest_change[i] = accrual < 0.0 ? in.accrued_interest[i] : accrual;
        out.delta_ytm[i] = in.ytm[i] - in.ytm[p];
        out.previous_dirty_price[i] = in.dirty_price[p];
        out.previous_modified_duration[i] = in.modified_duration[p];
    }
}

void static_returns(std::span<const double> ytm, Positions dates, std::span<const double> year_fraction,
                    std::span<double> out) {
    same_size(ytm.size(), dates.size(), "static_returns");
    same_size(ytm.size(), out.size(), "static_returns");
    for (std::size_t i = 0; i < ytm.size(); ++i) {
        const std::int64_t d = dates[i];
        out[i] = d < 0 ? kNaN : ytm[i] * year_fraction[static_cast<std::size_t>(d)];
    }
}

void coupon_returns(std::span<const double> accrual, std::span<const double> previous_dirty_price,
                    std::span<double> out) {
    same_size(accrual.size(), previous_dirty_price.size(), "coupon_returns");
    same_size(accrual.size(), out.size(), "coupon_returns");
    for (std::size_t i = 0; i < accrual.size(); ++i) {
        const double price = previous_dirty_price[i];
        // A zero or non-finite price is no price: the day has no coupon return.
        out[i] = (std::isfinite(price) && price != 0.0) ? accrual[i] / price : kNaN;
    }
}

GapFill fill_rating_gaps(const RatingRows& rows, std::span<const std::span<double>> fields) {
    const std::size_t n = rows.bonds.size();
    same_size(n, rows.date_ranks.size(), "fill_rating_gaps");
    same_size(n, rows.ratings.size(), "fill_rating_gaps");
    for (auto f : fields) same_size(n, f.size(), "fill_rating_gaps");

    GapFill out;
    out.missing_bond.assign(rows.n_bonds, 0);
    out.downgraded.assign(rows.n_bonds, 0);
    out.ratings.assign(rows.ratings.begin(), rows.ratings.end());

    for (std::size_t i = 0; i < n; ++i) {
        if (rows.c_code >= 0 && rows.ratings[i] == rows.c_code)
            for (auto f : fields) f[i] = 0.0;
        bool missing = false;
        for (auto f : fields) missing = missing || std::isnan(f[i]);
        if (missing) {
            out.any_missing = true;
            if (rows.bonds[i] >= 0) out.missing_bond[static_cast<std::size_t>(rows.bonds[i])] = 1;
        }
    }
    if (!out.any_missing) return out;

    // The rows of the bonds with a missing field, bond by bond and date by date.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
        if (rows.bonds[i] >= 0 && out.missing_bond[static_cast<std::size_t>(rows.bonds[i])]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (rows.bonds[a] != rows.bonds[b]) return rows.bonds[a] < rows.bonds[b];
        return rows.date_ranks[a] < rows.date_ranks[b];
    });

    auto score = [&](std::int64_t code) { return rows.scores[static_cast<std::size_t>(code)]; };
    for (std::size_t begin = 0; begin < order.size();) {
        std::size_t end = begin;
        while (end < order.size() && rows.bonds[order[end]] == rows.bonds[order[begin]]) ++end;
        // The first rating fills the rows before it; later gaps take the last rating.
        std::int64_t current = -1;
        for (std::size_t k = begin; k < end && current < 0; ++k) current = rows.ratings[order[k]];
        if (current >= 0) {
            const std::int64_t first_score = score(current);
            bool down = false;
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t i = order[k];
                if (rows.ratings[i] >= 0) current = rows.ratings[i];
                out.ratings[i] = current;
                down = down || score(current) < first_score;
            }
            out.downgraded[static_cast<std::size_t>(rows.bonds[order[begin]])] = down ? 1 : 0;
        }
        begin = end;
    }
    return out;
}

void zero_missing(std::span<const std::uint8_t> flags, std::span<double> values) {
    same_size(flags.size(), values.size(), "zero_missing");
    for (std::size_t i = 0; i < values.size(); ++i)
        if (flags[i] && std::isnan(values[i])) values[i] = 0.0;
}

bool scatter(Codes row_codes, Codes col_codes, std::span<const double> values, std::size_t cols,
             std::span<double> out) {
    same_size(row_codes.size(), col_codes.size(), "scatter");
    same_size(row_codes.size(), values.size(), "scatter");
    if (cols == 0) return true;
    const std::size_t rows = out.size() / cols;
    std::vector<std::uint8_t> seen(out.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t r = row_codes[i], c = col_codes[i];
        if (r < 0 || c < 0) continue;
        if (static_cast<std::size_t>(r) >= rows || static_cast<std::size_t>(c) >= cols)
            throw std::out_of_range("scatter: code out of range");
        const std::size_t at = static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c);
        if (seen[at]) return false;
        seen[at] = 1;
        out[at] = values[i];
    }
    return true;
}

void negated_product_or_zero(const GridSource& a, const GridSource& b, std::span<double> out) {
    on_grid(a, b, out, [](double x, double y) {
        const double p = x * y;
        return -(std::isnan(p) ? 0.0 : p);
    });
}

void difference(const GridSource& a, const GridSource& b, bool fill_zero, std::span<double> out) {
    on_grid(a, b, out, [fill_zero](double x, double y) {
        const double d = x - y;
        return (fill_zero && std::isnan(d)) ? 0.0 : d;
    });
}

void averaged_changes(const TableView& curve, std::span<double> out) {
    same_size(curve.rows, out.size(), "averaged_changes");
    for (std::size_t i = 0; i < curve.rows; ++i) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t j = 0; i > 0 && j < curve.cols; ++j) {
            const double d = curve.at(i, j) - curve.at(i - 1, j);
            if (!std::isnan(d)) {
                sum += d;
                ++count;
            }
        }
        out[i] = count == 0 ? kNaN : sum / static_cast<double>(count);
    }
}

void linked_sums(const TableView& terms, std::span<const double> k, std::span<double> out) {
    same_size(terms.rows, k.size(), "linked_sums");
    same_size(terms.cols, out.size(), "linked_sums");
    for (std::size_t j = 0; j < terms.cols; ++j) {
        double sum = 0.0;
        for (std::size_t t = 0; t < terms.rows; ++t) sum += terms.at(t, j) * k[t];
        out[j] = sum;
    }
}

void mean_products(const GridSource& a, const GridSource& b, std::span<double> out) {
    const std::size_t rows = a.rows.size(), cols = a.cols.size();
    same_size(rows, b.rows.size(), "mean_products");
    same_size(cols, b.cols.size(), "mean_products");
    same_size(cols, out.size(), "mean_products");
    for (std::size_t j = 0; j < cols; ++j) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t i = 0; i < rows; ++i) {
            const double p = cell(a, i, j) * cell(b, i, j);
            if (!std::isnan(p)) {
                sum += p;
                ++count;
            }
        }
        out[j] = count == 0 ? kNaN : sum / static_cast<double>(count);
    }
}

void residuals(std::span<const double> total, std::span<const double> income, std::span<const double> yield_curve,
               std::span<const double> spread, std::span<double> out) {
    for (auto s : {income, yield_curve, spread}) same_size(total.size(), s.size(), "residuals");
    same_size(total.size(), out.size(), "residuals");
    for (std::size_t i = 0; i < total.size(); ++i) out[i] = ((total[i] - income[i]) - yield_curve[i]) - spread[i];
}

std::int64_t CodeGrid::at(std::size_t i, std::size_t j) const {
    const std::int64_t r = rows[i], c = col_positions[j];
    if (r < 0 || c < 0) return -1;
    return codes[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)];
}

namespace {

// One date of one grouping: the label sums of the bonds' weights, spread and duration.
struct DateGroups {
    std::vector<double> weight_sum, spread_sum, duration_sum;
    std::vector<std::int64_t> touched;

    explicit DateGroups(std::size_t n) : weight_sum(n, 0.0), spread_sum(n, 0.0), duration_sum(n, 0.0) {}

    void run(std::span<const std::int64_t> group, std::span<const double> w, std::span<const double> s,
             std::span<const double> d, std::size_t date, const LabelTables& out, std::size_t n_labels) {
        touched.clear();
        for (std::size_t b = 0; b < group.size(); ++b) {
            const std::int64_t g = group[b];
            if (g < 0) continue;
            if (static_cast<std::size_t>(g) >= n_labels) throw std::out_of_range("label_sums: code out of range");
            touched.push_back(g);
            if (!std::isnan(w[b])) weight_sum[static_cast<std::size_t>(g)] += w[b];
        }
        for (std::size_t b = 0; b < group.size(); ++b) {
            const std::int64_t g = group[b];
            if (g < 0) continue;
            const auto gi = static_cast<std::size_t>(g);
            const double share = w[b] / weight_sum[gi];
            const double ps = share * s[b], pd = share * d[b];
            if (!std::isnan(ps)) spread_sum[gi] += ps;
            if (!std::isnan(pd)) duration_sum[gi] += pd;
        }
        for (std::int64_t g : touched) {
            const auto gi = static_cast<std::size_t>(g);
            const std::size_t at = date * n_labels + gi;
            out.weight[at] = weight_sum[gi];
            out.spread[at] = spread_sum[gi];
            out.duration[at] = duration_sum[gi];
            out.used[gi] = 1;
        }
        for (std::int64_t g : touched) {
            const auto gi = static_cast<std::size_t>(g);
            weight_sum[gi] = spread_sum[gi] = duration_sum[gi] = 0.0;
        }
    }
};

}  // namespace

void label_sums(const LabelInput& in, const LabelTables& ratings, const LabelTables& sectors) {
    same_size(in.sectors.size(), in.bonds, "label_sums");
    for (const LabelTables* t : {&ratings, &sectors}) {
        const std::size_t n = t == &ratings ? in.n_ratings : in.n_sectors;
        for (auto s : {t->weight, t->spread, t->duration}) {
            same_size(s.size(), in.dates * n, "label_sums");
            std::fill(s.begin(), s.end(), 0.0);
        }
        same_size(t->used.size(), n, "label_sums");
        std::fill(t->used.begin(), t->used.end(), std::uint8_t{0});
    }
    DateGroups by_rating(in.n_ratings), by_sector(in.n_sectors);
    std::vector<double> w(in.bonds), s(in.bonds), d(in.bonds);
    std::vector<std::int64_t> rating(in.bonds);
    for (std::size_t t = 0; t < in.dates; ++t) {
        for (std::size_t b = 0; b < in.bonds; ++b) {
            w[b] = cell(in.weights, t, b);
            s[b] = cell(in.spread, t, b);
            d[b] = cell(in.duration, t, b);
            rating[b] = in.ratings.at(t, b);
        }
        by_rating.run(rating, w, s, d, t, ratings, in.n_ratings);
        by_sector.run(in.sectors, w, s, d, t, sectors, in.n_sectors);
    }
}

}  // namespace corvane::core
