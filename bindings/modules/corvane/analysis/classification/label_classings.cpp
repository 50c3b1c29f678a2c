// Classings by a label of each holding row.
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

// ------------------------------------------------------------------ label classings
// Per-label sums of the asset types of `assets` (those with weight and return rows), labelled
// by `getter`; asset types sharing a label are summed together, as one type.
struct ByLabel {
    // Holds the weight side; its date level gives the grid its rows.
    Holding h;
    // Zero by zero until class_by_label knows the number of labels, then replaced by a grid of
    // date labels by class labels.
    core::ClassGrid grid{0, 0};
    py::list labels;
    std::vector<std::int64_t> r_types;  // codes, in the returns' type level, of the classed types
    // Kept for class_by_asset_type, which needs them to find the dates of the return rows whose
    // type was classed.
    bind::LevelCodes r_date, r_type;
};

// Gives each listed asset type a class code, spreads the codes over the holding rows and sums the
// rows into the grid. A class code is the position of its label in `labels`, so grid columns and
// labels share one order.
ByLabel class_by_label(Holding holding, py::object returns, py::handle assets, py::handle getter,
                       const char* r_param) {
    ByLabel out;
    out.h = std::move(holding);
    bind::require_series(returns, r_param);
    Holding& h = out.h;
    py::object r_index = returns.attr("index"_name);
    out.r_type = bind::level_codes(r_index, py::str("asset_type"));
    out.r_date = bind::level_codes(r_index, py::str("date"));
    // A level can carry labels that no row uses, as the index of a filtered pandas object does, so
    // finding a label there does not prove that the type has rows.
    const std::vector<bool> w_used = used_codes(h.type), r_used = used_codes(out.r_type);

    std::vector<std::int64_t> label_of_type(w_used.size(), -1);
    py::dict label_codes;
    for (py::handle a : assets) {
        bind::check_exact_str(a, "asset_type");
        const std::int64_t wc = label_position(h.type.labels, a), rc = label_position(out.r_type.labels, a);
        // The sign tests come first because -1 cast to std::size_t would index far outside the
        // vectors.
        if (wc < 0 || !w_used[static_cast<std::size_t>(wc)] || rc < 0 || !r_used[static_cast<std::size_t>(rc)]) continue;
        if (label_of_type[static_cast<std::size_t>(wc)] >= 0) continue;  // listed twice: counted once
        py::object label = getter(a);
        // The code is the list length before the append. Three types labelled A, B, A get the
        // codes 0, 1, 0, and `labels` ends as A, B.
        if (!label_codes.contains(label)) {
            label_codes[label] = py::int_(py::len(out.labels));
            out.labels.append(label);
        }
        label_of_type[static_cast<std::size_t>(wc)] = label_codes[label].cast<std::int64_t>();
        out.r_types.push_back(rc);
    }

    // Lines the returns up with the weight rows, so that index i means the same row in weight,
    // class and return.
    bind::F64Array ret = returns_on_rows(h, returns, r_param);
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    for (std::size_t i = 0; i < h.rows; ++i) {
        const std::int64_t t = h.type.codes.data()[i];
        // A row without an asset type has code -1, which must not be used as an index; it shares
        // class -1 with the types that got no label.
        cls.mutable_data()[i] = t < 0 ? -1 : label_of_type[static_cast<std::size_t>(t)];
    }
    // Built only now, since the number of classes is known only after the loop over `assets`.
    out.grid = core::ClassGrid(static_cast<std::size_t>(py::len(h.date.labels)), py::len(out.labels));
    accumulate(h, cls, ret, out.grid);
    return out;
}

