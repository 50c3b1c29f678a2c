// corvane.analysis.brinson.analysis: the Brinson industry attribution registered with the
// analysis context. Industry class frames of the portfolio and of its benchmark, linked
// allocation, selection and risk per industry, the return decomposition by asset
// category (kept per analysis) and the daily income trends, in one result dictionary.
//
// The collaborators are bound as module attributes when the module loads and are looked
// up there at every call, the way a Python module resolves its global names.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/gather.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/bind/progress.hpp"
#include "corvane/core/gainsplit.hpp"
#include "corvane/core/levels.hpp"

namespace analysis_module {

using bind::kNaN;
// Used twice, for the registration in the module block and for the scope that brinson_entry opens.
// Both have to be given the same number of steps, so change it here and not at either call.
constexpr int kProgressSteps = 4;
constexpr const char* kScopeName = "bond_factor_analysis";

using bind::global;
using bind::truth;

constexpr const char* kEntryDoc =
    "Brinson industry attribution of a portfolio against its benchmark.\n"
    "daily_weights: holding series (date, order_book_id, asset_type) of the weights held at\n"
    "each close; daily_returns: the portfolio's daily returns, or None to derive them;\n"
    "benchmark_info: the benchmark description; leverage_ratio: None, a number or a Series\n"
    "by date; analysis_id: the analysis whose progress scope is opened when none is open;\n"
    "standard: the industry classification standard; special_assets_return: returns of\n"
    "special assets. Returns {\"gainsplits\": [...], \"attribution\": {\"brinson\": [...]},\n"
    "\"excel_report\": {\"income_trends\": [...]}}.\n"
    "The portfolio object and the decomposition are kept per analysis: inside\n"
    "`with analysis_context.analysis(analysis_id):` every call shares those built by the first\n"
    "one; without such a host selection each call builds its own, dropped when the outermost\n"
    "progress scope (its own, or the host's) closes.";

constexpr const char* kWorkerDoc =
    "The Brinson computation of one analysis: industry frames of both sides, linked\n"
    "allocation/selection/risk records sorted for the report, the return decomposition\n"
    "(computed once per analysis and kept under \"gainsplit\") and the income trends.";

// ---------------------------------------------------------------- benchmark frames
// Industry frames of a mix of indexes: the mix-weighted sum of the components' weights
// and the weight-averaged industry returns (0 / 0 where no component holds the industry).
py::tuple mixed_index_frames(py::handle detail, py::handle dates, py::handle standard) {
    // Each component's weights are scaled by its share of the mix, and its returns are multiplied
    // by those scaled weights, so the last division is a weighted mean. With shares 0.6 and 0.4,
    // industry weights 0.10 and 0.20 and returns 0.01 and 0.02, the scaled weights are 0.06 and
    // 0.08, the summed weight is 0.14 and the return is (0.0006 + 0.0016) / 0.14, about 0.0157.
    py::list scaled_weights, weighted_returns;
    py::object service = global("get_index_industry_weight_and_return");
    for (py::handle item : detail.attr("items"_name)()) {
        // pair[0] is what the service is asked about and pair[1] is its multiplier in the mix. The
        // service is called once per item, so the number of requests grows with the size of the
        // mix.
        py::tuple pair = bind::unpack(item, 2);
        py::tuple frames = bind::unpack(service(pair[0], dates, standard), 2);
        py::object scaled = py::object(frames[0]) * py::object(pair[1]);
        scaled_weights.append(scaled);
        weighted_returns.append(py::object(frames[1]) * scaled);
    }
    py::object pd = bind::pandas();
    // concat stacks the component frames, so a date occurs once per component until the grouping
    // on index level 0 folds it back to one row. The pandas sum skips NaN: an industry held by one
    // component alone keeps that component's weight, and one held by none on that date sums to 0.
    py::object weights = pd.attr("concat"_name)(scaled_weights).attr("groupby"_name)("level"_a = 0).attr("sum"_name)();
    // A NaN component return is skipped in the numerator while its weight still counts in the
    // denominator, so it acts like a return of 0. Division by a zero weight gives NaN in pandas
    // instead of raising, and that NaN stays in the returned frame.
    py::object returns = pd.attr("concat"_name)(weighted_returns).attr("groupby"_name)("level"_a = 0).attr("sum"_name)() / weights;
    return py::make_tuple(weights, returns);
}

// One column `label` holding weight 1 and the benchmark's daily return on every date.
py::tuple single_class_frames(py::handle label, py::handle dates, py::handle daily_return) {
    // For benchmarks that come without an industry breakdown. With the full weight of 1 on a
    // single label, the weighted return of that class is the benchmark's own daily return.
    py::object pd = bind::pandas();
    py::list columns;
    columns.append(label);
    // The scalar 1 is spread over every date. The label goes in as a one-element list because
    // pandas expects a list-like for the columns.
    py::object weights = pd.attr("DataFrame"_name)(1, "index"_a = dates, "columns"_a = columns);
    py::dict column;
    column[label] = daily_return;
    // With an explicit index pandas aligns a Series by label: a date that the daily returns lack
    // becomes NaN, and a return outside `dates` is dropped.
    py::object returns = pd.attr("DataFrame"_name)(column, "index"_a = dates);
    return py::make_tuple(weights, returns);
}

// ---------------------------------------------------------------- industry records
py::list brinson_records(py::handle result, const std::string& what) {
    // keys[k] is read from the attribution result and fields[k] is the record field it fills, so
    // both arrays must keep the same order. Allocation and selection must also stay at positions 0
    // and 1, because active_return adds values[0] and values[1] by number.
    static const char* const keys[6] = {"allocation", "selection", "p_industry_weight",
                                        "b_industry_weight", "allocation_risk", "selection_risk"};
    static const char* const fields[6] = {"allocation_return", "selection_return", "portfolio_weight",
                                          "benchmark_weight", "allocation_risk", "selection_risk"};
    std::vector<py::object> entries;
    for (const char* key : keys) entries.push_back(result[py::str(key)]);
    // The index of the allocation entry decides which industries are reported. The other entries
    // are fitted to it, so an industry that occurs only in one of them gets no record.
    py::object industries = entries[0].attr("index"_name);
    const std::size_t n = py::len(industries);

    // Each entry's value per reported industry, NaN where the entry lacks the label.
    std::vector<bind::F64Array> columns;
    for (std::size_t k = 0; k < 6; ++k) {
        bind::F64Array v = bind::float_values(entries[k], what + "[\"" + keys[k] + "\"]");
        columns.push_back(bind::values_on_axis(v, entries[k].attr("index"_name), industries, kNaN));
    }
    // These raw pointers are valid only while `columns` owns the arrays, so `columns` must not be
    // changed or dropped before the records are built.
    std::vector<const double*> values;
    for (const bind::F64Array& column : columns) values.push_back(column.data());

    std::vector<py::object> records, scores;
    // Scores are computed once per record before the sort, so that comparing two records does not
    // call the scoring function again.
    py::object score = global("credit_sector_score");
    for (std::size_t i = 0; i < n; ++i) {
        py::object industry = industries[py::int_(i)];
        py::dict record;
        record["industry"] = industry;
        for (std::size_t k = 0; k < 6; ++k) record[fields[k]] = py::float_(values[k][i]);
        // Allocation plus selection: 0.002 and -0.0005 give 0.0015. A NaN in either one makes the
        // sum NaN, which matches the NaN already shown in that field.
        record["active_return"] = py::float_(values[0][i] + values[1][i]);
        records.push_back(record);
    }
    // Report order: descending sort score of the industry, stable for equal scores.
    for (const py::object& record : records) scores.push_back(score(record["industry"]));
    // Positions are sorted instead of the records themselves, because `records` and `scores` are
    // parallel lists and have to stay matched while the comparator reads them. Scores 1, 3, 3 give
    // the order 1, 2, 0.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Position a goes first when its score is greater, which gives the descending order. The
        // comparison runs Python code and may fail; it then returns -1 with an error set, which
        // has to be thrown here and not be taken for "not greater".
        const int greater = PyObject_RichCompareBool(scores[a].ptr(), scores[b].ptr(), Py_GT);
        if (greater < 0) throw py::error_already_set();
        return greater == 1;
    });
    py::list sorted;
    for (std::size_t i : order) sorted.append(records[i]);
    return sorted;
}

