// get_cash_flow_at: each bond of a date's table with its remaining schedule.
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- schedule lookup

// What a bond of the date's table needs before the kernel runs.
struct Request {
    Source source = Source::none;
    bool regular = false;
    bool compute = false;  // rebuilt regular bond without a memo entry
    std::size_t build = 0; // its schedule build, when computed
    py::object name;       // the served schedule's name
};

// A Series payment-date schedule (vendor or memoised) as day numbers and amounts.
// `given` is the bond's served schedule: a vendor's, a memoised or a computed one.
void take_schedule(Request& r, DatedSchedule& given, Source source, py::handle series) {
    r.source = source;
    given = read_schedule(series);
    r.name = series.attr("name");
}

// The vendor's expected schedule of a bond, or no schedule when the vendor has none.
void take_expected(Request& r, DatedSchedule& given, py::handle expected, py::handle id) {
    py::object s = expected.attr("get")(id);
    if (!s.is_none()) take_schedule(r, given, Source::expected, s);
}

// The bond table columns the lookup reads, one array per column, read only when needed.
struct TableColumns {
    py::object table;
    std::vector<char> rebuild, regular;
    bool terms_read = false;
    std::vector<char> zero_coupon, prepayment;
    std::vector<Day> value_date, short_maturity;
    std::vector<double> par, coupon_rate, frequency, interval, total_payment_number;

    void read_terms() {
        if (terms_read) return;
        zero_coupon = bool_values(column(table, "coupon_method").attr("__eq__")("zero_coupon"));
        value_date = day_numbers(column(table, "value_date"));
        short_maturity = day_numbers(column(table, "short_maturity_date"));
        par = doubles(column(table, "par_value"));
        coupon_rate = doubles(column(table, "coupon_rate"));
        frequency = doubles(column(table, "coupon_frequency"));
        interval = doubles(column(table, "coupon_interval"));
        total_payment_number = doubles(column(table, "total_payment_number"));
        prepayment = flags(column(table, "prepayment"));
        terms_read = true;
    }

    Terms terms(std::size_t i) const {
        Terms t;
        t.zero_coupon = zero_coupon[i];
        t.value_date = value_date[i];
        t.end = short_maturity[i];
        t.par = par[i];
        t.coupon_rate = coupon_rate[i];
        t.frequency = frequency[i];
        t.interval = interval[i];
        t.total_payment_number = total_payment_number[i];
        t.amortising = !t.zero_coupon && prepayment[i];
        return t;
    }
};

py::object memo_of(py::handle self) { return py::type::of(self).attr("cash_flow_cache"); }

// The memoised or computed pair of a rebuilt regular bond.
py::tuple memo_pair(py::handle memo, py::handle key, py::handle bond_info, py::handle prepayment,
                    py::handle resets) {
    py::object hit = memo.attr("get")(key);
    if (!hit.is_none()) return py::reinterpret_borrow<py::tuple>(hit);
    py::tuple pair = calc_cash_flow(py::reinterpret_borrow<py::object>(bond_info),
                                    py::reinterpret_borrow<py::object>(prepayment),
                                    py::reinterpret_borrow<py::object>(resets));
    if (py::len(memo) < kMemoCapacity) memo[key] = pair;
    return pair;
}

py::tuple get_cash_flow_at_one(py::object self, py::object order_book_id, py::object date, py::object bond_info) {
    if (!truth(bond_info[py::str("rebuild")])) return py::make_tuple(self.attr("initial_cash_flows")[order_book_id], true);
    py::object expected = self.attr("expect_cash_flows").attr("get")(order_book_id);
    if (!truth(bond_info[py::str("regular")])) return py::make_tuple(expected, false);
    py::tuple pair = memo_pair(memo_of(self), py::make_tuple(order_book_id, date), bond_info,
                               self.attr("prepayment_infos").attr("get")(order_book_id),
                               self.attr("coupon_rate_adjustment").attr("get")(order_book_id));
    if (truth(pair[1])) return pair;
    // No regular schedule from the terms: the vendor's expected one, or none at all.
    return py::make_tuple(expected, false);
}

