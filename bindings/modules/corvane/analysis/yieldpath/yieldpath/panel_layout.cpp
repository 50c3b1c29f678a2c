// A valuation panel's column laid out as dates x bonds.
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- panel layout

namespace {

// bind::level_groups: the level's codes over the labels the rows use, ascending. Where the
// rows use every label of the level (a panel's usual case), those labels are the level's
// own and are taken as they are rather than copied, unless taking them drops something
// that a copy drops (a date level's frequency).
bind::Groups groups_in_use(py::handle index, py::handle level) {
    bind::LevelCodes lc = bind::level_codes(index, level);
    py::object labels = lc.labels;
    if (!truth(labels.attr("is_monotonic_increasing"_name)) || !truth(labels.attr("is_unique"_name)) ||
        !py::getattr(labels, "freq"_name, py::none()).is_none())
        return bind::level_groups(index, level);
    // Renumbered in place: pandas' codes come as a copy unless pandas holds them as int64
    // already, and only such a copy is ours to renumber.
    const bool shared = lc.codes.ptr() == py::object(index.attr("codes"_name)[level]).ptr();
    bind::I64Array own = shared ? bind::int_array(bind::view(lc.codes)) : lc.codes;
    const std::span<std::int64_t> codes = bind::view_mut(own);
    const std::size_t n_labels = py::len(labels);
    const std::vector<std::int64_t> used = bind::without_gil([&] { return core::compact_codes(codes, n_labels); });
    if (used.size() == n_labels) return {own, labels};
    return {own, labels[bind::int_array(used)]};
}

}  // namespace

PanelLayout panel_layout(py::handle panel) {
    py::object index = panel.attr("index"_name);
    auto [date_level, bond_level] = named_and_other_level(index, "date");
    py::object names = index.attr("names"_name);
    PanelLayout layout{groups_in_use(index, date_level), groups_in_use(index, bond_level), names[date_level],
                       names[bond_level]};
    auto d = bind::view(layout.dates.codes), b = bind::view(layout.bonds.codes);
    const std::size_t rows = layout.n_dates(), cols = layout.n_bonds();
    layout.cover = bind::without_gil([&] { return core::cell_cover(d, b, rows, cols); });
    return layout;
}

}  // namespace yieldpath_module