py::tuple class_by_asset_type(py::object shift_daily_weights, py::object daily_returns, py::object assets,
                              py::object asset_type_getter) {
    ByLabel b = class_by_label(read_holding(shift_daily_weights, "shift_daily_weights"), daily_returns, assets,
                               asset_type_getter, "daily_returns");
    const core::ClassGrid& g = b.grid;
    const std::size_t k = g.classes;
    // Rows: the weight frame has the dates of the classed weight rows; the return frame also
    // those of their return rows. Gaps are NaN.
    std::vector<bool> reached = g.dates_reached();
    std::vector<std::int64_t> take;
    for (std::size_t d = 0; d < reached.size(); ++d)
        if (reached[d]) take.push_back(static_cast<std::int64_t>(d));
    // Turns level positions into dates: reached = {true, false, true} gives take = {0, 2}, the
    // first and third labels. Level labels need not be in date order, hence the sort that follows.
    py::object w_dates = b.h.date.labels.attr("take"_name)(bind::int_array(take));
    if (!w_dates.attr("is_monotonic_increasing"_name).cast<bool>()) w_dates = w_dates.attr("sort_values"_name)();
    const auto& rt = b.r_types;
    py::object r_dates = used_labels(b.r_date, b.r_type, [&rt](std::int64_t t) {
        for (std::int64_t c : rt)
            if (c == t) return true;
        return false;
    });
    py::object all_dates = bind::sorted_union(w_dates, r_dates).attr("rename"_name)("date");
    w_dates = w_dates.attr("rename"_name)("date");
    // The object dtype is stated so that an empty label list still gives an index of that dtype.
    py::object columns = bind::pandas().attr("Index"_name)(b.labels, "dtype"_a = "object", "name"_a = "industry");

    auto frame = [&](py::handle rows, bool returns) {
        // Finds the grid row of each frame row by date, because sorting and the union can move
        // dates or add some that the weight level lacks.
        bind::I64Array pos = bind::positions(b.h.date.labels, rows);
        const auto at = bind::view(pos);
        bind::F64Array out = bind::new_matrix(at.size(), k);
        const std::span<double> o = bind::view_mut(out);
        bind::without_gil([&] {
            if (returns)
                core::class_returns_on_dates(g, at, o);
            else
                core::class_weights_on_dates(g, at, o);
        });
        return bind::make_frame(out, rows, columns);
    };
    return py::make_tuple(frame(w_dates, false), frame(all_dates, true));
}

// Class frames by the label of each asset type, rows exactly `concerned_dates`, gaps 0.
py::tuple classify_by_label(py::object weights, py::object returns, py::object concerned_dates, const char* getter,
                            const char* w_param, const char* r_param) {
    Holding h = read_holding(weights, w_param);
    py::list assets;
    // Types are listed in order of first appearance in the rows, and labels get their class codes
    // in that same order.
    for (std::int64_t code : types_in_row_order(h)) assets.append(h.type.labels[py::int_(code)]);
    // The asset list has to be complete by now, as the move hands the holding over to `b`.
    ByLabel b = class_by_label(std::move(h), returns, assets, global(getter), r_param);
    py::object rows = to_index(concerned_dates);
    ClassTable t = on_rows(b.grid, b.h.date, rows);
    py::object columns = bind::pandas().attr("Index"_name)(b.labels, "dtype"_a = "object", "name"_a = "industry");
    return final_frames(t, rows, columns);
}

py::tuple classify_by_asset_type(py::object shift_daily_weights, py::object daily_returns, py::object concerned_dates) {
    return classify_by_label(shift_daily_weights, daily_returns, concerned_dates, "get_asset_cn_name",
                             "shift_daily_weights", "daily_returns");
}

py::tuple classify_by_transaction_type(py::object indv_day_weights, py::object indv_day_returns,
                                       py::object concerned_dates) {
    return classify_by_label(indv_day_weights, indv_day_returns, concerned_dates, "asset_type_2_transaction_type",
                             "indv_day_weights", "indv_day_returns");
}

py::object try_fill_cash(py::object indv_day_weights, py::object indv_day_returns, py::object industry_weights,
                         py::object industry_returns) {
    py::tuple cash = compute_one_type(indv_day_weights, indv_day_returns, asset_type("CASH"));
    // Testing the weights alone is enough, since compute_one_type gives None for both parts or for
    // neither.
    if (cash[0].is_none()) return py::none();
    py::object label = global("AssetType").attr("chinese"_name)(asset_type("CASH"));
    bind::set_column(industry_weights, label, cash[0]);
    bind::set_column(industry_returns, label, cash[1]);
    return py::none();
}

}  // namespace classification_module
