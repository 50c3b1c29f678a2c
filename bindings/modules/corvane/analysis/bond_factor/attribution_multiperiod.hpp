// The bond factor module's multi-period half (included by attribution.cpp): the entry
// `multiperiod_bond_factor_attribution` with leverage, linking, the factor tree, the spread
// trees, the key-rate and per-bond tables, and the bond index terms with their day cache in
// the document store.
//
// Linking runs in the core (bond_linking) over (bond, date) positions: each term row times
// its date's coefficient, summed per bond for the portfolio and per date, then over dates,
// for the benchmark. The day documents are written from the frames' arrays and read back
// into arrays, one record at a time, without a frame of dicts in between.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/bind/module.hpp"
#include "corvane/bind/daycache.hpp"
#include "corvane/core/bond_linking.hpp"

namespace attribution_module {
namespace multiperiod {

using bind::global;
using bind::truth;
namespace linking = core::bond_linking;

// The only column of zero_class_frame. It has the sector-dash-rating shape that spread_trees
// splits, here into "其他" and "AAA".
constexpr const char* kOtherLabel = "其他-AAA";
// Serves both as the total node's label and as its key in the two tree dicts, so it must differ
// from every sector and rating name; otherwise the total would replace that node.
constexpr const char* kTotalLabel = "汇总";
// rate_subtree matches these names exactly against the term columns, and key_rate_label cuts the
// first four characters off. A new entry must therefore equal its column name and keep a
// four-character prefix.
constexpr const char* kKeyRateColumns[] = {"krd_3m", "krd_6m", "krd_1y", "krd_3y",
                                           "krd_5y", "krd_7y", "krd_10y", "krd_30y"};

// ---------------------------------------------------------------- small helpers

py::object pd_timestamp(py::handle value) { return bind::pandas().attr("Timestamp")(value); }
py::object py_datetime(py::handle value) { return pd_timestamp(value).attr("to_pydatetime")(); }
std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

// compute reports four steps and entry opens its scope with a progress count of 4; adding or
// removing a step means changing both.
void report(const char* step) { global("analysis_context").attr("report_progress")(py::str(step)); }

// A frame of the bond daily term layout: rows indexed by (order_book_id, date).
void require_bond_day_frame(py::handle frame, const char* what) {
    bind::require_frame(frame, what);
    py::object index = frame.attr("index");
    if (!py::isinstance(index, bind::pandas().attr("MultiIndex")))
        throw py::type_error(std::string(what) + " must be indexed by (order_book_id, date), got a single-level index");
}

// An all-zero class frame on the analysis dates: the sector frames of an absent side.
py::object zero_class_frame(py::handle dates) {
    py::list columns;
    columns.append(py::str(kOtherLabel));
    // The scalar is broadcast to one row per date. compute copies the frame for the spreads, so
    // the weights and the spreads of an absent side are two separate objects.
    return bind::pandas().attr("DataFrame")(0.0, "index"_a = dates, "columns"_a = columns);
}

// A Series' (or an empty mapping's) value of a label as a float, 0.0 when absent.
double value_or_zero(py::handle attributions, const char* label) {
    // Both a dict and a pandas Series have `get` with a default, which is why compute can leave an
    // absent side as an empty dict and the tree code needs no branch. Only an absent label becomes
    // 0.0; a NaN that is present stays NaN.
    return attributions.attr("get")(py::str(label), 0.0).cast<double>();
}

// Date values of a frame's rows: its level named "date", or the index itself.
py::object row_dates(py::handle frame) {
    // A MultiIndex must have a level named "date"; a single-level index is taken as the dates
    // whatever its name.
    py::object index = frame.attr("index");
    if (py::isinstance(index, bind::pandas().attr("MultiIndex"))) return index.attr("get_level_values")("date");
    return index;
}

// ---------------------------------------------------------------- leverage

// The weights times the leverage ratio: a number multiplies every weight; a Series by date is
// re-dated to the bond trading day before each of its dates and multiplies the weights of
// that day (every weight date needs an entry). The caller's objects are not changed.
py::object scale_weights(py::object daily_weights, py::object leverage_ratio) {
    // The division turns an integer ratio into a float. For a Series it also yields a separate
    // object, so giving it a new index further down does not re-date the caller's ratio.
    py::object multiplier = leverage_ratio / py::int_(1);  // a new float or float Series
    bind::F64Array weights = bind::float_values(daily_weights);
    const std::size_t n = static_cast<std::size_t>(weights.size());
    bind::F64Array scaled = bind::new_vector(n);
    if (bind::is_series(multiplier)) {
        py::object previous = global("tivorac").attr("bond").attr("get_previous_trading_date");
        py::list moved;
        // If Monday is the bond trading day before Tuesday, the ratio dated Tuesday moves to
        // Monday and multiplies the weights held at Monday's close. This costs one call to the
        // data client per label.
        for (py::handle label : multiplier.attr("index")) moved.append(pd_timestamp(previous(label)));
        multiplier.attr("index") = bind::pandas().attr("DatetimeIndex")(moved);
        // Each weight row gets the position of its date among the re-dated ratios. Resolving the
        // labels here leaves only array work, which can run without the GIL.
        bind::I64Array positions = bind::level_positions(daily_weights.attr("index"), py::str("date"),
                                                         multiplier.attr("index"));
        bind::F64Array factors = bind::float_values(multiplier);
        const std::size_t missing = bind::without_gil([&] {
            return linking::scale_by_date(bind::view(weights), bind::view(positions), bind::view(factors),
                                          bind::view_mut(scaled));
        });
        // A result below n is the number of a weight row whose date has no ratio, and n means that
        // every row found one. The row number is turned back into its date for the message, and
        // the scaled array is dropped.
        if (missing < n) {
            py::object date = daily_weights.attr("index").attr("get_level_values")("date")[py::int_(missing)];
            throw py::key_error("no leverage ratio for the weights of " + text(date));
        }
    } else {
        // Conversion through a Python float accepts numpy scalars as well as plain numbers.
        const double factor = py::float_(multiplier).cast<double>();
        const double* w = weights.data();
        double* out = scaled.mutable_data();
        for (std::size_t i = 0; i < n; ++i) out[i] = w[i] * factor;
    }
    return bind::make_series(scaled, daily_weights.attr("index"), daily_weights.attr("name"));
}

// ---------------------------------------------------------------- linking

// The interest-rate subtree's columns among a term table's columns; none when the table lacks
// the interest-rate or the higher-order return (nothing is then left out of the sums).
std::optional<linking::RateSubtree> rate_subtree(py::handle columns) {
    // Notes column positions in one pass. The first interest_rate_return and the first
    // higher_order_return count, while each duration, convexity or key-rate column goes to
    // exposure_children. Labels that are not str are skipped but still advance i, so the positions
    // remain those of the full table.
    std::optional<std::size_t> rate, higher;
    linking::RateSubtree out;
    std::size_t i = 0;
    for (py::handle column : columns) {
        if (py::isinstance<py::str>(column)) {
            const std::string name = column.cast<std::string>();
            if (name == "interest_rate_return" && !rate) rate = i;
            else if (name == "higher_order_return" && !higher) higher = i;
            else if (name == "duration_return" || name == "convexity_return" ||
                     std::find_if(std::begin(kKeyRateColumns), std::end(kKeyRateColumns),
                                  [&](const char* k) { return name == k; }) != std::end(kKeyRateColumns))
                out.exposure_children.push_back(i);
        }
        ++i;
    }
    // Callers turn the empty optional into a null pointer for the core, which is how a table
    // without the subtree is announced.
    if (!rate || !higher) return std::nullopt;
    out.interest_rate = *rate;
    out.higher_order = *higher;
    return out;
}

// Each bond's terms times the coefficient of their date, summed per bond (rows on dates
// without a coefficient left out): a frame by bond id, ascending, with the term columns.
py::object link_portfolio(py::handle terms, py::handle coefficients) {
    require_bond_day_frame(terms, "portfolio_return_attributions");
    py::object index = terms.attr("index");
    // bonds.codes gives each row the number of its bond and bonds.uniques gives the labels, so row
    // b of the output belongs to uniques[b]. The output frame is labelled from the same uniques.
    bind::Groups bonds = bind::level_groups(index, py::str("order_book_id"));
    bind::I64Array dates = bind::level_positions(index, py::str("date"), coefficients.attr("index"));
    bind::F64Array k = bind::float_values(coefficients);
    bind::F64Strided values = bind::frame_values(terms);
    const std::size_t n_bonds = py::len(bonds.uniques), cols = static_cast<std::size_t>(values.shape(1));
    bind::F64Array out = bind::new_matrix(n_bonds, cols);
    const std::optional<linking::RateSubtree> rate = rate_subtree(terms.attr("columns"));
    bind::without_gil([&] {
        // With terms 0.01 and 0.02 on dates whose coefficients are 1.1 and 1.0, a bond gets 0.01 *
        // 1.1 + 0.02 * 1.0 = 0.031 in that column. The array views and the pointer to the optional
        // refer to locals that live until the call is over.
        linking::link_by_group(bind::table_view(values), bind::view(bonds.codes), bind::view(dates), bind::view(k),
                               n_bonds, bind::view_mut(out), rate ? &*rate : nullptr);
    });
    py::object bond_index = bind::pandas().attr("Index")(bonds.uniques, "name"_a = "order_book_id");
    return bind::make_frame(out, bond_index, terms.attr("columns"));
}

// The benchmark's terms summed over its members per analysis date (a date without terms
// counts 0.0, terms on other dates are dropped), then times each date's coefficient summed.
py::object link_benchmark(py::handle terms, py::handle coefficients) {
    require_bond_day_frame(terms, "benchmark_return_attributions");
    bind::I64Array dates = bind::level_positions(terms.attr("index"), py::str("date"), coefficients.attr("index"));
    bind::F64Array k = bind::float_values(coefficients);
    bind::F64Strided values = bind::frame_values(terms);
    // The number of dates comes from the coefficients, not from the terms, so the day sums line up
    // with k even when some dates have no members.
    const std::size_t n_dates = static_cast<std::size_t>(k.size()), cols = static_cast<std::size_t>(values.shape(1));
    bind::F64Array out = bind::new_vector(cols);
    const std::optional<linking::RateSubtree> rate = rate_subtree(terms.attr("columns"));
    bind::without_gil([&] {
        // Starts at zero for every date and column, which is what a date without terms keeps. Two
        // members with 0.001 and 0.003 on a day with coefficient 1.05 sum to 0.004 and add 0.0042
        // to that column's total.
        std::vector<double> day_sums(n_dates * cols);
        linking::sum_by_date(bind::table_view(values), bind::view(dates), n_dates, day_sums, rate ? &*rate : nullptr);
        linking::weighted_column_sums(day_sums, cols, bind::view(k), bind::view_mut(out));
    });
    // Labelled by the term columns, so value_or_zero can look terms up by name as it does for the
    // portfolio's column sums.
    return bind::make_series(out, terms.attr("columns"));
}

// ---------------------------------------------------------------- factor tree

py::dict factor_node(const char* factor, py::handle portfolio, py::handle benchmark) {
    // Leaves "active" out. Nodes with numbers on both sides get it from set_active; the two spread
    // children carry None on both sides and have it assigned directly.
    py::dict node;
    node["factor"] = py::str(factor);
    node["portfolio"] = portfolio;
    node["benchmark"] = benchmark;
    return node;
}

py::dict term_node(const char* factor, py::handle p_attr, py::handle b_attr) {
    return factor_node(factor, py::float_(value_or_zero(p_attr, factor)), py::float_(value_or_zero(b_attr, factor)));
}

void set_active(py::dict& node) {
    node["active"] = py::float_(node["portfolio"].cast<double>() - node["benchmark"].cast<double>());
}

// Builds the six top terms in a fixed order from the per-side totals, then hangs the parts under
// two of them. The parts are attached by position, nodes[1] for interest rate and nodes[4] for
// spread, so reordering `tops` means changing those numbers too.
py::list factor_tree(py::handle p_attr, py::handle b_attr, py::handle allocation, py::handle selection) {
    const char* tops[] = {"holding_return", "interest_rate_return", "coupon_return",
                          "carry_return",   "spread_return",        "residual_return"};
    std::vector<py::dict> nodes;
    for (const char* factor : tops) nodes.push_back(term_node(factor, p_attr, b_attr));
    py::list rate_children;
    for (const char* factor : {"duration_return", "convexity_return", "higher_order_return"})
        rate_children.append(term_node(factor, p_attr, b_attr));
    nodes[1]["children"] = rate_children;
    for (py::dict& node : nodes) set_active(node);
    // The list already hangs under the interest-rate node. Borrowing each dict changes the very
    // object stored there, so the active values show up in the tree without attaching the list
    // again.
    for (py::handle child : rate_children) {
        py::dict c = py::reinterpret_borrow<py::dict>(child);
        set_active(c);
    }
    py::list spread_children;
    // Selection and allocation come from comparing the two sides and have no value for either side
    // alone. Their active value is the sum over all labels of the Series.
    py::dict selection_node = factor_node("selection_spread_return", py::none(), py::none());
    selection_node["active"] = py::float_(selection.attr("sum")());
    py::dict allocation_node = factor_node("allocation_spread_return", py::none(), py::none());
    allocation_node["active"] = py::float_(allocation.attr("sum")());
    spread_children.append(selection_node);
    spread_children.append(allocation_node);
    nodes[4]["children"] = spread_children;
    py::list out;
    for (py::dict& node : nodes) out.append(node);
    return out;
}

// ---------------------------------------------------------------- spread trees

struct SpreadRow {
    // active_weight is carried over from the weights frame, not recomputed from the other two;
    // `active` is filled by spread_trees as allocation plus selection.
    double portfolio_weight, benchmark_weight, active_weight, allocation, selection, active;
};

py::dict spread_node(const std::string& label, const SpreadRow& r) {
    py::dict node;
    node["classification"] = py::str(label);
    node["portfolio_weight"] = r.portfolio_weight;
    node["benchmark_weight"] = r.benchmark_weight;
    node["active_weight"] = r.active_weight;
    node["allocation_return"] = r.allocation;
    node["selection_return"] = r.selection;
    node["active_return"] = r.active;
    return node;
}

// Adds a label's row under `parent` (made with zero numbers on first use) as the child `child`.
void add_to_tree(py::dict& tree, const std::string& parent, const std::string& child, const SpreadRow& r) {
    py::str key(parent);
    // The first child of a parent creates it, so parents enter the dict in the order in which
    // their labels are first met. Equal scores keep this order through the stable sort later.
    if (!tree.contains(key)) {
        py::dict node = spread_node(parent, SpreadRow{0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
        node["children"] = py::list();
        tree[key] = node;
    }
    // Refers to the dict stored in the tree, not to a copy, so the additions below change the tree
    // itself. Children with weights 0.2 and 0.3 leave 0.5 on the parent.
    py::dict node = tree[key];
    auto add = [&](const char* field, double v) { node[field] = py::float_(node[field].cast<double>() + v); };
    add("portfolio_weight", r.portfolio_weight);
    add("benchmark_weight", r.benchmark_weight);
    add("active_weight", r.active_weight);
    add("allocation_return", r.allocation);
    add("selection_return", r.selection);
    add("active_return", r.active);
    // The cast hands back the same list object, so the append reaches the stored node. The child
    // is a leaf: it has no "children" key at all.
    node["children"].cast<py::list>().append(spread_node(child, r));
}

// A label's value in a Series of labels, 0.0 where the Series lacks it.
std::vector<double> values_on(py::handle series, py::handle labels) {
    // Values come back in the order of `labels`, so spread_trees can read them at the same i as
    // the weight arrays.
    bind::SeriesOnAxis on = bind::series_on_axis(series, labels);
    std::vector<double> out(static_cast<std::size_t>(py::len(labels)));
    bind::without_gil([&] { core::gather_vector(on.source(), 0.0, out); });
    return out;
}

// Places each sector-rating row in two trees, ratings over sectors and sectors over ratings, then
// adds a shared total and sorts children and parents by score. The weights' index decides which
// labels appear; allocation and selection are aligned to it.
py::dict spread_trees(py::handle weights, py::handle allocation, py::handle selection) {
    bind::require_frame(weights, "weights");
    py::object labels = weights.attr("index");
    bind::F64Array pw = bind::float_values(weights[py::str("portfolio_weight")]);
    bind::F64Array bw = bind::float_values(weights[py::str("benchmark_weight")]);
    bind::F64Array aw = bind::float_values(weights[py::str("active_weight")]);
    std::vector<double> alloc = values_on(allocation, labels), sel = values_on(selection, labels);

    py::dict credit_sector, sector_credit;
    std::size_t i = 0;
    for (py::handle label : labels) {
        const std::string name = text(label);
        // Splits at the first dash, so "A-B-C" gives sector "A" and rating "B-C". Searching bytes
        // works for Chinese labels, as the dash is an ASCII byte that cannot occur inside a
        // multi-byte UTF-8 character.
        const std::size_t dash = name.find('-');
        if (dash == std::string::npos)
            throw py::value_error("sector-rating label without '-': " + name);
        const std::string sector = name.substr(0, dash), rating = name.substr(dash + 1);
        const SpreadRow row{pw.data()[i], bw.data()[i], aw.data()[i], alloc[i], sel[i], alloc[i] + sel[i]};
        add_to_tree(credit_sector, rating, sector, row);
        add_to_tree(sector_credit, sector, rating, row);
        ++i;
    }
    SpreadRow total{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // Sums the parents of one tree only: both trees hold the same rows, and adding the second
    // would double the weights. It must run before the total node is inserted, or the total would
    // count itself.
    for (auto item : sector_credit) {
        py::handle node = item.second;
        total.portfolio_weight += node["portfolio_weight"].cast<double>();
        total.benchmark_weight += node["benchmark_weight"].cast<double>();
        total.active_weight += node["active_weight"].cast<double>();
    }
    py::dict total_node = spread_node(kTotalLabel, total);
    // The total shows no separate allocation or selection. Its active value is summed from the
    // complete Series, so it also includes labels that are absent from the weights' index and have
    // no row in the trees.
    total_node["allocation_return"] = py::none();
    total_node["selection_return"] = py::none();
    total_node["active_return"] =
        py::float_(selection.attr("sum")().cast<double>() + allocation.attr("sum")().cast<double>());
    // One dict object goes into both trees, so a later change to it would show in both. Being
    // inserted before the sort, it takes the place that its own score gives it.
    sector_credit[py::str(kTotalLabel)] = total_node;
    credit_sector[py::str(kTotalLabel)] = total_node;

    // These lists hold the node dicts themselves, so sorting a node's children in place is enough
    // for the result.
    py::list sector_list(sector_credit.attr("values")()), credit_list(credit_sector.attr("values")());
    // Descending by the label score; Python's sort is stable, so equal scores keep their order.
    py::cpp_function sort_key([](py::object node) { return global("credit_sector_score")(node["classification"]); },
                              py::name("_sort_key"));
    auto sort = [&](py::list list) { list.attr("sort")("key"_a = sort_key, "reverse"_a = true); };
    // The total node has no "children" key, hence the test before reading it. Children are ordered
    // inside each parent first and the parents afterwards; neither step depends on the other.
    for (py::list* list : {&sector_list, &credit_list})
        for (py::handle node : *list)
            if (node.contains("children") && py::len(node["children"]) > 0) sort(node["children"].cast<py::list>());
    sort(credit_list);
    sort(sector_list);
    py::dict out;
    out["sector_credit"] = sector_list;
    out["credit_sector"] = credit_list;
    return out;
}

// ---------------------------------------------------------------- key-rate and per-bond tables

std::string key_rate_label(const std::string& column) {
    // "krd_3m" becomes "3M" and "krd_10y" becomes "10Y"; a name of four characters or fewer gives
    // an empty label. The cast to unsigned char is needed because toupper is undefined for a
    // negative char.
    std::string label = column.size() > 4 ? column.substr(4) : std::string();
    for (char& ch : label) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return label;
}

py::dict key_rate_table(py::handle krd_duration, py::handle p_attr) {
    py::dict durations, returns;
    // Without a portfolio both tables still list all eight tenors at 0.0, so a consumer finds the
    // same keys either way.
    if (krd_duration.is_none()) {
        for (const char* column : kKeyRateColumns) {
            durations[py::str(key_rate_label(column))] = 0.0;
            returns[py::str(key_rate_label(column))] = 0.0;
        }
    } else {
        bind::require_frame(krd_duration, "krd_duration");
        // Durations are the plain average over the frame's rows, and pandas leaves NaN out of a
        // mean. Their labels come from the frame's own columns, while the returns use the fixed
        // eight names.
        py::object means = krd_duration.attr("mean")();
        py::object columns = krd_duration.attr("columns");
        py::object values = means.attr("to_numpy")("dtype"_a = "float64");
        std::size_t i = 0;
        for (py::handle column : columns) durations[py::str(key_rate_label(text(column)))] = values[py::int_(i++)].cast<double>();
        for (const char* column : kKeyRateColumns)
            returns[py::str(key_rate_label(column))] = value_or_zero(p_attr, column);
    }
    py::dict out;
    out["krd_duration"] = durations;
    out["krd_return"] = returns;
    return out;
}

// Each linked bond's terms with its id, short name and mean weight, smallest mean weight first.
py::list bond_records(py::handle daily_weights, py::handle bond_attributions) {
    py::list records;
    if (daily_weights.is_none()) return records;
    bind::Groups bonds = bind::level_groups(daily_weights.attr("index"), py::str("order_book_id"));
    bind::F64Array weights = bind::float_values(daily_weights);
    bind::F64Array means = bind::new_vector(static_cast<std::size_t>(py::len(bonds.uniques)));
    bind::without_gil(
        [&] { linking::group_means(bind::view(weights), bind::view(bonds.codes), bind::view_mut(means)); });
    // Ascending order of this Series decides the order of the records. Mergesort is stable, so
    // bonds with equal mean weights keep the order in which level_groups listed them.
    py::object mean_weights = bind::make_series(means, bonds.uniques).attr("sort_values")("kind"_a = "mergesort");
    py::object order = mean_weights.attr("index");
    py::list bond_list;
    // Bonds that have weights but no linked terms are left out, as there would be no row to read
    // for them. The mask keeps the weight order of the rest.
    if (!bond_attributions.is_none())
        bond_list = order[order.attr("isin")(bond_attributions.attr("index"))].attr("tolist")();

    py::object names = global("tivorac").attr("bond").attr("get_basic_info")(bond_list, "fields"_a = "abbrev_symbol");
    py::dict symbols;
    // A None answer leaves the mapping empty, and each record then gets the fallback symbol "未知".
    if (!names.is_none()) {
        if (!bind::is_frame(names))
            throw py::type_error("get_basic_info answered " + std::string(Py_TYPE(names.ptr())->tp_name) +
                                 ", expected a DataFrame with the column abbrev_symbol");
        symbols = py::dict(names[py::str("abbrev_symbol")].attr("to_dict")());
    }
    // Must precede the lookups below: the list is empty when bond_attributions is None, and that
    // case has no index to search.
    if (py::len(bond_list) == 0) return records;

    py::object list_index = bind::pandas().attr("Index")(bond_list);
    // Each listed id was taken from `order` and passed the isin test against the attributions, so
    // both lookups find a row. This is why the positions can serve as indices below without a test
    // for a missing one.
    bind::I64Array rows = bind::positions(bond_attributions.attr("index"), list_index);
    bind::I64Array weight_rows = bind::positions(order, list_index);
    bind::F64Strided values = bind::frame_values(bond_attributions);
    bind::F64Array sorted_means = bind::float_values(mean_weights);
    core::TableView table = bind::table_view(values);
    py::list columns = bond_attributions.attr("columns").attr("tolist")();
    std::size_t i = 0;
    for (py::handle bond : bond_list) {
        py::dict record;
        const std::size_t r = static_cast<std::size_t>(rows.data()[i]);
        // The term columns are written first; the id, symbol and weight follow and would replace a
        // term column of the same name.
        for (std::size_t c = 0; c < table.cols; ++c) record[columns[c]] = table.at(r, c);
        record["order_book_id"] = bond;
        record["symbol"] = symbols.contains(bond) ? py::object(symbols[bond]) : py::object(py::str("未知"));
        record["weight"] = sorted_means.data()[weight_rows.data()[i]];
        records.append(record);
        ++i;
    }
    return records;
}

// ---------------------------------------------------------------- missing dates

// The position of the first label without a date (NaT, None, NaN or a blank text, which
// pandas reads as no date), or -1 when every label has one.
std::int64_t first_missing_date(py::handle labels) {
    if (labels.attr("dtype").attr("kind").cast<std::string>() != "O") {
        py::object missing = labels.attr("isna")();
        // On a boolean array argmax gives the first True, but it also gives 0 when nothing is
        // True, so any() has to be asked first.
        return truth(missing.attr("any")()) ? missing.attr("argmax")().cast<std::int64_t>() : -1;
    }
    // Object labels are checked one at a time because isna does not regard a blank text such as "
    // " as missing.
    std::int64_t i = 0;
    for (py::handle label : labels) {
        if (bind::is_missing_scalar(label)) return i;
        if (PyUnicode_Check(label.ptr()) && text(label).find_first_not_of(" \t\r\n") == std::string::npos) return i;
        ++i;
    }
    return -1;
}

void refuse_missing_date(py::handle labels, const char* param) {
    const std::int64_t at = first_missing_date(labels);
    // Positions count from 0 and the message counts from 1: a gap at position 0 is reported as row
    // 1.
    if (at >= 0) bind::raise_outside("InvalidInput", std::string(param) + " 第 " + std::to_string(at + 1) + " 行的日期缺失");
}

// A date missing from the analysis dates, the weights' date level or the leverage dates
// would be linked, shifted or looked up as if it were a day: refused before any step, with
// the caller's objects untouched. Inputs of the wrong kind are left to their own checks.
void refuse_missing_dates(py::handle daily_weights, py::handle daily_returns, py::handle leverage_ratio) {
    refuse_missing_date(daily_returns.attr("index"), "daily_returns");
    // Without weights compute never uses the leverage ratio, so its dates go unchecked here too.
    // Weights that are not a Series are refused later by compute's own check.
    if (daily_weights.is_none() || !bind::is_series(daily_weights)) return;
    py::object index = daily_weights.attr("index");
    // Requires exactly one level named "date", because selecting a level by name fails when the
    // name is absent or repeated.
    if (py::isinstance(index, bind::pandas().attr("MultiIndex")) &&
        index.attr("names").attr("count")("date").cast<py::ssize_t>() == 1)
        refuse_missing_date(index.attr("get_level_values")("date"), "daily_weights");
    if (!leverage_ratio.is_none() && bind::is_series(leverage_ratio))
        refuse_missing_date(leverage_ratio.attr("index"), "leverage_ratio");
}

// ---------------------------------------------------------------- the computation

py::object compute(py::object daily_weights, py::object daily_returns, py::object benchmark, py::object leverage_ratio) {
    // Checked again although entry does so, because the body is registered under its own name and
    // can be called without entry.
    bind::check_exact_str(benchmark, "benchmark");
    bind::require_series(daily_returns, "daily_returns");
    refuse_missing_dates(daily_weights, daily_returns, leverage_ratio);
    py::object dates = daily_returns.attr("index");
    const py::ssize_t n_dates = py::len(dates);
    if (n_dates == 0) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    // The ends are taken by position and nothing sorts the returns, so they have to arrive in
    // ascending date order.
    py::object start_date = dates[py::int_(0)], end_date = dates[py::int_(n_dates - 1)];

    report("组合分析");
    // None marks a side without terms or key-rate durations. The linking step below tests for it,
    // and key_rate_table turns a missing duration frame into zeros.
    py::object p_terms = py::none(), p_weights, p_spreads, krd_duration = py::none();
    if (!daily_weights.is_none()) {
        bind::require_series(daily_weights, "daily_weights");
        daily_weights.attr("sort_index")("inplace"_a = true);
        // Scaling returns a new Series, so the caller's weights are sorted but not multiplied. As
        // the name is rebound, the mean weights reported by bond_records are the leveraged ones.
        if (!leverage_ratio.is_none()) daily_weights = scale_weights(daily_weights, leverage_ratio);
        py::tuple sides = bind::unpack(global("daily_holding_factor_attribution")(daily_weights, start_date, end_date), 4);
        p_terms = sides[0];
        p_weights = sides[1];
        p_spreads = sides[2];
        krd_duration = sides[3];
    } else {
        p_weights = zero_class_frame(dates);
        p_spreads = p_weights.attr("copy")();
    }

    report("基准分析");
    py::object b_returns, b_terms = py::none(), b_weights, b_spreads;
    if (!benchmark.is_none()) {
        b_returns = global("get_benchmark_daily_return")(py::str("index"), benchmark, dates);
        py::tuple sides = bind::unpack(global("get_bond_index_attributions")(benchmark, start_date, end_date), 3);
        b_terms = sides[0];
        b_weights = sides[1];
        b_spreads = sides[2];
    } else {
        b_returns = bind::pandas().attr("Series")(0.0, "index"_a = dates);
        b_weights = zero_class_frame(dates);
        b_spreads = b_weights.attr("copy")();
    }

    report("利差分解");
    // Passed as the counterpart for both sides, so the portfolio and the benchmark each get
    // coefficients from their own daily returns and not from their difference.
    py::object zero_returns = bind::pandas().attr("Series")(0.0, "index"_a = dates);
    py::object p_linking = global("linking_coef")(daily_returns, zero_returns);
    py::object b_linking = global("linking_coef")(b_returns, zero_returns);
    py::tuple split = bind::unpack(
        global("calc_sectorsplit_attribution")(p_weights, p_spreads, b_weights, b_spreads, p_linking, b_linking), 3);
    py::object allocation = split[0], selection = split[1], weights = split[2];

    report("多期结果合并");
    py::object bond_attributions = py::none();
    py::object p_attr = py::dict(), b_attr = py::dict();
    if (!p_terms.is_none()) {
        // The portfolio is linked per bond because the per-bond records need those rows; its
        // totals are then the column sums. The benchmark has no per-bond output and is linked
        // straight to totals.
        bond_attributions = link_portfolio(p_terms, p_linking);
        p_attr = bond_attributions.attr("sum")();
    }
    if (!b_terms.is_none()) b_attr = link_benchmark(b_terms, b_linking);

    py::dict result;
    result["bond_factor_attribution"] = factor_tree(p_attr, b_attr, allocation, selection);
    result["spread_return_attribution"] = spread_trees(weights, allocation, selection);
    result["krd_attribution"] = key_rate_table(krd_duration, p_attr);
    result["bond_factor_individual_attribution"] = bond_records(daily_weights, bond_attributions);
    return result;
}

// Runs the body inside the progress scope that is already open, or opens one around it. The scope
// follows Python's `with` protocol, written out by hand because C++ has no such statement.
py::object entry(py::object daily_weights, py::object daily_returns, py::object benchmark, py::object leverage_ratio) {
    bind::check_exact_str(benchmark, "benchmark");
    py::object context = global("analysis_context");
    py::object body = global("_multiperiod_bond_factor_attribution");
    // With a scope already open the four steps are reported into it, and failures pass straight to
    // its owner.
    if (truth(context)) return body(daily_weights, daily_returns, benchmark, leverage_ratio);

    py::object scope = context.attr("do")("progress_count"_a = 4, "name"_a = "bond_factor_analysis");
    // As in a `with` statement, the two methods are looked up on the type and not on the instance,
    // and __exit__ is fetched before entering, so an object without it fails before anything is
    // opened.
    py::object scope_type = py::type::of(scope);
    py::object exit = scope_type.attr("__exit__");
    scope_type.attr("__enter__")(scope);
    py::object result;
    try {
        result = body(daily_weights, daily_returns, benchmark, leverage_ratio);
    } catch (py::error_already_set& failure) {
        // __exit__ expects None where there is no traceback. A falsy answer means that the scope
        // did not handle the failure, and the bare throw passes the original exception on.
        py::object trace = failure.trace() ? py::reinterpret_borrow<py::object>(failure.trace()) : py::none();
        if (!truth(exit(scope, failure.type(), failure.value(), trace))) throw;
        // The scope dropped the failure: run once more, outside any scope.
        return body(daily_weights, daily_returns, benchmark, leverage_ratio);
    }
    // Stands outside the try block, so an error raised while closing is not caught above and does
    // not lead to a second __exit__ call.
    exit(scope, py::none(), py::none(), py::none());
    return result;
}

// ---------------------------------------------------------------- bond index terms

py::object calc_bond_index_attributions(py::object benchmark, py::object start_date, py::object end_date) {
    py::object bond = global("tivorac").attr("bond");
    // A day's terms rest on the weights of the close before it, so the whole range moves back one
    // bond trading day. With trading on every weekday, a Tuesday to Friday span uses the weights
    // of Monday to Thursday.
    py::object pre_start = bond.attr("get_previous_trading_date")(start_date);
    py::object pre_end = bond.attr("get_previous_trading_date")(end_date);
    py::object days = bond.attr("get_trading_dates")(pre_start, pre_end);
    py::object pd = bind::pandas();
    // A client answer of None becomes an empty index, so the weight request still receives a
    // DatetimeIndex.
    py::object dates = pd.attr("DatetimeIndex")(days.is_none() ? py::object(py::list()) : days);
    py::object frame = global("index_weight_data").attr("get_bond_index_weight")(benchmark, dates);
    auto no_weights = [&] {
        bind::raise_outside("NoData", "缺失基准 " + text(benchmark) + " 从 " + text(pre_start) + " 到 " +
                                          text(pre_end) + " 的权重数据");
    };
    // None, a frame without rows and a frame without any weight all mean: no weights.
    if (frame.is_none()) no_weights();
    bind::require_frame(frame, "index weights");
    py::object weights = frame.attr("stack")();
    if (py::len(weights) == 0) no_weights();
    py::list order;
    order.append("order_book_id");
    order.append("date");
    // The levels are chosen by name, so the axes of the weight frame must be called "date" and
    // "order_book_id". After the sort the Series has the same layout as the portfolio weights that
    // compute passes to the same function.
    weights = weights.attr("reorder_levels")(order);
    weights.attr("sort_index")("inplace"_a = true);
    // The fourth part, the key-rate durations, is not kept: day documents hold three frames, and
    // compute uses that part for the portfolio only.
    py::tuple terms = bind::unpack(global("daily_holding_factor_attribution")(weights, start_date, end_date), 4);
    return py::make_tuple(terms[0], terms[1], terms[2]);
}

// ---------------------------------------------------------------- day documents

// Appends each row of `frame` as a record (index levels first, then the columns) to the list
// `field` of its day's document in `days` (a dict from day to document, in first-met order).
// Rows are grouped by their day's code, so each row costs one record and one append.
void add_records(py::dict& days, py::handle frame, const char* param, const char* field) {
    bind::require_frame(frame, param);
    py::object pd = bind::pandas();
    py::object index = frame.attr("index");
    const bool multi = py::isinstance(index, pd.attr("MultiIndex"));
    const std::size_t n_levels = multi ? py::len(index.attr("names")) : 1;
    std::vector<py::object> level_names;
    std::vector<py::list> level_values;
    std::int64_t date_level = -1;
    std::vector<bind::I64Array> level_codes(n_levels);  // per date-time level, per row: its label's code
    std::vector<std::size_t> level_sizes(n_levels, 0);
    std::vector<char> timed(n_levels, 0);
    for (std::size_t l = 0; l < n_levels; ++l) {
        py::object name = index.attr("names")[py::int_(l)];
        // A record needs a name for each field, so unnamed levels receive the ones pandas uses
        // when resetting an index: "level_0", "level_1" and so on, or "index" for a plain index.
        if (name.is_none()) name = py::str(multi ? "level_" + std::to_string(l) : std::string("index"));
        // A level's labels are made once each and shared by the rows that carry them, through
        // the MultiIndex's own codes (a plain index is factorized).
        py::object labels, codes;
        if (multi) {
            labels = index.attr("levels")[py::int_(l)];
            codes = index.attr("codes")[py::int_(l)];
        }
        const bool is_time = (multi ? labels : index).attr("dtype").attr("kind").cast<std::string>() == "M";
        py::list made;
        if (is_time) {
            if (!multi) {
                py::tuple distinct = pd.attr("factorize")(index, "sort"_a = false);
                codes = distinct[0];
                labels = distinct[1];
            }
            made = py::list(labels.attr("to_pydatetime")());
            // Counted before NaT is appended, so the size covers real days only. NaT then sits in
            // the last slot, where the lookup for a code of -1 finds it.
            level_sizes[l] = static_cast<std::size_t>(py::len(made));
            made.append(pd.attr("NaT"));  // code -1
        }
        const bool coded = static_cast<bool>(codes);  // a plain index that is not of date-times has none
        bind::I64Array row_codes = coded ? bind::I64Array(codes) : bind::I64Array(0);
        bool missing = false;
        if (coded)
            for (std::int64_t c : bind::view(row_codes)) missing = missing || c < 0;
        if (!is_time && multi && !missing) made = py::list(labels.attr("tolist")());
        py::list values;
        if (is_time || (multi && !missing)) {
            const std::span<const std::int64_t> row_code = bind::view(row_codes);
            // For a date-time level this is the slot of NaT. Other levels reach this branch only
            // when no code is negative, so they never use it.
            const std::size_t last = static_cast<std::size_t>(py::len(made)) - 1;
            values = py::list(static_cast<py::ssize_t>(row_code.size()));
            for (std::size_t r = 0; r < row_code.size(); ++r) {
                PyObject* label = PyList_GET_ITEM(made.ptr(), row_code[r] < 0 ? last : static_cast<std::size_t>(row_code[r]));
                // PyList_GET_ITEM lends its reference while PyList_SET_ITEM takes one over, so
                // each row needs its own increment. Without it the shared labels would be freed
                // while the list still points at them.
                Py_INCREF(label);
                PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(r), label);
            }
        } else {
            // A missing label reads as the level's own missing value, as tolist gives it.
            values = py::list((multi ? index.attr("get_level_values")(py::int_(l)) : index).attr("tolist")());
        }
        if (is_time) level_codes[l] = row_codes, timed[l] = 1;
        if (bind::equals(name, py::str("date"))) date_level = static_cast<std::int64_t>(l);
        level_names.push_back(name);
        level_values.push_back(values);
    }
    // Only index levels are searched; a column called "date" does not count.
    if (date_level < 0) throw py::key_error("date");
    const py::list& dates = level_values[static_cast<std::size_t>(date_level)];
    std::vector<py::object> columns;
    for (py::handle c : frame.attr("columns")) columns.push_back(py::reinterpret_borrow<py::object>(c));
    bind::F64Strided values = bind::frame_values(frame);
    core::TableView table = bind::table_view(values);
    // Has to hold before the loop below, which reads label lists and codes through unchecked
    // macros and raw pointers and would run past their ends on a mismatch.
    if (static_cast<std::size_t>(py::len(dates)) != table.rows || columns.size() != table.cols)
        throw py::value_error(std::string(param) + ": the values do not match the index and columns");

    // The day of each row, as a code into the day labels (-1: no day): the date-time level's
    // codes, or a factorization of any other date level.
    bind::I64Array codes = level_codes[static_cast<std::size_t>(date_level)];
    std::size_t n_days = level_sizes[static_cast<std::size_t>(date_level)];
    // A date level that does not hold date-times has no codes yet. Factorizing numbers its
    // distinct labels in order of appearance and gives -1 to missing ones, the same convention as
    // the other case.
    if (!timed[static_cast<std::size_t>(date_level)]) {
        py::tuple factorized = pd.attr("factorize")(index.attr("get_level_values")(py::int_(date_level)), "sort"_a = false);
        codes = bind::I64Array(factorized[0]);
        n_days = static_cast<std::size_t>(py::len(factorized[1]));
    }
    std::vector<py::list> lists(n_days);
    std::vector<char> made(lists.size(), 0);
    py::str key(field);
    // Index fields come first and the columns after them, and the loop below sets the values of a
    // record in the same order.
    std::vector<py::object> fields(level_names);
    fields.insert(fields.end(), columns.begin(), columns.end());
    const bind::RecordLayout layout(fields);
    bind::CollectorPause pause;
    // Values are read a block of rows at a time into a row-major buffer: a frame's block is
    // column-major, and reading it row by row would miss the cache on every value.
    constexpr std::size_t kBlock = 512;
    std::vector<double> buffer(kBlock * table.cols);
    for (std::size_t r = 0; r < table.rows; ++r) {
        const std::size_t offset = r % kBlock;
        // A new block is loaded every 512 rows. 1000 rows make one block of 512 and one of 488,
        // hence the minimum with the rows that are left.
        if (offset == 0) {
            const std::size_t rows = std::min(kBlock, table.rows - r);
            for (std::size_t c = 0; c < table.cols; ++c)
                for (std::size_t i = 0; i < rows; ++i) buffer[i * table.cols + c] = table.at(r + i, c);
        }
        // Row 515 has offset 3 in the second block; with 10 columns its values start at element 30
        // of the buffer.
        const double* row = buffer.data() + offset * table.cols;
        const std::int64_t code = codes.data()[r];
        // Earlier rows may already sit in `days` at this point. Nothing has reached the store, as
        // save_bond_index_attributions writes only after all three frames have been collected.
        if (code < 0) throw py::value_error(std::string(param) + ": a row without date cannot be stored");
        // The first row of a day finds or creates its document and remembers the list; later rows
        // of that day go to it by code, without a dict lookup.
        if (!made[static_cast<std::size_t>(code)]) {
            py::object day = dates[r];
            // The document may already exist from a frame added earlier. Days are matched by
            // equality, so the three frames end up in one document only if their day labels
            // compare equal.
            if (!days.contains(day)) days[day] = py::dict();
            py::dict document = days[day];
            if (!document.contains(key)) document[key] = py::list();
            lists[static_cast<std::size_t>(code)] = document[key].cast<py::list>();
            made[static_cast<std::size_t>(code)] = 1;
        }
        py::object record = layout.make();
        for (std::size_t l = 0; l < n_levels; ++l)
            bind::set_value(record.ptr(), level_names[l].ptr(), PyList_GET_ITEM(level_values[l].ptr(), r));
        for (std::size_t c = 0; c < table.cols; ++c) bind::set_number(record.ptr(), columns[c].ptr(), row[c]);
        if (PyList_Append(lists[static_cast<std::size_t>(code)].ptr(), record.ptr()) != 0) throw py::error_already_set();
    }
}

py::object save_bond_index_attributions(py::object collection, py::object benchmark, py::object return_terms,
                                        py::object sector_weights, py::object sector_spread_returns) {
    bind::check_exact_str(benchmark, "benchmark", false);
    // Shared by the three calls below, which merge by day. A day found in only one frame gets a
    // document with only that frame's list.
    py::dict days;
    add_records(days, return_terms, "return_terms", "attributions");
    add_records(days, sector_weights, "sector_weights", "sector_weights");
    add_records(days, sector_spread_returns, "sector_spread_returns", "sector_spread_returns");
    if (py::len(days) == 0) return py::none();  // nothing to write: an empty bulk is refused
    for (auto item : days) {
        py::dict document = py::reinterpret_borrow<py::dict>(item.second);
        // The same two values serve as the filter further down, so a replaced document keeps the
        // key by which it is found again.
        document["order_book_id"] = benchmark;
        document["date"] = item.first;
    }
    py::object replace_one = py::module_::import("pymongo").attr("ReplaceOne");
    py::list bulks;
    for (auto item : days) {
        py::dict filter;
        filter["order_book_id"] = benchmark;
        filter["date"] = item.first;
        // A replacement swaps the whole document. Saving a day again therefore adds no second
        // document and leaves no fields of the former one behind.
        bulks.append(replace_one(filter, item.second, "upsert"_a = true));
    }
    collection.attr("bulk_write")(bulks);
    return py::none();
}

// Inclusive at both ends and open to any time of day in between, unlike the list of midnights that
// read_index_days asks for.
py::dict range_filter(py::handle benchmark, py::handle start, py::handle end) {
    py::dict range, filter;
    range["$gte"] = start;
    range["$lte"] = end;
    filter["order_book_id"] = benchmark;
    filter["date"] = range;
    return filter;
}

// The records of the list `field` of the day documents read, each with the number of its
// document among `days`, the documents' days in reading order.
struct DayRecords {
    const char* field;
    // A reference to the caller's list: read_index_days shares one list among three of these, so
    // each day is appended once for all of them. The list must outlive the struct.
    const py::list& days;
    py::list records = py::list();
    // Runs parallel to `records`: doc[k] is the position in `days` of the document that record k
    // came from. gather_records keeps the two at the same length.
    std::vector<std::size_t> doc = {};
};

// A frame from records: the columns in order of first appearance, `absent` where a record
// lacks one; `index_fields` become the index (by name, in this order). Values follow the day
// caches' rule (a stored null is missing, any other non-number is refused with its day and
// field); a record must carry its document's day, and the index must not repeat a row (a
// bond twice in a day). One pass over the records; a record laid out like the one before it
// (the usual case) finds each field's column by position instead of by name.
py::object frame_from_records(const DayRecords& read, const bind::DayStore& store,
                              const std::vector<const char*>& index_fields, double absent) {
    const py::list& records = read.records;
    py::object pd = bind::pandas();
    const std::size_t n = static_cast<std::size_t>(py::len(records));
    py::dict column_of;  // field name -> slot
    std::vector<py::object> names;
    // Each field is either an index field or a value column, so exactly one of this vector and
    // value_of_slot holds -1 for a given slot.
    std::vector<std::int64_t> index_of_slot;   // slot -> index field number, or -1 for a value column
    bind::ColumnBuffer values(n);              // per value column, one value per record
    std::vector<std::int64_t> value_of_slot;   // slot -> value column number
    // Holds borrowed pointers, kept alive by the records in read.records. Starting from None means
    // that a record without the field shows None there.
    std::vector<std::vector<PyObject*>> index_values(index_fields.size(), std::vector<PyObject*>(n, Py_None));
    std::vector<PyObject*> layout;             // field names of the previous record, in its order
    std::vector<std::int64_t> layout_slots;

    auto slot_of = [&](PyObject* key) -> std::int64_t {
        // A null result means either an unknown field or a failed lookup, and only the error
        // indicator tells them apart, hence the second test.
        PyObject* found = PyDict_GetItemWithError(column_of.ptr(), key);
        if (found != nullptr) return PyLong_AsLongLong(found);
        if (PyErr_Occurred()) throw py::error_already_set();
        const std::int64_t slot = static_cast<std::int64_t>(names.size());
        names.push_back(py::reinterpret_borrow<py::object>(key));
        column_of[py::handle(key)] = py::int_(slot);
        std::int64_t field = -1;
        for (std::size_t i = 0; i < index_fields.size(); ++i)
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, index_fields[i]) == 0) field = static_cast<std::int64_t>(i);
        index_of_slot.push_back(field);
        // A field that first turns up in a late record gets a column whose starting value is
        // `absent`, so the records already passed need no second visit.
        value_of_slot.push_back(field < 0 ? static_cast<std::int64_t>(values.add_column(absent)) : -1);
        return slot;
    };

    std::size_t r = 0;
    for (py::handle record : records) {
        if (!PyDict_Check(record.ptr())) throw py::type_error("a stored record is not a document");
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        std::size_t j = 0;
        while (PyDict_Next(record.ptr(), &pos, &key, &value)) {
            std::int64_t slot;
            // Identity is tried before the costlier comparison. A comparison that fails gives -1,
            // takes the other branch and is raised there before any further lookup.
            if (j < layout.size() && (key == layout[j] || PyObject_RichCompareBool(key, layout[j], Py_EQ) == 1)) {
                slot = layout_slots[j];
            } else {
                if (PyErr_Occurred()) throw py::error_already_set();
                slot = slot_of(key);
                // From position j on, the previous layout no longer fits and is cut off. With
                // layout (date, a, b) and a record (date, b) it shrinks to (date) and grows to
                // (date, b), which the next record is then compared with.
                layout.resize(j);
                layout_slots.resize(j);
                // Points at the key held in `names` and not at the record's own, so the layout
                // does not depend on that record staying alive.
                layout.push_back(names[static_cast<std::size_t>(slot)].ptr());
                layout_slots.push_back(slot);
            }
            ++j;
            const std::int64_t field = index_of_slot[static_cast<std::size_t>(slot)];
            if (field >= 0) {
                // Index values are kept as they are; the day check and as_index deal with them
                // after the pass.
                index_values[static_cast<std::size_t>(field)][r] = value;
                continue;
            }
            double& cell = values.column(static_cast<std::size_t>(value_of_slot[static_cast<std::size_t>(slot)]))[r];
            if (!bind::stored_cell(value, cell))
                bind::raise_not_a_number(store, read.days[py::int_(read.doc[r])], "'" + py::str(key).cast<std::string>() + "'",
                                         value);
        }
        ++r;
    }
    for (std::size_t i = 0; i < index_fields.size(); ++i) {
        // No field has been seen when there are no records at all, so an empty read ends in this
        // KeyError as well.
        if (!column_of.contains(index_fields[i])) {
            std::string listed;
            for (const char* f : index_fields) listed += std::string(listed.empty() ? "" : ", ") + "'" + f + "'";
            throw py::key_error("None of [" + listed + "] are in the columns");
        }
    }
    for (std::size_t i = 0; i < index_fields.size(); ++i) {
        if (std::string(index_fields[i]) != "date") continue;
        for (std::size_t k = 0; k < n; ++k) {
            // A document is found by its own day, so a record dated otherwise would place a row on
            // a day that was not read. Identity is tested first, then equality, and a failed
            // comparison (-1) is raised as its own error.
            PyObject* dated = index_values[i][k];
            PyObject* day = PyList_GET_ITEM(read.days.ptr(), static_cast<Py_ssize_t>(read.doc[k]));
            const int same = dated == day ? 1 : PyObject_RichCompareBool(dated, day, Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same == 0)
                bind::raise_bad_day(store, day, std::string("a record of '") + read.field + "' dated " + bind::day_text(dated));
        }
    }

    py::list column_labels;
    // Slots and value columns are numbered by the same calls in the same order, so these labels
    // match the buffer's columns one for one.
    for (std::size_t slot = 0; slot < names.size(); ++slot)
        if (index_of_slot[slot] < 0) column_labels.append(names[slot]);

    auto as_index = [&](std::size_t i) {
        const std::vector<PyObject*>& objects = index_values[i];
        if (std::string(index_fields[i]) != "date") {
            py::list list(n);
            for (std::size_t k = 0; k < n; ++k) {
                // The list takes over one reference per item while the pointers are only borrowed
                // from the records, hence the increment.
                Py_INCREF(objects[k]);
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), objects[k]);
            }
            return pd.attr("Index")(list, "dtype"_a = "object");
        }
        // Each distinct date-time converted once: codes into the distinct values, then taken.
        py::dict code_of;
        py::list distinct;
        bind::I64Array codes(static_cast<py::ssize_t>(n));
        std::int64_t* code = codes.mutable_data();
        for (std::size_t k = 0; k < n; ++k) {
            // Records of one day follow each other, so most rows can copy the code before them
            // without a dict lookup. Days d1, d1, d2, d1 give the codes 0, 0, 1, 0 and the
            // distinct list d1, d2.
            if (k > 0 && (objects[k] == objects[k - 1] || PyObject_RichCompareBool(objects[k], objects[k - 1], Py_EQ) == 1)) {
                code[k] = code[k - 1];
                continue;
            }
            // The comparison above may have failed instead of answering "different"; the pending
            // error must be raised before the next Python call.
            if (PyErr_Occurred()) throw py::error_already_set();
            PyObject* found = PyDict_GetItemWithError(code_of.ptr(), objects[k]);
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                code[k] = static_cast<std::int64_t>(py::len(distinct));
                code_of[py::handle(objects[k])] = py::int_(code[k]);
                distinct.append(py::handle(objects[k]));
            } else {
                code[k] = PyLong_AsLongLong(found);
            }
        }
        return pd.attr("DatetimeIndex")(pd.attr("to_datetime")(distinct)).attr("take")(codes);
    };
    py::object index;
    // A single date index is not tested for repeats here, as gather_records already refuses a
    // second sector record within one day's document.
    if (index_fields.size() == 1) {
        index = as_index(0);
        index.attr("name") = py::str(index_fields[0]);
    } else {
        py::list arrays, level_names;
        for (std::size_t i = 0; i < index_fields.size(); ++i) {
            arrays.append(as_index(i));
            level_names.append(py::str(index_fields[i]));
        }
        index = pd.attr("MultiIndex").attr("from_arrays")(arrays, "names"_a = level_names);
        // duplicated() marks the later copies, and the first of them is named in the error. The
        // message takes the bond from the first element and the day from the last, so "date" must
        // remain the last index field.
        if (!truth(index.attr("is_unique"))) {
            py::tuple twice = index[index.attr("duplicated")()][py::int_(0)];
            bind::raise_bad_day(store, twice[py::int_(index_fields.size() - 1)],
                                "two records of the bond " + py::repr(twice[py::int_(0)]).cast<std::string>() + " in '" +
                                    read.field + "'");
        }
    }
    return values.frame(index, pd.attr("Index")(column_labels, "dtype"_a = "object"));
}

