// Pricing at a yield and the one-day repricing of every bond.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- pricing

double ytm_price(py::object cash_flow, py::object ytm, py::object coupon_frequency) {
    bind::F64Array amounts = bind::float_values(cash_flow);
    bind::F64Array years = bind::float_values(cash_flow.attr("index"_name));
    // The yield converts before the kernel is called, so a value that does not read as a number
    // raises here.
    const double y = number(ytm);
    const bool has_frequency = !coupon_frequency.is_none();
    // The 0.0 only fills the argument when no frequency was given; has_frequency is what tells the
    // kernel apart a missing frequency from a real one.
    const double f = has_frequency ? number(coupon_frequency) : 0.0;
    return core::pricing::ytm_price(bind::view(years), bind::view(amounts), y, has_frequency, f);
}

// ---------------------------------------------------------------- one-day repricing

// An interpolated curve needs two nodes.
bool enough_nodes(std::size_t n) { return n >= 2; }

// A treasury curve (a Series of rates by tenor) as an interpolator; fewer than two tenors is
// an error naming the curve and its date.
LinearCurve treasury_curve(py::handle rates, const char* what, py::handle date) {
    // The rates are the curve's y values and the tenors in the index its x values; both keep the
    // order of the Series.
    bind::F64Array y = bind::float_values(rates);
    bind::F64Array x = bind::float_values(rates.attr("index"_name));
    // Checked before the interpolator is built, so an empty or one-tenor Series raises a
    // ValueError instead of reaching LinearCurve.
    if (!enough_nodes(static_cast<std::size_t>(x.size())))
        throw py::value_error(std::string("x and y arrays must have at least 2 entries: ") + what + " at " +
                              py::str(date).cast<std::string>());
    return LinearCurve(bind::view(x), bind::view(y));
}

// The code of `key` in a bond-id -> code dictionary, -1 when it has none.
std::int64_t code_in(const py::dict& code_of, py::handle key) {
    // The returned reference is borrowed, so nothing is released here. Null means either an absent
    // key or a failed look-up, such as an unhashable key, and only the pending Python error tells
    // the two apart.
    PyObject* hit = PyDict_GetItemWithError(code_of.ptr(), key.ptr());
    if (hit == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return -1;
    }
    return PyLong_AsLongLong(hit);  // the dictionary's own small ints
}

// The schedules of a `cash_flows` mapping by bond code (`code_of`: bond id -> code). The
// builder's own mapping is read in place; any other mapping's Series are copied into `store`.
void read_cash_flows(py::handle cash_flows, const py::dict& code_of, std::vector<ScheduleView>& out,
                     std::deque<std::vector<double>>& store, KeyCodes* last) {
    // On both paths `out` must already have a slot for each code in `code_of`. Keys outside the
    // dictionary are skipped, and slots no key maps to keep what they held.
    if (py::isinstance<CashFlowMap>(cash_flows)) {
        const CashFlowMap& m = *py::cast<CashFlowMap*>(cash_flows);
        const std::size_t n = m.entries.size();
        // The codes of the last mapping are read and overwritten entry by entry in place: the
        // last key list stays held until every key is compared.
        KeyCodes none;
        // Without `last` the empty local stands in, `before` is 0 and each key goes through the
        // dictionary.
        KeyCodes& codes = last != nullptr ? *last : none;
        const std::size_t before = codes.objects.size();
        codes.objects.resize(std::max(before, n));
        codes.codes.resize(std::max(before, n));
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* key = PyList_GET_ITEM(m.keys.ptr(), static_cast<Py_ssize_t>(i));
            // Compares object identity, not equality, which is cheap and at worst costs a look-up.
            // With last keys A, B, C and new keys A, C, the code of A is reused, while C now sits
            // where B was and is looked up. A reused code is right only if `code_of` is the
            // dictionary the last call used.
            const bool known = i < before && codes.objects[i] == key;
            const std::int64_t code = known ? codes.codes[i] : code_in(code_of, key);
            codes.objects[i] = key;
            // A code of -1 is remembered too, so a bond outside the dictionary is not looked up
            // again while its key stays in place.
            codes.codes[i] = code;
            if (code < 0) continue;
            const CashFlowMap::Entry& e = m.entries[i];
            // The slot takes the mapping's own years and amounts, so the mapping must outlive the
            // use of `out`.
            out[static_cast<std::size_t>(code)] = {m.years_of(i), m.amounts_of(i), e.has_schedule, e.regular};
        }
        // Trimmed only after the loop, when the old tail is no longer needed. Holding m.keys then
        // keeps the recorded key pointers valid for the next call's comparison.
        codes.objects.resize(n);
        codes.codes.resize(n);
        codes.keys = m.keys;
        return;
    }
    py::object items = cash_flows.attr("items"_name)();
    for (py::handle item : items) {
        py::tuple kv = bind::unpack(item, 2);
        const std::int64_t code = code_in(code_of, kv[0]);
        if (code < 0) continue;
        py::tuple pair = bind::unpack(kv[1], 2);
        ScheduleView& s = out[static_cast<std::size_t>(code)];
        // The slot is cleared first, so a None schedule leaves just its regular flag. `present` is
        // set last, once both arrays are read and their lengths agree.
        s = ScheduleView{};
        s.regular = truth(pair[1]);
        if (pair[0].is_none()) continue;
        bind::require_series(pair[0], "cash flow schedule");
        // A deque does not move its elements as it grows, so views taken for earlier bonds stay
        // valid. `store` must live as long as `out` is read.
        store.push_back(doubles(pair[0].attr("index"_name)));
        s.years = store.back();
        store.push_back(doubles(pair[0]));
        s.amounts = store.back();
        if (s.years.size() != s.amounts.size()) throw py::value_error("cash flow schedule: index and values differ in length");
        s.present = true;
    }
}

