// corvane.analysis.bond_factor.attribution, the bond factor module: declarations shared by its
// parts. The module holds the bond cash flows (option terms, schedules rebuilt from bond terms,
// and `CashFlowBuilder`, which keeps one bond table per trading date and answers each bond's
// remaining schedule on a date), the daily attribution and the multi-period attribution.
//
// The date, schedule and cash-flow arithmetic runs in the core (dates, schedule, cashflows)
// over day numbers; pandas objects are read once at the edge and made only where the
// interface hands them out, on first access: the per-day tables (bond_information_dict is a
// dict whose tables are made when first read), the memo's computed pairs (the memo keeps them native) and the
// year schedules of the mapping get_cash_flow_at returns. The daily loop reads a day's
// schedules natively (day_schedules).
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <optional>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "corvane/bind/mapping.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/bind/progress.hpp"
#include "corvane/bind/records.hpp"
#include "corvane/core/bond_returns.hpp"
#include "corvane/core/bond_weighting.hpp"
#include "corvane/core/cashflows.hpp"
#include "corvane/core/curves.hpp"
#include "corvane/core/dates.hpp"
#include "corvane/core/interpolation.hpp"
#include "corvane/core/levels.hpp"
#include "corvane/core/pricing.hpp"
#include "corvane/core/repricing.hpp"
#include "corvane/core/day_repricing.hpp"
#include "corvane/core/pair_keys.hpp"
#include "corvane/core/schedule.hpp"
#include "corvane/bind/daycache.hpp"
#include "corvane/core/bond_linking.hpp"

