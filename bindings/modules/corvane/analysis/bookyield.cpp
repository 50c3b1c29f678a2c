// corvane.analysis.bookyield: the benchmark description check, the virtual holdings of a
// portfolio and the per-analysis portfolio performance object BookYield.
//
// Module-level names (the data client, the benchmark functions, shift1_by_trading_date,
// the return-getter table ...) are read from the module at each call, as a Python
// module's globals would be, so a host or a test that rebinds them is heard.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "corvane/bind/module.hpp"
#include "corvane/core/holdings.hpp"
#include "corvane/core/leverage.hpp"
#include "corvane/core/levels.hpp"
#include "corvane/core/table.hpp"

namespace bookyield_module {

using bind::kNaN;
constexpr const char* kModule = "corvane.analysis.bookyield";

using bind::global;

// Declared noreturn, so a branch that ends in this call needs no return or else after it: the
// checks below can go on as if the condition held.
[[noreturn]] void invalid_input(const std::string& message) { bind::raise_outside("InvalidInput", message); }

// ------------------------------------------------------------------ benchmark description

constexpr const char* kCheckedDoc =
    "Validate a benchmark description {\"type\", \"detail\"[, \"name\"]} and return the triple\n"
    "(name, type, detail). INDEX and YIELD_RATE details are texts, a MIXED_INDEX detail a\n"
    "mapping of id to weight summing to 1 within 0.001, a CASH detail a finite number\n"
    "(handed on as float). Raises InvalidInput on a malformed description.";

// Works from the outside in: the container, the two required keys, a known type, then the detail
// in the form that type takes. The type is handed back as given, while a CASH detail and a lacking
// name are replaced. book_yield_init calls it through the module name and unpacks the triple by
// position, so the order name, type, detail has to stay.
py::tuple checked_benchmark_info(py::object benchmark_info) {
    bind::check_exact_dict(benchmark_info, "benchmark_info");
    // None gets its own error, a TypeError in the words Python uses for the `in` operator on None,
    // raised before the key look-ups below.
    if (benchmark_info.is_none()) throw py::type_error("argument of type 'NoneType' is not iterable");
    py::dict info = benchmark_info;
    // Built before any check, because each failure of shape below reports the whole description as
    // it was received. The weight sum is the one check with a message of its own.
    const std::string format_error = "基准格式有误: " + py::str(benchmark_info).cast<std::string>();

    if (!info.contains("type") || !info.contains("detail")) invalid_input(format_error);
    py::object type = info["type"];
    py::object BenchmarkType = global("BenchmarkType");
    // Membership is asked before any comparison with single members. A type that passes here but
    // has no branch below still ends in the final else, so a member added to BenchmarkType is
    // refused until it gets a branch of its own.
    if (!BenchmarkType.attr("contains")(type).cast<bool>()) invalid_input(format_error);
    py::object detail = info["detail"];

    // Compares with Python's ==, not by identity, so a value that equals the member matches even
    // when it is another object.
    auto is = [&](const char* member) { return type.equal(BenchmarkType.attr(member)); };
    if (is("INDEX") || is("YIELD_RATE")) {
        if (!py::isinstance<py::str>(detail)) invalid_input(format_error);
    } else if (is("MIXED_INDEX")) {
        if (!py::isinstance<py::dict>(detail)) invalid_input(format_error);
        // Summed in the mapping's order from the integer 0, with Python's own addition.
        py::object total = py::int_(0);
        // An empty mapping leaves the total at 0, which is 1 away from the target and so is
        // refused below. Weights 0.6 and 0.3995 give 0.9995, off by 0.0005, and pass; 0.6 and 0.39
        // give 0.99, off by 0.01, and fail.
        for (auto item : py::reinterpret_borrow<py::dict>(detail)) total = total + item.second;
        const double sum = py::float_(total).cast<double>();
        // A NaN or infinite sum is no valid mix either (a NaN would pass the distance test).
        if (!std::isfinite(sum) || std::fabs(sum - 1.0) > 0.001) invalid_input("混合指数基准权重之和不为100%");
    } else if (is("CASH")) {
        if (!py::isinstance<py::int_>(detail) && !py::isinstance<py::float_>(detail)) invalid_input(format_error);
        const double value = py::float_(detail).cast<double>();
        if (!std::isfinite(value)) invalid_input(format_error);
        // Rebound before the name is chosen, so a CASH description without a name is named after
        // the float: a detail of 1 gives the name "1.0", not "1".
        detail = py::float_(value);
    } else {
        invalid_input(format_error);
    }

    // A name that is present but None is treated like a lacking one. Either way the text of the
    // detail stands in: the id itself for INDEX, the printed mapping for MIXED_INDEX.
    py::object name = info.contains("name") ? py::object(info["name"]) : py::object(py::none());
    if (name.is_none()) name = py::str(detail);
    return py::make_tuple(name, type, detail);
}

// ------------------------------------------------------------------ virtual holdings

constexpr const char* kComputeDoc =
    "Virtual holdings of one group of asset types: the rows of `indv_day_holdings` of those\n"
    "types, the date level moved to the next trading day (the earning date), and each row's\n"
    "return of its earning date from `daily_return_getter(order_book_ids, dates)`.\n"
    "Returns (holdings, returns) on one index, or (None, None) when the group holds nothing.";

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
    py::object holding_index = holdings.attr("index");
    const bind::LevelCodes type = bind::level_codes(holding_index, py::str("asset_type"));
    // The type test runs once per label of the level, not once per row; the codes then spread the
    // answer over the rows. With labels [a, b, c], a group of [b] and row codes [2, 1, 1, 0], the
    // label flags are [no, yes, no] and the selected rows are [1, 2].
    py::array_t<bool> type_flags(type.labels.attr("isin")(asset_types));
    // No label of the group in the level: nothing to select.
    if (std::none_of(type_flags.data(), type_flags.data() + type_flags.size(), [](bool b) { return b; })) {
        return std::nullopt;
    }
    py::array_t<bool> row_flags(type.codes.size());
    const std::span<const bool> level_flags{type_flags.data(), static_cast<std::size_t>(type_flags.size())};
    const std::span<bool> flags{row_flags.mutable_data(), static_cast<std::size_t>(row_flags.size())};
    const auto type_codes = bind::view(type.codes);
    // The spans are taken while the GIL is held, so the work inside handles plain memory and
    // touches no Python object. The later without_gil blocks follow the same pattern.
    const std::vector<std::int64_t> selected = bind::without_gil([&] {
        core::flags_by_code(type_codes, level_flags, flags);
        return core::flagged_rows(flags);
    });
    // A second test is needed after the one on the labels, since a pandas level may keep labels
    // that no row uses any more, for example after a slice. The group then matches a label but has
    // no rows.
    if (selected.empty()) return std::nullopt;

