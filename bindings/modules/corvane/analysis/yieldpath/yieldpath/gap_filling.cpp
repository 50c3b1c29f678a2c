// Gap filling of the valuations: downgrade_fillna.
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- gap filling

py::object downgrade_fillna(py::object chinabond_data, py::object data_list) {
    py::object index = chinabond_data.attr("index");
    auto [bond_level, date_level] = named_and_other_level(index, "order_book_id");
    bind::LevelCodes bonds = bind::level_codes(index, bond_level);
    bind::LevelCodes dates = bind::level_codes(index, date_level);

    // Date ranks, so that each bond's rows are taken in ascending date order.
    py::object np = bind::numpy();
    bind::I64Array label_rank(np.attr("argsort")(np.attr("argsort")(dates.labels, "kind"_a = "mergesort"),
                                                 "kind"_a = "mergesort"));
    const std::size_t n = py::len(index);
    bind::I64Array date_ranks(static_cast<py::ssize_t>(n));
    {
        auto codes = bind::view(dates.codes);
        auto ranks = bind::view(label_rank);
        auto out = view_mut(date_ranks);
        for (std::size_t i = 0; i < n; ++i) out[i] = codes[i] < 0 ? -1 : ranks[static_cast<std::size_t>(codes[i])];
    }

    py::object ratings = chinabond_data[py::str("implied_credit_rate")];
    LabelCodes factorized = factorize_labels(ratings);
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
        columns.push_back(bind::float_values(chinabond_data[f]));
    }
    std::vector<std::span<const double>> spans;
    for (auto& c : columns) spans.push_back(bind::view(c));

    core::RatingRows rows{bind::view(bonds.codes), py::len(bonds.labels), bind::view(date_ranks),
                          bind::view(rating_codes), scores, c_code};
    core::GapFill fill = bind::without_gil([&] { return core::fill_rating_gaps(rows, spans); });

    // Written in place, row by row: the zeros of the "C" rows, the filled ratings, the zeros
    // of the downgraded bonds' gaps.
    py::object columns_axis = chinabond_data.attr("columns");
    auto position = [&](py::handle name) { return columns_axis.attr("get_loc")(name); };
    auto set = [&](const std::vector<std::int64_t>& at, py::handle column, py::handle values) {
        set_cells(chinabond_data, at, column, values);
    };
    if (!fill.c_rows.empty()) {
        py::list at;
        for (py::handle f : fields) at.append(position(f));
        set(fill.c_rows, at, py::float_(0.0));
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
    if (!changed.empty())
        set(changed, position(py::str("implied_credit_rate")),
                  np.attr("array")(changed_labels, "dtype"_a = "object"));
    if (downgraded.empty()) return chinabond_data;

    // Every missing value of a downgraded bond's rows becomes 0, in every column: written
    // straight into the values of a float64 column (the frame's own, as pandas writes a
    // float into them), through pandas into any other.
    py::array_t<std::int64_t> down_rows(static_cast<py::ssize_t>(downgraded.size()), downgraded.data());
    const std::size_t n_cols = py::len(columns_axis);
    for (std::size_t j = 0; j < n_cols; ++j) {
        py::object column = column_at(chinabond_data, static_cast<py::ssize_t>(j));
        py::object own = column.attr("_values");
        if (py::isinstance<py::array_t<double>>(own) && py::array(own).writeable() && py::array(own).ndim() == 1 &&
            py::array(own).strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0) {
            py::array values(own);
            auto* cells = static_cast<double*>(values.mutable_data());
            const auto size = static_cast<std::size_t>(values.shape(0));
            const std::ptrdiff_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(double));
            bind::without_gil([&] { core::zero_missing_rows(downgraded, cells, size, stride); });
            continue;
        }
        py::array_t<bool> gaps(column.attr("iloc")[down_rows].attr("isna")().attr("to_numpy")());
        std::vector<std::int64_t> at;
        for (std::size_t k = 0; k < downgraded.size(); ++k)
            if (gaps.data()[k]) at.push_back(downgraded[k]);
        set(at, py::int_(j), py::int_(0));
    }
    return chinabond_data;
}

}  // namespace yieldpath_module
