// Schedules rebuilt from bond terms, their coupon rates, tenors and short-side maturities.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- schedules

// A bond's terms from one row of a day's bond table, read by column name.
Terms terms_of_row(py::handle row) {
    // The value-initialised Terms is filled field by field, so the two returns below hand back the
    // same object at different stages: five fields for a zero-coupon bond, nine for the others.
    Terms t;
    t.zero_coupon = bind::equals(row[py::str("coupon_method")], py::str("zero_coupon"));
    t.value_date = day_of(row[py::str("value_date")]);
    t.end = day_of(row[py::str("short_maturity_date")]);
    t.par = number(row[py::str("par_value")]);
    t.coupon_rate = number(row[py::str("coupon_rate")]);
    // A zero-coupon row ends here: the coupon frequency, interval, payment count and prepayment
    // flag are not read, so such a row need not hold usable values in them.
    if (t.zero_coupon) return t;
    t.frequency = number(row[py::str("coupon_frequency")]);
    t.interval = number(row[py::str("coupon_interval")]);
    t.total_payment_number = number(row[py::str("total_payment_number")]);
    t.amortising = truth(row[py::str("prepayment")]);
    return t;
}

// Gathers the dated records that go with the terms: repayments for an amortising bond, resets
// whenever an adjustment table is given. A zero-coupon bond returns empty records before either
// argument is looked at, so what is passed for it does not matter.
BondRecords records_of(const Terms& t, py::handle bond_prepayment, py::handle coupon_rate_adjustment) {
    BondRecords r;
    if (t.zero_coupon) return r;
    if (t.amortising) {
        if (bond_prepayment.is_none())
            throw py::type_error("bond_prepayment: an amortising bond needs its repayment records");
        r.repayments = dated_rows(bond_prepayment, "prepay_ratio", "bond_prepayment");
    }
    if (!coupon_rate_adjustment.is_none()) {
        r.resets = dated_rows(coupon_rate_adjustment, "coupon_rate", "coupon_rate_adjustment");
        // Kept apart from the rows: a table that is given but yields no rows still sets the flag,
        // and compute_schedule then passes an empty span instead of a null pointer.
        r.has_resets = true;
    }
    return r;
}

// Works on plain C++ values, which lets calc_cash_flow run it with the GIL released. The span is a
// local view of r.resets, so the pointer handed on is valid during this call alone.
bool compute_schedule(const Terms& t, const BondRecords& r, std::vector<Day>& dates, std::vector<double>& amounts) {
    std::span<const Dated> resets(r.resets);
    return core::cashflows::build_schedule(t, r.repayments, r.has_resets ? &resets : nullptr, dates, amounts);
}

// Amounts and dates are paired by position, so both vectors must have the same length. It creates
// Python objects and therefore needs the GIL.
py::object payment_series(const std::vector<Day>& dates, const std::vector<double>& amounts) {
    bind::F64Array values = bind::new_vector(amounts.size());
    std::copy(amounts.begin(), amounts.end(), values.mutable_data());
    return float_series(values, day_index(dates));
}

// Reads the Python objects first, builds the schedule without the GIL, then makes the Series once
// the GIL is back. A false answer from the builder gives (None, False) and the two vectors are
// ignored.
py::tuple calc_cash_flow(py::object bond_info, py::object bond_prepayment, py::object coupon_rate_adjustment) {
    const Terms t = terms_of_row(bond_info);
    const BondRecords r = records_of(t, bond_prepayment, coupon_rate_adjustment);
    std::vector<Day> dates;
    std::vector<double> amounts;
    const bool regular = bind::without_gil([&] { return compute_schedule(t, r, dates, amounts); });
    if (!regular) return py::make_tuple(py::none(), false);
    return py::make_tuple(payment_series(dates, amounts), true);
}

// per_period_rates writes one rate per coupon date straight into the array, so rate i belongs to
// coupon date i and the Series can be labelled with the dates in the order given.
py::object get_coupon_rates(py::object bond_info, py::object coupon_dates, py::object coupon_rate_adjustment) {
    const double base = number(bond_info[py::str("coupon_rate")]);
    const double frequency = number(bond_info[py::str("coupon_frequency")]);
    std::vector<Dated> resets = dated_rows(coupon_rate_adjustment, "coupon_rate", "coupon_rate_adjustment");
    std::vector<Day> grid = day_numbers(coupon_dates);
    bind::F64Array rates = bind::new_vector(grid.size());
    core::cashflows::per_period_rates(base, frequency, grid, resets, bind::view_mut(rates));
    return bind::make_series(rates, bind::pandas().attr("DatetimeIndex"_name)(coupon_dates), py::str("coupon_rate"));
}

DatedSchedule read_schedule(py::handle cash_flow) {
    bind::require_series(cash_flow, "cash_flow");
    DatedSchedule s{day_numbers(cash_flow.attr("index"_name)), doubles(cash_flow)};
    return s;
}

py::object cash_flow_tenor_adjustment(py::object cash_flow, py::object date) {
    const DatedSchedule s = read_schedule(cash_flow);
    const Day from = day_of(bind::timestamp(date));
    std::vector<double> years, kept;
    bind::without_gil([&] { core::cashflows::years_from(from, s.dates, s.amounts, years, kept); });
    // Both arrays are sized from the vectors filled by years_from, not from the input schedule,
    // and amount i goes with tenor i.
    bind::F64Array values = bind::new_vector(kept.size()), tenors = bind::new_vector(years.size());
    std::copy(kept.begin(), kept.end(), values.mutable_data());
    std::copy(years.begin(), years.end(), tenors.mutable_data());
    return bind::make_series(values, bind::pandas().attr("Index"_name)(tenors), cash_flow.attr("name"_name));
}

// A column of the bond table that the short maturity arithmetic reads value by value: with the
// name repeated there is no one value per bond to read.
py::object single_column(py::handle bond_information, const char* name) {
    py::object found = column(bond_information, name);
    if (bind::is_frame(found))
        bind::raise_error(PyExc_ValueError, std::string("Argument 'bond_information' has the column '") + name +
                                                "' more than once");
    return found;
}

py::object get_chinabond_short_maturity_date(py::object bond_information, py::object date) {
    const Day on = day_of(bind::timestamp(date));
    std::vector<Day> value = day_numbers(single_column(bond_information, "value_date"));
    std::vector<double> ttm = doubles(single_column(bond_information, "short_ttm"));
    std::vector<double> frequency = doubles(single_column(bond_information, "coupon_frequency"));
    // The interval only decides whether a row is complete: every copy of a repeated column
    // counts, a row missing it in any copy drops out.
    py::object interval_column = column(bond_information, "coupon_interval");
    // With copies 1 and NaN the row's sum is NaN and the row counts as incomplete; with 1 and 1 it
    // is 2, which does no harm because the amount itself is not used as an interval.
    if (bind::is_frame(interval_column)) interval_column = interval_column.attr("sum"_name)("axis"_a = 1, "skipna"_a = false);
    std::vector<double> interval = doubles(interval_column);
    const core::schedule::ShortMaturities found = bind::without_gil(
        [&] { return core::schedule::short_maturity_dates(value, ttm, frequency, interval, on); });
    // Taking the index by the answered row positions keeps each date under its bond's own label
    // although other rows dropped out.
    py::object index = bond_information.attr("index"_name).attr("take"_name)(bind::int_array(found.rows));
    return bind::pandas().attr("Series"_name)(datetime_values(found.ends), "index"_a = index);
}

}  // namespace attribution_module
