// corvane.analysis.bond_factor.attribution: the bond factor module's registration. Its
// code lives in the parts beside this file (declarations shared by them in attribution.hpp).
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- documentation

constexpr const char* kProfileDoc =
    "Timing decorator: returns `wrapper`, which calls func with the caller's arguments and,\n"
    "whether func returns or raises, writes one debug record to the root logger:\n"
    "func's qualified name + \" cost \" + the elapsed wall-clock seconds + \" seconds\".\n"
    "The result or the exception passes unchanged. The wrapper shows func's parameters and\n"
    "documentation (inspect.signature, help()) and keeps func as __wrapped__.";

// Worked dates: value date 2020-01-15, coupon_interval 6 and total_payment_number 4 give coupons
// on 2020-07-15, 2021-01-15, 2021-07-15 and 2022-01-15, with par repaid on the last. For a
// zero-coupon bond with par 100, a rate of 3% and 73 days to short maturity, the one payment is
// 100 + 100 x 0.03 x 73 / 365 = 100.6. A caller has to test the flag or the Series, since terms
// off the grid come back as (None, False) and not as an exception.
constexpr const char* kCalcCashFlowDoc =
    "Payment-date schedule of one bond from its row of the day's bond table.\n"
    "Zero-coupon: par plus simple interest over value date to short maturity date (days / 365),\n"
    "paid on the short maturity date. Coupon bond: coupon dates value date + k x coupon_interval\n"
    "months (k = 1 .. total_payment_number), per-period rates from get_coupon_rates when the bond\n"
    "has resets, par repaid on the last date; an amortising bond repays prepay_ratio x par on its\n"
    "repayment dates and pays coupons on the principal outstanding, the remainder at the end.\n"
    "Returns (Series by payment date, True), or (None, False) when the terms give no regular\n"
    "schedule: a repayment off the coupon grid, no coupon dates, or an interval that is not a\n"
    "whole number of months.";

// The one-period shift is the point to keep: with coupon_rate 0.04, coupon_frequency 2, four
// coupon dates and a reset to 0.05 dated on the second, the rates are 0.02, 0.02, 0.025, 0.025.
// The second date takes the first rate by forward fill, and the fourth takes the third. A reset
// dated on the last coupon date has no later period to act on.
constexpr const char* kCouponRatesDoc =
    "Per-period coupon rate on each coupon date: a reset dated on coupon date k sets the rate\n"
    "paid on date k + 1 (resets between coupon dates are ignored), the first period pays the\n"
    "bond's coupon_rate, gaps are filled forward then backward, and every rate is divided by\n"
    "coupon_frequency. A Series named \"coupon_rate\" indexed by coupon_dates.";

// The divisor follows the payment's year, not the days crossed: 2023-07-01 to 2024-07-01 is 366 /
// 366 = 1.0, and 2022-07-01 to 2023-07-01 is 365 / 365 = 1.0. A payment on `date` itself counts as
// already paid and drops out.
constexpr const char* kTenorDoc =
    "The payments of a payment-date schedule strictly after `date`, in schedule order, indexed\n"
    "by years from `date`: whole days / 366 for a payment in a leap year, else / 365. A missing\n"
    "`date` (NaT, None, empty text), like a payment without a date, has no payment after it.";

constexpr const char* kShortMaturityDoc =
    "End date of the schedule of each bond with value_date, short_ttm, coupon_frequency and\n"
    "coupon_interval present and a positive frequency: value_date plus n calendar months,\n"
    "n = 12 x (short_ttm + days from value_date to `date` / 365) rounded half to even.\n"
    "A Series of timestamps indexed by those bonds' ids, in table order. A missing `date`\n"
    "(NaT, None, empty text) raises ValueError when a bond qualifies.";

constexpr const char* kCollectOptionDoc =
    "Exercise dates of the puts (\"回售\") and calls (\"赎回\") of the bonds, from one request\n"
    "tivorac.bond.get_options(bond_list): columns \"order_book_id\" and \"exec_date\", sorted by\n"
    "bond and date with missing dates last. None when the client has no option records.";

