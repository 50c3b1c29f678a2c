// The day documents of the bond index terms: written from frames, read back into frames.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {
namespace multiperiod {

// ---------------------------------------------------------------- day documents

// Appends each row of `frame` as a record (index levels first, then the columns) to the list
// `field` of its day's document in `days` (a dict from day to document, in first-met order).
// Rows are grouped by their day's code, so each row costs one record and one append.
void add_records(py::dict& days, py::handle frame, const char* param, const char* field) {
    bind::require_frame(frame, param);
    py::object pd = bind::pandas();
    py::object index = frame.attr("index"_name);
    const bool multi = py::isinstance(index, pd.attr("MultiIndex"_name));
    const std::size_t n_levels = multi ? py::len(index.attr("names"_name)) : 1;
    std::vector<py::object> level_names;
    std::vector<py::list> level_values;
    std::int64_t date_level = -1;
    std::vector<bind::I64Array> level_codes(n_levels);  // per date-time level, per row: its label's code
    std::vector<std::size_t> level_sizes(n_levels, 0);
    std::vector<char> timed(n_levels, 0);
    for (std::size_t l = 0; l < n_levels; ++l) {
        py::object name = index.attr("names"_name)[py::int_(l)];
        if (name.is_none()) name = py::str(multi ? "level_" + std::to_string(l) : std::string("index"));
        // A level's labels are made once each and shared by the rows that carry them, through
        // the MultiIndex's own codes (a plain index is factorized).
        py::object labels, codes;
        if (multi) {
            labels = index.attr("levels"_name)[py::int_(l)];
            codes = index.attr("codes"_name)[py::int_(l)];
        }
        const bool is_time = (multi ? labels : index).attr("dtype"_name).attr("kind"_name).cast<std::string>() == "M";
        py::list made;
        if (is_time) {
            if (!multi) {
                py::tuple distinct = pd.attr("factorize"_name)(index, "sort"_a = false);
                codes = distinct[0];
                labels = distinct[1];
            }
            made = py::list(labels.attr("to_pydatetime"_name)());
            level_sizes[l] = static_cast<std::size_t>(py::len(made));
            made.append(pd.attr("NaT"_name));  // code -1
        }
        const bool coded = static_cast<bool>(codes);  // a plain index that is not of date-times has none
        bind::I64Array row_codes = coded ? bind::I64Array(codes) : bind::I64Array(0);
        bool missing = false;
        if (coded)
            for (std::int64_t c : bind::view(row_codes)) missing = missing || c < 0;
        if (!is_time && multi && !missing) made = py::list(labels.attr("tolist"_name)());
        py::list values;
        if (is_time || (multi && !missing)) {
            const std::span<const std::int64_t> row_code = bind::view(row_codes);
            const std::size_t last = static_cast<std::size_t>(py::len(made)) - 1;
            values = py::list(static_cast<py::ssize_t>(row_code.size()));
            for (std::size_t r = 0; r < row_code.size(); ++r) {
                PyObject* label = PyList_GET_ITEM(made.ptr(), row_code[r] < 0 ? last : static_cast<std::size_t>(row_code[r]));
                Py_INCREF(label);
                PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(r), label);
            }
        } else {
            // A missing label reads as the level's own missing value, as tolist gives it.
            values = py::list((multi ? index.attr("get_level_values"_name)(py::int_(l)) : index).attr("tolist"_name)());
        }
        if (is_time) level_codes[l] = row_codes, timed[l] = 1;
        if (bind::equals(name, py::str("date"))) date_level = static_cast<std::int64_t>(l);
        level_names.push_back(name);
        level_values.push_back(values);
    }
    if (date_level < 0) throw py::key_error("date");
    const py::list& dates = level_values[static_cast<std::size_t>(date_level)];
    std::vector<py::object> columns;
    for (py::handle c : frame.attr("columns"_name)) columns.push_back(py::reinterpret_borrow<py::object>(c));
    bind::F64Strided values = bind::frame_values(frame);
    core::TableView table = bind::table_view(values);
    if (static_cast<std::size_t>(py::len(dates)) != table.rows || columns.size() != table.cols)
        throw py::value_error(std::string(param) + ": the values do not match the index and columns");