    // The group's codes per level, renumbered over the labels its rows use (in level order).
    const std::size_t n = selected.size(), n_levels = py::len(holding_index.attr("levels"));
    // Both are positions in the index's own level order, and they serve below to address levels,
    // codes, used and target alike. Those four must therefore stay filled in level order.
    const std::size_t date_at = holding_index.attr("_get_level_number")("date").cast<std::size_t>();
    const std::size_t id_at = holding_index.attr("_get_level_number")("order_book_id").cast<std::size_t>();
    std::vector<bind::LevelCodes> levels;
    std::vector<bind::I64Array> codes;
    std::vector<std::vector<std::int64_t>> used(n_levels);
    std::vector<std::span<const std::int64_t>> source;
    std::vector<std::span<std::int64_t>> target;
    std::vector<std::size_t> n_labels;
    // The spans in source and target view arrays held by levels and codes, so both vectors have to
    // outlive the work on the spans. Growing the vectors moves the array handles, not the array
    // data.
    for (std::size_t k = 0; k < n_levels; ++k) {
        levels.push_back(bind::level_codes(holding_index, py::int_(k)));
        codes.emplace_back(static_cast<py::ssize_t>(n));
        source.push_back(bind::view(levels[k].codes));
        target.push_back(bind::view_mut(codes[k]));
        n_labels.push_back(py::len(levels[k].labels));
    }
    core::Appearances appearances = bind::without_gil([&] {
        for (std::size_t k = 0; k < n_levels; ++k) {
            // The selected rows' codes are copied first and then renumbered in place, so the
            // holding's own codes stay as they are. If the copied codes are [5, 2, 5], used
            // becomes [2, 5] and the codes become [1, 0, 1]; used thus leads from a new code back
            // to the old label.
            core::take_codes(source[k], selected, target[k]);
            used[k] = core::compact_codes(target[k], n_labels[k]);
        }
        // Has to follow the loop: it reads the id codes after their renumbering, and its label
        // count is the number of ids the group uses, not the size of the holding's level.
        return core::first_appearances(target[id_at], used[id_at].size());
    });

    // Relabel the distinct holding dates with their earning dates.
    py::object date_level = levels[date_at].labels.attr("take")(bind::int_array(used[date_at]));
    // The shift is asked for once per distinct date in use. It must return one date per input date
    // in the same order, because the date codes are not touched and position i of this index has
    // to stay the earning date of holding date i.
    py::object earning = bind::pandas().attr("Index")(global("shift1_by_trading_date")(date_level));
    // Two holding dates can share a next trading day: in an ordinary week, a Friday and the
    // Saturday after it both lead to Monday. Their rows would then fall on one earning date and be
    // added up as one day's portfolio, so the whole request is refused.
    if (!earning.attr("is_unique").cast<bool>()) {
        // keep=False marks each member of a clash, the first one included, so the message names
        // all the holding dates involved.
        py::object dup = earning.attr("duplicated")("keep"_a = false);
        py::object holding_dates = date_level[dup];
        py::object shared = earning[dup];
        invalid_input("持仓日期 " + py::str(py::list(holding_dates)).cast<std::string>() + " 对应同一个收益日 " +
                      py::str(py::list(shared.attr("unique")())).cast<std::string>() +
                      ", 同一收益日只能有一个持仓日, 无法计算虚拟持仓");
    }
    py::list level_list, code_list;
    for (std::size_t k = 0; k < n_levels; ++k) {
        // The earning dates take the place of the date level and the remaining levels are cut down
        // to the labels in use. Both match the renumbered codes, which is why these can go into
        // the new index unchanged.
        level_list.append(k == date_at ? earning : levels[k].labels.attr("take")(bind::int_array(used[k])));
        code_list.append(codes[k]);
    }
    py::object index = bind::make_multiindex(level_list, code_list, holding_index.attr("names"));
    py::object id_level = level_list[id_at];

