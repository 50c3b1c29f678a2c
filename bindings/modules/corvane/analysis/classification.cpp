// corvane.analysis.classification: class frames of a holding (per date and class label, the
// summed weight and the weight-averaged daily return) by asset type, transaction type, asset
// class, stock industry standard, national-economy industry, futures variety and bond sector.
//
// Holdings are read through the codes of their (date, order_book_id, asset_type) index: every
// classing gives each holding row a class code and sums weights and weight x return per
// (date, class) in one native pass (corvane/core/classing). Reference look-ups (instrument
// records, bond sectors, stock industries, calendars) go to the outside modules bound as
// attributes of this module at import, resolved at each call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/bind/module.hpp"
#include "corvane/core/classing.hpp"

namespace classification_module {

using bind::kNaN;
// The C++ code writes this constant directly. Rebinding INDUSTRY_DEFAULT on the module therefore
// does not change the labels produced here.
constexpr const char* kDefault = "其他";  // INDUSTRY_DEFAULT

using bind::equals;
using bind::global;

// Read from the module's AssetType at every call and not cached, so the result is the member's
// present value. An unknown member name raises AttributeError.
py::object asset_type(const char* member) { return global("AssetType").attr(member); }

// ------------------------------------------------------------------ holdings
// A holding series seen through the codes of its index levels.
struct Holding {
    // The code arrays and `weight` run in parallel: entry i of each describes row i of the series.
    // Code that loops up to `rows` relies on this.
    py::object series;
    py::object index;
    // A code is the position of a row's label in that level's labels, and -1 stands for a missing
    // value, as in pandas. Every use as an array index needs a check for -1 first.
    bind::LevelCodes date, id, type;
    bind::F64Array weight;  // the series' values
    std::size_t rows = 0;
};

// Turns the series into integer codes and a float array once, so that the classings below compare
// integers instead of labels. Levels are looked up by name, so their order in the index is free.
Holding read_holding(py::handle series, const char* param) {
    bind::require_series(series, param);
    Holding h;
    // Takes a reference of its own, so the Holding keeps the series alive independently of the
    // handle passed in.
    h.series = py::reinterpret_borrow<py::object>(series);
    h.index = h.series.attr("index");
    h.date = bind::level_codes(h.index, py::str("date"));
    h.id = bind::level_codes(h.index, py::str("order_book_id"));
    h.type = bind::level_codes(h.index, py::str("asset_type"));
    h.weight = bind::float_values(h.series, bind::argument(param));
    h.rows = static_cast<std::size_t>(h.weight.size());
    return h;
}

// The return of every row of `h`, matched on the full index (NaN where `returns` lacks the row).
bind::F64Array returns_on_rows(const Holding& h, py::handle returns, const char* param) {
    // The row matching is done here with the GIL held, and only the copying of numbers runs
    // without it. The result has one entry per row of `h`, so it can be used with the same row
    // index as the weights.
    bind::SeriesOnAxis src = bind::series_on_axis(returns, h.index, bind::argument(param));
    bind::F64Array out = bind::new_vector(h.rows);
    const core::VectorSource on_rows = src.source();
    const std::span<double> dst = bind::view_mut(out);
    bind::without_gil([&] { core::gather_vector(on_rows, kNaN, dst); });
    return out;
}

// grid[date, class] += weight, weight x return over the rows of `h` (class -1: no class).
void accumulate(const Holding& h, const bind::I64Array& classes, const bind::F64Array& ret, core::ClassGrid& grid) {
    // The codes serve as coordinates in the grid. Callers must have sized it with one row per
    // label of h.date and more classes than the highest class code.
    const core::RowCodes dates = bind::view(h.date.codes), cls = bind::view(classes);
    const std::span<const double> weight = bind::view(h.weight), returns = bind::view(ret);
    bind::without_gil([&] { core::accumulate(dates, cls, weight, returns, grid); });
}

// First-appearance codes of `keys` (see core::first_appearance_codes), without the GIL.
std::size_t first_appearance(std::span<const std::int64_t> keys, std::span<std::int64_t> codes,
                             std::vector<std::size_t>& first_row) {
    // Codes number the distinct keys in the order in which they are met, and first_row holds the
    // row where each was met. Keys 7, 3, 7, 5 give the codes 0, 1, 0, 2, the first rows 0, 1, 3
    // and the result 3.
    return bind::without_gil([&] { return core::first_appearance_codes(keys, codes, first_row); });
}

// Position of `value` among a level's labels (-1 when absent; a missing value is never a label).
std::int64_t label_position(py::handle labels, py::handle value) {
    // Missing values are refused first because NaN does not equal itself and the scan would be
    // pointless. A position found here says only that the level lists the label, not that a row
    // uses it.
    if (bind::is_missing_scalar(value)) return -1;
    py::list all = labels.attr("tolist")();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (equals(all[i], value)) return static_cast<std::int64_t>(i);
    return -1;
}

// Which labels of a level some row uses.
std::vector<bool> used_codes(const bind::LevelCodes& level) {
    // A pandas MultiIndex may keep labels in its levels after the rows that used them were
    // filtered out. Whether a type is really held must therefore be read from the codes and not
    // from the labels.
    std::vector<bool> used(py::len(level.labels), false);
    for (std::int64_t c : bind::view(level.codes))
        if (c >= 0) used[static_cast<std::size_t>(c)] = true;
    return used;
}

bool uses(const bind::LevelCodes& level, std::int64_t code) {
    // An absent label has the code -1, and so does a row with a missing value. Without this test a
    // type that is not in the level would count as held as soon as one row lacks its type.
    if (code < 0) return false;
    for (std::int64_t c : bind::view(level.codes))
        if (c == code) return true;
    return false;
}

// The distinct asset-type codes of the rows, in order of first appearance.
std::vector<std::int64_t> types_in_row_order(const Holding& h) {
    // The order matters to the caller: classify_by_label asks for the labels in this order, which
    // makes it the column order of its frames.
    std::vector<std::size_t> first;
    bind::I64Array codes(static_cast<py::ssize_t>(h.rows));
    first_appearance(bind::view(h.type.codes), {codes.mutable_data(), h.rows}, first);
    std::vector<std::int64_t> out;
    // Goes back from the first row of each distinct code to the code itself, since
    // first_appearance has renumbered them.
    for (std::size_t row : first) out.push_back(h.type.codes.data()[row]);
    return out;
}

// The labels of `level` whose code `keep` accepts among the codes used by rows, ascending.
template <class Keep>
py::object used_labels(const bind::LevelCodes& level, const bind::LevelCodes& filter, Keep keep) {
    // `level` and `filter` must come from the same index, because entry i of both code arrays is
    // taken as the same row. The filter code goes to `keep`, and the label of `level` is what gets
    // collected.
    const auto codes = bind::view(level.codes);
    const auto fcodes = bind::view(filter.codes);
    std::vector<bool> used(py::len(level.labels), false);
    for (std::size_t i = 0; i < codes.size(); ++i)
        if (codes[i] >= 0 && keep(fcodes[i])) used[static_cast<std::size_t>(codes[i])] = true;
    // Collected through flags per label, so each label is taken once however many rows use it.
    std::vector<std::int64_t> take;
    for (std::size_t i = 0; i < used.size(); ++i)
        if (used[i]) take.push_back(static_cast<std::int64_t>(i));
    py::object out = level.labels.attr("take")(bind::int_array(take));
    // Positions ascend, but the labels of a level need not: a MultiIndex can be built from levels
    // in any order. Only then is a sort needed.
    if (!out.attr("is_monotonic_increasing").cast<bool>()) out = out.attr("sort_values")();
    return out;
}

py::object to_index(py::handle dates) {
    // An Index is passed through unchanged, which keeps its name and type; other sequences are
    // wrapped.
    if (py::isinstance(dates, bind::pandas().attr("Index"))) return py::reinterpret_borrow<py::object>(dates);
    return bind::pandas().attr("Index")(dates);
}

// The analysed dates in ascending order, under their own name.
py::object ascending(py::handle dates) {
    py::object idx = to_index(dates);
    // sort_values makes a new index, so the caller's dates keep their order. Duplicates are not
    // removed.
    if (!idx.attr("is_monotonic_increasing").cast<bool>()) idx = idx.attr("sort_values")();
    return idx;
}

// ------------------------------------------------------------------ class tables
// Class sums on a row axis of final dates: W and S (weight x return), row-major, 0 where absent.
struct ClassTable {
    // Cell (i, c) is found at i * classes + c in both vectors. With 3 classes, row 2 and class 1
    // are at 7. Whoever changes `classes` has to lay out both vectors again.
    std::size_t rows = 0, classes = 0;
    std::vector<double> weight, weighted;
};

// The grid (on the date level of a holding) seen on `final_rows`.
ClassTable on_rows(const core::ClassGrid& g, const bind::LevelCodes& date, py::handle final_rows) {
    // Gives the place of each final row in the holding's date level. Dates of the holding that are
    // not in final_rows drop out here, after the summing.
    bind::I64Array pos = bind::positions(date.labels, final_rows);
    const std::int64_t* at = pos.data();
    ClassTable t;
    t.rows = static_cast<std::size_t>(pos.size());
    t.classes = g.classes;
    bind::without_gil([&] {
        // Zero is the starting value of every cell, so a final date that the holding does not have
        // needs no further treatment.
        t.weight.assign(t.rows * t.classes, 0.0);
        t.weighted.assign(t.rows * t.classes, 0.0);
        for (std::size_t i = 0; i < t.rows; ++i) {
            const std::int64_t d = at[i];
            // A negative position must not reach the grid as an unsigned index. Skipping it leaves
            // the row at 0.
            if (d < 0) continue;
            for (std::size_t c = 0; c < t.classes; ++c) {
                t.weight[i * t.classes + c] = g.weight[g.at(static_cast<std::size_t>(d), c)];
                t.weighted[i * t.classes + c] = g.weighted[g.at(static_cast<std::size_t>(d), c)];
            }
        }
    });
    return t;
}

// Frames (weights, returns) with gaps 0: a class with weight 0 on a date has return 0.
py::tuple final_frames(const ClassTable& t, py::handle final_rows, py::handle columns) {
    // Returns are formed only here, from the summed products, so classes can still be merged by
    // plain addition before this step. Weights 0.3 and 0.1 with returns 0.02 and -0.01 give the
    // sums 0.4 and 0.005, and so a return of 0.0125.
    bind::F64Array w = bind::new_matrix(t.rows, t.classes), r = bind::new_matrix(t.rows, t.classes);
    double* pw = w.mutable_data();
    double* pr = r.mutable_data();
    bind::without_gil([&] {
        for (std::size_t k = 0; k < t.rows * t.classes; ++k) {
            pw[k] = std::isnan(t.weight[k]) ? 0.0 : t.weight[k];
            const double ret = core::class_return(t.weight[k], t.weighted[k]);
            // A class return that is undefined comes back as NaN and is written as 0, so the
            // frames leave here without gaps.
            pr[k] = std::isnan(ret) ? 0.0 : ret;
        }
    });
    return py::make_tuple(bind::make_frame(w, final_rows, columns), bind::make_frame(r, final_rows, columns));
}

// Has the rows but no columns, so callers still get the full date axis when there is nothing to
// class.
py::object empty_frame(py::handle rows) {
    return bind::pandas().attr("DataFrame")("index"_a = rows, "dtype"_a = "float64");
}

// ------------------------------------------------------------------ _compute
// The one-type pair: weight per date and weight-averaged return per date of `type`, or None
// when either series has no row of that asset type.
py::tuple compute_one_type(py::object holding_weights, py::object holding_returns, py::object type) {
    bind::check_exact_str(type, "asset_type");
    Holding h = read_holding(holding_weights, "holding_weights");
    bind::require_series(holding_returns, "holding_returns");
    // Weights and returns have separate indexes, so the same asset type may have different codes
    // in them. `code` is valid only for `h` and `r_code` only for the returns.
    const std::int64_t code = label_position(h.type.labels, type);
    py::object r_index = holding_returns.attr("index");
    bind::LevelCodes r_type = bind::level_codes(r_index, py::str("asset_type"));
    const std::int64_t r_code = label_position(r_type.labels, type);
    // Rows are required on both sides. The pair of None is what try_fill_cash tests to leave its
    // frames alone.
    if (!uses(h.type, code) || !uses(r_type, r_code)) return py::make_tuple(py::none(), py::none());

    bind::F64Array ret = returns_on_rows(h, holding_returns, "holding_returns");
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    // One class is enough: rows of the type get class 0 and the others -1, which is counted
    // nowhere. With a single class the grid cells are read below by the date code alone.
    for (std::size_t i = 0; i < h.rows; ++i) cls.mutable_data()[i] = h.type.codes.data()[i] == code ? 0 : -1;
    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), 1);
    accumulate(h, cls, ret, g);

    // Weight: the dates of the type's weight rows; return: those and the dates of its return rows.
    py::object w_dates = used_labels(h.date, h.type, [code](std::int64_t t) { return t == code; });
    bind::LevelCodes r_date = bind::level_codes(r_index, py::str("date"));
    py::object r_dates = used_labels(r_date, r_type, [r_code](std::int64_t t) { return t == r_code; });
    // The return series also covers dates on which only the returns have a row of this type. These
    // end up as NaN, while the weight series does not list them at all.
    py::object all_dates = bind::sorted_union(w_dates, r_dates);
    w_dates = w_dates.attr("rename")("date");
    all_dates = all_dates.attr("rename")("date");

    // w_dates was taken from the labels of h.date, so none of these positions is negative and the
    // first loop needs no test. all_dates can bring dates that only the returns know, so the
    // second loop has to test.
    bind::I64Array w_pos = bind::positions(h.date.labels, w_dates);
    bind::I64Array a_pos = bind::positions(h.date.labels, all_dates);
    bind::F64Array weight = bind::new_vector(w_pos.size()), value = bind::new_vector(a_pos.size());
    for (py::ssize_t i = 0; i < w_pos.size(); ++i)
        weight.mutable_data()[i] = g.weight[static_cast<std::size_t>(w_pos.data()[i])];
    for (py::ssize_t i = 0; i < a_pos.size(); ++i) {
        const std::int64_t d = a_pos.data()[i];
        // The row count separates a date without a row of this type from a date whose weights add
        // up to 0. Only the first is set to NaN here without asking class_return.
        const bool weighed = d >= 0 && g.rows[static_cast<std::size_t>(d)] > 0;
        value.mutable_data()[i] =
            weighed ? core::class_return(g.weight[static_cast<std::size_t>(d)], g.weighted[static_cast<std::size_t>(d)])
                    : kNaN;
    }
    py::object w_name = holding_weights.attr("name");
    // The name survives only when both series share it, as pandas does when it combines two
    // series. The weights keep their own name in any case.
    py::object r_name = equals(w_name, holding_returns.attr("name")) ? w_name : py::object(py::none());
    return py::make_tuple(bind::make_series(weight, w_dates, w_name), bind::make_series(value, all_dates, r_name));
}