// The midnights from `start_date` to `end_date`, both included, as standard date-times: the
// days a range asks for (a document stamped at another time of day belongs to none of them).
py::list midnights_between(py::handle start_date, py::handle end_date) {
    py::object start = pd_timestamp(start_date), end = pd_timestamp(end_date);
    // A start at 15:00 on the 2nd is raised to midnight of the 3rd, and an end at 10:00 on the 5th
    // is lowered to midnight of the 5th, so the 3rd, 4th and 5th are asked for.
    py::object days = bind::pandas().attr("date_range")(start.attr("ceil")("D"), end.attr("floor")("D"), "freq"_a = "D");
    return py::list(days.attr("to_pydatetime")());
}

// Appends the records of a day's document to `into`; `one_record` lists hold at most one.
void gather_records(const bind::DayStore& store, py::handle document, py::handle day, DayRecords& into, bool one_record) {
    const std::size_t before = static_cast<std::size_t>(py::len(into.records));
    into.records.attr("extend")(bind::get_item(document, bind::interned(into.field)));
    const std::size_t after = static_cast<std::size_t>(py::len(into.records));
    if (one_record && after - before > 1)
        bind::raise_bad_day(store, day, std::string("more than one record of '") + into.field + "'");
    // The document's day must already be the last entry of `days`. Only the new records get its
    // number: with 3 days read and the records growing from 4 to 6, two entries of 2 are added.
    into.doc.resize(after, static_cast<std::size_t>(py::len(into.days)) - 1);
}

