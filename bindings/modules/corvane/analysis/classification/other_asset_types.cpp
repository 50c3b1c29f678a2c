// The classings of the other asset types.
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

// ------------------------------------------------------------------ the other asset types
// Finishes the frames of a classing of one asset type (`classed`, on the final rows, with its
// column labels; null when that type is not classed at all): cash gets its own column, labelled
// AssetType.chinese(AssetType.CASH) (replacing a column of that name, else added after the
// classes), and every other asset type held is gathered into "其他", merged by weight into a
// "其他" class the classing already has, else added as the last column. One pass over the rows
// sums cash and the other types; gaps are 0 and a class with weight 0 has return 0.
py::tuple finish_with_others(const Holding& h, const bind::F64Array& ret, py::object rows, const ClassTable* classed,
                             py::object columns, std::int64_t classed_type) {
    const std::vector<bool> used = used_codes(h.type);
    const std::int64_t cash = label_position(h.type.labels, asset_type("CASH"));
    bool has_cash = false, has_other = false;
    std::vector<std::int64_t> group(used.size(), -1);  // 0: cash, 1: another asset type
    for (std::size_t c = 0; c < used.size(); ++c) {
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
    ClassTable extra;
    if (has_cash || has_other) {
        bind::I64Array cls(static_cast<py::ssize_t>(h.rows));
        const auto tc = bind::view(h.type.codes);
        for (std::size_t i = 0; i < h.rows; ++i) cls.mutable_data()[i] = tc[i] < 0 ? -1 : group[static_cast<std::size_t>(tc[i])];
        core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), 2);
        accumulate(h, cls, ret, g);
        extra = on_rows(g, h.date, rows);
    }

    ClassTable t = classed ? *classed : ClassTable{n, 0, {}, {}};
    py::object cols = classed ? to_index(columns) : bind::pandas().attr("Index"_name)(py::list(), "dtype"_a = "object");
    auto find = [&](py::handle label) {
        py::list all = cols.attr("tolist"_name)();
        for (std::size_t c = 0; c < all.size(); ++c)
            if (equals(all[c], label)) return static_cast<std::int64_t>(c);
        return std::int64_t{-1};
    };
    // Column of each part: an existing one, or a new one appended.
    auto column_for = [&](py::handle label) {
        std::int64_t at = find(label);
        if (at >= 0) return at;
        cols = cols.attr("insert"_name)(py::len(cols), label);
        for (std::vector<double>* v : {&t.weight, &t.weighted}) {
            std::vector<double> wider(n * (t.classes + 1), 0.0);
            for (std::size_t i = 0; i < n; ++i)
                std::copy(v->begin() + static_cast<std::ptrdiff_t>(i * t.classes),
                          v->begin() + static_cast<std::ptrdiff_t>((i + 1) * t.classes),
                          wider.begin() + static_cast<std::ptrdiff_t>(i * (t.classes + 1)));
            *v = std::move(wider);
        }
        return static_cast<std::int64_t>(t.classes++);
    };
    if (has_cash) {
        const std::size_t c = static_cast<std::size_t>(column_for(global("AssetType").attr("chinese"_name)(asset_type("CASH"))));
        for (std::size_t i = 0; i < n; ++i) {  // the cash column replaces what was there
            t.weight[i * t.classes + c] = extra.weight[i * 2];
            t.weighted[i * t.classes + c] = extra.weighted[i * 2];
        }
    }
    if (has_other) {
        const std::size_t c = static_cast<std::size_t>(column_for(py::str(kDefault)));
        for (std::size_t i = 0; i < n; ++i) {  // merged with a "其他" class by weight
            t.weight[i * t.classes + c] += extra.weight[i * 2 + 1];
            t.weighted[i * t.classes + c] += extra.weighted[i * 2 + 1];
        }
    }
    if (t.classes == 0 && !classed) return py::make_tuple(empty_frame(rows), empty_frame(rows));
    return final_frames(t, rows, cols);
}

}  // namespace classification_module
