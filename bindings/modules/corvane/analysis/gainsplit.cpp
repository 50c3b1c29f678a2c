// corvane.analysis.gainsplit: decomposition of a portfolio's linked total return into
// trading, leverage and holding returns, of the holding return into per-category
// allocation and selection plus the benchmark holding return, and of that into the
// benchmark return and the look-through effect.
//
// The collaborators (classification, benchmark returns, linking, allocation/selection)
// are bound as module attributes when the module loads and are looked up there at every
// call, the way a Python module resolves its global names.
#include <Python.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/gather.hpp"
#include "corvane/bind/leverage.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/gainsplit.hpp"
#include "corvane/core/table.hpp"

namespace gainsplit_module {

using bind::kNaN;

using bind::global;

// Passed to def_function at the end of the file as the text for Python callers, so the branches of
// get_benchmark_category_weight_and_rtn and this wording have to change together.
constexpr const char* kBenchmarkDoc =
    "The benchmark's class frames by asset category on `dates`: (weights, returns).\n"
    "An index is held as its category (bond or stock) with weight 1.0 and its holding\n"
    "return; a yield benchmark as bonds with weight 1; a mix of indexes as the mix weights\n"
    "summed per category with the mix-weighted holding returns; cash with weight 1.0 and\n"
    "the cash return. Weight times return summed over the categories is the benchmark's\n"
    "daily holding return. A category of a mix whose mix weights sum to 0 gets return 0.0.";

constexpr const char* kEntryDoc =
    "Return decomposition by asset category of a portfolio against its benchmark.\n"
    "Class frames by asset category of both sides are aligned on the sorted union of their\n"
    "dates and labels (weights filled forward, then 0; returns 0 where a side lacks the\n"
    "cell) and decomposed; returns the list holding the root node of the tree.";

constexpr const char* kSplitDoc =
    "Decomposition tree of the linked total return (list holding the root node):\n"
    "total -> trading, leverage, holding; holding -> excess (category allocation and\n"
    "selection), benchmark holding; benchmark holding -> benchmark, look-through.\n"
    "The leverage multiplier is 1 / leverage_ratio, 1 for a ratio that is None, zero or\n"
    "NaN and 0 for an infinite one; a Series ratio is aligned to the frames' dates\n"
    "(a date it lacks counts as no leverage, its other dates are dropped).";

// ---------------------------------------------------------------- helpers
py::dict split_node(py::object factor, py::object value, py::object children) {
    // The insertion order is the key order a Python caller sees, and the keys must match the
    // SplitNode layout declared when the module loads. A leaf passes None as children, so the key
    // is present in leaves too.
    py::dict node;
    node["factor"] = std::move(factor);
    node["value"] = std::move(value);
    node["children"] = std::move(children);
    return node;
}

// Uses Python's own addition, so a label that cannot be added to a str raises the usual Python
// error instead of being converted. PyNumber_Add returns a new reference, which the steal below
// takes over without another increment.
py::object text_join(py::handle label, const char* suffix) {
    PyObject* joined = PyNumber_Add(label.ptr(), py::str(suffix).ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

// Linked value of a daily series with coefficients: both must cover the same set of
// dates (in any order), as a dot product of two Series requires.
double linked(py::handle x_index, std::span<const double> x, py::handle k_index, std::span<const double> k) {
    // The check comes before the lookup so that a date found on one side only raises here. After
    // it, the two indexes may still differ in order, which is why positions are needed at all.
    // With returns 0.01 and 0.02 and coefficients 1.02 and 1.00 the result is 0.0102 + 0.02 =
    // 0.0302.
    bind::require_aligned_dot(x_index, k_index);
    bind::I64Array pos = bind::positions(k_index, x_index);
    // A view into `pos`, holding for each date of x its place in k. `pos` has to outlive the call
    // below, which works on plain memory only and so can run without the GIL.
    const core::Positions at = bind::view(pos);
    return bind::without_gil([&] { return core::linked_value(x, k, at); });
}

// Daily holding return of one side: per date of the join of both frames' dates, the sum
// over the classes of weight times return.
std::pair<py::object, bind::F64Array> daily_holding_returns(py::handle weights, py::handle returns,
                                                            const char* weights_param, const char* returns_param) {
    // Both frames are checked before their axes are read, and the parameter names are carried
    // along so that an error names the argument at fault.
    bind::require_answer_frame(weights, bind::argument(weights_param));
    bind::require_answer_frame(returns, bind::argument(returns_param));
    py::object rows = bind::join_axes(weights.attr("index"_name), returns.attr("index"_name));
    py::object cols = bind::join_axes(weights.attr("columns"_name), returns.attr("columns"_name));
    // Both frames are laid on the same rows and columns, so the kernel can pair cells by position
    // whatever order the inputs had. Weights 0.6 and 0.4 with returns 0.01 and -0.02 give 0.006 -
    // 0.008 = -0.002 for that date.
    bind::FrameOnGrid w = bind::frame_on_grid(weights, rows, cols, bind::argument(weights_param));
    bind::FrameOnGrid r = bind::frame_on_grid(returns, rows, cols, bind::argument(returns_param));
    bind::F64Array out = bind::new_vector(py::len(rows));
    const core::GridSource w_src = w.source(), r_src = r.source();
    const std::span<double> dst = bind::view_mut(out);
    bind::without_gil([&] { core::holding_returns(w_src, r_src, {}, dst); });
    // The array carries no labels, so the joined dates travel with it; callers need them to match
    // the values to linking coefficients or to other dates.
    return {rows, std::move(out)};
}

// A side's linking coefficients: its daily returns linked alone against integer zeros.
py::object side_linking(py::handle daily_returns) {
    // The zeros share the index of the returns, so the linking sees the same dates on both sides
    // and the coefficients depend on this side's returns alone.
    py::object zeros = bind::pandas().attr("Series"_name)(0, "index"_a = daily_returns.attr("index"_name));
    return global("linking_coef")(daily_returns, zeros);
}

// The leverage multiplier per date of `dates`. A ratio that is neither None, a Series nor
// a number fails like the division 1 / ratio does.
bind::F64Array leverage_on(py::handle leverage_ratio, py::handle dates) {
    // Only odd types enter this branch: a str such as "2", for instance, is no number, and
    // dividing 1 by it raises Python's own TypeError. None, a Series and numbers skip it and go
    // straight to the multiplier code.
    if (!leverage_ratio.is_none() && !bind::is_series(leverage_ratio) && !PyNumber_Check(leverage_ratio.ptr())) {
        py::object one = py::int_(1);
        PyObject* q = PyNumber_TrueDivide(one.ptr(), leverage_ratio.ptr());
        if (!q) throw py::error_already_set();
        // The division was made for its error only, so a quotient that does come back is released
        // and not used.
        Py_DECREF(q);
    }
    return bind::leverage_multipliers(leverage_ratio, dates);
}

// ---------------------------------------------------------------- the tree
py::list gainsplits_by_categories_of_assets(py::object p_category_weights, py::object p_category_returns,
                                            py::object b_category_weights, py::object b_category_returns,
                                            py::object p_daily_returns, py::object b_daily_returns,
                                            py::object leverage_ratio) {
    // Leverage multiplier on the frames' dates.
    py::object dates = p_category_weights.attr("index"_name);
    // One multiplier per row of the portfolio weights, in the same order. It is used three times:
    // to scale the weights here, and later, placed on two other date axes, for the trading and
    // leverage returns.
    bind::F64Array m = leverage_on(leverage_ratio, dates);

    // De-levered portfolio weights: a new frame, each date's row times its multiplier.
    bind::F64Strided pw = bind::frame_values(p_category_weights, bind::argument("p_category_weights"));
    // Points into the storage of `pw`, which therefore has to stay alive until the kernel has run.
    const core::TableView pv = bind::table_view(pw);
    // A separate matrix takes the result, so the frame handed in by the caller keeps its levered
    // weights.
    bind::F64Array pw_delevered = bind::new_matrix(pv.rows, pv.cols);
    {
        const std::span<const double> mm = bind::view(m);
        const std::span<double> out = bind::view_mut(pw_delevered);
        bind::without_gil([&] { core::delevered_weights(pv, mm, out); });
    }
    // From here on the portfolio side uses `p_weights`: both its holding return and the
    // attribution must see the same scaled weights, or the excess part would no longer describe
    // the holding part beside it.
    py::object p_weights = bind::make_frame(pw_delevered, dates, p_category_weights.attr("columns"_name));

    // Daily holding returns of both sides.
    auto [p_hold_dates, p_hold] =
        daily_holding_returns(p_weights, p_category_returns, "p_category_weights", "p_category_returns");
    // The benchmark weights enter as given; the leverage multiplier applies to the portfolio only.
    auto [b_hold_dates, b_hold] =
        daily_holding_returns(b_category_weights, b_category_returns, "b_category_weights", "b_category_returns");

    // Each side linked alone.
    py::object portfolio_linking = side_linking(p_daily_returns);
    // The coefficients of a side serve twice: they go into the attribution below, and they turn
    // that side's daily series into period values further down. Using another set in one of the
    // two places would mix different linkings in one tree.
    py::object benchmark_linking = side_linking(b_daily_returns);

    // The answer must unpack into exactly two parts, allocation first and selection second; the
    // code below tells them apart by position alone.
    py::tuple effects = bind::unpack(global("bhb_attribution")(p_weights, p_category_returns, b_category_weights,
                                                 b_category_returns, portfolio_linking, benchmark_linking),
                                     2);
    py::object daily_allocation = effects[0], daily_selection = effects[1];

    const std::string effects_name = bind::answer_of("bhb_attribution");
    // Adds up a daily effect frame over its dates, giving one period value per column. No
    // coefficients are applied here, because the attribution call has already received both
    // linkings.
    auto sums = [&effects_name](py::handle frame) {
        bind::F64Strided values = bind::frame_values(frame, effects_name);
        const core::TableView view = bind::table_view(values);
        bind::F64Array out = bind::new_vector(view.cols);
        const std::span<double> dst = bind::view_mut(out);
        bind::without_gil([&] { core::column_sums(view, dst); });
        return out;
    };
    // Each array follows the column order of its own frame. The two orders may differ, so an index
    // into one must not be used on the other without the lookup made for the category nodes.
    bind::F64Array allocation = sums(daily_allocation), selection = sums(daily_selection);

    // Period values.
    py::object p_index = p_daily_returns.attr("index"_name), b_index = b_daily_returns.attr("index"_name);
    // The raw values are taken apart from their indexes, so each later call has to pass the values
    // together with the index they came from.
    bind::F64Array p_daily = bind::float_values(p_daily_returns, bind::argument("p_daily_returns"));
    bind::F64Array b_daily = bind::float_values(b_daily_returns, bind::argument("b_daily_returns"));
    const std::string linking_name = bind::answer_of("linking_coef");
    bind::F64Array kp = bind::float_values(portfolio_linking, linking_name);
    bind::F64Array kb = bind::float_values(benchmark_linking, linking_name);
    py::object kp_index = portfolio_linking.attr("index"_name), kb_index = benchmark_linking.attr("index"_name);

    // Every portfolio series is linked with `kp` and every benchmark series with `kb`. `linked`
    // raises when the dates do not match those of the coefficients, so the dates of the frames and
    // of the daily returns have to agree as sets.
    const double p_return = linked(p_index, bind::view(p_daily), kp_index, bind::view(kp));
    const double b_return = linked(b_index, bind::view(b_daily), kb_index, bind::view(kb));
    const double b_holding_return = linked(b_hold_dates, bind::view(b_hold), kb_index, bind::view(kb));
    // Taken as the remainder, so the two children of the benchmark holding node add up to it: a
    // holding return of 0.050 against a benchmark return of 0.047 leaves 0.003.
    const double b_look_through_impact = b_holding_return - b_return;

    // Daily leverage return on the portfolio's dates, trading return on the join of those
    // dates and the holding-return dates; a date outside the frames counts as unlevered.
    py::object trading_dates = bind::join_axes(p_index, p_hold_dates);
    const std::size_t nt = py::len(trading_dates), np_ = py::len(p_index);
    // The fill values differ on purpose: a return or holding return missing on a joined date
    // enters as NaN, not as a zero return, while a missing multiplier enters as 1.0, which changes
    // nothing.
    bind::F64Array r_t = bind::values_on_axis(p_daily, p_index, trading_dates, kNaN);
    bind::F64Array m_t = bind::values_on_axis(m, dates, trading_dates, 1.0);
    bind::F64Array h_t = bind::values_on_axis(p_hold, p_hold_dates, trading_dates, kNaN);
    // The kernel writes two outputs per call and only one is wanted each time, so the other goes
    // to a scratch vector of the same length.
    bind::F64Array trading = bind::new_vector(nt), unused = bind::new_vector(nt);
    bind::F64Array m_p = bind::values_on_axis(m, dates, p_index, 1.0);
    // The leverage return is computed on the portfolio's own dates, not on the joined ones, so it
    // needs inputs and outputs of that length.
    bind::F64Array zero_h = bind::new_vector(np_), unused_p = bind::new_vector(np_), leverage = bind::new_vector(np_);
    {
        // All views are made while the GIL is still held; the block below then touches only this
        // memory.
        const std::span<const double> r = bind::view(r_t), mt = bind::view(m_t), h = bind::view(h_t);
        const std::span<const double> pd = bind::view(p_daily), mp = bind::view(m_p);
        const std::span<double> tr = bind::view_mut(trading), un = bind::view_mut(unused), z = bind::view_mut(zero_h);
        const std::span<double> unp = bind::view_mut(unused_p), lev = bind::view_mut(leverage);
        bind::without_gil([&] {
            // The first call keeps the trading return and drops the second output. The next call
            // keeps the leverage return and drops its trading output, with zeros in place of
            // holding returns; they must be filled in before that call reads them.
            core::trading_and_leverage(r, mt, h, tr, un);
            std::fill(z.begin(), z.end(), 0.0);
            core::trading_and_leverage(pd, mp, z, unp, lev);
        });
    }

    // Trading, leverage and holding are linked with the same coefficients as the total. Linking is
    // a weighted sum, so a relation that holds between these series day by day, on the same dates,
    // also holds between their period values.
    const double p_holding_return = linked(p_hold_dates, bind::view(p_hold), kp_index, bind::view(kp));
    const double trading_return = linked(trading_dates, bind::view(trading), kp_index, bind::view(kp));
    const double p_leverage_return = linked(p_index, bind::view(leverage), kp_index, bind::view(kp));

    // Category nodes, in the order of the summed allocation.
    py::object categories = daily_allocation.attr("columns"_name);
    // For each allocation column, the place of the same label among the selection columns, or -1
    // when it is not there.
    bind::I64Array sel_pos = bind::positions(daily_selection.attr("columns"_name), categories);
    py::list active;
    const std::size_t nc = py::len(categories);
    for (std::size_t j = 0; j < nc; ++j) {
        py::object label = categories[py::int_(j)];
        const double a = allocation.data()[j];
        const std::int64_t s_at = sel_pos.data()[j];
        // A category without a selection column gets NaN, which then carries into its own node and
        // into the excess return, so the gap stays visible instead of counting as 0.
        const double s = s_at < 0 ? kNaN : selection.data()[static_cast<std::size_t>(s_at)];
        py::dict alloc_leaf = split_node(text_join(label, "配置收益"), py::float_(a), py::none());
        py::dict sel_leaf = split_node(text_join(label, "选择收益"), py::float_(s), py::none());
        py::list leaves;
        leaves.append(alloc_leaf);
        leaves.append(sel_leaf);
        // The parent's value is the plain sum of its two leaves: an allocation of 0.004 and a
        // selection of -0.001 give 0.003.
        active.append(split_node(text_join(label, "收益"), py::float_(a + s), leaves));
    }
    // Starts from the integer 0 as Python's sum does: with no categories the excess return is the
    // integer 0, otherwise the first addition turns it into a float.
    py::object active_return = py::int_(0);
    for (py::handle node : active) {
        PyObject* sum = PyNumber_Add(active_return.ptr(), node["value"].ptr());
        if (!sum) throw py::error_already_set();
        active_return = py::reinterpret_steal<py::object>(sum);
    }

    // The tree is put together from the leaves up, because each node takes its finished list of
    // children. The order of the appends is the order in which a reader of the tree meets the
    // nodes.
    py::list benchmark_children;
    benchmark_children.append(split_node(py::str("基准收益"), py::float_(b_return), py::none()));
    benchmark_children.append(split_node(py::str("穿透效应"), py::float_(b_look_through_impact), py::none()));
    py::list holding_children;
    // This value is the sum of the category nodes and is not derived as portfolio holding minus
    // benchmark holding. The holding and total nodes are likewise linked from their own series,
    // not added up from their children.
    holding_children.append(split_node(py::str("超额收益"), active_return, active));
    holding_children.append(split_node(py::str("基准持仓收益"), py::float_(b_holding_return), benchmark_children));
    py::list root_children;
    root_children.append(split_node(py::str("交易收益"), py::float_(trading_return), py::none()));
    root_children.append(split_node(py::str("杠杆收益"), py::float_(p_leverage_return), py::none()));
    root_children.append(split_node(py::str("持仓收益"), py::float_(p_holding_return), holding_children));
    py::list tree;
    tree.append(split_node(py::str("总收益"), py::float_(p_return), root_children));
    return tree;
}

// ---------------------------------------------------------------- benchmark frames
py::tuple get_benchmark_category_weight_and_rtn(py::object benchmark_type, py::object benchmark_detail,
                                                py::object dates) {
    py::object asset_type = global("AssetType"), benchmark = global("BenchmarkType");
    py::object bond = asset_type.attr("BOND"_name), stock = asset_type.attr("STOCK"_name), cash = asset_type.attr("CASH"_name);
    py::object chinese = asset_type.attr("chinese"_name);

    // Base columns: the label of every asset type but bonds, each once.
    py::list base;
    // Asset types can share a label; the first one fixes the column's place and later ones are
    // skipped, so a label appears once in the base columns.
    py::set seen;
    for (py::handle member : asset_type.attr("members"_name)()) {
        // Bonds are left out of the base, so a bond column exists only when a branch below adds
        // it, and it then comes after the base columns.
        if (member.equal(bond)) continue;
        py::object label = chinese(member);
        if (seen.contains(label)) continue;
        seen.add(label);
        base.append(label);
    }
    // The columns of the two frames, label -> column (a float for a column of that float, or a
    // Series or value as a frame's column assignment takes it), in column order; each frame is
    // built once from them, as assigning them one by one to frames of the base columns gives.
    py::dict weights, returns;
    // Zero is the starting value of both frames. Setting an existing key later keeps its place in
    // the dict, so the branches below can fill in a category without moving its column.
    for (py::handle label : base) {
        weights[label] = py::float_(0.0);
        returns[label] = py::float_(0.0);
    }
    py::object pd = bind::pandas();
    // Turns a stored plain float into a Series on `dates` and hands back anything else untouched.
    // The mix branch relies on this, since it later calls Series methods on the summed weight.
    auto column = [&](const py::dict& columns, py::handle label) {
        py::object value = columns[label];
        if (PyFloat_CheckExact(value.ptr()))
            return py::object(pd.attr("Series"_name)(value, "index"_a = dates, "dtype"_a = "float64", "name"_a = label));
        return value;
    };

    auto category = [&](py::handle index_id) {
        // The answer is reduced to its truth value, so whatever does not count as a bond index is
        // treated as stock.
        return chinese(py::bool_(global("maybe_bond_index")(index_id)) ? bond : stock);
    };

    if (benchmark_type.equal(benchmark.attr("INDEX"_name))) {
        py::object label = category(benchmark_detail);
        py::object holding = global("get_index_holding_return")(benchmark_detail, dates);
        weights[label] = py::float_(1.0);
        returns[label] = holding;
    } else if (benchmark_type.equal(benchmark.attr("YIELD_RATE"_name))) {
        py::object yield_returns = global("get_yield_daily_returns")(benchmark_detail, dates);
        py::object label = chinese(bond);
        // An integer, unlike the 1.0 of the index and cash branches, so this weight column gets an
        // integer type in the finished frame.
        weights[label] = py::int_(1);
        returns[label] = yield_returns;
    } else if (benchmark_type.equal(benchmark.attr("MIXED_INDEX"_name))) {
        // Weights and weighted returns are summed first and divided once at the end. Two indexes
        // of one category with weights 0.6 and 0.2 and returns 0.01 and 0.03 give weight 0.8,
        // weighted sum 0.006 + 0.006 = 0.012 and return 0.015.
        py::dict weighted;  // category label -> running sum of mix weight x holding return
        py::list touched;
        for (py::handle item : benchmark_detail.attr("items"_name)()) {
            py::tuple pair = bind::unpack(item, 2);
            py::object index_id = pair[0], mix_weight = pair[1];
            py::object label = category(index_id);
            py::object holding = global("get_index_holding_return")(index_id, dates);
            // Needed for bonds, which have no base column. The label is added to both dicts at
            // once, so the two frames keep the same column order.
            if (!weights.contains(label)) {
                weights[label] = py::float_(0.0);
                returns[label] = py::float_(0.0);
            }
            // The first addition turns the float 0.0 into a Series; later indexes of the same
            // category add to that Series.
            weights[label] = column(weights, label) + mix_weight;
            py::object part = mix_weight * holding;
            if (weighted.contains(label)) {
                weighted[label] = py::object(weighted[label]) + part;
            } else {
                // Recorded at first use only, so a category is divided once, and categories the
                // mix does not hold keep their return of 0.0.
                weighted[label] = part;
                touched.append(label);
            }
        }
        for (py::handle label : touched) {
            // Already a Series, because `column` made it one. Dividing by a zero in it yields NaN
            // or an infinity without raising, and the `where` then replaces that value: weights
            // 0.5 and -0.5 end with return 0.0.
            py::object w = weights[label];
            // Mix weights that cancel to 0 leave the category no return to average.
            returns[label] = (py::object(weighted[label]) / w).attr("where"_name)(w.attr("ne"_name)(0), 0.0);
        }
    } else if (benchmark_type.equal(benchmark.attr("CASH"_name))) {
        py::object label = chinese(cash);
        weights[label] = py::float_(1.0);
        // The detail is itself the return here: a single number is spread over all dates, while a
        // Series is matched to them by label when the frame is built.
        returns[label] = benchmark_detail;
    } else {
        // A benchmark type of None ends here too, since it equals none of the types tested above.
        bind::raise_error(PyExc_NotImplementedError, benchmark_type);
    }
    // The index is given explicitly because columns may be single numbers, which pandas can spread
    // only over a known index. A Series column is aligned to it, with NaN on dates it lacks.
    return py::make_tuple(pd.attr("DataFrame"_name)(weights, "index"_a = dates), pd.attr("DataFrame"_name)(returns, "index"_a = dates));
}

// ---------------------------------------------------------------- the entry
py::object gainsplit_by_category_of_assets(py::object shift_daily_weights, py::object daily_returns,
                                           py::object b_type, py::object b_detail, py::object p_daily_returns,
                                           py::object b_daily_returns, py::object concerned_dates,
                                           py::object leverage_ratio) {
    // These names go into the checks below, so an unusable frame is reported under the call that
    // returned it.
    const std::string p_name = bind::answer_of("classify_by_asset_type");
    const std::string b_name = bind::answer_of("get_benchmark_category_weight_and_rtn");
    py::tuple p_frames =
        bind::unpack(global("classify_by_asset_type")(shift_daily_weights, daily_returns, concerned_dates), 2);
    py::tuple b_frames =
        bind::unpack(global("get_benchmark_category_weight_and_rtn")(b_type, b_detail, concerned_dates), 2);
    py::object p_weights = p_frames[0], p_returns = p_frames[1], b_weights = b_frames[0], b_returns = b_frames[1];
    // Checked before the unions, which read the axes of all four frames.
    for (py::handle frame : {p_weights, p_returns}) bind::require_answer_frame(frame, p_name);
    for (py::handle frame : {b_weights, b_returns}) bind::require_answer_frame(frame, b_name);

    // One set of labels and one set of dates serve all four frames, so a category held by one side
    // only still gets a column on the other.
    py::object labels = bind::sorted_union(p_weights.attr("columns"_name), b_weights.attr("columns"_name));
    py::object dates = bind::sorted_union(p_weights.attr("index"_name), b_weights.attr("index"_name));
    const std::size_t n_dates = py::len(dates), n_labels = py::len(labels);

    // Weights filled forward along the dates then 0; returns 0 where a side lacks the cell.
    auto aligned = [&](py::handle frame, const std::string& what, bool weights) {
        // With a weight of 0.4 on the first date and none on the second, the second date takes
        // 0.4; a gap before the first weight becomes 0. The return of such a gap is 0, so a
        // carried weight adds nothing to that day's holding return.
        bind::FrameOnGrid src = bind::frame_on_grid(frame, dates, labels, what);
        bind::F64Array out = bind::new_matrix(n_dates, n_labels);
        const core::GridSource grid = src.source();
        const std::span<double> dst = bind::view_mut(out);
        bind::without_gil([&] { weights ? core::gather_ffill_zero(grid, dst) : core::gather(grid, 0.0, dst); });
        return bind::make_frame(out, dates, labels);
    };
    // The daily returns and the leverage ratio are passed on unaligned: the ratio is fitted to the
    // union dates by the callee, and the daily returns have to cover the dates its linking checks
    // ask for.
    return global("_gainsplits_by_categories_of_assets")(aligned(p_weights, p_name, true),
                                                         aligned(p_returns, p_name, false),
                                                         aligned(b_weights, b_name, true),
                                                         aligned(b_returns, b_name, false), p_daily_returns,
                                                         b_daily_returns, leverage_ratio);
}

}  // namespace

CORVANE_MODULE(gainsplit, m) {
    bind::install_error_translation();
    // Done before the imports and definitions that follow, so the module whose attributes the
    // functions read at call time is already known.
    bind::set_this_module(m);
    m.doc() = "Return decomposition by asset category: trading, leverage and holding returns, category "
              "allocation and selection, benchmark return and look-through effect.";

    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "numpy", "np");
    // The names bound here and below are the ones the functions pass to `global`, so renaming one
    // means changing its lookups as well.
    bind::import_names(m, "corvane.analysis.linking", {"linking_coef"});
    bind::import_names(m, "corvane.namesets", {"AssetType", "BenchmarkType"});
    bind::import_names(m, "corvane.analysis.classification", {"classify_by_asset_type"});
    bind::import_names(m, "corvane.analysis.benchmark", {"get_index_holding_return", "get_yield_daily_returns"});
    bind::import_names(m, "corvane.marketdata.instruments_data", {"maybe_bond_index"});
    bind::import_names(m, "corvane.analysis.sectorsplit", {"bhb_attribution"});
    m.attr("NaN"_name) = py::float_(py::str("nan"));

    // Describes the dict that `split_node` builds; its keys and this text have to stay the same.
    bind::define_layout("SplitNode", "factor: str, value: float, children: Optional[List[SplitNode]]",
                        "A node of the return decomposition tree: its label, its linked return and its\n"
                        "children (None for a leaf).");
    // Also called from inside this module: the entry function looks it up by this name, so the
    // registered name and that lookup belong together.
    bind::def_function(m,
                       {"get_benchmark_category_weight_and_rtn",
                        "benchmark_type: ExactOrNone[BenchmarkTypeName], benchmark_detail: BenchmarkDetail, "
                        "dates: DatetimeIndex",
                        kBenchmarkDoc, nullptr, "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&get_benchmark_category_weight_and_rtn));
    // The ratio defaults to None, which gives the multiplier 1 and leaves the portfolio weights as
    // they are.
    bind::def_function(m,
                       {"gainsplit_by_category_of_assets",
                        "shift_daily_weights: pd.Series, daily_returns: pd.Series, "
                        "b_type: ExactOrNone[BenchmarkTypeName], b_detail: BenchmarkDetail, "
                        "p_daily_returns: Series, b_daily_returns: Series, "
                        "concerned_dates: DatetimeIndex, leverage_ratio: LeverageRatio = None",
                        kEntryDoc, nullptr, "List[SplitNode]"},
                       py::cpp_function(&gainsplit_by_category_of_assets));
    // Registered although its name starts with an underscore, because the entry function reaches
    // it through the module attribute and not by a direct C++ call.
    bind::def_function(m,
                       {"_gainsplits_by_categories_of_assets",
                        "p_category_weights, p_category_returns, b_category_weights, b_category_returns, "
                        "p_daily_returns, b_daily_returns, leverage_ratio",
                        kSplitDoc},
                       py::cpp_function(&gainsplits_by_categories_of_assets));
}
