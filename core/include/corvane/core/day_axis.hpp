// A sorted axis of timestamps held as int64 nanoseconds (a date index's numbers): the union
// of several sets of them and the positions of labels on it, without a hash table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::core {

// The distinct values of all `parts`, ascending.
std::vector<std::int64_t> sorted_union(std::span<const std::span<const std::int64_t>> parts);

// True when no value occurs twice.
bool all_distinct(std::span<const std::int64_t> values);

// out[i] = i: every label where it stands on an axis equal to the labels.
void identity_positions(std::span<std::int64_t> out);

// out[i] = the position of labels[i] on `axis` (ascending, distinct), -1 where it is absent.
void positions_on_sorted(std::span<const std::int64_t> axis, std::span<const std::int64_t> labels,
                         std::span<std::int64_t> out);

}  // namespace corvane::core