// ------------------------------------------------------------------ label classings
// Per-label sums of the asset types of `assets` (those with weight and return rows), labelled
// by `getter`; asset types sharing a label are summed together, as one type.
struct ByLabel {
    Holding h;
    // Starts empty and is replaced once the number of labels is known. Class c of the final grid
    // is labels[c].
    core::ClassGrid grid{0, 0};
    py::list labels;
    std::vector<std::int64_t> r_types;  // codes, in the returns' type level, of the classed types
    bind::LevelCodes r_date, r_type;
};

ByLabel class_by_label(Holding holding, py::object returns, py::handle assets, py::handle getter,
                       const char* r_param) {
    ByLabel out;
    // The parameter is empty after this move. From here on the holding is reached through out.h,
    // which `h` below refers to.
    out.h = std::move(holding);
    bind::require_series(returns, r_param);
    Holding& h = out.h;
    py::object r_index = returns.attr("index");
    out.r_type = bind::level_codes(r_index, py::str("asset_type"));
    out.r_date = bind::level_codes(r_index, py::str("date"));
    const std::vector<bool> w_used = used_codes(h.type), r_used = used_codes(out.r_type);

    // Indexed by the holding's type codes, with -1 for a type that is not classed. Rows of such a
    // type then get class -1 and are left out of every sum.
    std::vector<std::int64_t> label_of_type(w_used.size(), -1);
    py::dict label_codes;
    for (py::handle a : assets) {
        bind::check_exact_str(a, "asset_type");
        const std::int64_t wc = label_position(h.type.labels, a), rc = label_position(out.r_type.labels, a);
        // A type needs rows in both series. One that is held but has no return rows is skipped
        // together with its weight, so the classes need not add up to the whole holding.
        if (wc < 0 || !w_used[static_cast<std::size_t>(wc)] || rc < 0 || !r_used[static_cast<std::size_t>(rc)]) continue;
        if (label_of_type[static_cast<std::size_t>(wc)] >= 0) continue;  // listed twice: counted once
        // Asked once per classed type, and only after the tests above, so the getter does not see
        // types that drop out.
        py::object label = getter(a);
        if (!label_codes.contains(label)) {
            // A new label takes the next free number, a known one keeps its number. With the
            // transaction-type labels, STOCK, BOND and HK_STOCK get the codes 0, 1 and 0, so both
            // stock types are summed in one column.
            label_codes[label] = py::int_(py::len(out.labels));
            out.labels.append(label);
        }
        label_of_type[static_cast<std::size_t>(wc)] = label_codes[label].cast<std::int64_t>();
        // Return type codes are recorded apart from the holding's codes because
        // class_by_asset_type later filters the return index with them.
        out.r_types.push_back(rc);
    }

    bind::F64Array ret = returns_on_rows(h, returns, r_param);
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    for (std::size_t i = 0; i < h.rows; ++i) {
        const std::int64_t t = h.type.codes.data()[i];
        // The test for a missing type must come first, because -1 cast to an unsigned index would
        // point far outside the vector.
        cls.mutable_data()[i] = t < 0 ? -1 : label_of_type[static_cast<std::size_t>(t)];
    }
    // Created only now, since the width is the number of distinct labels and not the number of
    // asset types.
    out.grid = core::ClassGrid(static_cast<std::size_t>(py::len(h.date.labels)), py::len(out.labels));
    accumulate(h, cls, ret, out.grid);
    return out;
}

