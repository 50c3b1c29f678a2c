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


// One row of a walk: its row number and its position on the date axis, held in the walk's
// order so that the walk reads neither position array through the row number.
template <class I>
struct Step {
    I row;
    I day;
};

// The rows with both positions set, in the order of one walk per stock: ordered by (stock,
// date) and, within one pair, by row number; `starts[s]` .. `starts[s + 1]` are stock s's.
template <class I>
struct Walk {
    std::vector<Step<I>> steps;
    std::vector<std::size_t> starts;
};

// Two stable counting sorts, by date, then by stock; rows that already come in the walk's
// order (the data client's exposure tables do) are taken as they stand.
template <class I>
Walk<I> stock_walk(std::span<const std::int64_t> date, std::span<const std::int64_t> stock, std::size_t n_dates,
                   std::size_t n_stocks) {
    Walk<I> walk;
    walk.starts.assign(n_stocks + 1, 0);
    bool ordered = true;
    std::size_t n = 0, last = 0;
    for (std::size_t i = 0; i < date.size(); ++i) {
        if (date[i] < 0 || stock[i] < 0) continue;
        ++walk.starts[static_cast<std::size_t>(stock[i]) + 1];
        if (n++ > 0) ordered = ordered && (stock[last] < stock[i] || (stock[last] == stock[i] && date[last] <= date[i]));
        last = i;
    }
    for (std::size_t s = 0; s < n_stocks; ++s) walk.starts[s + 1] += walk.starts[s];
    walk.steps.resize(n);
    const auto step = [&](std::size_t i) { return Step<I>{static_cast<I>(i), static_cast<I>(date[i])}; };
    if (ordered) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < date.size(); ++i)
            if (date[i] >= 0 && stock[i] >= 0) walk.steps[k++] = step(i);
        return walk;
    }
    std::vector<I> by_date(n);
    {
        std::vector<std::size_t> at(n_dates + 1, 0);
        for (std::size_t i = 0; i < date.size(); ++i)
            if (date[i] >= 0 && stock[i] >= 0) ++at[static_cast<std::size_t>(date[i]) + 1];
        for (std::size_t d = 0; d < n_dates; ++d) at[d + 1] += at[d];
        for (std::size_t i = 0; i < date.size(); ++i)
            if (date[i] >= 0 && stock[i] >= 0) by_date[at[static_cast<std::size_t>(date[i])]++] = static_cast<I>(i);
    }
    std::vector<std::size_t> at(walk.starts.begin(), walk.starts.end() - 1);
    for (I i : by_date) walk.steps[at[static_cast<std::size_t>(stock[i])]++] = step(i);
    return walk;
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

// Exposure rows copied at a time into the row-major buffer of a table whose columns lie along
// memory: about this many bytes.
constexpr std::size_t kChunkBytes = 64 * 1024;

