/*
 * Packs a bond code and a date code into one integer key, bond * n_dates + date, and does set and
 * lookup work on such keys. keys_of builds the keys, and split and distinct_dates take them apart
 * again with / and %, so these calls must share the same n_dates. union_of and first_rows each
 * have two routes to their result: a table indexed by key when the key space is small next to the
 * input, and sorting otherwise. A negative key means a missing pair and matches nothing in either
 * of them.
 */
#include "corvane/core/pair_keys.hpp"

#include "corvane/core/errors.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <numeric>

namespace corvane::core::pair_keys {

// With n_dates 250, bond 3 and date 17 give 3 * 250 + 17 = 767. A date code must stay below
// n_dates, or its key would fall into the next bond's range. One negative code is enough to make
// the key -1.
void keys_of(Codes bond, Codes date, std::int64_t n_dates, std::span<std::int64_t> out) {
    same_size(bond.size(), date.size(), "keys_of");
    same_size(bond.size(), out.size(), "keys_of");
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bond[i] < 0 || date[i] < 0 ? -1 : bond[i] * n_dates + date[i];
}

std::vector<std::int64_t> union_of(std::initializer_list<Codes> lists, std::int64_t key_space) {
    std::size_t total = 0;
    for (Codes l : lists) total += l.size();
    // The bitmap is used only while its size stays in proportion to the input: 100 keys allow a
    // key space up to 64 * 100 + 4096 = 10496, which is 165 words. Both routes agree as long as no
    // key reaches key_space.
    if (key_space > 0 && static_cast<std::size_t>(key_space) <= 64 * total + 4096) {
        const auto n = static_cast<std::size_t>(key_space);
        std::vector<std::uint64_t> marked(n / 64 + 1, 0);
        for (Codes l : lists)
            for (std::int64_t k : l)
                if (k >= 0 && static_cast<std::size_t>(k) < n) marked[static_cast<std::size_t>(k) / 64] |= std::uint64_t{1} << (k % 64);
        std::vector<std::int64_t> out;
        // Words go upwards and bits lowest first, so the keys come out ascending and distinct
        // without a sort. bits & (bits - 1) clears the lowest set bit: 10100 in binary yields 2,
        // then 4.
        for (std::size_t w = 0; w < marked.size(); ++w)
            for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1)
                out.push_back(static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        return out;
    }
    // Each list's keys in order (sorted only where a list is not ascending already), merged.
    std::vector<std::int64_t> out, part, merged;
    for (Codes l : lists) {
        part.clear();
        part.reserve(l.size());
        for (std::int64_t k : l)
            if (k >= 0) part.push_back(k);
        if (!std::is_sorted(part.begin(), part.end())) std::sort(part.begin(), part.end());
        part.erase(std::unique(part.begin(), part.end()), part.end());
        // Nothing gathered yet, so this list becomes the result by a swap, without a merge. An
        // empty part may pass through here too and leaves out empty.
        if (out.empty()) {
            out.swap(part);
            continue;
        }
        merged.clear();
        merged.reserve(out.size() + part.size());
        // set_union needs both inputs ascending, and drops a key they share only because each
        // holds it once; the sort and unique above provide both.
        std::set_union(out.begin(), out.end(), part.begin(), part.end(), std::back_inserter(merged));
        out.swap(merged);
    }
    return out;
}

// Gives for each key of on the lowest row of table_keys holding it, or -1 when there is none.
std::vector<std::int64_t> first_rows(Codes table_keys, Codes on, std::int64_t key_space) {
    if (key_space > 0 && static_cast<std::size_t>(key_space) <= 8 * table_keys.size() + 4096) {
        const auto n = static_cast<std::size_t>(key_space);
        std::vector<std::int64_t> first(n, -1);
        // Runs backwards so that the lowest row writes last and wins: for keys 5, 7, 5 the slot of
        // 5 is set to 2 and then to 0.
        for (std::size_t i = table_keys.size(); i-- > 0;) {
            const std::int64_t k = table_keys[i];
            if (k >= 0 && static_cast<std::size_t>(k) < n) first[static_cast<std::size_t>(k)] = static_cast<std::int64_t>(i);
        }
        std::vector<std::int64_t> out(on.size(), -1);
        for (std::size_t i = 0; i < on.size(); ++i)
            if (on[i] >= 0 && static_cast<std::size_t>(on[i]) < n) out[i] = first[static_cast<std::size_t>(on[i])];
        return out;
    }
    // The table's rows with a key, by key (ties by row, so the first row of a key leads).
    std::vector<std::int64_t> order;
    order.reserve(table_keys.size());
    bool ascending = true;
    for (std::size_t i = 0; i < table_keys.size(); ++i)
        if (table_keys[i] >= 0) {
            // Compares with the last row kept, not the row before, so a negative key in between
            // does not spoil the order.
            ascending = ascending && (order.empty() || table_keys[static_cast<std::size_t>(order.back())] <= table_keys[i]);
            order.push_back(static_cast<std::int64_t>(i));
        }
    auto key = [&](std::int64_t row) { return table_keys[static_cast<std::size_t>(row)]; };
    if (!ascending) std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
    std::vector<std::int64_t> out(on.size(), -1);
    // With ascending keys in on, one cursor moves forward through order for the whole loop and
    // stays put on repeated keys. Otherwise each key needs its own binary search. A negative key
    // finds no equal, since order holds only rows with keys of 0 or more.
    const bool on_ascending = std::is_sorted(on.begin(), on.end());
    std::size_t at = 0;
    for (std::size_t i = 0; i < on.size(); ++i) {
        if (on_ascending) {
            while (at < order.size() && key(order[at]) < on[i]) ++at;
        } else {
            at = static_cast<std::size_t>(
                std::lower_bound(order.begin(), order.end(), on[i], [&](std::int64_t row, std::int64_t k) { return key(row) < k; }) -
                order.begin());
        }
        if (at < order.size() && key(order[at]) == on[i]) out[i] = order[at];
    }
    return out;
}

// Returns the date codes in use, ascending, and sets position to each key's index in that list.
// With n_dates 5, keys 7, 3, 12 have dates 2, 3, 2, so the result is 2, 3 and position is 0, 1, 0.
std::vector<std::int64_t> distinct_dates(Codes keys, std::int64_t n_dates, std::span<std::int64_t> position) {
    same_size(keys.size(), position.size(), "distinct_dates");
    for (std::int64_t k : keys) CORVANE_REQUIRE(k >= 0 && n_dates > 0, "distinct_dates: key ", k, " out of range");
    std::vector<std::int64_t> codes(static_cast<std::size_t>(n_dates), -1), out;
    for (std::int64_t k : keys) codes[static_cast<std::size_t>(k % n_dates)] = 0;
    // Turns the mark 0 into the date's index in out. Each slot is visited once, so an index of 0
    // is not mistaken for a mark.
    for (std::size_t d = 0; d < codes.size(); ++d)
        if (codes[d] == 0) {
            codes[d] = static_cast<std::int64_t>(out.size());
            out.push_back(static_cast<std::int64_t>(d));
        }
    for (std::size_t i = 0; i < keys.size(); ++i) position[i] = codes[static_cast<std::size_t>(keys[i] % n_dates)];
    return out;
}

// Undoes keys_of for keys of 0 or more: 767 with n_dates 250 gives bond 3 and date 17.
void split(Codes keys, std::int64_t n_dates, std::span<std::int64_t> bond, std::span<std::int64_t> date) {
    same_size(keys.size(), bond.size(), "split");
    same_size(keys.size(), date.size(), "split");
    CORVANE_REQUIRE(n_dates > 0 || keys.empty(), "split: no dates");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        bond[i] = keys[i] / n_dates;
        date[i] = keys[i] % n_dates;
    }
}

}  // namespace corvane::core::pair_keys