py::tuple class_by_asset_type(py::object shift_daily_weights, py::object daily_returns, py::object assets,
                              py::object asset_type_getter) {
    ByLabel b = class_by_label(read_holding(shift_daily_weights, "shift_daily_weights"), daily_returns, assets,
                               asset_type_getter, "daily_returns");
    // Unlike classify_by_label, this function does not fit the result to given dates. The rows
    // come from the data and cells without rows stay NaN.
    const core::ClassGrid& g = b.grid;
    const std::size_t k = g.classes;
    // Rows: the weight frame has the dates of the classed weight rows; the return frame also
    // those of their return rows. Gaps are NaN.
    std::vector<bool> reached = g.dates_reached();
    // Turns the flags per date label into positions, so that the labels can be taken from the
    // level in one call.
    std::vector<std::int64_t> take;
    for (std::size_t d = 0; d < reached.size(); ++d)
        if (reached[d]) take.push_back(static_cast<std::int64_t>(d));
    py::object w_dates = b.h.date.labels.attr("take")(bind::int_array(take));
    if (!w_dates.attr("is_monotonic_increasing").cast<bool>()) w_dates = w_dates.attr("sort_values")();
    const auto& rt = b.r_types;
    // The codes passed in are those of the returns' type level, so they are compared with r_types.
    // Codes of the holding's level would select the wrong types.
    py::object r_dates = used_labels(b.r_date, b.r_type, [&rt](std::int64_t t) {
        for (std::int64_t c : rt)
            if (c == t) return true;
        return false;
    });
    py::object all_dates = bind::sorted_union(w_dates, r_dates).attr("rename")("date");
    w_dates = w_dates.attr("rename")("date");
    py::object columns = bind::pandas().attr("Index")(b.labels, "dtype"_a = "object", "name"_a = "industry");

    // Builds both frames from the same grid, with `returns` choosing between the weight and the
    // class return. Rows are looked up again per call because the two frames have different date
    // axes.
    auto frame = [&](py::handle rows, bool returns) {
        bind::I64Array pos = bind::positions(b.h.date.labels, rows);
        const std::size_t n = static_cast<std::size_t>(pos.size());
        bind::F64Array out = bind::new_matrix(n, k);
        double* o = out.mutable_data();
        const std::int64_t* at = pos.data();
        bind::without_gil([&] {
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < k; ++c) {
                    const std::int64_t d = at[i];
                    double v = kNaN;
                    // Both tests are needed: the date may be unknown to the holding, and a known
                    // date may have no row in this class. Either way the cell stays NaN, unlike a
                    // class whose weights add up to 0.
                    if (d >= 0 && g.rows[g.at(static_cast<std::size_t>(d), c)] > 0) {
                        const std::size_t cell = g.at(static_cast<std::size_t>(d), c);
                        v = returns ? core::class_return(g.weight[cell], g.weighted[cell]) : g.weight[cell];
                    }
                    o[i * k + c] = v;
                }
        });
        return bind::make_frame(out, rows, columns);
    };
    // The return frame can have more rows than the weight frame, so callers must align the two by
    // date and not by position.
    return py::make_tuple(frame(w_dates, false), frame(all_dates, true));
}

// Class frames by the label of each asset type, rows exactly `concerned_dates`, gaps 0.
py::tuple classify_by_label(py::object weights, py::object returns, py::object concerned_dates, const char* getter,
                            const char* w_param, const char* r_param) {
    // Every asset type found in the rows is offered for classing, and its label comes from the
    // function named by `getter`. The parameter names are passed along so that input checks refer
    // to the argument of the public function.
    Holding h = read_holding(weights, w_param);
    py::list assets;
    for (std::int64_t code : types_in_row_order(h)) assets.append(h.type.labels[py::int_(code)]);
    // `h` is moved away here, so its labels have to be read before this line. Afterwards the
    // holding is b.h.
    ByLabel b = class_by_label(std::move(h), returns, assets, global(getter), r_param);
    // The dates keep the order in which the caller gave them. The classings that use ascending()
    // sort them instead.
    py::object rows = to_index(concerned_dates);
    ClassTable t = on_rows(b.grid, b.h.date, rows);
    py::object columns = bind::pandas().attr("Index")(b.labels, "dtype"_a = "object", "name"_a = "industry");
    return final_frames(t, rows, columns);
}

py::tuple classify_by_asset_type(py::object shift_daily_weights, py::object daily_returns, py::object concerned_dates) {
    return classify_by_label(shift_daily_weights, daily_returns, concerned_dates, "get_asset_cn_name",
                             "shift_daily_weights", "daily_returns");
}

py::tuple classify_by_transaction_type(py::object indv_day_weights, py::object indv_day_returns,
                                       py::object concerned_dates) {
    // Asset types outside ASSET_TRANSACTION_TYPE_MAP all get the label "其他" and are therefore
    // summed into one column.
    return classify_by_label(indv_day_weights, indv_day_returns, concerned_dates, "asset_type_2_transaction_type",
                             "indv_day_weights", "indv_day_returns");
}

py::object try_fill_cash(py::object indv_day_weights, py::object indv_day_returns, py::object industry_weights,
                         py::object industry_returns) {
    // The cash series are worked out in full before either frame is changed, so a failure in that
    // step leaves both frames as they were.
    py::tuple cash = compute_one_type(indv_day_weights, indv_day_returns, asset_type("CASH"));
    if (cash[0].is_none()) return py::none();
    py::object label = global("AssetType").attr("chinese")(asset_type("CASH"));
    // pandas aligns an assigned Series to the frame's own index: cash dates that the frame lacks
    // are dropped, and frame dates without cash become NaN.
    industry_weights.attr("__setitem__")(label, cash[0]);
    industry_returns.attr("__setitem__")(label, cash[1]);
    return py::none();
}