namespace attribution_module {

using bind::float_series;
using bind::global;
using bind::kNaN;
using bind::truth;
using core::cashflows::Dated;
using core::cashflows::Terms;
using core::dates::Day;
using core::dates::kNoDay;
using core::LinearCurve;
namespace rp = core::repricing;

// The memo keeps the first this many (bond, date) schedules of the process.
constexpr std::size_t kMemoCapacity = 65536;
constexpr const char* kFaceValueRepayment = "面值还本";

// ---------------------------------------------------------------- daily attribution
//
// Data collection for a bond list and period, the sector-rating classification, the daily
// holding returns, the one-day repricing and its daily loop, the per-bond term table and
// the holding-weighted terms. The arithmetic runs in the core (pricing, curves, repricing,
// bond_returns); pandas is read once per table at the edge and built once per result.

constexpr const char* kTreasuryCurve = "中债国债收益率曲线";
constexpr std::array<const char*, 8> kKrdColumns = {"krd_3m", "krd_6m", "krd_1y", "krd_3y",
                                                    "krd_5y", "krd_7y", "krd_10y", "krd_30y"};
constexpr std::array<const char*, core::repricing::kColumns> kTermColumns = {
    "change_return", "carry_return", "spread_return", "interest_rate_return", "duration_return",
    "convexity_return", "higher_order_return", "krd_3m", "krd_6m", "krd_1y", "krd_3y", "krd_5y",
    "krd_7y", "krd_10y", "krd_30y"};

py::list text_list(std::initializer_list<const char*> items);

template <std::size_t N>
py::list text_list(const std::array<const char*, N>& items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

// readers.cpp
std::vector<char> bool_values(py::handle mask);
py::object column(py::handle frame, const char* name);
py::object day_index(const std::vector<Day>& days, py::handle name = py::none());
std::vector<Dated> dated_rows(py::handle frame, const char* value_column, const char* param);
py::object datetime_values(const std::vector<Day>& days);
std::vector<Day> day_numbers(py::handle values);
// The same, a time zone refused naming `what` (bind::argument("chinabond_valuation")).
std::vector<Day> day_numbers(py::handle values, const std::string& what);
Day day_of(py::handle value);
std::vector<double> doubles(py::handle values);
std::vector<char> flags(py::handle values);
double number(py::handle value);
std::string timestamp_text(py::handle date);

// daily_loop.cpp
std::vector<std::int64_t> level_on_axis(py::handle index, py::handle level, py::handle axis);

// A valuation frame indexed by (order_book_id, date), its rows grouped by day.
struct Valuation {
    bool given = false;
    std::vector<std::int64_t> bond;  // per row: position among the basic bonds, -1 if none
    std::unordered_map<Day, std::vector<std::int64_t>> rows_of_day;
    std::vector<double> ttm, ytm, dirty;
    std::vector<char> curve_missing;
    py::object curve;  // object array of curve names (daily valuation only)
};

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

// The derived columns of one date, for the rows kept (positions among the basic bonds).
struct DayTable {
    bool valued = false;       // the daily valuation has rows on the date
    bool long_valued = false;  // the to-maturity valuation has rows on the date
    std::vector<std::int64_t> bond, daily_row, long_row;
    std::vector<char> regular, with_option, rebuild, prepayment;
    std::vector<Day> short_maturity;
    std::vector<double> interval, total_payment_number;
};

struct BondRecords {
    std::vector<Dated> repayments;
    std::vector<Dated> resets;
    bool has_resets = false;
};

// A payment-date schedule as day numbers and amounts.
using DatedSchedule = core::cashflows::Schedule;

// Where a bond's schedule of a date comes from.
enum class Source : std::uint8_t { none, initial, expected, computed };

// A computed pair of the schedule memo kept in native form: the payment dates and amounts
// (regular) or no schedule (not regular), held in one object of the module's own small type
// (builder_types.cpp), its payments stored inline or, for a schedule equal to one computed
// before, read from that one's pair. The memo's Python readers get the pair that
// calc_cash_flow returns for it, made on first access and kept with it (each entry its own).
struct MemoView {
    std::span<const Day> dates;
    std::span<const double> amounts;
    bool regular = false;
};
bool is_memo_pair(py::handle value);
MemoView memo_pair_view(py::handle value);  // value must be a memo pair
py::object new_memo_pair(bool regular, std::span<const Day> dates, std::span<const double> amounts);
py::object share_memo_pair(py::handle pair);   // a new memo pair with the payments of `pair`
py::object memo_pair_value(py::handle value);  // the pandas pair of a memo pair

// A vendor schedule of one bond in native form, read from `source` (the mapping's entry for the
// bond, None when it has none; found: the entry is a schedule). Once read it is never changed:
// a look-up holds the one it serves until its kernels have run.
struct VendorSchedule {
    py::object source;
    bool found = false;
    DatedSchedule schedule;
    py::object name;
};

// A bond's repayment and reset records in native form and the mapping entries they were read
// from (None where the bond has none); never changed once read, held by the look-ups using them.
struct RecordsRead {
    py::object prepayment, reset;
    BondRecords records;
};

// The native bond tables of a builder: one table per trading date with a table, the inputs
// they were derived from (the basic information a copy of the caller's, taken at
// construction), and what the look-up reads (the vendor schedules and each bond's records, by
// position among the basic bonds). After construction the tables are only read.
//
// Threads may make a builder's first look-ups at once, and reading an entry into native form
// calls into pandas, which may let another thread run. So an entry is read into a new object
// and then published in one step, under the GIL; a look-up keeps a reference to each entry it
// serves, so that an entry replaced meanwhile (its mapping entry was replaced) stays alive
// until the look-up's kernels are done with it.
struct BondTables {
    DayInputs in;
    std::vector<DayTable> tables;
    std::vector<py::object> ids;     // the basic bonds' ids
    // The builder fields the native form was read from; the look-up takes the native path
    // only while the builder still holds these very objects.
    py::object initial_source, expected_source, prepayment_source, reset_source;
    // Each bond's repayment and reset entries as construction made them (None where it has
    // none): a schedule computed from other entries is the caller's edit and stays out of the
    // process-wide memo.
    std::vector<py::object> built_prepayment, built_reset;
    // Copies of the repayment and reset mappings as construction left them. A mapping still
    // holding just these pairs, in this order, gives every bond its built entries: one walk of
    // pointer comparisons per date, no look-up of each bond.
    py::object prepayments_as_built, resets_as_built;
    // The vendor schedules and records last read, by basic bond (null until first read).
    std::vector<std::shared_ptr<const VendorSchedule>> initial, expected;
    std::vector<std::shared_ptr<const RecordsRead>> records;
    // Terms the computed schedules read from the basic information, read on first need.
    struct BasicTerms {
        std::vector<char> zero_coupon;
        std::vector<double> par, coupon_rate;
    };
    std::shared_ptr<const BasicTerms> terms;
    // The schedule last computed for each bond (a memo pair), the terms and the records it came
    // from. A bond's terms seldom change from one date to the next, and equal terms with the
    // same records give the same schedule, which is then served from here rather than computed
    // again. A look-up holds a reference to the pair it serves.
    struct LastSchedule {
        Terms terms;
        std::shared_ptr<const RecordsRead> records;
        py::object pair;  // null until the bond's first computed schedule
    };
    std::vector<LastSchedule> last_schedules;

    void size_entries();  // one empty slot per basic bond for what the look-up reads
    py::object frame(std::size_t i) const;  // a new pandas table of entry i
    const BasicTerms& basic_terms();  // read once, then never replaced
    // The records of bond b from its current mapping entries, read again only when an entry
    // was replaced since the last read: the entry held now, to be used (or its reference taken)
    // before anything calls into Python again.
    const std::shared_ptr<const RecordsRead>& records_of_bond(std::size_t b, const Terms& t, py::handle prepayment,
                                                              py::handle reset);
    // Whether the repayment and reset mappings hold just the pairs construction left in them.
    bool records_as_built() const;
    // Whether a bond's current entries are the ones construction made; `b` is its position
    // among the basic bonds (-1: outside them, where it had none).
    bool entries_as_built(std::int64_t b, py::handle prepayment, py::handle reset) const {
        if (b < 0) return prepayment.is_none() && reset.is_none();
        const auto i = static_cast<std::size_t>(b);
        return prepayment.is(built_prepayment[i]) && reset.is(built_reset[i]);
    }
};

// The entry of `key` in a mapping (a borrowed value of a dict, or its get), None when absent.
py::object entry_or_none(py::handle mapping, py::handle key);

// The value a builder's `bond_information_dict` holds for a date whose table was never handed
// to Python: the native table it stands for. The mapping (a dict) puts the pandas table in its
// place on first access; the look-up reads a day still held this way natively.
struct PendingTable {
    std::shared_ptr<BondTables> tables;
    std::size_t day = 0;
    py::object frame() const { return tables->frame(day); }
};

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
    };
    py::list keys;
    std::vector<Entry> entries;
    core::cashflows::YearSchedules flows;  // each entry's year schedule (empty without one)
    std::vector<py::object> names;  // name of each year schedule (its source's name)
    std::vector<py::object> made;   // the pairs made so far (null until first access)