    // The day of each row, as a code into the day labels (-1: no day): the date-time level's
    // codes, or a factorization of any other date level.
    bind::I64Array codes = level_codes[static_cast<std::size_t>(date_level)];
    std::size_t n_days = level_sizes[static_cast<std::size_t>(date_level)];
    if (!timed[static_cast<std::size_t>(date_level)]) {
        py::tuple factorized = pd.attr("factorize"_name)(index.attr("get_level_values"_name)(py::int_(date_level)), "sort"_a = false);
        codes = bind::I64Array(factorized[0]);
        n_days = static_cast<std::size_t>(py::len(factorized[1]));
    }
    std::vector<py::list> lists(n_days);
    std::vector<char> made(lists.size(), 0);
    py::str key(field);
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
        if (offset == 0) {
            const std::size_t rows = std::min(kBlock, table.rows - r);
            for (std::size_t c = 0; c < table.cols; ++c)
                for (std::size_t i = 0; i < rows; ++i) buffer[i * table.cols + c] = table.at(r + i, c);
        }
        const double* row = buffer.data() + offset * table.cols;
        const std::int64_t code = codes.data()[r];
        if (code < 0) throw py::value_error(std::string(param) + ": a row without date cannot be stored");
        if (!made[static_cast<std::size_t>(code)]) {
            py::object day = dates[r];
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
    py::dict days;
    add_records(days, return_terms, "return_terms", "attributions");
    add_records(days, sector_weights, "sector_weights", "sector_weights");
    add_records(days, sector_spread_returns, "sector_spread_returns", "sector_spread_returns");
    if (py::len(days) == 0) return py::none();  // nothing to write: an empty bulk is refused
    for (auto item : days) {
        py::dict document = py::reinterpret_borrow<py::dict>(item.second);
        document["order_book_id"] = benchmark;
        document["date"] = item.first;
    }
    py::object replace_one = py::module_::import("pymongo").attr("ReplaceOne"_name);
    py::list bulks;
    for (auto item : days) {
        py::dict filter;
        filter["order_book_id"] = benchmark;
        filter["date"] = item.first;
        bulks.append(replace_one(filter, item.second, "upsert"_a = true));
    }
    collection.attr("bulk_write"_name)(bulks);
    return py::none();
}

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
    const py::list& days;
    py::list records = py::list();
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
    std::vector<std::int64_t> index_of_slot;   // slot -> index field number, or -1 for a value column
    bind::ColumnBuffer values(n);              // per value column, one value per record
    std::vector<std::int64_t> value_of_slot;   // slot -> value column number
    std::vector<std::vector<PyObject*>> index_values(index_fields.size(), std::vector<PyObject*>(n, Py_None));
    std::vector<PyObject*> layout;             // field names of the previous record, in its order
    std::vector<std::int64_t> layout_slots;

