#include "corvane/core/pair_keys.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>

namespace corvane::core::pair_keys {

namespace {
void check_lengths(std::size_t a, std::size_t b, const char* what) {
    if (a != b) throw std::invalid_argument(std::string(what) + ": arrays of different lengths");
}
}  // namespace

void keys_of(Codes bond, Codes date, std::int64_t n_dates, std::span<std::int64_t> out) {
    check_lengths(bond.size(), date.size(), "keys_of");
    check_lengths(bond.size(), out.size(), "keys_of");
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bond[i] < 0 || date[i] < 0 ? -1 : bond[i] * n_dates + date[i];
}

std::vector<std::int64_t> union_of(std::initializer_list<Codes> lists) {
    std::vector<std::int64_t> out;
    std::size_t n = 0;
    for (Codes l : lists) n += l.size();
    out.reserve(n);
    bool ascending = true;
    for (Codes l : lists)
        for (std::int64_t k : l)
            if (k >= 0) {
                ascending = ascending && (out.empty() || out.back() <= k);
                out.push_back(k);
            }
    if (!ascending) std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::int64_t> first_rows(Codes table_keys, Codes on) {
    // The table's rows with a key, by key (ties by row, so the first row of a key leads).
    std::vector<std::int64_t> order;
    order.reserve(table_keys.size());
    bool ascending = true;
    for (std::size_t i = 0; i < table_keys.size(); ++i)
        if (table_keys[i] >= 0) {
            ascending = ascending && (order.empty() || table_keys[static_cast<std::size_t>(order.back())] <= table_keys[i]);
            order.push_back(static_cast<std::int64_t>(i));
        }
    auto key = [&](std::int64_t row) { return table_keys[static_cast<std::size_t>(row)]; };
    if (!ascending) std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return key(a) < key(b); });
    std::vector<std::int64_t> out(on.size(), -1);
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

std::vector<std::int64_t> distinct_dates(Codes keys, std::int64_t n_dates, std::span<std::int64_t> position) {
    check_lengths(keys.size(), position.size(), "distinct_dates");
    std::vector<std::int64_t> codes(static_cast<std::size_t>(n_dates), -1), out;
    for (std::int64_t k : keys) codes[static_cast<std::size_t>(k % n_dates)] = 0;
    for (std::size_t d = 0; d < codes.size(); ++d)
        if (codes[d] == 0) {
            codes[d] = static_cast<std::int64_t>(out.size());
            out.push_back(static_cast<std::int64_t>(d));
        }
    for (std::size_t i = 0; i < keys.size(); ++i) position[i] = codes[static_cast<std::size_t>(keys[i] % n_dates)];
    return out;
}

void split(Codes keys, std::int64_t n_dates, std::span<std::int64_t> bond, std::span<std::int64_t> date) {
    check_lengths(keys.size(), bond.size(), "split");
    check_lengths(keys.size(), date.size(), "split");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        bond[i] = keys[i] / n_dates;
        date[i] = keys[i] % n_dates;
    }
}

}  // namespace corvane::core::pair_keys