    // One request: the ids in order of first appearance (a missing id where it first
    // appears), the earning dates ascending.
    py::object order_book_ids = id_level.attr("take")(bind::int_array(appearances.order));
    // The codes hold no label for a missing id, so it has to be put back by hand. Ids first seen
    // as A, missing, B give the labels A, B and the position 1, and the insertion yields A, NaN,
    // B.
    if (appearances.missing_at >= 0) order_book_ids = order_book_ids.attr("insert")(appearances.missing_at, kNaN);
    // Only the request gets the sorted dates. `earning` itself keeps its order, since the date
    // codes point into it by position.
    py::object dates = earning.attr("is_monotonic_increasing").cast<bool>() ? earning : earning.attr("sort_values")();
    py::object answer = getter(order_book_ids, dates);

    // One keyed look-up of every row: (earning date, id) -> the answer's cell.
    bind::F64Strided values = bind::frame_values(answer, bind::answer_of(getter));
    // Dates and ids are looked up in the answer's own index and columns, so the getter is free to
    // return its rows and columns in another order than requested.
    bind::I64Array date_rows = bind::positions(answer.attr("index"), earning);
    bind::I64Array id_cols = bind::positions(answer.attr("columns"), id_level);
    bind::I64Array rows(n), cols(n);
    bind::F64Array returns = bind::new_vector(n);
    const core::TableView table = bind::table_view(values);
    const auto date_rows_view = bind::view(date_rows), id_cols_view = bind::view(id_cols);
    const auto rows_view = bind::view_mut(rows), cols_view = bind::view_mut(cols);
    const auto returns_view = bind::view_mut(returns);
    const std::ptrdiff_t missing = bind::without_gil([&] {
        // Joins two look-ups into one: a row's code picks an earning date or id, and that label's
        // position picks the row or column of the answer. With date_rows [4, 7], a holding row of
        // date code 1 reads row 7 of the answer.
        core::compose_positions(target[date_at], date_rows_view, rows_view);
        core::compose_positions(target[id_at], id_cols_view, cols_view);
        return core::gather_pairs(table, rows_view, cols_view, returns_view);
    });
    // The lambda hands out the number of a row whose pair the answer does not hold, and a negative
    // number when there is none. The KeyError is built here because Python objects may only be
    // touched with the GIL held. A getter therefore has to cover each (date, id) pair that is
    // held.
    if (missing >= 0) {
        py::object key = index[py::int_(missing)];
        PyErr_SetObject(PyExc_KeyError, py::make_tuple(key[py::int_(0)], key[py::int_(1)]).ptr());
        throw py::error_already_set();
    }
    // The row numbers go back along with the index so that the caller can pick the weights in the
    // very order in which the index and the returns were built.
    return GroupPart{bind::int_array(selected), index, returns};
}

// Puts weights and returns on one shared index, so entry i of both series is the same holding. The
// pair of Nones lets prepare_virtual_holding skip a group without looking into it. It is published
// as _compute_by_asset_type and called under that name.
py::tuple compute_by_asset_type(py::object indv_day_holdings, py::object asset_types, py::object daily_return_getter) {
    std::optional<GroupPart> part = group_part(indv_day_holdings, asset_types, daily_return_getter);
    if (!part) return py::make_tuple(py::none(), py::none());
    // The selected weights are a copy: the caller's series is never changed.
    py::object weights = indv_day_holdings.attr("array").attr("take")(part->rows);
    py::object holdings = bind::pandas().attr("Series")(weights, "index"_a = part->index,
                                                        "name"_a = indv_day_holdings.attr("name"));
    return py::make_tuple(holdings, bind::make_series(part->returns, part->index));
}

// The return getters of the holdings no group covers, made per call of
// prepare_virtual_holding: zeros, or the special-asset contributions reshaped by date and id.
py::object make_other_return_getter(py::object special_assets_return) {
    // Both variants answer with a dates by ids frame of exactly the labels requested, the shape
    // group_part reads, so the holdings without a group pass through the same code as the others.
    py::cpp_function native;
    if (special_assets_return.is_none()) {
        native = py::cpp_function([](py::object order_book_ids, py::object dates) {
            return bind::pandas().attr("DataFrame")(0.0, "index"_a = dates, "columns"_a = order_book_ids,
                                                    "dtype"_a = "float64");
        });
    } else {
        // The capture holds a reference to the series, which keeps it alive for as long as the
        // getter exists.
        native = py::cpp_function([special_assets_return](py::object order_book_ids, py::object dates) {
            // The index levels become columns and the values take the series' name, so the series
            // has to be named "return" and have the levels "date" and "order_book_id". pivot
            // raises a ValueError when a date and id pair occurs twice.
            py::object table = special_assets_return.attr("reset_index")().attr("pivot")(
                "index"_a = "date", "columns"_a = "order_book_id", "values"_a = "return");
            // Brings the table onto exactly the requested labels, without which group_part would
            // raise a KeyError for a holding that has no special figure. The gaps this opens, and
            // NaNs already present, count as 0.
            return table.attr("reindex")("index"_a = dates, "columns"_a = order_book_ids).attr("fillna")(0.0);
        });
    }
    return bind::make_function(kModule,
                               {"_get_other_return", "order_book_ids, dates", nullptr,
                                "prepare_virtual_holding.<locals>._get_other_return"},
                               native);
}

