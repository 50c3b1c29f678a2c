// The holding's terms: sectors, the breakdown by rating and by sector, the weighted terms.
#include <numeric>

#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- portfolio terms

namespace {

PyObject* own_sectors_function = nullptr;  // kept for the life of the process

// get_bonds_sector, and with `missing` a text, its answer with every bond without a label
// given `missing` (as fillna gives it, where every label is a text: worked out with the
// labels; else the answer's own fillna).
py::object bond_sectors(py::object order_book_ids, py::object missing) {
    const bool fill = !missing.is_none();
    auto filled = [&](py::object series) { return fill ? series.attr("fillna"_name)(missing) : series; };
    py::list fields;
    fields.append("sector1");
    fields.append("sector2");
    py::object df = global("tivorac").attr("bond"_name).attr("get_basic_info"_name)(order_book_ids, "fields"_a = fields);
    // The series' index, as the series takes it from the ids (a list of texts: an object Index of them).
    py::object res_index = PyList_CheckExact(order_book_ids.ptr()) && all_texts(order_book_ids)
                               ? bind::object_index(order_book_ids)
                               : bind::as_index(order_book_ids);
    // No label for any bond: a text series of missing values (built only where it is the answer).
    auto unlabelled = [&] {
        return filled(bind::pandas().attr("Series"_name)(
            "index"_a = res_index,
            "dtype"_a = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type))));
    };
    if (df.is_none() || truth(df.attr("empty"_name))) return unlabelled();
    bind::require_frame(df, "basic info");
    // The two fields as reindexing the columns to them reads them: taken as they are where
    // the answer holds each once.
    py::object answer_columns = df.attr("columns"_name);
    const bool held = !py::isinstance(answer_columns, bind::pandas().attr("MultiIndex"_name)) &&
                      truth(answer_columns.attr("is_unique"_name)) && truth(answer_columns.attr("__contains__"_name)(fields[0])) &&
                      truth(answer_columns.attr("__contains__"_name)(fields[1]));
    if (!held) df = df.attr("reindex"_name)("columns"_a = fields);

    py::object ids = object_values(df.attr("index"_name));
    py::array_t<bool> asked(df.attr("index"_name).attr("isin"_name)(res_index));
    py::object s1 = object_values(df[py::str("sector1")]), s2 = object_values(df[py::str("sector2")]);
    PyObject* const* id_cells = object_cells(ids);
    PyObject* const* first = object_cells(s1);
    PyObject* const* second = object_cells(s2);
    py::object sector_map = global("_sector_map");
    py::str government("政府债券");
    auto same = [](PyObject* a, PyObject* b) {
        const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
        if (equal < 0) throw py::error_already_set();
        return equal == 1;
    };

    // A later row of the same bond overwrites an earlier one.
    py::dict labels;
    for (std::size_t i = 0, n = py::len(ids); i < n; ++i) {
        PyObject *o = id_cells[i], *sector = first[i], *sector2 = second[i];
        if (bind::is_missing_scalar(sector) || !asked.data()[i]) continue;
        const bool no_sector2 = bind::is_missing_scalar(sector2);
        if (same(sector, government.ptr())) {
            if (!no_sector2) labels[o] = py::reinterpret_borrow<py::object>(sector2);
            continue;
        }
        py::tuple key = py::make_tuple(py::handle(sector), py::handle(sector2));
        const int mapped = no_sector2 ? 0 : PySequence_Contains(sector_map.ptr(), key.ptr());
        if (mapped < 0) throw py::error_already_set();
        labels[o] = mapped ? py::object(sector_map[key]) : py::reinterpret_borrow<py::object>(sector);
    }
    if (py::len(labels) == 0) return unlabelled();

    // Each asked bond's label, NaN where it has none, as mapping the index through the labels
    // gives it; looked up here where every id is a text (a text matches only an equal text).
    py::object asked_ids = object_values(res_index);
    PyObject* const* asked_cells = object_cells(asked_ids);
    const std::size_t n_asked = py::len(asked_ids);
    bool texts = true;
    for (py::handle id : labels.attr("keys"_name)()) texts = texts && PyUnicode_CheckExact(id.ptr());
    for (std::size_t i = 0; i < n_asked && texts; ++i) texts = PyUnicode_CheckExact(asked_cells[i]);
    if (!texts)
        return filled(bind::pandas().attr("Series"_name)(res_index.attr("map"_name)(labels), "index"_a = res_index, "dtype"_a = "object"));
    bool text_labels = true;
    for (py::handle label : labels.attr("values"_name)()) text_labels = text_labels && PyUnicode_CheckExact(label.ptr());
    py::array mapped = bind::numpy().attr("empty"_name)(n_asked, "dtype"_a = "object");  // all None
    auto** out = static_cast<PyObject**>(mapped.mutable_data());
    py::object nan = py::float_(kNaN);
    if (fill && text_labels) nan = missing;
    else if (fill) return filled(bind::pandas().attr("Series"_name)(res_index.attr("map"_name)(labels), "index"_a = res_index, "dtype"_a = "object"));
    for (std::size_t i = 0; i < n_asked; ++i) {
        PyObject* label = PyDict_GetItemWithError(labels.ptr(), asked_cells[i]);
        if (label == nullptr && PyErr_Occurred()) throw py::error_already_set();
        PyObject* value = label != nullptr ? label : nan.ptr();
        Py_INCREF(value);
        Py_DECREF(out[i]);
        out[i] = value;
    }
    return bind::pandas().attr("Series"_name)(mapped, "index"_a = res_index, "dtype"_a = "object");
}

}  // namespace

