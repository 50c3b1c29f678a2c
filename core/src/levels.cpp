/*
 * Handles tables whose row labels are stored as integer codes, one array per level, where a code
 * is a position in that level's label list and a negative code marks a missing label. Rows are
 * selected, renumbered, stacked, sorted and looked up through these codes alone, without touching
 * the labels themselves. Sorting yields an order, a list of old row positions, which is then
 * applied to each level and to the cells so that rows stay whole. Outputs are mostly spans sized
 * by the caller, and their sizes are checked before they are written.
 */
#include "corvane/core/levels.hpp"
#include "corvane/core/errors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "corvane/core/table.hpp"

namespace corvane::core {

namespace {
// The check stays in the caller's loop; only the failure is a call.
inline std::size_t checked_code(std::int64_t code, std::size_t n_labels, const char* what) {
    // The sign is tested before the cast, because a negative code cast to an unsigned type would
    // become a huge number.
    CORVANE_REQUIRE_AS(std::out_of_range, code >= 0 && static_cast<std::size_t>(code) < n_labels, what,
                       ": level code out of range");
    return static_cast<std::size_t>(code);
}
}  // namespace

std::vector<std::int64_t> flagged_rows(std::span<const bool> flags) {
    std::vector<std::int64_t> rows;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) rows.push_back(static_cast<std::int64_t>(i));
    }
    return rows;
}

void take_codes(Codes codes, std::span<const std::int64_t> rows, std::span<std::int64_t> out) {
    same_size(rows.size(), out.size(), "take_codes");
    // The row positions go through the same range check as codes, here against the number of rows,
    // so a negative row throws. The code that is read is copied as it is, missing ones included.
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = codes[checked_code(rows[i], codes.size(), "take_codes")];
}

void product_codes(Codes outer_codes, std::size_t n_inner, std::span<std::int64_t> outer_out,
                   std::span<std::int64_t> inner_out) {
    same_size(outer_codes.size() * n_inner, outer_out.size(), "product_codes");
    same_size(outer_out.size(), inner_out.size(), "product_codes");
    for (std::size_t o = 0; o < outer_codes.size(); ++o)
        for (std::size_t i = 0; i < n_inner; ++i) {
            // The outer code is held while the inner one runs: outer codes {5, 7} with n_inner = 3
            // give 5 5 5 7 7 7 beside 0 1 2 0 1 2.
            outer_out[o * n_inner + i] = outer_codes[o];
            inner_out[o * n_inner + i] = static_cast<std::int64_t>(i);
        }
}

// Looks only at the labels named in positions: true when one of them is out of range or occurs in
// no row. Labels outside positions do not matter, and empty positions give false.
bool some_label_unused(Codes codes, std::size_t n_labels, std::span<const std::int64_t> positions) {
    std::vector<std::uint8_t> used(n_labels, 0);
    for (std::int64_t label : first_appearances(codes, n_labels).order) used[static_cast<std::size_t>(label)] = 1;
    for (std::int64_t p : positions)
        if (p < 0 || static_cast<std::size_t>(p) >= n_labels || !used[static_cast<std::size_t>(p)]) return true;
    return false;
}

void flags_other_than(Codes codes, std::int64_t code, std::span<std::uint8_t> out) {
    same_size(codes.size(), out.size(), "flags_other_than");
    // A negative code matches no row, not even one with a missing label, so every flag is then 1.
    for (std::size_t i = 0; i < codes.size(); ++i) out[i] = code < 0 || codes[i] != code;
}

// Renumbers codes in place to 0, 1, 2... over the labels in use and returns the old code for each
// new one. With four labels, {3, -1, 1, 3} becomes {1, -1, 0, 1} and the result is {1, 3}. Missing
// codes stay negative.
std::vector<std::int64_t> compact_codes(std::span<std::int64_t> codes, std::size_t n_labels) {
    std::vector<std::int64_t> rank(n_labels, -1);
    for (std::int64_t c : codes) {
        // For now 0 only marks a label as used; the real rank is set in the next loop.
        if (c >= 0) rank[checked_code(c, n_labels, "compact_codes")] = 0;
    }
    std::vector<std::int64_t> used;
    // Going through the labels in ascending order keeps the relative order of the codes, so rows
    // that were sorted before are still sorted after the renumbering.
    for (std::size_t j = 0; j < n_labels; ++j) {
        if (rank[j] == 0) {
            rank[j] = static_cast<std::int64_t>(used.size());
            used.push_back(static_cast<std::int64_t>(j));
        }
    }
    if (used.size() == n_labels) return used;  // every label in use: each code is its own rank
    for (std::int64_t& c : codes) {
        if (c >= 0) c = rank[static_cast<std::size_t>(c)];
    }
    return used;
}

