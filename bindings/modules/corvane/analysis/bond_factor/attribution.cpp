// corvane.analysis.bond_factor.attribution: the bond factor module. This part holds the
// module frame (imports, the timing decorator `profile`) and the bond cash flows: option
// terms, schedules rebuilt from bond terms, and `CashFlowBuilder`, which keeps one bond table
// per trading date and answers each bond's remaining schedule on a date.
//
// The date, schedule and cash-flow arithmetic runs in the core (dates, schedule, cashflows)
// over day numbers; pandas objects are read once at the edge and made only where the
// interface hands them out (the per-day tables, the memo's pairs, the year schedules, which
// the mapping returned by get_cash_flow_at makes on first access).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/bind/module.hpp"
#include "corvane/core/cashflows.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/schedule.hpp"
#include "attribution_multiperiod.hpp"

namespace {

using bind::global;
using bind::kNaN;
using bind::truth;
using core::cashflows::Dated;
using core::cashflows::Terms;
using core::dates::Day;
using core::dates::kNoDay;

// The memo keeps the first this many (bond, date) schedules of the process.
constexpr std::size_t kMemoCapacity = 65536;
constexpr const char* kFaceValueRepayment = "面值还本";

// ---------------------------------------------------------------- dates at the edge

py::object timestamp(py::handle value) { return bind::pandas().attr("Timestamp")(value); }

// Day number of anything a timestamp is built from; kNoDay for a missing value.
Day day_of(py::handle value) {
    if (bind::is_missing_scalar(value)) return kNoDay;
    return core::dates::day_of_timestamp(timestamp(value).attr("value").cast<std::int64_t>());
}

// Day numbers of a sequence of dates (Series, Index, list); kNoDay where missing. Values that
// are datetime64 already are read in place; anything else goes through pandas.to_datetime.
std::vector<Day> day_numbers(py::handle values) {
    py::object np = bind::numpy();
    py::object raw = np.attr("asarray")(values);
    if (raw.attr("dtype").attr("kind").cast<std::string>() != "M") {
        raw = np.attr("asarray")(bind::pandas().attr("to_datetime")(values));
    }
    if (raw.attr("dtype").attr("kind").cast<std::string>() != "M")  // e.g. time-zone aware dates
        raw = np.attr("asarray")(raw, "dtype"_a = "datetime64[ns]");
    bind::I64Array nanos(raw.attr("astype")("datetime64[ns]", "copy"_a = false).attr("view")("int64"));
    std::vector<Day> out(static_cast<std::size_t>(nanos.size()));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = core::dates::day_of_timestamp(nanos.data()[i]);
    return out;
}

// datetime64[ns] values of day numbers, NaT for kNoDay.
py::object datetime_values(const std::vector<Day>& days) {
    bind::I64Array nanos(static_cast<py::ssize_t>(days.size()));
    for (std::size_t i = 0; i < days.size(); ++i) {
        const Day d = days[i];
        if (d != kNoDay && !core::dates::fits_timestamp(d)) throw py::value_error("date out of the timestamp range");
        nanos.mutable_data()[i] = d == kNoDay ? INT64_MIN : core::dates::timestamp_of_day(d);
    }
    return nanos.attr("view")("datetime64[ns]");
}

// A DatetimeIndex of day numbers. Built from its datetime64[ns] values directly (pandas'
// constructor infers and validates them again, ten times the cost, for every memo entry).
py::object date_index(const std::vector<Day>& days, py::handle name = py::none()) {
    py::object pd = bind::pandas();
    py::object values = datetime_values(days);
    static py::object* simple_array = [] {
        py::object cls = bind::pandas().attr("arrays").attr("DatetimeArray");
        return py::hasattr(cls, "_simple_new") ? new py::object(cls.attr("_simple_new")) : nullptr;
    }();
    py::object index = pd.attr("DatetimeIndex");
    if (simple_array != nullptr && py::hasattr(index, "_simple_new"))
        return index.attr("_simple_new")((*simple_array)(values, "dtype"_a = values.attr("dtype")), "name"_a = name);
    return index(values, "name"_a = name);
}

// A float Series on `index`. Built on a block manager of the values, pandas' own fast path,
// where the pandas in use has one (the memo makes a Series per bond and date it keeps).
py::object float_series(bind::F64Array values, py::handle index, py::handle name = py::none()) {
    static py::object* from_array = [] {
        py::module_ internals = py::module_::import("pandas.core.internals");
        if (!py::hasattr(internals, "SingleBlockManager")) return static_cast<py::object*>(nullptr);
        py::object manager = internals.attr("SingleBlockManager");
        return py::hasattr(manager, "from_array") ? new py::object(manager.attr("from_array")) : nullptr;
    }();
    if (from_array == nullptr) return bind::make_series(values, index, name);
    py::object series = bind::pandas().attr("Series")((*from_array)(values, index));
    if (!name.is_none()) series.attr("name") = name;
    return series;
}

// The timestamp text of a date as the warnings print it ("2024-01-02 00:00:00").
std::string timestamp_text(py::handle date) { return py::str(timestamp(date)).cast<std::string>(); }

// ---------------------------------------------------------------- small readers

double number(py::handle value) {
    if (bind::is_missing_scalar(value)) return kNaN;
    return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

std::vector<double> doubles(py::handle values) {
    bind::F64Array a = bind::float_values(values);
    return {a.data(), a.data() + a.size()};
}

// Truth of each element as a bool array (a missing value counts as true, as Python's truth
// of NaN does).
std::vector<char> flags(py::handle values) {
    std::vector<double> v = doubles(values);
    std::vector<char> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0.0;
    return out;
}

std::vector<char> bool_values(py::handle mask) {
    py::array_t<bool> a(bind::numpy().attr("asarray")(mask, "dtype"_a = "bool"));
    return {a.data(), a.data() + a.size()};
}

py::object column(py::handle frame, const char* name) { return frame[py::str(name)]; }

// Dated values of a per-bond record table (repayments or resets): its index holds the dates.
std::vector<Dated> dated_rows(py::handle frame, const char* value_column, const char* param) {
    bind::require_frame(frame, param);
    std::vector<Day> days = day_numbers(frame.attr("index"));
    std::vector<double> values = doubles(column(frame, value_column));
    std::vector<Dated> out(days.size());
    for (std::size_t i = 0; i < days.size(); ++i) out[i] = {days[i], values[i]};
    return out;
}

// ---------------------------------------------------------------- profile

constexpr const char* kProfileDoc =
    "Timing decorator: returns `wrapper`, which calls func with the caller's arguments and,\n"
    "whether func returns or raises, writes one debug record to the root logger:\n"
    "func's qualified name + \" cost \" + the elapsed wall-clock seconds + \" seconds\".\n"
    "The result or the exception passes unchanged.";

py::object profile(py::object func) {
    py::module_ logging = py::module_::import("logging");
    py::cpp_function impl([func, logging](py::args args, py::kwargs kwargs) -> py::object {
        py::object clock = global("time").attr("time");
        py::object start = clock();
        auto record = [&] {
            py::object end = clock();
            py::object elapsed = end - start;
            std::string text = py::str(func.attr("__qualname__")).cast<std::string>() + " cost " +
                               py::repr(elapsed).cast<std::string>() + " seconds";
            logging.attr("getLogger")().attr("debug")(text);
        };
        py::object result;
        try {
            result = func(*args, **kwargs);
        } catch (py::error_already_set&) {
            record();
            throw;
        }
        record();
        return result;
    });
    return bind::make_function(bind::this_module_name(),
                               {"wrapper", "*args, **kwargs", nullptr, "profile.<locals>.wrapper"}, impl);
}

// ---------------------------------------------------------------- schedules (9.102)

// A bond's terms from one row of a day's bond table, read by column name.
Terms terms_of_row(py::handle row) {
    Terms t;
    t.zero_coupon = bind::equals(row[py::str("coupon_method")], py::str("zero_coupon"));
    t.value_date = day_of(row[py::str("value_date")]);
    t.end = day_of(row[py::str("short_maturity_date")]);
    t.par = number(row[py::str("par_value")]);
    t.coupon_rate = number(row[py::str("coupon_rate")]);
    if (t.zero_coupon) return t;
    t.frequency = number(row[py::str("coupon_frequency")]);
    t.interval = number(row[py::str("coupon_interval")]);
    t.total_payment_number = number(row[py::str("total_payment_number")]);
    t.amortising = truth(row[py::str("prepayment")]);
    return t;
}

struct BondRecords {
    std::vector<Dated> repayments;
    std::vector<Dated> resets;
    bool has_resets = false;
};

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
        r.has_resets = true;
    }
    return r;
}