py::object get_bonds_sector(py::object order_book_ids) { return bond_sectors(order_book_ids, py::none()); }

py::object sectors_filled(py::object order_book_ids, py::str missing) { return bond_sectors(order_book_ids, missing); }

void remember_own_sectors(py::handle function) { own_sectors_function = function.inc_ref().ptr(); }

bool is_own_sectors(py::handle function) {
    return own_sectors_function != nullptr && function.ptr() == own_sectors_function;
}

// The per-label tables of one grouping, from the kernel's dense arrays (labels x dates).
struct LabelFrames {
    bind::F64Array weight, spread, duration;
    std::vector<std::uint8_t> used;
    LabelFrames(std::size_t dates, std::size_t labels)
        : weight(bind::new_matrix(labels, dates)),
          spread(bind::new_matrix(labels, dates)),
          duration(bind::new_matrix(labels, dates)),
          used(labels, 0) {}
    core::LabelTables tables() {
        return {bind::view_mut(weight), bind::view_mut(spread), bind::view_mut(duration), {used.data(), used.size()}};
    }
    // (modified duration, weight, spread return) frames over the labels that occur, in label order.
    std::vector<py::object> frames(py::handle dates, py::handle labels) const {
        py::list used_codes;
        for (std::size_t k = 0; k < used.size(); ++k)
            if (used[k]) used_codes.append(k);
        py::object np = bind::numpy();
        py::object used_labels = labels.attr("take"_name)(used_codes);
        py::object keep = np.attr("asarray"_name)(used_codes, "dtype"_a = "int64").attr("take"_name)(used_labels.attr("argsort"_name)());
        py::object columns = labels.attr("take"_name)(keep);
        std::vector<py::object> out;
        for (const bind::F64Array* a : {&duration, &weight, &spread}) {
            const bind::F64Array table(np.attr("take"_name)(*a, keep, "axis"_a = 0));
            out.push_back(frame_of_block(table, dates, columns));
        }
        return out;
    }
};

// Implied ratings of the panel as codes on its dates x bonds layout ("other" where there is
// none), and the labels of the codes.
struct RatingGrid {
    bind::I64Array codes;
    py::object labels;  // a pandas Index
};

RatingGrid rating_grid(py::handle panel, const PanelLayout& layout) {
    bind::CodesInOrder factorized = bind::codes_in_order(panel[py::str("implied_credit_rate")]);
    bind::I64Array codes = factorized.codes;
    py::list labels = factorized.labels;
    py::str other("other");
    std::int64_t other_code = -1;
    for (std::size_t k = 0; k < py::len(labels) && other_code < 0; ++k)
        if (bind::equals(labels[k], other)) other_code = static_cast<std::int64_t>(k);
    if (other_code < 0) {
        other_code = static_cast<std::int64_t>(py::len(labels));
        labels.append(other);
    }
    layout.require_unique();
    const std::size_t n_dates = layout.n_dates(), n_bonds = layout.n_bonds();
    bind::I64Array grid(static_cast<py::ssize_t>(n_dates * n_bonds));
    auto g = bind::view_mut(grid);
    auto c = bind::view(codes);
    auto d = layout.date_codes(), b = layout.bond_codes();
    bind::without_gil([&] { core::code_grid(d, b, n_dates, c, other_code, g); });
    return {grid, bind::object_index(labels)};
}