constexpr const char* kPrepareDoc =
    "Virtual holdings of a portfolio: a DataFrame indexed by (date, order_book_id, asset_type),\n"
    "date being the earning date (the next trading day after the holding date), with the\n"
    "columns \"weight\" (held at the close of the previous holding date) and \"return\" (the\n"
    "holding's return of the earning date), one row per input row, sorted. Asset types of no\n"
    "return group take special_assets_return / weight, or 0.";

// The order matches the two-column blocks of both joins, weight in column 0 and return in column
// 1; changing one without the other would swap the figures silently.
py::list weight_and_return_columns() {
    py::list columns;
    columns.append("weight");
    columns.append("return");
    return columns;
}

// The groups' rows end to end as one two-column block on one index, sorted by the index
// with pandas (for parts whose indexes the code path below cannot join).
py::object joined_by_pandas(const py::list& weight_parts, const py::list& return_parts) {
    py::object index = weight_parts[0].attr("index");
    if (py::len(weight_parts) > 1) {
        py::list rest;
        for (std::size_t i = 1; i < py::len(weight_parts); ++i) rest.append(weight_parts[i].attr("index"));
        // The indexes are appended in the order of the parts, the same order in which the loop
        // below fills the block, so row i of the block belongs to entry i of the index until both
        // are sorted together.
        index = index.attr("append")(rest);
    }
    bind::F64Array block = bind::new_matrix(py::len(index), 2);
    double* out = block.mutable_data();
    for (std::size_t part = 0; part < py::len(weight_parts); ++part) {
        bind::F64Array w = bind::float_values(weight_parts[part]);
        bind::F64Array r = bind::float_values(return_parts[part]);
        // Checked before the copy, because the loop below runs to the length of the weights and
        // would read past the end of a shorter returns array.
        if (r.size() != w.size()) throw py::value_error("virtual holdings: a group's returns do not match its weights");
        // The output pointer is not reset between parts: with parts of 3 and 2 rows, the first
        // fills rows 0 to 2 and the second goes on at row 3.
        for (py::ssize_t i = 0; i < w.size(); ++i, out += 2) {
            out[0] = w.data()[i];
            out[1] = r.data()[i];
        }
    }
    return bind::make_frame(block, index, weight_and_return_columns()).attr("sort_index")();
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
    py::object multi = bind::pandas().attr("MultiIndex");
    std::vector<py::object> indexes;
    py::object names = weight_parts[0].attr("index").attr("names");
    std::size_t n = 0;
    for (std::size_t p = 0; p < n_parts; ++p) {
        py::object index = weight_parts[p].attr("index");
        // The parts come from _compute_by_asset_type, which is read from the module and may be
        // rebound, so their shape is tested here and not assumed. The lengths must agree because
        // row offsets are later counted from them.
        if (!py::isinstance(index, multi) || py::len(index.attr("levels")) != kLevels ||
            !bind::equals(index.attr("names"), names) || py::len(return_parts[p]) != py::len(index)) {
            return std::nullopt;
        }
        indexes.push_back(index);
        n += py::len(index);
    }

    py::list levels;
    for (std::size_t k = 0; k < kLevels; ++k) {
        py::object level = indexes[0].attr("levels")[py::int_(k)];
        for (std::size_t p = 1; p < n_parts; ++p) {
            py::object other = indexes[p].attr("levels")[py::int_(k)];
            // Parts cut from one holding often share equal levels, and those are kept as they are;
            // a union is formed only where they differ.
            if (!level.attr("equals")(other).cast<bool>()) level = level.attr("union")(other);
        }
        // The sort below compares codes, not labels. That gives the order of the labels only if a
        // smaller code always means a smaller label, so each joined level has to be ascending and
        // free of repeats. A single part whose date level is out of order also ends here.
        if (!level.attr("is_monotonic_increasing").cast<bool>() || !level.attr("is_unique").cast<bool>()) {
            return std::nullopt;
        }
        levels.append(level);
    }

    // Per part: its codes, where its labels sit in the joined levels, its two columns.
    struct Part {
        // Part owns the arrays and PartView holds plain spans onto them, so the copying can run
        // without the GIL. The parts must stay alive and must not be reassigned while the views
        // are in use.
        bind::I64Array codes[kLevels], positions[kLevels];
        bind::F64Array weights, returns;
    };
    struct PartView {
        std::span<const std::int64_t> codes[kLevels], positions[kLevels];
        std::span<const double> weights, returns;
    };
    std::vector<Part> parts(n_parts);
    std::vector<PartView> views(n_parts);
    for (std::size_t p = 0; p < n_parts; ++p) {
        for (std::size_t k = 0; k < kLevels; ++k) {
            parts[p].codes[k] = bind::I64Array(indexes[p].attr("codes")[py::int_(k)]);
            // Maps a part's level onto the joined one. If the joined level is [A, B, C] and the
            // part's is [A, C], the positions are [0, 2], and a row of the part with code 1 gets
            // code 2.
            parts[p].positions[k] = bind::positions(levels[k], indexes[p].attr("levels")[py::int_(k)]);
            views[p].codes[k] = bind::view(parts[p].codes[k]);
            views[p].positions[k] = bind::view(parts[p].positions[k]);
        }
        parts[p].weights = bind::float_values(weight_parts[p]);
        parts[p].returns = bind::float_values(return_parts[p]);
        if (parts[p].weights.size() != parts[p].returns.size()) return std::nullopt;
        views[p].weights = bind::view(parts[p].weights);
        views[p].returns = bind::view(parts[p].returns);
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
    const bool complete = bind::without_gil([&] {
        std::size_t offset = 0;
        for (const PartView& part : views) {
            const std::size_t m = part.weights.size();
            for (std::size_t k = 0; k < kLevels; ++k) {
                // Each part writes to its own stretch of the output. The cells hold two values per
                // row, hence the doubled offset in the interleave: after a first part of 3 rows
                // the second starts at code 3 but at cell 6.
                core::compose_positions(part.codes[k], part.positions[k], out_codes[k].subspan(offset, m));
            }
            core::interleave(part.weights, part.returns, cells.subspan(2 * offset, 2 * m));
            offset += m;
        }
        for (const auto& level : out_codes) {
            // A code of -1 marks a row without a label on that level. Giving up here is harmless
            // to the result, since joined_by_pandas starts again from the untouched parts and the
            // block filled so far is dropped.
            if (std::find(level.begin(), level.end(), -1) != level.end()) return false;
        }
        const core::Codes columns[kLevels] = {out_codes[0], out_codes[1], out_codes[2]};
        if (!core::codes_sorted(columns)) {
            // The order is worked out once, before any array is moved, because `columns` views the
            // same memory that permute then rearranges. The one order is applied to the three code
            // arrays and to the cells, which keeps each row together.
            const std::vector<std::int64_t> order = core::sort_by_codes(columns, n_labels);
            for (auto& level : out_codes) core::permute(order, level);
            core::permute_rows(order, 2, cells);
        }
        return true;
    });
    if (!complete) return std::nullopt;

    py::list code_list;
    for (auto& c : codes) code_list.append(c);
    return bind::make_frame(block, bind::make_multiindex(levels, code_list, names), weight_and_return_columns());
}

// Each group of _virtual_holding_map is turned into a weights and returns pair, the types no group
// names are gathered into one last pair, and the pairs are joined and sorted. compute is read from
// the module once and serves both stages.
py::object prepare_virtual_holding(py::object daily_weights, py::object special_assets_return) {
    bind::require_series(daily_weights, "daily_weights");
    bind::float_values(daily_weights, bind::argument("daily_weights"));  // values match the index
    if (py::len(daily_weights) == 0) invalid_input("持仓权重为空: daily_weights 没有任何持仓, 无法计算虚拟持仓");

    py::object compute = global("_compute_by_asset_type");
    py::list weight_parts, return_parts;
    py::list handled;
    for (py::handle group : global("_virtual_holding_map")) {
        py::object asset_types = group[py::int_(0)];
        // Types are noted for each group, held or not, and before the group is computed; what is
        // left over is decided against this list alone.
        for (py::handle t : asset_types) handled.append(t);
        py::tuple pair = compute(daily_weights, asset_types, group[py::int_(1)]);
        if (!pair[0].is_none()) {
            weight_parts.append(pair[0]);
            return_parts.append(pair[1]);
        }
    }

    // The asset types held, in order of first appearance (a missing type where it first
    // appears), read from the level's codes.
    bind::LevelCodes types = bind::level_codes(daily_weights.attr("index"), py::str("asset_type"));
    const auto type_codes = bind::view(types.codes);
    const std::size_t n_types = py::len(types.labels);
    core::Appearances held = bind::without_gil([&] { return core::first_appearances(type_codes, n_types); });
    // tolist turns the labels into plain Python values, which the test against `handled` then
    // compares with ==.
    py::list present = types.labels.attr("take")(bind::int_array(held.order)).attr("tolist")();
    if (held.missing_at >= 0) present.attr("insert")(held.missing_at, kNaN);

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
            return_parts.append(bind::make_series(own, pair[1].attr("index")));
        }
    }
    // The holding has rows at this point, yet no part came of them. That happens when each row's
    // asset type is missing, since a missing value is no label of the level and so can be selected
    // by no group.
    if (py::len(weight_parts) == 0) {
        invalid_input("持仓权重缺少资产类型: daily_weights 的 asset_type 全部缺失, 无法计算虚拟持仓");
    }

    std::optional<py::object> joined = joined_on_codes(weight_parts, return_parts);
    return joined ? *joined : joined_by_pandas(weight_parts, return_parts);
}