// The three frames of the stored days from start_date to end_date (their midnights), or None
// when no document is stored there and `none_if_empty` is set.
py::object read_index_days(py::handle collection, py::handle benchmark, py::handle start_date, py::handle end_date,
                           bool none_if_empty) {
    bind::check_exact_str(benchmark, "benchmark", false);
    const bind::DayStore store{bind::collection_name(collection), py::reinterpret_borrow<py::object>(benchmark)};
    py::dict in_days, filter, projection;
    in_days["$in"] = midnights_between(start_date, end_date);
    filter["order_book_id"] = benchmark;
    filter["date"] = in_days;
    projection["_id"] = 0;
    py::list days;
    DayRecords terms{"attributions", days}, weights{"sector_weights", days}, spreads{"sector_spread_returns", days};
    bind::DaysMet met(store);
    for (py::handle document : collection.attr("find")(filter, projection)) {
        py::object day = bind::get_item(document, bind::interned("date"));
        met.add(day);
        days.append(day);
        // The attributions list has one record per bond and day, so it may be of any length; the
        // two sector lists carry a single record whose fields are the labels.
        gather_records(store, document, day, terms, false);
        gather_records(store, document, day, weights, true);
        gather_records(store, document, day, spreads, true);
    }
    // Only a caller that asks for it gets None. Otherwise the empty lists go on to
    // frame_from_records, which raises on the missing index fields.
    if (py::len(days) == 0 && none_if_empty) return py::none();
    // A term that a record lacks reads as NaN, since unlike a sector label its absence does not
    // stand for zero.
    py::object term_table = frame_from_records(terms, store, {"order_book_id", "date"}, bind::kNaN);
    // A label a day's record lacks carries no weight that day, as computed: 0.0, not missing.
    py::object sector_weights = frame_from_records(weights, store, {"date"}, 0.0);
    py::object sector_spreads = frame_from_records(spreads, store, {"date"}, 0.0);
    return py::make_tuple(term_table, sector_weights, sector_spreads);
}

