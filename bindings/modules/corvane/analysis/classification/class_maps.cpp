// Class maps and the dispatch by industry standard.
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

// ------------------------------------------------------------------ class maps
// Class frames by asset class: each distinct (asset type, order_book_id) pair is classed once
// and its rows counted in that class alone.
py::tuple asset_class_industry(py::object weights, py::object returns, py::object dates) {
    Holding h = read_holding(weights, "weights");
    bind::require_series(returns, "returns");
    // One more than the number of id labels, so that a missing id (code -1) gets a slot of its own
    // once the codes are shifted up by one.
    const std::int64_t n_ids = static_cast<std::int64_t>(py::len(h.id.labels)) + 1;
    const auto tc = bind::view(h.type.codes), ic = bind::view(h.id.codes);
    std::vector<std::int64_t> keys(h.rows), pair(h.rows);
    // Packs both codes into one integer, unique per pair. With 3 id labels n_ids is 4: type 1 with
    // id 2 gives 2 * 4 + 3 = 11, and type 1 with a missing id gives 2 * 4 + 0 = 8. Without the
    // shift and the extra slot, the latter would share key 2 with type 0 and id 2.
    for (std::size_t i = 0; i < h.rows; ++i) keys[i] = (tc[i] + 1) * n_ids + (ic[i] + 1);
    std::vector<std::size_t> first_row;
    const std::size_t n_pairs = first_appearance(keys, pair, first_row);

    py::list types = h.type.labels.attr("tolist"_name)(), ids = h.id.labels.attr("tolist"_name)();
    // A missing level value (code -1) reaches the classifier as NaN, since a negative code cannot
    // index the label list.
    auto label_of = [](const py::list& all, std::int64_t c) {
        return c >= 0 ? py::object(all[static_cast<std::size_t>(c)]) : py::object(py::float_(kNaN));
    };
    py::object classify = global("get_asset_class");
    py::dict label_codes;
    py::list labels;
    std::vector<std::int64_t> pair_class(n_pairs);
    for (std::size_t p = 0; p < n_pairs; ++p) {
        // Any row of the pair carries the same two labels, so the first one stands for all of
        // them.
        const std::size_t row = first_row[p];
        py::object label = classify(label_of(types, tc[row]), label_of(ids, ic[row]));
        // Different pairs may get the same label and then share a column: labels A, B, A give pair
        // classes 0, 1, 0. The code is the list length before the append, so it equals the label's
        // position in the columns.
        if (!label_codes.contains(label)) {
            label_codes[label] = py::int_(py::len(labels));
            labels.append(label);
        }
        pair_class[p] = label_codes[label].cast<std::int64_t>();
    }
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    for (std::size_t i = 0; i < h.rows; ++i) cls.mutable_data()[i] = pair_class[static_cast<std::size_t>(pair[i])];

    bind::F64Array ret = returns_on_rows(h, returns, "returns");
    // The grid can only be sized here, because the number of classes is known once every pair has
    // been classed.
    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), py::len(labels));
    accumulate(h, cls, ret, g);
    py::object rows = ascending(dates);
    // Without holding rows there are no pairs and so no labels; both frames then keep the
    // requested dates but have no columns.
    if (py::len(labels) == 0) return py::make_tuple(empty_frame(rows), empty_frame(rows));
    return final_frames(on_rows(g, h.date, rows), rows, bind::pandas().attr("Index"_name)(labels, "dtype"_a = "object"));
}