bool compute_schedule(const Terms& t, const BondRecords& r, std::vector<Day>& dates, std::vector<double>& amounts) {
    std::span<const Dated> resets(r.resets);
    return core::cashflows::build_schedule(t, r.repayments, r.has_resets ? &resets : nullptr, dates, amounts);
}

py::object payment_series(const std::vector<Day>& dates, const std::vector<double>& amounts) {
    bind::F64Array values = bind::new_vector(amounts.size());
    std::copy(amounts.begin(), amounts.end(), values.mutable_data());
    return float_series(values, date_index(dates));
}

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

py::tuple calc_cash_flow(py::object bond_info, py::object bond_prepayment, py::object coupon_rate_adjustment) {
    const Terms t = terms_of_row(bond_info);
    const BondRecords r = records_of(t, bond_prepayment, coupon_rate_adjustment);
    std::vector<Day> dates;
    std::vector<double> amounts;
    const bool regular = bind::without_gil([&] { return compute_schedule(t, r, dates, amounts); });
    if (!regular) return py::make_tuple(py::none(), false);
    return py::make_tuple(payment_series(dates, amounts), true);
}

constexpr const char* kCouponRatesDoc =
    "Per-period coupon rate on each coupon date: a reset dated on coupon date k sets the rate\n"
    "paid on date k + 1 (resets between coupon dates are ignored), the first period pays the\n"
    "bond's coupon_rate, gaps are filled forward then backward, and every rate is divided by\n"
    "coupon_frequency. A Series named \"coupon_rate\" indexed by coupon_dates.";

py::object get_coupon_rates(py::object bond_info, py::object coupon_dates, py::object coupon_rate_adjustment) {
    const double base = number(bond_info[py::str("coupon_rate")]);
    const double frequency = number(bond_info[py::str("coupon_frequency")]);
    std::vector<Dated> resets = dated_rows(coupon_rate_adjustment, "coupon_rate", "coupon_rate_adjustment");
    std::vector<Day> grid = day_numbers(coupon_dates);
    bind::F64Array rates = bind::new_vector(grid.size());
    core::cashflows::per_period_rates(base, frequency, grid, resets, bind::view_mut(rates));
    return bind::make_series(rates, bind::pandas().attr("DatetimeIndex")(coupon_dates), py::str("coupon_rate"));
}

// A payment-date schedule as day numbers and amounts.
struct DatedSchedule {
    std::vector<Day> dates;
    std::vector<double> amounts;
};

DatedSchedule read_schedule(py::handle cash_flow) {
    bind::require_series(cash_flow, "cash_flow");
    DatedSchedule s{day_numbers(cash_flow.attr("index")), doubles(cash_flow)};
    return s;
}

constexpr const char* kTenorDoc =
    "The payments of a payment-date schedule strictly after `date`, in schedule order, indexed\n"
    "by years from `date`: whole days / 366 for a payment in a leap year, else / 365.";

py::object cash_flow_tenor_adjustment(py::object cash_flow, py::object date) {
    const DatedSchedule s = read_schedule(cash_flow);
    const Day from = day_of(timestamp(date));
    std::vector<double> years, kept;
    core::cashflows::years_from(from, s.dates, s.amounts, years, kept);
    bind::F64Array values = bind::new_vector(kept.size()), tenors = bind::new_vector(years.size());
    std::copy(kept.begin(), kept.end(), values.mutable_data());
    std::copy(years.begin(), years.end(), tenors.mutable_data());
    return bind::make_series(values, bind::pandas().attr("Index")(tenors), cash_flow.attr("name"));
}