py::object get_index_attributions_from_cache(py::object collection, py::object benchmark, py::object start_date,
                                             py::object end_date) {
    return read_index_days(collection, benchmark, start_date, end_date, false);
}

// ---------------------------------------------------------------- the day cache

py::object find_cache_missed_period(py::object collection, py::object benchmark, py::object start_date,
                                    py::object end_date) {
    bind::check_exact_str(benchmark, "benchmark", false);
    py::object start = py_datetime(start_date), end = py_datetime(end_date);
    py::dict projection;
    projection["date"] = 1;
    projection["_id"] = 0;
    py::set stored;
    for (py::handle document : collection.attr("find")(range_filter(benchmark, start, end), projection))
        stored.add(document[py::str("date")]);
    // With nothing stored the range is returned as asked, without consulting the trading calendar.
    if (py::len(stored) == 0) return py::make_tuple(start, end);
    py::object pd = bind::pandas();
    py::object dates = pd.attr("DatetimeIndex")(global("tivorac").attr("bond").attr("get_trading_dates")(start, end));
    // Only bond trading days can be misses, so days without trading never cause a computation. The
    // result covers the first to the last gap: with days 1 to 5 and 2 and 4 stored, the misses are
    // 1, 3 and 5, and the span 1 to 5 computes 2 and 4 again.
    py::object misses = dates.attr("difference")(pd.attr("DatetimeIndex")(py::list(stored)));
    const py::ssize_t n = py::len(misses);
    if (n == 0) return py::none();
    return py::make_tuple(misses[py::int_(0)], misses[py::int_(n - 1)]);
}