// The text of a date in the messages: "2024-03-05", or "NaT".
std::string date_text(py::handle date) {
    if (bind::is_missing_scalar(date)) return "NaT";
    return bind::date_text(date);
}

// The weights of each row earn on the next row's date, and the row of the bond trading day
// after the last date goes after every other: a weight table whose dates are missing or not
// in ascending order is refused before anything is fetched or changed. An index that does
// not read as dates is left to the data client.
void require_dates_in_order(py::handle index) {
    py::object dates = py::reinterpret_borrow<py::object>(index);
    if (!py::isinstance(dates, bind::pandas().attr("DatetimeIndex"_name))) {
        try {
            dates = bind::pandas().attr("DatetimeIndex"_name)(bind::pandas().attr("to_datetime"_name)(index));
        } catch (py::error_already_set&) {
            return;
        }
    }
    if (truth(dates.attr("is_monotonic_increasing"_name))) return;
    const bind::I64Array values = *bind::instant_numbers(dates);
    const auto v = bind::view(values);
    const std::size_t bad = bind::without_gil([&] { return core::dates::ascending_run(v); });
    if (bad >= v.size()) return;
    py::object here = dates[py::int_(bad)];
    if (core::dates::is_missing(v[bad]))
        bind::raise_error("InvalidInput", "portfolio_weight 第 " + std::to_string(bad + 1) + " 行的日期缺失");
    // The rows as the caller's table numbers them, so that a row an earlier call appended (the
    // table grows by one row per call) is found as readily as one the caller wrote.
    bind::raise_error("InvalidInput", "portfolio_weight 的日期须按升序排列: 第 " + std::to_string(bad) + " 行 " +
                                            date_text(dates[py::int_(bad - 1)]) + " 之后是第 " +
                                            std::to_string(bad + 1) + " 行 " + date_text(here));
}

// Codes of a column of labels over its distinct labels in ascending order (-1: missing), as
// bind::group_codes (pandas.factorize with sort) gives them; worked out here for a handful
// of texts (bind::codes_in_order, then the labels sorted as Python orders texts), any other
// column goes to bind::group_codes.
bind::Groups sorted_label_codes(py::handle column) {
    bind::CodesInOrder found = bind::codes_in_order(column);
    const std::size_t n = py::len(found.labels);
    std::vector<PyObject*> labels(n);
    for (std::size_t k = 0; k < n; ++k) {
        labels[k] = found.labels[k].ptr();
        if (!PyUnicode_CheckExact(labels[k])) return bind::group_codes(column);
    }
    std::vector<std::int64_t> order(n);
    std::iota(order.begin(), order.end(), std::int64_t{0});
    std::sort(order.begin(), order.end(),
              [&](std::int64_t a, std::int64_t b) { return PyUnicode_Compare(labels[a], labels[b]) < 0; });
    std::vector<std::int64_t> rank(n);
    py::list sorted;
    for (std::size_t k = 0; k < n; ++k) {
        rank[static_cast<std::size_t>(order[k])] = static_cast<std::int64_t>(k);
        sorted.append(py::handle(labels[static_cast<std::size_t>(order[k])]));
    }
    for (auto& c : bind::view_mut(found.codes))
        if (c >= 0) c = rank[static_cast<std::size_t>(c)];
    return {found.codes, bind::object_index(sorted)};
}