constexpr const char* kShortMaturityDoc =
    "End date of the schedule of each bond with value_date, short_ttm, coupon_frequency and\n"
    "coupon_interval present and a positive frequency: value_date plus n calendar months,\n"
    "n = 12 x (short_ttm + days from value_date to `date` / 365) rounded half to even.\n"
    "A Series of timestamps indexed by those bonds' ids, in table order.";

py::object get_chinabond_short_maturity_date(py::object bond_information, py::object date) {
    bind::require_frame(bond_information, "bond_information");
    const Day on = day_of(timestamp(date));
    std::vector<Day> value = day_numbers(column(bond_information, "value_date"));
    std::vector<double> ttm = doubles(column(bond_information, "short_ttm"));
    std::vector<double> frequency = doubles(column(bond_information, "coupon_frequency"));
    std::vector<double> interval = doubles(column(bond_information, "coupon_interval"));
    std::vector<std::int64_t> rows;
    std::vector<Day> ends;
    bind::without_gil([&] {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == kNoDay || std::isnan(ttm[i]) || std::isnan(frequency[i]) || std::isnan(interval[i]))
                continue;
            if (!(frequency[i] > 0.0)) continue;
            rows.push_back(static_cast<std::int64_t>(i));
            ends.push_back(core::schedule::short_maturity_date(value[i], on, ttm[i]));
        }
    });
    bind::I64Array take(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), take.mutable_data());
    py::object index = bond_information.attr("index").attr("take")(take);
    return bind::pandas().attr("Series")(datetime_values(ends), "index"_a = index);
}

// ---------------------------------------------------------------- option terms (9.103)

constexpr const char* kCollectOptionDoc =
    "Exercise dates of the puts (\"回售\") and calls (\"赎回\") of the bonds, from one request\n"
    "tivorac.bond.get_options(bond_list): columns \"order_book_id\" and \"exec_date\", sorted by\n"
    "bond and date with missing dates last. None when the client has no option records.";

py::object collect_option_info(py::object bond_list) {
    py::object options = global("tivorac").attr("bond").attr("get_options")(bond_list);
    if (options.is_none()) return py::none();
    options = options.attr("reset_index")();
    py::list to_keep_list;
    to_keep_list.append(py::str("回售"));
    to_keep_list.append(py::str("赎回"));
    options = options[column(options, "clause_type").attr("isin")(to_keep_list)];
    py::list columns;
    columns.append("order_book_id");
    columns.append("exec_date");
    return options[columns].attr("sort_values")(columns, "na_position"_a = "last");
}

constexpr const char* kFutureExecDoc =
    "Per bond (ascending ids), its first exercise date, among all rows or, with a date, among\n"
    "the rows dated on or after it; NaT for a bond whose retained rows have no date. A Series\n"
    "named \"exec_date\" indexed by \"order_book_id\".";

py::object find_future_exec_date(py::object option_info, py::object date) {
    bind::require_frame(option_info, "option_info");
    py::object rows = option_info;
    if (!date.is_none()) {
        py::object exec = column(option_info, "exec_date");
        rows = option_info[exec.attr("__ge__")(date).attr("__or__")(exec.attr("isna")())];
    }
    return rows.attr("groupby")("order_book_id")[py::str("exec_date")].attr("first")();
}

// ---------------------------------------------------------------- the per-day bond table (9.105)

// Positions in `basic` of the bond ids of a record table's `order_book_id` index level (or of
// its index when it has only that one level); -1 for ids without basic information.
std::vector<std::int64_t> bond_positions(py::handle index, py::handle basic) {
    bind::I64Array pos = index.attr("nlevels").cast<int>() > 1 ? bind::level_positions(index, py::str("order_book_id"), basic)
                                                     : bind::positions(basic, index);
    return {pos.data(), pos.data() + pos.size()};
}

// A valuation frame indexed by (order_book_id, date), its rows grouped by day.
struct Valuation {
    bool given = false;
    std::vector<std::int64_t> bond;  // per row: position among the basic bonds, -1 if none
    std::unordered_map<Day, std::vector<std::int64_t>> rows_of_day;
    std::vector<double> ttm, ytm, dirty;
    std::vector<char> curve_missing;
    py::object curve;  // object array of curve names (daily valuation only)
};

Valuation read_valuation(py::handle frame, py::handle basic, bool daily) {
    Valuation v;
    if (frame.is_none()) return v;
    bind::require_frame(frame, daily ? "chinabond_valuation" : "chinabond_valuation_long");
    v.given = true;
    py::object index = frame.attr("index");
    v.bond = bond_positions(index, basic);
    auto [codes, labels] = bind::level_codes(index, py::str("date"));
    std::vector<Day> label_days = day_numbers(labels);
    for (py::ssize_t i = 0; i < codes.size(); ++i) {
        const std::int64_t c = codes.data()[i];
        if (c < 0 || label_days[static_cast<std::size_t>(c)] == kNoDay) continue;
        v.rows_of_day[label_days[static_cast<std::size_t>(c)]].push_back(i);
    }
    v.ttm = doubles(column(frame, "time_to_maturity"));
    v.ytm = doubles(column(frame, "ytm"));
    if (daily) {
        v.dirty = doubles(column(frame, "dirty_price_eod"));
        py::object names = column(frame, "curve_name");
        v.curve = names.attr("to_numpy")("dtype"_a = "object");
        v.curve_missing = bool_values(names.attr("isna")());
    }
    return v;
}

// Everything the per-day tables read, indexed by the position of a bond among the basic
// bonds; read once per builder.
struct DayInputs {
    py::object basic;  // basic_infos
    std::size_t n = 0;
    std::vector<double> frequency, maturity_year;
    std::vector<Day> value_date, maturity_date, initial_maturity_date;
    std::vector<char> kept_method;  // "zero_coupon" or "fixed_rate"
    std::vector<std::vector<Day>> reset_publish_days;  // publish dates of non-missing rates, sorted
    std::vector<char> prepayment;                        // >= 2 face-value repayments (or none with a ratio)
    bool options_given = false;
    std::vector<char> has_options;
    std::vector<std::vector<Day>> exec_days;  // non-missing exercise dates, sorted
    std::vector<char> has_initial;
    Valuation daily, long_;
    std::string index_text;
};

