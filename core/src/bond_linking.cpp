/*
 * Sums rows of return terms by group or by date, weighted by one coefficient per date, and holds
 * the small helpers around that: scaling weights and averaging by group. Rows reach their group
 * and date through position codes, where a negative code means the row belongs nowhere. With a
 * RateSubtree, the exposure children of a row enter a sum only if rate_counts accepts that row's
 * own interest-rate and higher-order values; the other columns are not affected by it.
 */
#include "corvane/core/bond_linking.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace corvane::core::bond_linking {

namespace {
void check_rows(const TableView& terms, std::size_t n) {
    CORVANE_REQUIRE(n == terms.rows, "bond_linking: positions and term rows differ in length");
}

// Per column of a `cols`-wide row, 1 where it is an exposure child of `rate` (all 0 without).
std::vector<char> exposure_child_flags(const RateSubtree* rate, std::size_t cols) {
    std::vector<char> child(cols, 0);
    if (rate == nullptr) return child;
    // Checked once here because the callers then read these two columns row by row through
    // accesses that test no bounds.
    CORVANE_REQUIRE(rate->interest_rate < cols && rate->higher_order < cols,
                    "bond_linking: interest-rate column outside the row");
    for (std::size_t c : rate->exposure_children) {
        CORVANE_REQUIRE(c < cols, "bond_linking: exposure child column outside the row");
        child[c] = 1;
    }
    return child;
}

// Whether row r's exposure children are summed.
bool children_count(const TableView& terms, std::size_t r, const RateSubtree* rate) {
    // Without a subtree no column is flagged either, so true simply lets the whole row through.
    return rate == nullptr || rate_counts(terms.at(r, rate->interest_rate), terms.at(r, rate->higher_order));
}
}  // namespace

// A row is turned down when its rate is missing or when both values are exactly 0. A rate of 0
// beside a NaN higher order still counts, since NaN == 0.0 is false.
bool rate_counts(double interest_rate, double higher_order) {
    return !std::isnan(interest_rate) && !(interest_rate == 0.0 && higher_order == 0.0);
}

// Applies in place the rule the sums below apply while adding. With the rate in column 0, the
// higher order in column 1 and children 2 and 3, a row 0, 0, 5, 7 becomes 0, 0, 0, 0, while 0.1,
// 0, 5, 7 stays as it is.
void mask_uncounted_rate_terms(std::span<double> values, std::size_t cols, const RateSubtree& rate) {
    CORVANE_REQUIRE(cols == 0 ? values.empty() : values.size() % cols == 0,
                    "mask_uncounted_rate_terms: values are not whole rows");
    const std::vector<char> child = exposure_child_flags(&rate, cols);
    for (std::size_t at = 0; at < values.size(); at += cols) {
        double* row = values.data() + at;
        if (rate_counts(row[rate.interest_rate], row[rate.higher_order])) continue;
        for (std::size_t c = 0; c < cols; ++c)
            if (child[c]) row[c] = 0.0;
    }
}

// Each term is multiplied by its date's coefficient before it is added, so one pass links all
// groups. Missing terms are not skipped: a NaN in a counted column makes that group's total NaN,
// unlike in sum_by_date. A group without rows ends at 0.
void link_by_group(const TableView& terms, Codes groups, Codes date_positions,
                   std::span<const double> coefficients, std::size_t n_groups, std::span<double> out,
                   const RateSubtree* rate) {
    check_rows(terms, groups.size());
    check_rows(terms, date_positions.size());
    const std::size_t cols = terms.cols;
    CORVANE_REQUIRE(out.size() == n_groups * cols, "link_by_group: output size");
    const std::vector<char> child = exposure_child_flags(rate, cols);
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t r = 0; r < terms.rows; ++r) {
        const std::int64_t g = groups[r], d = date_positions[r];
        // Must come before the casts to size_t, where a negative code would turn into a huge index
        // and fail the range check instead of just dropping the row.
        if (g < 0 || d < 0) continue;
        CORVANE_REQUIRE_AS(std::out_of_range,
                           static_cast<std::size_t>(g) < n_groups && static_cast<std::size_t>(d) < coefficients.size(),
                           "link_by_group: position out of range");
        const double k = coefficients[static_cast<std::size_t>(d)];
        const bool counts = children_count(terms, r, rate);
        double* row = out.data() + static_cast<std::size_t>(g) * cols;
        for (std::size_t c = 0; c < cols; ++c)
            if (counts || !child[c]) row[c] += terms.at(r, c) * k;
    }
}

