// corvane.analysis.stock_factor.benchstore: the factor exposures, industry weights and
// industry returns of a benchmark index, for the two versions of the stock risk model,
// served from a document store (one document per index and day) in front of the
// computation.
//
// Documents are built from the computed frames' arrays, and the frames are rebuilt from the
// stored documents through name-to-column maps and one native fill (core/pivot).
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/daycache.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/bind/records.hpp"
#include "corvane/core/benchmark.hpp"
#include "corvane/core/exposure.hpp"
#include "corvane/core/pivot.hpp"

namespace benchstore_module {

using bind::global;
using bind::truth;

constexpr const char* kPlaceholderStock = "000001.XSHE";

// ---------------------------------------------------------------- index factor data

constexpr const char* kImplDoc =
    "Daily factor exposures, industry weights and industry returns of the benchmark index\n"
    "`order_book_id` on `dates`: the index's stock constituents at the close of the trading day\n"
    "before each day, paired with the day's returns, through factor_equity_daily_attribution.\n"
    "An index without stocks (a bond index) is replaced by a zero-weight placeholder stock.\n"
    "The country factor \"comovement\" is rounded to one decimal (ties to even); with debug\n"
    "checks on, its unrounded values must all be 1.0.";

// A holding of weight 0.0 and return 0.0 in the placeholder stock on each of `dates`.
py::tuple placeholder_holding(py::handle dates) {
    py::object pd = bind::pandas();
    py::list pairs;
    for (py::handle day : dates) pairs.append(py::make_tuple(day, kPlaceholderStock));
    py::list names;
    names.append("date");
    names.append("order_book_id");
    py::object index = pd.attr("MultiIndex"_name).attr("from_tuples"_name)(pairs, "names"_a = names);
    bind::F64Array zeros = bind::new_vector(py::len(pairs));
    std::fill(zeros.mutable_data(), zeros.mutable_data() + zeros.size(), 0.0);
    py::object weights = bind::make_series(zeros, index);
    return py::make_tuple(weights, weights.attr("copy"_name)());
}

py::object index_factor_and_rtn(py::object order_book_id, py::object dates, py::object model) {
    py::object weight_dates = global("shift1_by_trading_date")(dates, "right"_a = false);
    py::object weights = global("get_benchmark_weights")(global("BenchmarkType").attr("INDEX"_name), order_book_id, weight_dates);
    py::object holdings = global("prepare_virtual_holding")(weights);
    py::object weight_col = holdings[py::str("weight")], return_col = holdings[py::str("return")];

    py::object stock_weights, stock_returns;
    try {
        py::object stock = global("AssetType").attr("STOCK"_name);
        stock_weights = weight_col.attr("xs"_name)(stock, "level"_a = 2);
        stock_returns = return_col.attr("xs"_name)(stock, "level"_a = 2);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        py::tuple holding = placeholder_holding(dates);
        stock_weights = holding[0];
        stock_returns = holding[1];
    }

    py::object result =
        global("factor_equity_daily_attribution")(stock_weights, stock_returns, "dates"_a = dates, "model"_a = model);
    py::object b_tiltmap = result[py::str("exposure")];
    if (truth(global("is_debug_on")())) global("assert_every_element_equal")(b_tiltmap[py::str("comovement")], 1.0);

    bind::F64Array country = bind::F64Array(
        bind::numpy().attr("array"_name)(bind::float_values(b_tiltmap[py::str("comovement")]), "dtype"_a = "float64", "copy"_a = true));
    bind::without_gil([&] { core::round_half_even(bind::view_mut(country), 1); });
    bind::set_column(b_tiltmap, py::str("comovement"), country);
    return py::make_tuple(b_tiltmap, result[py::str("industry_exposure")], result[py::str("industry_returns")]);
}

// ---------------------------------------------------------------- stores

py::dict read_projection() {
    py::dict projection;
    projection["_id"] = 0;
    projection["date"] = 1;
    projection["returns"] = 1;
    projection["factors"] = 1;
    projection["industry"] = 1;
    return projection;
}

py::object construct_store() {
    return global("BenchmarkDateSeriesCache")(global("MongoCollections").attr("BENCHMARK_FACTOR"_name), read_projection());
}

py::object construct_store_v2() {
    return global("BenchmarkDateSeriesCache")(global("MongoCollections").attr("BENCHMARK_FACTOR_V2"_name), read_projection());
}

// ---------------------------------------------------------------- documents

// The frame's row labels as plain date-times without time zone.
py::list plain_days(py::handle frame) {
    py::object index = bind::pandas().attr("DatetimeIndex"_name)(frame.attr("index"_name));
    if (!index.attr("tz"_name).is_none()) index = index.attr("tz_convert"_name)(py::none());
    return py::list(index.attr("to_pydatetime"_name)());
}

// For each row of `frame`, the list of {name_key: column, "value": cell}, one per column.
std::vector<py::list> row_elements(py::handle frame, const char* name_key) {
    bind::F64Strided values = bind::frame_values(frame);
    const core::TableView table = bind::table_view(values);
    const py::list columns(frame.attr("columns"_name));
    const py::str name = bind::interned(name_key), value = bind::interned("value");
    const bind::RecordLayout layout({name, value});
    bind::CollectorPause pause;
    std::vector<py::list> rows;
    rows.reserve(table.rows);
    for (std::size_t r = 0; r < table.rows; ++r) {
        py::list elements(table.cols);
        for (std::size_t c = 0; c < table.cols; ++c) {
            py::object element = layout.make();
            bind::set_value(element.ptr(), name.ptr(), PyList_GET_ITEM(columns.ptr(), c));
            bind::set_number(element.ptr(), value.ptr(), table.at(r, c));
            PyList_SET_ITEM(elements.ptr(), static_cast<Py_ssize_t>(c), element.release().ptr());
        }
        rows.push_back(std::move(elements));
    }
    return rows;
}

// One document per day: the weights' rows make them, the returns' and exposures' rows fill
// them (a day without an industry weight row is a KeyError), ascending by day.
py::list build_documents(py::handle order_book_id, py::handle b_tiltmap, py::handle b_industry_weight,
                         py::handle b_industry_returns) {
    py::dict by_day;
    {
        py::list days = plain_days(b_industry_weight);
        std::vector<py::list> rows = row_elements(b_industry_weight, "factor");
        for (std::size_t r = 0; r < rows.size(); ++r) {
            py::dict doc;
            doc["date"] = days[r];
            doc["order_book_id"] = order_book_id;
            doc["industry"] = rows[r];
            by_day[days[r]] = doc;
        }
    }
    auto fill = [&](py::handle frame, const char* name_key, const char* field) {
        py::list days = plain_days(frame);
        std::vector<py::list> rows = row_elements(frame, name_key);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            py::dict doc = by_day.attr("__getitem__"_name)(days[r]);
            doc[field] = rows[r];
        }
    };
    fill(b_industry_returns, "industry", "returns");
    fill(b_tiltmap, "factor", "factors");