std::vector<std::vector<std::int64_t>> select_rows(std::span<const Codes> levels, std::span<const std::int64_t> rows,
                                                   std::span<const std::size_t> n_labels,
                                                   std::span<const std::span<std::int64_t>> out) {
    same_size(n_labels.size(), levels.size(), "select_rows");
    same_size(out.size(), levels.size(), "select_rows");
    std::vector<std::vector<std::int64_t>> used(levels.size());
    for (std::size_t k = 0; k < levels.size(); ++k) {
        // The selected codes must be in out[k] first, since compact_codes rewrites them there.
        // Each level is compacted on its own, so used[k] maps that level's new codes back to its
        // old ones.
        take_codes(levels[k], rows, out[k]);
        used[k] = compact_codes(out[k], n_labels[k]);
    }
    return used;
}

Appearances first_appearances(Codes codes, std::size_t n_labels) {
    Appearances out;
    std::vector<bool> seen(n_labels, false);
    for (std::int64_t c : codes) {
        if (c < 0) {
            // Records how many distinct labels came before the first missing one, which is its
            // place among them: {2, -1, 0, 2} gives order {2, 0} and missing_at 1. Later missing
            // codes leave it alone.
            if (out.missing_at < 0) out.missing_at = static_cast<std::int64_t>(out.order.size());
            continue;
        }
        const std::size_t j = checked_code(c, n_labels, "first_appearances");
        if (!seen[j]) {
            seen[j] = true;
            out.order.push_back(c);
        }
    }
    return out;
}

bool codes_sorted(std::span<const Codes> levels) {
    if (levels.empty()) return true;
    const std::size_t n = levels[0].size();
    for (std::size_t i = 1; i < n; ++i) {
        for (const Codes& level : levels) {
            // The first level that differs settles the pair of rows: a rise ends the comparison
            // and a fall ends the whole check. Equal rows count as sorted, and a negative code
            // sorts before the others.
            if (level[i - 1] < level[i]) break;
            if (level[i - 1] > level[i]) return false;
        }
    }
    return true;
}

std::vector<std::int64_t> sort_by_codes(std::span<const Codes> levels, std::span<const std::size_t> n_labels) {
    CORVANE_REQUIRE(levels.size() == n_labels.size(), "sort_by_codes: one label count per level");
    const std::size_t n = levels.empty() ? 0 : levels[0].size();
    std::vector<std::int64_t> order(n), next(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
    // Least significant level first; each pass is a stable counting sort, so the passes
    // before it decide the order among rows that share this level's code.
    for (std::size_t k = levels.size(); k-- > 0;) {
        const Codes codes = levels[k];
        CORVANE_REQUIRE(codes.size() == n, "sort_by_codes: levels of different lengths");
        std::vector<std::size_t> start(n_labels[k] + 1, 0);
        // Counts are stored one slot to the right, so that the running sum turns start[c] into the
        // first output slot of code c. Codes {1, 0, 1} with two labels give {0, 1, 2}, then {0, 1,
        // 3}. A missing code throws here.
        for (std::int64_t c : codes) ++start[checked_code(c, n_labels[k], "sort_by_codes") + 1];
        for (std::size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];
        // Rows are taken in the order left by the previous pass, which is what makes the pass
        // stable. The example above yields the order {1, 0, 2}.
        for (std::int64_t row : order) next[start[static_cast<std::size_t>(codes[static_cast<std::size_t>(row)])]++] = row;
        order.swap(next);
    }
    return order;
}

namespace {
// Checks length and range but not repeats, so the order must already be a permutation.
void check_order(std::span<const std::int64_t> order, std::size_t rows, const char* what) {
    CORVANE_REQUIRE(order.size() == rows, what, ": one position per row");
    for (std::int64_t p : order) checked_code(p, rows, what);
}
}  // namespace

void ranks_from_order(std::span<const std::int64_t> order, std::span<std::int64_t> rank) {
    check_order(order, rank.size(), "ranks_from_order");
    // Inverts the order: {2, 0, 1} gives ranks {1, 2, 0}, because old row 2 now comes first.
    for (std::size_t i = 0; i < order.size(); ++i) rank[static_cast<std::size_t>(order[i])] = static_cast<std::int64_t>(i);
}

void permute(std::span<const std::int64_t> order, std::span<std::int64_t> values) {
    check_order(order, values.size(), "permute");
    // Reading from a copy is needed because values[i] may be overwritten before a later row asks
    // for it.
    std::vector<std::int64_t> copy(values.begin(), values.end());
    for (std::size_t i = 0; i < order.size(); ++i) values[i] = copy[static_cast<std::size_t>(order[i])];
}

void permute_rows(std::span<const std::int64_t> order, std::size_t width, std::span<double> block) {
    // Returns before the division below, which needs a width above zero.
    if (width == 0) return;
    check_order(order, block.size() / width, "permute_rows");
    std::vector<double> copy(block.begin(), block.end());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t from = static_cast<std::size_t>(order[i]) * width;
        std::copy(copy.begin() + from, copy.begin() + from + width, block.begin() + i * width);
    }
}