    std::span<const double> years_of(std::size_t i) const { return flows.years_of(i); }
    std::span<const double> amounts_of(std::size_t i) const { return flows.amounts_of(i); }

    // The entry number of `key`, none when absent, from id -> entry number, made when Python
    // first looks a key up (the daily loop walks `keys`).
    std::optional<std::size_t> find(py::handle key) const {
        if (!position) {
            position = py::dict();
            for (std::size_t i = 0; i < entries.size(); ++i) position[keys[i]] = py::int_(i);
        }
        py::object hit = entry_or_none(position, key);
        return hit.is_none() ? std::nullopt : std::optional(hit.cast<std::size_t>());
    }

    py::object value(std::size_t i) {
        if (made[i]) return made[i];
        const Entry& e = entries[i];
        py::object schedule = py::none();
        if (e.has_schedule) {
            const std::span<const double> years = years_of(i), amounts = amounts_of(i);
            bind::F64Array values = bind::new_vector(amounts.size()), tenors = bind::new_vector(years.size());
            std::copy(amounts.begin(), amounts.end(), values.mutable_data());
            std::copy(years.begin(), years.end(), tenors.mutable_data());
            schedule = float_series(values, bind::pandas().attr("Index"_name)(tenors), names[i]);
        }
        // Making the Series may let another thread read this entry too: the first pair made stays.
        if (!made[i]) made[i] = py::make_tuple(schedule, e.regular);
        return made[i];
    }

private:
    mutable py::dict position{py::reinterpret_steal<py::dict>(py::handle())};
};

// A bond's remaining schedule, the columns a day's rows point into and one day's run: the
// core's (day_repricing).
using ScheduleView = rp::Schedule;
using rp::DayColumns;
using rp::DayRun;

