// Class tables: the per-date and per-class sums of a classing, and _compute.
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

// ------------------------------------------------------------------ class tables

// The grid (on the date level of a holding) seen on `final_rows`.
ClassTable on_rows(const core::ClassGrid& g, const bind::LevelCodes& date, py::handle final_rows) {
    bind::I64Array pos = bind::positions(date.labels, final_rows);
    const auto at = bind::view(pos);
    ClassTable t;
    t.rows = at.size();
    t.classes = g.classes;
    bind::without_gil([&] {
        t.weight.resize(t.rows * t.classes);
        t.weighted.resize(t.rows * t.classes);
        core::sums_on_dates(g, at, t.weight, t.weighted);
    });
    return t;
}

// Frames (weights, returns) with gaps 0: a class with weight 0 on a date has return 0.
py::tuple final_frames(const ClassTable& t, py::handle final_rows, py::handle columns) {
    bind::F64Array w = bind::new_matrix(t.rows, t.classes), r = bind::new_matrix(t.rows, t.classes);
    const std::span<double> pw = bind::view_mut(w), pr = bind::view_mut(r);
    bind::without_gil([&] { core::weights_and_returns_or_zero(t.weight, t.weighted, pw, pr); });
    return py::make_tuple(bind::make_frame(w, final_rows, columns), bind::make_frame(r, final_rows, columns));
}

py::object empty_frame(py::handle rows) {
    return bind::pandas().attr("DataFrame"_name)("index"_a = rows, "dtype"_a = "float64");
}

// ------------------------------------------------------------------ _compute
// The one-type pair: weight per date and weight-averaged return per date of `type`, or None
// when either series has no row of that asset type.
py::tuple compute_one_type(py::object holding_weights, py::object holding_returns, py::object type) {
    bind::check_exact_str(type, "asset_type");
    Holding h = read_holding(holding_weights, "holding_weights");
    bind::require_series(holding_returns, "holding_returns");
    const std::int64_t code = label_position(h.type.labels, type);
    py::object r_index = holding_returns.attr("index"_name);
    bind::LevelCodes r_type = bind::level_codes(r_index, py::str("asset_type"));
    const std::int64_t r_code = label_position(r_type.labels, type);
    if (!uses(h.type, code) || !uses(r_type, r_code)) return py::make_tuple(py::none(), py::none());

    bind::F64Array ret = returns_on_rows(h, holding_returns, "holding_returns");
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    for (std::size_t i = 0; i < h.rows; ++i) cls.mutable_data()[i] = h.type.codes.data()[i] == code ? 0 : -1;
    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), 1);
    accumulate(h, cls, ret, g);

    // Weight: the dates of the type's weight rows; return: those and the dates of its return rows.
    py::object w_dates = used_labels(h.date, h.type, [code](std::int64_t t) { return t == code; });
    bind::LevelCodes r_date = bind::level_codes(r_index, py::str("date"));
    py::object r_dates = used_labels(r_date, r_type, [r_code](std::int64_t t) { return t == r_code; });
    py::object all_dates = bind::sorted_union(w_dates, r_dates);
    w_dates = w_dates.attr("rename"_name)("date");
    all_dates = all_dates.attr("rename"_name)("date");

    bind::I64Array w_pos = bind::positions(h.date.labels, w_dates);
    bind::I64Array a_pos = bind::positions(h.date.labels, all_dates);
    bind::F64Array weight = bind::new_vector(w_pos.size()), value = bind::new_vector(a_pos.size());
    for (py::ssize_t i = 0; i < w_pos.size(); ++i)
        weight.mutable_data()[i] = g.weight[static_cast<std::size_t>(w_pos.data()[i])];
    for (py::ssize_t i = 0; i < a_pos.size(); ++i) {
        const std::int64_t d = a_pos.data()[i];
        const bool weighed = d >= 0 && g.rows[static_cast<std::size_t>(d)] > 0;
        value.mutable_data()[i] =
            weighed ? core::class_return(g.weight[static_cast<std::size_t>(d)], g.weighted[static_cast<std::size_t>(d)])
                    : kNaN;
    }
    py::object w_name = holding_weights.attr("name"_name);
    py::object r_name = equals(w_name, holding_returns.attr("name"_name)) ? w_name : py::object(py::none());
    return py::make_tuple(bind::make_series(weight, w_dates, w_name), bind::make_series(value, all_dates, r_name));
}

}  // namespace classification_module
