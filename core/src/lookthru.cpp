/*
 * Adds up weights by date and by stock. One function sums the weights of a single id per date; the
 * class collects entries of date, label and value, both from holdings multiplied through a table
 * of index weights and from rows held directly, and merges them at the end. The add methods can be
 * called in either order and repeatedly, since they append to the same entries, and finish reads
 * these without clearing them.
 */
#include "corvane/core/lookthru.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace corvane::core {

std::size_t weights_of_id(Codes id_codes, std::int64_t id, Codes date_codes, std::span<const double> weights,
                          std::span<double> by_date) {
    same_size(id_codes.size(), date_codes.size(), "weights_of_id");
    same_size(id_codes.size(), weights.size(), "weights_of_id");
    std::fill(by_date.begin(), by_date.end(), std::numeric_limits<double>::quiet_NaN());
    std::size_t rows = 0;
    for (std::size_t i = 0; i < id_codes.size(); ++i) {
        if (id_codes[i] != id) continue;
        // Counted before the date is looked at, so the returned count includes rows with a missing
        // date or a NaN weight.
        ++rows;
        const std::int64_t d = date_codes[i];
        if (d < 0) continue;
        CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(d) < by_date.size(),
                           "weights_of_id: date code out of range");
        double& sum = by_date[static_cast<std::size_t>(d)];
        // NaN marks a date without a weight so far, and the first weight replaces it. Weights NaN,
        // 0.2 and 0.3 give 0.5, while NaN alone stays NaN.
        if (std::isnan(sum)) {
            sum = weights[i];
        } else if (!std::isnan(weights[i])) {
            sum += weights[i];
        }
    }
    return rows;
}

void StockWeightSums::add_lookthrough(std::span<const double> holding, Positions index_rows,
                                      const TableView& index_weights, Codes stock_labels) {
    same_size(holding.size(), index_rows.size(), "add_lookthrough");
    same_size(stock_labels.size(), index_weights.cols, "add_lookthrough");
    // Two passes: count the products, then store them without regrowing the entries.
    for (const bool store : {false, true}) {
        std::size_t count = 0;
        for (std::size_t d = 0; d < holding.size(); ++d) {
            const std::int64_t row = index_rows[d];
            // A date without an index row or with a NaN holding contributes nothing.
            if (row < 0 || std::isnan(holding[d])) continue;
            CORVANE_REQUIRE_AS(std::out_of_range, static_cast<std::size_t>(row) < index_weights.rows,
                               "add_lookthrough: row out of range");
            for (std::size_t c = 0; c < index_weights.cols; ++c) {
                const double v = holding[d] * index_weights.at(static_cast<std::size_t>(row), c);
                if (std::isnan(v)) continue;
                if (store) {
                    // The label is stored unchecked; a negative one makes finish throw, whereas
                    // add_direct drops such rows.
                    entries_.push_back({static_cast<std::int64_t>(d), stock_labels[c], v});
                } else {
                    ++count;
                }
            }
        }
        // Runs after the counting pass and adds to the present size, as earlier calls may have
        // left entries.
        if (!store) entries_.reserve(entries_.size() + count);
    }
}

bool StockWeightSums::add_direct(Codes date_codes, Codes id_codes, Positions stock_labels, Codes type_codes,
                                 std::span<const std::uint8_t> keep_type, std::span<const double> weights) {
    same_size(date_codes.size(), weights.size(), "add_direct");
    same_size(id_codes.size(), weights.size(), "add_direct");
    same_size(type_codes.size(), weights.size(), "add_direct");
    bool any = false;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const std::int64_t t = type_codes[i], id = id_codes[i];
        if (t < 0 || static_cast<std::size_t>(t) >= keep_type.size() || !keep_type[static_cast<std::size_t>(t)]) continue;
        // Set before the date and id are checked, so true means that a row of a kept type exists,
        // even if none of them could be stored.
        any = true;
        if (date_codes[i] < 0 || id < 0 || static_cast<std::size_t>(id) >= stock_labels.size()) continue;
        const std::int64_t label = stock_labels[static_cast<std::size_t>(id)];
        // A NaN weight is stored too: it adds nothing to the sum, but its date and stock still
        // appear in the result.
        if (label >= 0) entries_.push_back({date_codes[i], label, weights[i]});
    }
    return any;
}

// Merges entries with the same date and rank and returns them sorted by date, then by rank. Labels
// that share a rank fall into one sum.
StockWeightSums::Sums StockWeightSums::finish(std::span<const std::int64_t> label_rank) const {
    const auto labels = static_cast<std::int64_t>(label_rank.size());
    std::int64_t dates = 0;
    for (const Entry& e : entries_) {
        CORVANE_REQUIRE_AS(std::out_of_range, e.label >= 0 && e.label < labels && e.date >= 0,
                           "StockWeightSums: code out of range");
        dates = std::max(dates, e.date + 1);
    }
    // Date and rank are packed into one number that sorts by date first. With 4 labels, date 2 and
    // rank 3 give 11, and emit gets them back as 11 / 4 = 2 and 11 % 4 = 3. This needs ranks from
    // 0 to labels - 1.
    auto key_of = [&](const Entry& e) { return e.date * labels + label_rank[static_cast<std::size_t>(e.label)]; };

    // Each pair's values are added in the order they came in, on either path.
    Sums out;
    auto emit = [&out, labels](std::int64_t key, double sum) {
        out.dates.push_back(key / labels);
        out.ranks.push_back(key % labels);
        out.values.push_back(sum);
    };
    constexpr std::int64_t kDenseCells = std::int64_t{1} << 24;
    // The order of the tests matters: labels > 0 guards the division, and the division keeps dates
    // * labels from overflowing. For 50 dates and 100 labels the grid has 5000 cells: 200 entries
    // allow 5696 and use it, 100 entries allow only 4896 and are sorted instead.
    if (labels > 0 && dates <= kDenseCells / labels && dates * labels <= 8 * static_cast<std::int64_t>(entries_.size()) + 4096) {
        // A grid of dates x stocks when it is not much larger than the entries.
        std::vector<double> sums(static_cast<std::size_t>(dates * labels), 0.0);
        std::vector<std::uint8_t> seen(sums.size(), 0);
        for (const Entry& e : entries_) {
            const auto k = static_cast<std::size_t>(key_of(e));
            // Marked even for a NaN value, so a pair with nothing but NaN comes out as 0, while a
            // pair without entries is left out.
            seen[k] = 1;
            if (!std::isnan(e.value)) sums[k] += e.value;
        }
        for (std::size_t k = 0; k < sums.size(); ++k)
            if (seen[k]) emit(static_cast<std::int64_t>(k), sums[k]);
        return out;
    }
    std::vector<std::pair<std::int64_t, double>> keyed;
    keyed.reserve(entries_.size());
    for (const Entry& e : entries_) keyed.emplace_back(key_of(e), e.value);
    // Stability keeps equal keys in order of arrival; another order of addition could round to a
    // slightly different sum than the grid gives.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size();) {
        const std::int64_t key = keyed[i].first;
        double sum = 0.0;
        // The inner loop moves i past the whole run of equal keys, so each key is emitted once.
        for (; i < keyed.size() && keyed[i].first == key; ++i) {
            if (!std::isnan(keyed[i].second)) sum += keyed[i].second;
        }
        emit(key, sum);
    }
    return out;
}

}  // namespace corvane::core
