// Virtual holdings: the groups of a holding by asset type with their returns.
#include "corvane/bind/names.hpp"
#include "bookyield.hpp"

namespace bookyield_module {

// ------------------------------------------------------------------ virtual holdings

// One group of a holding on its earning dates.
struct GroupPart {
    bind::I64Array rows;     // the group's rows in the holding, in holding order
    py::object index;        // their index, the date level holding the earning dates
    bind::F64Array returns;  // each row's return of its earning date
};

// The rows of `asset_types`, their earning dates and their returns from one request to
// `getter`, all worked through the level codes: each distinct date and id is hashed once
// and the group's index is built from its levels and codes, level for level as the
// holding's (the date, id and asset-type levels found by name, any others carried along).
std::optional<GroupPart> group_part(py::handle holdings, py::handle asset_types, py::handle getter) {
    py::object holding_index = holdings.attr("index"_name);
    const bind::LevelCodes type = bind::level_codes(holding_index, py::str("asset_type"));
    py::array_t<bool> type_flags(type.labels.attr("isin"_name)(asset_types));
    // No label of the group in the level: nothing to select.
    if (std::none_of(type_flags.data(), type_flags.data() + type_flags.size(), [](bool b) { return b; })) {
        return std::nullopt;
    }
    py::array_t<bool> row_flags(type.codes.size());
    const std::span<const bool> level_flags{type_flags.data(), static_cast<std::size_t>(type_flags.size())};
    const std::span<bool> flags{row_flags.mutable_data(), static_cast<std::size_t>(row_flags.size())};
    const auto type_codes = bind::view(type.codes);
    const std::vector<std::int64_t> selected = bind::without_gil([&] {
        core::flags_by_code(type_codes, level_flags, flags);
        return core::flagged_rows(flags);
    });
    if (selected.empty()) return std::nullopt;

    // The group's codes per level, renumbered over the labels its rows use (in level order).
    const std::size_t n = selected.size(), n_levels = py::len(holding_index.attr("levels"_name));
    const std::size_t date_at = bind::level_number(holding_index, py::str("date")).cast<std::size_t>();
    const std::size_t id_at = bind::level_number(holding_index, py::str("order_book_id")).cast<std::size_t>();
    std::vector<bind::LevelCodes> levels;
    std::vector<bind::I64Array> codes;
    std::vector<std::vector<std::int64_t>> used(n_levels);
    std::vector<std::span<const std::int64_t>> source;
    std::vector<std::span<std::int64_t>> target;
    std::vector<std::size_t> n_labels;
    for (std::size_t k = 0; k < n_levels; ++k) {
        levels.push_back(bind::level_codes(holding_index, py::int_(k)));
        codes.emplace_back(static_cast<py::ssize_t>(n));
        source.push_back(bind::view(levels[k].codes));
        target.push_back(bind::view_mut(codes[k]));
        n_labels.push_back(py::len(levels[k].labels));
    }
    core::Appearances appearances = bind::without_gil([&] {
        used = core::select_rows(source, selected, n_labels, target);
        return core::first_appearances(target[id_at], used[id_at].size());
    });

    // Relabel the distinct holding dates with their earning dates.
    py::object date_level = levels[date_at].labels.attr("take"_name)(bind::int_array(used[date_at]));
    py::object earning = bind::pandas().attr("Index"_name)(global("shift1_by_trading_date")(date_level));
    if (!earning.attr("is_unique"_name).cast<bool>()) {
        py::object dup = earning.attr("duplicated"_name)("keep"_a = false);
        py::object holding_dates = date_level[dup];
        py::object shared = earning[dup];
        bind::raise_error("InvalidInput", "持仓日期 " + py::str(py::list(holding_dates)).cast<std::string>() + " 对应同一个收益日 " +
                      py::str(py::list(shared.attr("unique"_name)())).cast<std::string>() +
                      ", 同一收益日只能有一个持仓日, 无法计算虚拟持仓");
    }
    py::list level_list, code_list;
    for (std::size_t k = 0; k < n_levels; ++k) {
        level_list.append(k == date_at ? earning : levels[k].labels.attr("take"_name)(bind::int_array(used[k])));
        code_list.append(codes[k]);
    }
    py::object index = bind::make_multiindex(level_list, code_list, holding_index.attr("names"_name));
    py::object id_level = level_list[id_at];

    // One request: the ids in order of first appearance (a missing id where it first
    // appears), the earning dates ascending.
    py::object order_book_ids = id_level.attr("take"_name)(bind::int_array(appearances.order));
    if (appearances.missing_at >= 0) order_book_ids = order_book_ids.attr("insert"_name)(appearances.missing_at, kNaN);
    py::object dates = earning.attr("is_monotonic_increasing"_name).cast<bool>() ? earning : earning.attr("sort_values"_name)();
    py::object answer = getter(order_book_ids, dates);

    // One keyed look-up of every row: (earning date, id) -> the answer's cell.
    bind::F64Strided values = bind::frame_values(answer, bind::answer_of(getter));
    bind::I64Array date_rows = bind::positions(answer.attr("index"_name), earning);
    bind::I64Array id_cols = bind::positions(answer.attr("columns"_name), id_level);
    bind::I64Array rows(n), cols(n);
    bind::F64Array returns = bind::new_vector(n);
    const core::TableView table = bind::table_view(values);
    const auto date_rows_view = bind::view(date_rows), id_cols_view = bind::view(id_cols);
    const auto rows_view = bind::view_mut(rows), cols_view = bind::view_mut(cols);
    const auto returns_view = bind::view_mut(returns);
    const std::ptrdiff_t missing = bind::without_gil([&] {
        core::compose_positions(target[date_at], date_rows_view, rows_view);
        core::compose_positions(target[id_at], id_cols_view, cols_view);
        return core::gather_pairs(table, rows_view, cols_view, returns_view);
    });
    if (missing >= 0) {
        py::object key = index[py::int_(missing)];
        bind::raise_error(PyExc_KeyError, py::make_tuple(key[py::int_(0)], key[py::int_(1)]));
    }
    return GroupPart{bind::int_array(selected), index, returns};
}

py::tuple compute_by_asset_type(py::object indv_day_holdings, py::object asset_types, py::object daily_return_getter) {
    std::optional<GroupPart> part = group_part(indv_day_holdings, asset_types, daily_return_getter);
    if (!part) return py::make_tuple(py::none(), py::none());
    // The selected weights are a copy: the caller's series is never changed.
    py::object weights = indv_day_holdings.attr("array"_name).attr("take"_name)(part->rows);
    py::object holdings = bind::pandas().attr("Series"_name)(weights, "index"_a = part->index,
                                                        "name"_a = indv_day_holdings.attr("name"_name));
    return py::make_tuple(holdings, bind::make_series(part->returns, part->index));
}

}  // namespace bookyield_module