// Asks for the cache line holding `p` ahead of its use (nothing where the compiler cannot).
inline void fetch_ahead(const double* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

// The walk's exposure rows as row-major rows of the factors. A table whose rows lie along
// memory is read in place; any other is copied a chunk of the walk's rows at a time into a
// small buffer, column by column, each column read in its own order while the same column's
// next chunk is fetched ahead.
template <class I>
class RowReader {
public:
    RowReader(const TableView& table, std::span<const Step<I>> steps)
        : table_(table), steps_(steps), in_place_(table.col_stride == 1 || table.cols <= 1) {
        if (in_place_) return;
        chunk_ = std::max<std::size_t>(1, kChunkBytes / (table.cols * sizeof(double)));
        buffer_.resize(std::min(chunk_, steps.size()) * table.cols);
    }

    // Row `i` of the walk; rows are asked for in the walk's order. A table without columns
    // has no values to point at.
    const double* row(std::size_t i) {
        if (table_.cols == 0) return nullptr;
        if (in_place_) return table_.data + static_cast<std::ptrdiff_t>(steps_[i].row) * table_.row_stride;
        if (i < first_ || i >= end_) fill(i);
        return buffer_.data() + (i - first_) * table_.cols;
    }

private:
    void fill(std::size_t i) {
        first_ = i;
        end_ = std::min(steps_.size(), i + chunk_);
        const std::size_t next_end = std::min(steps_.size(), end_ + chunk_);
        const std::size_t n = table_.cols;
        for (std::size_t k = 0; k < n; ++k) {
            const double* column = table_.data + static_cast<std::ptrdiff_t>(k) * table_.col_stride;
            double* to = buffer_.data() + k;
            for (std::size_t r = first_; r < end_; ++r, to += n)
                *to = column[static_cast<std::ptrdiff_t>(steps_[r].row) * table_.row_stride];
            for (std::size_t r = end_; r < next_end; r += kValuesPerLine)
                fetch_ahead(column + static_cast<std::ptrdiff_t>(steps_[r].row) * table_.row_stride);
        }
    }

    static constexpr std::size_t kValuesPerLine = 64 / sizeof(double);
    const TableView& table_;
    std::span<const Step<I>> steps_;
    bool in_place_;
    std::size_t chunk_ = 0, first_ = 0, end_ = 0;
    std::vector<double> buffer_;
};

// Per-date sums as `holding_exposure` describes them, through walks of index type I (wide
// enough for every row number and date position).
template <class I>
bool exposure_sums(const ExposureRows& rows, const HoldingRows& holding, const ExposureAxes& axes,
                   std::span<double> exposure, std::span<double> normalized, std::span<double> numerator,
                   std::span<const double> weight_sum) {
    const std::size_t n_factors = rows.values.cols;
    const std::size_t n_industries = axes.industries.size();
    const Walk<I> exp = stock_walk<I>(rows.date, rows.stock, axes.n_dates, axes.n_stocks);
    const Walk<I> hold = stock_walk<I>(holding.date, holding.stock, axes.n_dates, axes.n_stocks);
    RowReader<I> reader(rows.values, exp.steps);
    std::vector<double> carried(n_factors);
    std::vector<double> raw_industries(n_industries);

    // One pass per stock through its exposure and holding rows in date order; the sums of a
    // date take their terms stock by stock.
    for (std::size_t s = 0; s < axes.n_stocks; ++s) {
        std::size_t e = exp.starts[s], h = hold.starts[s];
        const std::size_t e_end = exp.starts[s + 1], h_end = hold.starts[s + 1];
        if (e == e_end && h == h_end) continue;
        std::fill(carried.begin(), carried.end(), kNaN);
        while (e < e_end || h < h_end) {
            const I day = h == h_end ? exp.steps[e].day
                          : e == e_end ? hold.steps[h].day
                                       : std::min(exp.steps[e].day, hold.steps[h].day);
            // The stock's exposure row of the day, if any: it updates the carried values.
            const double* raw = nullptr;
            const bool has_raw = e < e_end && exp.steps[e].day == day;
            if (has_raw) {
                raw = reader.row(e);
                ++e;
                if (e < e_end && exp.steps[e].day == day) return false;
                for (std::size_t k = 0; k < n_factors; ++k) carried[k] = raw[k] == raw[k] ? raw[k] : carried[k];
            }
            const std::size_t d = static_cast<std::size_t>(day);
            bool raw_read = false;  // the day's industry exposures, read once for its rows
            for (; h < h_end && hold.steps[h].day == day; ++h) {
                const std::size_t i = static_cast<std::size_t>(hold.steps[h].row);
                const double w = holding.weight[i];
                add_products(&exposure[d * n_factors], carried.data(), w, n_factors);
                add_products(&normalized[d * n_factors], carried.data(), w / weight_sum[d], n_factors);
                if (!has_raw) continue;
                if (!raw_read) {
                    for (std::size_t j = 0; j < n_industries; ++j)
                        raw_industries[j] = raw[static_cast<std::size_t>(axes.industries[j])];
                    raw_read = true;
                }
                add_products(&numerator[d * n_industries], raw_industries.data(), w * holding.ret[i], n_industries);
            }
        }
    }
    return true;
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

    std::vector<double> exposure(n_dates * n_factors, 0.0);
    std::vector<double> normalized(n_dates * n_factors, 0.0);
    std::vector<double> numerator(n_dates * n_industries, 0.0);
    constexpr std::size_t narrow = std::numeric_limits<std::uint32_t>::max();
    const bool fits_narrow = rows.date.size() <= narrow && holding.date.size() <= narrow && n_dates <= narrow;
    const bool unique = fits_narrow ? exposure_sums<std::uint32_t>(rows, holding, axes, exposure, normalized,
                                                                   numerator, weight_sum)
                                    : exposure_sums<std::uint64_t>(rows, holding, axes, exposure, normalized,
                                                                   numerator, weight_sum);
    if (!unique) return false;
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