// Missing terms add nothing, so a date whose terms are all NaN gives 0, the same as a date without
// rows. The result is laid out as weighted_column_sums expects its day_sums.
void sum_by_date(const TableView& terms, Codes date_positions, std::size_t n_dates, std::span<double> out,
                 const RateSubtree* rate) {
    check_rows(terms, date_positions.size());
    const std::size_t cols = terms.cols;
    CORVANE_REQUIRE(out.size() == n_dates * cols, "sum_by_date: output size");
    const std::vector<char> child = exposure_child_flags(rate, cols);
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t r = 0; r < terms.rows; ++r) {
        const std::int64_t d = date_positions[r];
        if (d < 0) continue;
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(d) < n_dates, "sum_by_date: position out of range");
        const bool counts = children_count(terms, r, rate);
        double* row = out.data() + static_cast<std::size_t>(d) * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            const double v = terms.at(r, c);
            if (!std::isnan(v) && (counts || !child[c])) row[c] += v;
        }
    }
}

// Day sums 2 and 3 with coefficients 1.1 and 1.0 give 2.2 + 3.0 = 5.2. Where no term is missing,
// sum_by_date followed by this equals link_by_group with a single group, up to rounding. A NaN
// coefficient makes every column NaN.
void weighted_column_sums(std::span<const double> day_sums, std::size_t cols, std::span<const double> coefficients,
                          std::span<double> out) {
    CORVANE_REQUIRE(day_sums.size() == coefficients.size() * cols && out.size() == cols, "weighted_column_sums: sizes");
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t d = 0; d < coefficients.size(); ++d)
        for (std::size_t c = 0; c < cols; ++c) out[c] += coefficients[d] * day_sums[d * cols + c];
}

// Stops at the first row without a position and returns its index; the rows before it are already
// written and the rest of out is untouched. A return equal to the number of weights means that all
// rows were scaled.
std::size_t scale_by_date(std::span<const double> weights, Codes positions, std::span<const double> multipliers,
                          std::span<double> out) {
    CORVANE_REQUIRE(positions.size() == weights.size() && out.size() == weights.size(), "scale_by_date: sizes");
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const std::int64_t p = positions[i];
        if (p < 0) return i;
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(p) < multipliers.size(), "scale_by_date: position");
        out[i] = weights[i] * multipliers[static_cast<std::size_t>(p)];
    }
    return weights.size();
}

// Missing values count neither in the sum nor in the divisor: 2, NaN, 4 in one group average to 6
// / 2 = 3.
void group_means(std::span<const double> values, Codes groups, std::span<double> out) {
    CORVANE_REQUIRE(groups.size() == values.size(), "group_means: sizes");
    std::vector<double> sums(out.size(), 0.0);
    std::vector<std::size_t> counts(out.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::int64_t g = groups[i];
        if (g < 0 || std::isnan(values[i])) continue;
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(g) < out.size(), "group_means: group out of range");
        sums[static_cast<std::size_t>(g)] += values[i];
        ++counts[static_cast<std::size_t>(g)];
    }
    // A group that received no value gets NaN, which keeps it apart from a true mean of 0.
    for (std::size_t g = 0; g < out.size(); ++g)
        out[g] = counts[g] ? sums[g] / static_cast<double>(counts[g]) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace corvane::core::bond_linking
