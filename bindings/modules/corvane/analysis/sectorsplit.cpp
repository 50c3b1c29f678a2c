// corvane.analysis.sectorsplit: allocation and selection by class label (Brinson, Hood and
// Beebower, interaction counted in the selection), linked over the analysis period.
#include <limits>
#include <span>

#include "corvane/bind/names.hpp"
#include "corvane/bind/gather.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/sectorsplit.hpp"
#include "corvane/core/table.hpp"

namespace sectorsplit_module {

using bind::kNaN;

// Gives Python two independent functions that split active return into allocation and selection by
// class, both taking ready-made linking coefficients and leaving the arithmetic to a core kernel
// that runs without the GIL. One returns daily effects and copies its inputs onto the axes that
// the same arithmetic on frames would produce, keeping gaps as NaN. The other returns one figure
// per class plus mean weights, reading its inputs through positions on a single sorted grid of
// days and classes.
constexpr const char* kBhbDoc =
    "Daily allocation and selection effects per date and class:\n"
    "allocation = (wp - wb) * rb * kb and selection = wp * (rp * kp - rb * kb), the return\n"
    "frames multiplied row by row by their side's linking coefficient. The operands are\n"
    "combined by date and class label over the union of the labels; where one lacks a\n"
    "date or class the effect is missing. Returns (daily_allocation, daily_selection).";

constexpr const char* kSplitDoc =
    "Linked allocation and selection per class label, and mean weights.\n"
    "The weight frames are aligned to the sorted union of their dates and classes, filled\n"
    "forward along the dates and then with 0; the return frames are aligned to the same grid\n"
    "with 0 where they lack a cell. The caller's frames are never changed. Returns\n"
    "(allocation, selection, weights): Series named \"allocation\" and \"selection\" with\n"
    "index name \"sector\", and a DataFrame with the columns \"portfolio_weight\",\n"
    "\"benchmark_weight\" and \"active_weight\" (plain means over the dates).";

// The two results can have different axes, because allocation does not use the portfolio returns
// and selection does not use the benchmark weights. A class found only in p_sector_returns gets a
// column in the selection frame but none in the allocation frame; one found only in
// b_sector_weights does the reverse.
py::tuple bhb_attribution(py::object p_sector_weights, py::object p_sector_returns, py::object b_sector_weights,
                          py::object b_sector_returns, py::object portfolio_linking, py::object benchmark_linking) {
    // The axes the frame arithmetic gives each effect:
    //   allocation: ((wp - wb) * rb.mul(kb, axis=0))
    //   selection:  wp * (rp.mul(kp, axis=0) - rb.mul(kb, axis=0))
    auto index = [](py::handle f) { return f.attr("index"_name); };
    auto columns = [](py::handle f) { return f.attr("columns"_name); };
    // Multiplying a frame by a series along the dates joins their date indexes, so a date that
    // only the linking series has still becomes a row of the results, with missing effects. The
    // columns remain those of the frame.
    py::object b_linked_rows = bind::join_axes(index(b_sector_returns), benchmark_linking.attr("index"_name));
    py::object p_linked_rows = bind::join_axes(index(p_sector_returns), portfolio_linking.attr("index"_name));

    py::object alloc_rows =
        bind::join_axes(bind::join_axes(index(p_sector_weights), index(b_sector_weights)), b_linked_rows);
    py::object alloc_cols =
        bind::join_axes(bind::join_axes(columns(p_sector_weights), columns(b_sector_weights)), columns(b_sector_returns));
    // The joins nest as the operations do in the formula: the two linked returns are combined
    // first, then the weights.
    py::object sel_rows = bind::join_axes(index(p_sector_weights), bind::join_axes(p_linked_rows, b_linked_rows));
    py::object sel_cols = bind::join_axes(columns(p_sector_weights),
                                          bind::join_axes(columns(p_sector_returns), columns(b_sector_returns)));

    // Computes both effects on the given grid and returns only the one asked for. It is called
    // once per result, since each has its own grid, and the other array of each run is dropped.
    auto effects = [&](py::handle rows, py::handle cols, bool allocation) {
        auto on_grid = [&](py::handle frame, const char* param) {
            // NaN marks a cell the frame lacks and carries through the products and differences,
            // so the effect comes out missing. A fill of 0 would turn the gap into a number that
            // looks like a real effect.
            return bind::frame_copy_on_grid(frame, rows, cols, kNaN, bind::argument(param));
        };
        auto on_rows = [&](py::handle series, const char* param) {
            return bind::series_copy_on_axis(series, rows, kNaN, bind::argument(param));
        };
        bind::F64Array wp = on_grid(p_sector_weights, "p_sector_weights");
        bind::F64Array rp = on_grid(p_sector_returns, "p_sector_returns");
        bind::F64Array wb = on_grid(b_sector_weights, "b_sector_weights");
        bind::F64Array rb = on_grid(b_sector_returns, "b_sector_returns");
        bind::F64Array kp = on_rows(portfolio_linking, "portfolio_linking");
        bind::F64Array kb = on_rows(benchmark_linking, "benchmark_linking");
        // The fields are set by position and the six views share one type, so two swapped
        // arguments would still compile and give wrong effects.
        core::ClassFrames f{py::len(rows), py::len(cols), bind::view(wp), bind::view(rp), bind::view(wb),
                            bind::view(rb), bind::view(kp), bind::view(kb)};
        bind::F64Array alloc = bind::new_matrix(f.dates, f.classes), sel = bind::new_matrix(f.dates, f.classes);
        const std::span<double> a = bind::view_mut(alloc), b = bind::view_mut(sel);
        // With wp 0.3, wb 0.2, rp 0.02, rb 0.01 and both coefficients 1, the documented formulas
        // give allocation 0.1 * 0.01 = 0.001 and selection 0.3 * 0.01 = 0.003. Their sum, 0.004,
        // equals wp * rp - wb * rb.
        bind::without_gil([&] { core::bhb_daily(f, a, b); });
        return bind::make_frame(allocation ? alloc : sel, rows, cols);
    };
    return py::make_tuple(effects(alloc_rows, alloc_cols, true), effects(sel_rows, sel_cols, false));
}

py::tuple calc_sectorsplit_attribution(py::object portfolio_sector_weights, py::object portfolio_sector_returns,
                                       py::object benchmark_sector_weights, py::object benchmark_sector_returns,
                                       py::object portfolio_linking, py::object benchmark_linking) {
    // The class labels reach the results (renamed "sector"); the dates are only the grid the
    // kernel walks, so their union carries no frequency.
    py::object sectors = bind::sorted_text_union(portfolio_sector_weights.attr("columns"_name),
                                                 benchmark_sector_weights.attr("columns"_name));
    // Only the weight frames define the grid. A day or class that appears just in a return frame
    // or a linking series gets no place on it and cannot reach the results. All six inputs are
    // aligned to this one object, so a row number means the same day in each.
    const bind::DayGrid dates(bind::sorted_day_union(portfolio_sector_weights.attr("index"_name),
                                                     benchmark_sector_weights.attr("index"_name)));

    // The frames are read in place through label positions; the caller's frames are
    // never written (the forward fill happens in the kernel's running state).
    bind::FrameOnGrid wp =
        bind::frame_on_days(portfolio_sector_weights, dates, sectors, bind::argument("portfolio_sector_weights"));
    bind::FrameOnGrid rp =
        bind::frame_on_days(portfolio_sector_returns, dates, sectors, bind::argument("portfolio_sector_returns"));
    bind::FrameOnGrid wb =
        bind::frame_on_days(benchmark_sector_weights, dates, sectors, bind::argument("benchmark_sector_weights"));
    bind::FrameOnGrid rb =
        bind::frame_on_days(benchmark_sector_returns, dates, sectors, bind::argument("benchmark_sector_returns"));
    bind::SeriesOnAxis kp = bind::series_on_days(portfolio_linking, dates, bind::argument("portfolio_linking"));
    bind::SeriesOnAxis kb = bind::series_on_days(benchmark_linking, dates, bind::argument("benchmark_linking"));

    const std::size_t n = py::len(sectors);
    const core::SectorSplitSources sources{py::len(dates.axis()), n,           wp.source(), rp.source(),
                                           wb.source(),    rb.source(), kp.source(), kb.source()};
    bind::F64Array allocation = bind::new_vector(n), selection = bind::new_vector(n);
    bind::F64Array weights = bind::new_matrix(n, 3);
    const core::SectorSplit split{bind::view_mut(allocation), bind::view_mut(selection), bind::view_mut(weights)};
    // By the documented fill, with two dates, a class weighted 0.4 on the first and absent on the
    // second keeps 0.4 and averages 0.4. One that first appears on the second date counts as 0
    // before it and averages 0.2.
    bind::without_gil([&] { core::sector_split(sources, split); });
    py::object sector_index = bind::renamed_axis(sectors, py::str("sector"));
    // These names meet the three matrix columns by position alone, so their order must stay in
    // step with the order in which the kernel writes them.
    py::list weight_columns;
    weight_columns.append("portfolio_weight");
    weight_columns.append("benchmark_weight");
    weight_columns.append("active_weight");
    return py::make_tuple(bind::float_series(allocation, sector_index, py::str("allocation")),
                          bind::float_series(selection, sector_index, py::str("selection")),
                          bind::make_frame(weights, sector_index, bind::object_index(weight_columns)));
}

}  // namespace

CORVANE_MODULE(sectorsplit, m) {
    bind::install_error_translation();
    m.doc() = "Allocation and selection by class label, linked over the analysis period.";
    bind::import_module(m, "pandas", "pd");
    // The signature text must list the parameters in the order of the C++ function. All six are
    // py::object there, so the compiler cannot notice a mismatch.
    bind::def_function(m,
                       {"bhb_attribution",
                        "p_sector_weights: DataFrame, p_sector_returns: DataFrame, b_sector_weights: DataFrame, "
                        "b_sector_returns: DataFrame, portfolio_linking: Series, benchmark_linking: Series",
                        kBhbDoc, nullptr, "Tuple[DataFrame, DataFrame]"},
                       py::cpp_function(&bhb_attribution));
    bind::def_function(m,
                       {"calc_sectorsplit_attribution",
                        "portfolio_sector_weights: DataFrame, portfolio_sector_returns: DataFrame, "
                        "benchmark_sector_weights: DataFrame, benchmark_sector_returns: DataFrame, "
                        "portfolio_linking: Series, benchmark_linking: Series",
                        kSplitDoc, nullptr, "Tuple[Series, Series, DataFrame]"},
                       py::cpp_function(&calc_sectorsplit_attribution));
}
