// Bond-day pairs as integer keys: a pair of a bond and a date on two shared axes (the bond's
// and the date's positions) is the key bond x n_dates + date, so that tables indexed by
// (bond, date) are joined, summed by date and indexed again through sorted integers alone.
// A key of -1 is a row with a missing label; it joins nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace corvane::core::pair_keys {

using Codes = std::span<const std::int64_t>;

// out[i] = bond[i] x n_dates + date[i], -1 where either position is -1.
void keys_of(Codes bond, Codes date, std::int64_t n_dates, std::span<std::int64_t> out);

// The distinct keys of all `lists`, ascending (-1 left out). `key_space` (n_bonds x n_dates,
// 0: unknown) lets a small space be marked in a bit set instead of sorting the keys.
std::vector<std::int64_t> union_of(std::initializer_list<Codes> lists, std::int64_t key_space = 0);

// For each key of `on`, the first row of the table whose key it is (-1: none). A small
// `key_space` is addressed directly; otherwise the keys are sorted (unless ascending already)
// and merged.
std::vector<std::int64_t> first_rows(Codes table_keys, Codes on, std::int64_t key_space = 0);

// The distinct dates of `keys`, ascending, and in `position` each key's place among them.
std::vector<std::int64_t> distinct_dates(Codes keys, std::int64_t n_dates, std::span<std::int64_t> position);

// Each key split into its bond and date positions.
void split(Codes keys, std::int64_t n_dates, std::span<std::int64_t> bond, std::span<std::int64_t> date);

}  // namespace corvane::core::pair_keys