// The rows of a daily frame dated from `start` to `end`, both included.
py::object rows_between(py::handle frame, py::handle start, py::handle end) {
    bind::require_frame(frame, "bond index terms");
    py::object dates = row_dates(frame);
    py::object inside = (dates.attr("__ge__")(pd_timestamp(start))).attr("__and__")(dates.attr("__le__")(pd_timestamp(end)));
    // A plain boolean array makes loc select by row position, so the same line serves the table by
    // bond and date and the two tables by date.
    return frame.attr("loc")[bind::numpy().attr("asarray")(inside, "dtype"_a = "bool")];
}

py::object get_bond_index_attributions(py::object benchmark, py::object start_date, py::object end_date) {
    bind::check_exact_str(benchmark, "benchmark", false);
    py::object database = global("get_cache_mongo_database")();
    // Without a database nothing is saved or read back, and the day checks further down do not
    // apply.
    if (database.is_none()) return global("calc_bond_index_attributions")(benchmark, start_date, end_date);
    py::object collection = database.attr("get_collection")(global("MongoCollections").attr("BENCHMARK_BOND_FACTOR"));
    py::object logger = global("analysis_context").attr("logger");
    bind::ensure_day_index(collection, logger);

    // Computes a span and saves it but returns nothing. The caller always reads the store
    // afterwards, so new and older days take the same path into the answer. It serves both the
    // first gap and the days that read_every_day finds missing.
    auto compute_span = [&](py::object first, py::object last) {
        py::object clock = global("time").attr("time");
        py::object started = clock();
        logger.attr("info")("compute bond index factor: " + text(benchmark) + " at " + text(first) + " - " + text(last));
        py::tuple computed = bind::unpack(global("calc_bond_index_attributions")(benchmark, first, last), 3);
        // Only the span's own days are stored: a span ending on a day without bond trading
        // yields a zero day after it, which later analyses would take as computed.
        global("save_bond_index_attributions")(collection, benchmark, rows_between(computed[0], first, last),
                                               rows_between(computed[1], first, last),
                                               rows_between(computed[2], first, last));
        py::object spend = py::module_::import("builtins").attr("round")(clock() - started, 3);
        logger.attr("info")("finish bond index factor: " + text(first) + " - " + text(last) + ", spend " +
                            py::repr(spend).cast<std::string>() + " s");
    };

    py::object span = global("_find_cache_missed_period")(collection, benchmark, start_date, end_date);
    // None is false and a pair is true, so a fully stored range goes straight to the reading step.
    if (truth(span)) {
        py::tuple ends = bind::unpack(span, 2);
        compute_span(ends[0], ends[1]);
    }

    // Every bond trading day of the range is answered: days the store did not keep are computed
    // and saved once more, and days it still lacks are an error, never a shorter answer.
    const bind::DayStore store{bind::collection_name(collection), benchmark};
    py::object trading_days =
        global("tivorac").attr("bond").attr("get_trading_dates")(py_datetime(start_date), py_datetime(end_date));
    py::object asked = bind::pandas().attr("DatetimeIndex")(trading_days.is_none() ? py::object(py::list()) : trading_days);
    auto read = [&] {
        py::object triple = read_index_days(collection, benchmark, start_date, end_date, true);
        // An empty store is answered with an empty day list, so every asked day counts as missing
        // and can be computed, where an error would end the call.
        if (triple.is_none()) return bind::DayRead{triple, py::list()};
        py::tuple frames = bind::unpack(triple, 3);
        // The days are drawn from all three frames and not from the term table alone, since the
        // answer needs every one of them.
        return bind::DayRead{triple, bind::common_days({row_dates(frames[0]), frames[1].attr("index"), frames[2].attr("index")})};
    };
    // The callback receives the missing days and computes from the first to the last, so stored
    // days between them are written again.
    py::object triple = bind::read_every_day(store, asked, read, [&](py::handle missing) {
        compute_span(missing[py::int_(0)], missing[py::int_(py::len(missing) - 1)]);
    });
    // Nothing stored and nothing asked (a range without bond trading days): the reader's error.
    if (triple.is_none()) return get_index_attributions_from_cache(collection, benchmark, start_date, end_date);
    return triple;
}