py::tuple industry_from_instruments(py::object weights, py::object returns, py::object dates, py::object classed,
                                    py::object class_fn) {
    Holding h = read_holding(weights, "weights");
    bind::require_series(returns, "returns");
    const std::int64_t type = label_position(h.type.labels, classed);
    py::object rows = ascending(dates);
    bind::F64Array ret = returns_on_rows(h, returns, "returns");
    // With no row of the classed type, class_fn is not called and the null table tells the next
    // step that there are no classed columns.
    if (!uses(h.type, type)) return finish_with_others(h, ret, rows, nullptr, py::none(), type);

    // The classed type's distinct ids, in order of their first row. A row of the type
    // without an id (a missing order_book_id) counts in no class.
    const auto tc = bind::view(h.type.codes), ic = bind::view(h.id.codes);
    auto classed_row = [&](std::size_t i) { return tc[i] == type && ic[i] >= 0; };
    // Key -1 marks rows outside the classing. They must not become a first row, because the id
    // code of each first row is used as an index below.
    std::vector<std::int64_t> keys(h.rows, -1), codes(h.rows);
    for (std::size_t i = 0; i < h.rows; ++i)
        if (classed_row(i)) keys[i] = ic[i];
    std::vector<std::size_t> first_row;
    const std::size_t n_ids = first_appearance(keys, codes, first_row);
    py::list all_ids = h.id.labels.attr("tolist"_name)();
    py::list ids;
    for (std::size_t k = 0; k < n_ids; ++k) ids.append(all_ids[static_cast<std::size_t>(ic[first_row[k]])]);

    // Labels in the order of the answer's (id, label) pairs; ids the answer leaves out go to
    // "其他", after the answered labels unless one of them is "其他".
    py::object answer = class_fn(ids);
    py::dict label_codes, id_class;
    py::list labels;
    auto code_of = [&](py::handle label) {
        if (!label_codes.contains(label)) {
            label_codes[label] = py::int_(py::len(labels));
            labels.append(label);
        }
        return label_codes[label].cast<std::int64_t>();
    };
    // An id the answer repeats keeps its first label, though each label met here still takes a
    // column.
    for (py::handle item : answer.attr("items"_name)()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        const std::int64_t c = code_of(kv[1]);
        if (!id_class.contains(kv[0])) id_class[kv[0]] = py::int_(c);
    }
    // Indexed by the id's code in the index level, not by its place in ids, so that rows can look
    // up their class directly.
    std::vector<std::int64_t> class_of_id(py::len(h.id.labels), -1);
    for (std::size_t k = 0; k < n_ids; ++k) {
        py::object id = ids[k];
        // The default label is registered only when an id lacks an answer. If ids a and b are
        // asked and only a is answered, with X, then X is column 0 and the default column 1.
        const std::int64_t c = id_class.contains(id) ? id_class[id].cast<std::int64_t>() : code_of(py::str(kDefault));
        class_of_id[static_cast<std::size_t>(ic[first_row[k]])] = c;
    }
    bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
    for (std::size_t i = 0; i < h.rows; ++i)
        cls.mutable_data()[i] = classed_row(i) ? class_of_id[static_cast<std::size_t>(ic[i])] : -1;

    // Sized after the loop over ids, which may still have added the default label.
    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), py::len(labels));
    accumulate(h, cls, ret, g);
    ClassTable t = on_rows(g, h.date, rows);
    // The holding and its returns go along with the table because the rows of the other asset
    // types, classed -1 above, are not in it.
    return finish_with_others(h, ret, rows, &t, bind::pandas().attr("Index"_name)(labels, "dtype"_a = "object"), type);
}

// ------------------------------------------------------------------ dispatch
py::tuple classify_by_industry(py::object indv_day_weights, py::object indv_day_returns, py::object concerned_dates,
                               py::object standard) {
    py::object s = global("BrinsonStandard");
    auto is = [&](const char* member) { return equals(standard, s.attr(member)); };
    if (is("SHENWAN") || is("ZHONGXIN"))
        return global("_stock_industry")(indv_day_weights, indv_day_returns, concerned_dates, standard);
    if (is("TRANSACTION_TYPE"))
        return global("classify_by_transaction_type")(indv_day_weights, indv_day_returns, concerned_dates);
    if (is("ASSET_CLASS")) return global("_asset_class_industry")(indv_day_weights, indv_day_returns, concerned_dates);
    // Binding level in advance leaves a function of the id list alone, the form in which
    // industry_from_instruments calls its class_fn.
    py::object partial = py::module_::import("functools").attr("partial"_name);
    if (is("BOND_SECTOR1"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("BOND"),
                                                    partial(global("get_bond_sector"), "level"_a = 1));
    if (is("BOND_SECTOR2"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("BOND"),
                                                    partial(global("get_bond_sector"), "level"_a = 2));
    if (is("NATION_ECON"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("STOCK"), global("get_industry_for_nation"));
    if (is("FUTURES_VARIETIES"))
        return global("_industry_from_instruments")(indv_day_weights, indv_day_returns, concerned_dates,
                                                    asset_type("FUTURES"), global("get_industry_for_futures"));
    // Reached when no member matched; the unmatched standard itself is the exception's value. The
    // function has no return after this, so the call has to throw.
    bind::raise_error(PyExc_NotImplementedError, standard);
}

}  // namespace classification_module
