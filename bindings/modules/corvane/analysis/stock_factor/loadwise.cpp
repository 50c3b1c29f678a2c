// corvane.analysis.stock_factor.loadwise: multi-period factor attribution of a portfolio and
// its benchmark, return and risk, against the stock risk model's daily factor returns.
//
// The tables are matched once against the union of the exposure dates (label positions) and
// read in place; the forward fill, the three sides' daily terms, their risk contributions,
// linked sums and the mean exposures are native sweeps over them, a block of dates at a time,
// without a daily table of their own (core/factorsplit).
#include <string>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/alignment.hpp"
#include "corvane/bind/blocks.hpp"
#include "corvane/bind/gather.hpp"
#include "corvane/bind/matching.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/benchmark.hpp"
#include "corvane/core/factorsplit.hpp"
#include "corvane/core/table.hpp"

namespace loadwise_module {

using bind::global;

constexpr const char* kDoc = R"DOC(股票多因子归因: 组合与基准的收益和风险按风格、行业、国家因子, 特异收益和其他收益拆解

:param p_tiltmap: pd.DataFrame, 组合因子暴露度
:param b_tiltmap: pd.DataFrame, 基准因子暴露度
:param p_stock_holding_returns: pd.Series, 组合股票日收益率
:param b_stock_holding_returns: pd.Series, 基准股票日收益率
:param p_holding_returns: pd.Series, 组合日收益率
:param b_holding_returns: pd.Series, 基准日收益率
:param portfolio_linking: pd.Series, 组合连接系数
:param benchmark_linking: pd.Series, 基准连接系数
:param model: StockFactorModel, 使用的因子数据模型版本
:return: dict
    - portfolio_return: pd.Series, 组合各因子收益，含特异收益率 specific_return
    - portfolio_exposure: pd.Series, 组合对各因子的暴露度均值
    - benchmark_return: pd.Series, 基准各因子收益，含特异收益率 specific_return
    - benchmark_exposure: pd.Series, 基准对各因子的暴露度均值
    - portfolio_risk: pd.Series, 组合各因子风险贡献
    - benchmark_risk: pd.Series, 基准各因子风险贡献
    - active_risk: pd.Series, 主动风险暴露
    - active_exposure: pd.Series, 组合对各因子的主动暴露度均值
    - active_return: pd.Series, 组合对因子的主动收益

Each risk entry is the covariance of a daily term with a reference return divided by the
deviation of the side's total daily return (0.0 throughout when that deviation is 0). The
portfolio's reference is its total return, so its entries add up to its total risk; the
benchmark's and the active side's reference is their return from stocks, so their entries
do not add up to the total risk when the side holds assets other than stocks.)DOC";

// The exposure table and the stock return series of one side carry the same dates, position
// by position; checked whatever the interpreter's assertion switch.
void check_aligned(py::handle tiltmap, py::handle stock_returns, const char* side) {
    py::object a = tiltmap.attr("index"_name), b = stock_returns.attr("index"_name);
    if (a.is(b)) return;
    if (const auto x = bind::plain_days(a)) {
        const auto y = bind::plain_days(b);
        if (y && std::equal(x->data(), x->data() + x->size(), y->data(), y->data() + y->size())) return;
    }
    const std::size_t n = py::len(a), m = py::len(b);
    const std::string what = std::string(side) + "因子暴露度与" + side + "股票日收益率";
    if (n != m)
        throw py::value_error(what + "的日期数不同: " + std::to_string(n) + " != " + std::to_string(m));
    py::array_t<bool> equal(a.attr("__eq__"_name)(b));
    for (std::size_t i = 0; i < n; ++i) {
        if (equal.data()[i]) continue;
        bind::raise_error(PyExc_AssertionError, what + "的日期在第 " + std::to_string(i) + " 个位置不同: " + py::str(a[py::int_(i)]).cast<std::string>() +
                        " != " + py::str(b[py::int_(i)]).cast<std::string>());
    }
}