// Warns once per curve name (in order of first appearance) of the bonds left unpriced for
// want of their valuation curve on the previous day.
void warn_missing_curves(const DayRun& d, py::handle curve_names, const std::string& date_text) {
    py::set said;
    for (std::int64_t row : d.without_curve) {
        py::str name = py::str(curve_names[py::int_(row)]);
        // Rows whose curves are named A, B, A give two warnings, A then B.
        if (said.contains(name)) continue;
        said.add(name);
        global("analysis_context").attr("logger"_name).attr("warning"_name)("no valuation curve at date " + date_text + " with " +
                                                                  name.cast<std::string>());
    }
}

namespace {

// The order matters: KeyTenors fills position[k] from either this index or rp::kKeyTenors, so
// entry k must be the same tenor in both.
py::object key_tenor_index() { return bind::pandas().attr("Index"_name)(py::make_tuple(0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0)); }

// The tenors of a float64 index without repeats or NaN, as floats; nothing for any other axis
// (pandas then matches the key tenors itself).
std::optional<std::vector<double>> distinct_float_tenors(py::handle tenors) {
    if (!py::isinstance(tenors, bind::pandas().attr("Index"_name))) return std::nullopt;
    py::object values = tenors.attr("values"_name);
    if (!py::isinstance<py::array>(values)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(values);
    // Only 8-byte floats pass, because the loop below reads the raw memory as double.
    if (a.ndim() != 1 || a.dtype().kind() != 'f' || a.itemsize() != sizeof(double)) return std::nullopt;
    std::vector<double> out(static_cast<std::size_t>(a.shape(0)));
    const auto* base = static_cast<const char*>(a.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Steps by the array's byte stride, so a sliced or reversed view is read in its logical
        // order.
        out[i] = *reinterpret_cast<const double*>(base + static_cast<py::ssize_t>(i) * a.strides(0));
        // NaN equals nothing and would break the ordering std::sort relies on, so it is ruled out
        // before the sort.
        if (std::isnan(out[i])) return std::nullopt;
    }
    // A copy is sorted because `out` must keep the axis order its positions refer to. Tenors 1,
    // 0.5, 1 sort to 0.5, 1, 1; the equal neighbours send the axis to pandas.
    std::vector<double> sorted = out;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
    return out;
}

}  // namespace

KeyTenors::KeyTenors(py::handle tenors) {
    // A float axis of distinct tenors is matched here, on exact equality as pandas matches it.
    if (std::optional<std::vector<double>> own = distinct_float_tenors(tenors)) {
        for (std::size_t k = 0; k < rp::kKeyRates; ++k) {
            const auto at = std::find(own->begin(), own->end(), rp::kKeyTenors[k]);
            position[k] = at == own->end() ? -1 : static_cast<std::int64_t>(at - own->begin());
        }
        return;
    }
    keys = key_tenor_index();
    bind::I64Array where = bind::positions(tenors, keys);
    std::copy_n(bind::view(where).begin(), rp::kKeyRates, position.begin());
}

// Raises a KeyError for the first missing key tenor. The labels come from `keys` when pandas did
// the matching; the float path leaves `keys` unset, so the index is built only for the error.
void KeyTenors::require() const {
    for (std::size_t k = 0; k < rp::kKeyRates; ++k) {
        if (position[k] >= 0) continue;
        py::object index = keys ? keys : key_tenor_index();
        bind::raise_error(PyExc_KeyError, py::list(py::make_tuple(index[py::int_(k)])));
    }
}

// Copies the codes, so the result does not depend on the array, which callers may pass as a
// temporary.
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

py::object term_columns() { return bind::object_index(text_list(kTermColumns)); }

// A bond-id -> code dictionary of an axis.
py::dict code_dict(py::handle axis) {
    // Codes are positions in iteration order. A repeated label keeps its last one: A, B, A gives A
    // 2 and B 1.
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
    py::object universe = bind::join_axes(current_valuations.attr("index"_name), previous_valuations.attr("index"_name));
    universe = bind::join_axes(universe, previous_exposures.attr("index"_name));
    universe = bind::join_axes(universe, principal_payment.attr("index"_name));
    // Taken after the last join, since the per-bond codes below are positions in the finished
    // union.
    const std::size_t n = py::len(universe);

    RepricingColumns cur, prev;
    // Columns stay in their own table's row order; the code vectors built below link them to the
    // day's bonds.
    cur.ttm = bind::float_values(column(current_valuations, "time_to_maturity"));
    cur.clean = bind::float_values(column(current_valuations, "clean_price"));
    read_valuation_columns(prev, previous_valuations);
    read_exposure_columns(prev, previous_exposures);
    prev.principal = bind::float_values(principal_payment);
    prev.frequency = bind::float_values(column(bond_information, "coupon_frequency"));

    LinearCurve gov_now = treasury_curve(current_gov_curve, "current_gov_curve", current_gov_curve.attr("name"_name));
    LinearCurve gov_before = treasury_curve(previous_gov_curve, "previous_gov_curve", previous_gov_curve.attr("name"_name));
    // Between two Series, pandas subtracts by tenor label, not by position, and a tenor found in
    // only one curve becomes NaN.
    py::object spot_change = current_gov_spot_curve.attr("__sub__"_name)(previous_gov_spot_curve);
    bind::F64Array change = bind::float_values(spot_change);

    // Valuation curves by name, and each previous valuation's curve.
    bind::Groups curve_groups = bind::group_codes(previous_curve_data.attr("index"_name));
    // Gives each previous valuation row the number of its curve among the unique names, the same
    // numbering group_rows uses.
    bind::I64Array curve_of_row = bind::positions(curve_groups.uniques, column(previous_valuations, "curve_name"));
    prev.curve = codes_vector(curve_of_row);
    const std::size_t n_curves = py::len(curve_groups.uniques);
    const auto curve_codes = bind::view(curve_groups.codes);
    rp::Grouped curve_rows;
    bind::without_gil([&] { curve_rows = rp::group_rows(curve_codes, n_curves); });
    bind::F64Array tenor = bind::float_values(column(previous_curve_data, "tenor"));
    bind::F64Array rate = bind::float_values(column(previous_curve_data, "rate"));

    // `cols` views the arrays of `prev` and `cur`, and `day` points to `cols`, so all three must
    // stay in scope until run_day returns.
    DayColumns cols = prev.view();
    cols.current_maturity = bind::view(cur.ttm);
    cols.current_clean = bind::view(cur.clean);
    DayRun day(n);
    day.cols = &cols;
    day.current = codes_vector(bind::positions(current_valuations.attr("index"_name), universe));
    day.previous = codes_vector(bind::positions(previous_valuations.attr("index"_name), universe));
    day.exposure = codes_vector(bind::positions(previous_exposures.attr("index"_name), universe));
    day.principal = codes_vector(bind::positions(principal_payment.attr("index"_name), universe));
    // This runs the other way from the four above: for each bond_information row, its place in the
    // union. With a union A, B, C and rows C, X the result is 2 and -1.
    bind::I64Array information = bind::positions(universe, bond_information.attr("index"_name));
    day.information = bind::view(information);
    std::deque<std::vector<double>> store;
    // code_dict numbers the bonds as the union does, so each schedule lands in its bond's slot,
    // and schedules of other bonds are dropped.
    read_cash_flows(previous_cash_flows, code_dict(universe), day.schedules, store);
    day.treasury_current = &gov_now;
    day.treasury_previous = &gov_before;
    const KeyTenors key_tenors(spot_change.attr("index"_name));
    // Must come before the GIL is released: it may raise a Python error, and spot_move takes the
    // positions it checks.
    key_tenors.require();
    std::vector<LinearCurve> curve_store;
    // Works on views and native data only. The spot move and the curves come first because run_day
    // reads them from `day`.
    bind::without_gil([&] {
        day.move = rp::spot_move(bind::view(change), key_tenors.position);
        rp::build_curves(curve_rows, 0, n_curves, bind::view(tenor), bind::view(rate), curve_store, day.curves);
        rp::run_day(day);
    });

    if (!day.without_curve.empty()) {
        py::object date = previous_gov_curve.attr("name"_name);
        // to_numpy makes the row numbers plain positions; on the Series itself an integer could be
        // taken as a bond label.
        warn_missing_curves(day, column(previous_valuations, "curve_name").attr("to_numpy"_name)(),
                            date.is_none() ? std::string() : py::str(date).cast<std::string>());
    }
    // day.values must hold rows.size() times kColumns numbers, row by row, as they are copied flat
    // into the matrix.
    bind::F64Array values = bind::new_matrix(day.rows.size(), rp::kColumns);
    std::copy(day.values.begin(), day.values.end(), values.mutable_data());
    bind::I64Array take(static_cast<py::ssize_t>(day.rows.size()));
    std::copy(day.rows.begin(), day.rows.end(), take.mutable_data());
    // day.rows picks the labels: rows 0 and 2 of a union A, B, C give a frame for A and C.
    return bind::make_frame(values, universe.attr("take"_name)(take), term_columns());
}

}  // namespace attribution_module
