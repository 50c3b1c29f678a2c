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

// The codes of the product of two levels, outer-major: for outer label o (of
// outer_codes.size()) and inner label i (of n_inner), row o x n_inner + i gets
// outer_out = outer_codes[o] and inner_out = i.
void product_codes(Codes outer_codes, std::size_t n_inner, std::span<std::int64_t> outer_out,
                   std::span<std::int64_t> inner_out);

// Whether some position is -1 or names a label (of `n_labels`) that no row's code uses.
bool some_label_unused(Codes codes, std::size_t n_labels, std::span<const std::int64_t> positions);

// Flags of the rows whose code is not `code`: out[i] = codes[i] != code, every row flagged
// when `code` is -1 (a label the level lacks).
void flags_other_than(Codes codes, std::int64_t code, std::span<std::uint8_t> out);

// Renumbers `codes` (in place) over the labels the rows use, keeping the level's order:
// a code becomes the rank of its label among the used ones; -1 stays -1. Returns the
// positions, in the level of `n_labels` labels, of the used labels in that order.
std::vector<std::int64_t> compact_codes(std::span<std::int64_t> codes, std::size_t n_labels);

// The selected rows' codes, level by level: out[k][i] = levels[k][rows[i]], each level then
// renumbered over the labels the selected rows use (as compact_codes; level k has
// n_labels[k] labels). Returns, per level, the positions of the used labels in its level.
std::vector<std::vector<std::int64_t>> select_rows(std::span<const Codes> levels, std::span<const std::int64_t> rows,
                                                   std::span<const std::size_t> n_labels,
                                                   std::span<const std::span<std::int64_t>> out);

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

// One part of a table with two value columns: per level, its rows' codes and the position
// of each of its labels in the joined level (-1: the joined level lacks it).
struct LevelPart {
    std::span<const Codes> codes, positions;
    std::span<const double> first, second;
};

// The parts' rows one after the other on the joined levels: out_codes[k] gets the rows'
// codes in joined level k (level k has n_labels[k] labels), `cells` the two value columns
// side by side (two per row); then every level and the cells are put in ascending order of
// the codes (stable) when they are not in it. Returns false, the outputs left unfinished,
// when a row's label is missing from a joined level.
bool stack_parts(std::span<const LevelPart> parts, std::span<const std::span<std::int64_t>> out_codes,
                 std::span<const std::size_t> n_labels, std::span<double> cells);

// A 0/1 table of codes, row-major rows x n_labels: out[i, codes[i]] = 1, every other cell 0.
void indicator_rows(Codes codes, std::size_t n_labels, std::span<double> out);

// The row of each (outer, inner) pair of the product of two label lists, outer-major:
// out[o * inner_at.size() + i] is the row whose codes are (outer_at[o], inner_at[i]), -1
// where no row has that pair or a position is -1. Rows carry an outer and an inner code
// (over n_outer and n_inner labels; -1: no label). Returns false, `out` left unfinished,
// when two rows share a pair.
bool rows_on_product(Codes outer_codes, Codes inner_codes, std::size_t n_outer, std::size_t n_inner,
                     std::span<const std::int64_t> outer_at, std::span<const std::int64_t> inner_at,
                     std::span<std::int64_t> out);

}  // namespace corvane::core