// ---------------------------------------------------------------- definitions

constexpr const char* kEntryDoc =
    "Bond factor attribution of a bond holding against a bond index over the dates of\n"
    "daily_returns: both sides' daily factor terms linked over the period.\n"
    "\n"
    "daily_weights: Series by (order_book_id, date) of the weights held at each close, or None\n"
    "(sorted in place); daily_returns: the portfolio's daily returns by analysis date;\n"
    "benchmark: a bond index id (str) or None; leverage_ratio: None, a number or a Series by\n"
    "date (the ratio dated t multiplies the weights of the bond trading day before t).\n"
    "A missing date (NaT, None, a blank text) in these dates raises InvalidInput naming the\n"
    "argument and the row, before anything is fetched or sorted.\n"
    "\n"
    "Returns a dict: \"bond_factor_attribution\" (factor tree), \"spread_return_attribution\"\n"
    "(\"sector_credit\", \"credit_sector\" trees), \"krd_attribution\" (\"krd_duration\",\n"
    "\"krd_return\") and \"bond_factor_individual_attribution\" (per-bond records, smallest\n"
    "mean weight first). Opens a progress scope of four steps when none is open.";

constexpr const char* kComputeDoc =
    "The body of multiperiod_bond_factor_attribution, reporting its four progress steps.";

