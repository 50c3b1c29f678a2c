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
#include <array>
#include <deque>
#include <optional>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/bind/module.hpp"
#include "corvane/core/bond_returns.hpp"
#include "corvane/core/cashflows.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/interpolation.hpp"
#include "corvane/core/pricing.hpp"
#include "corvane/core/repricing.hpp"
#include "corvane/core/schedule.hpp"
#include "attribution_multiperiod.hpp"

namespace attribution_module {

using bind::global;
using bind::kNaN;
using bind::truth;
using core::cashflows::Dated;
using core::cashflows::Terms;
using core::dates::Day;
using core::dates::kNoDay;

// The memo keeps the first this many (bond, date) schedules of the process.
constexpr std::size_t kMemoCapacity = 65536;
// Compared with the pay_type column when repayments are counted per bond. It must match the data's
// wording character for character, or no bond would be found to repay face value early.
constexpr const char* kFaceValueRepayment = "面值还本";

// ---------------------------------------------------------------- dates at the edge

py::object timestamp(py::handle value) { return bind::pandas().attr("Timestamp")(value); }

// Day number of anything a timestamp is built from; kNoDay for a missing value.
Day day_of(py::handle value) {
    // Missing values are sorted out first, so that the code below deals only with a real point in
    // time.
    if (bind::is_missing_scalar(value)) return kNoDay;
    // A Timestamp's value is its count of nanoseconds since the epoch, from which the core derives
    // the day number.
    return core::dates::day_of_timestamp(timestamp(value).attr("value").cast<std::int64_t>());
}

// Day numbers of a sequence of dates (Series, Index, list); kNoDay where missing. Values that
// are datetime64 already are read in place; anything else goes through pandas.to_datetime.
std::vector<Day> day_numbers(py::handle values) {
    py::object np = bind::numpy();
    // asarray gives back an existing array without copying it, so a datetime column is read where
    // it lies.
    py::object raw = np.attr("asarray")(values);
    // numpy's kind code "M" stands for datetime64. Text, Python dates and object columns have
    // another kind and need pandas to parse them.
    if (raw.attr("dtype").attr("kind").cast<std::string>() != "M") {
        raw = np.attr("asarray")(bind::pandas().attr("to_datetime")(values));
    }
    if (raw.attr("dtype").attr("kind").cast<std::string>() != "M")  // e.g. time-zone aware dates
        raw = np.attr("asarray")(raw, "dtype"_a = "datetime64[ns]");
    // astype brings other time units to nanoseconds first; with copy=False nothing is copied if
    // they are nanoseconds already. The view then reads the same bytes as integers, where NaT
    // shows up as the smallest int64.
    bind::I64Array nanos(raw.attr("astype")("datetime64[ns]", "copy"_a = false).attr("view")("int64"));
    std::vector<Day> out(static_cast<std::size_t>(nanos.size()));
    // Order and length are kept, including repeats, because callers pair the result by position
    // with other columns of the same table.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = core::dates::day_of_timestamp(nanos.data()[i]);
    return out;
}

// datetime64[ns] values of day numbers, NaT for kNoDay.
py::object datetime_values(const std::vector<Day>& days) {
    bind::I64Array nanos(static_cast<py::ssize_t>(days.size()));
    for (std::size_t i = 0; i < days.size(); ++i) {
        const Day d = days[i];
        // Nanoseconds in 64 bits reach only from 1677 to 2262. A day number beyond that would
        // overflow and turn silently into a different date, so it raises instead.
        if (d != kNoDay && !core::dates::fits_timestamp(d)) throw py::value_error("date out of the timestamp range");
        // INT64_MIN is the bit pattern numpy reads as NaT. It has to be written explicitly, as
        // kNoDay is a day number of the core and has no meaning in nanoseconds.
        nanos.mutable_data()[i] = d == kNoDay ? INT64_MIN : core::dates::timestamp_of_day(d);
    }
    return nanos.attr("view")("datetime64[ns]");
}

// A DatetimeIndex of day numbers. Built from its datetime64[ns] values directly (pandas'
// constructor infers and validates them again, ten times the cost, for every memo entry).
py::object date_index(const std::vector<Day>& days, py::handle name = py::none()) {
    py::object pd = bind::pandas();
    py::object values = datetime_values(days);
    // Looked up once per process and held through a pointer that is not freed, so no Python
    // reference is dropped after the interpreter has shut down. It is null where the installed
    // pandas lacks the constructor, and the function then takes the public route.
    static py::object* simple_array = [] {
        py::object cls = bind::pandas().attr("arrays").attr("DatetimeArray");
        return py::hasattr(cls, "_simple_new") ? new py::object(cls.attr("_simple_new")) : nullptr;
    }();
    py::object index = pd.attr("DatetimeIndex");
    // Both private constructors must exist. They skip validation, so the values have to be
    // datetime64[ns] already, which datetime_values guarantees.
    if (simple_array != nullptr && py::hasattr(index, "_simple_new"))
        return index.attr("_simple_new")((*simple_array)(values, "dtype"_a = values.attr("dtype")), "name"_a = name);
    return index(values, "name"_a = name);
}

// A float Series on `index`. Built on a block manager of the values, pandas' own fast path,
// where the pandas in use has one (the memo makes a Series per bond and date it keeps).
py::object float_series(bind::F64Array values, py::handle index, py::handle name = py::none()) {
    // Found out once, on first use, and kept for the life of the process, like the constructor in
    // date_index. A null pointer selects the ordinary way of building a Series.
    static py::object* from_array = [] {
        py::module_ internals = py::module_::import("pandas.core.internals");
        if (!py::hasattr(internals, "SingleBlockManager")) return static_cast<py::object*>(nullptr);
        py::object manager = internals.attr("SingleBlockManager");
        return py::hasattr(manager, "from_array") ? new py::object(manager.attr("from_array")) : nullptr;
    }();
    if (from_array == nullptr) return bind::make_series(values, index, name);
    // The manager is given the array and the index directly. Their lengths have to agree, since
    // this route is not the one where pandas checks user input.
    py::object series = bind::pandas().attr("Series")((*from_array)(values, index));
    // The name is set afterwards and only when there is one; a Series built from a manager has
    // none to begin with.
    if (!name.is_none()) series.attr("name") = name;
    return series;
}

// The timestamp text of a date as the warnings print it ("2024-01-02 00:00:00").
std::string timestamp_text(py::handle date) { return py::str(timestamp(date)).cast<std::string>(); }

// ---------------------------------------------------------------- small readers

double number(py::handle value) {
    // None, NaN and NaT all become NaN, so the terms read from a row can be tested with isnan
    // alone.
    if (bind::is_missing_scalar(value)) return kNaN;
    return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

// Copies into memory owned by C++. The result can be read without the GIL and does not depend on
// the table staying alive or unchanged.
std::vector<double> doubles(py::handle values) {
    bind::F64Array a = bind::float_values(values);
    return {a.data(), a.data() + a.size()};
}

// Truth of each element as a bool array (a missing value counts as true, as Python's truth
// of NaN does).
std::vector<char> flags(py::handle values) {
    // Goes through float, so a bool, integer or float column is treated the same way. A char per
    // flag is used because each element can then be addressed on its own.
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
    // Checks the type first, so that a wrong argument is reported by its parameter name and not by
    // a failing attribute.
    bind::require_frame(frame, param);
    std::vector<Day> days = day_numbers(frame.attr("index"));
    std::vector<double> values = doubles(column(frame, value_column));
    std::vector<Dated> out(days.size());
    // Pairs date and value by position. Nothing is sorted or dropped here, so undated rows and
    // repeated dates go on to the core as they are.
    for (std::size_t i = 0; i < days.size(); ++i) out[i] = {days[i], values[i]};
    return out;
}

// ---------------------------------------------------------------- profile

constexpr const char* kProfileDoc =
    "Timing decorator: returns `wrapper`, which calls func with the caller's arguments and,\n"
    "whether func returns or raises, writes one debug record to the root logger:\n"
    "func's qualified name + \" cost \" + the elapsed wall-clock seconds + \" seconds\".\n"
    "The result or the exception passes unchanged. The wrapper shows func's parameters and\n"
    "documentation (inspect.signature, help()) and keeps func as __wrapped__.";

// Builds the wrapper in two steps: a C++ function that measures and calls, then a Python function
// object around it that takes over the look of the original.
py::object profile(py::object func) {
    py::module_ logging = py::module_::import("logging");
    py::cpp_function impl([func, logging](py::args args, py::kwargs kwargs) -> py::object {
        // The clock is fetched from the module's own `time` at each call, so replacing it there
        // also changes what is measured.
        py::object clock = global("time").attr("time");
        py::object start = clock();
        // Shared by the normal and the failing path. It reads the clock at the time it is called,
        // so it must run directly after the function has ended.
        auto record = [&] {
            py::object end = clock();
            py::object elapsed = end - start;
            // The name is read at the time of the record. repr gives the full digits of the
            // elapsed seconds, with no rounding.
            std::string text = py::str(func.attr("__qualname__")).cast<std::string>() + " cost " +
                               py::repr(elapsed).cast<std::string>() + " seconds";
            logging.attr("getLogger")().attr("debug")(text);
        };
        py::object result;
        try {
            result = func(*args, **kwargs);
        } catch (py::error_already_set&) {
            // The Python error is held by the C++ exception at this point, so Python can be called
            // for the log record. The bare throw then passes on the same exception.
            record();
            throw;
        }
        record();
        return result;
    });
    py::object wrapper = bind::make_function(
        bind::this_module_name(), {"wrapper", "*args: Any, **kwargs: Any", nullptr, "profile.<locals>.wrapper"}, impl);
    // Done on the finished function object. Until then the wrapper would show its own *args and
    // **kwargs as its signature.
    bind::take_over_signature(wrapper, func);
    return wrapper;
}

// ---------------------------------------------------------------- schedules

// A bond's terms from one row of a day's bond table, read by column name.
Terms terms_of_row(py::handle row) {
    // The per-row reader behind calc_cash_flow. TableColumns::terms builds the same structure from
    // whole columns, so a change to one has to be made in the other.
    Terms t;
    t.zero_coupon = bind::equals(row[py::str("coupon_method")], py::str("zero_coupon"));
    t.value_date = day_of(row[py::str("value_date")]);
    // The schedule ends at the short maturity date, which day_table may have moved to an exercise
    // date, and not at the bond's legal maturity.
    t.end = day_of(row[py::str("short_maturity_date")]);
    t.par = number(row[py::str("par_value")]);
    t.coupon_rate = number(row[py::str("coupon_rate")]);
    // A zero-coupon bond has one payment at the end, so its row need not have usable values for
    // frequency, interval, number of payments or prepayment.
    if (t.zero_coupon) return t;
    t.frequency = number(row[py::str("coupon_frequency")]);
    t.interval = number(row[py::str("coupon_interval")]);
    t.total_payment_number = number(row[py::str("total_payment_number")]);
    t.amortising = truth(row[py::str("prepayment")]);
    return t;
}

// The records are kept apart from the terms because they come from other tables. has_resets tells
// a bond without a reset table from one whose table is empty, and compute_schedule passes that
// difference on.
struct BondRecords {
    std::vector<Dated> repayments;
    std::vector<Dated> resets;
    bool has_resets = false;
};

// Reads only the records the terms call for, all of it under the GIL, so that the schedule can be
// computed afterwards without Python.
BondRecords records_of(const Terms& t, py::handle bond_prepayment, py::handle coupon_rate_adjustment) {
    BondRecords r;
    if (t.zero_coupon) return r;
    // The repayments decide the outstanding principal, so an amortising bond without them cannot
    // be scheduled and raises. A missing reset table is normal and means that one rate holds
    // throughout.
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

// Works on C++ data only, so callers run it without the GIL, for one bond or in a loop. The dates
// and amounts are outputs; a result of false means that they are not to be used.
bool compute_schedule(const Terms& t, const BondRecords& r, std::vector<Day>& dates, std::vector<double>& amounts) {
    // A view of the records, needed because the core takes a pointer: null says that there is no
    // reset table at all.
    std::span<const Dated> resets(r.resets);
    return core::cashflows::build_schedule(t, r.repayments, r.has_resets ? &resets : nullptr, dates, amounts);
}

// Turns a computed schedule into the form users see and the memo keeps: amounts by payment date,
// without a name.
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

// Everything is read from pandas first, then computed, then built again as pandas. A zero-coupon
// bond with par 100 and rate 0.03 running for 730 days pays 100 + 100 x 0.03 x 2 = 106 on its end
// date.
py::tuple calc_cash_flow(py::object bond_info, py::object bond_prepayment, py::object coupon_rate_adjustment) {
    const Terms t = terms_of_row(bond_info);
    const BondRecords r = records_of(t, bond_prepayment, coupon_rate_adjustment);
    std::vector<Day> dates;
    std::vector<double> amounts;
    const bool regular = bind::without_gil([&] { return compute_schedule(t, r, dates, amounts); });
    // The pair has the same shape in both cases, so that the memo can keep a failure as well and
    // the terms are not tried again.
    if (!regular) return py::make_tuple(py::none(), false);
    return py::make_tuple(payment_series(dates, amounts), true);
}

constexpr const char* kCouponRatesDoc =
    "Per-period coupon rate on each coupon date: a reset dated on coupon date k sets the rate\n"
    "paid on date k + 1 (resets between coupon dates are ignored), the first period pays the\n"
    "bond's coupon_rate, gaps are filled forward then backward, and every rate is divided by\n"
    "coupon_frequency. A Series named \"coupon_rate\" indexed by coupon_dates.";

// With a base rate of 0.04, two coupons a year and a reset to 0.05 dated on the first of three
// coupon dates, the rates are 0.02, 0.025 and 0.025: the reset takes effect one period later and
// then carries on.
py::object get_coupon_rates(py::object bond_info, py::object coupon_dates, py::object coupon_rate_adjustment) {
    const double base = number(bond_info[py::str("coupon_rate")]);
    const double frequency = number(bond_info[py::str("coupon_frequency")]);
    std::vector<Dated> resets = dated_rows(coupon_rate_adjustment, "coupon_rate", "coupon_rate_adjustment");
    std::vector<Day> grid = day_numbers(coupon_dates);
    bind::F64Array rates = bind::new_vector(grid.size());
    core::cashflows::per_period_rates(base, frequency, grid, resets, bind::view_mut(rates));
    // The index is made from the dates as the caller gave them and not from the day numbers, so a
    // time of day in them is kept.
    return bind::make_series(rates, bind::pandas().attr("DatetimeIndex")(coupon_dates), py::str("coupon_rate"));
}

// A payment-date schedule as day numbers and amounts.
struct DatedSchedule {
    // The two vectors run in parallel: amount i is paid on date i. Functions that fill or read
    // them rely on equal lengths.
    std::vector<Day> dates;
    std::vector<double> amounts;
};

DatedSchedule read_schedule(py::handle cash_flow) {
    bind::require_series(cash_flow, "cash_flow");
    // Both come from the same Series, the dates from its index and the amounts from its values,
    // which makes the lengths agree.
    DatedSchedule s{day_numbers(cash_flow.attr("index")), doubles(cash_flow)};
    return s;
}

constexpr const char* kTenorDoc =
    "The payments of a payment-date schedule strictly after `date`, in schedule order, indexed\n"
    "by years from `date`: whole days / 366 for a payment in a leap year, else / 365. A missing\n"
    "`date` (NaT, None, empty text), like a payment without a date, has no payment after it.";

// From 2024-01-01, a payment on 2024-07-01 is 182 / 366 = 0.497 years away and one on 2025-07-01
// is 547 / 365 = 1.499. The divisor follows the year of the payment, not that of the date.
py::object cash_flow_tenor_adjustment(py::object cash_flow, py::object date) {
    const DatedSchedule s = read_schedule(cash_flow);
    // Goes through a Timestamp first, so text is parsed, and an empty text becomes NaT and thus
    // kNoDay.
    const Day from = day_of(timestamp(date));
    std::vector<double> years, kept;
    bind::without_gil([&] { core::cashflows::years_from(from, s.dates, s.amounts, years, kept); });
    // The sizes are known only after the kernel, which leaves out payments that are not after the
    // date.
    bind::F64Array values = bind::new_vector(kept.size()), tenors = bind::new_vector(years.size());
    std::copy(kept.begin(), kept.end(), values.mutable_data());
    std::copy(years.begin(), years.end(), tenors.mutable_data());
    // The Index is built on floats, and the name of the input schedule is carried over.
    return bind::make_series(values, bind::pandas().attr("Index")(tenors), cash_flow.attr("name"));
}

constexpr const char* kShortMaturityDoc =
    "End date of the schedule of each bond with value_date, short_ttm, coupon_frequency and\n"
    "coupon_interval present and a positive frequency: value_date plus n calendar months,\n"
    "n = 12 x (short_ttm + days from value_date to `date` / 365) rounded half to even.\n"
    "A Series of timestamps indexed by those bonds' ids, in table order. A missing `date`\n"
    "(NaT, None, empty text) raises ValueError when a bond qualifies.";

// Reads the four columns into plain vectors, picks the qualifying bonds without the GIL, and takes
// their ids from the table's index at the end.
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
            // A bond with one of the four values missing is left out of the result; it does not
            // get an empty entry.
            if (value[i] == kNoDay || std::isnan(ttm[i]) || std::isnan(frequency[i]) || std::isnan(interval[i]))
                continue;
            // Written as a negated comparison, which excludes zero and negative frequencies. The
            // interval is only required to be present and does not enter the calculation.
            if (!(frequency[i] > 0.0)) continue;
            // Remembers the row, since the result is shorter than the table once bonds are
            // skipped. The ids are later taken from the index by these positions.
            rows.push_back(static_cast<std::int64_t>(i));
            // For a value date of 2020-03-15, a date of 2024-03-15 and a short_ttm of 2.0, 1461 /
            // 365 + 2.0 = 6.003 years, which is 72.03 months, rounded to 72. The end date is
            // 2026-03-15.
            ends.push_back(core::schedule::short_maturity_date(value[i], on, ttm[i]));
        }
    });
    bind::I64Array take(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), take.mutable_data());
    py::object index = bond_information.attr("index").attr("take")(take);
    return bind::pandas().attr("Series")(datetime_values(ends), "index"_a = index);
}