// Valuation, exposure and principal columns of the tables a day's rows point into.
struct RepricingColumns {
    bind::F64Array ttm, clean, ytm, dirty, accrued, convexity, principal, frequency;
    std::array<bind::F64Array, rp::kKeyRates> krd;
    std::vector<std::int64_t> curve;
    DayColumns view() const {
        DayColumns c;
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

// Tables indexed by (bond, date) joined on codes: each row's pair becomes one integer key
// over shared, sorted bond and date axes, so that aligning, summing by date and building the
// result index never hash the pairs as tuples. A union of rows comes out sorted by bond then
// date, as pandas sorts the union of two different (bond, date) indexes.
struct PairSpace {
    py::object bonds, dates;
    std::int64_t n_dates = 0;

    explicit PairSpace(std::initializer_list<py::object> indexes) {
        for (const py::object& index : indexes) {
            py::object b = index.attr("levels"_name)[py::int_(0)];
            py::object d = index.attr("levels"_name)[py::int_(index.attr("names"_name).attr("index"_name)("date"))];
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
        bind::without_gil([&] { core::pair_keys::keys_of(bond, date, n_dates, out); });
        return out;
    }

    std::int64_t date_of(std::int64_t key) const { return key % n_dates; }
    std::int64_t n_keys() const { return static_cast<std::int64_t>(py::len(bonds)) * n_dates; }

    // The (order_book_id, date) index of `keys`, its levels holding the labels it uses.
    py::object index(const std::vector<std::int64_t>& keys) const {
        bind::I64Array bond_codes(static_cast<py::ssize_t>(keys.size())), date_codes(static_cast<py::ssize_t>(keys.size()));
        auto b = bind::view_mut(bond_codes), d = bind::view_mut(date_codes);
        const std::size_t n_bonds = py::len(bonds);
        std::vector<std::int64_t> used_bonds, used_dates;
        bind::without_gil([&] {
            core::pair_keys::split(keys, n_dates, b, d);
            used_bonds = core::compact_codes(b, n_bonds);
            used_dates = core::compact_codes(d, static_cast<std::size_t>(n_dates));
        });
        return bind::make_multiindex(py::list(py::make_tuple(bonds.attr("take"_name)(bind::int_array(used_bonds)),
                                                             dates.attr("take"_name)(bind::int_array(used_dates)))),
                                     py::list(py::make_tuple(bond_codes, date_codes)), text_list({"order_book_id", "date"}));
    }

    // The dates of `date_codes` (ascending codes) as an index named "date".
    py::object dates_at(const std::vector<std::int64_t>& date_codes) const {
        bind::I64Array take(static_cast<py::ssize_t>(date_codes.size()));
        std::copy(date_codes.begin(), date_codes.end(), take.mutable_data());
        return dates.attr("take"_name)(take).attr("rename"_name)("date");
    }
};

// bond_terms.cpp
py::tuple daily_bond_factor_attribution_terms(py::object bond_list, py::object start_date, py::object end_date);

// builder.cpp
void builder_init(py::object self, py::object bond_list, py::object basic_infos, py::object chinabond_valuation,
                  py::object trading_dates);
py::object get_expect_cash_flow(py::object bond_list);
py::object get_initial_cash_flow(py::object bond_list);
// The native tables a builder of this module was constructed with (null for any other object).
std::shared_ptr<BondTables> built_tables(py::handle builder);

// builder_types.cpp
void bind_builder_types(py::module_& m);
py::object make_memo_type(py::module_& m);
py::object new_table_dict();
bool is_table_dict(py::handle mapping);
bool is_native_memo(py::handle memo);

// classification.cpp
py::object get_classification_exposure(py::object china_valuations);

// collection.cpp
py::tuple collect_data(py::object bond_list, py::object start_date, py::object end_date, py::object chinabond_valuations);

// daily_loop.cpp
py::object calc_daily_attribution_terms(py::object basic_infos, py::object chinabond_valuations, py::object gov_curves,
                                        py::object gov_spot_curves, py::object exposures, py::object cash_flow_builder,
                                        py::object trading_dates, py::object principal_payments,
                                        py::object curve_data);
std::string no_trading_days_message(py::handle basic_infos, py::handle trading_dates);

// day_table.cpp
py::object build_bond_information(py::object /*self*/, py::object date, py::object basic_infos,
                                  py::object coupon_rate_adjustment, py::object prepayment_infos,
                                  py::object option_infos, py::object initial_cash_flows,
                                  py::object chinabond_valuation, py::object chinabond_valuation_long);
py::object build_day(const DayInputs& in, py::handle date);
DayTable checked_day(const DayInputs& in, py::handle date);
py::object day_frame(const DayInputs& in, const DayTable& t);
DayInputs read_day_inputs(py::handle basic_infos, py::handle coupon_rate_adjustment, py::handle prepayment_infos,
                          py::handle option_infos, py::handle initial_cash_flows, py::handle chinabond_valuation,
                          py::handle chinabond_valuation_long);
std::vector<std::int64_t> rows_on(const Valuation& v, Day day, std::size_t n, bool drop_missing_ttm);

// holding_returns.cpp
py::tuple calc_daily_holding_returns(py::object chinabond_valuations);

// holding_terms.cpp
py::tuple calc_sector_spread_return(py::object bond_weights, py::object classification_exposures,
                                    py::object spread_returns);
py::tuple daily_holding_factor_attribution(py::object daily_weights, py::object start_date, py::object end_date);

// option_terms.cpp
py::object collect_option_info(py::object bond_list);
py::object find_future_exec_date(py::object option_info, py::object date);

// pair_joins.cpp
std::vector<std::int64_t> dates_of(const PairSpace& space, const std::vector<std::int64_t>& keys,
                                   std::vector<std::int64_t>& position);
std::vector<std::int64_t> rows_on(const PairSpace& space, const std::vector<std::int64_t>& table_keys,
                                  const std::vector<std::int64_t>& on);
std::vector<std::int64_t> union_keys(const PairSpace& space, std::initializer_list<const std::vector<std::int64_t>*> lists);

// profile.cpp
py::object profile(py::object func);
// The root logger, and whether it writes debug records (the timing records are written then).
py::object root_logger();
bool debug_records_on();

// repricing.cpp
py::object calc_one_day_attribution_terms(py::object bond_information, py::object current_gov_curve,
                                          py::object current_valuations, py::object current_gov_spot_curve,
                                          py::object previous_exposures, py::object previous_valuations,
                                          py::object previous_gov_curve, py::object previous_gov_spot_curve,
                                          py::object previous_cash_flows, py::object principal_payment,
                                          py::object previous_curve_data);
py::dict code_dict(py::handle axis);
std::int64_t code_in(const py::dict& code_of, py::handle key);
std::vector<std::int64_t> codes_vector(const bind::I64Array& a);
bool enough_nodes(std::size_t n);
// The bond codes of the keys of the last mapping read, kept with its key list (which keeps
// the key objects alive) so that a day whose keys are the same objects in the same order as
// the day before (the builder's usual answer) needs no dictionary look-up.
struct KeyCodes {
    py::object keys;
    std::vector<PyObject*> objects;
    std::vector<std::int64_t> codes;
};
void read_cash_flows(py::handle cash_flows, const py::dict& code_of, std::vector<ScheduleView>& out,
                     std::deque<std::vector<double>>& store, KeyCodes* last = nullptr);
void read_exposure_columns(RepricingColumns& t, py::handle exposures);
void read_valuation_columns(RepricingColumns& t, py::handle valuations);
// The key tenors' positions among a spot curve's tenors (-1: missing), and the KeyError
// pandas raises for the first missing one (a no-op when none is).
struct KeyTenors {
    py::object keys;  // the key tenors as an index, where pandas matched them
    std::array<std::int64_t, rp::kKeyRates> position{};
    explicit KeyTenors(py::handle tenors);
    void require() const;
};
py::object term_columns();
void warn_missing_curves(const DayRun& d, py::handle curve_names, const std::string& date_text);
double ytm_price(py::object cash_flow, py::object ytm, py::object coupon_frequency);

// schedule_lookup.cpp
py::object day_schedules(py::handle builder, py::handle date);
py::object get_cash_flow_at(py::object self, py::object date);
void set_lookup_method(py::object method);
py::tuple get_cash_flow_at_one(py::object self, py::object order_book_id, py::object date, py::object bond_info);

// schedules.cpp
py::tuple calc_cash_flow(py::object bond_info, py::object bond_prepayment, py::object coupon_rate_adjustment);
py::object cash_flow_tenor_adjustment(py::object cash_flow, py::object date);
bool compute_schedule(const Terms& t, const BondRecords& r, std::vector<Day>& dates, std::vector<double>& amounts);
py::object get_chinabond_short_maturity_date(py::object bond_information, py::object date);
py::object get_coupon_rates(py::object bond_info, py::object coupon_dates, py::object coupon_rate_adjustment);
py::object payment_series(const std::vector<Day>& dates, const std::vector<double>& amounts);
DatedSchedule read_schedule(py::handle cash_flow);
BondRecords records_of(const Terms& t, py::handle bond_prepayment, py::handle coupon_rate_adjustment);

// valuations.cpp
py::list basic_fields();
py::object bond_client();
std::string first_three(py::handle items);
py::object get_china_bond_valuation(py::object bond_list, py::object start_date, py::object end_date);
py::object previous_bond_day(py::handle start);
void require_trading_days(py::handle ids, py::handle trading_dates, py::handle from, py::handle to);
std::string span_message(const char* prefix, py::handle ids, py::handle from, py::handle to);

// ---------------------------------------------------------------- multi-period attribution
//
// The entry `multiperiod_bond_factor_attribution` with leverage, linking, the factor tree, the
// spread trees, the key-rate and per-bond tables, and the bond index terms with their day cache
// in the document store.
//
// Linking runs in the core (bond_linking) over (bond, date) positions: each term row times
// its date's coefficient, summed per bond for the portfolio and per date, then over dates,
// for the benchmark. The day documents are written from the frames' arrays and read back
// into arrays, one record at a time, without a frame of dicts in between.
namespace multiperiod {

using bind::global;
using bind::truth;
namespace linking = core::bond_linking;

constexpr const char* kOtherLabel = "其他-AAA";
constexpr const char* kTotalLabel = "汇总";
constexpr const char* kKeyRateColumns[] = {"krd_3m", "krd_6m", "krd_1y", "krd_3y",
                                           "krd_5y", "krd_7y", "krd_10y", "krd_30y"};

// index_cache.cpp
py::object calc_bond_index_attributions(py::object benchmark, py::object start_date, py::object end_date);
py::object find_cache_missed_period(py::object collection, py::object benchmark, py::object start_date,
                                    py::object end_date);
py::object get_bond_index_attributions(py::object benchmark, py::object start_date, py::object end_date);

// index_documents.cpp
py::dict range_filter(py::handle benchmark, py::handle start, py::handle end);
py::object read_index_days(py::handle collection, py::handle benchmark, py::handle start_date, py::handle end_date,
                           bool none_if_empty);
py::object get_index_attributions_from_cache(py::object collection, py::object benchmark, py::object start_date,
                                             py::object end_date);
py::object save_bond_index_attributions(py::object collection, py::object benchmark, py::object return_terms,
                                        py::object sector_weights, py::object sector_spread_returns);

// multiperiod.cpp
double value_or_zero(py::handle attributions, const char* label);
std::optional<linking::RateSubtree> rate_subtree(py::handle columns);
py::object row_dates(py::handle frame);
py::object compute(py::object daily_weights, py::object daily_returns, py::object benchmark, py::object leverage_ratio);
py::object entry(py::object daily_weights, py::object daily_returns, py::object benchmark, py::object leverage_ratio);
std::string text(py::handle value);
void report(const char* step);

// multiperiod_tables.cpp
py::list bond_records(py::handle daily_weights, py::handle bond_attributions);
py::list factor_tree(py::handle p_attr, py::handle b_attr, py::handle allocation, py::handle selection);
py::dict key_rate_table(py::handle krd_duration, py::handle p_attr);
py::dict spread_trees(py::handle weights, py::handle allocation, py::handle selection);

}  // namespace multiperiod
}  // namespace attribution_module
