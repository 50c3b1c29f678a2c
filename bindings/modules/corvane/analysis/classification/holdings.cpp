// Holdings seen through the codes of their index levels.
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

py::object asset_type(const char* member) { return global("AssetType").attr(member); }

// ------------------------------------------------------------------ holdings

Holding read_holding(py::handle series, const char* param) {
    bind::require_series(series, param);
    Holding h;
    h.series = py::reinterpret_borrow<py::object>(series);
    h.index = h.series.attr("index"_name);
    h.date = bind::level_codes(h.index, py::str("date"));
    h.id = bind::level_codes(h.index, py::str("order_book_id"));
    h.type = bind::level_codes(h.index, py::str("asset_type"));
    h.weight = bind::float_values(h.series, bind::argument(param));
    h.rows = static_cast<std::size_t>(h.weight.size());
    return h;
}

// The return of every row of `h`, matched on the full index (NaN where `returns` lacks the row).
bind::F64Array returns_on_rows(const Holding& h, py::handle returns, const char* param) {
    bind::SeriesOnAxis src = bind::series_on_axis(returns, h.index, bind::argument(param));
    bind::F64Array out = bind::new_vector(h.rows);
    const core::VectorSource on_rows = src.source();
    const std::span<double> dst = bind::view_mut(out);
    bind::without_gil([&] { core::gather_vector(on_rows, kNaN, dst); });
    return out;
}

// grid[date, class] += weight, weight x return over the rows of `h` (class -1: no class).
void accumulate(const Holding& h, const bind::I64Array& classes, const bind::F64Array& ret, core::ClassGrid& grid) {
    const core::RowCodes dates = bind::view(h.date.codes), cls = bind::view(classes);
    const std::span<const double> weight = bind::view(h.weight), returns = bind::view(ret);
    bind::without_gil([&] { core::accumulate(dates, cls, weight, returns, grid); });
}

// First-appearance codes of `keys` (see core::first_appearance_codes), without the GIL.
std::size_t first_appearance(std::span<const std::int64_t> keys, std::span<std::int64_t> codes,
                             std::vector<std::size_t>& first_row) {
    return bind::without_gil([&] { return core::first_appearance_codes(keys, codes, first_row); });
}

// Position of `value` among a level's labels (-1 when absent; a missing value is never a label).
std::int64_t label_position(py::handle labels, py::handle value) {
    if (bind::is_missing_scalar(value)) return -1;
    py::list all = labels.attr("tolist"_name)();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (equals(all[i], value)) return static_cast<std::int64_t>(i);
    return -1;
}

// Which labels of a level some row uses.
std::vector<bool> used_codes(const bind::LevelCodes& level) {
    std::vector<bool> used(py::len(level.labels), false);
    for (std::int64_t c : bind::view(level.codes))
        if (c >= 0) used[static_cast<std::size_t>(c)] = true;
    return used;
}

bool uses(const bind::LevelCodes& level, std::int64_t code) {
    if (code < 0) return false;
    for (std::int64_t c : bind::view(level.codes))
        if (c == code) return true;
    return false;
}

// The distinct asset-type codes of the rows, in order of first appearance.
std::vector<std::int64_t> types_in_row_order(const Holding& h) {
    std::vector<std::size_t> first;
    bind::I64Array codes(static_cast<py::ssize_t>(h.rows));
    first_appearance(bind::view(h.type.codes), {codes.mutable_data(), h.rows}, first);
    std::vector<std::int64_t> out;
    for (std::size_t row : first) out.push_back(h.type.codes.data()[row]);
    return out;
}

py::object to_index(py::handle dates) {
    if (py::isinstance(dates, bind::pandas().attr("Index"_name))) return py::reinterpret_borrow<py::object>(dates);
    return bind::pandas().attr("Index"_name)(dates);
}

// The analysed dates in ascending order, under their own name.
py::object ascending(py::handle dates) {
    py::object idx = to_index(dates);
    if (!idx.attr("is_monotonic_increasing"_name).cast<bool>()) idx = idx.attr("sort_values"_name)();
    return idx;
}

}  // namespace classification_module