// ---------------------------------------------------------------- option terms

constexpr const char* kCollectOptionDoc =
    "Exercise dates of the puts (\"回售\") and calls (\"赎回\") of the bonds, from one request\n"
    "tivorac.bond.get_options(bond_list): columns \"order_book_id\" and \"exec_date\", sorted by\n"
    "bond and date with missing dates last. None when the client has no option records.";

// Prepares the option table for read_day_inputs, which looks at the two columns by name. The
// sorting also matters to find_future_exec_date, where the first row of a bond wins.
py::object collect_option_info(py::object bond_list) {
    py::object options = global("tivorac").attr("bond").attr("get_options")(bond_list);
    // Passed on as None and not as an empty table. read_day_inputs treats the two differently:
    // with a table present, a bond without exercise dates counts as changed.
    if (options.is_none()) return py::none();
    // The bond id arrives in the index and is needed as an ordinary column for the selection and
    // the sorting.
    options = options.attr("reset_index")();
    py::list to_keep_list;
    to_keep_list.append(py::str("回售"));
    to_keep_list.append(py::str("赎回"));
    options = options[column(options, "clause_type").attr("isin")(to_keep_list)];
    py::list columns;
    columns.append("order_book_id");
    columns.append("exec_date");
    // The one list both selects the columns and gives the sort order, bond first and then date.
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
        // Rows without a date are kept by the second condition. Without it, a bond with only
        // undated options would vanish from the result instead of appearing with NaT.
        rows = option_info[exec.attr("__ge__")(date).attr("__or__")(exec.attr("isna")())];
    }
    // first() takes the first value present in each group in row order, not the smallest one, so
    // the rows have to come sorted by date. The grouping itself sorts the ids.
    return rows.attr("groupby")("order_book_id")[py::str("exec_date")].attr("first")();
}

// ---------------------------------------------------------------- the per-day bond table

// Positions in `basic` of the bond ids of a record table's `order_book_id` index level (or of
// its index when it has only that one level); -1 for ids without basic information.
std::vector<std::int64_t> bond_positions(py::handle index, py::handle basic) {
    bind::I64Array pos = index.attr("nlevels").cast<int>() > 1 ? bind::level_positions(index, py::str("order_book_id"), basic)
                                                     : bind::positions(basic, index);
    return {pos.data(), pos.data() + pos.size()};
}

// A valuation frame indexed by (order_book_id, date), its rows grouped by day.
struct Valuation {
    // False when None was passed. A frame without rows on a day is something else, and build_day
    // warns about the long valuation only if one was given.
    bool given = false;
    std::vector<std::int64_t> bond;  // per row: position among the basic bonds, -1 if none
    // Collects the row numbers of each day once, so that building the tables for many dates does
    // not search the frame again for each of them.
    std::unordered_map<Day, std::vector<std::int64_t>> rows_of_day;
    // One value per row of the frame, addressed by the row numbers above. The dirty prices are
    // filled only for the daily valuation.
    std::vector<double> ttm, ytm, dirty;
    std::vector<char> curve_missing;
    py::object curve;  // object array of curve names (daily valuation only)
};

// Used for both valuations. The flag decides which extra columns are read, so the to-maturity
// frame needs no price and no curve name.
Valuation read_valuation(py::handle frame, py::handle basic, bool daily) {
    Valuation v;
    if (frame.is_none()) return v;
    bind::require_frame(frame, daily ? "chinabond_valuation" : "chinabond_valuation_long");
    v.given = true;
    py::object index = frame.attr("index");
    v.bond = bond_positions(index, basic);
    // Each row refers to its date by a code into the distinct labels, so a date is converted once,
    // however many bonds are valued on it.
    auto [codes, labels] = bind::level_codes(index, py::str("date"));
    std::vector<Day> label_days = day_numbers(labels);
    for (py::ssize_t i = 0; i < codes.size(); ++i) {
        const std::int64_t c = codes.data()[i];
        // Rows without a date belong to no day and are left out. Rows of bonds outside the basic
        // information stay in and are skipped later, when a day is read.
        if (c < 0 || label_days[static_cast<std::size_t>(c)] == kNoDay) continue;
        v.rows_of_day[label_days[static_cast<std::size_t>(c)]].push_back(i);
    }
    v.ttm = doubles(column(frame, "time_to_maturity"));
    v.ytm = doubles(column(frame, "ytm"));
    if (daily) {
        v.dirty = doubles(column(frame, "dirty_price_eod"));
        py::object names = column(frame, "curve_name");
        // An object array allows day_frame to take names by position and keeps missing names as
        // they are.
        v.curve = names.attr("to_numpy")("dtype"_a = "object");
        v.curve_missing = bool_values(names.attr("isna")());
    }
    return v;
}

// Everything the per-day tables read, indexed by the position of a bond among the basic
// bonds; read once per builder.
struct DayInputs {
    // Holds a reference to the caller's frame. day_frame takes the basic columns of the kept bonds
    // from it for each date.
    py::object basic;  // basic_infos
    std::size_t n = 0;
    // These vectors follow the row order of basic_infos, so one position finds a bond's values in
    // all of them.
    std::vector<double> frequency, maturity_year;
    std::vector<Day> value_date, maturity_date, initial_maturity_date;
    std::vector<char> kept_method;  // "zero_coupon" or "fixed_rate"
    std::vector<std::vector<Day>> reset_publish_days;  // publish dates of non-missing rates, sorted
    std::vector<char> prepayment;                        // >= 2 face-value repayments (or none with a ratio)
    // Without an option table the exercise checks are skipped. With one, a bond that has no dated
    // option there counts as changed and gets its schedule rebuilt.
    bool options_given = false;
    std::vector<char> has_options;
    std::vector<std::vector<Day>> exec_days;  // non-missing exercise dates, sorted
    std::vector<char> has_initial;
    Valuation daily, long_;
    // The printed bond index, made once because the warnings for several dates repeat it.
    std::string index_text;
};

// Translates pandas tables into vectors by bond position. builder_init calls it once for a whole
// run, and afterwards the decisions of each day need no Python.
DayInputs read_day_inputs(py::handle basic_infos, py::handle coupon_rate_adjustment, py::handle prepayment_infos,
                          py::handle option_infos, py::handle initial_cash_flows, py::handle chinabond_valuation,
                          py::handle chinabond_valuation_long) {
    bind::require_frame(basic_infos, "basic_infos");
    DayInputs in;
    in.basic = py::reinterpret_borrow<py::object>(basic_infos);
    py::object basic = basic_infos.attr("index");
    // A bond is identified by its position from here on. Were an id listed twice, the lookup of
    // its records could not tell which row they belong to.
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
    // Bonds with other coupon methods get no row in the daily tables, since only these two kinds
    // are scheduled.
    in.kept_method = bool_values(column(basic_infos, "coupon_method").attr("isin")(methods));

    in.reset_publish_days.assign(in.n, {});
    if (!coupon_rate_adjustment.is_none()) {
        bind::require_frame(coupon_rate_adjustment, "coupon_rate_adjustment");
        std::vector<std::int64_t> bond = bond_positions(coupon_rate_adjustment.attr("index"), basic);
        std::vector<Day> publish = day_numbers(column(coupon_rate_adjustment, "publish_date"));
        std::vector<double> rate = doubles(column(coupon_rate_adjustment, "coupon_rate"));
        // Ids outside the basic information, undated records and records without a rate do not
        // count as published resets.
        for (std::size_t i = 0; i < bond.size(); ++i)
            if (bond[i] >= 0 && publish[i] != kNoDay && !std::isnan(rate[i]))
                in.reset_publish_days[static_cast<std::size_t>(bond[i])].push_back(publish[i]);
        // day_table finds the number of resets published up to a day by binary search, which needs
        // ascending order.
        for (auto& days : in.reset_publish_days) std::sort(days.begin(), days.end());
    }

    in.prepayment.assign(in.n, 0);
    if (!prepayment_infos.is_none()) {
        bind::require_frame(prepayment_infos, "prepayment_infos");
        std::vector<std::int64_t> bond = bond_positions(prepayment_infos.attr("index"), basic);
        // Only repayments of face value matter; other payment types in the same table are ignored.
        std::vector<char> face = bool_values(column(prepayment_infos, "pay_type").attr("__eq__")(kFaceValueRepayment));
        std::vector<double> ratio = doubles(column(prepayment_infos, "prepay_ratio"));
        std::vector<int> count(in.n, 0);
        std::vector<char> listed(in.n, 0);
        for (std::size_t i = 0; i < bond.size(); ++i) {
            if (bond[i] < 0 || !face[i]) continue;
            const auto b = static_cast<std::size_t>(bond[i]);
            listed[b] = 1;
            // Counts repayments with a known ratio, whereas listed[b] records that the bond has
            // face-value rows at all. Both are needed for the decision below.
            if (!std::isnan(ratio[i])) ++count[b];
        }
        // A bond with a single known repayment gets its principal back in one piece and is not
        // amortising. Two or more make it amortising, and so do rows whose ratios are all missing,
        // as the count is then 0.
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
            // Set even if the row has no date, so that such a bond is still shown as having an
            // option.
            in.has_options[static_cast<std::size_t>(b)] = 1;
            if (exec[i] != kNoDay) in.exec_days[static_cast<std::size_t>(b)].push_back(exec[i]);
        }
        // Sorted so that front() is the earliest exercise date and the next one can be found by
        // binary search.
        for (auto& days : in.exec_days) std::sort(days.begin(), days.end());
    }

    in.has_initial.assign(in.n, 0);
    // Tests whether the vendor has an initial schedule for the bond. A bond without one is marked
    // for rebuilding, which is why a later lookup in the vendor's schedules finds its key.
    for (std::size_t b = 0; b < in.n; ++b) in.has_initial[b] = initial_cash_flows.contains(basic[py::int_(b)]);

    in.daily = read_valuation(chinabond_valuation, basic, true);
    in.long_ = read_valuation(chinabond_valuation_long, basic, false);
    return in;
}

// The derived columns of one date, for the rows kept (positions among the basic bonds).
struct DayTable {
    bool valued = false;       // the daily valuation has rows on the date
    bool long_valued = false;  // the to-maturity valuation has rows on the date
    // From here on the vectors run in parallel, one element per kept row. `bond` is the position
    // in the basic information, and the other two are valuation rows, with -1 in long_row where
    // the bond has none.
    std::vector<std::int64_t> bond, daily_row, long_row;
    std::vector<char> regular, with_option, rebuild, prepayment;
    std::vector<Day> short_maturity;
    std::vector<double> interval, total_payment_number;
};

// The row of each basic bond in a valuation on `day` (-1 where it has none).
std::vector<std::int64_t> rows_on(const Valuation& v, Day day, std::size_t n, bool drop_missing_ttm) {
    // Starts with no row for each bond, so a day without valuations and a bond without one look
    // the same to the caller.
    std::vector<std::int64_t> row(n, -1);
    auto it = v.rows_of_day.find(day);
    if (it == v.rows_of_day.end()) return row;
    for (std::int64_t r : it->second) {
        const std::int64_t b = v.bond[static_cast<std::size_t>(r)];
        if (b < 0) continue;
        // A to-maturity row without a maturity counts as absent. The test comes before the check
        // for duplicates, so such a row does not clash with a complete one.
        if (drop_missing_ttm && std::isnan(v.ttm[static_cast<std::size_t>(r)])) continue;
        // Two usable rows for one bond and day would make the result depend on their order, hence
        // the error. builder_init removes repeated rows of the to-maturity valuation beforehand.
        if (row[static_cast<std::size_t>(b)] >= 0)
            throw std::invalid_argument("a valuation holds two rows for one bond and date");
        row[static_cast<std::size_t>(b)] = r;
    }
    return row;
}

// A maturity of 2.5 years leaves no remainder and is true; 2.25 leaves 0.25 and is false, as is a
// missing one. 0.5 is exact in binary, so the comparison with zero needs no tolerance.
bool is_whole_half_years(double maturity_year) {
    if (std::isnan(maturity_year)) return false;
    double r = std::fmod(maturity_year, 0.5);
    if (r != 0.0 && r < 0.0) r += 0.5;  // Python's modulo takes the divisor's sign
    return r == 0.0;
}

// First date of a sorted list on or after `day`, kNoDay when none.
Day first_on_or_after(const std::vector<Day>& sorted, Day day) {
    // The search includes the day itself, so an exercise date that falls on the day is still
    // found. day_table relies on this to notice an expiry.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), day);
    return it == sorted.end() ? kNoDay : *it;
}

// The per-day kernel: which bonds have a table row on `day` and their derived columns.
DayTable day_table(const DayInputs& in, Day day) {
    // Takes the bonds in the order of the basic information and settles three things for each: the
    // date its schedule ends, whether it has a row, and whether the vendor's initial schedule can
    // still be used. It reads only C++ data and runs without the GIL.
    DayTable t;
    t.valued = in.daily.rows_of_day.count(day) > 0;
    t.long_valued = in.long_.given && in.long_.rows_of_day.count(day) > 0;
    // Without valuations on the day there is nothing to show. The caller sees valued == false and
    // returns None.
    if (!t.valued) return t;
    const std::vector<std::int64_t> daily = rows_on(in.daily, day, in.n, false);
    const std::vector<std::int64_t> long_rows =
        t.long_valued ? rows_on(in.long_, day, in.n, true) : std::vector<std::int64_t>(in.n, -1);

    for (std::size_t b = 0; b < in.n; ++b) {
        if (!in.kept_method[b]) continue;
        const double frequency = in.frequency[b];
        const Day maturity = in.maturity_date[b];
        // Counts as a change only if both dates are known; a missing initial maturity says nothing
        // about the bond.
        const bool maturity_changed = in.initial_maturity_date[b] != kNoDay && maturity != kNoDay &&
                                      in.initial_maturity_date[b] != maturity;
        Day short_maturity = maturity;
        bool exec_changed = false, expired = false;
        if (in.options_given) {
            const auto& exec = in.exec_days[b];
            // The earliest exercise date on record, past or not. It is compared with the next one
            // from `day` on to see whether the bond has moved beyond its first option.
            const Day initial = exec.empty() ? kNoDay : exec.front();
            Day future = first_on_or_after(exec, day);
            // When no exercise date lies ahead, the bond runs to its maturity, and the comparisons
            // below use that date.
            if (future == kNoDay) future = maturity;
            // With exercise dates 2023-06-01 and 2025-06-01 and the day 2024-01-01, the first is
            // 2023 and the next is 2025, so the schedule counts as changed. On a day before June
            // 2023 both are the same and it does not.
            exec_changed = initial == kNoDay || initial != future;
            // Covers two cases: past the last exercise date with no maturity known, and a day that
            // is itself the next end date.
            expired = (initial != kNoDay && future == kNoDay) || (future != kNoDay && future == day);
            // The next date replaces the maturity only for bonds that appear in the option table.
            if (in.has_options[b]) short_maturity = future;
        }
        // Two coupons a year give 6 months. A frequency of 0 gives infinity, not NaN, so the tests
        // for missing values do not remove such a bond.
        const double interval = 12.0 / frequency;
        const std::int64_t r = daily[b];
        const double ttm = r >= 0 ? in.daily.ttm[static_cast<std::size_t>(r)] : kNaN;
        // Once the end date is in doubt, it is derived from the day's valuation, whose time to
        // maturity reflects the new end. If a needed value is missing or the frequency is not
        // positive, the date found above stays.
        if ((maturity_changed || expired || exec_changed) && in.value_date[b] != kNoDay && !std::isnan(ttm) &&
            !std::isnan(frequency) && !std::isnan(interval) && frequency > 0.0)
            short_maturity = core::schedule::short_maturity_date(in.value_date[b], day, ttm);

        // Rows without a schedule end, terms or a complete valuation of the day leave the table.
        if (r < 0 || short_maturity == kNoDay || in.value_date[b] == kNoDay || std::isnan(frequency)) continue;
        // The daily row is known to exist from here on, so it can be used as an index.
        const auto row = static_cast<std::size_t>(r);
        if (in.daily.curve_missing[row] || std::isnan(in.daily.ytm[row]) || std::isnan(ttm)) continue;

        const auto& published = in.reset_publish_days[b];
        // Counts the resets published up to and including the day. Resets announced later must not
        // influence a table of this day.
        const auto resets = std::upper_bound(published.begin(), published.end(), day) - published.begin();
        t.bond.push_back(static_cast<std::int64_t>(b));
        t.daily_row.push_back(r);
        // May be -1. day_frame turns that into NaN when it gathers the to-maturity columns.
        t.long_row.push_back(long_rows[b]);
        t.regular.push_back(is_whole_half_years(in.maturity_year[b]));
        t.with_option.push_back(in.options_given && in.has_options[b]);
        t.short_maturity.push_back(short_maturity);
        t.interval.push_back(interval);
        // Uses the final end date, so it must come after the corrections above; otherwise the
        // number of payments would not match the schedule's end.
        t.total_payment_number.push_back(core::schedule::period_count(in.value_date[b], short_maturity, frequency));
        // One reason is enough for rebuilding: a changed maturity, more than one published reset,
        // a moved or expired option, or no initial schedule from the vendor. A single published
        // reset does not trigger it.
        t.rebuild.push_back(maturity_changed || resets > 1 || exec_changed || expired || !in.has_initial[b]);
        t.prepayment.push_back(in.prepayment[b]);
    }
    return t;
}