DayInputs read_day_inputs(py::handle basic_infos, py::handle coupon_rate_adjustment, py::handle prepayment_infos,
                          py::handle option_infos, py::handle initial_cash_flows, py::handle chinabond_valuation,
                          py::handle chinabond_valuation_long) {
    bind::require_frame(basic_infos, "basic_infos");
    DayInputs in;
    in.basic = py::reinterpret_borrow<py::object>(basic_infos);
    py::object basic = basic_infos.attr("index");
    if (!truth(basic.attr("is_unique"))) throw py::value_error("basic_infos: bond ids must be unique");
    in.n = static_cast<std::size_t>(py::len(basic));
    in.index_text = py::str(basic).cast<std::string>();
    in.frequency = doubles(column(basic_infos, "coupon_frequency"));
    in.maturity_year = doubles(column(basic_infos, "maturity_year"));
    in.value_date = day_numbers(column(basic_infos, "value_date"));
    in.maturity_date = day_numbers(column(basic_infos, "maturity_date"));
    in.initial_maturity_date = day_numbers(column(basic_infos, "initial_maturity_date"));
    py::list methods;
    methods.append("zero_coupon");
    methods.append("fixed_rate");
    in.kept_method = bool_values(column(basic_infos, "coupon_method").attr("isin")(methods));

    in.reset_publish_days.assign(in.n, {});
    if (!coupon_rate_adjustment.is_none()) {
        bind::require_frame(coupon_rate_adjustment, "coupon_rate_adjustment");
        std::vector<std::int64_t> bond = bond_positions(coupon_rate_adjustment.attr("index"), basic);
        std::vector<Day> publish = day_numbers(column(coupon_rate_adjustment, "publish_date"));
        std::vector<double> rate = doubles(column(coupon_rate_adjustment, "coupon_rate"));
        for (std::size_t i = 0; i < bond.size(); ++i)
            if (bond[i] >= 0 && publish[i] != kNoDay && !std::isnan(rate[i]))
                in.reset_publish_days[static_cast<std::size_t>(bond[i])].push_back(publish[i]);
        for (auto& days : in.reset_publish_days) std::sort(days.begin(), days.end());
    }

    in.prepayment.assign(in.n, 0);
    if (!prepayment_infos.is_none()) {
        bind::require_frame(prepayment_infos, "prepayment_infos");
        std::vector<std::int64_t> bond = bond_positions(prepayment_infos.attr("index"), basic);
        std::vector<char> face = bool_values(column(prepayment_infos, "pay_type").attr("__eq__")(kFaceValueRepayment));
        std::vector<double> ratio = doubles(column(prepayment_infos, "prepay_ratio"));
        std::vector<int> count(in.n, 0);
        std::vector<char> listed(in.n, 0);
        for (std::size_t i = 0; i < bond.size(); ++i) {
            if (bond[i] < 0 || !face[i]) continue;
            const auto b = static_cast<std::size_t>(bond[i]);
            listed[b] = 1;
            if (!std::isnan(ratio[i])) ++count[b];
        }
        for (std::size_t b = 0; b < in.n; ++b) in.prepayment[b] = listed[b] && count[b] != 1;
    }

    in.has_options.assign(in.n, 0);
    in.exec_days.assign(in.n, {});
    if (!option_infos.is_none()) {
        bind::require_frame(option_infos, "option_infos");
        in.options_given = true;
        py::object ids = bind::pandas().attr("Index")(column(option_infos, "order_book_id"));
        bind::I64Array pos = bind::positions(basic, ids);
        std::vector<Day> exec = day_numbers(column(option_infos, "exec_date"));
        for (std::size_t i = 0; i < exec.size(); ++i) {
            const std::int64_t b = pos.data()[i];
            if (b < 0) continue;
            in.has_options[static_cast<std::size_t>(b)] = 1;
            if (exec[i] != kNoDay) in.exec_days[static_cast<std::size_t>(b)].push_back(exec[i]);
        }
        for (auto& days : in.exec_days) std::sort(days.begin(), days.end());
    }

    in.has_initial.assign(in.n, 0);
    for (std::size_t b = 0; b < in.n; ++b) in.has_initial[b] = initial_cash_flows.contains(basic[py::int_(b)]);

    in.daily = read_valuation(chinabond_valuation, basic, true);
    in.long_ = read_valuation(chinabond_valuation_long, basic, false);
    return in;
}

// The derived columns of one date, for the rows kept (positions among the basic bonds).
struct DayTable {
    bool valued = false;       // the daily valuation has rows on the date
    bool long_valued = false;  // the to-maturity valuation has rows on the date
    std::vector<std::int64_t> bond, daily_row, long_row;
    std::vector<char> regular, with_option, rebuild, prepayment;
    std::vector<Day> short_maturity;
    std::vector<double> interval, total_payment_number;
};

// The row of each basic bond in a valuation on `day` (-1 where it has none).
std::vector<std::int64_t> rows_on(const Valuation& v, Day day, std::size_t n, bool drop_missing_ttm) {
    std::vector<std::int64_t> row(n, -1);
    auto it = v.rows_of_day.find(day);
    if (it == v.rows_of_day.end()) return row;
    for (std::int64_t r : it->second) {
        const std::int64_t b = v.bond[static_cast<std::size_t>(r)];
        if (b < 0) continue;
        if (drop_missing_ttm && std::isnan(v.ttm[static_cast<std::size_t>(r)])) continue;
        if (row[static_cast<std::size_t>(b)] >= 0)
            throw std::invalid_argument("a valuation holds two rows for one bond and date");
        row[static_cast<std::size_t>(b)] = r;
    }
    return row;
}

bool is_whole_half_years(double maturity_year) {
    if (std::isnan(maturity_year)) return false;
    double r = std::fmod(maturity_year, 0.5);
    if (r != 0.0 && r < 0.0) r += 0.5;  // Python's modulo takes the divisor's sign
    return r == 0.0;
}