    py::list docs;
    for (py::handle day : py::module_::import("builtins").attr("sorted"_name)(by_day)) docs.append(by_day[day]);
    return docs;
}

// ---------------------------------------------------------------- read-back

// The elements of one array field of the documents, as long cells.
struct LongTable {
    LongTable(const char* field_, const char* name_key_)
        : field(bind::interned(field_)), name_key(bind::interned(name_key_)), key_text(name_key_) {}
    py::str field;         // the document's array
    py::str name_key;      // the element's name key
    const char* key_text;  // the same, for messages and the column axis
    std::vector<std::int64_t> doc;
    std::vector<std::int64_t> name;
    std::vector<double> value;
    py::dict codes;                  // name -> its number (a dict of texts hashes them once)
    std::vector<std::string> names;  // by number, as UTF-8
    // The names of the previous document's elements and their numbers, by position: days
    // stored by one computation list the same names in the same order, so a name usually
    // matches the one at its position and needs no hashing.
    std::vector<py::object> last_names;
    std::vector<std::int64_t> last_codes;
};

std::int64_t name_code(LongTable& t, PyObject* name) {
    if (PyObject* known = PyDict_GetItemWithError(t.codes.ptr(), name)) return PyLong_AsLongLong(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    const auto code = static_cast<std::int64_t>(t.names.size());
    t.codes[py::handle(name)] = py::int_(code);
    t.names.push_back(py::handle(name).cast<std::string>());
    return code;
}

struct ElementKeys {
    py::str value = bind::interned("value"), date = bind::interned("date");
};

void collect(LongTable& t, const ElementKeys& keys, const bind::DayStore& store, py::handle doc, std::int64_t doc_number,
             py::handle day) {
    std::size_t position = 0;
    for (py::handle element : bind::get_item(doc, t.field)) {
        // The documents read are stamped with their day in place, as the host expects.
        const int stamped = PyDict_CheckExact(element.ptr()) ? PyDict_SetItem(element.ptr(), keys.date.ptr(), day.ptr())
                                                             : PyObject_SetItem(element.ptr(), keys.date.ptr(), day.ptr());
        if (stamped != 0) throw py::error_already_set();
        // Elements are stored as {name key: name, "value": value}: read as the first two
        // entries when they are those, else looked up.
        PyObject *name_ptr = nullptr, *value_ptr = nullptr;
        if (PyDict_CheckExact(element.ptr())) {
            PyObject *k0, *k1;
            Py_ssize_t pos = 0;
            if (PyDict_Next(element.ptr(), &pos, &k0, &name_ptr) && PyDict_Next(element.ptr(), &pos, &k1, &value_ptr) &&
                !(PyUnicode_CheckExact(k0) && bind::same_text(k0, t.name_key.ptr()) && PyUnicode_CheckExact(k1) &&
                  bind::same_text(k1, keys.value.ptr())))
                name_ptr = value_ptr = nullptr;
            if (value_ptr == nullptr) name_ptr = nullptr;
        }
        py::object name = name_ptr ? py::reinterpret_borrow<py::object>(name_ptr) : bind::get_item(element, t.name_key);
        if (!PyUnicode_Check(name.ptr()))
            throw py::type_error(std::string("stored ") + t.key_text + " names must be texts, got " + Py_TYPE(name.ptr())->tp_name);
        std::int64_t code;
        if (position < t.last_names.size() && bind::same_text(name.ptr(), t.last_names[position].ptr())) {
            code = t.last_codes[position];
        } else {
            code = name_code(t, name.ptr());
            t.last_names.resize(position);
            t.last_codes.resize(position);
            t.last_names.push_back(name);
            t.last_codes.push_back(code);
        }
        ++position;
        t.doc.push_back(doc_number);
        t.name.push_back(code);
        py::object value = value_ptr ? py::reinterpret_borrow<py::object>(value_ptr) : bind::get_item(element, keys.value);
        double cell;
        if (!bind::stored_cell(value.ptr(), cell))
            bind::raise_not_a_number(store, day,
                                     "'" + py::str(t.field).cast<std::string>() + "' (" + t.key_text + " " +
                                         py::repr(name).cast<std::string>() + ")",
                                     value);
        t.value.push_back(cell);
    }
}

// The long cells as a frame: rows the documents' days that hold a cell, ascending, named
// "date"; columns the names in ascending character order, named after the name key; then
// forward filled down the rows or missing cells set to 0.0.
py::object pivot(LongTable& t, const bind::I64Array& doc_day, py::handle days, bool forward_fill) {
    // Names in character-code order (UTF-8 bytes compare as code points).
    std::vector<std::int64_t> by_name(t.names.size());
    std::iota(by_name.begin(), by_name.end(), 0);
    std::sort(by_name.begin(), by_name.end(), [&](std::int64_t a, std::int64_t b) { return t.names[a] < t.names[b]; });
    std::vector<std::int64_t> column_of(t.names.size());
    py::list columns;
    for (std::size_t j = 0; j < by_name.size(); ++j) {
        column_of[by_name[j]] = static_cast<std::int64_t>(j);
        columns.append(py::str(t.names[by_name[j]]));
    }
    // Only the days that hold a cell of this field become rows.
    const std::size_t n_days = py::len(days);
    std::vector<std::int64_t> row_of(n_days, -1);
    for (std::int64_t d : t.doc) row_of[static_cast<std::size_t>(doc_day.data()[d])] = 0;
    py::list used;
    std::int64_t n_rows = 0;
    for (std::size_t d = 0; d < n_days; ++d)
        if (row_of[d] == 0) row_of[d] = n_rows++, used.append(d);

    std::vector<std::int64_t> rows(t.doc.size()), cols(t.doc.size());
    for (std::size_t i = 0; i < t.doc.size(); ++i) {
        rows[i] = row_of[static_cast<std::size_t>(doc_day.data()[t.doc[i]])];
        cols[i] = column_of[static_cast<std::size_t>(t.name[i])];
    }
    bind::F64Array table = bind::new_matrix(static_cast<std::size_t>(n_rows), columns.size());
    const bool unique = bind::without_gil([&] {
        if (!core::pivot_cells(rows, cols, t.value, static_cast<std::size_t>(n_rows), columns.size(), bind::view_mut(table)))
            return false;
        if (forward_fill)
            core::forward_fill_columns(bind::view_mut(table), static_cast<std::size_t>(n_rows), columns.size());
        else
            core::fill_missing(bind::view_mut(table), 0.0);
        return true;
    });
    if (!unique) throw py::value_error("Index contains duplicate entries, cannot reshape");
    py::object pd = bind::pandas();
    py::object index = days.attr("take"_name)(used).attr("rename"_name)("date");
    return bind::make_frame(table, index, pd.attr("Index"_name)(columns, "dtype"_a = "object", "name"_a = t.key_text));
}

// (factor exposures, industry weights, industry returns) rebuilt from the stored documents,
// one per day (a day met twice is refused).
py::tuple stored_frames(py::handle records, const bind::DayStore& store) {
    LongTable weights{"industry", "factor"}, returns{"returns", "industry"}, factors{"factors", "factor"};
    const ElementKeys keys;
    bind::DaysMet met(store);
    py::list docs, doc_dates;
    for (py::handle doc : records) {
        py::object day = bind::get_item(doc, keys.date);
        met.add(day);
        const std::int64_t n = static_cast<std::int64_t>(py::len(docs));
        collect(weights, keys, store, doc, n, day);
        collect(returns, keys, store, doc, n, day);
        collect(factors, keys, store, doc, n, day);
        docs.append(doc);
        doc_dates.append(day);
    }
    bind::Groups days = bind::group_codes(bind::pandas().attr("DatetimeIndex"_name)(doc_dates));
    return py::make_tuple(pivot(factors, days.codes, days.uniques, true), pivot(weights, days.codes, days.uniques, true),
                          pivot(returns, days.codes, days.uniques, false));
}

// ---------------------------------------------------------------- cached entry

using bind::first;
using bind::last;

py::object cached_entry(const py::object& user_func, const py::object& model, py::object order_book_id,
                        py::object dates) {
    const bool v1 = bind::equals(model, global("StockFactorModel").attr("V1"_name));
    py::object store = v1 ? bind::open_day_store("tiltmap_and_return", "_construct_store")
                          : bind::open_day_store("tiltmap_and_return_v2", "_construct_store_v2");
    if (store.is_none()) return user_func(order_book_id, dates);
    py::object logger = global("logger");
    py::object collection = global("MongoCollections").attr(v1 ? "BENCHMARK_FACTOR" : "BENCHMARK_FACTOR_V2");
    py::object database = global("get_cache_mongo_database")();
    if (!database.is_none()) bind::ensure_day_index(database.attr("get_collection"_name)(collection), logger);

    auto compute_and_save = [&](py::object miss_dates) {
        logger.attr("info"_name)("start compute benchmark(%s) stock factor exposure %s, %s", order_book_id, first(miss_dates),
                            last(miss_dates));
        py::tuple triple = bind::unpack(user_func(order_book_id, miss_dates), 3);
        bind::save_days(store, build_documents(order_book_id, triple[0], triple[1], triple[2]),
                        "finish benchmark(%s) factor exposure: input=%s, %s, output=%s, %s", order_book_id, miss_dates);
    };

    // Every requested day is answered: days the store did not keep are computed and saved once
    // more, and days it still lacks are an error, never a shorter answer.
    auto read = [&] {
        const bind::DayStore day_store{py::str(collection).cast<std::string>(), order_book_id};
        auto read_once = [&] {
            py::tuple frames = stored_frames(store.attr("get_period_data"_name)(order_book_id, dates), day_store);
            return bind::DayRead{frames, bind::common_days({frames[0].attr("index"_name), frames[1].attr("index"_name),
                                                            frames[2].attr("index"_name)})};
        };
        py::tuple frames = bind::read_every_day(day_store, bind::pandas().attr("DatetimeIndex"_name)(dates), read_once,
                                                [&](py::handle missing) {
                                                    compute_and_save(py::list(py::reinterpret_borrow<py::object>(missing)));
                                                });
        return bind::DayAnswer{frames, {frames[0].attr("index"_name), frames[1].attr("index"_name), frames[2].attr("index"_name)}};
    };
    return bind::cached_call(store, order_book_id, dates, compute_and_save, read);
}

constexpr const char* kDecoratorDoc =
    "Puts the benchmark factor document store of `model` in front of user_func(order_book_id,\n"
    "dates), which answers (factor exposures, industry weights, industry returns): the days the\n"
    "store lacks are computed in one call and saved, one document per day, and the whole request\n"
    "is read back from the store (rows ascending, columns in name order; exposures and weights\n"
    "filled forward, missing industry returns 0.0). Days the store did not keep are computed and\n"
    "saved once more; days still missing raise MissingData. With caching off, user_func's own\n"
    "answer.";

py::object mongodb_cache_decorator(py::object user_func, py::object model) {
    // The id is checked (declared Exact) before the cache flag is read: an index id is a text, and
    // an absent one would be computed, stored and served as an index of its own.
    return bind::day_cache_wrapper("order_book_id: Exact['str'], dates: DatetimeIndex",
                                   "Tuple[DataFrame, DataFrame, DataFrame]",
                                   py::cpp_function([user_func, model](py::object order_book_id, py::object dates) {
                                       return cached_entry(user_func, model, std::move(order_book_id), std::move(dates));
                                   }));
}

}  // namespace