// Collects values by row number, with NaN for -1. The result follows the kept rows and not the
// source table.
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
    // Takes rows by position, which gives a new frame. Setting its index below does not touch the
    // caller's basic_infos.
    py::object basic_part = in.basic.attr("take")(int_array(t.bond));
    py::object index = basic_part.attr("index").attr("rename")("order_book_id");
    basic_part.attr("index") = index;

    // Each array added here follows the order of the kept bonds, and so does the frame above. This
    // shared order is what allows both to use one index.
    py::dict derived;
    derived["short_ttm"] = gather(in.daily.ttm, t.daily_row);
    derived["short_ytm"] = gather(in.daily.ytm, t.daily_row);
    derived["short_dirty_price"] = gather(in.daily.dirty, t.daily_row);
    derived["curve_name"] = in.daily.curve.attr("take")(int_array(t.daily_row));
    // The two columns are absent, not empty, on a date without to-maturity valuations, so readers
    // have to test for them.
    if (t.long_valued) {
        derived["long_ttm"] = gather(in.long_.ttm, t.long_row);
        derived["long_ytm"] = gather(in.long_.ytm, t.long_row);
    }
    derived["regular"] = bool_array(t.regular);
    derived["with_option"] = bool_array(t.with_option);
    // Written as datetime values, so that day_of and day_numbers can read the column back when a
    // schedule is computed.
    derived["short_maturity_date"] = datetime_values(t.short_maturity);
    derived["coupon_interval"] = float_array(t.interval);
    derived["total_payment_number"] = float_array(t.total_payment_number);
    derived["rebuild"] = bool_array(t.rebuild);
    derived["prepayment"] = bool_array(t.prepayment);
    // The id appears both as index and as column, so a single row taken from the table still
    // carries it.
    derived["order_book_id"] = index.attr("to_numpy")("dtype"_a = "object");
    py::object derived_frame = pd.attr("DataFrame")(derived, "index"_a = index);
    py::list parts;
    parts.append(basic_part);
    parts.append(derived_frame);
    // Sets the parts side by side. Both have the same index object, so no rows are added or
    // reordered.
    return pd.attr("concat")(parts, "axis"_a = 1);
}

// Warnings of a date, then its table (None without a daily valuation on the date).
py::object build_day(const DayInputs& in, py::handle date) {
    const Day day = day_of(timestamp(date));
    // Only the decisions run without the GIL. The warnings and the frame below need Python again.
    const DayTable t = bind::without_gil([&] { return day_table(in, day); });
    // Independent of the test below, so a date that lacks both valuations produces two warnings,
    // this one first.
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

// Builds one table from tables passed in by the caller and does not look at the object. It reads
// the inputs anew at each call, whereas the constructor reads them once for a whole run.
py::object build_bond_information(py::object /*self*/, py::object date, py::object basic_infos,
                                  py::object coupon_rate_adjustment, py::object prepayment_infos,
                                  py::object option_infos, py::object initial_cash_flows,
                                  py::object chinabond_valuation, py::object chinabond_valuation_long) {
    const DayInputs in = read_day_inputs(basic_infos, coupon_rate_adjustment, prepayment_infos, option_infos,
                                         initial_cash_flows, chinabond_valuation, chinabond_valuation_long);
    return build_day(in, date);
}

// ---------------------------------------------------------------- builder construction

// bond id -> the records of that bond, the bond level dropped; {} for None.
py::dict records_by_bond(py::handle records) {
    py::dict out;
    if (records.is_none()) return out;
    // Groups by the id level in order of appearance, since the result is used only for lookup by
    // id.
    for (py::handle item : records.attr("groupby")("level"_a = "order_book_id", "sort"_a = false)) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // With the bond level gone, the index is the date alone, the form in which dated_rows and
        // read_schedule expect it.
        out[pair[0]] = pair[1].attr("droplevel")("order_book_id");
    }
    return out;
}

// One reader for both kinds of vendor schedule; only the name of the request differs. No answer
// becomes an empty dictionary, so lookups by id need no special case.
py::dict vendor_schedules(const char* operation, py::handle bond_list) {
    py::object answer = global("tivorac").attr("bond").attr(operation)(bond_list);
    if (answer.is_none()) return py::dict();
    py::list names;
    names.append("order_book_id");
    names.append("date");
    // Changes the level names of the answer's own index. records_by_bond groups by the name
    // order_book_id, so this has to come first. The index must have two levels.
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

// Loads everything for the run, builds the tables of all dates in one pass and stores them on the
// object. After that, get_cash_flow_at works from these attributes without further requests.
void builder_init(py::object self, py::object bond_list, py::object basic_infos, py::object chinabond_valuation,
                  py::object trading_dates) {
    self.attr("bond_list") = bond_list;
    self.attr("basic_infos") = basic_infos;
    // The first and last trading dates limit the valuation request, so the list must be in order
    // and not empty.
    py::object pre_start = trading_dates[py::int_(0)];
    py::object end_date = trading_dates[py::int_(-1)];

    py::object bond = global("tivorac").attr("bond");
    py::list groups;
    groups.append("coupon_rate");
    py::object coupon_rate_adjustments = bond.attr("get_basic_info_adjustment")(bond_list, "groups"_a = groups);
    py::object prepayment_infos = bond.attr("get_prepayment_info")(bond_list);
    // Called through the object, so a subclass that overrides the method supplies its own
    // schedules.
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
        // Keeps the first of repeated (bond, date) rows. rows_on would raise for the second one.
        valuation_long = valuation_long[valuation_long.attr("index").attr("duplicated")("keep"_a = "first").attr("__invert__")()];
        py::object index = valuation_long.attr("index");
        // Converts the distinct labels of the level instead of each row. Position 1 is the date
        // level of the answer.
        py::object dates = bind::pandas().attr("to_datetime")(index.attr("levels")[py::int_(1)]);
        valuation_long.attr("index") = index.attr("set_levels")(dates, "level"_a = 1);
    }

    const DayInputs in = read_day_inputs(basic_infos, coupon_rate_adjustments, prepayment_infos, option_infos,
                                         initial_cash_flows, chinabond_valuation, valuation_long);
    py::dict tables;
    for (py::handle date : trading_dates) {
        py::object table = build_day(in, date);
        // A date without a daily valuation gets no entry, and get_cash_flow_at then answers with
        // an empty mapping for it.
        if (!table.is_none()) tables[date] = table;
    }
    self.attr("bond_information_dict") = tables;
    self.attr("expect_cash_flows") = expect_cash_flows;
    self.attr("initial_cash_flows") = initial_cash_flows;
    // Stored per bond and not as loaded, since a schedule lookup asks for one bond's records at a
    // time.
    self.attr("prepayment_infos") = records_by_bond(prepayment_infos);
    self.attr("coupon_rate_adjustment") = records_by_bond(coupon_rate_adjustments);
}

// ---------------------------------------------------------------- schedule lookup

// Where a bond's schedule of a date comes from.
enum class Source : std::uint8_t { none, initial, expected, computed };

// The answer of get_cash_flow_at: bond id -> (year schedule or None, regular flag), in the
// order of the date's table. It holds the year schedules as flat arrays and makes a bond's
// pandas Series on first access. Native readers (the daily repricing) take the object with
// py::cast<CashFlowMap*>(mapping), find a bond's entry with find(id) (or walk `keys` in
// order) and read years_of(i) / amounts_of(i) and entries[i].regular without any Series.
struct CashFlowMap {
    // Describes one bond's part of the two shared arrays. `size` may be 0 with has_schedule true:
    // the bond has a schedule but no payment left after the date.
    struct Entry {
        bool has_schedule = false;
        bool regular = false;
        Source source = Source::none;
        std::size_t offset = 0, size = 0;  // into years / amounts
    };
    // Keeps the order of the date's table. Entry i, keys[i], names[i] and made[i] belong to the
    // same bond.
    py::list keys;
    py::dict position;  // id -> entry number
    std::vector<Entry> entries;
    std::vector<double> years, amounts;
    std::vector<py::object> names;  // name of each year schedule (its source's name)
    std::vector<py::object> made;   // the pairs made so far (None until first access)

    // A view into the shared array. It is valid while the mapping lives, and the arrays no longer
    // grow once get_cash_flow_at has returned.
    std::span<const double> years_of(std::size_t i) const { return {years.data() + entries[i].offset, entries[i].size}; }
    std::span<const double> amounts_of(std::size_t i) const {
        return {amounts.data() + entries[i].offset, entries[i].size};
    }

    // Raises KeyError with the key's repr, as a dictionary does, so the mapping behaves like one
    // from Python.
    std::size_t find(py::handle key) const {
        py::object hit = position.attr("get")(key);
        if (hit.is_none()) throw py::key_error(py::repr(key).cast<std::string>());
        return hit.cast<std::size_t>();
    }

    // Makes the pandas objects for one bond when they are first asked for. The repricing never
    // comes here, as it reads the flat arrays.
    py::object value(std::size_t i) {
        // None marks a pair that is not made yet. A finished pair is a tuple even for a bond
        // without schedule, so the test is unambiguous, and repeated access returns the same
        // object.
        if (!made[i].is_none()) return made[i];
        const Entry& e = entries[i];
        py::object schedule = py::none();
        if (e.has_schedule) {
            bind::F64Array values = bind::new_vector(e.size), tenors = bind::new_vector(e.size);
            std::copy_n(amounts.begin() + static_cast<std::ptrdiff_t>(e.offset), e.size, values.mutable_data());
            std::copy_n(years.begin() + static_cast<std::ptrdiff_t>(e.offset), e.size, tenors.mutable_data());
            schedule = float_series(values, bind::pandas().attr("Index")(tenors), names[i]);
        }
        // The flag is passed on with or without a schedule, because it decides how the payments
        // are discounted.
        made[i] = py::make_tuple(schedule, e.regular);
        return made[i];
    }
};

// What a bond of the date's table needs before the kernel runs.
struct Request {
    // Stays none until a schedule is really found. The last step of get_cash_flow_at goes by this
    // field alone when it decides whether the bond has one.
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
    // Source, data and name are set together, so that a later reader does not find a mix of two
    // schedules in one request.
    r.source = source;
    r.given = read_schedule(series);
    r.name = series.attr("name");
}

// The vendor's expected schedule of a bond, or no schedule when the vendor has none.
void take_expected(Request& r, py::handle expected, py::handle id) {
    // Without an entry the request is left as it was, with source none, and the bond ends up
    // without a schedule.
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

    // Called for the first bond that has to be computed. On a date where the vendor or the memo
    // serves all bonds, these columns are not converted at all.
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

    // Requires read_terms to have run, as the vectors are empty before. It runs once per bond to
    // be computed, with no Python involved.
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
        // A zero-coupon bond is not treated as amortising, whatever its flag says. terms_of_row
        // gets the same result by returning early.
        t.amortising = !t.zero_coupon && prepayment[i];
        return t;
    }
};

// The memo belongs to the class and not to the object, so all builders in the process share it,
// and schedules survive from one run to the next.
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
    // A stored pair can be (None, False), which is also a hit. Only a missing key gives None here.
    py::object hit = memo.attr("get")(key);
    if (!hit.is_none()) return py::reinterpret_borrow<py::tuple>(hit);
    py::tuple pair = calc_cash_flow(py::reinterpret_borrow<py::object>(bond_info),
                                    py::reinterpret_borrow<py::object>(prepayment),
                                    py::reinterpret_borrow<py::object>(resets));
    // When the memo is full, new pairs are still returned but not kept. Nothing is removed to make
    // room.
    if (py::len(memo) < kMemoCapacity) memo[key] = pair;
    return pair;
}

// The single-bond form of the lookup, with a table row passed in. It applies the same order of
// sources as get_cash_flow_at but returns payment dates and not years.
py::tuple get_cash_flow_at_one(py::object self, py::object order_book_id, py::object date, py::object bond_info) {
    // Indexing without a default is sound for a row of the daily table: a bond without an initial
    // schedule has its rebuild flag set there.
    if (!truth(bond_info[py::str("rebuild")])) return py::make_tuple(self.attr("initial_cash_flows")[order_book_id], true);
    // May be None. It then stands for a bond that neither its terms nor the vendor can schedule.
    py::object expected = self.attr("expect_cash_flows").attr("get")(order_book_id);
    if (!truth(bond_info[py::str("regular")])) return py::make_tuple(expected, false);
    // The key uses the date as the caller passed it. It meets the entries of get_cash_flow_at if
    // it compares and hashes like the Timestamp used there.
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

// Goes through the bonds in stages so that Python work and arithmetic stay apart: decide the
// sources, compute schedules, store them in the memo, convert to years, then fill the mapping.
// Requests, keys and entries share the row numbers of the table throughout.
py::object get_cash_flow_at(py::object self, py::object date) {
    // One Timestamp serves as key for the day's table and for the memo, whatever form the date was
    // given in.
    py::object ts = timestamp(date);
    const Day day = day_of(ts);
    // Owned here until it is handed to Python at the end. If an exception occurs on the way, it is
    // released automatically.
    auto result = std::make_unique<CashFlowMap>();
    py::object table = self.attr("bond_information_dict").attr("get")(ts);
    if (table.is_none()) return py::cast(std::move(result));

    TableColumns cols;
    cols.table = table;
    // These two columns decide the source of each bond and are read for all of them; the terms
    // follow only if needed.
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
        // The vendor's initial schedule counts as regular, so its payments are later discounted at
        // the bond's own coupon frequency.
        if (!cols.rebuild[i]) {
            r.regular = true;
            take_schedule(r, Source::initial, initial[id]);
            continue;
        }
        if (!cols.regular[i]) {
            // Leaves r.regular false, which makes the pricing compound annually.
            take_expected(r, expected, id);
            continue;
        }
        py::object hit = memo.attr("get")(py::make_tuple(id, ts));
        if (!hit.is_none()) {
            py::tuple pair = bind::unpack(hit, 2);
            // The stored flag tells whether the terms gave a schedule. If not, the vendor's
            // expected one is used at once, and the failing computation is not repeated.
            r.regular = truth(pair[1]);
            if (!r.regular) {
                take_expected(r, expected, id);  // no regular schedule from the terms
            } else if (!pair[0].is_none()) {
                take_schedule(r, Source::computed, pair[0]);
            }
            continue;
        }
        cols.read_terms();
        // Marks the bond for the stage without the GIL. Its terms and records are copied into the
        // request now, since Python cannot be asked for them later.
        r.compute = true;
        r.terms = cols.terms(i);
        r.records = records_of(r.terms, prepayments.attr("get")(id), resets.attr("get")(id));
    }

    // Without the GIL: the schedules of the bonds to compute.
    bind::without_gil([&] {
        // Each pass writes only into its own request, so the order of the bonds has no influence
        // on the result.
        for (Request& r : requests)
            if (r.compute) r.regular = compute_schedule(r.terms, r.records, r.given.dates, r.given.amounts);
    });

    // Under the GIL, in table order: the memo's pairs of the computed bonds, and the vendor's
    // expected schedule for a bond whose terms gave no regular schedule.
    for (std::size_t i = 0; i < n; ++i) {
        Request& r = requests[i];
        if (!r.compute) continue;
        // The same key as in the lookup above. Only bonds that were computed in this call come
        // this far.
        py::object key = py::make_tuple(keys[i], ts);
        // An entry already present is left alone, so that earlier readers and later ones see the
        // same pair.
        if (py::len(memo) < kMemoCapacity && !memo.contains(key)) {
            // The memo keeps payment dates and not years, which is the form the single-bond lookup
            // returns. A failure is stored as None with false.
            py::object schedule = r.regular ? payment_series(r.given.dates, r.given.amounts) : py::object(py::none());
            memo[key] = py::make_tuple(schedule, r.regular);
        }
        // The numbers are already in the request and are used from there; the Series made for the
        // memo is not read back.
        if (r.regular) {
            r.source = Source::computed;
            r.name = py::none();
        } else {
            // Replaces the unusable result with the vendor's schedule. If there is none, the
            // source stays none, and what the computation left behind is ignored.
            take_expected(r, expected, keys[i]);
        }
    }

    // Without the GIL: every schedule in years from the date.
    CashFlowMap& m = *result;
    // Taken before the GIL is released. The entries are then filled by row number.
    m.entries.resize(n);
    bind::without_gil([&] {
        for (std::size_t i = 0; i < n; ++i) {
            const Request& r = requests[i];
            CashFlowMap::Entry& e = m.entries[i];
            e.regular = r.regular;
            e.source = r.source;
            e.has_schedule = r.source != Source::none;
            if (!e.has_schedule) continue;
            // The payments of all bonds go into one pair of arrays, one after the other. If the
            // first bond has 3 payments left and the second 2, their offsets are 0 and 3 and their
            // sizes 3 and 2.
            e.offset = m.years.size();
            // Appends to the arrays and does not clear them, which is why the offset is noted
            // before and the size worked out after.
            core::cashflows::years_from(day, r.given.dates, r.given.amounts, m.years, m.amounts);
            e.size = m.years.size() - e.offset;
        }
    });

    m.names.resize(n);
    // Filled with None, the sign for value() that no pair has been made yet.
    m.made.assign(n, py::none());
    for (std::size_t i = 0; i < n; ++i) {
        m.keys.append(keys[i]);
        m.position[keys[i]] = py::int_(i);
        // A request without a schedule has an empty object here, which is not a Python None and
        // must not be handed out.
        m.names[i] = requests[i].name ? requests[i].name : py::object(py::none());
    }
    return py::cast(std::move(result));
}

// ================================================================ daily attribution
//
// Data collection for a bond list and period, the sector-rating classification, the daily
// holding returns, the one-day repricing and its daily loop, the per-bond term table and
// the holding-weighted terms. The arithmetic runs in the core (pricing, curves, repricing,
// bond_returns); pandas is read once per table at the edge and built once per result.

constexpr const char* kTreasuryCurve = "中债国债收益率曲线";
// Column k belongs to key rate k. The order has to match the tenors from 0.25 to 30 that spot_move
// looks up, since durations and rate moves are paired by this number.
constexpr std::array<const char*, 8> kKrdColumns = {"krd_3m", "krd_6m", "krd_1y", "krd_3y",
                                                    "krd_5y", "krd_7y", "krd_10y", "krd_30y"};