// ------------------------------------------------------------------ BookYield

// Per-date sums of a * b over the rows of a holding series, on the distinct dates of its
// `date` level (ascending); NaN products count as nothing.
std::pair<bind::F64Array, py::object> sum_by_date(py::handle index, const bind::F64Array& a, const bind::F64Array* b) {
    bind::Groups groups = bind::level_groups(index, py::str("date"));
    bind::F64Array sums = bind::new_vector(py::len(groups.uniques));
    const core::Codes codes = bind::view(groups.codes);
    const std::span<const double> av = bind::view(a), bv = b ? bind::view(*b) : std::span<const double>{};
    const std::span<double> out = bind::view_mut(sums);
    bind::without_gil([&] { core::sum_products_by_group(codes, av, bv, out); });
    return {sums, groups.uniques};
}

constexpr const char* kBookYieldDoc =
    "Portfolio performance object of one analysis: the caller's holdings, their virtual\n"
    "holdings, the (de-levered) weights and holding returns, the portfolio's daily return\n"
    "and dates, the validated benchmark and the benchmark's daily and holding returns.";

// The steps depend on one another: the virtual holdings come first, since the leverage dates and a
// derived daily return are read from them. The properties of the class later work from the
// attributes set here.
void book_yield_init(py::object self, py::object daily_weights, py::object benchmark_info, py::object daily_returns,
                     py::object special_asset_return, py::object leverage_ratio) {
    self.attr("asset_weight") = daily_weights;
    py::object holdings = global("prepare_virtual_holding")(daily_weights, special_asset_return);
    self.attr("portfolio_virtual_holdings") = holdings;

    // A leverage Series is relabelled, position by position, with the ascending earning
    // dates. The caller's object is relabelled only once construction has succeeded; a
    // shallow probe raises pandas' length-mismatch error first.
    py::object earning_index = py::none();
    if (bind::is_series(leverage_ratio)) {
        py::object distinct = holdings.attr("index").attr("get_level_values")("date").attr("unique")();
        // The name is dropped so that the leverage Series does not end up with an index called
        // "date". Entries are matched by position alone: three ratios given for Monday to
        // Wednesday become those of Tuesday to Thursday.
        earning_index = distinct.attr("sort_values")().attr("rename")(py::none());
        // A shallow copy has an index of its own, so assigning to it tests the length without
        // altering the caller's Series.
        py::object probe = leverage_ratio.attr("copy")("deep"_a = false);
        probe.attr("index") = earning_index;
    }
    // This is the caller's own object, not a copy, so the relabelling at the end of the function
    // shows in this attribute too.
    self.attr("shifted_leverage_ratio") = leverage_ratio;

    if (daily_returns.is_none()) {
        bind::F64Array w = bind::float_values(holdings["weight"]);
        bind::F64Array r = bind::float_values(holdings["return"]);
        auto [sums, dates] = sum_by_date(holdings.attr("index"), r, &w);
        const std::size_t n = py::len(dates);
        py::object trading = bind::pandas().attr("to_datetime")(
            global("tivorac").attr("get_trading_dates")(dates[py::int_(0)], dates[py::int_(n - 1)]));
        trading = bind::pandas().attr("DatetimeIndex")(trading);
        bind::F64Array derived = bind::new_vector(py::len(trading));
        bind::I64Array at = bind::positions(dates, trading);
        const core::VectorSource src{bind::view(sums), bind::view(at)};
        const std::span<double> dst = bind::view_mut(derived);
        // Trading days without a holding get 0.0, not a gap: holdings earning on Monday and
        // Wednesday give a return series of Monday, Tuesday and Wednesday with 0.0 on Tuesday.
        bind::without_gil([&] { core::gather_vector(src, 0.0, dst); });
        daily_returns = bind::make_series(derived, trading);
    }
    self.attr("portfolio_daily_return") = daily_returns;
    self.attr("benchmark_info") = benchmark_info;

    py::tuple checked = global("checked_benchmark_info")(benchmark_info);
    self.attr("benchmark_name") = checked[0];
    self.attr("benchmark_type") = checked[1];
    self.attr("benchmark_detail") = checked[2];

    // Left to the end because the benchmark check above can still raise, and the caller's Series
    // must then be as it was. The assignment itself was already tried on the probe.
    if (!earning_index.is_none()) leverage_ratio.attr("index") = earning_index;
}

