/*
 * Answers per-row questions about one MultiIndex level through its integer codes. The Python work
 * (lookup, isin) is done once per distinct label, and a loop without the GIL then spreads the
 * answers over the rows by code.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/levels.hpp"

#include <algorithm>
#include <vector>

#include "corvane/bind/blocks.hpp"
#include "corvane/bind/threads.hpp"
#include "corvane/core/levels.hpp"
#include "corvane/core/table.hpp"

namespace corvane::bind {

LevelCodes level_codes(py::handle multiindex, py::handle level) {
    py::object number = level_number(multiindex, level);
    return {I64Array(multiindex.attr("codes"_name)[number]), multiindex.attr("levels"_name)[number]};
}

I64Array level_positions(py::handle multiindex, py::handle level, py::handle target) {
    auto [codes, labels] = level_codes(multiindex, level);
    // One position per label, not per row: codes 0, 1, 0 with label positions 5, -1 give rows 5,
    // -1, 5.
    I64Array per_label = positions(target, labels);
    I64Array out(codes.size());
    const std::span<const std::int64_t> c = view(codes), p = view(per_label);
    const std::span<std::int64_t> o{out.mutable_data(), static_cast<std::size_t>(out.size())};
    without_gil([&] { core::compose_positions(c, p, o); });
    return out;
}

py::array_t<bool> level_isin(py::handle multiindex, py::handle level, py::handle labels) {
    auto [codes, level_labels] = level_codes(multiindex, level);
    py::array_t<bool> flags(level_labels.attr("isin"_name)(labels));
    py::array_t<bool> out(codes.size());
    const std::span<const std::int64_t> c = view(codes);
    const std::span<const bool> f{flags.data(), static_cast<std::size_t>(flags.size())};
    const std::span<bool> o{out.mutable_data(), static_cast<std::size_t>(out.size())};
    without_gil([&] { core::flags_by_code(c, f, o); });
    return out;
}

Groups level_groups(py::handle multiindex, py::handle level) {
    auto [codes, labels] = level_codes(multiindex, level);
    // Renumbering keeps the level's order, so it gives ascending, distinct groups only if the
    // labels already are; otherwise the row values themselves are grouped.
    if (!labels.attr("is_monotonic_increasing"_name).cast<bool>() || !labels.attr("is_unique"_name).cast<bool>()) {
        return group_codes(py::reinterpret_borrow<py::object>(multiindex).attr("get_level_values"_name)(level));
    }
    // Keep the labels the rows use, in the level's (ascending) order, and renumber the codes.
    I64Array out(codes.size());
    // compact_codes rewrites its input, and `codes` may share memory with the index, so it works
    // on a copy.
    std::copy(codes.data(), codes.data() + codes.size(), out.mutable_data());
    const std::span<std::int64_t> renumbered = view_mut(out);
    const std::size_t n_labels = py::len(labels);
    // Returns the old codes still in use: 3, 1, 3 becomes 1, 0, 1 with used = 1, 3, which then
    // picks the labels.
    const std::vector<std::int64_t> used = without_gil([&] { return core::compact_codes(renumbered, n_labels); });
    return {out, labels[int_array(used)]};
}

}  // namespace corvane::bind
