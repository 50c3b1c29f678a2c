// Tables indexed by (bond, date) joined on integer keys.
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- (bond, date) joins

// Sorted distinct keys of several key lists (missing keys left out).
std::vector<std::int64_t> union_keys(std::initializer_list<const std::vector<std::int64_t>*> lists) {
    std::vector<std::int64_t> out;
    for (const auto* l : lists)
        for (std::int64_t k : *l)
            if (k >= 0) out.push_back(k);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// For each key of `on`, the first row of the table whose key it is, or -1.
std::vector<std::int64_t> rows_on(const std::vector<std::int64_t>& table_keys, const std::vector<std::int64_t>& on) {
    std::unordered_map<std::int64_t, std::int64_t> first;
    first.reserve(table_keys.size());
    for (std::size_t i = 0; i < table_keys.size(); ++i)
        if (table_keys[i] >= 0) first.emplace(table_keys[i], static_cast<std::int64_t>(i));
    std::vector<std::int64_t> out(on.size(), -1);
    for (std::size_t i = 0; i < on.size(); ++i) {
        auto hit = first.find(on[i]);
        if (hit != first.end()) out[i] = hit->second;
    }
    return out;
}

// The distinct date codes of sorted keys, ascending, and each key's position among them.
std::vector<std::int64_t> dates_of(const PairSpace& space, const std::vector<std::int64_t>& keys,
                                   std::vector<std::int64_t>& position) {
    std::vector<std::int64_t> codes(static_cast<std::size_t>(space.n_dates), -1), out;
    for (std::int64_t k : keys) codes[static_cast<std::size_t>(space.date_of(k))] = 0;
    for (std::size_t d = 0; d < codes.size(); ++d)
        if (codes[d] == 0) {
            codes[d] = static_cast<std::int64_t>(out.size());
            out.push_back(static_cast<std::int64_t>(d));
        }
    position.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) position[i] = codes[static_cast<std::size_t>(space.date_of(keys[i]))];
    return out;
}

}  // namespace attribution_module