py::object shifted_asset_weight(py::object self) { return self.attr("portfolio_virtual_holdings")["weight"]; }
py::object asset_holding_return(py::object self) { return self.attr("portfolio_virtual_holdings")["return"]; }

// The copy and the rename work on a new index, so a daily return series passed in by the caller
// keeps its own index name.
py::object book_dates(py::object self) {
    return self.attr("portfolio_daily_return").attr("index").attr("copy")().attr("rename")("date");
}

py::object shifted_asset_weight_no_leverage(py::object self) {
    py::object ratio = self.attr("shifted_leverage_ratio");
    py::object weights = self.attr("shifted_asset_weight");
    if (ratio.is_none()) return weights;

    bind::Groups groups = bind::level_groups(weights.attr("index"), py::str("date"));
    // One multiplier is made per distinct date and then applied to that date's rows through the
    // group codes. The ratio must already carry the earning dates, which book_yield_init sees to
    // for a Series.
    bind::F64Array multipliers = bind::leverage_multipliers(ratio, groups.uniques);
    bind::F64Array values = bind::float_values(weights);
    bind::F64Array out = bind::new_vector(static_cast<std::size_t>(values.size()));
    const core::Codes codes = bind::view(groups.codes);
    const std::span<const double> vv = bind::view(values), mv = bind::view(multipliers);
    const std::span<double> ov = bind::view_mut(out);
    bind::without_gil([&] { core::scale_by_group(codes, vv, mv, ov); });
    // Name as the frame arithmetic gives it: kept by a number, kept by a Series of the same name.
    py::object name = weights.attr("name");
    if (bind::is_series(ratio) && !py::object(ratio.attr("name")).equal(name)) name = py::none();
    return bind::make_series(out, weights.attr("index"), name);
}