// ---------------------------------------------------------------- income trends
py::list income_trends(py::handle p_perf) {
    // Three series on different axes are joined per analysis date: the portfolio's cumulative
    // return by position i, the benchmark's by looking the date up in its own index, and the
    // invested weight by looking the date up in the date level of the weights. The indices i, b
    // and w in the last loop must not be mixed up.
    py::object dates = p_perf.attr("dates"_name);
    py::object p_daily = p_perf.attr("portfolio_daily_return"_name);
    py::object b_daily = p_perf.attr("benchmark_daily_return"_name);

    bind::F64Array p_values = bind::float_values(p_daily, "BookYield.portfolio_daily_return");
    bind::F64Array b_values = bind::float_values(b_daily, "BookYield.benchmark_daily_return");
    // Both series are accumulated over their full length before the dates are picked. A benchmark
    // return on a day that is not in `dates` therefore still counts in every later benchmark
    // point.
    bind::F64Array p_cum = bind::new_vector(p_values.size()), b_cum = bind::new_vector(b_values.size());
    {
        // The spans are taken while the GIL is held. The block below works on these spans alone,
        // since Python objects may not be touched once it is released.
        const std::span<const double> pv = bind::view(p_values), bv = bind::view(b_values);
        const std::span<double> pc = bind::view_mut(p_cum), bc = bind::view_mut(b_cum);
        bind::without_gil([&] {
            core::cumulative_returns(pv, pc);
            core::cumulative_returns(bv, bc);
        });
    }

    // Invested weight per earning date: the shifted weights of every holding but cash,
    // leverage not taken out, summed per date.
    py::object weights = p_perf.attr("shifted_asset_weight"_name);
    py::object index = weights.attr("index"_name);
    py::list names = py::list(index.attr("names"_name));
    // Levels are found by name, so their order in the index does not matter. A missing name raises
    // KeyError before any summing starts.
    auto level_of = [&](const char* name) -> std::size_t {
        for (std::size_t i = 0; i < py::len(names); ++i)
            if (py::object(names[i]).equal(py::str(name))) return i;
        throw py::key_error(std::string("Level ") + name + " not found");
    };
    const std::size_t date_level = level_of("date"), type_level = level_of("asset_type");
    py::object date_values = index.attr("levels"_name)[py::int_(date_level)];
    py::object type_values = index.attr("levels"_name)[py::int_(type_level)];
    // A row's code is the position of its label in the level, so the date codes serve directly as
    // group numbers for `sums` and `counts`, and no date has to be compared per row.
    bind::I64Array date_codes(index.attr("codes"_name)[py::int_(date_level)]);
    bind::I64Array type_codes(index.attr("codes"_name)[py::int_(type_level)]);
    py::list cash;
    cash.append(global("AssetType").attr("CASH"_name));
    // get_indexer wants a list-like, hence the one-element list. It answers -1 when the level has
    // no cash label.
    const std::int64_t cash_code = bind::I64Array(type_values.attr("get_indexer"_name)(cash)).data()[0];
    std::vector<std::uint8_t> keep(static_cast<std::size_t>(type_codes.size()));
    const std::span<const std::int64_t> types = bind::view(type_codes);
    // One group per label of the date level, whether or not a row uses that label. `counts` is
    // what later tells a date without a contribution from a date whose weights add up to 0.
    const std::size_t groups = py::len(date_values);
    std::vector<double> sums(groups);
    std::vector<std::size_t> counts(groups);
    bind::F64Array weight_values = bind::float_values(weights, "BookYield.shifted_asset_weight");
    const std::span<const double> wv = bind::view(weight_values);
    const std::span<const std::int64_t> codes = bind::view(date_codes);
    bind::without_gil([&] {
        core::flags_other_than(types, cash_code, keep);
        core::group_sums(wv, codes, keep, sums, counts);
    });

    // Gives the place of each analysis date in the date level, in the order of `dates`. A negative
    // place means that the weights do not know the date, and the loop tests for it before indexing
    // `sums`.
    bind::I64Array weight_at = bind::positions(date_values, dates);
    bind::I64Array benchmark_at = bind::positions(b_daily.attr("index"_name), dates);
    // "%Y-%m-%d" text of each date (a date index formats all at once).
    py::object labels;
    // A pandas DatetimeIndex formats itself in one call, while a plain list has no strftime and is
    // formatted element by element. Both branches yield something that can be indexed by position.
    if (py::hasattr(dates, "strftime"_name)) {
        labels = dates.attr("strftime"_name)("%Y-%m-%d");
    } else {
        py::list texts;
        for (py::handle d : dates) texts.append(d.attr("strftime"_name)("%Y-%m-%d"));
        labels = texts;
    }

    const std::size_t n = py::len(dates);
    py::list points;
    for (std::size_t i = 0; i < n; ++i) {
        py::dict point;
        point["date"] = labels[py::int_(i)];
        const std::int64_t w = weight_at.data()[i];
        // None means that the date is absent from the weights or has a count of 0. A real sum of 0
        // is still reported as 0.0.
        point["weight"] = (w >= 0 && counts[static_cast<std::size_t>(w)] > 0)
                              ? py::object(py::float_(sums[static_cast<std::size_t>(w)]))
                              : py::object(py::none());
        // The portfolio value is read by position, so `dates` must run in step with
        // portfolio_daily_return. With 250 dates and 249 returns the loop raises at i = 249
        // instead of reading past the buffer, and the points built so far are discarded.
        if (i >= static_cast<std::size_t>(p_cum.size())) throw py::index_error("single positional indexer is out-of-bounds");
        point["portfolio"] = py::float_(p_cum.data()[i]);
        // The cumulative value is taken at the benchmark's own position. If the first analysis
        // date sits at place 3 of the benchmark index, b_cum[3] is reported, which already
        // includes the three returns before it.
        const std::int64_t b = benchmark_at.data()[i];
        point["benchmark"] = b >= 0 ? py::object(py::float_(b_cum.data()[b])) : py::object(py::none());
        points.append(point);
    }
    return points;
}

