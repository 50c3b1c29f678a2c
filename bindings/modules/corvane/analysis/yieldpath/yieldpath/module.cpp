// corvane.analysis.yieldpath.yieldpath: the yield-curve attribution module's registration. Its
// code lives in the parts beside this file (declarations shared by them in yieldpath.hpp).
#include "corvane/bind/names.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// The fill edits the caller's frame, and the zeros for "C" rows are written even when no gap
// exists. Row order within a bond does not matter: date labels are ranked by a double argsort, so
// labels March, January, February get ranks 2, 0, 1. The zeros for a downgraded bond reach every
// column with a missing value, not just those in `data_list`.
constexpr const char* kDowngradeDoc =
    "Fills the gaps of a valuation panel indexed by (order_book_id, date), in place; returns it.\n"
    "Rows rated exactly \"C\" get 0 in every field of `data_list`. Every bond with a row that\n"
    "misses one of those fields has its implied ratings filled forward along its dates and then\n"
    "backward (bonds without any rating are left as they are); a bond whose filled ratings score\n"
    "(credit_sector_score) strictly below its first rating on some date is downgraded, and every\n"
    "missing value of its rows becomes 0.";

constexpr const char* kCurveDoc =
    "The treasury curve on `trading_dates` and each bond's treasury yield at its remaining term.\n"
    "Returns (yield_curve_df, interest_rate_df): the curve as bond_data.get_treasury_bond_yield\n"
    "answers it, and a dates x bonds table of the curve of each date interpolated linearly (and\n"
    "extrapolated along the end segments) at the panel's \"period_of_repayment\" of that date.\n"
    "A date without panel rows raises MissingData(\"中债估值数据\", dates=[date]); a date\n"
    "without a curve MissingData(\"中债国债收益率曲线\", dates=[date]), dates taken in order.";

// The attribution reads static_return, accrued_interest_change, previous_dirty_price_eod,
// previous_modified_duration and delta_ytm from the panel by these exact names, and the bond
// report reads modified_duration, so a renamed column breaks them. As an example of the static
// return, a yield of 0.03 from Friday to Monday earns 0.03 x 3 / 365, about 0.000247.
constexpr const char* kPreprocessingDoc =
    "The valuation panel of `bond_list` from start_date to end_date, with the treasury curve and\n"
    "the daily change of each bond's interpolated treasury yield.\n"
    "Returns (chinabond_data, yield_curve_df, interest_rate_change_df). The panel is indexed by\n"
    "(order_book_ids, date), bond-major in the list's order, over the bond trading days of the\n"
    "span; its columns are the six valuation fields, then \"accrued_interest_change\",\n"
    "\"delta_ytm\", \"previous_dirty_price_eod\", \"previous_modified_duration\" and\n"
    "\"static_return\" (ytm x calendar days since the previous trading day / 365). No valuation\n"
    "at all raises MissingData(\"中债估值数据\", bond_list, [previous trading day, end_date]).";

constexpr const char* kTermsDoc =
    "The Campisi terms of every bond and date (dates x bonds tables, missing values 0), from the\n"
    "valuation panel, the treasury curve and the change of each bond's treasury yield:\n"
    "\"income_return\", \"coupon_return\", \"premium_discount_return\", \"yield_curve_return\",\n"
    "\"shift_return\", \"twist_return\", \"spread_return\". The panel's first date carries no\n"
    "terms. A bond-day without a usable previous dirty price (missing, 0 or not finite) has no\n"
    "coupon return: its premium/discount return is its whole income return.";

// The mean weight skips missing days, as pandas does by default: a bond at 4% on one date and
// missing on nine others averages 4%, not 0.4%. The rating table is filled forward before its last
// row is read, so a gap on the last date shows the most recent earlier rating.
constexpr const char* kReportDoc =
    "The (at most) 20 largest holdings of a weight table: mean weight, mean modified duration\n"
    "over the panel, latest implied rating, sector and short name, sorted by mean weight\n"
    "(descending). A bond the data client does not know has no short name (NaN).";

constexpr const char* kSectorDoc =
    "Sector label of each bond, from its basic-info \"sector1\" and \"sector2\": the level-2\n"
    "sector of a \"政府债券\", the merged label of _sector_map for its pairs, else the level-1\n"
    "sector; missing where the data client has none. A Series indexed by `order_book_ids`.";

