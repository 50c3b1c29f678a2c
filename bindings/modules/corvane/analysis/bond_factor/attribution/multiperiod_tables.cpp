// The multi-period result's factor tree, spread trees, key-rate and per-bond tables.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {
namespace multiperiod {

// ---------------------------------------------------------------- factor tree

py::dict factor_node(const char* factor, py::handle portfolio, py::handle benchmark) {
    py::dict node;
    node["factor"] = py::str(factor);
    node["portfolio"] = portfolio;
    node["benchmark"] = benchmark;
    return node;
}

// The factor name is both the lookup key in the two attributions and the label of the node. Both
// sides become Python floats, which set_active needs for its cast.
py::dict term_node(const char* factor, py::handle p_attr, py::handle b_attr) {
    return factor_node(factor, py::float_(value_or_zero(p_attr, factor)), py::float_(value_or_zero(b_attr, factor)));
}

// Active is portfolio minus benchmark: 0.05 against 0.03 gives 0.02. Both sides must already be
// numbers, since the cast throws on None; nodes with None sides therefore get their active value
// set directly.
void set_active(py::dict& node) {
    node["active"] = py::float_(node["portfolio"].cast<double>() - node["benchmark"].cast<double>());
}

py::list factor_tree(py::handle p_attr, py::handle b_attr, py::handle allocation, py::handle selection) {
    const char* tops[] = {"holding_return", "interest_rate_return", "coupon_return",
                          "carry_return",   "spread_return",        "residual_return"};
    // Each element is a reference to a Python dict, so children and active values added after this
    // point show up in the list that is returned.
    std::vector<py::dict> nodes;
    for (const char* factor : tops) nodes.push_back(term_node(factor, p_attr, b_attr));
    py::list rate_children;
    for (const char* factor : {"duration_return", "convexity_return", "higher_order_return"})
        rate_children.append(term_node(factor, p_attr, b_attr));
    // The children are attached by position: index 1 is interest_rate_return and index 4, used
    // further down, is spread_return. Reordering `tops` without changing these indices would hang
    // the children under the wrong factor.
    nodes[1]["children"] = rate_children;
    for (py::dict& node : nodes) set_active(node);
    for (py::handle child : rate_children) {
        // Borrowing shares the dict already held in rate_children, so the active value written
        // here is seen through nodes[1] as well.
        py::dict c = py::reinterpret_borrow<py::dict>(child);
        set_active(c);
    }
    py::list spread_children;
    // The two spread effects exist only as active figures, so portfolio and benchmark stay None
    // and active is the sum over all labels of the Series.
    py::dict selection_node = factor_node("selection_spread_return", py::none(), py::none());
    selection_node["active"] = py::float_(selection.attr("sum"_name)());
    py::dict allocation_node = factor_node("allocation_spread_return", py::none(), py::none());
    allocation_node["active"] = py::float_(allocation.attr("sum"_name)());
    spread_children.append(selection_node);
    spread_children.append(allocation_node);
    nodes[4]["children"] = spread_children;
    py::list out;
    for (py::dict& node : nodes) out.append(node);
    return out;
}

// ---------------------------------------------------------------- spread trees

struct SpreadRow {
    // One sector-rating label's numbers. spread_trees fills `active` with allocation + selection,
    // while active_weight is taken from the weights table and not recomputed from the other two.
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
    // A parent is created once and found again by its label, so the dict keeps parents in order of
    // first appearance; that order later decides ties in the sort.
    py::str key(parent);
    if (!tree.contains(key)) {
        py::dict node = spread_node(parent, SpreadRow{0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
        node["children"] = py::list();
        tree[key] = node;
    }
    // This is a second reference to the dict stored in the tree, not a copy, so the additions
    // below change the tree itself.
    py::dict node = tree[key];
    // Python floats are immutable, so each addition stores a new one: children weighing 0.10 and
    // 0.05 leave 0.15 on the parent. The field names must match the keys spread_node writes.
    auto add = [&](const char* field, double v) { node[field] = py::float_(node[field].cast<double>() + v); };
    add("portfolio_weight", r.portfolio_weight);
    add("benchmark_weight", r.benchmark_weight);
    add("active_weight", r.active_weight);
    add("allocation_return", r.allocation);
    add("selection_return", r.selection);
    add("active_return", r.active);
    // Children are appended without looking for an earlier one of the same name, so a repeated
    // label gives two entries, both counted in the parent.
    node["children"].cast<py::list>().append(spread_node(child, r));
}

// A label's value in a Series of labels, 0.0 where the Series lacks it.
std::vector<double> values_on(py::handle series, py::handle labels) {
    bind::SeriesOnAxis on = bind::series_on_axis(series, labels);
    std::vector<double> out(static_cast<std::size_t>(py::len(labels)));
    // The gather runs with the interpreter lock released, so nothing inside it may touch Python
    // objects.
    bind::without_gil([&] { core::gather_vector(on.source(), 0.0, out); });
    return out;
}

// Builds the same rows into two trees, by sector then rating and by rating then sector, adds a
// shared total to both, and sorts parents and children by label score.
py::dict spread_trees(py::handle weights, py::handle allocation, py::handle selection) {
    bind::require_frame(weights, "weights");
    py::object labels = weights.attr("index"_name);
    bind::F64Array pw = bind::float_values(weights[py::str("portfolio_weight")]);
    bind::F64Array bw = bind::float_values(weights[py::str("benchmark_weight")]);
    bind::F64Array aw = bind::float_values(weights[py::str("active_weight")]);
    // Allocation and selection are matched to the weights by label, not by position, so every
    // vector can be read with the same index i below.
    std::vector<double> alloc = values_on(allocation, labels), sel = values_on(selection, labels);

    py::dict credit_sector, sector_credit;
    std::size_t i = 0;
    for (py::handle label : labels) {
        const std::string name = text(label);
        // The split is at the first dash because a rating may end in one: "Energy-AA-" gives
        // sector "Energy" and rating "AA-". A sector name must therefore contain no dash.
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
    // Both trees hold the same rows, so summing the parents of one is enough. This must happen
    // before the total node is inserted, or the total would be part of its own sum.
    for (auto item : sector_credit) {
        py::handle node = item.second;
        total.portfolio_weight += node["portfolio_weight"].cast<double>();
        total.benchmark_weight += node["benchmark_weight"].cast<double>();
        total.active_weight += node["active_weight"].cast<double>();
    }
    py::dict total_node = spread_node(kTotalLabel, total);
    total_node["allocation_return"] = py::none();
    total_node["selection_return"] = py::none();
    // The total is summed from the full Series rather than from the tree, so labels that have no
    // row in the weights still count here.
    total_node["active_return"] =
        py::float_(selection.attr("sum"_name)().cast<double>() + allocation.attr("sum"_name)().cast<double>());
    // Both trees hold the same total dict, so a later change made through one would appear in the
    // other.
    sector_credit[kTotalLabel] = total_node;
    credit_sector[kTotalLabel] = total_node;

    py::list sector_list(sector_credit.attr("values"_name)()), credit_list(credit_sector.attr("values"_name)());
    // Descending by the label score; Python's sort is stable, so equal scores keep their order.
    py::cpp_function sort_key([](py::object node) { return global("credit_sector_score")(node["classification"]); },
                              py::name("_sort_key"));
    // Passing the list by value copies only the reference; the sort works in place on the caller's
    // list.
    auto sort = [&](py::list list) { list.attr("sort"_name)("key"_a = sort_key, "reverse"_a = true); };
    // The total node has no "children" key, hence the check before reading it.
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
    // Drops a four-character prefix and uppercases the rest, so "abc_10y" becomes "10Y"; a name of
    // four characters or fewer gives an empty label.
    std::string label = column.size() > 4 ? column.substr(4) : std::string();
    for (char& ch : label) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return label;
}

py::dict key_rate_table(py::handle krd_duration, py::handle p_attr) {
    py::dict durations, returns;
    if (krd_duration.is_none()) {
        for (const char* column : kKeyRateColumns) {
            durations[key_rate_label(column).c_str()] = 0.0;
            returns[key_rate_label(column).c_str()] = 0.0;
        }
    } else {
        bind::require_frame(krd_duration, "krd_duration");
        py::object means = krd_duration.attr("mean"_name)();
        py::object columns = krd_duration.attr("columns"_name);
        py::object values = means.attr("to_numpy"_name)("dtype"_a = "float64");
        std::size_t i = 0;
        // The means come in column order, so the counter pairs each column with its own mean.
        // Durations take their keys from the table's columns, returns from the fixed list, so the
        // two dicts can have different keys.
        for (py::handle column : columns) durations[key_rate_label(text(column)).c_str()] = values[py::int_(i++)].cast<double>();
        for (const char* column : kKeyRateColumns)
            returns[key_rate_label(column).c_str()] = value_or_zero(p_attr, column);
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
    bind::Groups bonds = bind::level_groups(daily_weights.attr("index"_name), py::str("order_book_id"));
    bind::F64Array weights = bind::float_values(daily_weights);
    bind::F64Array means = bind::new_vector(static_cast<std::size_t>(py::len(bonds.uniques)));
    bind::without_gil(
        [&] { linking::group_means(bind::view(weights), bind::view(bonds.codes), bind::view_mut(means)); });
    // Mergesort is stable, so bonds of equal mean weight keep their group order.
    py::object mean_weights = bind::make_series(means, bonds.uniques).attr("sort_values"_name)("kind"_a = "mergesort");
    py::object order = mean_weights.attr("index"_name);
    py::list bond_list;
    // Filtering the sorted index keeps the ascending weight order and drops bonds that have no
    // attribution row.
    if (!bond_attributions.is_none())
        bond_list = order[order.attr("isin"_name)(bond_attributions.attr("index"_name))].attr("tolist"_name)();

    py::object names = global("tivorac").attr("bond"_name).attr("get_basic_info"_name)(bond_list, "fields"_a = "abbrev_symbol");
    py::dict symbols;
    if (!names.is_none()) {
        if (!bind::is_frame(names))
            throw py::type_error("get_basic_info answered " + std::string(Py_TYPE(names.ptr())->tp_name) +
                                 ", expected a DataFrame with the column abbrev_symbol");
        symbols = py::dict(names[py::str("abbrev_symbol")].attr("to_dict"_name)());
    }
    // Past this point bond_attributions cannot be None, because None leaves the list empty.
    if (py::len(bond_list) == 0) return records;

    py::object list_index = bind::pandas().attr("Index"_name)(bond_list);
    // Each listed bond occurs in both indexes, so both lookups find a row for it.
    bind::I64Array rows = bind::positions(bond_attributions.attr("index"_name), list_index);
    bind::I64Array weight_rows = bind::positions(order, list_index);
    bind::F64Strided values = bind::frame_values(bond_attributions);
    bind::F64Array sorted_means = bind::float_values(mean_weights);
    core::TableView table = bind::table_view(values);
    py::list columns = bond_attributions.attr("columns"_name).attr("tolist"_name)();
    std::size_t i = 0;
    for (py::handle bond : bond_list) {
        py::dict record;
        const std::size_t r = static_cast<std::size_t>(rows.data()[i]);
        for (std::size_t c = 0; c < table.cols; ++c) record[columns[c]] = table.at(r, c);
        // These three keys are written after the table's columns and replace any column of the
        // same name.
        record["order_book_id"] = bond;
        // A bond without a symbol entry is labelled "未知" (unknown).
        record["symbol"] = symbols.contains(bond) ? py::object(symbols[bond]) : py::object(py::str("未知"));
        record["weight"] = sorted_means.data()[weight_rows.data()[i]];
        records.append(record);
        ++i;
    }
    return records;
}

}  // namespace multiperiod
}  // namespace attribution_module