// Labels for the values rp::day_terms writes for a bond, in that order. The frames are built by
// position, so a swapped name would mislabel a column without an error.
constexpr std::array<const char*, core::repricing::kColumns> kTermColumns = {
    "change_return", "carry_return", "spread_return", "interest_rate_return", "duration_return",
    "convexity_return", "higher_order_return", "krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y",
    "krd_7y", "krd_10y", "krd_30y"};

py::list text_list(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

template <std::size_t N>
py::list text_list(const std::array<const char*, N>& items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

// The columns that the classification, the holding returns, the day tables and the repricing read
// from the valuations. Dropping one here makes the later read of that column fail.
py::list current_field_list() {
    return text_list({"accrued_interest_intraday", "accrued_interest_eod", "residual_principal", "dirty_price_eod",
                      "clean_price", "ytm", "time_to_maturity", "curve_name", "implied_credit_rate"});
}

// The terms from which the day tables and the schedules are built. They come back as columns of
// each day's table.
py::list basic_fields() {
    return text_list({"sector1", "coupon_frequency", "coupon_rate", "coupon_method", "value_date", "maturity_date",
                      "maturity_year", "initial_maturity_date", "par_value"});
}

py::object bond_client() { return global("tivorac").attr("bond"); }

// "YYYY-MM-DD" of a timestamp.
std::string day_text(py::handle ts) { return timestamp(ts).attr("strftime")("%Y-%m-%d").cast<std::string>(); }

// The first three elements of a list (all when shorter) joined by ",".
std::string first_three(py::handle items) {
    std::string out;
    py::list all = py::list(py::reinterpret_borrow<py::object>(items));
    // At most three ids appear, so four ids A, B, C, D give "A,B,C". Messages stay short even for
    // a large portfolio.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, py::len(all)); ++i) {
        if (i) out += ",";
        out += py::str(all[i]).cast<std::string>();
    }
    return out;
}

// "<prefix><ids> 在 <from> - <to>"
std::string span_message(const char* prefix, py::handle ids, py::handle from, py::handle to) {
    return std::string(prefix) + first_three(ids) + " 在 " + day_text(from) + " - " + day_text(to);
}

[[noreturn]] void raise_no_data(const std::string& message) { bind::raise_outside("NoData", message); }

// The list includes the day before the period. A return needs a day and its predecessor, so a
// single date leaves nothing to attribute.
void require_trading_days(py::handle ids, py::handle trading_dates, py::handle from, py::handle to) {
    if (py::len(trading_dates) < 2) raise_no_data(span_message("缺失可归因的债券交易日: ", ids, from, to));
}

py::object previous_bond_day(py::handle start) {
    return timestamp(bond_client().attr("get_previous_trading_date")(start));
}

// ---------------------------------------------------------------- valuations

py::object get_china_bond_valuation(py::object bond_list, py::object start_date, py::object end_date) {
    py::object start = timestamp(start_date), end = timestamp(end_date);
    // The period's first day is compared with a valuation before it, so the request starts one
    // bond trading day early.
    py::object pre_start = previous_bond_day(start);
    py::object answer = bond_client().attr("get_valuation")(bond_list, pre_start, end, "valuation_type"_a = "short",
                                                            "fields"_a = current_field_list());
    if (answer.is_none()) raise_no_data(span_message("缺失中债估值数据: ", bond_list, pre_start, end));
    bind::require_frame(answer, "valuation answer");
    py::object index = answer.attr("index");
    // Later steps expect at most one valuation per bond and date; the first of repeated rows
    // stays.
    answer = answer[index.attr("duplicated")("keep"_a = "first").attr("__invert__")()];
    index = answer.attr("index");
    // Only the distinct dates are converted, not one per row. Afterwards they compare equal to the
    // Timestamps of the trading dates.
    py::object dates = bind::pandas().attr("to_datetime")(index.attr("levels")[py::int_(1)]);
    answer.attr("index") = index.attr("set_levels")(dates, "level"_a = 1);
    return answer;
}

// ---------------------------------------------------------------- classification

py::object get_classification_exposure(py::object china_valuations) {
    // Needs two inputs per row: the sector of the bond, which is the same on all dates, and the
    // rating of the day. It numbers the distinct texts and writes a single 1 per row.
    bind::require_frame(china_valuations, "china_valuations");
    py::object pd = bind::pandas();
    py::object index = china_valuations.attr("index");
    bind::LevelCodes bonds = bind::level_codes(index, py::str("order_book_id"));
    // Bonds in order of first appearance.
    py::object bond_list = pd.attr("unique")(index.attr("get_level_values")("order_book_id"));
    py::object answer = bond_client().attr("get_sector_classification")(py::list(bond_list), "standard"_a = "ch_concept",
                                                                        "level"_a = 1);
    py::object sectors;  // per label of the bond level
    if (answer.is_none()) {
        sectors = pd.attr("Series")("其他", "index"_a = bonds.labels, "dtype"_a = "object");
    } else {
        // Reindexing in the next step fails on repeated labels, so one row per bond has to be
        // chosen first.
        py::object first = answer[answer.attr("index").attr("duplicated")("keep"_a = "first").attr("__invert__")()];
        // Brings the sectors into the order of the bond labels, so that a row's bond code is also
        // the position of its sector. Bonds the answer lacks fall into the class for others.
        sectors = first[py::str("sector")].attr("reindex")(bonds.labels).attr("fillna")("其他");
    }
    bind::Groups ratings = bind::group_codes(china_valuations[py::str("implied_credit_rate")].attr("fillna")("无评级"));
    py::list sector_of = py::list(sectors);
    py::list rating_of = py::list(ratings.uniques);
    auto codes = bind::view(bonds.codes);
    auto rating_codes = bind::view(ratings.codes);
    const std::size_t n = codes.size();
    // One more than the number of ratings, because a code of -1 is shifted to 0 and needs a place
    // of its own.
    const auto n_ratings = static_cast<std::int64_t>(py::len(rating_of)) + 1;
    // Each (bond, rating) pair is labelled once; pairs of one text share its column.
    std::unordered_map<std::int64_t, std::int64_t> column_of_pair;
    py::dict column_of_text;
    py::list columns;
    std::vector<std::int64_t> lc(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Packs both codes into one number. With 3 ratings the factor is 4, so bond code 2 and
        // rating code 1 give 3 x 4 + 2 = 14, and no other pair gives 14.
        const std::int64_t key = (codes[i] + 1) * n_ratings + (rating_codes[i] + 1);
        auto hit = column_of_pair.find(key);
        if (hit == column_of_pair.end()) {
            py::object sector = codes[i] >= 0 ? sector_of[static_cast<std::size_t>(codes[i])] : py::object(py::str("其他"));
            py::object rating = rating_codes[i] >= 0 ? rating_of[static_cast<std::size_t>(rating_codes[i])]
                                                     : py::object(py::str("无评级"));
            py::str text = py::str(sector) + py::str("-") + py::str(rating);
            // Two bonds of the same sector and rating have different pairs but the same text, and
            // they share one column.
            if (!column_of_text.contains(text)) {
                column_of_text[text] = py::int_(py::len(columns));
                columns.append(text);
            }
            // Remembers the column for the pair, so that the text is built once and not for each
            // date on which the bond keeps its rating.
            hit = column_of_pair.emplace(key, column_of_text[text].cast<std::int64_t>()).first;
        }
        lc[i] = hit->second;
    }
    const std::size_t k = py::len(columns);
    bind::F64Array values = bind::new_matrix(n, k);
    double* out = values.mutable_data();
    bind::without_gil([&] {
        std::fill(out, out + n * k, 0.0);
        // The matrix is stored row by row, so row i starts at i x k. Each row gets exactly one 1,
        // and its columns therefore add up to 1.
        for (std::size_t i = 0; i < n; ++i) out[i * k + static_cast<std::size_t>(lc[i])] = 1.0;
    });
    return bind::make_frame(values, index, bind::pandas().attr("Index")(columns, "dtype"_a = "object"));
}

// ---------------------------------------------------------------- collection

// A treasury curve answer as a date-by-tenor table: the answer's rows as they are when every
// date carries the same tenors in the same order, else the union of the tenors (ascending)
// with each date's gaps filled from its nearest shorter tenor.
py::object tabulate_curve(py::object answer) {
    // Sorts the rows by date, decides whether all dates share one list of tenors, fills the matrix
    // accordingly, and checks for repeated tenors only if they do not.
    py::object pd = bind::pandas();
    bind::require_frame(answer, "curve answer");
    bind::Groups dates = bind::level_groups(answer.attr("index"), py::str("date"));
    std::vector<double> tenors = doubles(column(answer, "tenor"));
    std::vector<double> rates = doubles(column(answer, "rate"));
    auto codes = bind::view(dates.codes);
    const std::size_t n_dates = py::len(dates.uniques), n = tenors.size();
    // Row numbers per date, in the order of the answer. The comparison of tenors below depends on
    // that order.
    std::vector<std::vector<std::size_t>> rows(n_dates);
    for (std::size_t i = 0; i < n; ++i)
        if (codes[i] >= 0) rows[static_cast<std::size_t>(codes[i])].push_back(i);
    // NaN is unequal to itself, so two missing tenors have to be recognised separately. Otherwise
    // one missing label would make the tables look different.
    auto same_tenor = [&](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    bool uniform = n_dates > 0;
    // Compares each date with the first one and stops at the first difference. A different order
    // of the same tenors also counts as a difference.
    for (std::size_t d = 1; d < n_dates && uniform; ++d) {
        uniform = rows[d].size() == rows[0].size();
        for (std::size_t j = 0; uniform && j < rows[d].size(); ++j) uniform = same_tenor(tenors[rows[d][j]], tenors[rows[0][j]]);
    }
    std::vector<double> columns;
    if (uniform) {
        for (std::size_t r : rows[0]) columns.push_back(tenors[r]);
    } else {
        columns = tenors;
        // The comparison puts missing tenors last. A plain less-than would give the sort no
        // consistent order with NaN present.
        std::sort(columns.begin(), columns.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
        columns.erase(std::unique(columns.begin(), columns.end(), same_tenor), columns.end());
    }
    const std::size_t k = columns.size();
    bind::F64Array values = bind::new_matrix(n_dates, k);
    double* out = values.mutable_data();
    bind::without_gil([&] {
        // Starts from missing, so that a tenor a date does not have can be told from a rate of
        // zero.
        std::fill(out, out + n_dates * k, kNaN);
        for (std::size_t d = 0; d < n_dates; ++d) {
            double* row = out + d * k;
            if (uniform) {
                // All dates have the same tenors in the same order here, so the position within
                // the date is the column.
                for (std::size_t j = 0; j < rows[d].size(); ++j) row[j] = rates[rows[d][j]];
                continue;
            }
            for (std::size_t r : rows[d]) {
                const auto at = std::lower_bound(columns.begin(), columns.end(), tenors[r],
                                                 [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
                row[at - columns.begin()] = rates[r];  // a repeated tenor keeps its last rate
            }
            // Goes from left to right, so a filled value is carried further. With tenors 1, 2 and
            // 3 and rates 0.02 at 1 and 0.03 at 3, tenor 2 gets 0.02. A gap at the shortest tenor
            // has nothing before it and stays missing.
            for (std::size_t j = 1; j < k; ++j)
                if (std::isnan(row[j])) row[j] = row[j - 1];
        }
    });
    if (!uniform) {
        // A pair repeated within a date is a pandas unstack error.
        for (std::size_t d = 0; d < n_dates; ++d) {
            // Runs with the GIL held again, as an error is raised from here.
            std::vector<double> seen;
            for (std::size_t r : rows[d]) seen.push_back(tenors[r]);
            std::sort(seen.begin(), seen.end());
            if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
                throw py::value_error("Index contains duplicate entries, cannot reshape");
        }
    }
    bind::F64Array column_values = bind::new_vector(k);
    std::copy(columns.begin(), columns.end(), column_values.mutable_data());
    // The dates become the rows and the tenors the columns. spot_move and TreasuryTable look both
    // up by label.
    py::object frame = bind::make_frame(values, pd.attr("Index")(dates.uniques, "name"_a = "date"),
                                        pd.attr("Index")(column_values, "name"_a = "tenor"));
    return frame;
}

// Gathers the inputs of an attribution in the order in which they depend on each other: terms,
// trading days, classification, curves, exposures, then the builder. A missing piece raises at
// once, before the remaining requests are made.
py::tuple collect_data(py::object bond_list, py::object start_date, py::object end_date, py::object chinabond_valuations) {
    py::object pd = bind::pandas();
    py::object client = bond_client();
    py::object basic_infos = client.attr("get_basic_info")(bond_list, "fields"_a = basic_fields());
    if (basic_infos.is_none()) bind::raise_outside("InvalidInput", std::string("持仓中没有可供分析的债券"));
    bind::require_frame(basic_infos, "basic_infos");
    // The corrections below are written into this copy, so the client's answer stays as it was.
    basic_infos = basic_infos.attr("copy")();
    // A coupon frequency of 0 means no periodic coupon. Such bonds are relabelled so that the day
    // tables accept them and the schedule is computed as a single payment.
    py::object zero = column(basic_infos, "coupon_frequency").attr("__eq__")(0);
    py::object loc = basic_infos.attr("loc");
    loc[py::make_tuple(zero, "coupon_method")] = "zero_coupon";
    py::object no_rate = zero.attr("__and__")(column(basic_infos, "coupon_rate").attr("isna")());
    // Only for bonds without periodic coupon: a missing rate becomes 0, so the payment at the end
    // is par alone and not NaN.
    loc[py::make_tuple(no_rate, "coupon_rate")] = 0;

    py::object start = timestamp(start_date), end = timestamp(end_date);
    py::object pre_start = previous_bond_day(start);
    // Begins with the day before the period, which provides the previous values for the first
    // return.
    py::object trading_dates = py::list(pd.attr("to_datetime")(client.attr("get_trading_dates")(pre_start, end)));
    // Stops a period without a pair of days before the curves and exposures are requested.
    require_trading_days(bond_list, trading_dates, pre_start, end);

    py::object classification_exposures = global("get_classification_exposure")(chinabond_valuations);

    py::object gov = client.attr("get_yield_curves")(kTreasuryCurve, "yield_curve", pre_start, end);
    if (gov.is_none())
        raise_no_data("缺失中债国债到期收益率曲线数据: " + day_text(pre_start) + " - " + day_text(end));
    py::object gov_curves = tabulate_curve(gov);
    py::object spot = client.attr("get_yield_curves")(kTreasuryCurve, "spot_rate_curve", pre_start, end);
    if (spot.is_none())
        raise_no_data("缺失中债国债即期收益率曲线数据: " + day_text(pre_start) + " - " + day_text(end));
    py::object gov_spot_curves = tabulate_curve(spot);

    py::object exposures = client.attr("get_exposure")(bond_list, pre_start, end, "valuation_type"_a = "short");
    if (exposures.is_none()) raise_no_data(span_message("缺失债券暴露度: ", bond_list, pre_start, end));

    // Each curve is requested once, however many bonds use it. Valuations without a curve name are
    // left out here, and their bonds are not repriced later.
    py::list curve_list(pd.attr("unique")(column(chinabond_valuations, "curve_name").attr("dropna")()));
    py::object curve_data = client.attr("get_yield_curves")(curve_list, "yield_curve", pre_start, end);
    if (curve_data.is_none()) raise_no_data(span_message("缺失收益率曲线数据: ", curve_list, pre_start, end));

    py::object builder = global("CashFlowBuilder")(bond_list, basic_infos, chinabond_valuations, trading_dates);
    // The caller unpacks these eight values by position, so their order must not change on one
    // side alone.
    return py::make_tuple(basic_infos, gov_curves, gov_spot_curves, exposures, builder, trading_dates,
                          classification_exposures, curve_data);
}

// ---------------------------------------------------------------- holding returns

// Nanoseconds since the epoch of each value of a date sequence (INT64_MIN for NaT).
bind::I64Array nanoseconds(py::handle values) {
    // astype scales other units to nanoseconds before the bytes are read as integers. Without it,
    // a date column in seconds would give numbers a billion times too small.
    py::object raw = bind::numpy().attr("asarray")(bind::pandas().attr("to_datetime")(values));
    return bind::I64Array(raw.attr("astype")("datetime64[ns]").attr("view")("int64"));
}

// Passes the rows in table order together with bond codes and times, from which the core finds
// each bond's previous valuation. The three results are in the same row order as the input.
py::tuple calc_daily_holding_returns(py::object chinabond_valuations) {
    bind::require_frame(chinabond_valuations, "chinabond_valuations");
    py::object index = chinabond_valuations.attr("index");
    bind::LevelCodes bonds = bind::level_codes(index, py::str("order_book_id"));
    bind::I64Array times = nanoseconds(index.attr("get_level_values")("date"));
    bind::F64Array intraday = bind::float_values(column(chinabond_valuations, "accrued_interest_intraday"));
    bind::F64Array eod = bind::float_values(column(chinabond_valuations, "accrued_interest_eod"));
    bind::F64Array residual = bind::float_values(column(chinabond_valuations, "residual_principal"));
    bind::F64Array dirty = bind::float_values(column(chinabond_valuations, "dirty_price_eod"));
    bind::F64Array clean = bind::float_values(column(chinabond_valuations, "clean_price"));
    const std::size_t n = static_cast<std::size_t>(bonds.codes.size());
    bind::F64Array holding = bind::new_vector(n), clean_ret = bind::new_vector(n), principal = bind::new_vector(n);
    // The views are given by position, so the order must be that of the core's structure. The
    // arrays behind them are held in this function.
    core::bond_returns::Valuations v{bind::view(bonds.codes), bind::view(times), bind::view(intraday), bind::view(eod),
                                     bind::view(residual), bind::view(dirty), bind::view(clean)};
    bind::without_gil([&] {
        core::bond_returns::holding_returns(v, bind::view_mut(holding), bind::view_mut(clean_ret), bind::view_mut(principal));
    });
    // set_names returns a new index here, so the valuations keep their own level names.
    py::object named = index.attr("set_names")(text_list({"order_book_id", "date"}));
    return py::make_tuple(bind::make_series(holding, named, py::str("holding_return")),
                          bind::make_series(clean_ret, named, py::str("clean_return")),
                          bind::make_series(principal, named));
}

// ---------------------------------------------------------------- pricing

constexpr const char* kYtmPriceDoc =
    "Price of the schedule cash_flow (amounts indexed by years) at the annual yield ytm: one\n"
    "payment at simple interest, sum CF / (1 + ytm t); without coupon_frequency (None) annual\n"
    "compounding, sum CF / (1 + ytm)^t; else sum CF / (1 + ytm / f)^(t f), a frequency of 0\n"
    "raising ZeroDivisionError. A schedule without payments is priced 0.";

// Payments of 5 after 1 year and 105 after 2 years at a yield of 0.05 without a frequency give
// 4.762 + 95.238 = 100. A single payment of 105 after half a year at 0.04 gives 105 / 1.02 =
// 102.94.
double ytm_price(py::object cash_flow, py::object ytm, py::object coupon_frequency) {
    bind::require_series(cash_flow, "cash_flow");
    bind::F64Array amounts = bind::float_values(cash_flow);
    bind::F64Array years = bind::float_values(cash_flow.attr("index"));
    const double y = number(ytm);
    // None and 0 mean different things: None asks for annual compounding, 0 is passed on and
    // raises an error. The flag keeps them apart, as both would be 0.0 in the number.
    const bool has_frequency = !coupon_frequency.is_none();
    const double f = has_frequency ? number(coupon_frequency) : 0.0;
    return core::pricing::ytm_price(bind::view(years), bind::view(amounts), y, has_frequency, f);
}

// ---------------------------------------------------------------- one-day repricing

namespace rp = core::repricing;
using core::LinearCurve;

// An interpolated curve needs two nodes.
bool enough_nodes(std::size_t n) { return n >= 2; }

// Raises KeyError(key), as a failed mapping look-up does.
[[noreturn]] void raise_key_error(py::handle key) {
    // Sets the key object itself as the argument of the error, so Python code can read it back as
    // a value and not as text.
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
}

// A treasury curve (a Series of rates by tenor) as an interpolator; fewer than two tenors is
// an error naming the curve and its date.
LinearCurve treasury_curve(py::handle rates, const char* what, py::handle date) {
    // The Series supplies both axes: the rates from its values, the tenors from its index.
    bind::F64Array y = bind::float_values(rates);
    bind::F64Array x = bind::float_values(rates.attr("index"));
    if (!enough_nodes(static_cast<std::size_t>(x.size())))
        throw py::value_error(std::string("x and y arrays must have at least 2 entries: ") + what + " at " +
                              py::str(date).cast<std::string>());
    return LinearCurve(bind::view(x), bind::view(y));
}

// A bond's remaining schedule as the pricing reads it.
struct ScheduleView {
    // Views only. The numbers belong to the CashFlowMap or to the caller's `store`, and whichever
    // it is has to outlive the repricing.
    std::span<const double> years, amounts;
    bool present = false;
    bool regular = false;
};

// The schedules of a `cash_flows` mapping by bond code (`code_of`: bond id -> code). The
// builder's own mapping is read in place; any other mapping's Series are copied into `store`.
void read_cash_flows(py::handle cash_flows, const py::dict& code_of, std::vector<ScheduleView>& out,
                     std::deque<std::vector<double>>& store) {
    // Fills out[code] for bonds of the run; the others are skipped, and bonds the mapping lacks
    // keep their default, which means no schedule.
    if (py::isinstance<CashFlowMap>(cash_flows)) {
        const CashFlowMap& m = *py::cast<CashFlowMap*>(cash_flows);
        for (std::size_t i = 0; i < m.entries.size(); ++i) {
            py::object code = code_of.attr("get")(m.keys[i]);
            if (code.is_none()) continue;
            const CashFlowMap::Entry& e = m.entries[i];
            ScheduleView& s = out[code.cast<std::size_t>()];
            // Points straight into the mapping's arrays. Nothing is copied, so the mapping must be
            // kept alive by the caller.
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
        // Set even if the schedule is missing; `present` alone decides whether there are payments.
        s.regular = truth(pair[1]);
        if (pair[0].is_none()) continue;
        bind::require_series(pair[0], "cash flow schedule");
        // A deque does not move its elements when others are appended, so the views of bonds read
        // earlier stay valid while this one grows.
        store.push_back(doubles(pair[0].attr("index")));
        s.years = store.back();
        store.push_back(doubles(pair[0]));
        s.amounts = store.back();
        if (s.years.size() != s.amounts.size()) throw py::value_error("cash flow schedule: index and values differ in length");
        s.present = true;
    }
}

// Columns of the tables that one day's rows point into.
struct DayColumns {
    // Kept apart from the previous day's columns because the one-day function has a table for each
    // day. In the daily loop both pairs of views point to the same table, and only the row numbers
    // differ.
    std::span<const double> current_maturity, current_clean;            // valuation rows
    std::span<const double> ytm, maturity, dirty, clean, accrued;       // valuation rows
    std::span<const std::int64_t> curve;                                 // valuation rows: curve code or -1
    std::array<std::span<const double>, rp::kKeyRates> krd;              // exposure rows
    std::span<const double> convexity;                                   // exposure rows
    std::span<const double> principal;                                   // principal rows
    std::span<const double> frequency;                                   // bond information rows
};

// One day's decomposition over the bonds of the run (codes 0 .. n-1, ascending = row order).
struct DayRun {
    // Shared by the days of a loop. What changes from day to day are the row numbers below, not
    // the columns.
    const DayColumns* cols = nullptr;
    // Per bond: its row in the current valuations, previous valuations, previous exposures,
    // current principal payments (-1 where absent), and its schedule.
    std::vector<std::int64_t> current, previous, exposure, principal;
    // One per bond code, with present == false until a schedule is read.
    std::vector<ScheduleView> schedules;
    // Bond information rows in table order: the bond code of each (-1: not a bond of the run).
    std::span<const std::int64_t> information;
    // Borrowed, like the curves below. Their owners must not move or drop them before run_day
    // returns.
    const LinearCurve* treasury_current = nullptr;
    const LinearCurve* treasury_previous = nullptr;
    std::vector<const LinearCurve*> curves;  // per curve code; null: no usable curve that day
    rp::SpotMove move;

    // Results: bonds with a row, their kColumns values, and the previous valuation rows of
    // the bonds left unpriced for want of a curve.
    std::vector<std::int64_t> rows;
    // Stored row after row: the values of the i-th element of `rows` start at i x kColumns.
    std::vector<double> values;
    std::vector<std::int64_t> without_curve;
    // Lets the daily loop find out whether a whole run went by without a single bond being priced.
    std::size_t repriced = 0;

    // A bond counts as absent from each table until its row is entered.
    explicit DayRun(std::size_t n_bonds)
        : current(n_bonds, -1), previous(n_bonds, -1), exposure(n_bonds, -1), principal(n_bonds, -1),
          schedules(n_bonds) {}
};

double at(std::span<const double> column, std::int64_t row) {
    return row < 0 ? kNaN : column[static_cast<std::size_t>(row)];
}

// The day's decomposition; touches no Python object.
void run_day(DayRun& d) {
    // Works in two passes. The first prices the bonds that have terms, a schedule and a curve; the
    // second writes a row for each bond that occurs in one of the day's tables, priced or not.
    const DayColumns& c = *d.cols;
    const std::size_t n = d.current.size();
    // NaN stands for a bond that was not repriced. The second pass reads these values without
    // asking why.
    std::vector<double> carry(n, kNaN), change(n, kNaN);
    // Runs over the bond information and not over the codes, since `k` is also the row in which
    // the coupon frequency stands.
    for (std::size_t k = 0; k < d.information.size(); ++k) {
        const std::int64_t code = d.information[k];
        if (code < 0) continue;
        const auto b = static_cast<std::size_t>(code);
        // Pricing needs the valuations of both days and the previous exposures; a bond lacking one
        // of them is left at NaN.
        if (d.current[b] < 0 || d.previous[b] < 0 || d.exposure[b] < 0) continue;
        const ScheduleView& s = d.schedules[b];
        if (!s.present) continue;
        const auto p = static_cast<std::size_t>(d.previous[b]);
        const std::int64_t curve = c.curve[p];
        // A code of -1 means that the curve name is unknown. A null pointer in `curves` means that
        // the name is known but had too few tenors that day. Both end in the same way below.
        const LinearCurve* own = curve < 0 ? nullptr : d.curves[static_cast<std::size_t>(curve)];
        if (own == nullptr) {
            // Keeps the valuation row and not the bond, because the curve's name has to be read
            // from that row for the warning.
            d.without_curve.push_back(d.previous[b]);
            continue;
        }
        rp::Bond bond;
        bond.years = s.years;
        bond.amounts = s.amounts;
        // An irregular schedule is priced without a frequency, that is with annual compounding,
        // and the frequency is then not looked at.
        bond.has_frequency = s.regular;
        bond.frequency = s.regular ? c.frequency[k] : 0.0;
        bond.ytm = c.ytm[p];
        // Previous and current maturity come from the two valuation rows, so the time that passes
        // between them is the vendor's and not counted from the calendar.
        bond.previous_maturity = c.maturity[p];
        bond.current_maturity = c.current_maturity[static_cast<std::size_t>(d.current[b])];
        bond.dirty_price = c.dirty[p];
        bond.curve = own;
        // The treasury curves are passed as current, then previous. The two have the same type, so
        // a swap would go unnoticed by the compiler.
        const rp::Prices prices = rp::reprice(bond, *d.treasury_current, *d.treasury_previous);
        carry[b] = prices.carry;
        change[b] = prices.change;
        ++d.repriced;
    }
    // Declared outside the loop because the row structure holds a pointer to it. It is refilled
    // for each bond that has exposures.
    std::array<double, rp::kKeyRates> krd{};
    std::array<double, rp::kColumns> out{};
    for (std::size_t b = 0; b < n; ++b) {
        // The run's axis also contains bonds that have no data on this day; they get no row. One
        // table is enough for a row, and the terms without data are then missing.
        if (d.current[b] < 0 && d.previous[b] < 0 && d.exposure[b] < 0 && d.principal[b] < 0) continue;
        rp::Row row;
        row.dirty = at(c.dirty, d.previous[b]);
        row.accrued = at(c.accrued, d.previous[b]);
        row.previous_clean = at(c.clean, d.previous[b]);
        row.current_clean = at(c.current_clean, d.current[b]);
        row.principal = at(c.principal, d.principal[b]);
        row.carry_dirty = carry[b];
        row.change_dirty = change[b];
        // Without exposures the pointer and the convexity keep their defaults, and values left in
        // `krd` by the bond before are not used.
        if (d.exposure[b] >= 0) {
            for (std::size_t k = 0; k < rp::kKeyRates; ++k) krd[k] = at(c.krd[k], d.exposure[b]);
            row.key_rate_durations = krd.data();
            row.convexity = at(c.convexity, d.exposure[b]);
        }
        rp::day_terms(row, d.move, out);
        d.rows.push_back(static_cast<std::int64_t>(b));
        // Copied at the end of each pass, since `out` is overwritten by the next bond.
        d.values.insert(d.values.end(), out.begin(), out.end());
    }
}

// Warns once per curve name (in order of first appearance) of the bonds left unpriced for
// want of their valuation curve on the previous day.
void warn_missing_curves(const DayRun& d, py::handle curve_names, const std::string& date_text) {
    py::set said;
    for (std::int64_t row : d.without_curve) {
        // The valuation row recorded by run_day leads back to the curve name. It is turned into
        // text, so that a missing name can be reported too.
        py::str name = py::str(curve_names[py::int_(row)]);
        if (said.contains(name)) continue;
        said.add(name);
        global("analysis_context").attr("logger").attr("warning")("no valuation curve at date " + date_text + " with " +
                                                                  name.cast<std::string>());
    }
}

// The spot curve's move between two days: current - previous by tenor (`change`, on `tenors`).
rp::SpotMove spot_move(py::handle tenors, std::span<const double> change) {
    // The eight tenors behind the key-rate columns, in the same order as kKrdColumns.
    py::object keys = bind::pandas().attr("Index")(py::make_tuple(0.25, 0.5, 1.0, 3.0, 5.0, 7.0, 10.0, 30.0));
    bind::I64Array where = bind::positions(tenors, keys);
    rp::SpotMove move;
    for (std::size_t k = 0; k < rp::kKeyRates; ++k) {
        const std::int64_t p = bind::view(where)[k];
        // A curve without one of these tenors cannot give a key-rate return, so this is an error
        // and not a gap.
        if (p < 0) raise_key_error(py::list(py::make_tuple(keys[py::int_(k)])));
        move.at_key[k] = change[static_cast<std::size_t>(p)];
    }
    double total = 0.0;
    std::size_t count = 0;
    // Averages over all tenors of the curve, not only the eight above. Moves of 0.001, missing and
    // 0.003 give 0.002, as the missing one does not count in the divisor either.
    for (double v : change)
        if (!std::isnan(v)) {
            total += v;
            ++count;
        }
    // A move without a single known tenor is missing, not zero, and that carries over to the terms
    // built on it.
    move.mean = count ? total / static_cast<double>(count) : kNaN;
    return move;
}

// Interpolators of the valuation curves in `rows` (per curve code, that code's rows of the
// day), null for a curve with fewer than two tenors or without rows.
void build_curves(const std::vector<std::vector<std::int64_t>>& rows, std::span<const double> tenor,
                  std::span<const double> rate, std::vector<LinearCurve>& store, std::vector<const LinearCurve*>& out) {
    store.clear();
    // Needed for correctness: `out` holds pointers into `store`, and without the reservation a
    // growing vector would move the curves and leave the pointers dangling.
    store.reserve(rows.size());
    // One entry per curve code, null to begin with, so run_day can index with any valid code.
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
        // The rows come in table order, and the tenors are passed on as they stand.
        store.emplace_back(x, y);
        out[c] = &store.back();
    }
}

std::vector<std::int64_t> codes_vector(const bind::I64Array& a) {
    auto v = bind::view(a);
    return {v.begin(), v.end()};
}

// Valuation, exposure and principal columns of the tables a day's rows point into.
struct RepricingColumns {
    // Owns the arrays that a DayColumns only looks at, so it must outlive the views made from it.
    bind::F64Array ttm, clean, ytm, dirty, accrued, convexity, principal, frequency;
    std::array<bind::F64Array, rp::kKeyRates> krd;
    std::vector<std::int64_t> curve;
    DayColumns view() const {
        DayColumns c;
        // ttm and clean serve both as current and as previous columns. The one-day function
        // replaces the current pair afterwards, as its tables are separate.
        c.current_maturity = bind::view(ttm);
        c.current_clean = bind::view(clean);
        c.ytm = bind::view(ytm);
        c.maturity = bind::view(ttm);
        c.dirty = bind::view(dirty);
        c.clean = bind::view(clean);
        c.accrued = bind::view(accrued);
        c.curve = curve;
        for (std::size_t k = 0; k < rp::kKeyRates; ++k) c.krd[k] = bind::view(krd[k]);
        c.convexity = bind::view(convexity);
        c.principal = bind::view(principal);
        c.frequency = bind::view(frequency);
        return c;
    }
};

void read_valuation_columns(RepricingColumns& t, py::handle valuations) {
    t.ttm = bind::float_values(column(valuations, "time_to_maturity"));
    t.clean = bind::float_values(column(valuations, "clean_price"));
    t.ytm = bind::float_values(column(valuations, "ytm"));
    t.dirty = bind::float_values(column(valuations, "dirty_price_eod"));
    t.accrued = bind::float_values(column(valuations, "accrued_interest_eod"));
}

// Reads the key-rate columns by the names in kKrdColumns, which puts them in the order of the rate
// moves.
void read_exposure_columns(RepricingColumns& t, py::handle exposures) {
    for (std::size_t k = 0; k < rp::kKeyRates; ++k) t.krd[k] = bind::float_values(column(exposures, kKrdColumns[k]));
    t.convexity = bind::float_values(column(exposures, "effective_convexity"));
}

py::object term_columns() { return bind::pandas().attr("Index")(text_list(kTermColumns)); }

// A bond-id -> code dictionary of an axis.
py::dict code_dict(py::handle axis) {
    // Should a label occur twice, its last position would win. The axes passed in here are unions
    // of ids.
    py::dict out;
    std::size_t i = 0;
    for (py::handle label : axis) out[label] = py::int_(i++);
    return out;
}

// Prepares one pair of days from separate tables and runs the same kernel as the daily loop. A
// bond's code is its position in the union of the four tables, and the row numbers lead from there
// into each table.
py::object calc_one_day_attribution_terms(py::object bond_information, py::object current_gov_curve,
                                          py::object current_valuations, py::object current_gov_spot_curve,
                                          py::object previous_exposures, py::object previous_valuations,
                                          py::object previous_gov_curve, py::object previous_gov_spot_curve,
                                          py::object previous_cash_flows, py::object principal_payment,
                                          py::object previous_curve_data) {
    bind::require_frame(bond_information, "bond_information");
    bind::require_frame(current_valuations, "current_valuations");
    bind::require_frame(previous_valuations, "previous_valuations");
    bind::require_frame(previous_exposures, "previous_exposures");
    bind::require_frame(previous_curve_data, "previous_curve_data");
    bind::require_series(current_gov_curve, "current_gov_curve");
    bind::require_series(previous_gov_curve, "previous_gov_curve");
    bind::require_series(current_gov_spot_curve, "current_gov_spot_curve");
    bind::require_series(previous_gov_spot_curve, "previous_gov_spot_curve");
    bind::require_series(principal_payment, "principal_payment");

    // The day's bonds: the union of the four tables' bonds, as pandas aligns them.
    py::object universe = bind::join_axes(current_valuations.attr("index"), previous_valuations.attr("index"));
    universe = bind::join_axes(universe, previous_exposures.attr("index"));
    universe = bind::join_axes(universe, principal_payment.attr("index"));
    const std::size_t n = py::len(universe);

    // `prev` carries most columns, because the terms are measured from the previous day. `cur`
    // supplies just the two that show where the day ended.
    RepricingColumns cur, prev;
    cur.ttm = bind::float_values(column(current_valuations, "time_to_maturity"));
    cur.clean = bind::float_values(column(current_valuations, "clean_price"));
    read_valuation_columns(prev, previous_valuations);
    read_exposure_columns(prev, previous_exposures);
    prev.principal = bind::float_values(principal_payment);
    // The frequencies are in the row order of bond_information, which is the order run_day follows
    // in its first pass.
    prev.frequency = bind::float_values(column(bond_information, "coupon_frequency"));

    LinearCurve gov_now = treasury_curve(current_gov_curve, "current_gov_curve", current_gov_curve.attr("name"));
    LinearCurve gov_before = treasury_curve(previous_gov_curve, "previous_gov_curve", previous_gov_curve.attr("name"));
    // pandas aligns the two curves by tenor. A tenor found in only one of them becomes missing and
    // drops out of the average move.
    py::object spot_change = current_gov_spot_curve.attr("__sub__")(previous_gov_spot_curve);
    bind::F64Array change = bind::float_values(spot_change);

    // Valuation curves by name, and each previous valuation's curve.
    bind::Groups curve_groups = bind::group_codes(previous_curve_data.attr("index"));
    // Gives each previous valuation the number of its curve, or -1 if the curve data do not have
    // the name.
    bind::I64Array curve_of_row = bind::positions(curve_groups.uniques, column(previous_valuations, "curve_name"));
    prev.curve = codes_vector(curve_of_row);
    // Row numbers per curve. No date is needed, as the table holds the curves of the previous day
    // only.
    std::vector<std::vector<std::int64_t>> curve_rows(py::len(curve_groups.uniques));
    {
        auto codes = bind::view(curve_groups.codes);
        for (std::size_t i = 0; i < codes.size(); ++i)
            if (codes[i] >= 0) curve_rows[static_cast<std::size_t>(codes[i])].push_back(static_cast<std::int64_t>(i));
    }
    bind::F64Array tenor = bind::float_values(column(previous_curve_data, "tenor"));
    bind::F64Array rate = bind::float_values(column(previous_curve_data, "rate"));

    DayColumns cols = prev.view();
    // Redirects the two current views to the current table. Left out, both days would show the
    // previous maturities and prices, and no change would appear.
    cols.current_maturity = bind::view(cur.ttm);
    cols.current_clean = bind::view(cur.clean);
    DayRun day(n);
    day.cols = &cols;
    day.current = codes_vector(bind::positions(current_valuations.attr("index"), universe));
    day.previous = codes_vector(bind::positions(previous_valuations.attr("index"), universe));
    day.exposure = codes_vector(bind::positions(previous_exposures.attr("index"), universe));
    day.principal = codes_vector(bind::positions(principal_payment.attr("index"), universe));
    // The other way round from the lines above: for each information row the bond's code, not for
    // each bond its row.
    bind::I64Array information = bind::positions(universe, bond_information.attr("index"));
    day.information = bind::view(information);
    // Declared in this scope so that copied schedules live until the kernel has run; the same goes
    // for curve_store below.
    std::deque<std::vector<double>> store;
    read_cash_flows(previous_cash_flows, code_dict(universe), day.schedules, store);
    day.treasury_current = &gov_now;
    day.treasury_previous = &gov_before;
    day.move = spot_move(spot_change.attr("index"), bind::view(change));
    std::vector<LinearCurve> curve_store;
    build_curves(curve_rows, bind::view(tenor), bind::view(rate), curve_store, day.curves);

    bind::without_gil([&] { run_day(day); });

    // The curve's name is its date when the Series is a row of a date-by-tenor table. It is used
    // in the warning only.
    py::object date = previous_gov_curve.attr("name");
    warn_missing_curves(day, column(previous_valuations, "curve_name").attr("to_numpy")(),
                        date.is_none() ? std::string() : py::str(date).cast<std::string>());
    bind::F64Array values = bind::new_matrix(day.rows.size(), rp::kColumns);
    std::copy(day.values.begin(), day.values.end(), values.mutable_data());
    bind::I64Array take(static_cast<py::ssize_t>(day.rows.size()));
    std::copy(day.rows.begin(), day.rows.end(), take.mutable_data());
    // run_day returns codes, which are positions on the union, so the ids are taken from there.
    return bind::make_frame(values, universe.attr("take")(take), term_columns());
}

// ---------------------------------------------------------------- daily loop

// The rows of a table indexed by (bond, date) split by trading date, with each row's bond
// code on the run's bond axis.
struct ByDate {
    std::vector<std::vector<std::int64_t>> rows;  // per trading date
    std::vector<std::int64_t> bond;               // per row, -1: not a bond of the run
};

// Per row, the position of its label on `level` within `axis` (-1: absent).
std::vector<std::int64_t> level_on_axis(py::handle index, py::handle level, py::handle axis) {
    // Looks up the distinct labels on the axis once and then translates row by row, which saves a
    // lookup per row.
    bind::LevelCodes codes = bind::level_codes(index, level);
    bind::I64Array where = bind::positions(axis, codes.labels);
    auto c = bind::view(codes.codes);
    auto w = bind::view(where);
    std::vector<std::int64_t> out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = c[i] < 0 ? -1 : w[static_cast<std::size_t>(c[i])];
    return out;
}

// The bond is taken from the first level whatever its name, the date from the level called "date".
// Rows whose date is not among `dates` are dropped, but `bond` still has an entry for them, as it
// is addressed by row number.
ByDate split_by_date(py::handle index, py::handle bonds, py::handle dates) {
    ByDate out;
    out.bond = level_on_axis(index, py::int_(0), bonds);
    std::vector<std::int64_t> day = level_on_axis(index, py::str("date"), dates);
    out.rows.resize(py::len(dates));
    for (std::size_t i = 0; i < day.size(); ++i)
        if (day[i] >= 0) out.rows[static_cast<std::size_t>(day[i])].push_back(static_cast<std::int64_t>(i));
    return out;
}

// The run's bond axis: every bond of the tables, ascending where the ids allow it.
py::object run_bonds(std::initializer_list<py::object> axes) {
    py::object out;
    // The first axis is taken as it is and the others are merged into it one by one. An empty
    // handle tests false, which marks the first pass.
    for (const py::object& axis : axes) out = out ? bind::sorted_union(out, axis) : axis;
    return out;
}

py::object first_level_labels(py::handle index) {
    // The labels of a level may include bonds that no longer have rows. They get a code but no
    // data, and run_day writes no row for them.
    if (py::hasattr(index, "levels") && py::len(index.attr("levels")) > 1) return index.attr("levels")[py::int_(0)];
    return py::reinterpret_borrow<py::object>(index);
}

// Treasury curve rows of a date-by-tenor table, built on first use.
struct TreasuryTable {
    bind::F64Strided values;
    bind::I64Array row_of_date;  // per trading date
    bind::F64Array tenors;
    // Empty until a date's curve is asked for. In the loop a date is used twice, first as current
    // and then as previous day, and is built once.
    std::vector<std::optional<LinearCurve>> built;
    py::object table;
    const char* what;

    // Checks and reads the whole table up front; the curves themselves wait until a day needs
    // them. A date without a curve is noticed only when it is asked for.
    TreasuryTable(py::object table_, py::handle dates, const char* what_) : table(std::move(table_)), what(what_) {
        bind::require_frame(table, what);
        values = bind::frame_values(table);
        row_of_date = bind::positions(table.attr("index"), dates);
        tenors = bind::float_values(table.attr("columns"));
        built.resize(py::len(dates));
    }
    std::int64_t row(std::size_t d, py::handle date) const {
        const std::int64_t r = bind::view(row_of_date)[d];
        // A trading day without a curve stops the run with the date as key, as a failed lookup in
        // a table would.
        if (r < 0) raise_key_error(date);
        return r;
    }
    // Copies one row, so the caller may change the result. The loop does so when it subtracts the
    // previous day's rates.
    std::vector<double> rates(std::int64_t r) const {
        core::TableView v = bind::table_view(values);
        std::vector<double> out(v.cols);
        for (std::size_t j = 0; j < v.cols; ++j) out[j] = v.at(static_cast<std::size_t>(r), j);
        return out;
    }
    // Returns a reference into `built`, which is sized once in the constructor, so the reference
    // stays valid while further dates are built.
    const LinearCurve& curve(std::size_t d, py::handle date) {
        if (!built[d]) {
            const std::int64_t r = row(d, date);
            if (!enough_nodes(static_cast<std::size_t>(tenors.size())))
                throw py::value_error(std::string("x and y arrays must have at least 2 entries: ") + kTreasuryCurve + " " +
                                      what + " at " + timestamp_text(date));
            built[d].emplace(bind::view(tenors), rates(r));
        }
        return *built[d];
    }
};

std::string no_trading_days_message(py::handle basic_infos, py::handle trading_dates) {
    const std::size_t n = py::len(trading_dates);
    std::string from, to;
    // Without dates there is no first or last one, and the message shows an empty span.
    if (n) {
        from = day_text(trading_dates[py::int_(0)]);
        to = day_text(trading_dates[py::int_(n - 1)]);
    }
    return "缺失可归因的债券交易日: " + first_three(basic_infos.attr("index")) + " 在 " + from + " - " + to;
}

// Reads each table once for the whole run and then goes through pairs of neighbouring dates. For
// each pair, only row numbers, schedules and curves are put together before run_day does the
// arithmetic. The result is collected as codes and becomes a frame at the end.
py::object calc_daily_attribution_terms(py::object basic_infos, py::object chinabond_valuations, py::object gov_curves,
                                        py::object gov_spot_curves, py::object exposures, py::object cash_flow_builder,
                                        py::object trading_dates, py::object principal_payments,
                                        py::object curve_data) {
    py::object pd = bind::pandas();
    bind::require_frame(basic_infos, "basic_infos");
    bind::require_frame(chinabond_valuations, "chinabond_valuations");
    bind::require_frame(exposures, "exposures");
    bind::require_series(principal_payments, "principal_payments");
    bind::require_frame(curve_data, "curve_data");
    py::list date_list(trading_dates);
    py::object dates = pd.attr("DatetimeIndex")(date_list);
    const std::size_t n_dates = py::len(date_list);

    // The four sources may know different bonds. One common axis gives each bond the same code in
    // all of them and on all days.
    py::object bonds = run_bonds({first_level_labels(chinabond_valuations.attr("index")),
                                  first_level_labels(exposures.attr("index")),
                                  first_level_labels(principal_payments.attr("index")), basic_infos.attr("index")});
    const std::size_t n_bonds = py::len(bonds);
    py::dict code_of = code_dict(bonds);
    ByDate valuations = split_by_date(chinabond_valuations.attr("index"), bonds, dates);
    ByDate exposure_rows = split_by_date(exposures.attr("index"), bonds, dates);
    ByDate principal_rows = split_by_date(principal_payments.attr("index"), bonds, dates);
    TreasuryTable gov(gov_curves, dates, "yield_curve"), spot(gov_spot_curves, dates, "spot_rate_curve");

    // Valuation curves: rows per date and curve, each valuation's curve code.
    bind::LevelCodes curve_names = bind::level_codes(curve_data.attr("index"), py::int_(0));
    const std::size_t n_curves = py::len(curve_names.labels);
    std::vector<std::int64_t> curve_day = level_on_axis(curve_data.attr("index"), py::str("date"), dates);
    std::vector<std::vector<std::vector<std::int64_t>>> curve_rows(n_dates);
    {
        auto codes = bind::view(curve_names.codes);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            if (curve_day[i] < 0 || codes[i] < 0) continue;
            auto& day = curve_rows[static_cast<std::size_t>(curve_day[i])];
            // Sized only for days that have curve data; the rest stay empty until the loop needs
            // them.
            if (day.empty()) day.resize(n_curves);
            day[static_cast<std::size_t>(codes[i])].push_back(static_cast<std::int64_t>(i));
        }
    }
    bind::F64Array tenor = bind::float_values(column(curve_data, "tenor"));
    bind::F64Array rate = bind::float_values(column(curve_data, "rate"));

    RepricingColumns t;
    read_valuation_columns(t, chinabond_valuations);
    read_exposure_columns(t, exposures);
    t.principal = bind::float_values(principal_payments);
    t.frequency = bind::float_values(column(basic_infos, "coupon_frequency"));
    py::object curve_column = column(chinabond_valuations, "curve_name");
    // The curve codes are the same as in curve_rows, since both come from the labels of
    // curve_data.
    t.curve = codes_vector(bind::positions(curve_names.labels, curve_column));
    py::object curve_values = curve_column.attr("to_numpy")();
    // Views into `t`. Nothing may be read into `t` after this line, or the views would point to
    // released memory.
    const DayColumns cols = t.view();
    bind::I64Array information = bind::positions(bonds, basic_infos.attr("index"));
    const std::string run_ids = py::str(basic_infos.attr("index")).cast<std::string>();

    // Three lists that grow together: a bond code and a date code per row, and kColumns values for
    // each of them.
    std::vector<std::int64_t> out_bond, out_date;
    std::vector<double> out_values;
    std::size_t computed = 0, repriced = 0;
    // Written with i + 1 and not with n_dates - 1, which would wrap round for an empty list. Five
    // dates give four pairs.
    for (std::size_t i = 0; i + 1 < n_dates; ++i) {
        const std::size_t p = i, c = i + 1;
        py::object previous_date = dates[py::int_(p)], current_date = dates[py::int_(c)];
        // A pair without valuations on one side is passed over quietly. The test comes before the
        // curve lookups, so a missing curve on such a day raises no error.
        if (valuations.rows[c].empty() || valuations.rows[p].empty()) continue;
        const LinearCurve& gov_now = gov.curve(c, current_date);
        const LinearCurve& gov_before = gov.curve(p, previous_date);
        const std::int64_t spot_now = spot.row(c, current_date), spot_before = spot.row(p, previous_date);
        // Without exposures on the earlier day no bond can be priced, so the pair is skipped with
        // a warning and does not count as computed.
        if (exposure_rows.rows[p].empty()) {
            global("analysis_context").attr("logger").attr("warning")("no exposure at date " + timestamp_text(previous_date) +
                                                                      " with " + run_ids);
            continue;
        }
        // The schedules are those of the earlier day, from which the repricing starts. The object
        // has to stay alive for the whole pass, since the views read from it may point into it.
        py::object cash_flows = cash_flow_builder.attr("get_cash_flow_at")(previous_date);
        // The principal payments come from the same valuations, so a day that has the one but not
        // the other indicates tables that do not belong together, and the run stops.
        if (principal_rows.rows[c].empty()) raise_key_error(current_date);

        DayRun day(n_bonds);
        day.cols = &cols;
        // Enters the row numbers of the day by bond code. If a bond had two rows on one day, the
        // later one would be used.
        for (std::int64_t r : valuations.rows[c])
            if (valuations.bond[r] >= 0) day.current[static_cast<std::size_t>(valuations.bond[r])] = r;
        for (std::int64_t r : valuations.rows[p])
            if (valuations.bond[r] >= 0) day.previous[static_cast<std::size_t>(valuations.bond[r])] = r;
        for (std::int64_t r : exposure_rows.rows[p])
            if (exposure_rows.bond[r] >= 0) day.exposure[static_cast<std::size_t>(exposure_rows.bond[r])] = r;
        for (std::int64_t r : principal_rows.rows[c])
            if (principal_rows.bond[r] >= 0) day.principal[static_cast<std::size_t>(principal_rows.bond[r])] = r;
        std::deque<std::vector<double>> store;
        read_cash_flows(cash_flows, code_of, day.schedules, store);
        day.information = bind::view(information);
        day.treasury_current = &gov_now;
        day.treasury_previous = &gov_before;
        std::vector<double> now = spot.rates(spot_now), before = spot.rates(spot_before);
        // Turns `now` into the move, current minus previous. Both rows come from one table, so
        // position j is the same tenor in each.
        for (std::size_t j = 0; j < now.size(); ++j) now[j] -= before[j];
        day.move = spot_move(gov_spot_curves.attr("columns"), now);
        std::vector<LinearCurve> curve_store;
        // Without this, a day lacking curve data would give an empty list of curves, and run_day
        // would index beyond its end. Now each curve has an entry without rows, which becomes a
        // null pointer.
        if (curve_rows[p].empty()) curve_rows[p].resize(n_curves);
        build_curves(curve_rows[p], bind::view(tenor), bind::view(rate), curve_store, day.curves);

        bind::without_gil([&] { run_day(day); });
        warn_missing_curves(day, curve_values, timestamp_text(previous_date));
        // Counted separately from the repriced bonds: a day can be computed and still have none of
        // them priced.
        ++computed;
        repriced += day.repriced;
        out_bond.insert(out_bond.end(), day.rows.begin(), day.rows.end());
        // A row belongs to the later day of the pair, the one on which the return was earned.
        out_date.insert(out_date.end(), day.rows.size(), static_cast<std::int64_t>(c));
        out_values.insert(out_values.end(), day.values.begin(), day.values.end());
    }
    // Pairs were skipped throughout, or there were none, so there is no table to return.
    if (computed == 0) raise_no_data(no_trading_days_message(basic_infos, date_list));
    // Days computed without any bond repriced: the table still holds what the exposures give.
    if (repriced == 0)
        global("analysis_context").attr("logger").attr("warning")(
            "no bond could be repriced from " + day_text(date_list[py::int_(0)]) + " to " +
            day_text(date_list[py::int_(n_dates - 1)]) + " with " + first_three(basic_infos.attr("index")));

    const std::size_t n = out_bond.size();
    bind::F64Array values = bind::new_matrix(n, rp::kColumns);
    std::copy(out_values.begin(), out_values.end(), values.mutable_data());
    bind::I64Array bond_codes(static_cast<py::ssize_t>(n)), date_codes(static_cast<py::ssize_t>(n));
    std::copy(out_bond.begin(), out_bond.end(), bond_codes.mutable_data());
    std::copy(out_date.begin(), out_date.end(), date_codes.mutable_data());
    // Built from codes, which avoids making a tuple per row. pandas is told not to verify them, so
    // the codes must be valid positions on both axes. Labels without rows are removed afterwards.
    py::object index = pd.attr("MultiIndex")("levels"_a = py::make_tuple(bonds, dates),
                                             "codes"_a = py::make_tuple(bond_codes, date_codes),
                                             "names"_a = text_list({"order_book_id", "date"}), "verify_integrity"_a = false)
                           .attr("remove_unused_levels")();
    return bind::make_frame(values, index, term_columns());
}

// ---------------------------------------------------------------- (bond, date) joins

// Tables indexed by (bond, date) joined on codes: each row's pair becomes one integer key
// over shared, sorted bond and date axes, so that aligning, summing by date and building the
// result index never hash the pairs as tuples. A union of rows comes out sorted by bond then
// date, as pandas sorts the union of two different (bond, date) indexes.
struct PairSpace {
    py::object bonds, dates;
    std::int64_t n_dates = 0;

    // Merges the labels of all tables that are to be joined. Keys from different tables can be
    // compared only if they were made by the same PairSpace.
    explicit PairSpace(std::initializer_list<py::object> indexes) {
        for (const py::object& index : indexes) {
            py::object b = index.attr("levels")[py::int_(0)];
            // The date level is found by its name, whereas the bond must be the first level.
            py::object d = index.attr("levels")[py::int_(index.attr("names").attr("index")("date"))];
            bonds = bonds ? bind::sorted_union(bonds, b) : b;
            dates = dates ? bind::sorted_union(dates, d) : d;
        }
        n_dates = static_cast<std::int64_t>(py::len(dates));
    }

    // Per row, its pair's key (-1 for a row with a missing label).
    std::vector<std::int64_t> keys(py::handle index) const {
        std::vector<std::int64_t> bond = level_on_axis(index, py::int_(0), bonds);
        std::vector<std::int64_t> date = level_on_axis(index, py::str("date"), dates);
        std::vector<std::int64_t> out(bond.size());
        // With 5 dates, bond 2 and date 3 give the key 2 x 5 + 3 = 13. Dividing by 5 returns the
        // bond, 13 / 5 = 2, and the remainder the date, 3. Sorting the keys sorts by bond and then
        // by date.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = bond[i] < 0 || date[i] < 0 ? -1 : bond[i] * n_dates + date[i];
        return out;
    }

    std::int64_t date_of(std::int64_t key) const { return key % n_dates; }

    // Splits the keys again and builds the index from codes. The keys must not be negative here,
    // which union_keys ensures.
    py::object index(const std::vector<std::int64_t>& keys) const {
        bind::I64Array bond_codes(static_cast<py::ssize_t>(keys.size())), date_codes(static_cast<py::ssize_t>(keys.size()));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            bond_codes.mutable_data()[i] = keys[i] / n_dates;
            date_codes.mutable_data()[i] = keys[i] % n_dates;
        }
        return bind::pandas()
            .attr("MultiIndex")("levels"_a = py::make_tuple(bonds, dates), "codes"_a = py::make_tuple(bond_codes, date_codes),
                                "names"_a = text_list({"order_book_id", "date"}), "verify_integrity"_a = false)
            .attr("remove_unused_levels")();
    }

    // The dates of `date_codes` (ascending codes) as an index named "date".
    py::object date_index(const std::vector<std::int64_t>& date_codes) const {
        bind::I64Array take(static_cast<py::ssize_t>(date_codes.size()));
        std::copy(date_codes.begin(), date_codes.end(), take.mutable_data());
        return dates.attr("take")(take).attr("rename")("date");
    }
};

// Sorted distinct keys of several key lists (missing keys left out).
std::vector<std::int64_t> union_keys(std::initializer_list<const std::vector<std::int64_t>*> lists) {
    std::vector<std::int64_t> out;
    // Keys of -1 are dropped. Callers use this to exclude rows, by overwriting their key before
    // the union is formed.
    for (const auto* l : lists)
        for (std::int64_t k : *l)
            if (k >= 0) out.push_back(k);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// For each key of `on`, the first row of the table whose key it is, or -1.
std::vector<std::int64_t> rows_on(const std::vector<std::int64_t>& table_keys, const std::vector<std::int64_t>& on) {
    std::unordered_map<std::int64_t, std::int64_t> first;
    first.reserve(table_keys.size());
    // emplace does not overwrite, which is how the first of several equal rows is the one that is
    // found.
    for (std::size_t i = 0; i < table_keys.size(); ++i)
        if (table_keys[i] >= 0) first.emplace(table_keys[i], static_cast<std::int64_t>(i));
    std::vector<std::int64_t> out(on.size(), -1);
    for (std::size_t i = 0; i < on.size(); ++i) {
        auto hit = first.find(on[i]);
        if (hit != first.end()) out[i] = hit->second;
    }
    return out;
}

// The distinct date codes of sorted keys, ascending, and each key's position among them.
std::vector<std::int64_t> dates_of(const PairSpace& space, const std::vector<std::int64_t>& keys,
                                   std::vector<std::int64_t>& position) {
    // Serves two purposes in turn: first it marks the dates that occur with 0, then it holds the
    // rank of each. If the keys fall on date codes 1, 4 and 1, the result is {1, 4} and the
    // positions are 0, 1, 0.
    std::vector<std::int64_t> codes(static_cast<std::size_t>(space.n_dates), -1), out;
    for (std::int64_t k : keys) codes[static_cast<std::size_t>(space.date_of(k))] = 0;
    for (std::size_t d = 0; d < codes.size(); ++d)
        if (codes[d] == 0) {
            codes[d] = static_cast<std::int64_t>(out.size());
            out.push_back(static_cast<std::int64_t>(d));
        }
    position.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) position[i] = codes[static_cast<std::size_t>(space.date_of(keys[i]))];
    return out;
}

double at_row(const core::TableView& v, std::int64_t row, std::size_t col) {
    return row < 0 ? kNaN : v.at(static_cast<std::size_t>(row), col);
}

// Per date and column, the sum over the rows of that date of frame[row] x weight[row] (rows
// aligned on `rows_frame` / `rows_weight`; a missing product counts as zero).
void weighted_sums(const core::TableView& frame, std::span<const std::int64_t> rows_frame, std::span<const double> weight,
                   std::span<const std::int64_t> rows_weight, std::span<const std::int64_t> date_position,
                   std::span<double> out) {
    // The output is a matrix of dates by columns, stored row by row, and is cleared here. The
    // caller need not prepare it, but it must have room for the largest date position.
    const std::size_t k = frame.cols;
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t r = 0; r < rows_frame.size(); ++r) {
        // A pair that occurs in only one of the tables has no product and adds nothing.
        if (rows_frame[r] < 0 || rows_weight[r] < 0) continue;
        const double w = weight[static_cast<std::size_t>(rows_weight[r])];
        double* sums = out.data() + static_cast<std::size_t>(date_position[r]) * k;
        for (std::size_t j = 0; j < k; ++j) {
            // Tested per cell, so one missing exposure leaves the other columns of the bond in the
            // sum.
            const double v = frame.at(static_cast<std::size_t>(rows_frame[r]), j) * w;
            if (!std::isnan(v)) sums[j] += v;
        }
    }
}

// ---------------------------------------------------------------- per-bond term table

py::object date_level(py::handle index) { return index.attr("get_level_values")("date"); }

// The rows of a table dated on or after `from`.
py::object dated_from(py::handle table, py::handle from) {
    return table.attr("loc")[date_level(table.attr("index")).attr("__ge__")(from)];
}

std::size_t column_position(py::handle columns, const char* name) {
    // get_loc returns a plain number only if the column name occurs once; otherwise the conversion
    // to an integer fails.
    return py::int_(columns.attr("get_loc")(name)).cast<std::size_t>();
}

// Runs the steps of a bond attribution in order: valuations, collected inputs, holding returns,
// daily terms. It then joins returns and terms by bond and date and derives the coupon and
// residual parts. The steps are called through the module, so their timed versions are used.
py::tuple daily_bond_factor_attribution_terms(py::object bond_list, py::object start_date, py::object end_date) {
    py::object pd = bind::pandas();
    py::object valuations = global("_get_china_bond_valuation")(bond_list, start_date, end_date);
    py::tuple collected = bind::unpack(global("collect_data")(bond_list, start_date, end_date, valuations), 8);
    py::object basic_infos = collected[0], gov_curves = collected[1], gov_spot_curves = collected[2],
               exposures = collected[3], builder = collected[4], trading_dates = collected[5],
               classification = collected[6], curve_data = collected[7];
    if (py::len(trading_dates) < 2) raise_no_data(no_trading_days_message(basic_infos, trading_dates));
    // The first trading date is the base day before the period. It has a valuation but no return,
    // so its classification is cut off.
    classification = dated_from(classification, trading_dates[py::int_(1)]);
    py::tuple returns = bind::unpack(global("calc_daily_holding_returns")(valuations), 3);
    py::object terms = global("calc_daily_attribution_terms")(basic_infos, valuations, gov_curves, gov_spot_curves,
                                                               exposures, builder, trading_dates, returns[2], curve_data);
    bind::require_series(returns[0], "holding_return");
    bind::require_series(returns[1], "clean_return");
    bind::require_frame(terms, "terms");
    py::object start = timestamp(start_date);

    // Holding and clean returns from the start on, the day terms, on the union of their rows.
    PairSpace space({returns[0].attr("index"), returns[1].attr("index"), terms.attr("index")});
    std::vector<std::int64_t> holding_keys = space.keys(returns[0].attr("index"));
    std::vector<std::int64_t> clean_keys = space.keys(returns[1].attr("index"));
    // The returns are computed from the base day on. Rows before the start get the key -1 and
    // thereby drop out of the union.
    std::vector<char> from_start = bool_values(date_level(returns[0].attr("index")).attr("__ge__")(start));
    for (std::size_t i = 0; i < holding_keys.size(); ++i)
        if (!from_start[i]) holding_keys[i] = -1;
    from_start = bool_values(date_level(returns[1].attr("index")).attr("__ge__")(start));
    for (std::size_t i = 0; i < clean_keys.size(); ++i)
        if (!from_start[i]) clean_keys[i] = -1;
    std::vector<std::int64_t> term_keys = space.keys(terms.attr("index"));
    std::vector<std::int64_t> rows = union_keys({&holding_keys, &clean_keys, &term_keys});
    // Three lists of row numbers for the same joined rows, with -1 where a table lacks the pair.
    std::vector<std::int64_t> h = rows_on(holding_keys, rows), c = rows_on(clean_keys, rows), t = rows_on(term_keys, rows);

    py::object term_cols = terms.attr("columns");
    // The three parts that together explain the clean return; what they leave over is the
    // residual. They are looked up by name, as their order in the table is not relied on.
    const std::array<std::size_t, 3> day_parts = {column_position(term_cols, "spread_return"),
                                                  column_position(term_cols, "carry_return"),
                                                  column_position(term_cols, "interest_rate_return")};
    bind::F64Array holding = bind::float_values(returns[0]), clean = bind::float_values(returns[1]);
    bind::F64Strided term_values = bind::frame_values(terms);
    const core::TableView tv = bind::table_view(term_values);
    // Four derived columns come before the columns of the term table.
    const std::size_t k = 4 + tv.cols, n = rows.size();
    bind::F64Array values = bind::new_matrix(n, k);
    double* out = values.mutable_data();
    auto hv = bind::view(holding), cv = bind::view(clean);
    bind::without_gil([&] {
        for (std::size_t i = 0; i < n; ++i) {
            double* row = out + i * k;
            const double hr = h[i] < 0 ? kNaN : hv[static_cast<std::size_t>(h[i])];
            const double cr = c[i] < 0 ? kNaN : cv[static_cast<std::size_t>(c[i])];
            // Missing if the pair has no term row, so the residual is missing as well. With a row,
            // the sum starts at 0 and skips missing parts, and the unexplained return then goes to
            // the residual.
            double day_sum = kNaN;
            if (t[i] >= 0) {
                day_sum = 0.0;
                for (std::size_t p : day_parts) {
                    const double v = tv.at(static_cast<std::size_t>(t[i]), p);
                    if (!std::isnan(v)) day_sum += v;
                }
            }
            row[0] = hr;
            row[1] = cr;
            // For a holding return of 0.0012, a clean return of 0.0010 and parts of 0.0003, 0.0001
            // and 0.0005, the coupon return is 0.0002 and the residual is 0.0010 - 0.0009 =
            // 0.0001.
            row[2] = hr - cr;
            row[3] = cr - day_sum;
            for (std::size_t j = 0; j < tv.cols; ++j) row[4 + j] = at_row(tv, t[i], j);
        }
    });
    // These names must follow the order in which row[0] to row[3] are written above.
    py::list columns = text_list({"holding_return", "clean_return", "coupon_return", "residual_return"});
    for (py::handle col : term_cols) columns.append(col);
    py::object return_terms = bind::make_frame(values, space.index(rows), pd.attr("Index")(columns));
    // The base day is left in on purpose of the next step: the holding attribution carries each
    // day's durations into the following day.
    py::object krd = exposures[text_list(kKrdColumns)];
    return py::make_tuple(return_terms, classification, krd);
}

// ---------------------------------------------------------------- holding weights

py::tuple calc_sector_spread_return(py::object bond_weights, py::object classification_exposures,
                                    py::object spread_returns) {
    // Computes two tables by date and label: the summed weights, and the spread return weighted by
    // each bond's share within its label. The second needs the finished sums of the first.
    bind::require_series(bond_weights, "bond_weights");
    bind::require_frame(classification_exposures, "classification_exposures");
    bind::require_series(spread_returns, "spread_returns");
    PairSpace space({bond_weights.attr("index"), classification_exposures.attr("index"), spread_returns.attr("index")});
    std::vector<std::int64_t> wk = space.keys(bond_weights.attr("index"));
    std::vector<std::int64_t> ck = space.keys(classification_exposures.attr("index"));
    std::vector<std::int64_t> sk = space.keys(spread_returns.attr("index"));
    // Weight details on the rows of either side; spread products on those and the spreads' rows.
    std::vector<std::int64_t> detail_rows = union_keys({&ck, &wk});
    // Wider than detail_rows, so the spread table also has the dates on which only spreads are
    // known; its sums there are 0.
    std::vector<std::int64_t> all_rows = union_keys({&ck, &wk, &sk});
    std::vector<std::int64_t> detail_date, all_date;
    std::vector<std::int64_t> detail_dates = dates_of(space, detail_rows, detail_date);
    std::vector<std::int64_t> all_dates = dates_of(space, all_rows, all_date);
    std::vector<std::int64_t> c = rows_on(ck, detail_rows), w = rows_on(wk, detail_rows), s = rows_on(sk, detail_rows);
    std::vector<std::int64_t> detail_in_all = rows_on(detail_rows, all_rows);
    // Turns the relation round: for each detail row, the position of its date in the longer list
    // of dates. The two result tables can differ in their number of rows, so one position cannot
    // serve both.
    std::vector<std::int64_t> all_position(detail_rows.size());
    for (std::size_t i = 0; i < all_rows.size(); ++i)
        if (detail_in_all[i] >= 0) all_position[static_cast<std::size_t>(detail_in_all[i])] = all_date[i];

    bind::F64Strided cls = bind::frame_values(classification_exposures);
    const core::TableView cv = bind::table_view(cls);
    bind::F64Array weights = bind::float_values(bond_weights), spreads = bind::float_values(spread_returns);
    const std::size_t k = cv.cols;
    bind::F64Array sector_weights = bind::new_matrix(detail_dates.size(), k);
    bind::F64Array sector_spreads = bind::new_matrix(all_dates.size(), k);
    auto wv = bind::view(weights), sv = bind::view(spreads);
    auto sums = bind::view_mut(sector_weights), spread_sums = bind::view_mut(sector_spreads);
    bind::without_gil([&] {
        // Must be complete before the loop below, which divides by these totals.
        weighted_sums(cv, c, wv, w, detail_date, sums);
        std::fill(spread_sums.begin(), spread_sums.end(), 0.0);
        for (std::size_t r = 0; r < detail_rows.size(); ++r) {
            if (c[r] < 0 || w[r] < 0 || s[r] < 0) continue;
            const double weight = wv[static_cast<std::size_t>(w[r])];
            const double spread = sv[static_cast<std::size_t>(s[r])];
            // The totals use the dates of the detail rows, the output line below those of all
            // rows.
            const double* total = sums.data() + static_cast<std::size_t>(detail_date[r]) * k;
            double* out = spread_sums.data() + static_cast<std::size_t>(all_position[r]) * k;
            for (std::size_t j = 0; j < k; ++j) {
                // A label whose weights add up to exactly zero that day has no shares.
                if (total[j] == 0.0) continue;
                // Two bonds of one label with weights 0.2 and 0.3 have the total 0.5. With spreads
                // of 0.001 and 0.002 the label earns 0.4 x 0.001 + 0.6 x 0.002 = 0.0016.
                const double v = cv.at(static_cast<std::size_t>(c[r]), j) * weight / total[j] * spread;
                if (!std::isnan(v)) out[j] += v;
            }
        }
    });
    py::object columns = classification_exposures.attr("columns");
    return py::make_tuple(bind::make_frame(sector_weights, space.date_index(detail_dates), columns),
                          bind::make_frame(sector_spreads, space.date_index(all_dates), columns));
}

// Combines the per-bond terms with the holdings. Weights held at the end of one day earn on the
// next, so a shifted copy of the weights multiplies the returns, while the durations are summed
// with the unshifted weights and their result is shifted.
py::tuple daily_holding_factor_attribution(py::object daily_weights, py::object start_date, py::object end_date) {
    py::object pd = bind::pandas();
    bind::require_series(daily_weights, "daily_weights");
    py::object index = daily_weights.attr("index");
    py::list bond_lists(pd.attr("unique")(index.attr("get_level_values")("order_book_id")));
    py::tuple result = bind::unpack(global("daily_bond_factor_attribution_terms")(bond_lists, start_date, end_date), 3);
    py::object return_terms = result[0], classification = result[1], krd = result[2];
    bind::require_frame(return_terms, "return_terms");
    bind::require_frame(krd, "krd");

    // Each weight moves to the next date of the weights' own dates; the last date's to the
    // next bond trading day.
    py::object used = index.attr("remove_unused_levels")();
    // Unused labels were removed just before. A date without weights would otherwise count as the
    // next date and take over a weight it should not have.
    py::object level = used.attr("levels")[py::int_(1)];
    py::object dates = level.attr("sort_values")();
    const std::size_t n = py::len(dates);
    py::list moved;
    // Weights dated Monday, Tuesday and Thursday move to Tuesday, Thursday and, for the last, the
    // next bond trading day. The step follows the dates of the weights, not the calendar.
    for (std::size_t i = 1; i < n; ++i) moved.append(dates[py::int_(i)]);
    if (n) moved.append(timestamp(bond_client().attr("get_next_trading_date")(dates[py::int_(n - 1)])));
    // Maps each date to its successor. The level itself may be in another order, so it is
    // translated through this Series and not by position.
    py::object next_of = pd.attr("Series")(moved, "index"_a = dates, "dtype"_a = "datetime64[ns]");
    // The index is replaced on the copy, so the caller's Series and the duration calculation below
    // still see the original dates.
    py::object shift_weights = daily_weights.attr("copy")();
    shift_weights.attr("index") =
        used.attr("set_levels")(pd.attr("Index")(next_of.attr("reindex")(level)), "level"_a = "date");

    // Key-rate durations: exposures x unmoved weights summed per date, carried into the next date.
    PairSpace krd_space({krd.attr("index"), index});
    std::vector<std::int64_t> kk = krd_space.keys(krd.attr("index")), wk = krd_space.keys(index);
    std::vector<std::int64_t> krd_rows = union_keys({&kk, &wk}), krd_date;
    std::vector<std::int64_t> krd_dates = dates_of(krd_space, krd_rows, krd_date);
    std::vector<std::int64_t> kr = rows_on(kk, krd_rows), wr = rows_on(wk, krd_rows);
    bind::F64Strided krd_values = bind::frame_values(krd);
    bind::F64Array weights = bind::float_values(daily_weights);
    const core::TableView kv = bind::table_view(krd_values);
    // Sized by the dates and the columns of the exposures and set to zero by the vector itself.
    std::vector<double> krd_sums(krd_dates.size() * kv.cols);
    bind::without_gil([&] { weighted_sums(kv, kr, bind::view(weights), wr, krd_date, krd_sums); });
    // One row fewer than there are dates. The sum of each date is labelled with the following one,
    // and that of the last date has no successor and is left out.
    const std::size_t carried = krd_dates.empty() ? 0 : krd_dates.size() - 1;
    bind::F64Array krd_out = bind::new_matrix(carried, kv.cols);
    std::copy_n(krd_sums.begin(), carried * kv.cols, krd_out.mutable_data());
    // The labels start at the second date, while the values copied above start at the first. This
    // is the shift by one day.
    std::vector<std::int64_t> later(krd_dates.begin() + (carried ? 1 : 0), krd_dates.end());
    if (krd_dates.empty()) later.clear();
    py::object krd_duration = bind::make_frame(krd_out, krd_space.date_index(later), krd.attr("columns"));

    py::tuple sectors = bind::unpack(
        global("calc_sector_spread_return")(shift_weights, classification, return_terms[py::str("spread_return")]), 2);

    // Return attributions: every term x the moved weight of its row, missing products 0; a
    // bond-day's duration, convexity and key-rate returns only where its interest-rate return is.
    py::object moved_index = shift_weights.attr("index");
    // A new space, because the moved weights contain a date that the original weights may lack.
    PairSpace space({return_terms.attr("index"), moved_index});
    std::vector<std::int64_t> tk = space.keys(return_terms.attr("index")), mk = space.keys(moved_index);
    std::vector<std::int64_t> rows = union_keys({&tk, &mk});
    std::vector<std::int64_t> tr = rows_on(tk, rows), mr = rows_on(mk, rows);
    bind::F64Strided term_values = bind::frame_values(return_terms);
    const core::TableView tv = bind::table_view(term_values);
    bind::F64Array moved_weights = bind::float_values(shift_weights);
    bind::F64Array values = bind::new_matrix(rows.size(), tv.cols);
    double* out = values.mutable_data();
    auto mv = bind::view(moved_weights);
    // Tells where the columns of the interest-rate branch stand. Empty if the table does not have
    // them, and the masking is then skipped.
    const std::optional<core::bond_linking::RateSubtree> rate = multiperiod::rate_subtree(return_terms.attr("columns"));
    const std::span<double> products = bind::view_mut(values);
    bind::without_gil([&] {
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t j = 0; j < tv.cols; ++j) {
                // A row without a weight gives NaN, and the product becomes 0.0 two lines below.
                // The result therefore has no missing values and can be summed directly.
                const double w = mr[i] < 0 ? kNaN : mv[static_cast<std::size_t>(mr[i])];
                const double v = at_row(tv, tr[i], j) * w;
                out[i * tv.cols + j] = std::isnan(v) ? 0.0 : v;
            }
        // Has to follow the products, since it works on the finished matrix and sets entries
        // there.
        if (rate) core::bond_linking::mask_uncounted_rate_terms(products, tv.cols, *rate);
    });
    py::object return_attributions = bind::make_frame(values, space.index(rows), return_terms.attr("columns"));
    // The sector tables come from the moved weights too, so the first three results share their
    // meaning of a date.
    return py::make_tuple(return_attributions, sectors[0], sectors[1], krd_duration);
}

// ---------------------------------------------------------------- the daily attribution names

constexpr const char* kClassificationDoc =
    "0/1 frame on the valuation index, one column per sector-rating label (level-1 \"ch_concept\"\n"
    "sector, \"-\", the day's implied_credit_rate; \"其他\" without a sector, \"无评级\" without a\n"
    "rating), the labels in order of first appearance.";
constexpr const char* kHoldingDoc =
    "Holding-weighted daily terms of a bond weight series indexed by (order_book_id, date):\n"
    "(return_attributions, sector_weights, sector_spread_returns, krd_duration). Each weight earns\n"
    "on the next date of the weights' own dates (the last on the next bond trading day). A\n"
    "bond-day that was not repriced has 0.0 duration, convexity and key-rate returns here.";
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
constexpr const char* kOneDayDoc =
    "One day's repricing terms per bond: change, carry, spread, interest rate, duration, convexity,\n"
    "higher-order and key-rate returns, fractions of the previous dirty price. A bond without\n"
    "schedule or valuation curve is not repriced (NaN price-based terms).";
constexpr const char* kLoopDoc =
    "The one-day terms of every pair of consecutive trading dates, indexed by (order_book_id, date\n"
    "of the later day). NoData when no pair is computed; one warning when no bond is repriced.";
constexpr const char* kSectorDoc =
    "(sector_weights, sector_spread_returns) per date and sector-rating label from moved weights,\n"
    "classification exposures and per-bond spread returns.";

// Adds the functions of the daily attribution to the module, some of them timed. The names are the
// ones the functions above use when they call each other through global().
void define_daily_attribution(py::module_& m, py::object profile_fn) {
    const std::string name = m.attr("__name__").cast<std::string>();
    // The builder is defined after these functions: they name it as text.
    py::dict names;
    names["CashFlows"] = bind::annotation("Mapping[str, Tuple[Optional[Series], bool]]");
    // Stores the timed wrapper under the function's name, not the plain function. A call from a
    // sibling is therefore timed as well.
    auto timed = [&](const bind::FunctionSignature& signature, py::cpp_function impl) {
        m.attr(signature.name) = profile_fn(bind::make_function(name, signature, impl, names));
    };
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
    timed({"collect_data",
           "bond_list: List[str], start_date: DateLike, end_date: DateLike, chinabond_valuations: pd.DataFrame",
           kCollectDoc, nullptr,
           "Tuple[DataFrame, DataFrame, DataFrame, DataFrame, 'CashFlowBuilder', List[Timestamp], DataFrame, "
           "DataFrame]"},
          py::cpp_function(&collect_data));
    timed({"calc_daily_holding_returns", "chinabond_valuations: DataFrame", kHoldingReturnsDoc, nullptr,
           "Tuple[Series, Series, Series]"},
          py::cpp_function(&calc_daily_holding_returns));
    bind::def_function(m,
                       {"ytm_price", "cash_flow: pd.Series, ytm: float, coupon_frequency: float", kYtmPriceDoc,
                        nullptr, "float"},
                       py::cpp_function(&ytm_price));
    timed({"calc_one_day_attribution_terms",
           "bond_information: DataFrame, current_gov_curve: Series, current_valuations: DataFrame, "
           "current_gov_spot_curve: Series, previous_exposures: DataFrame, previous_valuations: DataFrame, "
           "previous_gov_curve: Series, previous_gov_spot_curve: Series, previous_cash_flows: CashFlows, "
           "principal_payment: Series, previous_curve_data: DataFrame",
           kOneDayDoc, nullptr, "DataFrame"},
          py::cpp_function(&calc_one_day_attribution_terms));
    timed({"calc_daily_attribution_terms",
           "basic_infos: DataFrame, chinabond_valuations: DataFrame, gov_curves: pd.DataFrame, "
           "gov_spot_curves: pd.DataFrame, exposures: DataFrame, cash_flow_builder: 'CashFlowBuilder', "
           "trading_dates: Dates, "
           "principal_payments: Series, curve_data: DataFrame",
           kLoopDoc, nullptr, "DataFrame"},
          py::cpp_function(&calc_daily_attribution_terms));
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

void bind_cash_flow_map(py::module_& m) {
    // Gives the C++ structure the interface of a read-only dictionary. The keys, values and items
    // views are Python's own and rely on the length, iteration and item access defined here.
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
                // The fallback is returned for an absent key only. A bond without a schedule is
                // present and gives its pair with None.
                return self.position.contains(key) ? self.value(self.find(key)) : fallback;
            },
            py::arg("key"), py::arg("default") = py::none())
        .def("__eq__",
             [](py::object self, py::object other) {
                 py::object mapping = py::module_::import("collections.abc").attr("Mapping");
                 // NotImplemented lets Python try the other operand's comparison before it decides
                 // that the two are unequal.
                 if (!py::isinstance(other, mapping)) return py::object(py::reinterpret_borrow<py::object>(Py_NotImplemented));
                 // Both sides become plain dictionaries, which makes the Series of each bond.
                 // Comparing is far more costly than reading single entries.
                 return py::object(py::dict(self).attr("__eq__")(py::dict(other)));
             })
        .def("__repr__", [](py::object self) { return "CashFlows(" + py::repr(py::dict(self)).cast<std::string>() + ")"; });
    // Registers the type as a virtual Mapping, so isinstance tests succeed although it does not
    // inherit from it.
    py::module_::import("collections.abc").attr("Mapping").attr("register")(m.attr("CashFlows"));
    // A result type, not a name of the module; kept alive (and registered) for the process.
    new py::object(m.attr("CashFlows"));
    // The class is no longer found under the module, but the reference made above keeps it alive,
    // and objects can still be returned from C++.
    py::delattr(m, "CashFlows");
}

}  // namespace