// ---------------------------------------------------------------- the worker
py::dict brinson_worker(py::object p_perf, py::object standard) {
    // All inputs come from p_perf. Frames for both sides are built with the same dates and the
    // same standard, then go together into the attribution; the decomposition and the income
    // trends work from p_perf directly and do not use those frames.
    py::object context = global("analysis_context");

    // Industry frames of the portfolio: de-levered weights on their earning dates.
    py::tuple p_frames = bind::unpack(global("classify_by_industry")(p_perf.attr("shifted_asset_weight_no_leverage"_name),
                                                                    p_perf.attr("asset_holding_return"_name),
                                                                    p_perf.attr("dates"_name), standard),
                                      2);

    // Industry frames of the benchmark, by its type.
    py::object benchmark_type = p_perf.attr("benchmark_type"_name);
    py::object types = global("BenchmarkType");
    // One (weights, returns) pair is filled in by exactly one branch below. Types are compared by
    // Python equality with the members of BenchmarkType, and whatever matches none of the three
    // named ones takes the last branch.
    py::tuple b_frames;
    if (benchmark_type.equal(types.attr("INDEX"_name))) {
        b_frames = bind::unpack(global("get_index_industry_weight_and_return")(p_perf.attr("benchmark_detail"_name),
                                                                             p_perf.attr("dates"_name), standard),
                                2);
    } else if (benchmark_type.equal(types.attr("MIXED_INDEX"_name))) {
        b_frames = mixed_index_frames(p_perf.attr("benchmark_detail"_name), p_perf.attr("dates"_name), standard);
    } else if (benchmark_type.equal(types.attr("YIELD_RATE"_name))) {
        // A yield-rate benchmark has no industries, so it is treated as one bond class.
        b_frames = single_class_frames(global("AssetType").attr("BOND"_name), p_perf.attr("dates"_name),
                                       p_perf.attr("benchmark_daily_return"_name));
    } else {
        // The remaining types put the whole benchmark under the default industry label, so its
        // return is still present in the attribution.
        b_frames = single_class_frames(global("INDUSTRY_DEFAULT"), p_perf.attr("dates"_name),
                                       p_perf.attr("benchmark_daily_return"_name));
    }

    context.attr("report_progress"_name)("BRINSON ANALYSIS");

    // Each side linked alone against zeros on the benchmark's dates.
    py::object zero_returns =
        bind::pandas().attr("Series"_name)(0.0, "index"_a = p_perf.attr("benchmark_daily_return"_name).attr("index"_name));
    py::object linking = global("linking_coef");
    py::object portfolio_linking = linking(p_perf.attr("portfolio_daily_return"_name), zero_returns);
    py::object benchmark_linking = linking(p_perf.attr("benchmark_daily_return"_name), zero_returns);

    py::object result = global("brinson_attribution")(p_frames[0], p_frames[1], b_frames[0], b_frames[1],
                                                      "portfolio_linking"_a = portfolio_linking,
                                                      "benchmark_linking"_a = benchmark_linking);
    py::list records = brinson_records(result, bind::answer_of("brinson_attribution"));

    // Return decomposition by asset category, once per analysis.
    context.attr("report_progress"_name)("大类资产收益拆解");
    // None stands for "not computed yet". A stored decomposition is taken as it is, without
    // comparing it with the p_perf of this call, so all calls that share an analysis share the
    // first result.
    py::object gainsplits = context.attr("get_data"_name)("gainsplit");
    if (gainsplits.is_none()) {
        gainsplits = global("gainsplit_by_category_of_assets")(
            p_perf.attr("shifted_asset_weight"_name), p_perf.attr("asset_holding_return"_name), p_perf.attr("benchmark_type"_name),
            p_perf.attr("benchmark_detail"_name), p_perf.attr("portfolio_daily_return"_name),
            p_perf.attr("benchmark_daily_return"_name), p_perf.attr("dates"_name),
            "leverage_ratio"_a = p_perf.attr("shifted_leverage_ratio"_name));
        // Stored only after the computation has returned. If it raises, nothing is kept under the
        // key and the next call tries again.
        context.attr("set_data"_name)("gainsplit", gainsplits);
    }

    py::list trends = income_trends(p_perf);

    py::dict attribution, report, out;
    attribution["brinson"] = records;
    report["income_trends"] = trends;
    out["gainsplits"] = gainsplits;
    out["attribution"] = attribution;
    out["excel_report"] = report;
    return out;
}