// For a bond with exercise dates 2023-05-01 and 2025-05-01, the date 2024-01-01 gives 2025-05-01,
// while no date gives 2023-05-01. An exercise on the date itself still counts as to come.
constexpr const char* kFutureExecDoc =
    "Per bond (ascending ids), its first exercise date, among all rows or, with a date, among\n"
    "the rows dated on or after it; NaT for a bond whose retained rows have no date. A Series\n"
    "named \"exec_date\" indexed by \"order_book_id\".";

// The rebuild and regular columns steer _get_cash_flow_at: they decide whether a bond's schedule
// comes from the vendor or from its terms, so a change in how they are set changes the source of
// the cash flows and not just a label.
constexpr const char* kBuildDoc =
    "The bond table of one date, indexed by order_book_id: the basic-info columns, the day's\n"
    "valuation (short_ttm, short_ytm, short_dirty_price, curve_name; long_ttm and long_ytm when\n"
    "the to-maturity valuation has the date), regular, with_option, short_maturity_date,\n"
    "coupon_interval, total_payment_number, rebuild, prepayment and order_book_id. None, after a\n"
    "warning, when the daily valuation has no row on the date.";

constexpr const char* kInitialDoc =
    "The vendor's initial schedules: bond id -> Series \"total_payment\" by payment date (index\n"
    "\"date\"); {} when the client has none.";

constexpr const char* kExpectDoc =
    "The vendor's expected schedules: bond id -> Series \"total_payment\" by payment date (index\n"
    "\"date\"); {} when the client has none.";

// The six requests are the resets, the repayments, the initial schedules, the expected schedules,
// the option terms and the to-maturity valuation. The short-side valuation is not among them: it
// arrives as the chinabond_valuation argument.
constexpr const char* kInitDoc =
    "Loads the bonds' coupon-rate resets, repayments, vendor schedules, option terms and\n"
    "to-maturity valuation (six requests) and builds the bond table of every trading date.";

// The memo key holds neither the builder nor bond_info, so two builders that ask for the same bond
// and date share one entry, and a second call with other terms for that key gets the schedule of
// the first. Once 65536 keys are kept, schedules for further keys are still computed but not
// remembered.
constexpr const char* kLookupOneDoc =
    "(payment-date schedule or None, regular flag) of one bond on a date: not rebuilt, the\n"
    "vendor's initial schedule (True); rebuilt and not regular, the vendor's expected schedule\n"
    "or None (False); rebuilt and regular, the schedule computed from the bond's terms (memoised\n"
    "process-wide by (order_book_id, date), the first 65536 keys kept), or, when the terms give\n"
    "no regular schedule, the vendor's expected schedule or None (False).";

// A bond without a schedule stays in the mapping with None in place of its payments, so a None
// entry (bond known, nothing to price) differs from an empty mapping (no table for the date).
constexpr const char* kLookupDoc =
    "Each bond of the date's table -> (its payments after `date` indexed by years from `date`,\n"
    "or None; regular flag), in table order; an empty mapping for a date without a table.\n"
    "Sources as _get_cash_flow_at; years are whole days / 366 for a payment in a leap year,\n"
    "else / 365.";

// The count of payments is tested before the frequency matters: a single 103 at t = 0.5 and ytm
// 0.03 is 103 / 1.015 = 101.48 at simple interest. With two payments, 3 at t = 1 and 103 at t = 2,
// and no frequency, the price is 3 / 1.03 + 103 / 1.0609 = 100. A frequency of 1 gives the same
// sum as None.
constexpr const char* kYtmPriceDoc =
    "Price of the schedule cash_flow (amounts indexed by years) at the annual yield ytm: one\n"
    "payment at simple interest, sum CF / (1 + ytm t); without coupon_frequency (None) annual\n"
    "compounding, sum CF / (1 + ytm)^t; else sum CF / (1 + ytm / f)^(t f), a frequency of 0\n"
    "raising ZeroDivisionError. A schedule without payments is priced 0.";

// ---------------------------------------------------------------- the daily attribution names

constexpr const char* kClassificationDoc =
    "0/1 frame on the valuation index, one column per sector-rating label (level-1 \"ch_concept\"\n"
    "sector, \"-\", the day's implied_credit_rate; \"其他\" without a sector, \"无评级\" without a\n"
    "rating), the labels in order of first appearance.";
