#include "corvane/core/day_axis.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace corvane::core {

std::vector<std::int64_t> sorted_union(std::span<const std::span<const std::int64_t>> parts) {
    std::vector<std::int64_t> out;
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    out.reserve(total);
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool all_distinct(std::span<const std::int64_t> values) {
    std::vector<std::int64_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

void positions_on_sorted(std::span<const std::int64_t> axis, std::span<const std::int64_t> labels,
                         std::span<std::int64_t> out) {
    CORVANE_REQUIRE(out.size() == labels.size(), "positions_on_sorted: ", labels.size(), " labels, ", out.size(),
                    " places");
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto at = std::lower_bound(axis.begin(), axis.end(), labels[i]);
        out[i] = at != axis.end() && *at == labels[i] ? static_cast<std::int64_t>(at - axis.begin()) : -1;
    }
}

}  // namespace corvane::core