// ---------------------------------------------------------------- the entry
py::object brinson_entry(py::object daily_weights, py::object daily_returns, py::object benchmark_info,
                         py::object leverage_ratio, py::object analysis_id, py::object standard,
                         py::object special_assets_return) {
    // Checked before anything else, so an unsupported standard fails before the holdings are read
    // and before a progress scope is opened.
    if (!truth(global("BrinsonStandard").attr("contains"_name)(standard))) {
        // The value is wrapped in a tuple because the % operator would otherwise spread a standard
        // that is itself a tuple over several placeholders.
        py::str message = py::str("行业分类标准不支持 %s").attr("__mod__"_name)(py::make_tuple(standard));
        bind::raise_error("InvalidInput", message);
    }
    // Before any work: returns to analyse, and weights that are fractions of the portfolio.
    if (!daily_returns.is_none()) bind::require_rows(daily_returns, "daily_returns");
    bind::refuse_percent_weights(daily_weights, py::str("date"), "daily_weights");
    // Mind the argument order: the benchmark comes before the returns here, while the entry takes
    // them the other way round. This runs before the progress scope of this call is opened.
    py::object p_perf = global("get_bookyield_from_context")(daily_weights, benchmark_info, daily_returns,
                                                             special_assets_return, leverage_ratio);
    // Inside the host's progress scope, or one of our own when none is open.
    return bind::in_progress_scope(
        global("analysis_context"), [&] { return global("_brinson_analysis")(p_perf, standard); }, kProgressSteps,
        "name"_a = kScopeName, "analysis_id"_a = analysis_id);
}

}  // namespace

