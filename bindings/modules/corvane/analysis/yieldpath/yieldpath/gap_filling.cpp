// Gap filling of the valuations: downgrade_fillna.
#include <cmath>

#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- gap filling

namespace {

// The values of column j of a frame where they are the frame's own float64 array, written in
// place as pandas writes a float into them; None otherwise.
py::object own_float_values(const bind::FrameColumns& blocks, py::ssize_t j) {
    py::object own = blocks.values(j);
    const bool in_place = py::isinstance<py::array_t<double>>(own) && py::array(own).writeable() &&
                          py::array(own).ndim() == 1 &&
                          py::array(own).strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0;
    return in_place ? own : py::none();
}

// The values of column j of a frame where they are the frame's own object array, written in
// place as pandas writes objects into them; None otherwise.
py::object own_object_values(const bind::FrameColumns& blocks, py::ssize_t j) {
    py::object own = blocks.values(j);
    if (!py::isinstance<py::array>(own)) return py::none();
    const py::array values = py::reinterpret_borrow<py::array>(own);
    const bool in_place = values.dtype().kind() == 'O' && values.writeable() && values.ndim() == 1 &&
                          values.strides(0) % static_cast<py::ssize_t>(sizeof(PyObject*)) == 0;
    return in_place ? own : py::none();
}

using FloatColumn = core::StridedColumn;

FloatColumn float_column(py::handle own) {
    py::array values = py::reinterpret_borrow<py::array>(own);
    return {static_cast<double*>(values.mutable_data()), static_cast<std::size_t>(values.shape(0)),
            values.strides(0) / static_cast<py::ssize_t>(sizeof(double))};
}

// Writes 0 into the missing cells of `rows` of a column's own object array (as pandas' iloc
// writes it: the int object 0), where every such cell is a text, None or a float, whose
// missing values (None, NaN) are plain to read; false, nothing written, for any other cell.
bool zero_missing_objects(py::handle frame, py::handle own, const std::vector<std::int64_t>& rows) {
    py::array values = py::reinterpret_borrow<py::array>(own);
    auto* const* cells = static_cast<PyObject* const*>(values.data());
    const std::size_t size = static_cast<std::size_t>(values.shape(0));
    const std::ptrdiff_t stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject*));
    std::vector<std::int64_t> missing;
    for (std::int64_t row : rows) {
        if (row < 0 || static_cast<std::size_t>(row) >= size)
            throw py::index_error("a column is shorter than the valuation panel");
        PyObject* cell = cells[row * stride];
        if (PyUnicode_CheckExact(cell)) continue;
        if (cell == Py_None || (PyFloat_CheckExact(cell) && std::isnan(PyFloat_AS_DOUBLE(cell))))
            missing.push_back(row);
        else if (!PyFloat_CheckExact(cell))
            return false;
    }
    py::int_ zero(0);
    bind::write_object_cells(frame, own, missing, {zero}, "a column is shorter than the valuation panel");
    return true;
}

}  // namespace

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

    // Written in place, row by row: the zeros of the "C" rows, the filled ratings, the zeros
    // of the downgraded bonds' gaps.
    py::object columns_axis = chinabond_data.attr("columns"_name);
    auto position = [&](py::handle name) { return columns_axis.attr("get_loc"_name)(name); };
    auto set = [&](const std::vector<std::int64_t>& at, py::handle column, py::handle values) {
        set_cells(chinabond_data, at, column, values);
    };
    // A column's values as the column holds them: read from the frame's blocks where it has them.
    const bind::FrameColumns blocks(chinabond_data);
    if (!fill.c_rows.empty()) {
        // Fields of the frame's own float64 values take their zeros in place; else pandas
        // writes them.
        py::list at;
        std::vector<FloatColumn> own;
        for (py::handle f : fields) {
            py::object j = position(f);
            at.append(j);
            py::object values = PyLong_CheckExact(j.ptr()) ? own_float_values(blocks, j.cast<py::ssize_t>())
                                                           : py::object(py::none());
            if (!values.is_none()) own.push_back(float_column(values));
        }
        // (pandas warns when the frame is a part of another one: it writes those.)
        if (own.size() == py::len(fields) && !bind::is_part_of_another(chinabond_data)) {
            const std::vector<std::int64_t>& rows = fill.c_rows;
            bind::without_gil([&] { core::fill_rows(rows, own, 0.0); });
        } else {
            set(fill.c_rows, at, py::float_(0.0));
        }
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
    if (!changed.empty()) {
        // The filled ratings go straight into the column's own object array where it has one
        // (the cells pandas would write, with the same label objects); else pandas writes them.
        py::object j = position(py::str("implied_credit_rate"));
        py::object own = PyLong_CheckExact(j.ptr()) ? own_object_values(blocks, j.cast<py::ssize_t>())
                                                    : py::object(py::none());
        if (!own.is_none() && !bind::is_part_of_another(chinabond_data)) {
            std::vector<py::handle> new_labels(changed_labels.begin(), changed_labels.end());
            bind::write_object_cells(chinabond_data, own, changed, new_labels,
                                     "the rating column is shorter than the valuation panel");
        } else {
            set(changed, j, np.attr("array"_name)(changed_labels, "dtype"_a = "object"));
        }
    }
    if (downgraded.empty()) return chinabond_data;

    // Every missing value of a downgraded bond's rows becomes 0, in every column: written
    // straight into the values of a float64 column (the frame's own, as pandas writes a
    // float into them), through pandas into any other.
    py::array_t<std::int64_t> down_rows(static_cast<py::ssize_t>(downgraded.size()), downgraded.data());
    const std::size_t n_cols = py::len(columns_axis);
    for (std::size_t j = 0; j < n_cols; ++j) {
        const auto at_j = static_cast<py::ssize_t>(j);
        py::object own = own_float_values(blocks, at_j);
        if (!own.is_none()) {
            const FloatColumn c = float_column(own);
            bind::without_gil([&] { core::zero_missing_rows(downgraded, c.cells, c.size, c.stride); });
            continue;
        }
        // An object column of the frame's own (pandas warns when the frame is a part of another one).
        py::object own_objects = own_object_values(blocks, at_j);
        if (!own_objects.is_none() && !bind::is_part_of_another(chinabond_data) &&
            zero_missing_objects(chinabond_data, own_objects, downgraded))
            continue;
        py::object column = bind::column_at(chinabond_data, at_j);
        py::array_t<bool> gaps(column.attr("iloc"_name)[down_rows].attr("isna"_name)().attr("to_numpy"_name)());
        std::vector<std::int64_t> at;
        for (std::size_t k = 0; k < downgraded.size(); ++k)
            if (gaps.data()[k]) at.push_back(downgraded[k]);
        set(at, py::int_(j), py::int_(0));
    }
    return chinabond_data;
}

}  // namespace yieldpath_module
