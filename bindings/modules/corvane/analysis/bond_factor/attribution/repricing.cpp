// Pricing at a yield and the one-day repricing of every bond.
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- pricing

double ytm_price(py::object cash_flow, py::object ytm, py::object coupon_frequency) {
    bind::F64Array amounts = bind::float_values(cash_flow);
    bind::F64Array years = bind::float_values(cash_flow.attr("index"));
    const double y = number(ytm);
    const bool has_frequency = !coupon_frequency.is_none();
    const double f = has_frequency ? number(coupon_frequency) : 0.0;
    return core::pricing::ytm_price(bind::view(years), bind::view(amounts), y, has_frequency, f);
}

// ---------------------------------------------------------------- one-day repricing

// An interpolated curve needs two nodes.
bool enough_nodes(std::size_t n) { return n >= 2; }

// A treasury curve (a Series of rates by tenor) as an interpolator; fewer than two tenors is
// an error naming the curve and its date.
LinearCurve treasury_curve(py::handle rates, const char* what, py::handle date) {
    bind::F64Array y = bind::float_values(rates);
    bind::F64Array x = bind::float_values(rates.attr("index"));
    if (!enough_nodes(static_cast<std::size_t>(x.size())))
        throw py::value_error(std::string("x and y arrays must have at least 2 entries: ") + what + " at " +
                              py::str(date).cast<std::string>());
    return LinearCurve(bind::view(x), bind::view(y));
}

// The schedules of a `cash_flows` mapping by bond code (`code_of`: bond id -> code). The
// builder's own mapping is read in place; any other mapping's Series are copied into `store`.
void read_cash_flows(py::handle cash_flows, const py::dict& code_of, std::vector<ScheduleView>& out,
                     std::deque<std::vector<double>>& store) {
    if (py::isinstance<CashFlowMap>(cash_flows)) {
        const CashFlowMap& m = *py::cast<CashFlowMap*>(cash_flows);
        for (std::size_t i = 0; i < m.entries.size(); ++i) {
            py::object code = code_of.attr("get")(m.keys[i]);
            if (code.is_none()) continue;
            const CashFlowMap::Entry& e = m.entries[i];
            ScheduleView& s = out[code.cast<std::size_t>()];
            s = {m.years_of(i), m.amounts_of(i), e.has_schedule, e.regular};
        }
        return;
    }
    py::object items = cash_flows.attr("items")();
    for (py::handle item : items) {
        py::tuple kv = bind::unpack(item, 2);
        py::object code = code_of.attr("get")(kv[0]);
        if (code.is_none()) continue;
        py::tuple pair = bind::unpack(kv[1], 2);
        ScheduleView& s = out[code.cast<std::size_t>()];
        s = ScheduleView{};
        s.regular = truth(pair[1]);
        if (pair[0].is_none()) continue;
        bind::require_series(pair[0], "cash flow schedule");
        store.push_back(doubles(pair[0].attr("index")));
        s.years = store.back();
        store.push_back(doubles(pair[0]));
        s.amounts = store.back();
        if (s.years.size() != s.amounts.size()) throw py::value_error("cash flow schedule: index and values differ in length");
        s.present = true;
    }
}

double at(std::span<const double> column, std::int64_t row) {
    return row < 0 ? kNaN : column[static_cast<std::size_t>(row)];
}

