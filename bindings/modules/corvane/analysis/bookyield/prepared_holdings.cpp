// prepare_virtual_holding: the groups joined into one holding with the other assets' returns.
#include "corvane/bind/names.hpp"
#include "bookyield.hpp"

namespace bookyield_module {

// The return getters of the holdings no group covers, made per call of
// prepare_virtual_holding: zeros, or the special-asset contributions reshaped by date and id.
py::object make_other_return_getter(py::object special_assets_return) {
    py::cpp_function native;
    if (special_assets_return.is_none()) {
        native = py::cpp_function([](py::object order_book_ids, py::object dates) {
            return bind::pandas().attr("DataFrame"_name)(0.0, "index"_a = dates, "columns"_a = order_book_ids,
                                                    "dtype"_a = "float64");
        });
    } else {
        native = py::cpp_function([special_assets_return](py::object order_book_ids, py::object dates) {
            py::object table = special_assets_return.attr("reset_index"_name)().attr("pivot"_name)(
                "index"_a = "date", "columns"_a = "order_book_id", "values"_a = "return");
            return table.attr("reindex"_name)("index"_a = dates, "columns"_a = order_book_ids).attr("fillna"_name)(0.0);
        });
    }
    return bind::make_function(kModule,
                               {"_get_other_return", "order_book_ids, dates", nullptr,
                                "prepare_virtual_holding.<locals>._get_other_return"},
                               native);
}

py::list weight_and_return_columns() {
    py::list columns;
    columns.append("weight");
    columns.append("return");
    return columns;
}

// The groups' rows end to end as one two-column block on one index, sorted by the index
// with pandas (for parts whose indexes the code path below cannot join).
py::object joined_by_pandas(const py::list& weight_parts, const py::list& return_parts) {
    py::object index = weight_parts[0].attr("index"_name);
    if (py::len(weight_parts) > 1) {
        py::list rest;
        for (std::size_t i = 1; i < py::len(weight_parts); ++i) rest.append(weight_parts[i].attr("index"_name));
        index = index.attr("append"_name)(rest);
    }
    bind::F64Array block = bind::new_matrix(py::len(index), 2);
    double* out = block.mutable_data();
    for (std::size_t part = 0; part < py::len(weight_parts); ++part) {
        bind::F64Array w = bind::float_values(weight_parts[part]);
        bind::F64Array r = bind::float_values(return_parts[part]);
        if (r.size() != w.size()) throw py::value_error("virtual holdings: a group's returns do not match its weights");
        for (py::ssize_t i = 0; i < w.size(); ++i, out += 2) {
            out[0] = w.data()[i];
            out[1] = r.data()[i];
        }
    }
    return bind::make_frame(block, index, weight_and_return_columns()).attr("sort_index"_name)();
}

// The same join through level codes: each level of the result is the sorted union of the
// parts' levels, each part's codes are moved onto it, and the rows are put in index order
// by a stable sort of the codes (skipped when already in order), as sort_index orders
// them. Gives up (an empty result) where pandas' own rules would be needed: an index that
// is not a three-level MultiIndex of the same names, a missing label, levels that do not
// sort.
std::optional<py::object> joined_on_codes(const py::list& weight_parts, const py::list& return_parts) {
    constexpr std::size_t kLevels = 3;
    const std::size_t n_parts = py::len(weight_parts);
    py::object multi = bind::pandas().attr("MultiIndex"_name);
    std::vector<py::object> indexes;
    py::object names = weight_parts[0].attr("index"_name).attr("names"_name);
    std::size_t n = 0;
    for (std::size_t p = 0; p < n_parts; ++p) {
        py::object index = weight_parts[p].attr("index"_name);
        if (!py::isinstance(index, multi) || py::len(index.attr("levels"_name)) != kLevels ||
            !bind::equals(index.attr("names"_name), names) || py::len(return_parts[p]) != py::len(index)) {
            return std::nullopt;
        }
        indexes.push_back(index);
        n += py::len(index);
    }

    py::list levels;
    for (std::size_t k = 0; k < kLevels; ++k) {
        py::object level = indexes[0].attr("levels"_name)[py::int_(k)];
        for (std::size_t p = 1; p < n_parts; ++p) {
            py::object other = indexes[p].attr("levels"_name)[py::int_(k)];
            if (!level.attr("equals"_name)(other).cast<bool>()) level = level.attr("union"_name)(other);
        }
        if (!level.attr("is_monotonic_increasing"_name).cast<bool>() || !level.attr("is_unique"_name).cast<bool>()) {
            return std::nullopt;
        }
        levels.append(level);
    }

    // Per part: its codes, where its labels sit in the joined levels, its two columns.
    struct Part {
        bind::I64Array codes[kLevels], positions[kLevels];
        bind::F64Array weights, returns;
    };
    struct PartView {
        core::Codes codes[kLevels], positions[kLevels];
    };
    std::vector<Part> parts(n_parts);
    std::vector<PartView> views(n_parts);
    std::vector<core::LevelPart> stacked(n_parts);
    for (std::size_t p = 0; p < n_parts; ++p) {
        for (std::size_t k = 0; k < kLevels; ++k) {
            parts[p].codes[k] = bind::I64Array(indexes[p].attr("codes"_name)[py::int_(k)]);
            parts[p].positions[k] = bind::positions(levels[k], indexes[p].attr("levels"_name)[py::int_(k)]);
            views[p].codes[k] = bind::view(parts[p].codes[k]);
            views[p].positions[k] = bind::view(parts[p].positions[k]);
        }
        parts[p].weights = bind::float_values(weight_parts[p]);
        parts[p].returns = bind::float_values(return_parts[p]);
        if (parts[p].weights.size() != parts[p].returns.size()) return std::nullopt;
        stacked[p] = {views[p].codes, views[p].positions, bind::view(parts[p].weights), bind::view(parts[p].returns)};
    }

    bind::I64Array codes[kLevels] = {bind::I64Array(n), bind::I64Array(n), bind::I64Array(n)};
    std::span<std::int64_t> out_codes[kLevels];
    std::size_t n_labels[kLevels];
    for (std::size_t k = 0; k < kLevels; ++k) {
        out_codes[k] = bind::view_mut(codes[k]);
        n_labels[k] = py::len(levels[k]);
    }
    bind::F64Array block = bind::new_matrix(n, 2);
    const std::span<double> cells = bind::view_mut(block);
    const bool complete = bind::without_gil([&] { return core::stack_parts(stacked, out_codes, n_labels, cells); });
    if (!complete) return std::nullopt;

    py::list code_list;
    for (auto& c : codes) code_list.append(c);
    return bind::make_frame(block, bind::make_multiindex(levels, code_list, names), weight_and_return_columns());
}

py::object prepare_virtual_holding(py::object daily_weights, py::object special_assets_return) {
    bind::float_values(daily_weights, bind::argument("daily_weights"));  // values match the index
    if (py::len(daily_weights) == 0) bind::raise_error("InvalidInput", "持仓权重为空: daily_weights 没有任何持仓, 无法计算虚拟持仓");

    py::object compute = global("_compute_by_asset_type");
    py::list weight_parts, return_parts;
    py::list handled;
    for (py::handle group : global("_virtual_holding_map")) {
        py::object asset_types = group[py::int_(0)];
        for (py::handle t : asset_types) handled.append(t);
        py::tuple pair = compute(daily_weights, asset_types, group[py::int_(1)]);
        if (!pair[0].is_none()) {
            weight_parts.append(pair[0]);
            return_parts.append(pair[1]);
        }
    }

    // The asset types held, in order of first appearance (a missing type where it first
    // appears), read from the level's codes.
    bind::LevelCodes types = bind::level_codes(daily_weights.attr("index"_name), py::str("asset_type"));
    const auto type_codes = bind::view(types.codes);
    const std::size_t n_types = py::len(types.labels);
    core::Appearances held = bind::without_gil([&] { return core::first_appearances(type_codes, n_types); });
    py::list present = types.labels.attr("take"_name)(bind::int_array(held.order)).attr("tolist"_name)();
    if (held.missing_at >= 0) present.attr("insert"_name)(held.missing_at, kNaN);

    py::list others;
    for (py::handle t : present) {
        if (!handled.contains(t)) others.append(t);
    }
    if (py::len(others) > 0) {
        py::tuple pair = compute(daily_weights, others, make_other_return_getter(special_assets_return));
        if (!pair[0].is_none()) {
            // The special figure is a contribution to the portfolio's return; over the
            // weight held it is the holding's own return.
            bind::F64Array w = bind::float_values(pair[0]);
            bind::F64Array r = bind::float_values(pair[1]);
            if (r.size() != w.size()) throw py::value_error("virtual holdings: a group's returns do not match its weights");
            bind::F64Array own = bind::new_vector(static_cast<std::size_t>(w.size()));
            const auto wv = bind::view(w), rv = bind::view(r);
            const auto ov = bind::view_mut(own);
            bind::without_gil([&] { core::divide(rv, wv, ov); });
            weight_parts.append(pair[0]);
            return_parts.append(bind::make_series(own, pair[1].attr("index"_name)));
        }
    }
    if (py::len(weight_parts) == 0) {
        bind::raise_error("InvalidInput", "持仓权重缺少资产类型: daily_weights 的 asset_type 全部缺失, 无法计算虚拟持仓");
    }

    // Held ids the market has no quotes for earn nothing; the market-data layer says so
    // (looked up at the call, and only where the installed market-data layer offers it).
    py::object warn = bind::optional_outside("corvane.marketdata.holding_gaps", "warn_held_gaps");
    if (!warn.is_none()) warn(daily_weights);

    std::optional<py::object> joined = joined_on_codes(weight_parts, return_parts);
    return joined ? *joined : joined_by_pandas(weight_parts, return_parts);
}

}  // namespace bookyield_module