// The one-row lag explains the added row: the last weights need a following date on which to earn.
// The caller's table is the one that grows, so passing it again would start from the longer table.
constexpr const char* kPortfolioDoc =
    "The daily Campisi terms of a bond holding and its breakdown by implied rating and sector.\n"
    "`portfolio_weight`: dates x bonds, the weights at each close, earning on the next row's date;\n"
    "the table gains a row for the bond trading day after its last date (all missing). Dates\n"
    "missing or out of ascending order raise InvalidInput before the table is touched. Returns\n"
    "(terms, sectorsplit_dict): the seven terms by earning date, and six dates x labels tables\n"
    "\"{implied_rate,sector}_{modified_duration,weight,spread_return}\" (labels \"other\" for no\n"
    "rating, \"其他\" for no sector).";

constexpr const char* kDailyDoc =
    "Completes both daily term frames in place with \"total\" (the holding return, by date) and\n"
    "\"residual\" (total - income - yield curve - spread); returns {\"portfolio\", \"benchmark\"}\n"
    "holding the same frames. A frame without one of the three terms raises KeyError before\n"
    "either frame is changed.";

constexpr const char* kMultiDoc =
    "Links both sides' daily terms over the period (logarithmic coefficients of the holding\n"
    "returns unless given) and splits the spread effect into allocation and selection by implied\n"
    "rating and by sector. Returns (overall_attribution, spread_attribution): terms x\n"
    "\"portfolio\", \"benchmark\", \"active\" with the active \"allocation_return\" and\n"
    "\"selection_return\" of the rating split, and {\"implied_rate\", \"sector\"} tables of duration\n"
    "contributions and linked allocation, selection and spread return with a \"total\" row.";

}  // namespace yieldpath_module