// The exposure table on `dates`: missing cells take the column's last earlier value, then 0.0.
// An index already equal to `dates` is filled in the caller's table itself, in place, and then
// seen on `dates` without a copy: reindexing such a table without a copy shares its data, which
// under copy-on-write a fill of the reindexed table would no longer reach.
py::object align_exposure(py::handle tiltmap, py::handle dates) {
    if (bind::truth(tiltmap.attr("index"_name).attr("equals"_name)(dates))) {
        tiltmap.attr("ffill"_name)("inplace"_a = true);
        tiltmap.attr("fillna"_name)(0.0, "inplace"_a = true);
        return bind::reindex_sharing(tiltmap, dates);
    }
    py::object aligned = bind::reindex_sharing(tiltmap, dates);
    aligned.attr("ffill"_name)("inplace"_a = true);
    aligned.attr("fillna"_name)(0.0, "inplace"_a = true);
    return aligned;
}

// An exposure table seen on `dates` as align_exposure makes it: its cells read in place, the
// row of each date (-1 where it has none; the kernel fills forward). A table on other dates is
// matched by its labels; one already on `dates` without a missing cell is read as it stands.
// A table on `dates` with missing cells, or on repeated dates, takes the pandas road (which
// fills the caller's table in the first case, and refuses repeated dates).
struct Exposure {
    bind::F64Strided values;
    bind::I64Array rows;
    core::GridSource on(const bind::I64Array& cols) const { return {bind::table_view(values), bind::view(rows), bind::view(cols)}; }
};

bool is_identity(const bind::I64Array& rows) {
    const std::int64_t* r = rows.data();
    for (py::ssize_t i = 0; i < rows.size(); ++i)
        if (r[i] != i) return false;
    return true;
}

Exposure exposure_on(py::handle tiltmap, const bind::DayGrid& grid) {
    py::object index = tiltmap.attr("index"_name);
    const std::size_t T = py::len(grid.axis());
    if (bind::plain_days(index) || bind::truth(index.attr("is_unique"_name))) {
        bind::I64Array rows = grid.positions_in(index);
        bind::F64Strided values = bind::frame_values(tiltmap);
        const core::TableView table = bind::table_view(values);
        if (table.rows != T || !is_identity(rows) || !bind::without_gil([&] { return core::any_missing(table); }))
            return {values, rows};
    }
    bind::F64Strided values = bind::frame_values(align_exposure(tiltmap, grid.axis()));
    return {values, bind::identity_positions(T)};
}

// A Series of `values` (float64, one per label) on the index `labels`.
py::object series_of(const bind::F64Array& values, py::handle labels) { return bind::float_series(values, labels); }

// A Series on the dates through the position of each date in it, 0.0 on the dates it lacks.
bind::F64Array on_dates(py::handle series, const bind::I64Array& rows) {
    return bind::take_positions(bind::float_values(series, "a series"), rows, 0.0);
}

bind::F64Array on_dates(py::handle series, const bind::DayGrid& grid) {
    return on_dates(series, grid.positions_in(series.attr("index"_name)));
}

// The linking coefficient of each date: the given series, which must cover exactly `dates`.
bind::F64Array given_linking(py::handle linking, py::handle dates, const char* param) {
    bind::require_series(linking, param);
    bind::I64Array pos = bind::positions(linking.attr("index"_name), dates);  // pandas' error on repeated dates first
    bind::require_aligned_dot(linking.attr("index"_name), dates);
    return bind::take_positions(bind::float_values(linking), pos, 0.0);
}

bind::F64Array linking_of(py::handle given, const bind::F64Array& total, const bind::DayGrid& grid, py::handle zeros,
                          const char* param) {
    py::handle dates = grid.axis();
    if (!given.is_none()) return given_linking(given, dates, param);
    py::object coefficients = global("linking_coef")(series_of(total, dates), zeros);
    if (!bind::is_series(coefficients))
        throw py::value_error("a series must be a Series, got " + std::string(Py_TYPE(coefficients.ptr())->tp_name));
    return bind::take_positions(bind::float_values(coefficients, "a series"), grid.positions_in(coefficients.attr("index"_name)),
                                bind::kNaN);
}

// `labels` followed by "specific_return" and "other" (under the same name).
py::object with_term_labels(py::handle labels) {
    py::list items(py::reinterpret_borrow<py::object>(labels).attr("tolist"_name)());
    items.append("specific_return");
    items.append("other");
    return bind::all_texts(items) ? bind::object_index(items, labels.attr("name"_name))
                 : bind::pandas().attr("Index"_name)(items, "name"_a = labels.attr("name"_name));
}

