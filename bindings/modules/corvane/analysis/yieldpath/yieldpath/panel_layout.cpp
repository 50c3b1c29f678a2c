// A valuation panel's column laid out as dates x bonds.
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- panel layout

namespace {

// A level's codes, ours to renumber (a copy where pandas holds them as int64 already), and its
// labels, where those can be taken as they are: ascending, unique, and without a frequency
// that a copy of them drops (a date level's). Nothing for any other level.
std::optional<bind::Groups> plain_level(py::handle index, py::handle level) {
    bind::LevelCodes lc = bind::level_codes(index, level);
    py::object labels = lc.labels;
    if (!truth(labels.attr("is_monotonic_increasing"_name)) || !truth(labels.attr("is_unique"_name)) ||
        !py::getattr(labels, "freq"_name, py::none()).is_none())
        return std::nullopt;
    const bool shared = lc.codes.ptr() == py::object(index.attr("codes"_name)[level]).ptr();
    return bind::Groups{shared ? bind::int_array(bind::view(lc.codes)) : lc.codes, labels};
}

// bind::level_groups: the level's codes over the labels the rows use, ascending. A plain
// level (above) keeps its labels, those the rows use where they do not use them all.
bind::Groups groups_in_use(py::handle index, py::handle level, std::optional<bind::Groups> plain) {
    if (!plain) return bind::level_groups(index, level);
    const std::span<std::int64_t> codes = bind::view_mut(plain->codes);
    const std::size_t n_labels = py::len(plain->uniques);
    const std::vector<std::int64_t> used = bind::without_gil([&] { return core::compact_codes(codes, n_labels); });
    if (used.size() == n_labels) return *plain;
    return {plain->codes, plain->uniques[bind::int_array(used)]};
}

}  // namespace

PanelLayout panel_layout(py::handle panel) {
    py::object index = panel.attr("index"_name);
    auto [date_level, bond_level] = named_and_other_level(index, "date");
    py::object names = index.attr("names"_name);
    std::optional<bind::Groups> dates = plain_level(index, date_level), bonds = plain_level(index, bond_level);
    if (dates && bonds) {
        // The usual panel, every bond's whole column in turn with every date ascending, uses
        // every label of both levels: its codes are already the layout's.
        auto d = bind::view(dates->codes), b = bind::view(bonds->codes);
        const std::size_t rows = py::len(dates->uniques), cols = py::len(bonds->uniques);
        if (bind::without_gil([&] { return core::whole_columns(d, b, rows, cols); }))
            return PanelLayout{*dates, *bonds, names[date_level], names[bond_level], {true, true, true}};
    }
    PanelLayout layout{groups_in_use(index, date_level, std::move(dates)), groups_in_use(index, bond_level, std::move(bonds)),
                       names[date_level], names[bond_level]};
    auto d = bind::view(layout.dates.codes), b = bind::view(layout.bonds.codes);
    const std::size_t rows = layout.n_dates(), cols = layout.n_bonds();
    layout.cover = bind::without_gil([&] { return core::cell_cover(d, b, rows, cols); });
    return layout;
}

}  // namespace yieldpath_module