    auto slot_of = [&](PyObject* key) -> std::int64_t {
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
            if (j < layout.size() && (key == layout[j] || PyObject_RichCompareBool(key, layout[j], Py_EQ) == 1)) {
                slot = layout_slots[j];
            } else {
                if (PyErr_Occurred()) throw py::error_already_set();
                slot = slot_of(key);
                layout.resize(j);
                layout_slots.resize(j);
                layout.push_back(names[static_cast<std::size_t>(slot)].ptr());
                layout_slots.push_back(slot);
            }
            ++j;
            const std::int64_t field = index_of_slot[static_cast<std::size_t>(slot)];
            if (field >= 0) {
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
        if (!column_of.contains(index_fields[i])) {
            std::string listed;
            for (const char* f : index_fields) listed += std::string(listed.empty() ? "" : ", ") + "'" + f + "'";
            throw py::key_error("None of [" + listed + "] are in the columns");
        }
    }
    for (std::size_t i = 0; i < index_fields.size(); ++i) {
        if (std::string(index_fields[i]) != "date") continue;
        for (std::size_t k = 0; k < n; ++k) {
            PyObject* dated = index_values[i][k];
            PyObject* day = PyList_GET_ITEM(read.days.ptr(), static_cast<Py_ssize_t>(read.doc[k]));
            const int same = dated == day ? 1 : PyObject_RichCompareBool(dated, day, Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same == 0)
                bind::raise_bad_day(store, day, std::string("a record of '") + read.field + "' dated " + bind::day_text(dated));
        }
    }

    py::list column_labels;
    for (std::size_t slot = 0; slot < names.size(); ++slot)
        if (index_of_slot[slot] < 0) column_labels.append(names[slot]);

    auto as_index = [&](std::size_t i) {
        const std::vector<PyObject*>& objects = index_values[i];
        if (std::string(index_fields[i]) != "date") {
            py::list list(n);
            for (std::size_t k = 0; k < n; ++k) {
                Py_INCREF(objects[k]);
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), objects[k]);
            }
            return pd.attr("Index"_name)(list, "dtype"_a = "object");
        }
        // Each distinct date-time converted once: codes into the distinct values, then taken.
        py::dict code_of;
        py::list distinct;
        bind::I64Array codes(static_cast<py::ssize_t>(n));
        std::int64_t* code = codes.mutable_data();
        for (std::size_t k = 0; k < n; ++k) {
            if (k > 0 && (objects[k] == objects[k - 1] || PyObject_RichCompareBool(objects[k], objects[k - 1], Py_EQ) == 1)) {
                code[k] = code[k - 1];
                continue;
            }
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
        return pd.attr("DatetimeIndex"_name)(pd.attr("to_datetime"_name)(distinct)).attr("take"_name)(codes);
    };
    py::object index;
    if (index_fields.size() == 1) {
        index = as_index(0);
        index.attr("name"_name) = py::str(index_fields[0]);
    } else {
        py::list arrays, level_names;
        for (std::size_t i = 0; i < index_fields.size(); ++i) {
            arrays.append(as_index(i));
            level_names.append(py::str(index_fields[i]));
        }
        index = pd.attr("MultiIndex"_name).attr("from_arrays"_name)(arrays, "names"_a = level_names);
        if (!truth(index.attr("is_unique"_name))) {
            py::tuple twice = index[index.attr("duplicated"_name)()][py::int_(0)];
            bind::raise_bad_day(store, twice[py::int_(index_fields.size() - 1)],
                                "two records of the bond " + py::repr(twice[py::int_(0)]).cast<std::string>() + " in '" +
                                    read.field + "'");
        }
    }
    return values.frame(index, pd.attr("Index"_name)(column_labels, "dtype"_a = "object"));
}

// The midnights from `start_date` to `end_date`, both included, as standard date-times: the
// days a range asks for (a document stamped at another time of day belongs to none of them).
py::list midnights_between(py::handle start_date, py::handle end_date) {
    py::object start = bind::timestamp(start_date), end = bind::timestamp(end_date);
    py::object days = bind::pandas().attr("date_range"_name)(start.attr("ceil"_name)("D"), end.attr("floor"_name)("D"), "freq"_a = "D");
    return py::list(days.attr("to_pydatetime"_name)());
}

// Appends the records of a day's document to `into`; `one_record` lists hold at most one.
void gather_records(const bind::DayStore& store, py::handle document, py::handle day, DayRecords& into, bool one_record) {
    const std::size_t before = static_cast<std::size_t>(py::len(into.records));
    into.records.attr("extend"_name)(bind::get_item(document, bind::interned(into.field)));
    const std::size_t after = static_cast<std::size_t>(py::len(into.records));
    if (one_record && after - before > 1)
        bind::raise_bad_day(store, day, std::string("more than one record of '") + into.field + "'");
    into.doc.resize(after, static_cast<std::size_t>(py::len(into.days)) - 1);
}

// The three frames of the stored days from start_date to end_date (their midnights), or None
// when no document is stored there and `none_if_empty` is set.
py::object read_index_days(py::handle collection, py::handle benchmark, py::handle start_date, py::handle end_date,
                           bool none_if_empty) {
    const bind::DayStore store{bind::collection_name(collection), py::reinterpret_borrow<py::object>(benchmark)};
    py::dict in_days, filter, projection;
    in_days["$in"] = midnights_between(start_date, end_date);
    filter["order_book_id"] = benchmark;
    filter["date"] = in_days;
    projection["_id"] = 0;
    py::list days;
    DayRecords terms{"attributions", days}, weights{"sector_weights", days}, spreads{"sector_spread_returns", days};
    bind::DaysMet met(store);
    for (py::handle document : collection.attr("find"_name)(filter, projection)) {
        py::object day = bind::get_item(document, bind::interned("date"));
        met.add(day);
        days.append(day);
        gather_records(store, document, day, terms, false);
        gather_records(store, document, day, weights, true);
        gather_records(store, document, day, spreads, true);
    }
    if (py::len(days) == 0 && none_if_empty) return py::none();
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

}  // namespace multiperiod
}  // namespace attribution_module