// Mean exposures with the entries "specific_return" and "other" present and missing: set to
// NaN where the labels exist already, appended otherwise. `extended` is `labels` with the two
// entries appended, made once by the caller when one set of labels serves several results.
py::object exposure_means(const bind::F64Array& means, py::handle labels, py::handle extended) {
    const bool appended = !bind::truth(labels.attr("__contains__"_name)("specific_return")) &&
                          !bind::truth(labels.attr("__contains__"_name)("other"));
    if (!appended) {
        return bind::with_entries(series_of(means, bind::own_axis(labels)),
                                  {{"specific_return", bind::kNaN}, {"other", bind::kNaN}});
    }
    const std::size_t n = static_cast<std::size_t>(means.size());
    bind::F64Array out = bind::new_vector(n + 2);
    std::copy(means.data(), means.data() + n, out.mutable_data());
    out.mutable_data()[n] = out.mutable_data()[n + 1] = bind::kNaN;
    return series_of(out, bind::own_axis(extended));
}

py::object loadwise_attribution(py::object p_tiltmap, py::object b_tiltmap, py::object p_stock_holding_returns,
                                py::object b_stock_holding_returns, py::object p_holding_returns,
                                py::object b_holding_returns, py::object portfolio_linking,
                                py::object benchmark_linking, py::object model) {
    check_aligned(p_tiltmap, p_stock_holding_returns, "组合");
    check_aligned(b_tiltmap, b_stock_holding_returns, "基准");

    const bind::DayGrid grid(bind::sorted_day_union(p_tiltmap.attr("index"_name), b_tiltmap.attr("index"_name)));
    py::handle dates = grid.axis();
    py::object first = dates[py::int_(0)], last = dates[py::int_(-1)];  // IndexError when there are none

    const Exposure p_exposure = exposure_on(p_tiltmap, grid);
    const Exposure b_exposure = exposure_on(b_tiltmap, grid);
    const std::size_t T = py::len(dates);
    py::object p_cols = p_tiltmap.attr("columns"_name), b_cols = b_tiltmap.attr("columns"_name);
    bind::F64Array p_means = bind::new_vector(py::len(p_cols)), b_means = bind::new_vector(py::len(b_cols));

    py::object factor_returns = global("get_factor_return")(first, last, "model"_a = model);
    if (factor_returns.is_none())
        bind::raise_error("MissingData", "因子收益率", py::list(), dates);
    bind::require_frame(factor_returns, "factor_returns");
    py::object factors = factor_returns.attr("columns"_name);
    const std::size_t F = py::len(factors), C = F + 2;
    const bind::F64Strided fr = bind::frame_values(factor_returns);
    const bind::I64Array fr_rows = grid.positions_in(factor_returns.attr("index"_name));
    const bind::I64Array fr_cols = bind::identity_positions(F);
    const bind::I64Array p_factor_cols = bind::positions(p_cols, factors), b_factor_cols = bind::positions(b_cols, factors);

    // Each side's stock returns carry the dates of its exposure table, label by label.
    bind::F64Array p_stock = on_dates(p_stock_holding_returns, p_exposure.rows);
    bind::F64Array b_stock = on_dates(b_stock_holding_returns, b_exposure.rows);
    bind::F64Array p_total = on_dates(p_holding_returns, grid), b_total = on_dates(b_holding_returns, grid);

    // One Series of zeros serves both sides' default coefficients.
    py::object zeros;
    if (portfolio_linking.is_none() || benchmark_linking.is_none()) {
        bind::F64Array none = bind::new_vector(T);
        std::fill(none.mutable_data(), none.mutable_data() + none.size(), 0.0);
        zeros = series_of(none, dates);
    }
    bind::F64Array p_linking = linking_of(portfolio_linking, p_total, grid, zeros, "portfolio_linking");
    bind::F64Array b_linking = linking_of(benchmark_linking, b_total, grid, zeros, "benchmark_linking");

    bind::F64Array p_risk = bind::new_vector(C), b_risk = bind::new_vector(C), a_risk = bind::new_vector(C);
    bind::F64Array p_linked = bind::new_vector(C), b_linked = bind::new_vector(C), a_linked = bind::new_vector(C);
    bind::without_gil([&] {
        const core::FactorSplitInputs in{T,
                                         F,
                                         p_exposure.on(p_factor_cols),
                                         b_exposure.on(b_factor_cols),
                                         {bind::table_view(fr), bind::view(fr_rows), bind::view(fr_cols)},
                                         bind::view(p_stock),
                                         bind::view(b_stock),
                                         bind::view(p_total),
                                         bind::view(b_total),
                                         bind::view(p_linking),
                                         bind::view(b_linking)};
        core::factor_split(in, {bind::view_mut(p_risk), bind::view_mut(b_risk), bind::view_mut(a_risk),
                                bind::view_mut(p_linked), bind::view_mut(b_linked), bind::view_mut(a_linked),
                                bind::view_mut(p_means), bind::view_mut(b_means)});
    });

    // Mean exposures over each table's own columns; the active ones matched by label.
    py::object active_cols = bind::join_axes(p_cols, b_cols);
    bind::F64Array a_means = bind::new_vector(py::len(active_cols));
    {
        bind::F64Array p_on = bind::take_positions(p_means, bind::positions(p_cols, active_cols), bind::kNaN);
        bind::F64Array b_on = bind::take_positions(b_means, bind::positions(b_cols, active_cols), bind::kNaN);
        bind::without_gil([&] { core::active_values(bind::view(p_on), bind::view(b_on), bind::view_mut(a_means)); });
    }

    // Label sets made once and shared by the results that carry them.
    py::object labels = with_term_labels(factors);
    py::object p_extended = with_term_labels(p_cols);
    const bool same_cols = p_cols.is(b_cols) || bind::truth(p_cols.attr("equals"_name)(b_cols));
    py::object b_extended = same_cols && bind::equals(p_cols.attr("name"_name), b_cols.attr("name"_name)) ? p_extended
                                                                                               : with_term_labels(b_cols);
    py::object a_extended = active_cols.is(p_cols) ? p_extended : with_term_labels(active_cols);
    py::dict result;
    result["portfolio_return"] = series_of(p_linked, bind::own_axis(labels));
    result["portfolio_exposure"] = exposure_means(p_means, p_cols, p_extended);
    result["benchmark_return"] = series_of(b_linked, bind::own_axis(labels));
    result["benchmark_exposure"] = exposure_means(b_means, b_cols, b_extended);
    result["portfolio_risk"] = series_of(p_risk, bind::own_axis(labels));
    result["benchmark_risk"] = series_of(b_risk, bind::own_axis(labels));
    result["active_risk"] = series_of(a_risk, bind::own_axis(labels));
    result["active_exposure"] = exposure_means(a_means, active_cols, a_extended);
    result["active_return"] = series_of(a_linked, bind::own_axis(labels));
    return result;
}

}  // namespace