// First date of a sorted list on or after `day`, kNoDay when none.
Day first_on_or_after(const std::vector<Day>& sorted, Day day) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), day);
    return it == sorted.end() ? kNoDay : *it;
}

// The per-day kernel: which bonds have a table row on `day` and their derived columns.
DayTable day_table(const DayInputs& in, Day day) {
    DayTable t;
    t.valued = in.daily.rows_of_day.count(day) > 0;
    t.long_valued = in.long_.given && in.long_.rows_of_day.count(day) > 0;
    if (!t.valued) return t;
    const std::vector<std::int64_t> daily = rows_on(in.daily, day, in.n, false);
    const std::vector<std::int64_t> long_rows =
        t.long_valued ? rows_on(in.long_, day, in.n, true) : std::vector<std::int64_t>(in.n, -1);

    for (std::size_t b = 0; b < in.n; ++b) {
        if (!in.kept_method[b]) continue;
        const double frequency = in.frequency[b];
        const Day maturity = in.maturity_date[b];
        const bool maturity_changed = in.initial_maturity_date[b] != kNoDay && maturity != kNoDay &&
                                      in.initial_maturity_date[b] != maturity;
        Day short_maturity = maturity;
        bool exec_changed = false, expired = false;
        if (in.options_given) {
            const auto& exec = in.exec_days[b];
            const Day initial = exec.empty() ? kNoDay : exec.front();
            Day future = first_on_or_after(exec, day);
            if (future == kNoDay) future = maturity;
            exec_changed = initial == kNoDay || initial != future;
            expired = (initial != kNoDay && future == kNoDay) || (future != kNoDay && future == day);
            if (in.has_options[b]) short_maturity = future;
        }
        const double interval = 12.0 / frequency;
        const std::int64_t r = daily[b];
        const double ttm = r >= 0 ? in.daily.ttm[static_cast<std::size_t>(r)] : kNaN;
        if ((maturity_changed || expired || exec_changed) && in.value_date[b] != kNoDay && !std::isnan(ttm) &&
            !std::isnan(frequency) && !std::isnan(interval) && frequency > 0.0)
            short_maturity = core::schedule::short_maturity_date(in.value_date[b], day, ttm);

        // Rows without a schedule end, terms or a complete valuation of the day leave the table.
        if (r < 0 || short_maturity == kNoDay || in.value_date[b] == kNoDay || std::isnan(frequency)) continue;
        const auto row = static_cast<std::size_t>(r);
        if (in.daily.curve_missing[row] || std::isnan(in.daily.ytm[row]) || std::isnan(ttm)) continue;

        const auto& published = in.reset_publish_days[b];
        const auto resets = std::upper_bound(published.begin(), published.end(), day) - published.begin();
        t.bond.push_back(static_cast<std::int64_t>(b));
        t.daily_row.push_back(r);
        t.long_row.push_back(long_rows[b]);
        t.regular.push_back(is_whole_half_years(in.maturity_year[b]));
        t.with_option.push_back(in.options_given && in.has_options[b]);
        t.short_maturity.push_back(short_maturity);
        t.interval.push_back(interval);
        t.total_payment_number.push_back(core::schedule::period_count(in.value_date[b], short_maturity, frequency));
        t.rebuild.push_back(maturity_changed || resets > 1 || exec_changed || expired || !in.has_initial[b]);
        t.prepayment.push_back(in.prepayment[b]);
    }
    return t;
}

