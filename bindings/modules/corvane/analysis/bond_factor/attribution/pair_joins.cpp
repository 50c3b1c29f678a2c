// Tables indexed by (bond, date) joined on integer keys (the core's pair_keys).
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- (bond, date) joins

// Sorted distinct keys of several key lists (missing keys left out).
std::vector<std::int64_t> union_keys(const PairSpace& space, std::initializer_list<const std::vector<std::int64_t>*> lists) {
    std::vector<std::int64_t> out;
    const std::int64_t n = space.n_keys();
    bind::without_gil([&] {
        switch (lists.size()) {
            case 2: out = core::pair_keys::union_of({*lists.begin()[0], *lists.begin()[1]}, n); break;
            case 3: out = core::pair_keys::union_of({*lists.begin()[0], *lists.begin()[1], *lists.begin()[2]}, n); break;
            default: {
                std::vector<std::int64_t> all;
                for (const auto* l : lists) all.insert(all.end(), l->begin(), l->end());
                out = core::pair_keys::union_of({all}, n);
            }
        }
    });
    return out;
}

// For each key of `on`, the first row of the table whose key it is, or -1.
std::vector<std::int64_t> rows_on(const PairSpace& space, const std::vector<std::int64_t>& table_keys,
                                  const std::vector<std::int64_t>& on) {
    const std::int64_t n = space.n_keys();
    return bind::without_gil([&] { return core::pair_keys::first_rows(table_keys, on, n); });
}

// The distinct date codes of sorted keys, ascending, and each key's position among them.
std::vector<std::int64_t> dates_of(const PairSpace& space, const std::vector<std::int64_t>& keys,
                                   std::vector<std::int64_t>& position) {
    position.resize(keys.size());
    return bind::without_gil([&] { return core::pair_keys::distinct_dates(keys, space.n_dates, position); });
}

}  // namespace attribution_module