// The order of this block matters. Collaborators become module attributes first, because the
// registration and the default standard further down are read from those attributes while the
// module loads.
CORVANE_MODULE(analysis, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Brinson industry attribution with the return decomposition by asset category and income trends.";

    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "numpy", "np");
    bind::import_names(m, "corvane.analysis.brinson.brinson", {"brinson_attribution"});
    bind::import_names(m, "corvane.analysis.brinson.benchstore", {"get_index_industry_weight_and_return"});
    bind::import_names(m, "corvane.analysis.classification", {"classify_by_industry", "INDUSTRY_DEFAULT"});
    // BookYield is not called in this module. It is imported to resolve the annotation of
    // _brinson_analysis at the end of this block.
    bind::import_names(m, "corvane.analysis.bookyield", {"get_bookyield_from_context", "BookYield"});
    bind::import_names(m, "corvane.analysis.gainsplit", {"gainsplit_by_category_of_assets"});
    bind::import_names(m, "corvane.namesets", {"BenchmarkType", "AssetType", "BrinsonStandard"});
    bind::import_names(m, "corvane.exceptions", {"InvalidInput"});
    bind::import_names(m, "corvane.analysis.context", {"analysis_context"});
    bind::import_names(m, "corvane.analysis.linking", {"linking_coef"});
    bind::import_names(m, "corvane.namesets", {"AnalysisModel"});
    bind::import_names(m, "corvane.analysis.gradeorder", {"credit_sector_score"});

    // Registration: the decorator is made first, then the function (its default standard
    // read now, once), then the decorator's answer becomes the module's brinson_analysis.
    py::object register_model = m.attr("analysis_context"_name).attr("analysis_func"_name)(kProgressSteps,
                                                                                m.attr("AnalysisModel"_name).attr("BRINSON"_name));
    // The field names follow what brinson_records writes, so a field added there belongs here too.
    // Layouts go from inner to outer: BrinsonResult names BrinsonAttribution, which names
    // BrinsonRecord.
    bind::define_layout("BrinsonRecord",
                        "industry: str, allocation_return: float, selection_return: float, portfolio_weight: float, "
                        "benchmark_weight: float, allocation_risk: float, selection_risk: float, active_return: float",
                        "One industry of the Brinson attribution (NaN where the core has no value).");
    // weight and benchmark are optional because income_trends writes None for a date it cannot
    // find. The portfolio value is read by position and raises instead, so it is a plain float.
    bind::define_layout("IncomeTrendPoint",
                        "date: str, weight: Optional[float], portfolio: float, benchmark: Optional[float]",
                        "One analysis date of the income trends: the non-cash weight and the cumulative returns.");
    bind::define_layout("BrinsonAttribution", "brinson: List[BrinsonRecord]");
    bind::define_layout("BrinsonExcelReport", "income_trends: List[IncomeTrendPoint]");
    bind::define_layout("BrinsonResult",
                        "gainsplits: List[SplitNode], attribution: BrinsonAttribution, "
                        "excel_report: BrinsonExcelReport",
                        "The Brinson result: the return decomposition tree, the industry records and the\n"
                        "income trends.");
    py::dict defaults;
    // The signature text below refers to its default by the name _DEFAULT_STANDARD, and this
    // dictionary supplies the value behind that name.
    defaults["_DEFAULT_STANDARD"] = m.attr("BrinsonStandard"_name).attr("SHENWAN"_name);
    py::object entry = bind::make_function(
        "corvane.analysis.brinson.analysis",
        {"brinson_analysis",
         "daily_weights: Series[\"date\", \"order_book_id\", \"asset_type\"], daily_returns: SeriesOrNone, "
         "benchmark_info: Optional[BenchmarkInfo] = None, "
         "leverage_ratio: LeverageRatio = None, analysis_id: Optional[str] = None, "
         "standard: StandardName = _DEFAULT_STANDARD, special_assets_return: Optional[Series] = None",
         kEntryDoc, nullptr, "BrinsonResult"},
        py::cpp_function(&brinson_entry), defaults);
    // The public name gets what the decorator returns, not `entry` itself, so callers go through
    // whatever the registration wraps around it.
    m.attr("brinson_analysis"_name) = register_model(entry);

    py::dict annotations;
    annotations["BookYield"] = m.attr("BookYield"_name);
    // brinson_entry reaches the worker through global("_brinson_analysis"), so this name and the
    // one in that call must stay equal.
    bind::def_function(m, {"_brinson_analysis", "p_perf: BookYield, standard", kWorkerDoc},
                       py::cpp_function(&brinson_worker), annotations);
}
