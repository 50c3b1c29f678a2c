/*
 * Builds ascending axes of 64-bit labels and finds labels on them. sorted_union merges several
 * lists into one axis without repeats, the form positions_on_sorted needs for its forward walk and
 * binary search. Positions count from 0, and a label that is not on the axis gets -1.
 */
#include "corvane/core/day_axis.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <string>

namespace corvane::core {

std::vector<std::int64_t> sorted_union(std::span<const std::span<const std::int64_t>> parts) {
    std::vector<std::int64_t> out;
    std::size_t total = 0;
    bool in_order = true;
    for (const auto& part : parts) {
        total += part.size();
        in_order = in_order && std::is_sorted(part.begin(), part.end());
    }
    if (in_order) {
        // parts in order: merged one after the other, each value once
        std::vector<std::int64_t> merged;
        // Both buffers get room for everything because they swap roles after each part.
        out.reserve(total), merged.reserve(total);
        for (const auto& part : parts) {
            merged.clear();
            std::set_union(out.begin(), out.end(), part.begin(), part.end(), std::back_inserter(merged));
            out.swap(merged);
        }
    } else {
        out.reserve(total);
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        std::sort(out.begin(), out.end());
    }
    // Needed after merging too: set_union keeps repeats within one part, so {1, 1, 2} merged into
    // an empty list still holds 1 twice.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool all_distinct(std::span<const std::int64_t> values) {
    std::vector<std::int64_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

void identity_positions(std::span<std::int64_t> out) { std::iota(out.begin(), out.end(), std::int64_t{0}); }

void positions_on_sorted(std::span<const std::int64_t> axis, std::span<const std::int64_t> labels,
                         std::span<std::int64_t> out) {
    CORVANE_REQUIRE(out.size() == labels.size(), "positions_on_sorted: ", labels.size(), " labels, ", out.size(),
                    " places");
    // Labels in ascending order walk the axis once; a label below the one before searches it.
    auto at = axis.begin();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // On axis {10, 20, 30}, labels {20, 30, 10} give 1 and 2 by walking, then 10 is below 30
        // and is searched, giving 0. A repeated label finds the same place, as a match does not
        // advance the walk.
        if (i > 0 && labels[i] < labels[i - 1]) at = std::lower_bound(axis.begin(), axis.end(), labels[i]);
        while (at != axis.end() && *at < labels[i]) ++at;
        out[i] = at != axis.end() && *at == labels[i] ? static_cast<std::int64_t>(at - axis.begin()) : -1;
    }
}

}  // namespace corvane::core