constexpr const char* kIndexCacheDoc =
    "The bond index's daily terms (weighted term table, sector weights, sector spread returns)\n"
    "from start_date to end_date: computed directly without a document store; with one, the\n"
    "missing span of bond trading days is computed and stored, then the whole range read back.\n"
    "Days the store did not keep are computed and stored once more; days still missing raise\n"
    "MissingData naming the index, the collection and the first missing days.";

constexpr const char* kMissedDoc =
    "The span (first, last) of the range's bond trading days without a stored day document,\n"
    "the whole range when none is stored, or None when every day is stored.";

constexpr const char* kCalcIndexDoc =
    "The bond index's daily terms from its member weights of the closes before start_date to\n"
    "before end_date; raises NoData when the index has no weight there.";

constexpr const char* kSaveDoc =
    "Writes one day document per day of the three frames (one bulk of replace-upserts keyed by\n"
    "benchmark and day); frames without rows write nothing.";

constexpr const char* kReadDoc =
    "Rebuilds the three frames from the stored day documents of the midnights from start_date\n"
    "to end_date (a sector label a day lacks reads as 0.0, a stored null as NaN). A day stored\n"
    "twice, a record dated another day, a bond twice in a day, a second sector record of a day\n"
    "or a value that is not a number raise ValueError naming the day.";