// The day's decomposition; touches no Python object.
void run_day(DayRun& d) {
    const DayColumns& c = *d.cols;
    const std::size_t n = d.current.size();
    std::vector<double> carry(n, kNaN), change(n, kNaN);
    for (std::size_t k = 0; k < d.information.size(); ++k) {
        const std::int64_t code = d.information[k];
        if (code < 0) continue;
        const auto b = static_cast<std::size_t>(code);
        if (d.current[b] < 0 || d.previous[b] < 0 || d.exposure[b] < 0) continue;
        const ScheduleView& s = d.schedules[b];
        if (!s.present) continue;
        const auto p = static_cast<std::size_t>(d.previous[b]);
        const std::int64_t curve = c.curve[p];
        const LinearCurve* own = curve < 0 ? nullptr : d.curves[static_cast<std::size_t>(curve)];
        if (own == nullptr) {
            d.without_curve.push_back(d.previous[b]);
            continue;
        }
        rp::Bond bond;
        bond.years = s.years;
        bond.amounts = s.amounts;
        bond.has_frequency = s.regular;
        bond.frequency = s.regular ? c.frequency[k] : 0.0;
        bond.ytm = c.ytm[p];
        bond.previous_maturity = c.maturity[p];
        bond.current_maturity = c.current_maturity[static_cast<std::size_t>(d.current[b])];
        bond.dirty_price = c.dirty[p];
        bond.curve = own;
        const rp::Prices prices = rp::reprice(bond, *d.treasury_current, *d.treasury_previous);
        carry[b] = prices.carry;
        change[b] = prices.change;
        ++d.repriced;
    }
    std::array<double, rp::kKeyRates> krd{};
    std::array<double, rp::kColumns> out{};
    for (std::size_t b = 0; b < n; ++b) {
        if (d.current[b] < 0 && d.previous[b] < 0 && d.exposure[b] < 0 && d.principal[b] < 0) continue;
        rp::Row row;
        row.dirty = at(c.dirty, d.previous[b]);
        row.accrued = at(c.accrued, d.previous[b]);
        row.previous_clean = at(c.clean, d.previous[b]);
        row.current_clean = at(c.current_clean, d.current[b]);
        row.principal = at(c.principal, d.principal[b]);
        row.carry_dirty = carry[b];
        row.change_dirty = change[b];
        if (d.exposure[b] >= 0) {
            for (std::size_t k = 0; k < rp::kKeyRates; ++k) krd[k] = at(c.krd[k], d.exposure[b]);
            row.key_rate_durations = krd.data();
            row.convexity = at(c.convexity, d.exposure[b]);
        }
        rp::day_terms(row, d.move, out);
        d.rows.push_back(static_cast<std::int64_t>(b));
        d.values.insert(d.values.end(), out.begin(), out.end());
    }
}

// Warns once per curve name (in order of first appearance) of the bonds left unpriced for
// want of their valuation curve on the previous day.
void warn_missing_curves(const DayRun& d, py::handle curve_names, const std::string& date_text) {
    py::set said;
    for (std::int64_t row : d.without_curve) {
        py::str name = py::str(curve_names[py::int_(row)]);
        if (said.contains(name)) continue;
        said.add(name);
        global("analysis_context").attr("logger").attr("warning")("no valuation curve at date " + date_text + " with " +
                                                                  name.cast<std::string>());
    }
}

// The spot curve's move between two days: current - previous by tenor (`change`, on `tenors`).
rp::SpotMove spot_move(py::handle tenors, std::span<const double> change) {
    py::object keys = bind::pandas().attr("Index")(py::make_tuple(0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0));
    bind::I64Array where = bind::positions(tenors, keys);
    rp::SpotMove move;
    for (std::size_t k = 0; k < rp::kKeyRates; ++k) {
        const std::int64_t p = bind::view(where)[k];
        if (p < 0) bind::raise_error(PyExc_KeyError, py::list(py::make_tuple(keys[py::int_(k)])));
        move.at_key[k] = change[static_cast<std::size_t>(p)];
    }
    double total = 0.0;
    std::size_t count = 0;
    for (double v : change)
        if (!std::isnan(v)) {
            total += v;
            ++count;
        }
    move.mean = count ? total / static_cast<double>(count) : kNaN;
    return move;
}

// Interpolators of the valuation curves in `rows` (per curve code, that code's rows of the
// day), null for a curve with fewer than two tenors or without rows.
void build_curves(const std::vector<std::vector<std::int64_t>>& rows, std::span<const double> tenor,
                  std::span<const double> rate, std::vector<LinearCurve>& store, std::vector<const LinearCurve*>& out) {
    store.clear();
    store.reserve(rows.size());
    out.assign(rows.size(), nullptr);
    std::vector<double> x, y;
    for (std::size_t c = 0; c < rows.size(); ++c) {
        if (!enough_nodes(rows[c].size())) continue;
        x.clear();
        y.clear();
        for (std::int64_t r : rows[c]) {
            x.push_back(tenor[static_cast<std::size_t>(r)]);
            y.push_back(rate[static_cast<std::size_t>(r)]);
        }
        store.emplace_back(x, y);
        out[c] = &store.back();
    }
}

std::vector<std::int64_t> codes_vector(const bind::I64Array& a) {
    auto v = bind::view(a);
    return {v.begin(), v.end()};
}

void read_valuation_columns(RepricingColumns& t, py::handle valuations) {
    t.ttm = bind::float_values(column(valuations, "time_to_maturity"));
    t.clean = bind::float_values(column(valuations, "clean_price"));
    t.ytm = bind::float_values(column(valuations, "ytm"));
    t.dirty = bind::float_values(column(valuations, "dirty_price_eod"));
    t.accrued = bind::float_values(column(valuations, "accrued_interest_eod"));
}

void read_exposure_columns(RepricingColumns& t, py::handle exposures) {
    for (std::size_t k = 0; k < rp::kKeyRates; ++k) t.krd[k] = bind::float_values(column(exposures, kKrdColumns[k]));
    t.convexity = bind::float_values(column(exposures, "effective_convexity"));
}

