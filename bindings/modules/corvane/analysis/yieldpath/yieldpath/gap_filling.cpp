// Gap filling of the valuations: downgrade_fillna.
#include <cmath>

#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- gap filling

py::object downgrade_fillna(py::object chinabond_data, py::object data_list) {
    py::object index = chinabond_data.attr("index"_name);
    auto [bond_level, date_level] = named_and_other_level(index, "order_book_id");
    bind::LevelCodes bonds = bind::level_codes(index, bond_level);
    bind::LevelCodes dates = bind::level_codes(index, date_level);

    // Date ranks, so that each bond's rows are taken in ascending date order.
    py::object np = bind::numpy();
    bind::I64Array label_rank(np.attr("argsort"_name)(np.attr("argsort"_name)(dates.labels, "kind"_a = "mergesort"),
                                                 "kind"_a = "mergesort"));
    const std::size_t n = py::len(index);
    bind::I64Array date_ranks(static_cast<py::ssize_t>(n));
    {
        auto codes = bind::view(dates.codes);
        auto ranks = bind::view(label_rank);
        auto out = bind::view_mut(date_ranks);
        for (std::size_t i = 0; i < n; ++i) out[i] = codes[i] < 0 ? -1 : ranks[static_cast<std::size_t>(codes[i])];
    }

    py::object ratings = chinabond_data[py::str("implied_credit_rate")];
    bind::CodesInOrder factorized = bind::codes_in_order(ratings);
    bind::I64Array rating_codes = factorized.codes;
    py::list labels = factorized.labels;
    const std::size_t n_labels = py::len(labels);
    std::vector<std::int64_t> scores(n_labels);
    std::int64_t c_code = -1;
    py::object score = global("credit_sector_score");
    for (std::size_t k = 0; k < n_labels; ++k) {
        py::object label = labels[py::int_(k)];
        scores[k] = score(label).cast<std::int64_t>();
        if (PyUnicode_Check(label.ptr()) && label.cast<std::string>() == "C") c_code = static_cast<std::int64_t>(k);
    }

    // The fields, read in place.
    py::list fields;
    std::vector<bind::F64Array> columns;
    for (py::handle f : data_list) {
        fields.append(f);
        columns.push_back(bind::column_values(chinabond_data, f));
    }
    std::vector<std::span<const double>> spans;
    for (auto& c : columns) spans.push_back(bind::view(c));

    core::RatingRows rows{bind::view(bonds.codes), py::len(bonds.labels), bind::view(date_ranks),
                          bind::view(rating_codes), scores, c_code};
    core::GapFill fill = bind::without_gil([&] { return core::fill_rating_gaps(rows, spans); });

    // Written into the frame, row by row: the zeros of the "C" rows, the filled ratings, the
    // zeros of the downgraded bonds' gaps.
    py::object columns_axis = chinabond_data.attr("columns"_name);
    auto position = [&](py::handle name) { return columns_axis.attr("get_loc"_name)(name); };
    if (!fill.c_rows.empty()) {
        py::list at;
        for (py::handle f : fields) at.append(position(f));
        bind::set_cells(chinabond_data, fill.c_rows, at, py::float_(0.0));
    }
    if (!fill.any_missing) return chinabond_data;

    std::vector<std::int64_t> changed, downgraded;
    py::list changed_labels;
    auto codes = bind::view(rating_codes);
    auto bond_codes = bind::view(bonds.codes);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t b = bond_codes[i];
        if (b >= 0 && fill.downgraded[static_cast<std::size_t>(b)]) downgraded.push_back(static_cast<std::int64_t>(i));
        if (fill.ratings[i] != codes[i] && fill.ratings[i] >= 0) {
            changed.push_back(static_cast<std::int64_t>(i));
            changed_labels.append(labels[static_cast<std::size_t>(fill.ratings[i])]);
        }
    }
    // The filled ratings, the same label objects in every cell of a label.
    if (!changed.empty())
        bind::set_cells(chinabond_data, changed, position(py::str("implied_credit_rate")),
                        np.attr("array"_name)(changed_labels, "dtype"_a = "object"));
    // Every missing value of a downgraded bond's rows becomes 0, in every column.
    bind::fill_missing_cells(chinabond_data, downgraded, py::int_(0), "a column is shorter than the valuation panel");
    return chinabond_data;
}

}  // namespace yieldpath_module