// The layouts describe dicts that factor_node, spread_node, key_rate_table and compute fill by
// key. Nothing ties the two together at compile time, so a renamed or added key has to be changed
// in both places.
void define_entry(py::module_& m) {
    bind::define_layout("FactorNode",
                        "factor: str, portfolio: Optional[float], benchmark: Optional[float], active: float, "
                        "children: NotRequired[List[FactorNode]]",
                        "A node of the bond factor tree: a term, its linked value on each side and the active\n"
                        "value; the interest-rate and spread nodes hold their parts as children.");
    bind::define_layout("SpreadNode",
                        "classification: str, portfolio_weight: float, benchmark_weight: float, active_weight: float, "
                        "allocation_return: Optional[float], selection_return: Optional[float], active_return: float, "
                        "children: NotRequired[List[SpreadNode]]",
                        "A node of a spread tree: a sector or rating label (\"汇总\" for the total) with mean\n"
                        "weights and linked allocation and selection; a parent holds its children.");
    bind::define_layout("SpreadTrees", "sector_credit: List[SpreadNode], credit_sector: List[SpreadNode]",
                        "The spread trees: sectors split by rating, and ratings split by sector.");
    bind::define_layout("KeyRateAttribution", "krd_duration: Dict[str, float], krd_return: Dict[str, float]",
                        "Key-rate duration and key-rate return by tenor label (\"3M\" .. \"30Y\").");
    bind::define_layout("BondFactorResult",
                        "bond_factor_attribution: List[FactorNode], spread_return_attribution: SpreadTrees, "
                        "krd_attribution: KeyRateAttribution, "
                        "bond_factor_individual_attribution: List[Dict[str, Union[float, str]]]",
                        "The bond factor attribution: the factor tree, the spread trees, the key-rate table and\n"
                        "one record per portfolio bond (its linked terms, order_book_id, symbol and weight).");
    bind::def_function(m,
                       {"multiperiod_bond_factor_attribution",
                        "daily_weights: Optional[Series], daily_returns: pd.Series, benchmark: Optional[str], "
                        "leverage_ratio: LeverageRatio = None",
                        kEntryDoc, nullptr, "BondFactorResult"},
                       py::cpp_function(&entry));
    // entry fetches the body by this name at run time, so the string here and the one in entry
    // must stay equal.
    bind::def_function(m,
                       {"_multiperiod_bond_factor_attribution", "daily_weights, daily_returns, benchmark, leverage_ratio",
                        kComputeDoc, nullptr, "dict"},
                       py::cpp_function(&compute));
}

// compute and get_bond_index_attributions look up several of these functions by the names given
// here. Renaming one breaks those calls only when they run, not when the module is compiled.
void define_index_cache(py::module_& m) {
    // The store's collection is a pymongo Collection, which the module does not import to load.
    bind::def_function(m,
                       {"get_bond_index_attributions", "benchmark: str, start_date: DateLike, end_date: DateLike",
                        kIndexCacheDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&get_bond_index_attributions));
    bind::def_function(m, {"_find_cache_missed_period", "collection, benchmark, start_date, end_date", kMissedDoc},
                       py::cpp_function(&find_cache_missed_period));
    bind::def_function(m,
                       {"calc_bond_index_attributions", "benchmark: str, start_date: DateLike, end_date: DateLike",
                        kCalcIndexDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&calc_bond_index_attributions));
    bind::def_function(m,
                       {"save_bond_index_attributions",
                        "collection: Any, benchmark: str, return_terms: pd.DataFrame, sector_weights: pd.DataFrame, "
                        "sector_spread_returns: pd.DataFrame",
                        kSaveDoc, nullptr, "None"},
                       py::cpp_function(&save_bond_index_attributions));
    bind::def_function(m,
                       {"get_index_attributions_from_cache",
                        "collection: Any, benchmark: str, start_date: DateLike, end_date: DateLike", kReadDoc, nullptr,
                        "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&get_index_attributions_from_cache));
}

}  // namespace multiperiod
}  // namespace