void interleave(std::span<const double> a, std::span<const double> b, std::span<double> out) {
    same_size(a.size(), b.size(), "interleave");
    same_size(out.size(), 2 * a.size(), "interleave");
    for (std::size_t i = 0; i < a.size(); ++i) {
        out[2 * i] = a[i];
        out[2 * i + 1] = b[i];
    }
}

// Writes the parts one below the other and then sorts all rows together. Returns false when a code
// of -1 turns up, with the outputs already filled in stacking order.
bool stack_parts(std::span<const LevelPart> parts, std::span<const std::span<std::int64_t>> out_codes,
                 std::span<const std::size_t> n_labels, std::span<double> cells) {
    const std::size_t n_levels = out_codes.size();
    same_size(n_labels.size(), n_levels, "stack_parts");
    std::size_t rows = 0;
    for (const LevelPart& part : parts) {
        same_size(part.codes.size(), n_levels, "stack_parts");
        same_size(part.positions.size(), n_levels, "stack_parts");
        rows += part.first.size();
    }
    // The total row count is checked before any writing, so that each subspan below stays within
    // its output.
    for (const auto& level : out_codes) same_size(level.size(), rows, "stack_parts");
    same_size(cells.size(), 2 * rows, "stack_parts");
    std::size_t offset = 0;
    for (const LevelPart& part : parts) {
        const std::size_t m = part.first.size();
        for (std::size_t k = 0; k < n_levels; ++k) {
            compose_positions(part.codes[k], part.positions[k], out_codes[k].subspan(offset, m));
        }
        // Each row takes two cells, hence the doubled offset: after a part of 2 rows, the next one
        // starts at row 2 and cell 4.
        interleave(part.first, part.second, cells.subspan(2 * offset, 2 * m));
        offset += m;
    }
    for (const auto& level : out_codes) {
        // This has to come before the sort, which throws on a negative code.
        if (std::find(level.begin(), level.end(), -1) != level.end()) return false;
    }
    const std::vector<Codes> columns(out_codes.begin(), out_codes.end());
    if (!codes_sorted(columns)) {
        const std::vector<std::int64_t> order = sort_by_codes(columns, n_labels);
        // The same order is applied to every level and to the cell pairs; leaving one out would
        // tear rows apart.
        for (const auto& level : out_codes) permute(order, level);
        permute_rows(order, 2, cells);
    }
    return true;
}

void indicator_rows(Codes codes, std::size_t n_labels, std::span<double> out) {
    same_size(out.size(), codes.size() * n_labels, "indicator_rows");
    std::fill(out.begin(), out.end(), 0.0);
    // One row of n_labels cells per code: with three labels, code 2 in row 1 sets out[5]. A
    // missing code throws instead of leaving a row of zeros.
    for (std::size_t i = 0; i < codes.size(); ++i) out[i * n_labels + checked_code(codes[i], n_labels, "indicator_rows")] = 1.0;
}

bool rows_on_product(Codes outer_codes, Codes inner_codes, std::size_t n_outer, std::size_t n_inner,
                     std::span<const std::int64_t> outer_at, std::span<const std::int64_t> inner_at,
                     std::span<std::int64_t> out) {
    same_size(inner_codes.size(), outer_codes.size(), "rows_on_product");
    const std::size_t n_o = outer_at.size(), n_i = inner_at.size();
    same_size(out.size(), n_o * n_i, "rows_on_product");
    // A full grid of outer by inner labels holding the row of each pair, or -1 where there is
    // none. With n_inner = 3, the pair (1, 2) sits in slot 5.
    std::vector<std::int64_t> row_of(n_outer * n_inner, -1);
    for (std::size_t i = 0; i < outer_codes.size(); ++i) {
        if (outer_codes[i] < 0 || inner_codes[i] < 0) continue;
        const std::size_t o = checked_code(outer_codes[i], n_outer, "rows_on_product");
        std::int64_t& slot = row_of[o * n_inner + checked_code(inner_codes[i], n_inner, "rows_on_product")];
        // A pair that occurs twice has no single row, so the function gives up before it writes to
        // out.
        if (slot >= 0) return false;
        slot = static_cast<std::int64_t>(i);
    }
    // Inner positions are checked once here, so the nested loop below can index the grid without
    // repeating the check for each outer position.
    for (std::int64_t ia : inner_at)
        if (ia >= 0) checked_code(ia, n_inner, "rows_on_product");
    for (std::size_t o = 0; o < n_o; ++o) {
        const std::int64_t oa = outer_at[o];
        if (oa >= 0) checked_code(oa, n_outer, "rows_on_product");
        for (std::size_t i = 0; i < n_i; ++i) {
            const std::int64_t ia = inner_at[i];
            out[o * n_i + i] = (oa < 0 || ia < 0) ? -1
                                                  : row_of[static_cast<std::size_t>(oa) * n_inner + static_cast<std::size_t>(ia)];
        }
    }
    return true;
}

}  // namespace corvane::core