// The shift follows the weights' own dates, not the calendar: with weights dated Monday and
// Wednesday, Monday's weight earns on Wednesday, and Wednesday's, being the last, earns on the
// next bond trading day. The 0.0 for a bond-day that was not repriced replaces the NaN of the
// one-day terms, so such a day adds nothing to these weighted terms.
constexpr const char* kHoldingDoc =
    "Holding-weighted daily terms of a bond weight series indexed by (order_book_id, date):\n"
    "(return_attributions, sector_weights, sector_spread_returns, krd_duration). Each weight earns\n"
    "on the next date of the weights' own dates (the last on the next bond trading day). A\n"
    "bond-day that was not repriced has 0.0 duration, convexity and key-rate returns here.";
// The extra day in front is needed because a return compares a valuation with the one before it;
// without it the first day of the period would have no base.
constexpr const char* kValuationDoc =
    "Short-side valuations of the bonds from the bond trading day before start_date to end_date,\n"
    "indexed by (order_book_id, date), the first of repeated rows kept; NoData when there is none.";
constexpr const char* kTermsDoc =
    "(return_terms, classification_exposures, krd): the bond daily term table (holding_return ..\n"
    "krd_30y) from start_date on, the classification exposures from the first period day on and\n"
    "the key-rate exposures with the day before the period.";
constexpr const char* kCollectDoc =
    "(basic_infos, gov_curves, gov_spot_curves, exposures, cash_flow_builder, trading_dates,\n"
    "classification_exposures, curve_data) for the bonds from the bond trading day before\n"
    "start_date to end_date. NoData or InvalidInput names what is missing.";
constexpr const char* kHoldingReturnsDoc =
    "(holding_return, clean_return, principal_payments) per bond-day against the bond's previous\n"
    "valuation (in date order); the coupon is inferred from the accrued interest.";
// Dividing by the previous dirty price puts the terms on one scale: a price effect of 0.5 on a
// previous dirty price of 100 is 0.005. NaN here means "not repriced" and must stay distinct from
// a true zero until the holding weights are applied.
constexpr const char* kOneDayDoc =
    "One day's repricing terms per bond: change, carry, spread, interest rate, duration, convexity,\n"
    "higher-order and key-rate returns, fractions of the previous dirty price. A bond without\n"
    "schedule or valuation curve is not repriced (NaN price-based terms).";
// Five trading dates make four pairs, and each result carries the later date of its pair. A single
// trading date makes no pair and so ends in NoData.
constexpr const char* kLoopDoc =
    "The one-day terms of every pair of consecutive trading dates, indexed by (order_book_id, date\n"
    "of the later day). NoData when no pair is computed; one warning when no bond is repriced.";
constexpr const char* kSectorDoc =
    "(sector_weights, sector_spread_returns) per date and sector-rating label from moved weights,\n"
    "classification exposures and per-bond spread returns.";