// ------------------------------------------------------------------ the other asset types
// Finishes the frames of a classing of one asset type (`classed`, on the final rows, with its
// column labels; null when that type is not classed at all): cash gets its own column, labelled
// AssetType.chinese(AssetType.CASH) (replacing a column of that name, else added after the
// classes), and every other asset type held is gathered into "其他", merged by weight into a
// "其他" class the classing already has, else added as the last column. One pass over the rows
// sums cash and the other types; gaps are 0 and a class with weight 0 has return 0.
py::tuple finish_with_others(const Holding& h, const bind::F64Array& ret, py::object rows, const ClassTable* classed,
                             py::object columns, std::int64_t classed_type) {
    // Works from the types that rows really use, so a leftover label in the type level does not
    // create a column.
    const std::vector<bool> used = used_codes(h.type);
    const std::int64_t cash = label_position(h.type.labels, asset_type("CASH"));
    bool has_cash = false, has_other = false;
    std::vector<std::int64_t> group(used.size(), -1);  // 0: cash, 1: another asset type
    for (std::size_t c = 0; c < used.size(); ++c) {
        // classed_type is -1 when the level lacks that type. No c equals -1, so every used type
        // then falls into cash or the others. A classed type that is present is passed over here
        // whether or not `classed` is given.
        if (!used[c] || static_cast<std::int64_t>(c) == classed_type) continue;
        if (static_cast<std::int64_t>(c) == cash) {
            has_cash = true;
            group[c] = 0;
        } else {
            has_other = true;
            group[c] = 1;
        }
    }
    const std::size_t n = static_cast<std::size_t>(py::len(rows));
    // Filled only when there is something to add. It has two classes, cash at i * 2 and the other
    // types at i * 2 + 1, and the same rows as `t`, so both can be walked with one row index.
    ClassTable extra;
    if (has_cash || has_other) {
        bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
        const auto tc = bind::view(h.type.codes);
        // Maps each row's type code to its group. The classed type has kept -1 in `group`, so its
        // rows are not counted a second time.
        for (std::size_t i = 0; i < h.rows; ++i) cls.mutable_data()[i] = tc[i] < 0 ? -1 : group[static_cast<std::size_t>(tc[i])];
        core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), 2);
        accumulate(h, cls, ret, g);
        extra = on_rows(g, h.date, rows);
    }

    // A working copy, because columns may be added or overwritten while the caller's table stays
    // as it is. Without a classed table it starts with n rows and no columns.
    ClassTable t = classed ? *classed : ClassTable{n, 0, {}, {}};
    py::object cols = classed ? to_index(columns) : bind::pandas().attr("Index")(py::list(), "dtype"_a = "object");
    // Reads `cols` through the reference capture, so it sees columns that column_for has added in
    // the meantime.
    auto find = [&](py::handle label) {
        py::list all = cols.attr("tolist")();
        for (std::size_t c = 0; c < all.size(); ++c)
            if (equals(all[c], label)) return static_cast<std::int64_t>(c);
        return std::int64_t{-1};
    };
    // Column of each part: an existing one, or a new one appended.
    auto column_for = [&](py::handle label) {
        std::int64_t at = find(label);
        if (at >= 0) return at;
        // Index.insert returns a new index, so the one passed in as `columns` is not changed.
        cols = cols.attr("insert")(py::len(cols), label);
        // Storage is row by row, so a new column means moving every row. Going from 2 to 3
        // classes, the two rows [a b c d] become [a b 0 c d 0]. Both vectors are widened with the
        // old class count, which is why it must not change inside this loop.
        for (std::vector<double>* v : {&t.weight, &t.weighted}) {
            std::vector<double> wider(n * (t.classes + 1), 0.0);
            for (std::size_t i = 0; i < n; ++i)
                std::copy(v->begin() + static_cast<std::ptrdiff_t>(i * t.classes),
                          v->begin() + static_cast<std::ptrdiff_t>((i + 1) * t.classes),
                          wider.begin() + static_cast<std::ptrdiff_t>(i * (t.classes + 1)));
            *v = std::move(wider);
        }
        // Returns the old count, which is the position of the new last column, and only then
        // raises it.
        return static_cast<std::int64_t>(t.classes++);
    };
    if (has_cash) {
        // The column is fetched before the loop because column_for may change t.classes, which is
        // the row stride used inside the loop.
        const std::size_t c = static_cast<std::size_t>(column_for(global("AssetType").attr("chinese")(asset_type("CASH"))));
        for (std::size_t i = 0; i < n; ++i) {  // the cash column replaces what was there
            t.weight[i * t.classes + c] = extra.weight[i * 2];
            t.weighted[i * t.classes + c] = extra.weighted[i * 2];
        }
    }
    if (has_other) {
        // Runs after cash, so a newly added "其他" column comes last.
        const std::size_t c = static_cast<std::size_t>(column_for(py::str(kDefault)));
        for (std::size_t i = 0; i < n; ++i) {  // merged with a "其他" class by weight
            // Adding weights and products separately keeps the return a weighted mean. A class
            // with weight 0.2 and product 0.004, joined by others with 0.3 and 0.003, ends at 0.5
            // and 0.007, which is a return of 0.014.
            t.weight[i * t.classes + c] += extra.weight[i * 2 + 1];
            t.weighted[i * t.classes + c] += extra.weighted[i * 2 + 1];
        }
    }
    // Nothing was classed, and there is neither cash nor another type, so there is no column to
    // fill.
    if (t.classes == 0 && !classed) return py::make_tuple(empty_frame(rows), empty_frame(rows));
    return final_frames(t, rows, cols);
}

// ------------------------------------------------------------------ stock industries
// Row of an industry answer for each (answer date code, holding id code) pair.
class PairRows {
public:
    // A direct table when it is not much larger than the answer, else a hash table.
    PairRows(std::size_t dates, std::size_t ids, std::size_t answer_rows) : ids_(ids) {
        // The number of possible pairs and not the number of answers: 250 dates and 5,000 ids make
        // 1,250,000 cells.
        const std::size_t cells = dates * ids;
        // The limit is the larger of 4,194,304 cells and four times the answer. 1,250,000 cells
        // therefore get a table, while 12,500,000 cells with 1,000,000 answer rows go to the hash
        // map. An empty dense_ is the sign for the hash map in the methods below.
        if (cells <= std::max<std::size_t>(std::size_t{1} << 22, 4 * answer_rows)) dense_.assign(cells, -1);
    }
    // False when the pair was already there.
    bool insert(std::int64_t d, std::int64_t i, std::int64_t row) {
        // A new hash entry starts at -1 like an unused table cell, so the test for "already there"
        // is the same for both stores. Both d and i must be 0 or more here.
        std::int64_t& slot = dense_.empty() ? sparse_.try_emplace(key(d, i), -1).first->second
                                            : dense_[static_cast<std::size_t>(key(d, i))];
        // The first row for a pair is kept. What a duplicate means is left to the caller, which
        // raises.
        if (slot >= 0) return false;
        slot = row;
        return true;
    }
    std::int64_t find(std::int64_t d, std::int64_t i) const {
        // Without this test a negative index could hit another pair's cell: with 5 ids, (1, -1)
        // has the key 4, which belongs to (0, 4).
        if (d < 0 || i < 0) return -1;
        if (!dense_.empty()) return dense_[static_cast<std::size_t>(key(d, i))];
        auto it = sparse_.find(key(d, i));
        return it == sparse_.end() ? -1 : it->second;
    }

private:
    // Numbers the pairs row by row, so keys are distinct only while i is below ids_. With 5 ids,
    // (2, 3) becomes 13.
    std::int64_t key(std::int64_t d, std::int64_t i) const { return d * static_cast<std::int64_t>(ids_) + i; }
    std::size_t ids_;
    std::vector<std::int64_t> dense_;
    std::unordered_map<std::int64_t, std::int64_t> sparse_;
};

