#include "corvane/core/levels.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace corvane::core {

namespace {
std::size_t checked_code(std::int64_t code, std::size_t n_labels, const char* what) {
    if (code < 0 || static_cast<std::size_t>(code) >= n_labels) {
        throw std::out_of_range(std::string(what) + ": level code out of range");
    }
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
    if (rows.size() != out.size()) throw std::invalid_argument("take_codes: arrays of different lengths");
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = codes[checked_code(rows[i], codes.size(), "take_codes")];
}

std::vector<std::int64_t> compact_codes(std::span<std::int64_t> codes, std::size_t n_labels) {
    std::vector<std::int64_t> rank(n_labels, -1);
    for (std::int64_t c : codes) {
        if (c >= 0) rank[checked_code(c, n_labels, "compact_codes")] = 0;
    }
    std::vector<std::int64_t> used;
    for (std::size_t j = 0; j < n_labels; ++j) {
        if (rank[j] == 0) {
            rank[j] = static_cast<std::int64_t>(used.size());
            used.push_back(static_cast<std::int64_t>(j));
        }
    }
    for (std::int64_t& c : codes) {
        if (c >= 0) c = rank[static_cast<std::size_t>(c)];
    }
    return used;
}

Appearances first_appearances(Codes codes, std::size_t n_labels) {
    Appearances out;
    std::vector<bool> seen(n_labels, false);
    for (std::int64_t c : codes) {
        if (c < 0) {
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
            if (level[i - 1] < level[i]) break;
            if (level[i - 1] > level[i]) return false;
        }
    }
    return true;
}

std::vector<std::int64_t> sort_by_codes(std::span<const Codes> levels, std::span<const std::size_t> n_labels) {
    if (levels.size() != n_labels.size()) throw std::invalid_argument("sort_by_codes: one label count per level");
    const std::size_t n = levels.empty() ? 0 : levels[0].size();
    std::vector<std::int64_t> order(n), next(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
    // Least significant level first; each pass is a stable counting sort, so the passes
    // before it decide the order among rows that share this level's code.
    for (std::size_t k = levels.size(); k-- > 0;) {
        const Codes codes = levels[k];
        if (codes.size() != n) throw std::invalid_argument("sort_by_codes: levels of different lengths");
        std::vector<std::size_t> start(n_labels[k] + 1, 0);
        for (std::int64_t c : codes) ++start[checked_code(c, n_labels[k], "sort_by_codes") + 1];
        for (std::size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];
        for (std::int64_t row : order) next[start[static_cast<std::size_t>(codes[static_cast<std::size_t>(row)])]++] = row;
        order.swap(next);
    }
    return order;
}

namespace {
void check_order(std::span<const std::int64_t> order, std::size_t rows, const char* what) {
    if (order.size() != rows) throw std::invalid_argument(std::string(what) + ": one position per row");
    for (std::int64_t p : order) checked_code(p, rows, what);
}
}  // namespace

void ranks_from_order(std::span<const std::int64_t> order, std::span<std::int64_t> rank) {
    check_order(order, rank.size(), "ranks_from_order");
    for (std::size_t i = 0; i < order.size(); ++i) rank[static_cast<std::size_t>(order[i])] = static_cast<std::int64_t>(i);
}

void permute(std::span<const std::int64_t> order, std::span<std::int64_t> values) {
    check_order(order, values.size(), "permute");
    std::vector<std::int64_t> copy(values.begin(), values.end());
    for (std::size_t i = 0; i < order.size(); ++i) values[i] = copy[static_cast<std::size_t>(order[i])];
}

void permute_rows(std::span<const std::int64_t> order, std::size_t width, std::span<double> block) {
    if (width == 0) return;
    check_order(order, block.size() / width, "permute_rows");
    std::vector<double> copy(block.begin(), block.end());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::size_t from = static_cast<std::size_t>(order[i]) * width;
        std::copy(copy.begin() + from, copy.begin() + from + width, block.begin() + i * width);
    }
}

void interleave(std::span<const double> a, std::span<const double> b, std::span<double> out) {
    if (a.size() != b.size() || out.size() != 2 * a.size()) {
        throw std::invalid_argument("interleave: arrays of different lengths");
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        out[2 * i] = a[i];
        out[2 * i + 1] = b[i];
    }
}

}  // namespace corvane::core
