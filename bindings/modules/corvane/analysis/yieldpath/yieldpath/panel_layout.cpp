// A valuation panel's column laid out as dates x bonds.
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- panel layout

PanelLayout panel_layout(py::handle panel) {
    py::object index = panel.attr("index");
    auto [date_level, bond_level] = named_and_other_level(index, "date");
    py::object names = index.attr("names");
    PanelLayout layout{bind::level_groups(index, date_level), bind::level_groups(index, bond_level), names[date_level],
                       names[bond_level]};
    auto d = bind::view(layout.dates.codes), b = bind::view(layout.bonds.codes);
    const std::size_t rows = layout.n_dates(), cols = layout.n_bonds();
    layout.cover = bind::without_gil([&] { return core::cell_cover(d, b, rows, cols); });
    return layout;
}

}  // namespace yieldpath_module
