// A valuation panel's column laid out as dates x bonds.
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- panel layout

namespace {

// A level's labels where they can be taken as they are: ascending, unique, and without a
// frequency that a copy of them drops (a date level's). Nothing for any other level.
std::optional<py::object> plain_labels(py::object labels) {
    if (!truth(labels.attr("is_monotonic_increasing"_name)) || !truth(labels.attr("is_unique"_name)) ||
        !py::getattr(labels, "freq"_name, py::none()).is_none())
        return std::nullopt;
    return labels;
}

// A plain level's codes, ours to renumber (a copy where pandas holds them as int64 already),
// and its labels.
std::optional<bind::Groups> plain_level(py::handle index, py::handle level) {
    bind::LevelCodes lc = bind::level_codes(index, level);
    if (!plain_labels(lc.labels)) return std::nullopt;
    const bool shared = lc.codes.ptr() == py::object(index.attr("codes"_name)[level]).ptr();
    return bind::Groups{shared ? bind::int_array(bind::view(lc.codes)) : lc.codes, lc.labels};
}

// Whether the rows take every bond's whole column in turn, every date ascending, read on the
// codes as the index holds them; the bond code of each block of rows into `block_columns`.
bool whole_columns_on_index(py::handle index, py::handle date_level, py::handle bond_level, std::size_t n_dates,
                            std::size_t n_bonds, std::span<std::int64_t> block_columns) {
    return bind::with_held_codes(index, date_level, false, [&](auto dates) {
        return bind::with_held_codes(index, bond_level, false, [&](auto bonds) {
            return bind::without_gil([&] { return core::whole_columns(dates, bonds, n_dates, n_bonds, block_columns); });
        });
    });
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
    {
        // The usual panel, every bond's whole column in turn with every date ascending, uses
        // every label of both levels: told on the index's own codes, which are then already
        // the layout's (made 64-bit when first read).
        const py::object levels = index.attr("levels"_name);
        const std::optional<py::object> date_labels = plain_labels(levels[bind::level_number(index, date_level)]),
                                        bond_labels = plain_labels(levels[bind::level_number(index, bond_level)]);
        if (date_labels && bond_labels) {
            const std::size_t n_dates = py::len(*date_labels), n_bonds = py::len(*bond_labels);
            bind::I64Array block_columns(static_cast<py::ssize_t>(n_bonds));
            if (whole_columns_on_index(index, date_level, bond_level, n_dates, n_bonds, bind::view_mut(block_columns)))
                return PanelLayout{{bind::I64Array(py::ssize_t{0}), *date_labels},
                                   {bind::I64Array(py::ssize_t{0}), *bond_labels},
                                   names[date_level],
                                   names[bond_level],
                                   {true, true, true},
                                   PanelLayout::HeldCodes{index, date_level, bond_level},
                                   block_columns};
        }
    }
    PanelLayout layout{groups_in_use(index, date_level, plain_level(index, date_level)),
                       groups_in_use(index, bond_level, plain_level(index, bond_level)), names[date_level],
                       names[bond_level]};
    auto d = layout.date_codes(), b = layout.bond_codes();
    const std::size_t rows = layout.n_dates(), cols = layout.n_bonds();
    layout.cover = bind::without_gil([&] { return core::cell_cover(d, b, rows, cols); });
    return layout;
}

}  // namespace yieldpath_module
