// corvane.analysis.hedging.lookthru: look-through of holdings that follow an index into
// daily stock weights, and the index that index futures and options on them follow.
//
// The data client and the market-data modules are bound as module attributes when the
// module loads and are looked up there on every call; nothing is fetched at load.
#include <Python.h>

#include <string>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/hedging.hpp"
#include "corvane/core/levels.hpp"
#include "corvane/core/lookthru.hpp"
#include "corvane/core/table.hpp"

namespace lookthru_module {

using bind::equals;
using bind::global;
using bind::truth;

// Provisional codes of stock ids in the order first met; sorted once at the end.
class StockLabels {
public:
    // The next code is the number of labels so far, so a code is also the label's position in
    // labels_. None can signal an unknown label because stored codes are integers.
    std::int64_t code(py::handle label) {
        py::object known = codes_.attr("get"_name)(label);
        if (!known.is_none()) return known.cast<std::int64_t>();
        const auto c = static_cast<std::int64_t>(py::len(labels_));
        codes_[label] = py::int_(c);
        labels_.append(label);
        return c;
    }
    // A label that repeats, within one call or across calls, gets the code it had before. This is
    // how a stock that belongs to two indices ends up as one stock.
    bind::I64Array codes(py::handle labels) {
        bind::I64Array out(static_cast<py::ssize_t>(py::len(labels)));
        py::ssize_t i = 0;
        for (py::handle label : labels) out.mutable_data()[i++] = code(label);
        return out;
    }
    // The labels in ascending order and, per provisional code, its rank among them.
    std::pair<py::object, bind::I64Array> sorted() const {
        // argsort tells which label comes at each place, and the core inverts it to tell the place
        // of each label. Labels C, A, B give order 1, 2, 0 and rank 2, 0, 1, so code 0 (C) moves
        // to place 2.
        py::object index = bind::pandas().attr("Index"_name)(labels_, "dtype"_a = "object");
        bind::I64Array order(index.attr("argsort"_name)());
        bind::I64Array rank(order.size());
        const std::span<const std::int64_t> order_view = bind::view(order);
        const std::span<std::int64_t> rank_view = bind::view_mut(rank);
        bind::without_gil([&] { core::ranks_from_order(order_view, rank_view); });
        return {index[order], rank};
    }

private:
    // The two members mirror each other: codes_ maps a label to its code and labels_ lists the
    // labels by code. Both must grow together, or the next code taken from the list's length would
    // be wrong.
    py::dict codes_;
    py::list labels_;
};

constexpr const char* kLookthruDoc =
    "Daily stock weights of a holding series (date, order_book_id, asset_type): each holding that\n"
    "underlying_map maps to an index is replaced by the index's constituents, weighted by the\n"
    "holding's weight times the constituent weight of the same date; directly held stocks are\n"
    "added and each (date, stock) is summed. The result holds only AssetType.STOCK rows, sorted by\n"
    "date and stock id; None when the map is empty and nothing is a stock. A map target that is\n"
    "not an index raises AssertionError(index id) before its weights are read; a key that the\n"
    "weights do not hold raises KeyError.";

py::object equity_lookthru(py::object weights, py::object underlying_map) {
    // Before any work: the holding's levels by name, the map a mapping, the weights fractions.
    py::list holding_levels;
    for (const char* level : {"date", "order_book_id", "asset_type"}) holding_levels.append(level);
    bind::require_index_holds(weights, "weights", holding_levels);
    if (!py::isinstance(underlying_map, py::module_::import("collections.abc").attr("Mapping"_name)))
        throw py::type_error(std::string("Argument 'underlying_map' must be a dict from held id to index id, got ") +
                             Py_TYPE(underlying_map.ptr())->tp_name);
    bind::refuse_percent_weights(weights, py::str("date"), "weights");
    py::object index = weights.attr("index"_name);
    // These date codes follow ascending dates and serve unchanged as the date codes of the result,
    // which is what puts its rows in date order.
    bind::Groups dates = bind::level_groups(index, py::str("date"));
    dates.uniques = bind::pandas().attr("Index"_name)(dates.uniques, "name"_a = "date");
    bind::LevelCodes ids = bind::level_codes(index, py::str("order_book_id"));
    bind::LevelCodes types = bind::level_codes(index, py::str("asset_type"));
    bind::F64Array values = bind::float_values(weights);
    if (values.size() != static_cast<py::ssize_t>(py::len(index)))
        throw py::value_error("the values of 'weights' do not match its index");

    py::object asset_type = global("AssetType");
    py::object stock = asset_type.attr("STOCK"_name), index_type = asset_type.attr("INDEX"_name);
    const std::size_t n_dates = py::len(dates.uniques);
    // Collects the pieces of every mapped holding and of the direct stocks under the same date and
    // stock codes, so a stock reached both ways is summed: 0.4 of an index holding it at 0.05 plus
    // 0.01 held directly make 0.03.
    core::StockWeightSums sums;
    StockLabels stocks;
    // Set by the mere presence of a map entry, not by any weight it contributes. It later decides
    // whether None may be returned and whether the result keeps the input's name.
    bool mapped = false;

    for (py::handle item : underlying_map.attr("items"_name)()) {
        py::tuple entry = bind::unpack(item, 2);
        py::object held = entry[0], index_id = entry[1];
        mapped = true;
        // Checked on every run: a target that is no index must never be looked through.
        if (!equals(global("instruments_data").attr("get_asset_type"_name)(index_id), index_type))
            bind::raise_error(PyExc_AssertionError, index_id);

        // get_indexer gives -1 for an unknown id where a plain lookup would raise, so the error
        // can be raised below with the held id as its key.
        bind::I64Array held_code(ids.labels.attr("get_indexer"_name)(py::make_tuple(held)));
        bind::F64Array holding = bind::new_vector(n_dates);
        std::size_t rows = 0;
        bind::without_gil([&] {
            rows = core::weights_of_id(bind::view(ids.codes), held_code.data()[0], bind::view(dates.codes),
                                       bind::view(values), bind::view_mut(holding));
        });
        // Two cases count as not held: the id is no label at all, or it is a label that no row
        // uses, which pandas allows after a selection since levels keep their old labels.
        if (held_code.data()[0] < 0 || rows == 0) bind::raise_error(PyExc_KeyError, held);

        // Weights are requested for every date of the holding series, including dates on which
        // this id is not held; those have a holding weight of 0.
        py::object constituents = global("index_weight_data").attr("get_stock_index_weight"_name)(index_id, dates.uniques);
        bind::require_frame(constituents, "constituent weights");
        bind::F64Strided table = bind::frame_values(constituents);
        if (static_cast<std::size_t>(table.shape(0)) != py::len(constituents.attr("index"_name)) ||
            static_cast<std::size_t>(table.shape(1)) != py::len(constituents.attr("columns"_name)))
            throw py::value_error("constituent weights of " + py::str(index_id).cast<std::string>() +
                                  " do not match their index and columns");
        // One entry per holding date, so the constituent table may have its dates in another
        // order; -1 marks a date it lacks.
        bind::I64Array index_rows = bind::positions(constituents.attr("index"_name), dates.uniques);
        bind::I64Array labels = stocks.codes(constituents.attr("columns"_name));
        bind::without_gil([&] {
            sums.add_lookthrough(bind::view(holding), bind::view(index_rows), bind::table_view(table), bind::view(labels));
        });
    }

    // Directly held stocks, every row kept.
    py::array_t<bool> is_stock(types.labels.attr("isin"_name)(py::make_tuple(stock)));
    const std::vector<std::uint8_t> keep_type(is_stock.data(), is_stock.data() + is_stock.size());
    // Only the ids of stock rows become stock labels.
    std::vector<std::uint8_t> used(py::len(ids.labels), 0);
    bind::without_gil([&] { core::used_labels(bind::view(ids.codes), bind::view(types.codes), keep_type, used); });
    bind::I64Array id_labels(static_cast<py::ssize_t>(used.size()));
    // An id without a stock row gets -1 and never enters the labels. An id with rows of several
    // types gets a code, and its other rows are still left out through the type flags.
    for (std::size_t j = 0; j < used.size(); ++j)
        id_labels.mutable_data()[j] = used[j] ? stocks.code(ids.labels[py::int_(j)]) : -1;
    bool any_stock = false;
    bind::without_gil([&] {
        any_stock = sums.add_direct(bind::view(dates.codes), bind::view(ids.codes), bind::view(id_labels),
                                    bind::view(types.codes), keep_type, bind::view(values));
    });
    // Both conditions are needed: with a map entry the result is a series even if no stock weight
    // came out of it.
    if (!mapped && !any_stock) return py::none();

    // Sorting has to wait until the last label has been given a code, as the rank array has one
    // entry per code.
    auto [labels, rank] = stocks.sorted();
    core::StockWeightSums::Sums out;
    bind::without_gil([&] { out = sums.finish(bind::view(rank)); });
    py::object pd = bind::pandas();
    py::list codes, levels, names;
    // These constructors copy the numbers into arrays of their own, so the Python objects do not
    // depend on `out` after the function returns.
    codes.append(py::array_t<std::int64_t>(static_cast<py::ssize_t>(out.dates.size()), out.dates.data()));
    codes.append(py::array_t<std::int64_t>(static_cast<py::ssize_t>(out.ranks.size()), out.ranks.data()));
    levels.append(dates.uniques);
    levels.append(labels);
    names.append("date");
    names.append("order_book_id");
    // The index is built directly from levels and codes, without making a tuple per row. The level
    // lists hold every holding date and every stock met, so labels that no row uses are removed
    // afterwards.
    py::object pairs = pd.attr("MultiIndex"_name)("levels"_a = levels, "codes"_a = codes, "names"_a = names,
                                             "verify_integrity"_a = false)
                           .attr("remove_unused_levels"_name)();
    py::object full = global("append_level_in_multi_index")(pairs, "asset_type", stock);
    bind::F64Array result(static_cast<py::ssize_t>(out.values.size()), out.values.data());
    // Pieces looked through carry no name; the direct stock rows alone keep the input's.
    // (Both branches py::object: a py::none branch would make the other one a checked py::none.)
    py::object name = mapped ? py::object(py::none()) : py::object(weights.attr("name"_name));
    return bind::make_series(result, full, name);
}

constexpr const char* kUnderlyingIndexDoc =
    "The index each instrument follows: a future whose underlying is an index maps to the index\n"
    "record's own order_book_id, an option on such a future to the future's index. Ids whose\n"
    "chain (option -> future -> index) ends elsewhere or that the reference does not know are\n"
    "left out; entries keep the order in which their ids first occur.";

py::dict get_derivatives_underlying_index(py::object order_book_ids) {
    // A single string is iterable too and would otherwise be read as a list of one-character ids.
    bind::refuse_one_text(order_book_ids, "order_book_ids");
    py::object instruments = global("tivorac").attr("instruments"_name);
    py::dict rv;
    for (py::handle order_book_id : py::iter(order_book_ids)) {
        py::object ins = instruments(order_book_id);
        if (ins.is_none()) continue;
        // An option is replaced by the instrument under it and then has to pass the same tests as
        // a future given directly. An option written straight on an index or a stock therefore
        // drops out at the Future test.
        if (equals(ins.attr("type"_name), py::str("option"))) {
            ins = instruments(ins.attr("underlying_order_book_id"_name));
            if (ins.is_none()) continue;
        }
        py::object underlying;
        try {
            // The attribute is read before the type is tested, so records of any kind come through
            // here and those without it are skipped. The option step above has no such guard, and
            // an error there reaches the caller.
            underlying = ins.attr("underlying_order_book_id"_name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // an interrupt is no missing attribute
            continue;                                // a record of a kind without an underlying
        }
        if (!equals(ins.attr("type"_name), py::str("Future"))) continue;
        if (!truth(underlying)) continue;
        ins = instruments(underlying);
        if (ins.is_none()) continue;
        if (!equals(ins.attr("type"_name), py::str("INDX"))) continue;
        // The key is the id that was passed in, not the future reached on the way: option O on
        // future F on index X gives O: X. A repeated id writes the same key again and keeps its
        // first place.
        rv[order_book_id] = ins.attr("order_book_id"_name);
    }
    return rv;
}

}  // namespace

// The names bound below are the ones the functions look up by text on each call, so renaming one
// here breaks a lookup only when that function runs, not when the module loads.
CORVANE_MODULE(lookthru, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Equity look-through of index-following holdings and the index of index derivatives.";

    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "tivorac");
    bind::import_names(m, "corvane.namesets", {"AssetType"});
    bind::import_names(m, "corvane.marketdata", {"instruments_data", "index_weight_data"});
    bind::import_names(m, "corvane.utils.pandas_util", {"append_level_in_multi_index"});

    bind::def_function(m,
                       {"equity_lookthru", "weights: Series, underlying_map: Dict[str, str]", kLookthruDoc, nullptr,
                        "Optional[Series]"},
                       py::cpp_function(&equity_lookthru));
    bind::def_function(m,
                       {"get_derivatives_underlying_index", "order_book_ids: Iterable[str], /", kUnderlyingIndexDoc,
                        nullptr, "Dict[str, str]"},
                       py::cpp_function(&get_derivatives_underlying_index));
}
