// Rows of a multi-level index worked through the integer codes of its levels.
//
// A level of such an index is a list of distinct labels; each row holds, per level, a code:
// the position of its label in that list, or -1 for a missing label. These kernels select,
// renumber and order rows by their codes alone, so that no label is hashed per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane::core {

using Codes = std::span<const std::int64_t>;

// Positions of the rows whose flag is set, ascending.
std::vector<std::int64_t> flagged_rows(std::span<const bool> flags);

// out[i] = codes[rows[i]].
void take_codes(Codes codes, std::span<const std::int64_t> rows, std::span<std::int64_t> out);

// Renumbers `codes` (in place) over the labels the rows use, keeping the level's order:
// a code becomes the rank of its label among the used ones; -1 stays -1. Returns the
// positions, in the level of `n_labels` labels, of the used labels in that order.
std::vector<std::int64_t> compact_codes(std::span<std::int64_t> codes, std::size_t n_labels);

// The distinct labels of `codes` (over `n_labels` labels) in order of first appearance.
struct Appearances {
    std::vector<std::int64_t> order;  // label codes, first-seen first
    std::int64_t missing_at = -1;     // number of labels seen before the first -1 code, or -1
};
Appearances first_appearances(Codes codes, std::size_t n_labels);

// True when the rows are in ascending lexicographic order of their codes, level by level
// (`levels` holds one equally long code array per level, outermost first).
bool codes_sorted(std::span<const Codes> levels);

// The stable permutation that sorts the rows in ascending lexicographic order of their codes
// (no code may be -1; level k has n_labels[k] labels). Rows with equal codes keep their order.
std::vector<std::int64_t> sort_by_codes(std::span<const Codes> levels, std::span<const std::size_t> n_labels);

// The rank of each row in a sort order: rank[order[i]] = i (`order` a permutation of the
// row positions, such as an argsort's result).
void ranks_from_order(std::span<const std::int64_t> order, std::span<std::int64_t> rank);

// Rows put in the order of `order` (a permutation of their positions), in place: a code
// array, or a row-major block of `width` values per row.
void permute(std::span<const std::int64_t> order, std::span<std::int64_t> values);
void permute_rows(std::span<const std::int64_t> order, std::size_t width, std::span<double> block);

// out[2 i] = a[i], out[2 i + 1] = b[i]: two columns side by side as a row-major block.
void interleave(std::span<const double> a, std::span<const double> b, std::span<double> out);

}  // namespace corvane::core