bind::F64Array gather(const std::vector<double>& values, const std::vector<std::int64_t>& rows) {
    bind::F64Array out = bind::new_vector(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        out.mutable_data()[i] = rows[i] < 0 ? kNaN : values[static_cast<std::size_t>(rows[i])];
    return out;
}

bind::F64Array float_array(const std::vector<double>& values) {
    bind::F64Array out = bind::new_vector(values.size());
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

py::array_t<bool> bool_array(const std::vector<char>& values) {
    py::array_t<bool> out(static_cast<py::ssize_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) out.mutable_data()[i] = values[i] != 0;
    return out;
}

bind::I64Array int_array(const std::vector<std::int64_t>& values) {
    bind::I64Array out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

void warn(const std::string& text) { global("analysis_context").attr("logger").attr("warn")(text); }

// The pandas table of one date: the basic-info columns of the kept bonds, the day's
// valuation, then the derived columns.
py::object day_frame(const DayInputs& in, const DayTable& t) {
    py::object pd = bind::pandas();
    py::object basic_part = in.basic.attr("take")(int_array(t.bond));
    py::object index = basic_part.attr("index").attr("rename")("order_book_id");
    basic_part.attr("index") = index;

    py::dict derived;
    derived["short_ttm"] = gather(in.daily.ttm, t.daily_row);
    derived["short_ytm"] = gather(in.daily.ytm, t.daily_row);
    derived["short_dirty_price"] = gather(in.daily.dirty, t.daily_row);
    derived["curve_name"] = in.daily.curve.attr("take")(int_array(t.daily_row));
    if (t.long_valued) {
        derived["long_ttm"] = gather(in.long_.ttm, t.long_row);
        derived["long_ytm"] = gather(in.long_.ytm, t.long_row);
    }
    derived["regular"] = bool_array(t.regular);
    derived["with_option"] = bool_array(t.with_option);
    derived["short_maturity_date"] = datetime_values(t.short_maturity);
    derived["coupon_interval"] = float_array(t.interval);
    derived["total_payment_number"] = float_array(t.total_payment_number);
    derived["rebuild"] = bool_array(t.rebuild);
    derived["prepayment"] = bool_array(t.prepayment);
    derived["order_book_id"] = index.attr("to_numpy")("dtype"_a = "object");
    py::object derived_frame = pd.attr("DataFrame")(derived, "index"_a = index);
    py::list parts;
    parts.append(basic_part);
    parts.append(derived_frame);
    return pd.attr("concat")(parts, "axis"_a = 1);
}

// Warnings of a date, then its table (None without a daily valuation on the date).
py::object build_day(const DayInputs& in, py::handle date) {
    const Day day = day_of(timestamp(date));
    const DayTable t = bind::without_gil([&] { return day_table(in, day); });
    if (in.long_.given && !t.long_valued)
        warn("no long valuation at date " + timestamp_text(date) + " with " + in.index_text);
    if (!t.valued) {
        warn("no valuation at date " + timestamp_text(date) + " with " + in.index_text);
        return py::none();
    }
    return day_frame(in, t);
}

constexpr const char* kBuildDoc =
    "The bond table of one date, indexed by order_book_id: the basic-info columns, the day's\n"
    "valuation (short_ttm, short_ytm, short_dirty_price, curve_name; long_ttm and long_ytm when\n"
    "the to-maturity valuation has the date), regular, with_option, short_maturity_date,\n"
    "coupon_interval, total_payment_number, rebuild, prepayment and order_book_id. None, after a\n"
    "warning, when the daily valuation has no row on the date.";

py::object build_bond_information(py::object /*self*/, py::object date, py::object basic_infos,
                                  py::object coupon_rate_adjustment, py::object prepayment_infos,
                                  py::object option_infos, py::object initial_cash_flows,
                                  py::object chinabond_valuation, py::object chinabond_valuation_long) {
    const DayInputs in = read_day_inputs(basic_infos, coupon_rate_adjustment, prepayment_infos, option_infos,
                                         initial_cash_flows, chinabond_valuation, chinabond_valuation_long);
    return build_day(in, date);
}

// ---------------------------------------------------------------- builder construction (9.104)

// bond id -> the records of that bond, the bond level dropped; {} for None.
py::dict records_by_bond(py::handle records) {
    py::dict out;
    if (records.is_none()) return out;
    for (py::handle item : records.attr("groupby")("level"_a = "order_book_id", "sort"_a = false)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        out[pair[0]] = pair[1].attr("droplevel")("order_book_id");
    }
    return out;
}

py::dict vendor_schedules(const char* operation, py::handle bond_list) {
    py::object answer = global("tivorac").attr("bond").attr(operation)(bond_list);
    if (answer.is_none()) return py::dict();
    py::list names;
    names.append("order_book_id");
    names.append("date");
    answer.attr("index").attr("set_names")(names, "inplace"_a = true);
    return records_by_bond(column(answer, "total_payment"));
}

constexpr const char* kInitialDoc =
    "The vendor's initial schedules: bond id -> Series \"total_payment\" by payment date (index\n"
    "\"date\"); {} when the client has none.";
constexpr const char* kExpectDoc =
    "The vendor's expected schedules: bond id -> Series \"total_payment\" by payment date (index\n"
    "\"date\"); {} when the client has none.";

py::object get_initial_cash_flow(py::object bond_list) { return vendor_schedules("get_initial_cash_flow", bond_list); }
py::object get_expect_cash_flow(py::object bond_list) { return vendor_schedules("get_expected_cash_flow", bond_list); }

constexpr const char* kInitDoc =
    "Loads the bonds' coupon-rate resets, repayments, vendor schedules, option terms and\n"
    "to-maturity valuation (six requests) and builds the bond table of every trading date.";

void builder_init(py::object self, py::object bond_list, py::object basic_infos, py::object chinabond_valuation,
                  py::object trading_dates) {
    self.attr("bond_list") = bond_list;
    self.attr("basic_infos") = basic_infos;
    py::object pre_start = trading_dates[py::int_(0)];
    py::object end_date = trading_dates[py::int_(-1)];

    py::object bond = global("tivorac").attr("bond");
    py::list groups;
    groups.append("coupon_rate");
    py::object coupon_rate_adjustments = bond.attr("get_basic_info_adjustment")(bond_list, "groups"_a = groups);
    py::object prepayment_infos = bond.attr("get_prepayment_info")(bond_list);
    py::object initial_cash_flows = self.attr("_get_initial_cash_flow")(bond_list);
    py::object expect_cash_flows = self.attr("_get_expect_cash_flow")(bond_list);
    py::object option_infos = global("collect_option_info")(bond_list);
    py::list fields;
    fields.append("time_to_maturity");
    fields.append("ytm");
    py::object valuation_long =
        bond.attr("get_valuation")(bond_list, "start_date"_a = pre_start, "end_date"_a = end_date,
                                   "valuation_type"_a = "long", "source"_a = "chinabond", "fields"_a = fields);
    if (!valuation_long.is_none()) {
        valuation_long = valuation_long[valuation_long.attr("index").attr("duplicated")("keep"_a = "first").attr("__invert__")()];
        py::object index = valuation_long.attr("index");
        py::object dates = bind::pandas().attr("to_datetime")(index.attr("levels")[py::int_(1)]);
        valuation_long.attr("index") = index.attr("set_levels")(dates, "level"_a = 1);
    }

    const DayInputs in = read_day_inputs(basic_infos, coupon_rate_adjustments, prepayment_infos, option_infos,
                                         initial_cash_flows, chinabond_valuation, valuation_long);
    py::dict tables;
    for (py::handle date : trading_dates) {
        py::object table = build_day(in, date);
        if (!table.is_none()) tables[date] = table;
    }
    self.attr("bond_information_dict") = tables;
    self.attr("expect_cash_flows") = expect_cash_flows;
    self.attr("initial_cash_flows") = initial_cash_flows;
    self.attr("prepayment_infos") = records_by_bond(prepayment_infos);
    self.attr("coupon_rate_adjustment") = records_by_bond(coupon_rate_adjustments);
}

// ---------------------------------------------------------------- schedule lookup (9.106)

// Where a bond's schedule of a date comes from.
enum class Source : std::uint8_t { none, initial, expected, computed };

// The answer of get_cash_flow_at: bond id -> (year schedule or None, regular flag), in the
// order of the date's table. It holds the year schedules as flat arrays and makes a bond's
// pandas Series on first access. Native readers (the daily repricing) take the object with
// py::cast<CashFlowMap*>(mapping), find a bond's entry with find(id) (or walk `keys` in
// order) and read years_of(i) / amounts_of(i) and entries[i].regular without any Series.
struct CashFlowMap {
    struct Entry {
        bool has_schedule = false;
        bool regular = false;
        Source source = Source::none;
        std::size_t offset = 0, size = 0;  // into years / amounts
    };
    py::list keys;
    py::dict position;  // id -> entry number
    std::vector<Entry> entries;
    std::vector<double> years, amounts;
    std::vector<py::object> names;  // name of each year schedule (its source's name)
    std::vector<py::object> made;   // the pairs made so far (None until first access)

    std::span<const double> years_of(std::size_t i) const { return {years.data() + entries[i].offset, entries[i].size}; }
    std::span<const double> amounts_of(std::size_t i) const {
        return {amounts.data() + entries[i].offset, entries[i].size};
    }

    std::size_t find(py::handle key) const {
        py::object hit = position.attr("get")(key);
        if (hit.is_none()) throw py::key_error(py::repr(key).cast<std::string>());
        return hit.cast<std::size_t>();
    }

    py::object value(std::size_t i) {
        if (!made[i].is_none()) return made[i];
        const Entry& e = entries[i];
        py::object schedule = py::none();
        if (e.has_schedule) {
            bind::F64Array values = bind::new_vector(e.size), tenors = bind::new_vector(e.size);
            std::copy_n(amounts.begin() + static_cast<std::ptrdiff_t>(e.offset), e.size, values.mutable_data());
            std::copy_n(years.begin() + static_cast<std::ptrdiff_t>(e.offset), e.size, tenors.mutable_data());
            schedule = float_series(values, bind::pandas().attr("Index")(tenors), names[i]);
        }
        made[i] = py::make_tuple(schedule, e.regular);
        return made[i];
    }
};

// What a bond of the date's table needs before the kernel runs.
struct Request {
    Source source = Source::none;
    bool regular = false;
    bool compute = false;  // rebuilt regular bond without a memo entry
    Terms terms;
    BondRecords records;
    DatedSchedule given;   // the schedule served: a vendor's, a memoised or a computed one
    py::object name;       // the served schedule's name
};

// A Series payment-date schedule (vendor or memoised) as day numbers and amounts.
void take_schedule(Request& r, Source source, py::handle series) {
    r.source = source;
    r.given = read_schedule(series);
    r.name = series.attr("name");
}

// The vendor's expected schedule of a bond, or no schedule when the vendor has none.
void take_expected(Request& r, py::handle expected, py::handle id) {
    py::object s = expected.attr("get")(id);
    if (!s.is_none()) take_schedule(r, Source::expected, s);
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

constexpr const char* kLookupOneDoc =
    "(payment-date schedule or None, regular flag) of one bond on a date: not rebuilt, the\n"
    "vendor's initial schedule (True); rebuilt and not regular, the vendor's expected schedule\n"
    "or None (False); rebuilt and regular, the schedule computed from the bond's terms (memoised\n"
    "process-wide by (order_book_id, date), the first 65536 keys kept), or, when the terms give\n"
    "no regular schedule, the vendor's expected schedule or None (False).";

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

constexpr const char* kLookupDoc =
    "Each bond of the date's table -> (its payments after `date` indexed by years from `date`,\n"
    "or None; regular flag), in table order; an empty mapping for a date without a table.\n"
    "Sources as _get_cash_flow_at; years are whole days / 366 for a payment in a leap year,\n"
    "else / 365.";

py::object get_cash_flow_at(py::object self, py::object date) {
    py::object ts = timestamp(date);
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
    std::vector<py::object> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        Request& r = requests[i];
        py::object id = ids[py::int_(i)];
        keys[i] = id;
        if (!cols.rebuild[i]) {
            r.regular = true;
            take_schedule(r, Source::initial, initial[id]);
            continue;
        }
        if (!cols.regular[i]) {
            take_expected(r, expected, id);
            continue;
        }
        py::object hit = memo.attr("get")(py::make_tuple(id, ts));
        if (!hit.is_none()) {
            py::tuple pair = bind::unpack(hit, 2);
            r.regular = truth(pair[1]);
            if (!r.regular) {
                take_expected(r, expected, id);  // no regular schedule from the terms
            } else if (!pair[0].is_none()) {
                take_schedule(r, Source::computed, pair[0]);
            }
            continue;
        }
        cols.read_terms();
        r.compute = true;
        r.terms = cols.terms(i);
        r.records = records_of(r.terms, prepayments.attr("get")(id), resets.attr("get")(id));
    }

    // Without the GIL: the schedules of the bonds to compute.
    bind::without_gil([&] {
        for (Request& r : requests)
            if (r.compute) r.regular = compute_schedule(r.terms, r.records, r.given.dates, r.given.amounts);
    });

    // Under the GIL, in table order: the memo's pairs of the computed bonds, and the vendor's
    // expected schedule for a bond whose terms gave no regular schedule.
    for (std::size_t i = 0; i < n; ++i) {
        Request& r = requests[i];
        if (!r.compute) continue;
        py::object key = py::make_tuple(keys[i], ts);
        if (py::len(memo) < kMemoCapacity && !memo.contains(key)) {
            py::object schedule = r.regular ? payment_series(r.given.dates, r.given.amounts) : py::object(py::none());
            memo[key] = py::make_tuple(schedule, r.regular);
        }
        if (r.regular) {
            r.source = Source::computed;
            r.name = py::none();
        } else {
            take_expected(r, expected, keys[i]);
        }
    }

    // Without the GIL: every schedule in years from the date.
    CashFlowMap& m = *result;
    m.entries.resize(n);
    bind::without_gil([&] {
        for (std::size_t i = 0; i < n; ++i) {
            const Request& r = requests[i];
            CashFlowMap::Entry& e = m.entries[i];
            e.regular = r.regular;
            e.source = r.source;
            e.has_schedule = r.source != Source::none;
            if (!e.has_schedule) continue;
            e.offset = m.years.size();
            core::cashflows::years_from(day, r.given.dates, r.given.amounts, m.years, m.amounts);
            e.size = m.years.size() - e.offset;
        }
    });

    m.names.resize(n);
    m.made.assign(n, py::none());
    for (std::size_t i = 0; i < n; ++i) {
        m.keys.append(keys[i]);
        m.position[keys[i]] = py::int_(i);
        m.names[i] = requests[i].name ? requests[i].name : py::object(py::none());
    }
    return py::cast(std::move(result));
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

void bind_cash_flow_map(py::module_& m) {
    py::class_<CashFlowMap>(m, "CashFlows", "Bond id -> (year schedule or None, regular flag).")
        .def("__len__", [](const CashFlowMap& self) { return self.entries.size(); })
        .def("__getitem__", [](CashFlowMap& self, py::object key) { return self.value(self.find(key)); })
        .def("__contains__", [](const CashFlowMap& self, py::object key) { return self.position.contains(key); })
        .def("__iter__", [](const CashFlowMap& self) { return self.keys.attr("__iter__")(); })
        .def("keys", [](py::object self) { return py::module_::import("collections.abc").attr("KeysView")(self); })
        .def("values", [](py::object self) { return py::module_::import("collections.abc").attr("ValuesView")(self); })
        .def("items", [](py::object self) { return py::module_::import("collections.abc").attr("ItemsView")(self); })
        .def(
            "get",
            [](CashFlowMap& self, py::object key, py::object fallback) {
                return self.position.contains(key) ? self.value(self.find(key)) : fallback;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__eq__",
             [](py::object self, py::object other) {
                 py::object mapping = py::module_::import("collections.abc").attr("Mapping");
                 if (!py::isinstance(other, mapping)) return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                 return py::object(py::dict(self).attr("__eq__")(py::dict(other)));
             })
        .def("__repr__", [](py::object self) { return "CashFlows(" + py::repr(py::dict(self)).cast<std::string>() + ")"; });
    py::module_::import("collections.abc").attr("Mapping").attr("register")(m.attr("CashFlows"));
    // A result type, not a name of the module; kept alive (and registered) for the process.
    new py::object(m.attr("CashFlows"));
    py::delattr(m, "CashFlows");
}

}  // namespace

PYBIND11_MODULE(attribution, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = kModuleDoc;

    // Imports, in load order; nothing here reads market data, the caches or the database.
    m.attr("calendar") = py::module_::import("calendar");
    m.attr("time") = py::module_::import("time");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("pd") = bind::pandas();
    m.attr("np") = bind::numpy();
    m.attr("interp1d") = py::module_::import("scipy.interpolate").attr("interp1d");
    m.attr("relativedelta") = py::module_::import("dateutil.relativedelta").attr("relativedelta");
    m.attr("linking_coef") = py::module_::import("corvane.analysis.linking").attr("linking_coef");
    m.attr("analysis_context") = py::module_::import("corvane.analysis.context").attr("analysis_context");
    m.attr("get_benchmark_daily_return") =
        py::module_::import("corvane.analysis.benchmark").attr("get_benchmark_daily_return");
    py::module_ exceptions = py::module_::import("corvane.exceptions");
    m.attr("NoData") = exceptions.attr("NoData");
    m.attr("InvalidInput") = exceptions.attr("InvalidInput");
    m.attr("calc_sectorsplit_attribution") =
        py::module_::import("corvane.analysis.sectorsplit").attr("calc_sectorsplit_attribution");
    m.attr("get_cache_mongo_database") = py::module_::import("corvane.analysis.cache").attr("get_cache_mongo_database");
    m.attr("index_weight_data") = py::module_::import("corvane.marketdata.index_weight_data");
    m.attr("credit_sector_score") = py::module_::import("corvane.analysis.gradeorder").attr("credit_sector_score");
    m.attr("MongoCollections") = py::module_::import("corvane.namesets").attr("MongoCollections");
    m.attr("tivorac") = py::module_::import("tivorac");

    bind_cash_flow_map(m);

    py::object profile_fn = bind::def_function(m, {"profile", "func", kProfileDoc}, py::cpp_function(&profile));
    multiperiod::define_entry(m);

    multiperiod::define_index_cache(m);

    // CashFlowBuilder: a plain class; get_cash_flow_at is timed.
    const std::string name = m.attr("__name__").cast<std::string>();
    py::dict names;
    names["Mapping"] = py::module_::import("typing").attr("Mapping");
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    py::dict members;
    members["cash_flow_cache"] = py::dict();
    members["__init__"] = bind::make_function(
        name, {"__init__", "self, bond_list, basic_infos, chinabond_valuation, trading_dates", kInitDoc,
               "CashFlowBuilder.__init__"},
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
    members["get_cash_flow_at"] = profile_fn(bind::make_function(
        name, {"get_cash_flow_at", "self, date", kLookupDoc, "CashFlowBuilder.get_cash_flow_at", "Mapping"},
        py::cpp_function(&get_cash_flow_at), names));
    m.attr("CashFlowBuilder") = bind::make_class(name, "CashFlowBuilder", members, kBuilderDoc);

    bind::def_function(m, {"collect_option_info", "bond_list", kCollectOptionDoc},
                       py::cpp_function(&collect_option_info));
    bind::def_function(m, {"find_future_exec_date", "option_info, date=None", kFutureExecDoc},
                       py::cpp_function(&find_future_exec_date));
    bind::def_function(m, {"get_coupon_rates", "bond_info, coupon_dates, coupon_rate_adjustment", kCouponRatesDoc},
                       py::cpp_function(&get_coupon_rates));
    bind::def_function(m, {"get_chinabond_short_maturity_date", "bond_information, date", kShortMaturityDoc},
                       py::cpp_function(&get_chinabond_short_maturity_date));
    bind::def_function(m, {"cash_flow_tenor_adjustment", "cash_flow, date", kTenorDoc},
                       py::cpp_function(&cash_flow_tenor_adjustment));
    bind::def_function(m, {"calc_cash_flow", "bond_info, bond_prepayment, coupon_rate_adjustment", kCalcCashFlowDoc},
                       py::cpp_function(&calc_cash_flow));
}