// The order matters in places: the mapping type is registered before a function can return it, and
// the timing decorator exists before the functions it wraps are made.
CORVANE_MODULE(attribution, m) {
    bind::install_error_translation();
    bind::set_this_module(m);
    m.doc() = kModuleDoc;

    // Imports, in load order; nothing here reads market data, the caches or the database.
    m.attr("calendar") = py::module_::import("calendar");
    // profile asks the module for this name at each call, so it must be bound under exactly this
    // spelling.
    m.attr("time") = py::module_::import("time");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("pd") = bind::pandas();
    m.attr("np") = bind::numpy();
    m.attr("interp1d") = py::module_::import("scipy.interpolate").attr("interp1d");
    m.attr("relativedelta") = py::module_::import("dateutil.relativedelta").attr("relativedelta");
    m.attr("linking_coef") = py::module_::import("corvane.analysis.linking").attr("linking_coef");
    // The warnings of this module go through the logger of this object, which is read again for
    // each message.
    m.attr("analysis_context") = py::module_::import("corvane.analysis.context").attr("analysis_context");
    m.attr("get_benchmark_daily_return") =
        py::module_::import("corvane.analysis.benchmark").attr("get_benchmark_daily_return");
    py::module_ exceptions = py::module_::import("corvane.exceptions");
    // Bound here so that the errors raised by name are the application's own exception classes,
    // which callers can catch.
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

    // The returned function object is used at once as decorator for the functions defined below.
    py::object profile_fn = bind::def_function(
        m, {"profile", "func: Callable[..., Any]", kProfileDoc, nullptr, "Callable[..., Any]"},
        py::cpp_function(&profile));
    multiperiod::define_entry(m);
    // Applies to this module only. It turns the core's division error into Python's
    // ZeroDivisionError; an exception of another type leaves the handler again and goes to the
    // next translator.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const core::pricing::DivisionByZero& e) {
            PyErr_SetString(PyExc_ZeroDivisionError, e.what());
        }
    });
    define_daily_attribution(m, profile_fn);
    multiperiod::define_index_cache(m);

    // CashFlowBuilder: a plain class; get_cash_flow_at is timed.
    const std::string name = m.attr("__name__").cast<std::string>();
    py::dict names;
    names["CashFlows"] = bind::annotation("Mapping[str, Tuple[Optional[Series], bool]]");
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    py::dict members;
    // One dictionary created with the class. memo_of reaches it through the type, so filling it
    // from one builder serves the others.
    members["cash_flow_cache"] = py::dict();
    members["__init__"] = bind::make_function(
        name,
        {"__init__",
         "self, bond_list: List[str], basic_infos: pd.DataFrame, chinabond_valuation: pd.DataFrame, trading_dates: Dates",
         kInitDoc, "CashFlowBuilder.__init__", "None"},
        py::cpp_function(&builder_init));
    members["_build_bond_information"] = bind::make_function(
        name,
        {"_build_bond_information",
         "self, date, basic_infos, coupon_rate_adjustment, prepayment_infos, option_infos, initial_cash_flows, "
         "chinabond_valuation, chinabond_valuation_long",
         kBuildDoc, "CashFlowBuilder._build_bond_information"},
        py::cpp_function(&build_bond_information));
    // As a static method it can be called on the object without receiving it, which matches the
    // single parameter bond_list.
    members["_get_expect_cash_flow"] = staticmethod(bind::make_function(
        name, {"_get_expect_cash_flow", "bond_list", kExpectDoc, "CashFlowBuilder._get_expect_cash_flow"},
        py::cpp_function(&get_expect_cash_flow)));
    members["_get_initial_cash_flow"] = staticmethod(bind::make_function(
        name, {"_get_initial_cash_flow", "bond_list", kInitialDoc, "CashFlowBuilder._get_initial_cash_flow"},
        py::cpp_function(&get_initial_cash_flow)));
    members["_get_cash_flow_at"] = bind::make_function(
        name, {"_get_cash_flow_at", "self, order_book_id, date, bond_info", kLookupOneDoc, "CashFlowBuilder._get_cash_flow_at"},
        py::cpp_function(&get_cash_flow_at_one));
    // Wrapped while the members are still being collected, so the class holds the timed version
    // from the start. The daily loop calls it by this name on whatever builder it is given.
    members["get_cash_flow_at"] = profile_fn(bind::make_function(
        name, {"get_cash_flow_at", "self, date: DateLike", kLookupDoc, "CashFlowBuilder.get_cash_flow_at", "CashFlows"},
        py::cpp_function(&get_cash_flow_at), names));
    // Created last, from the finished dictionary. collect_data looks the class up by this name
    // when it makes a builder.
    m.attr("CashFlowBuilder") = bind::make_class(name, "CashFlowBuilder", members, kBuilderDoc);

    bind::def_function(m,
                       {"collect_option_info", "bond_list: List[str]", kCollectOptionDoc, nullptr,
                        "Optional[DataFrame]"},
                       py::cpp_function(&collect_option_info));
    bind::def_function(m,
                       {"find_future_exec_date", "option_info: DataFrame, date: Optional[Timestamp] = None",
                        kFutureExecDoc, nullptr, "Series"},
                       py::cpp_function(&find_future_exec_date));
    bind::def_function(m,
                       {"get_coupon_rates",
                        "bond_info: pd.Series, coupon_dates: List[Timestamp], coupon_rate_adjustment: pd.DataFrame",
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
    bind::def_function(m,
                       {"calc_cash_flow",
                        "bond_info: pd.Series, bond_prepayment: Optional[DataFrame], "
                        "coupon_rate_adjustment: Optional[DataFrame]",
                        kCalcCashFlowDoc, nullptr, "Tuple[Optional[Series], bool]"},
                       py::cpp_function(&calc_cash_flow));
    bind::def_function(m,
                       {"get_classification_exposure", "china_valuations: DataFrame", kClassificationDoc, nullptr,
                        "DataFrame"},
                       py::cpp_function(&get_classification_exposure));
}