// The weights and the holding returns come from the same frame of virtual holdings and are in the
// same row order, so they are multiplied by position with no matching of labels.
py::object portfolio_holding_return_no_leverage(py::object self) {
    py::object weights = self.attr("shifted_asset_weight_no_leverage");
    bind::F64Array w = bind::float_values(weights);
    bind::F64Array r = bind::float_values(self.attr("asset_holding_return"));
    auto [sums, dates] = sum_by_date(weights.attr("index"), r, &w);
    py::object target = self.attr("dates");
    bind::F64Array out = bind::new_vector(py::len(target));
    bind::I64Array at = bind::positions(dates, target);
    const core::VectorSource src{bind::view(sums), bind::view(at)};
    const std::span<double> dst = bind::view_mut(out);
    // A date of the daily return series without holdings becomes NaN here, whereas the daily
    // return derived in book_yield_init takes 0.0 for such a day. Code that compares the two
    // series has to allow for this.
    bind::without_gil([&] { core::gather_vector(src, kNaN, dst); });
    return bind::make_series(out, target);
}

// Asks for the benchmark on the portfolio's own dates, so both series cover the same days. The
// function is looked up by its module name at the time of the call.
py::object benchmark_daily_return(py::object self) {
    return global("get_benchmark_daily_return")(self.attr("benchmark_type"), self.attr("benchmark_detail"),
                                                self.attr("dates"));
}

py::object benchmark_holding_return(py::object self) {
    return global("get_benchmark_daily_holding_return")(self.attr("benchmark_type"), self.attr("benchmark_detail"),
                                                        self.attr("dates"));
}

constexpr const char* kAccessorDoc =
    "The analysis's BookYield: the one kept in the analysis context under \"bookyield\", or a\n"
    "new one built from the arguments and kept there. Logs the arguments at debug level.";

py::object get_bookyield_from_context(py::object daily_weights, py::object benchmark_info, py::object daily_returns,
                                      py::object special_asset_return, py::object leverage_ratio) {
    py::object context = global("analysis_context");
    // The text is put together on each call, whatever the logger's level, and also when a stored
    // object is returned afterwards.
    std::string message = "benchmark_info: " + py::str(benchmark_info).cast<std::string>() +
                          ", leverage_ratio: " + py::str(leverage_ratio).cast<std::string>() +
                          ", special_assets_return: " + py::str(special_asset_return).cast<std::string>();
    context.attr("logger").attr("debug")(message);
    py::object stored = context.attr("get_data")("bookyield");
    // A stored object is returned without comparing the arguments with those it was built from, so
    // within one context the first successful call decides the holdings, benchmark and leverage
    // for later ones.
    if (!stored.is_none()) return stored;
    py::object book = global("BookYield")(daily_weights, benchmark_info, daily_returns, special_asset_return,
                                          leverage_ratio);
    // Stored only after construction has succeeded; if BookYield raises, the context keeps nothing
    // and the next call builds anew.
    context.attr("set_data")("bookyield", book);
    return book;
}

py::object method(const char* name, const char* params, const char* qualname, py::cpp_function impl,
                  const char* doc = nullptr, const char* returns = nullptr) {
    return bind::make_function(kModule, {name, params, doc, qualname, returns}, impl);
}

}  // namespace