py::tuple stock_industry(py::object indv_day_weights, py::object indv_day_returns, py::object concerned_dates,
                         py::object standard) {
    bind::check_exact_str(standard, "standard");
    Holding h = read_holding(indv_day_weights, "indv_day_weights");
    bind::require_series(indv_day_returns, "indv_day_returns");
    // -1 when the level has no stock label. In that case no row may be compared with it, and the
    // return through `held` below makes sure of that.
    const std::int64_t stock = label_position(h.type.labels, asset_type("STOCK"));
    bind::LevelCodes r_type = bind::level_codes(indv_day_returns.attr("index"), py::str("asset_type"));
    // Stock rows are needed in the weights and in the returns before any industry data is
    // requested.
    const bool held = uses(h.type, stock) && uses(r_type, label_position(r_type.labels, asset_type("STOCK")));
    py::object rows = ascending(concerned_dates);
    bind::F64Array ret = returns_on_rows(h, indv_day_returns, "indv_day_returns");
    // Without stocks on both sides the calendar and the industry service are not called; only cash
    // and the other types are summed.
    if (!held) return finish_with_others(h, ret, rows, nullptr, py::none(), stock);

    // Industry dates: the analysed dates, or, when the first one is no exchange trading day,
    // the bank trading days from the exchange trading day before it.
    py::object calendar = global("calendar_data");
    // Taken by position from the dates as given and not from the sorted `rows`, so the dates must
    // not be empty and should ascend for the range below to cover them.
    py::object first = concerned_dates[py::int_(0)], last = concerned_dates[py::int_(-1)];
    py::object industry_dates = concerned_dates;
    bool borrow = false;
    if (!py::bool_(calendar.attr("is_exchange_trading_date")(first))) {
        // Reaches back one exchange day so that the answer has memberships to borrow from. If the
        // first date is a Saturday and the exchange day before it is Friday, the request starts on
        // Friday.
        py::object start = calendar.attr("get_exchange_previous_trading_date")(first);
        industry_dates = calendar.attr("get_bank_trading_dates")(start, last);
        borrow = true;
    }

    // Stocks in order of first appearance; every stock row gets its stock's code, other rows -1.
    const auto tc = bind::view(h.type.codes), ic = bind::view(h.id.codes), dc = bind::view(h.date.codes);
    bind::I64Array keys(static_cast<py::ssize_t>(h.rows)), stock_code(static_cast<py::ssize_t>(h.rows));
    // Only stock rows keep their id code as a key, so ids of bonds, funds or cash are not sent to
    // the industry service.
    for (std::size_t i = 0; i < h.rows; ++i) keys.mutable_data()[i] = tc[i] == stock ? ic[i] : -1;
    std::vector<std::size_t> first_row;
    const std::size_t n_stocks =
        first_appearance(bind::view(keys), {stock_code.mutable_data(), h.rows}, first_row);
    py::list stocks, all_ids = h.id.labels.attr("tolist")();
    for (std::size_t k : first_row) {
        const std::int64_t c = ic[k];
        // A missing id has the code -1 and no entry in all_ids, so NaN is passed in its place.
        stocks.append(c >= 0 ? py::object(all_ids[static_cast<std::size_t>(c)]) : py::object(py::float_(kNaN)));
    }

    // A single request covers all stocks and all dates. Its columns become the classes, and its
    // cells are the memberships by which the rows are spread over them.
    py::object answer = global("industry_data").attr("get_stock_industry")(stocks, industry_dates, standard);
    if (answer.is_none())
        bind::raise_outside("MissingData", py::make_tuple(py::str("行业分类"), stocks, industry_dates));
    const std::string answer_name = bind::answer_of("industry_data.get_stock_industry");
    bind::F64Strided values = bind::frame_values(answer, answer_name);

    // The answer's rows by (date, order_book_id), matched to the stock rows by value.
    py::object a_index = answer.attr("index");
    // The answer's levels are read by position, dates first and ids second, while the holding's
    // levels are found by name.
    bind::LevelCodes a_date = bind::level_codes(a_index, py::int_(0));
    bind::LevelCodes a_id = bind::level_codes(a_index, py::int_(1));
    // The two look-ups run in opposite directions: this one leads from a holding date to an answer
    // date, the next from an answer id to a holding id. The pair table is thus keyed by answer
    // date and holding id, which lets the borrowing step ask for an answer date that the holding
    // does not have.
    bind::I64Array date_to_answer(a_date.labels.attr("get_indexer")(h.date.labels));
    bind::I64Array answer_id_to_holding(h.id.labels.attr("get_indexer")(a_id.labels));
    const auto ad = bind::view(a_date.codes), aid = bind::view(a_id.codes);
    PairRows pairs(static_cast<std::size_t>(py::len(a_date.labels)), static_cast<std::size_t>(py::len(h.id.labels)),
                   ad.size());
    for (std::size_t row = 0; row < ad.size(); ++row) {
        // An answer row without an id, or with an id that the holding does not know, gets -1 and
        // is skipped by the next line.
        const std::int64_t hid = aid[row] < 0 ? -1 : answer_id_to_holding.data()[aid[row]];
        if (ad[row] < 0 || hid < 0) continue;
        // Two answer rows for the same date and stock leave no single membership to use. This
        // raises ValueError, the error type pandas uses when it reindexes a duplicated axis.
        if (!pairs.insert(ad[row], hid, static_cast<std::int64_t>(row)))
            throw py::value_error("cannot reindex on an axis with duplicate labels");
    }
    // Holds for each holding row the row number in the answer, or -1 for no membership. A holding
    // date that the answer lacks also ends at -1, because find refuses negative indices.
    bind::I64Array membership(static_cast<py::ssize_t>(h.rows));
    std::int64_t* m = membership.mutable_data();
    for (std::size_t i = 0; i < h.rows; ++i)
        m[i] = tc[i] == stock && dc[i] >= 0 ? pairs.find(date_to_answer.data()[dc[i]], ic[i]) : -1;
    // The first holding date borrows each of its stocks' memberships of the answer's first day
    // (the exchange trading day before it), matched by stock; a stock the answer does not list
    // on that day stays without membership.
    if (borrow && !first_row.empty()) {
        // This is the date of the first stock row, and answer_first is the date of the answer's
        // first row. Both stand for the earliest day only if holding and answer are in date order.
        const std::int64_t first_date = dc[first_row[0]];
        const std::int64_t answer_first = ad.empty() ? -1 : ad[0];
        // Overwrites what the loop above found for these rows, so on the first holding date the
        // borrowed membership alone counts.
        for (std::size_t i = 0; i < h.rows; ++i)
            if (tc[i] == stock && dc[i] == first_date) m[i] = pairs.find(answer_first, ic[i]);
    }

    // One class per column of the answer. The rows carry no class code of their own here, which is
    // why this grid is not filled through accumulate().
    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), static_cast<std::size_t>(values.shape(1)));
    const core::TableView memberships = bind::table_view(values);
    const core::MembershipRows member_rows{dc, bind::view(stock_code), bind::view(membership), bind::view(h.weight),
                                           bind::view(ret), n_stocks};
    bind::without_gil([&] { core::accumulate_memberships(memberships, member_rows, g); });
    ClassTable t = on_rows(g, h.date, rows);
    // The stock rows are already in `t`. Passing `stock` as the classed type keeps them out of the
    // "其他" column that is added now.
    return finish_with_others(h, ret, rows, &t, answer.attr("columns"), stock);
}

// ------------------------------------------------------------------ class maps
// Class frames by asset class: each distinct (asset type, order_book_id) pair is classed once
// and its rows counted in that class alone.
py::tuple asset_class_industry(py::object weights, py::object returns, py::object dates) {
    Holding h = read_holding(weights, "weights");
    bind::require_series(returns, "returns");
    // One more than the number of ids, which leaves room for the missing id in the keys below.
    const std::int64_t n_ids = static_cast<std::int64_t>(py::len(h.id.labels)) + 1;
    const auto tc = bind::view(h.type.codes), ic = bind::view(h.id.codes);
    std::vector<std::int64_t> keys(h.rows), pair(h.rows);
    // Adding 1 to both codes moves a missing value from -1 to 0, so no key is negative and each
    // pair has its own number. With 4 ids, n_ids is 5: type 1 with id 2 gives 2 * 5 + 3 = 13, and
    // type 1 without an id gives 10.
    for (std::size_t i = 0; i < h.rows; ++i) keys[i] = (tc[i] + 1) * n_ids + (ic[i] + 1);
    std::vector<std::size_t> first_row;
    const std::size_t n_pairs = first_appearance(keys, pair, first_row);

    py::list types = h.type.labels.attr("tolist")(), ids = h.id.labels.attr("tolist")();
    // Turns a code back into its label for the Python call, with NaN for a missing one, as -1
    // cannot be used to index the list.
    auto label_of = [](const py::list& all, std::int64_t c) {
        return c >= 0 ? py::object(all[static_cast<std::size_t>(c)]) : py::object(py::float_(kNaN));
    };
    // get_asset_class may ask the data client for futures, funds and options, so it is called per
    // distinct pair and not per row.
    py::object classify = global("get_asset_class");
    py::dict label_codes;
    py::list labels;
    std::vector<std::int64_t> pair_class(n_pairs);
    for (std::size_t p = 0; p < n_pairs; ++p) {
        const std::size_t row = first_row[p];
        py::object label = classify(label_of(types, tc[row]), label_of(ids, ic[row]));
        if (!label_codes.contains(label)) {
            label_codes[label] = py::int_(py::len(labels));
            labels.append(label);
        }
        pair_class[p] = label_codes[label].cast<std::int64_t>();
    }
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    // Two steps per row: from the row to its pair, then from the pair to its class. Since every
    // pair has a class, no separate column for cash or the rest is needed.
    for (std::size_t i = 0; i < h.rows; ++i) cls.mutable_data()[i] = pair_class[static_cast<std::size_t>(pair[i])];

    bind::F64Array ret = returns_on_rows(h, returns, "returns");
    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), py::len(labels));
    accumulate(h, cls, ret, g);
    py::object rows = ascending(dates);
    // There are no labels when the holding has no rows, and the result is then two frames with
    // dates and no columns.
    if (py::len(labels) == 0) return py::make_tuple(empty_frame(rows), empty_frame(rows));
    return final_frames(on_rows(g, h.date, rows), rows, bind::pandas().attr("Index")(labels, "dtype"_a = "object"));
}