py::object term_columns() { return bind::pandas().attr("Index")(text_list(kTermColumns)); }

// A bond-id -> code dictionary of an axis.
py::dict code_dict(py::handle axis) {
    py::dict out;
    std::size_t i = 0;
    for (py::handle label : axis) out[label] = py::int_(i++);
    return out;
}

py::object calc_one_day_attribution_terms(py::object bond_information, py::object current_gov_curve,
                                          py::object current_valuations, py::object current_gov_spot_curve,
                                          py::object previous_exposures, py::object previous_valuations,
                                          py::object previous_gov_curve, py::object previous_gov_spot_curve,
                                          py::object previous_cash_flows, py::object principal_payment,
                                          py::object previous_curve_data) {
    // The day's bonds: the union of the four tables' bonds, as pandas aligns them.
    py::object universe = bind::join_axes(current_valuations.attr("index"), previous_valuations.attr("index"));
    universe = bind::join_axes(universe, previous_exposures.attr("index"));
    universe = bind::join_axes(universe, principal_payment.attr("index"));
    const std::size_t n = py::len(universe);

    RepricingColumns cur, prev;
    cur.ttm = bind::float_values(column(current_valuations, "time_to_maturity"));
    cur.clean = bind::float_values(column(current_valuations, "clean_price"));
    read_valuation_columns(prev, previous_valuations);
    read_exposure_columns(prev, previous_exposures);
    prev.principal = bind::float_values(principal_payment);
    prev.frequency = bind::float_values(column(bond_information, "coupon_frequency"));

    LinearCurve gov_now = treasury_curve(current_gov_curve, "current_gov_curve", current_gov_curve.attr("name"));
    LinearCurve gov_before = treasury_curve(previous_gov_curve, "previous_gov_curve", previous_gov_curve.attr("name"));
    py::object spot_change = current_gov_spot_curve.attr("__sub__")(previous_gov_spot_curve);
    bind::F64Array change = bind::float_values(spot_change);

    // Valuation curves by name, and each previous valuation's curve.
    bind::Groups curve_groups = bind::group_codes(previous_curve_data.attr("index"));
    bind::I64Array curve_of_row = bind::positions(curve_groups.uniques, column(previous_valuations, "curve_name"));
    prev.curve = codes_vector(curve_of_row);
    std::vector<std::vector<std::int64_t>> curve_rows(py::len(curve_groups.uniques));
    {
        auto codes = bind::view(curve_groups.codes);
        for (std::size_t i = 0; i < codes.size(); ++i)
            if (codes[i] >= 0) curve_rows[static_cast<std::size_t>(codes[i])].push_back(static_cast<std::int64_t>(i));
    }
    bind::F64Array tenor = bind::float_values(column(previous_curve_data, "tenor"));
    bind::F64Array rate = bind::float_values(column(previous_curve_data, "rate"));

    DayColumns cols = prev.view();
    cols.current_maturity = bind::view(cur.ttm);
    cols.current_clean = bind::view(cur.clean);
    DayRun day(n);
    day.cols = &cols;
    day.current = codes_vector(bind::positions(current_valuations.attr("index"), universe));
    day.previous = codes_vector(bind::positions(previous_valuations.attr("index"), universe));
    day.exposure = codes_vector(bind::positions(previous_exposures.attr("index"), universe));
    day.principal = codes_vector(bind::positions(principal_payment.attr("index"), universe));
    bind::I64Array information = bind::positions(universe, bond_information.attr("index"));
    day.information = bind::view(information);
    std::deque<std::vector<double>> store;
    read_cash_flows(previous_cash_flows, code_dict(universe), day.schedules, store);
    day.treasury_current = &gov_now;
    day.treasury_previous = &gov_before;
    day.move = spot_move(spot_change.attr("index"), bind::view(change));
    std::vector<LinearCurve> curve_store;
    build_curves(curve_rows, bind::view(tenor), bind::view(rate), curve_store, day.curves);

    bind::without_gil([&] { run_day(day); });

    py::object date = previous_gov_curve.attr("name");
    warn_missing_curves(day, column(previous_valuations, "curve_name").attr("to_numpy")(),
                        date.is_none() ? std::string() : py::str(date).cast<std::string>());
    bind::F64Array values = bind::new_matrix(day.rows.size(), rp::kColumns);
    std::copy(day.values.begin(), day.values.end(), values.mutable_data());
    bind::I64Array take(static_cast<py::ssize_t>(day.rows.size()));
    std::copy(day.rows.begin(), day.rows.end(), take.mutable_data());
    return bind::make_frame(values, universe.attr("take")(take), term_columns());
}

}  // namespace attribution_module