CORVANE_MODULE(bookyield, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Benchmark description check, virtual holdings and the portfolio performance object.";

    // What the module imports, as module-level names.
    py::module_ pd = bind::pandas();
    // The names assigned from here on are the ones the functions above ask for through global(),
    // as strings. Renaming one here without its look-up still compiles and fails only when the
    // function is called.
    m.attr("pd") = pd;
    m.attr("tivorac") = py::module_::import("tivorac");
    m.attr("InvalidInput") = bind::outside_exception("InvalidInput");
    py::module_ benchmark = py::module_::import("corvane.analysis.benchmark");
    m.attr("get_benchmark_daily_return") = benchmark.attr("get_benchmark_daily_return");
    m.attr("get_benchmark_daily_holding_return") = benchmark.attr("get_benchmark_daily_holding_return");
    m.attr("analysis_context") = py::module_::import("corvane.analysis.context").attr("analysis_context");
    py::module_ daily_return_data = py::module_::import("corvane.marketdata.daily_return_data");
    m.attr("daily_return_data") = daily_return_data;
    m.attr("SingleOrMany") = py::module_::import("corvane.types").attr("SingleOrMany");
    m.attr("shift1_by_trading_date") = py::module_::import("corvane.utils.pandas_util").attr("shift1_by_trading_date");
    py::module_ namesets = py::module_::import("corvane.namesets");
    py::object AssetType = namesets.attr("AssetType");
    m.attr("AssetType") = AssetType;
    m.attr("BenchmarkType") = namesets.attr("BenchmarkType");

    bind::define_layout("BenchmarkInfo",
                        "type: BenchmarkTypeName, detail: BenchmarkDetail, name: NotRequired[Optional[str]]",
                        "A benchmark description: its type, the detail in the form the type takes and an optional\n"
                        "display name.");

    // BookYield: a plain Python class whose members are native functions.
    py::dict members;
    members["__init__"] = method("__init__",
                                 "self, daily_weights: pd.Series, benchmark_info: BenchmarkInfo, "
                                 "daily_returns: Optional[Series] = None, "
                                 "special_asset_return: Optional[Series] = None, leverage_ratio: LeverageRatio = None",
                                 "BookYield.__init__", py::cpp_function(&book_yield_init), nullptr, "None");
    auto getter = [](const char* name, py::object (*impl)(py::object), const char* returns = "Series") {
        std::string qualname = std::string("BookYield.") + name;
        return method(name, "self", qualname.c_str(), py::cpp_function(impl), nullptr, returns);
    };
    // A plain property reads the frame anew at each access. The cached ones below do real work and
    // keep their first result, so replacing an attribute such as shifted_leverage_ratio after the
    // first read does not change them.
    members["shifted_asset_weight"] = bind::make_property(getter("shifted_asset_weight", &shifted_asset_weight));
    members["asset_holding_return"] = bind::make_property(getter("asset_holding_return", &asset_holding_return));
    members["portfolio_holding_return_no_leverage"] = bind::make_cached_property(
        getter("portfolio_holding_return_no_leverage", &portfolio_holding_return_no_leverage));
    members["shifted_asset_weight_no_leverage"] =
        bind::make_cached_property(getter("shifted_asset_weight_no_leverage", &shifted_asset_weight_no_leverage));
    members["dates"] = bind::make_property(getter("dates", &book_dates, "DatetimeIndex"));
    members["benchmark_daily_return"] =
        bind::make_cached_property(getter("benchmark_daily_return", &benchmark_daily_return));
    members["benchmark_holding_return"] =
        bind::make_cached_property(getter("benchmark_holding_return", &benchmark_holding_return));
    m.attr("BookYield") = bind::make_class(kModule, "BookYield", members, kBookYieldDoc);

    // Comes after the class is set on the module, because the dict passed along reads BookYield
    // from there.
    bind::def_function(m,
                       {"get_bookyield_from_context",
                        "daily_weights: pd.Series, benchmark_info: BenchmarkInfo, daily_returns: Optional[Series] = None, "
                        "special_asset_return: Optional[Series] = None, leverage_ratio: LeverageRatio = None",
                        kAccessorDoc, nullptr, "BookYield"},
                       py::cpp_function(&get_bookyield_from_context),
                       py::dict("BookYield"_a = m.attr("BookYield")));
    bind::def_function(m, {"_compute_by_asset_type", "indv_day_holdings, asset_types, daily_return_getter", kComputeDoc},
                       py::cpp_function(&compute_by_asset_type));

    // The return groups, bound once: equity types (with convertibles, sorted), futures,
    // bonds, public funds, options, cash.
    py::list equity = py::list(AssetType.attr("equity")());
    equity.append(AssetType.attr("CONVERTIBLE"));
    // Sorted after the convertibles are added, so they take their place among the other types
    // instead of standing last.
    equity = py::module_::import("builtins").attr("sorted")(equity);
    auto one = [&](const char* type) {
        py::list l;
        l.append(AssetType.attr(type));
        return l;
    };
    // Each entry is a pair of asset types and return getter, read by position in
    // prepare_virtual_holding. The groups must not share a type: each is selected from the full
    // holding on its own, so a type listed twice would bring its rows into the result twice.
    py::list table;
    table.append(py::make_tuple(equity, daily_return_data.attr("get_equity_daily_returns")));
    table.append(py::make_tuple(one("FUTURES"), daily_return_data.attr("get_future_daily_returns")));
    table.append(py::make_tuple(one("BOND"), daily_return_data.attr("get_bond_daily_returns")));
    table.append(py::make_tuple(one("PUBLIC_FUND"), daily_return_data.attr("get_public_fund_daily_returns")));
    table.append(py::make_tuple(one("OPTION"), daily_return_data.attr("get_option_daily_returns")));
    table.append(py::make_tuple(one("CASH"), daily_return_data.attr("get_cash_daily_returns")));
    m.attr("_virtual_holding_map") = table;

    py::dict names;
    names["SingleOrMany"] = m.attr("SingleOrMany");
    bind::def_function(m,
                       {"prepare_virtual_holding",
                        "daily_weights: Series, special_assets_return: Optional[Series] = None", kPrepareDoc, nullptr,
                        "DataFrame"},
                       py::cpp_function(&prepare_virtual_holding), names);
    bind::def_function(m,
                       {"checked_benchmark_info", "benchmark_info: BenchmarkInfo", kCheckedDoc, nullptr,
                        "Tuple[str, str, BenchmarkDetail]"},
                       py::cpp_function(&checked_benchmark_info));
}