py::tuple industry_from_instruments(py::object weights, py::object returns, py::object dates, py::object classed,
                                    py::object class_fn) {
    Holding h = read_holding(weights, "weights");
    bind::require_series(returns, "returns");
    // -1 when the holding does not have this type. The test with uses() below returns before the
    // value could match rows with a missing type.
    const std::int64_t type = label_position(h.type.labels, classed);
    py::object rows = ascending(dates);
    bind::F64Array ret = returns_on_rows(h, returns, "returns");
    // Only the holding is checked here. stock_industry also requires return rows before it classes
    // its type.
    if (!uses(h.type, type)) return finish_with_others(h, ret, rows, nullptr, py::none(), type);

    // The classed type's distinct ids, in order of their first row. A row of the type
    // without an id (a missing order_book_id) counts in no class.
    const auto tc = bind::view(h.type.codes), ic = bind::view(h.id.codes);
    // Used for collecting the ids as well as for giving rows their class. Both loops have to agree
    // on the rows, or a row could be looked up under an id that was never classed.
    auto classed_row = [&](std::size_t i) { return tc[i] == type && ic[i] >= 0; };
    // Other rows keep the key -1, so their ids are not sent to class_fn.
    std::vector<std::int64_t> keys(h.rows, -1), codes(h.rows);
    for (std::size_t i = 0; i < h.rows; ++i)
        if (classed_row(i)) keys[i] = ic[i];
    std::vector<std::size_t> first_row;
    const std::size_t n_ids = first_appearance(keys, codes, first_row);
    py::list all_ids = h.id.labels.attr("tolist")();
    py::list ids;
    // Id k is read from the first row in which it occurs, which keeps `ids` and `first_row` in
    // step for the loop that fills class_of_id.
    for (std::size_t k = 0; k < n_ids; ++k) ids.append(all_ids[static_cast<std::size_t>(ic[first_row[k]])]);

    // Labels in the order of the answer's (id, label) pairs; ids the answer leaves out go to
    // "其他", after the answered labels unless one of them is "其他".
    py::object answer = class_fn(ids);
    py::dict label_codes, id_class;
    py::list labels;
    // Hands out class numbers in the order in which labels are first asked for, which is also the
    // column order. Calling it for an unknown label adds a column, so it must not be used as a
    // mere test.
    auto code_of = [&](py::handle label) {
        if (!label_codes.contains(label)) {
            label_codes[label] = py::int_(py::len(labels));
            labels.append(label);
        }
        return label_codes[label].cast<std::int64_t>();
    };
    for (py::handle item : answer.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // Done for every pair of the answer, so a label gets a column even if no row ends up in
        // it. If an id occurs twice, the first label counts.
        const std::int64_t c = code_of(kv[1]);
        if (!id_class.contains(kv[0])) id_class[kv[0]] = py::int_(c);
    }
    // Indexed by the holding's id code and not by k, so that rows can be looked up directly. Ids
    // of other asset types stay at -1.
    std::vector<std::int64_t> class_of_id(py::len(h.id.labels), -1);
    for (std::size_t k = 0; k < n_ids; ++k) {
        py::object id = ids[k];
        // The default class is created only when an id was left out, so there is no needless "其他"
        // column at this point.
        const std::int64_t c = id_class.contains(id) ? id_class[id].cast<std::int64_t>() : code_of(py::str(kDefault));
        class_of_id[static_cast<std::size_t>(ic[first_row[k]])] = c;
    }
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    for (std::size_t i = 0; i < h.rows; ++i)
        cls.mutable_data()[i] = classed_row(i) ? class_of_id[static_cast<std::size_t>(ic[i])] : -1;

    // Must come after the loop over the ids, because that loop may still have added "其他" to the
    // labels.
    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), py::len(labels));
    accumulate(h, cls, ret, g);
    ClassTable t = on_rows(g, h.date, rows);
    // If the classing already has a "其他" column, the other asset types are merged into it by
    // weight instead of getting a second one.
    return finish_with_others(h, ret, rows, &t, bind::pandas().attr("Index")(labels, "dtype"_a = "object"), type);
}