py::tuple calc_portfolio_attribution_terms(py::object portfolio_weight) {
    py::object index = portfolio_weight.attr("index"_name);
    // A table of dates by bond ids: a long table of (date, id) rows is refused by its levels.
    if (py::isinstance(index, bind::pandas().attr("MultiIndex"_name)))
        throw py::value_error("Argument 'portfolio_weight' must be a table of dates (rows) by bond ids (columns), got "
                              "rows on the levels " + py::repr(py::tuple(index.attr("names"_name))).cast<std::string>());
    bind::require_rows(index, "portfolio_weight", PyExc_IndexError);  // no first date
    bind::refuse_percent_weight_rows(portfolio_weight, "portfolio_weight");
    require_dates_in_order(index);
    py::object start_date = index[py::int_(0)], end_date = index[py::int_(-1)];
    py::object shifted_end_date = bind::timestamp(global("tivorac").attr("bond"_name).attr("get_next_trading_date"_name)(end_date));

    py::tuple prepared = bind::unpack(
        global("chinabond_data_preprocessing")(py::list(portfolio_weight.attr("columns"_name)), start_date, shifted_end_date), 3);
    py::object chinabond_data = prepared[0];
    // The module's own term function keeps the panel layout it works out for the breakdown below.
    std::optional<PanelLayout> kept_layout;
    py::object terms_function = global("calc_attribution_terms");
    py::object terms = is_own_terms(terms_function)
                           ? py::object(attribution_terms(chinabond_data, prepared[1], prepared[2], kept_layout))
                           : terms_function(chinabond_data, prepared[1], prepared[2]);

    // The weights of each close earn on the next row's date; those of the last close on the
    // bond trading day after it. A row the table holds already is never written over.
    if (truth(index.attr("__contains__"_name)(shifted_end_date)))
        throw py::value_error("tivorac.bond.get_next_trading_date answered " + date_text(shifted_end_date) +
                              " for " + date_text(end_date) + ", a date portfolio_weight holds already");
    bind::append_missing_row(portfolio_weight, shifted_end_date);
    // The weights earning on each date after the first: the table's rows but the last, on the
    // dates but the first (the table shifted down by a row, without its first row).
    py::object dates = tail(portfolio_weight.attr("index"_name), 1);
    // Rows labelled by date texts (read as dates when their order was checked) earn on those
    // dates; the caller's table keeps its own labels.
    if (!py::isinstance(dates, bind::pandas_classes().dates))
        dates = bind::pandas().attr("DatetimeIndex"_name)(dates, "name"_a = dates.attr("name"_name));
    py::object bonds = portfolio_weight.attr("columns"_name);
    Table weights = of_frame(portfolio_weight);
    weights.view.rows = weights.view.rows == 0 ? 0 : weights.view.rows - 1;
    weights.index = dates;

    py::object frame_index = py::none();
    py::list names, rows_of;
    std::vector<bind::F64Array> sums_of;
    // The term tables normally share their axes: the grid and the weights' and terms'
    // positions on it are worked out once.
    std::optional<Grid> grid;
    std::optional<Seen> held, term_on_grid;
    py::object term_rows, term_cols;
    for (py::handle item : terms) {
        py::object term = terms[item];
        const Table t = of_frame(term);
        const bool same_axes =
            grid && truth(t.index.attr("equals"_name)(term_rows)) && truth(t.columns.attr("equals"_name)(term_cols));
        if (!same_axes) {
            grid = joined(weights, t);
            held = see(weights, grid->rows, grid->cols, grid->n_cols());
            term_on_grid = see(t, grid->rows, grid->cols, grid->n_cols());
            term_rows = t.index;
            term_cols = t.columns;
        }
        const Seen r{&t, term_on_grid->rows, term_on_grid->cols};
        bind::F64Array sums = bind::new_vector(grid->n_rows());
        auto o = bind::view_mut(sums);
        const core::GridSource ws = held->source(), rs = r.source();
        bind::without_gil([&] { core::weighted_sums(ws, rs, o); });
        if (frame_index.is_none()) frame_index = grid->rows;
        names.append(item);
        rows_of.append(grid->rows);
        sums_of.push_back(sums);
    }
    // Terms on one grid make one block; else a column per term, on the first term's dates.
    bool one_grid = !sums_of.empty();
    for (py::handle rows : rows_of) one_grid = one_grid && rows.is(frame_index);
    py::object portfolio_attribution_terms;
    if (one_grid) {
        const std::size_t n = py::len(frame_index);
        bind::F64Array block = bind::new_matrix(sums_of.size(), n);
        for (std::size_t k = 0; k < sums_of.size(); ++k)
            std::copy(sums_of[k].data(), sums_of[k].data() + n, block.mutable_data() + k * n);
        py::object columns = all_texts(names) ? bind::object_index(names) : bind::pandas().attr("Index"_name)(names);
        portfolio_attribution_terms = frame_of_block(block, frame_index, columns);
    } else {
        py::dict columns;
        for (std::size_t k = 0; k < sums_of.size(); ++k) {
            py::object column = bind::make_series(sums_of[k], rows_of[k]);
            columns[names[k]] = frame_index.is(rows_of[k]) ? column : column.attr("reindex"_name)(frame_index);
        }
        portfolio_attribution_terms = bind::pandas().attr("DataFrame"_name)(columns, "index"_a = frame_index);
    }

    if (!kept_layout) kept_layout.emplace(panel_layout(chinabond_data));
    const PanelLayout& layout = *kept_layout;
    const Table duration = layout.lay_out(bind::column_values(chinabond_data, "previous_modified_duration"));
    const Table spread = of_frame(terms[py::str("spread_return")]);
    RatingGrid ratings = rating_grid(chinabond_data, layout);

    py::object bond_ids = level_in_order(chinabond_data.attr("index"_name), 0);
    py::object sectors_function = global("get_bonds_sector");
    py::object level_1_sector = is_own_sectors(sectors_function)
                                    ? sectors_filled(py::list(bond_ids), py::str("其他"))
                                    : sectors_function(py::list(bond_ids)).attr("fillna"_name)("其他");

    // Earning dates: each must have ratings, spread returns and durations.
    bind::I64Array rating_rows = bind::positions(layout.dates.uniques, dates);
    bind::I64Array spread_rows = bind::positions(spread.index, dates);
    for (std::size_t d = 0; d < py::len(dates); ++d)
        if (rating_rows.data()[d] < 0 || spread_rows.data()[d] < 0) bind::raise_error(PyExc_KeyError, dates[py::int_(d)]);

    bind::Groups sector_groups = sorted_label_codes(level_1_sector);
    bind::I64Array sector_of_bond(static_cast<py::ssize_t>(py::len(bonds)));
    {
        bind::I64Array at = bind::positions(level_1_sector.attr("index"_name), bonds);
        for (std::size_t b = 0; b < py::len(bonds); ++b) {
            const std::int64_t p = at.data()[b];
            sector_of_bond.mutable_data()[b] = p < 0 ? -1 : sector_groups.codes.data()[p];
        }
    }
    bind::I64Array rating_cols = bind::positions(layout.bonds.uniques, bonds);

    const std::size_t n_dates = py::len(dates), n_bonds = py::len(bonds);
    Seen w = see(weights, dates, bonds, n_bonds), s = see(spread, dates, bonds, n_bonds),
         dur = see(duration, dates, bonds, n_bonds);
    core::CodeGrid rating_grid{bind::view(ratings.codes), py::len(layout.dates.uniques), bind::view(rating_rows),
                               bind::view(rating_cols)};
    LabelFrames by_rating(n_dates, py::len(ratings.labels)), by_sector(n_dates, py::len(sector_groups.uniques));
    core::LabelInput input{n_dates,
                           n_bonds,
                           w.source(),
                           s.source(),
                           dur.source(),
                           rating_grid,
                           bind::view(sector_of_bond),
                           py::len(ratings.labels),
                           py::len(sector_groups.uniques)};
    core::LabelTables rt = by_rating.tables(), st = by_sector.tables();
    bind::without_gil([&] { core::label_sums(input, rt, st); });

    std::vector<py::object> rating_frames = by_rating.frames(dates, ratings.labels);
    std::vector<py::object> sector_frames = by_sector.frames(dates, sector_groups.uniques);
    py::dict sectorsplit_dict;
    sectorsplit_dict["implied_rate_modified_duration"] = rating_frames[0];
    sectorsplit_dict["implied_rate_weight"] = rating_frames[1];
    sectorsplit_dict["implied_rate_spread_return"] = rating_frames[2];
    sectorsplit_dict["sector_modified_duration"] = sector_frames[0];
    sectorsplit_dict["sector_weight"] = sector_frames[1];
    sectorsplit_dict["sector_spread_return"] = sector_frames[2];
    return py::make_tuple(portfolio_attribution_terms, sectorsplit_dict);
}

}  // namespace yieldpath_module