CORVANE_MODULE(benchstore, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Benchmark index factor exposures, industry weights and returns, cached per index and day.";

    bind::import_module(m, "pandas", "pd");
    bind::import_names(m, "typing", {"Tuple"});
    bind::import_names(m, "functools", {"partial"});
    bind::import_names(m, "corvane.analysis.benchmark", {"get_benchmark_weights"});
    bind::import_names(m, "corvane.utils.pandas_util", {"shift1_by_trading_date"});
    bind::import_names(m, "corvane.namesets", {"MongoCollections"});
    bind::import_names(m, "corvane.analysis.bookyield", {"prepare_virtual_holding"});
    bind::import_names(m, "corvane.namesets", {"AssetType", "BenchmarkType", "StockFactorModel"});
    bind::import_names(m, "corvane.analysis.stock_factor.tiltmap", {"factor_equity_daily_attribution"});
    bind::import_names(m, "corvane.analysis.cache",
                       {"benchmark_cache_factory", "BenchmarkDateSeriesCache", "get_cache_mongo_database"});
    bind::import_names(m, "corvane.logger", {"logger"});
    bind::import_names(m, "corvane.utils.debug", {"assert_sequence_equal", "is_debug_on", "assert_every_element_equal"});

    bind::def_function(m, {"_construct_store", "", "A new store of V1 benchmark factor documents."},
                       py::cpp_function(&construct_store));
    bind::def_function(m, {"_construct_store_v2", "", "A new store of V2 benchmark factor documents."},
                       py::cpp_function(&construct_store_v2));
    py::dict names;
    names["StockFactorModel"] = m.attr("StockFactorModel"_name);
    bind::def_function(m,
                       {"mongodb_cache_decorator",
                        "user_func: Callable[..., Tuple[DataFrame, DataFrame, DataFrame]], model: ModelName",
                        kDecoratorDoc, nullptr,
                        "Callable[[str, DatetimeIndex], Tuple[DataFrame, DataFrame, DataFrame]]"},
                       py::cpp_function(&mongodb_cache_decorator));
    py::object impl = bind::def_function(
        m,
        {"_get_stock_index_factor_and_rtn_impl",
         "order_book_id: Exact[str], dates: DatetimeIndex, model: StockFactorModel",
         kImplDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
        py::cpp_function(&index_factor_and_rtn), names);

    py::object models = m.attr("StockFactorModel"_name);
    py::object decorate = m.attr("mongodb_cache_decorator"_name);
    m.attr("get_stock_index_factor_and_rtn"_name) =
        decorate(m.attr("partial"_name)(impl, "model"_a = models.attr("V1"_name)), models.attr("V1"_name));
    m.attr("get_stock_index_factor_and_rtn_v2"_name) =
        decorate(m.attr("partial"_name)(impl, "model"_a = models.attr("V2"_name)), models.attr("V2"_name));
}