// ------------------------------------------------------------------ dispatch
py::tuple classify_by_industry(py::object indv_day_weights, py::object indv_day_returns, py::object concerned_dates,
                               py::object standard) {
    // Checks the standard, then hands the whole work to one classing. The classings are reached
    // through the module's attributes, so a replacement set on the module is used here too.
    bind::check_exact_str(standard, "standard");
    py::object s = global("BrinsonStandard");
    auto is = [&](const char* member) { return equals(standard, s.attr(member)); };
    if (is("SHENWAN") || is("ZHONGXIN"))
        return global("_stock_industry")(indv_day_weights, indv_day_returns, concerned_dates, standard);
    if (is("TRANSACTION_TYPE"))
        return global("classify_by_transaction_type")(indv_day_weights, indv_day_returns, concerned_dates);
    if (is("ASSET_CLASS")) return global("_asset_class_industry")(indv_day_weights, indv_day_returns, concerned_dates);
    // Fixes the sector level in advance, because industry_from_instruments calls class_fn with the
    // ids alone.
    py::object partial = py::module_::import("functools").attr("partial");
    if (is("BOND_SECTOR1"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("BOND"),
                                                    partial(global("get_bond_sector"), "level"_a = 1));
    if (is("BOND_SECTOR2"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("BOND"),
                                                    partial(global("get_bond_sector"), "level"_a = 2));
    // Only rows of type STOCK are classed by industry. Types such as HK_STOCK are gathered under
    // "其他" by finish_with_others.
    if (is("NATION_ECON"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("STOCK"), global("get_industry_for_nation"));
    if (is("FUTURES_VARIETIES"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("FUTURES"), global("get_industry_for_futures"));
    // A tuple given as the error value is spread into the exception's arguments, so the caller
    // finds the standard itself in args[0].
    PyErr_SetObject(PyExc_NotImplementedError, py::make_tuple(standard).ptr());
    throw py::error_already_set();
}

// ------------------------------------------------------------------ label functions
py::object asset_type_2_transaction_type(py::object asset_type_value) {
    bind::check_exact_str(asset_type_value, "asset_type");
    // dict.get with a default, so an unmapped type yields a label and does not raise KeyError.
    return global("ASSET_TRANSACTION_TYPE_MAP").attr("get")(asset_type_value, kDefault);
}

py::object get_asset_cn_name(py::object asset_type_value) {
    return global("AssetType").attr("chinese")(asset_type_value);
}

py::dict get_bond_sector(py::object order_book_ids, py::object level) {
    py::dict result;
    // Every id starts with the default label, so a bond that the answer leaves out already has its
    // entry. A repeated id gets only one.
    for (py::handle id : order_book_ids)
        if (!result.contains(id)) result[id] = py::str(kDefault);
    // Any level that does not equal 1 is handled as level 2, which asks for both fields so that
    // sector1 is there to fall back on.
    const bool level1 = equals(level, py::int_(1));
    py::list fields;
    fields.append("sector1");
    if (!level1) fields.append("sector2");
    py::object answer = global("tivorac").attr("bond").attr("get_basic_info")(order_book_ids, fields);
    // No answer at all is not an error here: every bond keeps "其他".
    if (answer.is_none()) return result;
    py::list ids = answer.attr("index").attr("tolist")();
    py::list sector1 = answer[py::str("sector1")].attr("tolist")();
    py::list sector2 = level1 ? py::list() : py::list(answer[py::str("sector2")].attr("tolist")());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!result.contains(ids[i])) continue;  // only the bonds asked for
        py::object label = py::none();
        // At level 2 the finer label wins if present. With sector2 missing and sector1 given,
        // sector1 is used; with both missing, `label` stays None and the default from above
        // remains.
        if (!level1 && !bind::is_missing_scalar(sector2[i])) label = sector2[i];
        else if (!bind::is_missing_scalar(sector1[i])) label = sector1[i];
        if (!label.is_none()) result[ids[i]] = label;
    }
    return result;
}

// Tries the plain type map first, then one kind of instrument record per remaining type. Every
// path that finds no record or no match ends at "其他" instead of raising.
py::object get_asset_class(py::object type, py::object order_book_id) {
    py::object classes = global("AssetClass");
    py::dict asset_map = global("ASSET_CLASS_MAP");
    // Types listed in the map are settled without a request to the data client.
    if (asset_map.contains(type)) return asset_map[type];
    py::object types = global("AssetType");
    py::object client = global("tivorac");
    py::str other(kDefault);
    if (equals(type, types.attr("FUTURES"))) {
        py::object record = client.attr("instruments")(order_book_id);
        if (record.is_none()) return other;
        // A record without a product attribute is read as None, which the map does not contain, so
        // the result is "其他".
        py::object product = py::getattr(record, "product", py::none());
        return global("FUTURE_PRODUCT_ASSET_CLASS_MAP").attr("get")(product, other);
    }
    if (equals(type, types.attr("PUBLIC_FUND"))) {
        // Fund records come from a separate part of the client, and their class depends on the
        // `type` attribute and not on `product`.
        py::object record = client.attr("fund").attr("instruments")(order_book_id);
        if (record.is_none()) return other;
        return global("FUND_TYPE_ASSET_CLASS_MAP").attr("get")(record.attr("type"), other);
    }
    if (equals(type, types.attr("OPTION"))) {
        py::object record = client.attr("instruments")(order_book_id);
        if (record.is_none()) return other;
        py::object underlying = record.attr("underlying_order_book_id");
        // Covers a missing value as well as an empty text, so no look-up is made with an unusable
        // id.
        if (bind::is_missing_scalar(underlying) || !py::bool_(underlying)) return other;
        py::object target = client.attr("instruments")(underlying);
        if (target.is_none()) return other;
        // An option is classed by what it is written on. Anything but a future counts as an equity
        // derivative.
        if (!equals(target.attr("type"), py::str("Future"))) return classes.attr("EQUITY_DERIVATIVES");
        // For an option on a commodity future this second call finds the product "Commodity" and
        // returns the commodity derivatives label. It goes no deeper, since the futures branch
        // does not call the function again.
        return global("get_asset_class")(types.attr("FUTURES"), underlying);
    }
    return other;
}

// The industry or variety name of an instrument of the accepted type code; "其他" for an
// unknown id, another type, or a record without a name (attribute absent, None, NaN or "").
py::object industry_of(py::object order_book_id, const char* type_code) {
    // Tests run from the cheapest doubt to the last: no record, wrong type, no usable name. Each
    // of them returns the default, so callers always get a label.
    py::object record = global("tivorac").attr("instruments")(order_book_id);
    py::str other(kDefault);
    if (record.is_none()) return other;
    if (!equals(record.attr("type"), py::str(type_code))) return other;
    py::object name = py::getattr(record, "industry_name", py::none());
    if (bind::is_missing_scalar(name)) return other;
    // The type check has to come first: PyUnicode_GetLength on an object that is not a str returns
    // -1 and leaves a Python error set.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) == 0) return other;
    return name;
}

// These two differ only in the type code they accept. They are bound under the names that
// labels_of looks up, which lets tests or hosts replace the single look-up on the module.
py::object get_industry_for_nation_one(py::object order_book_id) { return industry_of(order_book_id, "CS"); }
py::object get_industry_for_futures_one(py::object order_book_id) { return industry_of(order_book_id, "Future"); }

py::dict labels_of(py::object order_book_ids, const char* lookup) {
    // Resolved once for the whole list, then called once per distinct id. Each call asks the data
    // client for one instrument, so long lists mean many requests.
    py::object one = global(lookup);
    py::dict result;
    for (py::handle id : order_book_ids)
        if (!result.contains(id)) result[id] = one(id);
    return result;
}

py::dict get_industry_for_nation(py::object order_book_ids) { return labels_of(order_book_ids, "_get_industry_for_nation"); }
py::dict get_industry_for_futures(py::object order_book_ids) {
    return labels_of(order_book_ids, "_get_industry_for_futures");
}

// ------------------------------------------------------------------ label classes and maps
py::object label_class(py::module_& m, const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                       const char* doc) {
    py::dict ns;
    // Members are written to the namespace as Python strings, so reading a member later gives the
    // label text itself.
    for (const auto& [key, value] : members) ns[key] = py::str(value);
    py::object cls = bind::make_class(m.attr("__name__").cast<std::string>(), name, ns, doc);
    // The class is both set on the module and returned, because the maps in the module block are
    // built from the returned objects.
    m.attr(name) = cls;
    return cls;
}

}  // namespace

// Set-up runs in order of dependence: outside components, label classes, the maps built from both,
// and last the functions. The maps read AssetType and the label classes at once, so those have to
// exist first.
CORVANE_MODULE(classification, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() =
        "Class frames of a holding: per date and class label, the summed weight and the\n"
        "weight-averaged daily return, by asset type, transaction type, asset class, stock\n"
        "industry standard, national-economy industry, futures variety and bond sector.";

    // Outside components, resolved on this module at each call.
    m.attr("pd") = bind::pandas();
    // Imported while this module loads, so a missing client package makes the import of this
    // module fail and not a later call.
    m.attr("tivorac") = py::module_::import("tivorac");
    py::module_ namesets = py::module_::import("corvane.namesets");
    // Functions reach these through global() and see a later replacement. The maps below are
    // filled now and do not.
    m.attr("AssetType") = namesets.attr("AssetType");
    m.attr("BrinsonStandard") = namesets.attr("BrinsonStandard");
    m.attr("calendar_data") = py::module_::import("corvane.marketdata.calendar_data");
    m.attr("industry_data") = py::module_::import("corvane.marketdata.industry_data");
    m.attr("MissingData") = py::module_::import("corvane.exceptions").attr("MissingData");

    m.attr("INDUSTRY_DEFAULT") = py::str(kDefault);

    // Label classes: plain classes whose members are label texts.
    py::object tt = label_class(m, "TransactionType",
                                {{"STOCK", "股票"}, {"FUTURES", "期货"}, {"FUND", "基金"}, {"BOND", "债券"},
                                 {"INDEX", "指数"}, {"CASH", "现金"}, {"OPTION", "期权"}},
                                "Transaction-type labels.");
    py::object ac = label_class(m, "AssetClass",
                                {{"FIXED_INCOME", "固收类"}, {"FIXED_INCOME_DERIVATIVES", "固收类衍生品"},
                                 {"EQUITY", "权益类"}, {"EQUITY_DERIVATIVES", "权益类衍生品"},
                                 {"COMMODITY_DERIVATIVES", "商品类衍生品"}, {"CASH_EQUIVALENTS", "现金类"}},
                                "Asset-class labels.");
    // Member names and texts are equal here because the texts are compared with the product values
    // found in instrument records.
    py::object fp = label_class(m, "FutureProductType",
                                {{"Government", "Government"}, {"Index", "Index"}, {"Commodity", "Commodity"}},
                                "Product codes that the data client gives futures instruments.");
    py::object ft = label_class(m, "FundType",
                                {{"Bond", "Bond"}, {"Stock", "Stock"}, {"Hybrid", "Hybrid"}, {"Money", "Money"},
                                 {"ShortBond", "ShortBond"}, {"StockIndex", "StockIndex"}, {"BondIndex", "BondIndex"},
                                 {"Related", "Related"}, {"QDII", "QDII"}, {"Other", "Other"}},
                                "Type codes that the data client gives fund instruments.");

    // Maps, keyed by the member texts as they are now.
    py::object at = m.attr("AssetType");
    // Builds a dict from key and value pairs; if two keys were equal, the later row would win.
    auto map = [](std::initializer_list<std::pair<py::object, py::object>> rows) {
        py::dict d;
        for (const auto& [k, v] : rows) d[k] = v;
        return d;
    };
    // Several asset types may share a label, such as STOCK with HK_STOCK or BOND with CONVERTIBLE.
    // classify_by_transaction_type then adds them up in one column.
    m.attr("ASSET_TRANSACTION_TYPE_MAP") = map({{at.attr("STOCK"), tt.attr("STOCK")},
                                                {at.attr("FUND"), tt.attr("FUND")},
                                                {at.attr("FUTURES"), tt.attr("FUTURES")},
                                                {at.attr("BOND"), tt.attr("BOND")},
                                                {at.attr("INDEX"), tt.attr("INDEX")},
                                                {at.attr("PUBLIC_FUND"), tt.attr("FUND")},
                                                {at.attr("CASH"), tt.attr("CASH")},
                                                {at.attr("CONVERTIBLE"), tt.attr("BOND")},
                                                {at.attr("HK_STOCK"), tt.attr("STOCK")}});
    // FUTURES, PUBLIC_FUND and OPTION are not listed because get_asset_class needs their
    // instrument records. An entry for one of them here would take precedence and bypass its
    // branch.
    m.attr("ASSET_CLASS_MAP") = map({{at.attr("STOCK"), ac.attr("EQUITY")},
                                     {at.attr("FUND"), ac.attr("EQUITY")},
                                     {at.attr("BOND"), ac.attr("FIXED_INCOME")},
                                     {at.attr("INDEX"), ac.attr("EQUITY")},
                                     {at.attr("CASH"), ac.attr("CASH_EQUIVALENTS")},
                                     {at.attr("CONVERTIBLE"), ac.attr("FIXED_INCOME")},
                                     {at.attr("HK_STOCK"), ac.attr("EQUITY")}});
    // Keyed by the product text of a futures record. A product outside these three gives "其他".
    m.attr("FUTURE_PRODUCT_ASSET_CLASS_MAP") = map({{fp.attr("Commodity"), ac.attr("COMMODITY_DERIVATIVES")},
                                                    {fp.attr("Index"), ac.attr("EQUITY_DERIVATIVES")},
                                                    {fp.attr("Government"), ac.attr("FIXED_INCOME_DERIVATIVES")}});
    // Keyed by the `type` of a fund record. Funds not found here become "其他", which is not the
    // same as the type "Other", mapped to equity.
    m.attr("FUND_TYPE_ASSET_CLASS_MAP") = map({{ft.attr("Bond"), ac.attr("FIXED_INCOME")},
                                               {ft.attr("Stock"), ac.attr("EQUITY")},
                                               {ft.attr("Hybrid"), ac.attr("EQUITY")},
                                               {ft.attr("Money"), ac.attr("CASH_EQUIVALENTS")},
                                               {ft.attr("ShortBond"), ac.attr("FIXED_INCOME")},
                                               {ft.attr("StockIndex"), ac.attr("EQUITY")},
                                               {ft.attr("BondIndex"), ac.attr("FIXED_INCOME")},
                                               {ft.attr("Related"), ac.attr("EQUITY")},
                                               {ft.attr("QDII"), ac.attr("EQUITY")},
                                               {ft.attr("Other"), ac.attr("EQUITY")}});

    // ---- label functions
    bind::def_function(m,
                       {"asset_type_2_transaction_type", "asset_type: Optional[str]",
                        "Transaction-type label of an asset type; \"其他\" for a type outside the map (None "
                        "included). The asset type must be a str or None.",
                        nullptr, "str"},
                       py::cpp_function(&asset_type_2_transaction_type));
    // classify_by_asset_type names this function as its getter, so renaming it here means changing
    // that call as well.
    bind::def_function(m,
                       {"get_asset_cn_name", "asset_type: str", "The Chinese name of an asset type (AssetType.chinese).",
                        nullptr, "str"},
                       py::cpp_function(&get_asset_cn_name));
    bind::def_function(m,
                       {"get_bond_sector", "order_book_ids: List[str], level: Literal[1, 2] = 1",
                        "Sector label of every bond of the list: sector1 at level 1, else sector2 falling back\n"
                        "to sector1; \"其他\" where the data client knows none. One data-client request.",
                        nullptr, "Dict[str, str]"},
                       py::cpp_function(&get_bond_sector));

    // ---- asset type and transaction type
    bind::def_function(m,
                       {"_compute", "holding_weights, holding_returns, asset_type",
                        "Weight per date and weight-averaged return per date of one asset type, or\n"
                        "(None, None) when either series has no row of it."},
                       py::cpp_function(&compute_one_type));
    bind::def_function(m,
                       {"_class_by_asset_type", "shift_daily_weights, daily_returns, assets, asset_type_getter",
                        "Class frames of the listed asset types, labelled by asset_type_getter; asset types\n"
                        "sharing a label are summed together. Rows the union of dates, gaps NaN."},
                       py::cpp_function(&class_by_asset_type));
    bind::def_function(m,
                       {"classify_by_asset_type",
                        "shift_daily_weights: Series, daily_returns: pd.Series, concerned_dates: DatetimeIndex",
                        "Class frames (weights, weight-averaged returns) by asset-type label on concerned_dates,\n"
                        "gaps 0.",
                        nullptr, "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&classify_by_asset_type));
    bind::def_function(m,
                       {"classify_by_transaction_type",
                        "indv_day_weights: Series, indv_day_returns: pd.Series, concerned_dates: DatetimeIndex",
                        "Class frames by transaction-type label on concerned_dates, gaps 0.", nullptr,
                        "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&classify_by_transaction_type));
    bind::def_function(m,
                       {"_try_fill_cash", "indv_day_weights, indv_day_returns, industry_weights, industry_returns",
                        "Sets the cash column (AssetType.chinese(AssetType.CASH)) of the two class frames in\n"
                        "place from the cash rows of the holding; does nothing without cash."},
                       py::cpp_function(&try_fill_cash));

    // ---- standards
    bind::def_function(m,
                       {"classify_by_industry",
                        "indv_day_weights: pd.Series, indv_day_returns: pd.Series, concerned_dates: DatetimeIndex, "
                        "standard: StandardName",
                        "Class frames of the holding under a BrinsonStandard; NotImplementedError(standard) for\n"
                        "a standard that is no member.",
                        nullptr, "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&classify_by_industry));
    // The underscore names of the classings are what classify_by_industry looks up through
    // global(), so both places have to change together.
    bind::def_function(m,
                       {"_stock_industry", "indv_day_weights, indv_day_returns, concerned_dates, standard",
                        "Class frames by stock industry of the standard, with a cash column and \"其他\" for the\n"
                        "other asset types. MissingData(\"行业分类\", ...) when no industry data exist."},
                       py::cpp_function(&stock_industry));
    bind::def_function(m,
                       {"get_asset_class", "asset_type: str, order_book_id: str",
                        "Asset-class label of one holding, from its asset type or, for futures, public funds\n"
                        "and options, from the instrument's reference data; \"其他\" when none applies.",
                        nullptr, "str"},
                       py::cpp_function(&get_asset_class));
    bind::def_function(m,
                       {"_asset_class_industry", "weights, returns, dates",
                        "Class frames by asset class; each (asset type, order_book_id) pair is classed once."},
                       py::cpp_function(&asset_class_industry));
    bind::def_function(m,
                       {"_industry_from_instruments", "weights, returns, dates, asset_type, class_fn",
                        "Class frames of the holdings of asset_type by the labels of class_fn (ids it leaves\n"
                        "out go to \"其他\"), with a cash column and \"其他\" for the other asset types."},
                       py::cpp_function(&industry_from_instruments));
    bind::def_function(m,
                       {"get_industry_for_nation", "order_book_ids: Iterable[str]",
                        "National-economy industry of each stock id (one entry per distinct id).", nullptr,
                        "Dict[str, str]"},
                       py::cpp_function(&get_industry_for_nation));
    // get_industry_for_nation finds this single look-up by its module name. The same holds for
    // _get_industry_for_futures and the futures list function.
    bind::def_function(m,
                       {"_get_industry_for_nation", "order_book_id",
                        "Industry name of a common stock; \"其他\" otherwise."},
                       py::cpp_function(&get_industry_for_nation_one));
    bind::def_function(m,
                       {"get_industry_for_futures", "order_book_ids: Iterable[str]",
                        "Variety of each futures id (one entry per distinct id).", nullptr, "Dict[str, str]"},
                       py::cpp_function(&get_industry_for_futures));
    bind::def_function(m,
                       {"_get_industry_for_futures", "order_book_id",
                        "Variety name of a futures contract; \"其他\" otherwise."},
                       py::cpp_function(&get_industry_for_futures_one));
}