// Registers the daily functions on the module in two ways. Those sent through `timed` are stored
// as the profile wrapper, so code that finds them by module name, as the multi-period entry does
// with daily_holding_factor_attribution, also writes the debug record with the elapsed time. Those
// given to def_function directly write none. profile_fn must therefore exist before this runs.
void define_daily_attribution(py::module_& m, py::object profile_fn) {
    const std::string name = m.attr("__name__"_name).cast<std::string>();
    // The builder is defined after these functions: they name it as text.
    py::dict names;
    // Gives the short name CashFlows, used in the signature of calc_one_day_attribution_terms, its
    // meaning. `timed` captures this dict by reference and hands it to each function it makes, so
    // an alias has to be added before the `timed` call whose signature uses it.
    names["CashFlows"] = bind::annotation("Mapping[str, Tuple[Optional[Series], bool]]");
    auto timed = [&](const bind::FunctionSignature& signature, py::cpp_function impl) {
        m.attr(signature.name) = profile_fn(bind::make_function(name, signature, impl, names));
    };
    // The four frames are unpacked by position in `compute`: terms, sector weights, sector spread
    // returns, key-rate duration. A change in their number or order has to be made there too.
    timed({"daily_holding_factor_attribution", "daily_weights: Series, start_date: DateLike, end_date: DateLike",
           kHoldingDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame, DataFrame]"},
          py::cpp_function(&daily_holding_factor_attribution));
    bind::def_function(m, {"_get_china_bond_valuation", "bond_list, start_date, end_date", kValuationDoc},
                       py::cpp_function(&get_china_bond_valuation));
    bind::def_function(m,
                       {"daily_bond_factor_attribution_terms",
                        "bond_list: List[str], start_date: DateLike, end_date: DateLike", kTermsDoc, nullptr,
                        "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&daily_bond_factor_attribution_terms));
    // The eight annotated results stand in the order that kCollectDoc lists them. Two neighbours
    // that are both DataFrames could be swapped without the annotation showing it, so keep the
    // text, the annotation and the returned tuple in step.
    timed({"collect_data",
           "bond_list: List[str], start_date: DateLike, end_date: DateLike, "
           "chinabond_valuations: DataFrame[\"order_book_id\", \"date\"]",
           kCollectDoc, nullptr,
           "Tuple[DataFrame, DataFrame, DataFrame, DataFrame, 'CashFlowBuilder', List[Timestamp], DataFrame, "
           "DataFrame]"},
          py::cpp_function(&collect_data));
    timed({"calc_daily_holding_returns", "chinabond_valuations: DataFrame", kHoldingReturnsDoc, nullptr,
           "Tuple[Series, Series, Series]"},
          py::cpp_function(&calc_daily_holding_returns));
    // Registered without `timed`, so pricing a schedule writes no debug record, however often it
    // is called.
    bind::def_function(m,
                       {"ytm_price", "cash_flow: Series, ytm: float, coupon_frequency: float", kYtmPriceDoc,
                        nullptr, "float"},
                       py::cpp_function(&ytm_price));
    // The arguments mix two days: names starting with current_ belong to the later day of the
    // pair, previous_ to the earlier. previous_cash_flows has the shape that
    // CashFlowBuilder.get_cash_flow_at returns, a schedule or None with a flag for each bond.
    timed({"calc_one_day_attribution_terms",
           "bond_information: DataFrame, current_gov_curve: Series, current_valuations: DataFrame, "
           "current_gov_spot_curve: Series, previous_exposures: DataFrame, previous_valuations: DataFrame, "
           "previous_gov_curve: Series, previous_gov_spot_curve: Series, previous_cash_flows: CashFlows, "
           "principal_payment: Series, previous_curve_data: DataFrame",
           kOneDayDoc, nullptr, "DataFrame"},
          py::cpp_function(&calc_one_day_attribution_terms));
    // The arguments join two earlier results: principal_payments is the third Series of
    // calc_daily_holding_returns, while the curves, exposures, builder, trading dates and
    // curve_data carry the names of collect_data's results. The order differs from that tuple,
    // which has no valuations and also holds classification_exposures, so it can't be passed on as
    // it is.
    timed({"calc_daily_attribution_terms",
           "basic_infos: DataFrame, chinabond_valuations: DataFrame, gov_curves: DataFrame, "
           "gov_spot_curves: DataFrame, exposures: DataFrame, cash_flow_builder: 'CashFlowBuilder', "
           "trading_dates: Dates, "
           "principal_payments: Series, curve_data: DataFrame",
           kLoopDoc, nullptr, "DataFrame"},
          py::cpp_function(&calc_daily_attribution_terms));
    // The weights must already sit on the day they earn, as "moved" says: a weight still dated at
    // its own close would be paired with the spread return of the wrong day.
    bind::def_function(m,
                       {"calc_sector_spread_return",
                        "bond_weights: Series, classification_exposures: DataFrame, spread_returns: Series", kSectorDoc,
                        nullptr, "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&calc_sector_spread_return));
}

// ---------------------------------------------------------------- the module

constexpr const char* kModuleDoc =
    "债券因子归因\n"
    "\n"
    "Notes：\n"
    "1. 昨日持仓在今天有持仓收益，所有持仓和收益差一天\n";

constexpr const char* kBuilderDoc =
    "One bond factor run's bond terms and vendor schedules, loaded once, with one bond table per\n"
    "trading date; get_cash_flow_at gives every bond of a date its remaining schedule.";

namespace multiperiod {

// ---------------------------------------------------------------- the multi-period names

constexpr const char* kEntryDoc =
    "Bond factor attribution of a bond holding against a bond index over the dates of\n"
    "daily_returns: both sides' daily factor terms linked over the period.\n"
    "\n"
    "daily_weights: Series by (order_book_id, date) of the weights held at each close, or None\n"
    "(sorted in place); daily_returns: the portfolio's daily returns by analysis date;\n"
    "benchmark: a bond index id (str) or None; leverage_ratio: None, a number or a Series by\n"
    "date (the ratio dated t multiplies the weights of the bond trading day before t).\n"
    "A missing date (NaT, None, a blank text) in these dates raises InvalidInput naming the\n"
    "argument and the row, before anything is fetched or sorted.\n"
    "\n"
    "Returns a dict: \"bond_factor_attribution\" (factor tree), \"spread_return_attribution\"\n"
    "(\"sector_credit\", \"credit_sector\" trees), \"krd_attribution\" (\"krd_duration\",\n"
    "\"krd_return\") and \"bond_factor_individual_attribution\" (per-bond records, smallest\n"
    "mean weight first). Opens a progress scope of four steps when none is open.";

constexpr const char* kComputeDoc =
    "The body of multiperiod_bond_factor_attribution, reporting its four progress steps.";

// The recompute happens once and not in a loop, so a day that can't be stored ends in MissingData
// instead of endless requests. The range is read back after storing, so freshly computed days and
// older ones take the same path into the result.
constexpr const char* kIndexCacheDoc =
    "The bond index's daily terms (weighted term table, sector weights, sector spread returns)\n"
    "from start_date to end_date: computed directly without a document store; with one, the\n"
    "missing span of bond trading days is computed and stored, then the whole range read back.\n"
    "Days the store did not keep are computed and stored once more; days still missing raise\n"
    "MissingData naming the index, the collection and the first missing days.";

// One span is returned, not a list of days: with Monday, Wednesday and Friday stored out of a full
// week, it is (Tuesday, Thursday). Wednesday is then computed again, which does no harm because
// saving replaces the document of the same benchmark and day.
constexpr const char* kMissedDoc =
    "The span (first, last) of the range's bond trading days without a stored day document,\n"
    "the whole range when none is stored, or None when every day is stored.";

// The member weights start one close early because a weight earns on the day after it: the close
// before start_date produces the terms of start_date, and the close of end_date would earn outside
// the range.
constexpr const char* kCalcIndexDoc =
    "The bond index's daily terms from its member weights of the closes before start_date to\n"
    "before end_date; raises NoData when the index has no weight there.";

// The key of benchmark and day makes saving repeatable: a second run over the same days replaces
// documents and adds none, which the reader relies on, since it refuses a day stored twice.
constexpr const char* kSaveDoc =
    "Writes one day document per day of the three frames (one bulk of replace-upserts keyed by\n"
    "benchmark and day); frames without rows write nothing.";

// The two fillers mean different things and must not be merged: 0.0 says that the day had no such
// sector, NaN that a value was stored as null.
constexpr const char* kReadDoc =
    "Rebuilds the three frames from the stored day documents of the midnights from start_date\n"
    "to end_date (a sector label a day lacks reads as 0.0, a stored null as NaN). A day stored\n"
    "twice, a record dated another day, a bond twice in a day, a second sector record of a day\n"
    "or a value that is not a number raise ValueError naming the day.";

// Registers the result layouts and the two entry functions. `entry` opens or joins the progress
// scope and then looks up _multiperiod_bond_factor_attribution by its module name, so the text of
// that name has to match the one `entry` uses.
void define_entry(py::module_& m) {
    // `compute` builds this tree from the linked sums of both sides together with the sector
    // allocation and selection. Without weights or without a benchmark, that side's sums are an
    // empty dict.
    bind::define_layout("FactorNode",
                        "factor: str, portfolio: Optional[float], benchmark: Optional[float], active: float, "
                        "children: NotRequired[List[FactorNode]]",
                        "A node of the bond factor tree: a term, its linked value on each side and the active\n"
                        "value; the interest-rate and spread nodes hold their parts as children.");
    bind::define_layout("SpreadNode",
                        "classification: str, portfolio_weight: float, benchmark_weight: float, active_weight: float, "
                        "allocation_return: Optional[float], selection_return: Optional[float], active_return: float, "
                        "children: NotRequired[List[SpreadNode]]",
                        "A node of a spread tree: a sector or rating label (\"汇总\" for the total) with mean\n"
                        "weights and linked allocation and selection; a parent holds its children.");
    // Both trees come from one set of weights, allocation and selection frames; they differ in
    // which part of the sector-rating label is the parent.
    bind::define_layout("SpreadTrees", "sector_credit: List[SpreadNode], credit_sector: List[SpreadNode]",
                        "The spread trees: sectors split by rating, and ratings split by sector.");
    // The durations are the fourth result of daily_holding_factor_attribution and the returns come
    // from the portfolio's linked sums, so the benchmark has no part in this table. Without
    // portfolio weights its inputs are None and an empty dict.
    bind::define_layout("KeyRateAttribution", "krd_duration: Dict[str, float], krd_return: Dict[str, float]",
                        "Key-rate duration and key-rate return by tenor label (\"3M\" .. \"30Y\").");
    // The four field names are the keys that `compute` sets on its result dict, so a rename has to
    // be made in both places.
    bind::define_layout("BondFactorResult",
                        "bond_factor_attribution: List[FactorNode], spread_return_attribution: SpreadTrees, "
                        "krd_attribution: KeyRateAttribution, "
                        "bond_factor_individual_attribution: List[Dict[str, Union[float, str]]]",
                        "The bond factor attribution: the factor tree, the spread trees, the key-rate table and\n"
                        "one record per portfolio bond (its linked terms, order_book_id, symbol and weight).");
    // `entry` passes the four arguments on by position, so this order must equal that of the
    // function below. Leverage example: a ratio of 1.2 dated Tuesday turns a Monday weight of 0.5
    // into 0.6. The caller's weight Series is sorted in place, but the scaled weights are a new
    // Series.
    bind::def_function(m,
                       {"multiperiod_bond_factor_attribution",
                        "daily_weights: SeriesOrNone[\"order_book_id\", \"date\"], daily_returns: Series, "
                        "benchmark: ExactOrNone[Optional[str]], leverage_ratio: LeverageRatio = None",
                        kEntryDoc, nullptr, "BondFactorResult"},
                       py::cpp_function(&entry));
    // The body reports four steps (组合分析, 基准分析, 利差分解, 多期结果合并), and `entry` opens its scope with
    // progress_count 4. Adding or removing a step means changing both.
    bind::def_function(m,
                       {"_multiperiod_bond_factor_attribution", "daily_weights, daily_returns, benchmark, leverage_ratio",
                        kComputeDoc, nullptr, "dict"},
                       py::cpp_function(&compute));
}

// Registers the cached path to the index's daily terms. With a benchmark, `compute` finds
// get_bond_index_attributions by name at the call and unpacks exactly three frames: terms, sector
// weights, sector spread returns. The functions that calculate, save and read use the same three
// in the same order.
void define_index_cache(py::module_& m) {
    // The store's collection is a pymongo Collection, which the module does not import to load.
    bind::def_function(m,
                       {"get_bond_index_attributions", "benchmark: Exact[str], start_date: DateLike, end_date: DateLike",
                        kIndexCacheDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&get_bond_index_attributions));
    bind::def_function(m, {"_find_cache_missed_period", "collection, benchmark, start_date, end_date", kMissedDoc},
                       py::cpp_function(&find_cache_missed_period));
    bind::def_function(m,
                       {"calc_bond_index_attributions", "benchmark: str, start_date: DateLike, end_date: DateLike",
                        kCalcIndexDoc, nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&calc_bond_index_attributions));
    bind::def_function(m,
                       {"save_bond_index_attributions",
                        "collection: Any, benchmark: Exact[str], "
                        "return_terms: ZonedDataFrame[\"order_book_id\", \"date\"], "
                        "sector_weights: DataFrame[\"date\"], sector_spread_returns: DataFrame[\"date\"]",
                        kSaveDoc, nullptr, "None"},
                       py::cpp_function(&save_bond_index_attributions));
    bind::def_function(m,
                       {"get_index_attributions_from_cache",
                        "collection: Any, benchmark: Exact[str], start_date: DateLike, end_date: DateLike", kReadDoc,
                        nullptr, "Tuple[DataFrame, DataFrame, DataFrame]"},
                       py::cpp_function(&get_index_attributions_from_cache));
}

}  // namespace multiperiod
}  // namespace attribution_module

// Builds the Python module in dependency order: the imported names first, then profile, since both
// the daily functions and CashFlowBuilder.get_cash_flow_at are wrapped with it, then the
// functions, and the class once its member dict is full. The functions of the multi-period entry
// fetch their helpers by name when they run, so a misspelt name shows up at the first call and not
// at import.
CORVANE_MODULE(attribution, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = kModuleDoc;

    // Imports, in load order; nothing here reads market data, the caches or the database.
    bind::import_module(m, "calendar");
    bind::import_module(m, "time");
    bind::import_names(m, "collections", {"defaultdict"});
    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "numpy", "np");
    bind::import_names(m, "scipy.interpolate", {"interp1d"});
    bind::import_names(m, "dateutil.relativedelta", {"relativedelta"});
    // `compute` calls this twice, once with the portfolio's and once with the benchmark's daily
    // returns, each against a zero series. Each side thus gets its own coefficients by date.
    bind::import_names(m, "corvane.analysis.linking", {"linking_coef"});
    // `entry` opens the progress scope on this object and the step reports go to its
    // report_progress.
    bind::import_names(m, "corvane.analysis.context", {"analysis_context"});
    bind::import_names(m, "corvane.analysis.benchmark", {"get_benchmark_daily_return"});
    bind::import_names(m, "corvane.exceptions", {"NoData", "InvalidInput"});
    // `compute` hands it both sides' sector weights and spread returns with both sets of linking
    // coefficients, and expects three results: allocation, selection and weights.
    bind::import_names(m, "corvane.analysis.sectorsplit", {"calc_sectorsplit_attribution"});
    bind::import_names(m, "corvane.analysis.cache", {"get_cache_mongo_database"});
    bind::import_names(m, "corvane.marketdata", {"index_weight_data"});
    bind::import_names(m, "corvane.analysis.gradeorder", {"credit_sector_score"});
    bind::import_names(m, "corvane.namesets", {"MongoCollections"});
    // A Series of leverage ratios is re-dated through tivorac.bond.get_previous_trading_date, one
    // call per date.
    bind::import_module(m, "tivorac");

    bind_builder_types(m);

    // The registered function is kept as well as set on the module, because the timed functions
    // below are wrapped by calling it during the load.
    py::object profile_fn = bind::def_function(
        m, {"profile", "func: Callable[..., Any]", kProfileDoc, nullptr, "Callable[..., Any]"},
        py::cpp_function(&profile));
    multiperiod::define_entry(m);
    define_daily_attribution(m, profile_fn);
    multiperiod::define_index_cache(m);

    // CashFlowBuilder: a plain class; get_cash_flow_at is timed.
    const std::string name = m.attr("__name__"_name).cast<std::string>();
    // A second alias dict for the class: the one in define_daily_attribution is local to that
    // function, and get_cash_flow_at names CashFlows as its return type.
    py::dict names;
    names["CashFlows"] = bind::annotation("Mapping[str, Tuple[Optional[Series], bool]]");
    // The two vendor-schedule loaders take bond_list and no self. Without this wrapper, a call
    // through an instance would pass the instance as bond_list.
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod"_name);
    py::dict members;
    // The trailing call makes one memo object and stores it on the class, not in __init__, so it
    // is shared between builders and outlives each of them.
    members["cash_flow_cache"] = make_memo_type(m)();
    // The fourth field is the qualified name. Module functions pass nullptr there, while methods
    // spell out the class, so that the name reads CashFlowBuilder.__init__ and not plain __init__.
    members["__init__"] = bind::make_function(
        name,
        {"__init__",
         "self, bond_list: List[str], basic_infos: DataFrame, "
         "chinabond_valuation: DataFrame[\"order_book_id\", \"date\"], "
         "trading_dates: Dates",
         kInitDoc, "CashFlowBuilder.__init__", "None"},
        py::cpp_function(&builder_init));
    members["_build_bond_information"] = bind::make_function(
        name,
        {"_build_bond_information",
         "self, date, basic_infos, coupon_rate_adjustment, prepayment_infos, option_infos, initial_cash_flows, "
         "chinabond_valuation, chinabond_valuation_long",
         kBuildDoc, "CashFlowBuilder._build_bond_information"},
        py::cpp_function(&build_bond_information));
    members["_get_expect_cash_flow"] = staticmethod(bind::make_function(
        name, {"_get_expect_cash_flow", "bond_list", kExpectDoc, "CashFlowBuilder._get_expect_cash_flow"},
        py::cpp_function(&get_expect_cash_flow)));
    members["_get_initial_cash_flow"] = staticmethod(bind::make_function(
        name, {"_get_initial_cash_flow", "bond_list", kInitialDoc, "CashFlowBuilder._get_initial_cash_flow"},
        py::cpp_function(&get_initial_cash_flow)));
    members["_get_cash_flow_at"] = bind::make_function(
        name, {"_get_cash_flow_at", "self, order_book_id, date, bond_info", kLookupOneDoc, "CashFlowBuilder._get_cash_flow_at"},
        py::cpp_function(&get_cash_flow_at_one));
    // Wrapped in profile like the timed module functions: one debug record covers the lookup of a
    // whole date. The per-bond _get_cash_flow_at above is left unwrapped and writes none.
    members["get_cash_flow_at"] = profile_fn(bind::make_function(
        name, {"get_cash_flow_at", "self, date: DateLike", kLookupDoc, "CashFlowBuilder.get_cash_flow_at", "CashFlows"},
        py::cpp_function(&get_cash_flow_at), names));
    // Receives the wrapped method, the same object that the class gets, so this has to follow the
    // assignment above.
    set_lookup_method(members["get_cash_flow_at"]);
    m.attr("CashFlowBuilder"_name) = bind::make_class(name, "CashFlowBuilder", members, kBuilderDoc);

    bind::def_function(m,
                       {"collect_option_info", "bond_list: List[str]", kCollectOptionDoc, nullptr,
                        "Optional[DataFrame]"},
                       py::cpp_function(&collect_option_info));
    // The date is optional: leaving it out takes the first exercise among all rows, past ones
    // included.
    bind::def_function(m,
                       {"find_future_exec_date", "option_info: DataFrame, date: Optional[Timestamp] = None",
                        kFutureExecDoc, nullptr, "Series"},
                       py::cpp_function(&find_future_exec_date));
    bind::def_function(m,
                       {"get_coupon_rates",
                        "bond_info: Series, coupon_dates: List[Timestamp], coupon_rate_adjustment: DataFrame",
                        kCouponRatesDoc, nullptr, "Series"},
                       py::cpp_function(&get_coupon_rates));
    bind::def_function(m,
                       {"get_chinabond_short_maturity_date", "bond_information: DataFrame, date: DateLike",
                        kShortMaturityDoc, nullptr, "Series"},
                       py::cpp_function(&get_chinabond_short_maturity_date));
    bind::def_function(m,
                       {"cash_flow_tenor_adjustment", "cash_flow: Series, date: DateLike", kTenorDoc, nullptr,
                        "Series"},
                       py::cpp_function(&cash_flow_tenor_adjustment));
    // Either table may be None for a bond without repayments or without resets. The (None, False)
    // result is what makes _get_cash_flow_at fall back to the vendor's expected schedule.
    bind::def_function(m,
                       {"calc_cash_flow",
                        "bond_info: Series, bond_prepayment: DataFrameOrNone, "
                        "coupon_rate_adjustment: DataFrameOrNone",
                        kCalcCashFlowDoc, nullptr, "Tuple[Optional[Series], bool]"},
                       py::cpp_function(&calc_cash_flow));
    // Labels join sector and rating with "-": a bond without a sector but rated AAA falls under
    // "其他-AAA", and one with neither under "其他-无评级". Columns follow first appearance, so their
    // order depends on the row order of the valuations; select them by label, not by position.
    bind::def_function(m,
                       {"get_classification_exposure", "china_valuations: DataFrame[\"order_book_id\", \"date\"]",
                        kClassificationDoc, nullptr, "DataFrame"},
                       py::cpp_function(&get_classification_exposure));
}