CORVANE_MODULE(loadwise, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = "Multi-period stock factor attribution of a portfolio and its benchmark: return, exposure, risk.";

    bind::import_module(m, "pandas", "pd");
    bind::import_module(m, "tivorac");
    bind::import_names(m, "corvane.analysis.linking", {"linking_coef"});
    bind::import_names(m, "corvane.namesets", {"StockFactorModel"});
    // Bound once, now: a data client without factor returns stops the module from loading.
    bind::import_names(m, "tivorac", {"get_factor_return"});

    bind::define_layout("FactorAttribution",
                        "portfolio_return: Series, benchmark_return: Series, active_return: Series, "
                        "portfolio_exposure: Series, benchmark_exposure: Series, active_exposure: Series, "
                        "portfolio_risk: Series, benchmark_risk: Series, active_risk: Series",
                        "The multi-period factor attribution: linked returns, mean exposures and risk\n"
                        "contributions per factor of the portfolio, the benchmark and the active side.");
    py::dict names;
    names["StockFactorModel"] = m.attr("StockFactorModel"_name);
    bind::def_function(m,
                       {"loadwise_attribution",
                        "p_tiltmap: DataFrame, b_tiltmap: DataFrame, p_stock_holding_returns: Series, "
                        "b_stock_holding_returns: Series, p_holding_returns: Series, b_holding_returns: Series, "
                        "portfolio_linking: SeriesOrNone = None, benchmark_linking: SeriesOrNone = None, "
                        "model: ModelName = StockFactorModel.V1",
                        kDoc, nullptr, "FactorAttribution"},
                       py::cpp_function(&loadwise_attribution), names);
}
