// corvane.analysis.classification: the classification module's registration. Its code lives
// in the parts beside this file (declarations shared by them in classification.hpp).
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

// ------------------------------------------------------------------ label classes and maps
py::object label_class(py::module_& m, const char* name, std::initializer_list<std::pair<const char*, const char*>> members,
                       const char* doc) {
    // Builds a Python class whose attributes are plain strings, sets it on the module and also
    // returns it, so that the maps can be built from its members.
    py::dict ns;
    for (const auto& [key, value] : members) ns[key] = py::str(value);
    // The class is given the name of this module, read from the module itself rather than written
    // out again.
    py::object cls = bind::make_class(m.attr("__name__"_name).cast<std::string>(), name, ns, doc);
    m.attr(name) = cls;
    return cls;
}

}  // namespace classification_module

// Runs once at import, and the order matters: the module is made known to the binding layer first,
// then outside names are bound, then label classes are made, then the maps that read both, and
// last the functions.
CORVANE_MODULE(classification, m) {
    bind::install_error_translation();
    // The other parts of the module reach Python names such as AssetType and tivorac through
    // global(), without being handed `m`.
    bind::set_this_module(m);
    m.doc() =
        "Class frames of a holding: per date and class label, the summed weight and the\n"
        "weight-averaged daily return, by asset type, transaction type, asset class, stock\n"
        "industry standard, national-economy industry, futures variety and bond sector.";

    // Outside components, resolved on this module at each call.
    bind::import_module(m, "pandas", "pd");
    // Bound under its own name, which is the name that get_bond_sector, get_asset_class and
    // industry_of ask for.
    bind::import_module(m, "tivorac");
    // AssetType has to be bound before the maps below, which read its members from this module.
    bind::import_names(m, "corvane.namesets", {"AssetType", "BrinsonStandard"});
    bind::import_names(m, "corvane.marketdata", {"calendar_data", "industry_data"});
    bind::import_names(m, "corvane.exceptions", {"MissingData"});

    // A Python-side copy of the default label. The label functions use kDefault itself, so setting
    // this attribute to another text does not change their results.
    m.attr("INDUSTRY_DEFAULT"_name) = py::str(kDefault);

    // Label classes: plain classes whose members are label texts.
    py::object tt = label_class(m, "TransactionType",
                                {{"STOCK", "股票"}, {"FUTURES", "期货"}, {"FUND", "基金"}, {"BOND", "债券"},
                                 {"INDEX", "指数"}, {"CASH", "现金"}, {"OPTION", "期权"}},
                                "Transaction-type labels.");
    // These texts are the values of the three asset-class maps below, and get_asset_class returns
    // them as they stand.
    py::object ac = label_class(m, "AssetClass",
                                {{"FIXED_INCOME", "固收类"}, {"FIXED_INCOME_DERIVATIVES", "固收类衍生品"},
                                 {"EQUITY", "权益类"}, {"EQUITY_DERIVATIVES", "权益类衍生品"},
                                 {"COMMODITY_DERIVATIVES", "商品类衍生品"}, {"CASH_EQUIVALENTS", "现金类"}},
                                "Asset-class labels.");
    // The texts are matched against the `product` attribute of an instrument record, so they must
    // equal the client's codes exactly, case included.
    py::object fp = label_class(m, "FutureProductType",
                                {{"Government", "Government"}, {"Index", "Index"}, {"Commodity", "Commodity"}},
                                "Product codes that the data client gives futures instruments.");
    // Matched against the `type` attribute of a fund record; a code without a row in the fund map
    // gets the default label.
    py::object ft = label_class(m, "FundType",
                                {{"Bond", "Bond"}, {"Stock", "Stock"}, {"Hybrid", "Hybrid"}, {"Money", "Money"},
                                 {"ShortBond", "ShortBond"}, {"StockIndex", "StockIndex"}, {"BondIndex", "BondIndex"},
                                 {"Related", "Related"}, {"QDII", "QDII"}, {"Other", "Other"}},
                                "Type codes that the data client gives fund instruments.");

    // Maps, keyed by the member texts as they are now.
    py::object at = m.attr("AssetType"_name);
    // Fills a dict row by row, so if two keys had equal text, the later row would win.
    auto map = [](std::initializer_list<std::pair<py::object, py::object>> rows) {
        py::dict d;
        for (const auto& [k, v] : rows) d[k] = v;
        return d;
    };
    // Several types may share one label, and their holdings are then summed as one class: CASH
    // stands alone, while BOND and CONVERTIBLE both become 债券. A type without a row, such as
    // OPTION, gets the default label.
    m.attr("ASSET_TRANSACTION_TYPE_MAP"_name) = map({{at.attr("STOCK"_name), tt.attr("STOCK"_name)},
                                                    {at.attr("FUND"_name), tt.attr("FUND"_name)},
                                                    {at.attr("FUTURES"_name), tt.attr("FUTURES"_name)},
                                                    {at.attr("BOND"_name), tt.attr("BOND"_name)},
                                                    {at.attr("INDEX"_name), tt.attr("INDEX"_name)},
                                                    {at.attr("PUBLIC_FUND"_name), tt.attr("FUND"_name)},
                                                    {at.attr("CASH"_name), tt.attr("CASH"_name)},
                                                    {at.attr("CONVERTIBLE"_name), tt.attr("BOND"_name)},
                                                    {at.attr("HK_STOCK"_name), tt.attr("STOCK"_name)}});
    // FUTURES, PUBLIC_FUND and OPTION have no row here because their class depends on the
    // instrument. get_asset_class consults this map first, so a row for one of them would cut off
    // its lookup by instrument.
    m.attr("ASSET_CLASS_MAP"_name) = map({{at.attr("STOCK"_name), ac.attr("EQUITY"_name)},
                                         {at.attr("FUND"_name), ac.attr("EQUITY"_name)},
                                         {at.attr("BOND"_name), ac.attr("FIXED_INCOME"_name)},
                                         {at.attr("INDEX"_name), ac.attr("EQUITY"_name)},
                                         {at.attr("CASH"_name), ac.attr("CASH_EQUIVALENTS"_name)},
                                         {at.attr("CONVERTIBLE"_name), ac.attr("FIXED_INCOME"_name)},
                                         {at.attr("HK_STOCK"_name), ac.attr("EQUITY"_name)}});
    // Reached for a futures contract, and for an option through the contract that underlies it.
    // For example, product "Government" gives 固收类衍生品.
    m.attr("FUTURE_PRODUCT_ASSET_CLASS_MAP"_name) = map({{fp.attr("Commodity"_name), ac.attr("COMMODITY_DERIVATIVES"_name)},
                                                        {fp.attr("Index"_name), ac.attr("EQUITY_DERIVATIVES"_name)},
                                                        {fp.attr("Government"_name), ac.attr("FIXED_INCOME_DERIVATIVES"_name)}});
    // Funds are classed by what they mainly hold: "Money" gives 现金类, the bond types give 固收类, and
    // the remaining codes, "Other" among them, give 权益类.
    m.attr("FUND_TYPE_ASSET_CLASS_MAP"_name) = map({{ft.attr("Bond"_name), ac.attr("FIXED_INCOME"_name)},
                                                   {ft.attr("Stock"_name), ac.attr("EQUITY"_name)},
                                                   {ft.attr("Hybrid"_name), ac.attr("EQUITY"_name)},
                                                   {ft.attr("Money"_name), ac.attr("CASH_EQUIVALENTS"_name)},
                                                   {ft.attr("ShortBond"_name), ac.attr("FIXED_INCOME"_name)},
                                                   {ft.attr("StockIndex"_name), ac.attr("EQUITY"_name)},
                                                   {ft.attr("BondIndex"_name), ac.attr("FIXED_INCOME"_name)},
                                                   {ft.attr("Related"_name), ac.attr("EQUITY"_name)},
                                                   {ft.attr("QDII"_name), ac.attr("EQUITY"_name)},
                                                   {ft.attr("Other"_name), ac.attr("EQUITY"_name)}});

    // ---- label functions
    bind::def_function(m,
                       {"asset_type_2_transaction_type", "asset_type: ExactOrNone[Optional[str]]",
                        "Transaction-type label of an asset type; \"其他\" for a type outside the map (None "
                        "included). The asset type must be a str or None.",
                        nullptr, "str"},
                       py::cpp_function(&asset_type_2_transaction_type));
    // classify_by_asset_type finds this function by its registered name, so renaming it here means
    // changing the string there too. The same holds for asset_type_2_transaction_type and
    // classify_by_transaction_type.
    bind::def_function(m,
                       {"get_asset_cn_name", "asset_type: str", "The Chinese name of an asset type (AssetType.chinese).",
                        nullptr, "str"},
                       py::cpp_function(&get_asset_cn_name));
    // The default level is declared in the signature text, since the C++ function takes both
    // arguments and has no default of its own.
    bind::def_function(m,
                       {"get_bond_sector", "order_book_ids: List[str], level: Literal[1, 2] = 1",
                        "Sector label of every bond of the list: sector1 at level 1, else sector2 falling back\n"
                        "to sector1; \"其他\" where the data client knows none. One data-client request.",
                        nullptr, "Dict[str, str]"},
                       py::cpp_function(&get_bond_sector));

    // ---- asset type and transaction type
    bind::def_function(m,
                       {"_compute", "holding_weights, holding_returns, asset_type",
                        "Weight per date and weight-averaged return per date of one asset type, or\n"
                        "(None, None) when either series has no row of it."},
                       py::cpp_function(&compute_one_type));
    // Takes the label function as an argument, unlike the two classify functions that follow,
    // which pass fixed names. A date with returns but no classed weight appears in the return
    // frame alone.
    bind::def_function(m,
                       {"_class_by_asset_type", "shift_daily_weights, daily_returns, assets, asset_type_getter",
                        "Class frames of the listed asset types, labelled by asset_type_getter; asset types\n"
                        "sharing a label are summed together. Rows the union of dates, gaps NaN."},
                       py::cpp_function(&class_by_asset_type));
    // Every asset type found in the weight rows is offered for classing, but one with no return
    // row gets no column.
    bind::def_function(m,
                       {"classify_by_asset_type",
                        "shift_daily_weights: Series, daily_returns: Series, concerned_dates: DatetimeIndex",
                        "Class frames (weights, weight-averaged returns) by asset-type label on concerned_dates,\n"
                        "gaps 0.",
                        nullptr, "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&classify_by_asset_type));
    // Same path as classify_by_asset_type, with the coarser labels: STOCK and HK_STOCK rows end in
    // one 股票 column, whose return is weighted over both.
    bind::def_function(m,
                       {"classify_by_transaction_type",
                        "indv_day_weights: Series, indv_day_returns: Series, concerned_dates: DatetimeIndex",
                        "Class frames by transaction-type label on concerned_dates, gaps 0.", nullptr,
                        "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&classify_by_transaction_type));
    // Returns None in either case; the result is the change made to the frames passed in. The
    // label is computed at the call, so it follows AssetType.chinese.
    bind::def_function(m,
                       {"_try_fill_cash", "indv_day_weights, indv_day_returns, industry_weights, industry_returns",
                        "Sets the cash column (AssetType.chinese(AssetType.CASH)) of the two class frames in\n"
                        "place from the cash rows of the holding; does nothing without cash."},
                       py::cpp_function(&try_fill_cash));

    // ---- standards
    bind::def_function(m,
                       {"classify_by_industry",
                        "indv_day_weights: Series, indv_day_returns: Series, concerned_dates: DatetimeIndex, "
                        "standard: ExactOrNone[StandardName]",
                        "Class frames of the holding under a BrinsonStandard; NotImplementedError(standard) for\n"
                        "a standard that is no member.",
                        nullptr, "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&classify_by_industry));
    bind::def_function(m,
                       {"_stock_industry", "indv_day_weights, indv_day_returns, concerned_dates, standard",
                        "Class frames by stock industry of the standard, with a cash column and \"其他\" for the\n"
                        "other asset types. MissingData(\"行业分类\", ...) when no industry data exist."},
                       py::cpp_function(&stock_industry));
    // The registered name is also used from C++: for an option on a futures contract,
    // get_asset_class calls itself through the module.
    bind::def_function(m,
                       {"get_asset_class", "asset_type: str, order_book_id: str",
                        "Asset-class label of one holding, from its asset type or, for futures, public funds\n"
                        "and options, from the instrument's reference data; \"其他\" when none applies.",
                        nullptr, "str"},
                       py::cpp_function(&get_asset_class));
    bind::def_function(m,
                       {"_asset_class_industry", "weights, returns, dates",
                        "Class frames by asset class; each (asset type, order_book_id) pair is classed once."},
                       py::cpp_function(&asset_class_industry));
    bind::def_function(m,
                       {"_industry_from_instruments", "weights, returns, dates, asset_type, class_fn",
                        "Class frames of the holdings of asset_type by the labels of class_fn (ids it leaves\n"
                        "out go to \"其他\"), with a cash column and \"其他\" for the other asset types."},
                       py::cpp_function(&industry_from_instruments));
    // Asks for the one-id function below by name at each call, so its registration may come after
    // this one.
    bind::def_function(m,
                       {"get_industry_for_nation", "order_book_ids: Iterable[str]",
                        "National-economy industry of each stock id (one entry per distinct id).", nullptr,
                        "Dict[str, str]"},
                       py::cpp_function(&get_industry_for_nation));
    // The leading underscore separates this one-id function from the public one, which takes many
    // ids and returns a dict. It accepts records of type "CS" and gives the default label for the
    // others.
    bind::def_function(m,
                       {"_get_industry_for_nation", "order_book_id",
                        "Industry name of a common stock; \"其他\" otherwise."},
                       py::cpp_function(&get_industry_for_nation_one));
    // Works like get_industry_for_nation, with the futures lookup in place of the stock one; an
    // empty list of ids gives an empty dict.
    bind::def_function(m,
                       {"get_industry_for_futures", "order_book_ids: Iterable[str]",
                        "Variety of each futures id (one entry per distinct id).", nullptr, "Dict[str, str]"},
                       py::cpp_function(&get_industry_for_futures));
    // Shares industry_of with the stock version and differs just in the accepted type, "Future".
    // The variety is read from the same `industry_name` attribute that holds a stock's industry.
    bind::def_function(m,
                       {"_get_industry_for_futures", "order_book_id",
                        "Variety name of a futures contract; \"其他\" otherwise."},
                       py::cpp_function(&get_industry_for_futures_one));
}