// Builds the Python module in order: imported names, result layouts, then functions. The names
// bound by the imports matter beyond this block, because the C++ code looks up "tivorac" and
// "credit_sector_score" by name through global(); renaming one here means changing those lookups
// too.
CORVANE_MODULE(yieldpath, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Campisi yield-curve attribution: income, treasury-curve shift and twist, spread.";

    // What the module imports, in this order; nothing here touches market data.
    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "numpy", "np");
    bind::import_names(m, "scipy.interpolate", {"interp1d"});
    bind::import_module(m, "tivorac");
    bind::import_names(m, "corvane.analysis.linking", {"linking_coef"});
    bind::import_names(m, "corvane.exceptions", {"MissingData"});
    bind::import_names(m, "corvane.marketdata", {"bond_data"});
    bind::import_names(m, "corvane.analysis.sectorsplit", {"calc_sectorsplit_attribution"});
    // Called once per distinct rating label during gap filling, with the result cast to a 64-bit
    // integer, so it has to return an integer for each label that occurs in the panel.
    bind::import_names(m, "corvane.analysis.gradeorder", {"credit_sector_score"});

    // Limits what a star import brings in to the three top-level steps. The other six functions
    // registered below stay reachable as module attributes.
    py::list all;
    for (const char* name :
         {"calc_portfolio_attribution_terms", "daily_yieldpath_attribution", "multiperiod_yieldpath_attribution"})
        all.append(name);
    m.attr("__all__"_name) = all;

    // The dictionaries the functions return.
    bind::define_layout("YieldCurveTerms",
                        "income_return: DataFrame, coupon_return: DataFrame, premium_discount_return: DataFrame, "
                        "yield_curve_return: DataFrame, shift_return: DataFrame, twist_return: DataFrame, "
                        "spread_return: DataFrame",
                        "The per-bond daily terms of the yield-curve attribution, dates by bonds.");
    // The signatures below refer to these layouts by name, so the spellings must agree. The six
    // keys are the two groupings, implied_rate and sector, each combined with modified_duration,
    // weight and spread_return.
    bind::define_layout("YieldSectorFrames",
                        "implied_rate_modified_duration: DataFrame, implied_rate_weight: DataFrame, "
                        "implied_rate_spread_return: DataFrame, sector_modified_duration: DataFrame, "
                        "sector_weight: DataFrame, sector_spread_return: DataFrame",
                        "Daily duration, weight and spread return of a holding by implied rating and by sector.");
    bind::define_layout("YieldDailyAttribution", "portfolio: DataFrame, benchmark: DataFrame",
                        "The daily term frames of the portfolio and the benchmark, with total and residual.");
    bind::define_layout("YieldSpreadAttribution", "implied_rate: DataFrame, sector: DataFrame",
                        "The spread return split by implied rating and by sector.");

    bind::def_function(m,
                       {"downgrade_fillna", "chinabond_data: DataFrame, data_list: List[str]", kDowngradeDoc,
                        nullptr, "DataFrame"},
                       py::cpp_function(&downgrade_fillna));
    bind::def_function(m,
                       {"get_yield_curve_data", "chinabond_data: DataFrame, trading_dates: Dates", kCurveDoc, nullptr,
                        "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&get_yield_curve_data));
    // The result tuple is in the parameter order of calc_attribution_terms. Its one-pass route
    // needs the change table on the panel's dates and bonds and a curve with one earlier row, so 5
    // panel dates go with 6 curve rows; inputs on other labels are aligned by the table operations
    // instead.
    bind::def_function(m,
                       {"chinabond_data_preprocessing",
                        "bond_list: List[str], start_date: DateLike, end_date: DateLike",
                        kPreprocessingDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&chinabond_data_preprocessing));
    // The object returned by the registration is what must be remembered, since is_own_terms
    // compares pointers. The extra reference taken there keeps the function alive, so its address
    // cannot be reused by another object, and a replacement assigned to the module attribute
    // compares as different.
    remember_own_terms(bind::def_function(
        m,
        {"calc_attribution_terms",
         "chinabond_data: DataFrame, yield_curve_df: DataFrame, interest_rate_change_df: DataFrame", kTermsDoc,
         nullptr, "YieldCurveTerms"},
        py::cpp_function(&calc_attribution_terms)));
    // Each of the selected bonds must be a column of the rating table and a label of the sector
    // series, because both are read with a list of labels.
    bind::def_function(m,
                       {"get_individual_bond_report",
                        "portfolio_weight: DataFrame, chinabond_data: DataFrame, "
                        "implied_credit_rate_df: DataFrame, level_1_sector: Series",
                        kReportDoc, nullptr, "DataFrame"},
                       py::cpp_function(&get_individual_bond_report));
    // Keys are exact (sector1, sector2) pairs. Both policy-bank pairs share one label, which
    // merges ordinary and subordinated bonds; by the documented rule, a "金融债" with any other
    // second level keeps "金融债".
    py::dict sector_map;
    sector_map[py::make_tuple("金融债", "政策性银行普通金融债")] = "政策性银行债";
    sector_map[py::make_tuple("金融债", "政策性银行次级金融债")] = "政策性银行债";
    // The module holds this same dictionary, not a copy, so Python code that edits it changes the
    // object itself.
    m.attr("_sector_map"_name) = sector_map;
    remember_own_sectors(
        bind::def_function(m, {"get_bonds_sector", "order_book_ids: Iterable[str]", kSectorDoc, nullptr, "Series"},
                           py::cpp_function(&get_bonds_sector)));
    bind::def_function(m,
                       {"calc_portfolio_attribution_terms", "portfolio_weight: DataFrame", kPortfolioDoc, nullptr,
                        "Tuple[DataFrame, YieldSectorFrames]"},
                       py::cpp_function(&calc_portfolio_attribution_terms));
    bind::def_function(m,
                       {"daily_yieldpath_attribution",
                        "portfolio_holding_return: Series, portfolio_attribution_terms: DataFrame, "
                        "benchmark_holding_return: Series, benchmark_attribution_terms: DataFrame",
                        kDailyDoc, nullptr, "YieldDailyAttribution"},
                       py::cpp_function(&daily_yieldpath_attribution));
    // Both linking arguments default to None, which selects the logarithmic coefficients computed
    // from the holding returns.
    bind::def_function(m,
                       {"multiperiod_yieldpath_attribution",
                        "portfolio_holding_return: Series, benchmark_holding_return: Series, "
                        "attribution_terms_dict: YieldDailyAttribution, portfolio_sectorsplit_dict: YieldSectorFrames, "
                        "benchmark_sectorsplit_dict: YieldSectorFrames, portfolio_linking: SeriesOrNone = None, "
                        "benchmark_linking: SeriesOrNone = None",
                        kMultiDoc, nullptr, "Tuple[DataFrame, YieldSpreadAttribution]"},
                       py::cpp_function(&multiperiod_yieldpath_attribution));
}