py::object get_cash_flow_at(py::object self, py::object date) {
    py::object ts = bind::timestamp(date);
    const Day day = day_of(ts);
    auto result = std::make_unique<CashFlowMap>();
    py::object table = self.attr("bond_information_dict").attr("get")(ts);
    if (table.is_none()) return py::cast(std::move(result));

    TableColumns cols;
    cols.table = table;
    cols.rebuild = flags(column(table, "rebuild"));
    cols.regular = flags(column(table, "regular"));
    py::object ids = table.attr("index");
    const std::size_t n = cols.rebuild.size();
    py::object initial = self.attr("initial_cash_flows"), expected = self.attr("expect_cash_flows");
    py::object prepayments = self.attr("prepayment_infos"), resets = self.attr("coupon_rate_adjustment");
    py::object memo = memo_of(self);

    // Under the GIL: each bond's source, memo hits and the records of the bonds to compute.
    std::vector<Request> requests(n);
    std::vector<DatedSchedule> given(n);  // empty for a bond without a schedule
    std::vector<core::cashflows::ScheduleBuild> builds;
    std::vector<py::object> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        Request& r = requests[i];
        py::object id = ids[py::int_(i)];
        keys[i] = id;
        if (!cols.rebuild[i]) {
            r.regular = true;
            take_schedule(r, given[i], Source::initial, initial[id]);
            continue;
        }
        if (!cols.regular[i]) {
            take_expected(r, given[i], expected, id);
            continue;
        }
        py::object hit = memo.attr("get")(py::make_tuple(id, ts));
        if (!hit.is_none()) {
            py::tuple pair = bind::unpack(hit, 2);
            r.regular = truth(pair[1]);
            if (!r.regular) {
                take_expected(r, given[i], expected, id);  // no regular schedule from the terms
            } else if (!pair[0].is_none()) {
                take_schedule(r, given[i], Source::computed, pair[0]);
            }
            continue;
        }
        cols.read_terms();
        r.compute = true;
        r.build = builds.size();
        core::cashflows::ScheduleBuild& b = builds.emplace_back();
        b.terms = cols.terms(i);
        BondRecords records = records_of(b.terms, prepayments.attr("get")(id), resets.attr("get")(id));
        b.repayments = std::move(records.repayments);
        b.resets = std::move(records.resets);
        b.has_resets = records.has_resets;
    }

    // Without the GIL: the schedules of the bonds to compute.
    bind::without_gil([&] { core::cashflows::build_schedules(builds); });

    // Under the GIL, in table order: the memo's pairs of the computed bonds, and the vendor's
    // expected schedule for a bond whose terms gave no regular schedule.
    for (std::size_t i = 0; i < n; ++i) {
        Request& r = requests[i];
        if (!r.compute) continue;
        r.regular = builds[r.build].regular;
        if (r.regular) given[i] = std::move(builds[r.build].schedule);
        py::object key = py::make_tuple(keys[i], ts);
        if (py::len(memo) < kMemoCapacity && !memo.contains(key)) {
            py::object schedule = r.regular ? payment_series(given[i].dates, given[i].amounts) : py::object(py::none());
            memo[key] = py::make_tuple(schedule, r.regular);
        }
        if (r.regular) {
            r.source = Source::computed;
            r.name = py::none();
        } else {
            take_expected(r, given[i], expected, keys[i]);
        }
    }

    // Without the GIL: every schedule in years from the date (a bond without one has none).
    CashFlowMap& m = *result;
    bind::without_gil([&] { core::cashflows::schedules_in_years(day, given, m.flows); });

    m.entries.resize(n);
    m.names.resize(n);
    m.made.assign(n, py::none());
    for (std::size_t i = 0; i < n; ++i) {
        const Request& r = requests[i];
        m.entries[i] = {r.source != Source::none, r.regular, r.source};
        m.keys.append(keys[i]);
        m.position[keys[i]] = py::int_(i);
        m.names[i] = requests[i].name ? requests[i].name : py::object(py::none());
    }
    return py::cast(std::move(result));
}

}  // namespace attribution_module
