// The per-day bond table: the basic terms, valuations and derived columns of one trading date.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- the per-day bond table

// Positions in `basic` of the bond ids of a record table's `order_book_id` index level (or of
// its index when it has only that one level); -1 for ids without basic information.
std::vector<std::int64_t> bond_positions(py::handle index, py::handle basic) {
    // With several levels the positions come from the `order_book_id` level, so one bond may
    // appear on many rows; either way the result has one entry per row of the record table.
    bind::I64Array pos = index.attr("nlevels"_name).cast<int>() > 1 ? bind::level_positions(index, py::str("order_book_id"), basic)
                                                     : bind::positions(basic, index);
    // Copied out of the numpy array so that `rows_on` can read the positions while the GIL is
    // released.
    return {pos.data(), pos.data() + pos.size()};
}

// Turns a valuation frame into columns addressed by row number, plus a map from each day to its
// row numbers. A None frame returns early with `given` unset and no rows, which `day_table` treats
// as no valuation on any day.
Valuation read_valuation(py::handle frame, py::handle basic, bool daily) {
    Valuation v;
    if (frame.is_none()) return v;
    bind::require_frame(frame, daily ? "chinabond_valuation" : "chinabond_valuation_long");
    v.given = true;
    py::object index = frame.attr("index"_name);
    v.bond = bond_positions(index, basic);
    // Dates are converted once per distinct label and looked up through the row's code. With codes
    // 0, 0, 1 the first label's day gets rows 0 and 1 and the second label's day gets row 2.
    auto [codes, labels] = bind::level_codes(index, py::str("date"));
    std::vector<Day> label_days =
        day_numbers(labels, bind::argument(daily ? "chinabond_valuation" : "chinabond_valuation_long"));
    for (py::ssize_t i = 0; i < codes.size(); ++i) {
        const std::int64_t c = codes.data()[i];
        // A negative code marks a missing date in a pandas index; it must be tested first, since
        // it cannot index `label_days`.
        if (c < 0 || label_days[static_cast<std::size_t>(c)] == kNoDay) continue;
        v.rows_of_day[label_days[static_cast<std::size_t>(c)]].push_back(i);
    }
    v.ttm = doubles(column(frame, "time_to_maturity"));
    v.ytm = doubles(column(frame, "ytm"));
    // Price and curve are read from the daily valuation alone; `day_frame` takes just the two
    // columns above from the long one.
    if (daily) {
        v.dirty = doubles(column(frame, "dirty_price_eod"));
        py::object names = column(frame, "curve_name");
        v.curve = names.attr("to_numpy"_name)("dtype"_a = "object");
        // Missing curve names are flagged here, while Python may be called, because `day_table`
        // tests them without the GIL.
        v.curve_missing = bool_values(names.attr("isna"_name)());
    }
    return v;
}

// Reduces the pandas inputs to vectors indexed by a bond's position in `basic_infos`, so one read
// can serve several dates and `day_table` needs no Python calls. Optional frames given as None
// still get vectors of full length, holding empty or zero entries.
DayInputs read_day_inputs(py::handle basic_infos, py::handle coupon_rate_adjustment, py::handle prepayment_infos,
                          py::handle option_infos, py::handle initial_cash_flows, py::handle chinabond_valuation,
                          py::handle chinabond_valuation_long) {
    bind::require_frame(basic_infos, "basic_infos");
    DayInputs in;
    in.basic = py::reinterpret_borrow<py::object>(basic_infos);
    py::object basic = basic_infos.attr("index"_name);
    // Position stands for the bond everywhere below, so an id must lead to exactly one row.
    if (!truth(basic.attr("is_unique"_name))) throw py::value_error("basic_infos: bond ids must be unique");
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
    in.kept_method = bool_values(column(basic_infos, "coupon_method").attr("isin"_name)(methods));

    in.reset_publish_days.assign(in.n, {});
    if (!coupon_rate_adjustment.is_none()) {
        bind::require_frame(coupon_rate_adjustment, "coupon_rate_adjustment");
        std::vector<std::int64_t> bond = bond_positions(coupon_rate_adjustment.attr("index"_name), basic);
        std::vector<Day> publish = day_numbers(column(coupon_rate_adjustment, "publish_date"));
        std::vector<double> rate = doubles(column(coupon_rate_adjustment, "coupon_rate"));
        // A record counts as a reset only when its bond is known and both its publish date and its
        // rate are present.
        for (std::size_t i = 0; i < bond.size(); ++i)
            if (bond[i] >= 0 && publish[i] != kNoDay && !std::isnan(rate[i]))
                in.reset_publish_days[static_cast<std::size_t>(bond[i])].push_back(publish[i]);
        // Sorted because `day_table` counts the resets published so far by binary search.
        for (auto& days : in.reset_publish_days) std::sort(days.begin(), days.end());
    }

    in.prepayment.assign(in.n, 0);
    if (!prepayment_infos.is_none()) {
        bind::require_frame(prepayment_infos, "prepayment_infos");
        std::vector<std::int64_t> bond = bond_positions(prepayment_infos.attr("index"_name), basic);
        std::vector<char> face = bool_values(column(prepayment_infos, "pay_type").attr("__eq__"_name)(kFaceValueRepayment));
        std::vector<double> ratio = doubles(column(prepayment_infos, "prepay_ratio"));
        std::vector<int> count(in.n, 0);
        std::vector<char> listed(in.n, 0);
        for (std::size_t i = 0; i < bond.size(); ++i) {
            if (bond[i] < 0 || !face[i]) continue;
            const auto b = static_cast<std::size_t>(bond[i]);
            listed[b] = 1;
            if (!std::isnan(ratio[i])) ++count[b];
        }
        // Flags a bond that has face-value repayment records but not exactly one with a ratio. One
        // record with ratio 0.5 gives 0; two such records, or a single one with a missing ratio,
        // give 1; a bond without such records stays 0.
        for (std::size_t b = 0; b < in.n; ++b) in.prepayment[b] = listed[b] && count[b] != 1;
    }

    in.has_options.assign(in.n, 0);
    in.exec_days.assign(in.n, {});
    if (!option_infos.is_none()) {
        bind::require_frame(option_infos, "option_infos");
        in.options_given = true;
        // Here the bond id is an ordinary column, so it is wrapped in an Index to be matched
        // against `basic`.
        py::object ids = bind::pandas().attr("Index"_name)(column(option_infos, "order_book_id"));
        bind::I64Array pos = bind::positions(basic, ids);
        std::vector<Day> exec = day_numbers(column(option_infos, "exec_date"));
        for (std::size_t i = 0; i < exec.size(); ++i) {
            const std::int64_t b = pos.data()[i];
            if (b < 0) continue;
            // Set before the date is tested: an option without an exercise date still marks the
            // bond as having options, though it adds nothing to `exec_days`.
            in.has_options[static_cast<std::size_t>(b)] = 1;
            if (exec[i] != kNoDay) in.exec_days[static_cast<std::size_t>(b)].push_back(exec[i]);
        }
        // `day_table` relies on this order, taking the front as the earliest date and searching
        // for the next one.
        for (auto& days : in.exec_days) std::sort(days.begin(), days.end());
    }

    in.has_initial.assign(in.n, 0);
    for (std::size_t b = 0; b < in.n; ++b) in.has_initial[b] = initial_cash_flows.contains(basic[py::int_(b)]);

    in.daily = read_valuation(chinabond_valuation, basic, true);
    in.long_ = read_valuation(chinabond_valuation_long, basic, false);
    return in;
}

// The row of each basic bond in a valuation on `day` (-1 where it has none).
std::vector<std::int64_t> rows_on(const Valuation& v, Day day, std::size_t n, bool drop_missing_ttm) {
    std::vector<std::int64_t> row(n, -1);
    auto it = v.rows_of_day.find(day);
    if (it == v.rows_of_day.end()) return row;
    for (std::int64_t r : it->second) {
        const std::int64_t b = v.bond[static_cast<std::size_t>(r)];
        if (b < 0) continue;
        // Skipped before the duplicate test below, so with `drop_missing_ttm` a row lacking its
        // time to maturity may stand beside a filled row for the same bond and day.
        if (drop_missing_ttm && std::isnan(v.ttm[static_cast<std::size_t>(r)])) continue;
        // A second row would make the choice depend on row order, so it is an error; pybind11
        // raises it in Python as a ValueError.
        if (row[static_cast<std::size_t>(b)] >= 0)
            throw std::invalid_argument("a valuation holds two rows for one bond and date");
        row[static_cast<std::size_t>(b)] = r;
    }
    return row;
}

// Tests for a multiple of 0.5, which binary floating point holds exactly: 2.5 leaves 0 and passes,
// 2.3 leaves about 0.3 and fails. A missing term counts as not whole.
bool is_whole_half_years(double maturity_year) {
    if (std::isnan(maturity_year)) return false;
    double r = std::fmod(maturity_year, 0.5);
    if (r != 0.0 && r < 0.0) r += 0.5;  // Python's modulo takes the divisor's sign
    return r == 0.0;
}

// First date of a sorted list on or after `day`, kNoDay when none.
Day first_on_or_after(const std::vector<Day>& sorted, Day day) {
    // `day` itself qualifies: for days 100 and 300, asking for 100 gives 100, 101 gives 300 and
    // 301 gives `kNoDay`.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), day);
    return it == sorted.end() ? kNoDay : *it;
}

// The per-day kernel: which bonds have a table row on `day` and their derived columns.
DayTable day_table(const DayInputs& in, Day day) {
    // Runs with the GIL released, so nothing in this function may touch a Python object, including
    // the curve names held in `in.daily`.
    DayTable t;
    t.valued = in.daily.rows_of_day.count(day) > 0;
    // Settled before the early return, so that `checked_day` can report a missing long valuation
    // even when the daily one is missing too.
    t.long_valued = in.long_.given && in.long_.rows_of_day.count(day) > 0;
    if (!t.valued) return t;
    // Daily rows keep a missing time to maturity here and are filtered in the loop; long rows
    // without one are dropped at once and read as -1.
    const std::vector<std::int64_t> daily = rows_on(in.daily, day, in.n, false);
    const std::vector<std::int64_t> long_rows =
        t.long_valued ? rows_on(in.long_, day, in.n, true) : std::vector<std::int64_t>(in.n, -1);

    for (std::size_t b = 0; b < in.n; ++b) {
        if (!in.kept_method[b]) continue;
        const double frequency = in.frequency[b];
        const Day maturity = in.maturity_date[b];
        // Both dates must be known; a missing initial maturity does not count as a change.
        const bool maturity_changed = in.initial_maturity_date[b] != kNoDay && maturity != kNoDay &&
                                      in.initial_maturity_date[b] != maturity;
        Day short_maturity = maturity;
        bool exec_changed = false, expired = false;
        // Compares the earliest exercise date with the next one, falling back on maturity when
        // none is left. For exercise days 100 and 300 on day 200, `initial` is 100 and `future` is
        // 300, so the exercise has moved on but nothing expires today. Once options are given, a
        // bond without a dated exercise also counts as `exec_changed`, which sets its `rebuild`
        // flag.
        if (in.options_given) {
            const auto& exec = in.exec_days[b];
            const Day initial = exec.empty() ? kNoDay : exec.front();
            Day future = first_on_or_after(exec, day);
            if (future == kNoDay) future = maturity;
            exec_changed = initial == kNoDay || initial != future;
            expired = (initial != kNoDay && future == kNoDay) || (future != kNoDay && future == day);
            // A bond without options keeps its maturity as schedule end, whatever the flags above
            // say.
            if (in.has_options[b]) short_maturity = future;
        }
        // Months between coupons: a frequency of 2 gives 6. A frequency of zero gives infinity;
        // such a bond can stay in the table but fails the test below, so its schedule end is not
        // recomputed.
        const double interval = 12.0 / frequency;
        const std::int64_t r = daily[b];
        const double ttm = r >= 0 ? in.daily.ttm[static_cast<std::size_t>(r)] : kNaN;
        // When the terms have shifted, the schedule end is derived from the valuation's time to
        // maturity instead of the recorded dates. If any input is missing, the date chosen above
        // stands.
        if ((maturity_changed || expired || exec_changed) && in.value_date[b] != kNoDay && !std::isnan(ttm) &&
            !std::isnan(frequency) && !std::isnan(interval) && frequency > 0.0)
            short_maturity = core::schedule::short_maturity_date(in.value_date[b], day, ttm);

        // Rows without a schedule end, terms or a complete valuation of the day leave the table.
        if (r < 0 || short_maturity == kNoDay || in.value_date[b] == kNoDay || std::isnan(frequency)) continue;
        const auto row = static_cast<std::size_t>(r);
        // The dirty price is not tested, so a kept row may carry NaN in `short_dirty_price`.
        if (in.daily.curve_missing[row] || std::isnan(in.daily.ytm[row]) || std::isnan(ttm)) continue;

        const auto& published = in.reset_publish_days[b];
        // Counts resets published up to and including `day`. For publish days 10 and 50, day 30
        // gives 1 and day 50 gives 2; only a count above 1 asks for a rebuild.
        const auto resets = std::upper_bound(published.begin(), published.end(), day) - published.begin();
        // The vectors of `t` are parallel: each kept bond appends one entry to each of them, in
        // `basic` order. A `continue` between these lines would shift the later columns against
        // the earlier ones.
        t.bond.push_back(static_cast<std::int64_t>(b));
        t.daily_row.push_back(r);
        // May be -1 for a bond without a long valuation; `gather` turns that into NaN.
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

// Picks one value per table row, in table order, with NaN for row -1. Other row numbers must lie
// within `values`.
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

// Calls into Python and so needs the GIL; `checked_day` uses it only after its native computation
// has returned.
void warn(const std::string& text) { global("analysis_context").attr("logger"_name).attr("warn"_name)(text); }

// The pandas table of one date: the basic-info columns of the kept bonds, the day's
// valuation, then the derived columns.
py::object day_frame(const DayInputs& in, const DayTable& t) {
    py::object pd = bind::pandas();
    // `take` selects by position and returns a new frame, so replacing the index below leaves the
    // shared `in.basic` unchanged.
    py::object basic_part = in.basic.attr("take"_name)(int_array(t.bond));
    py::object index = basic_part.attr("index"_name).attr("rename"_name)("order_book_id");
    basic_part.attr("index"_name) = index;

    py::dict derived;
    derived["short_ttm"] = gather(in.daily.ttm, t.daily_row);
    derived["short_ytm"] = gather(in.daily.ytm, t.daily_row);
    derived["short_dirty_price"] = gather(in.daily.dirty, t.daily_row);
    derived["curve_name"] = in.daily.curve.attr("take"_name)(int_array(t.daily_row));
    // Without a long valuation on the date these two columns are absent, not filled with NaN.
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
    derived["order_book_id"] = index.attr("to_numpy"_name)("dtype"_a = "object");
    // The arrays carry no labels and are matched to bonds by position alone. Giving both parts the
    // same index lets the concat below join them row for row.
    py::object derived_frame = pd.attr("DataFrame"_name)(derived, "index"_a = index);
    py::list parts;
    parts.append(basic_part);
    parts.append(derived_frame);
    return pd.attr("concat"_name)(parts, "axis"_a = 1);
}

// The native table of a date after its warnings (not `valued`: no daily valuation on the date).
DayTable checked_day(const DayInputs& in, py::handle date) {
    // The date is converted first because that step uses Python objects; the kernel then works on
    // the plain day number.
    const Day day = day_of(bind::timestamp(date));
    DayTable t = bind::without_gil([&] { return day_table(in, day); });
    if (in.long_.given && !t.long_valued)
        warn("no long valuation at date " + timestamp_text(date) + " with " + in.index_text);
    if (!t.valued) warn("no valuation at date " + timestamp_text(date) + " with " + in.index_text);
    return t;
}

// Warnings of a date, then its table (None without a daily valuation on the date).
py::object build_day(const DayInputs& in, py::handle date) {
    const DayTable t = checked_day(in, date);
    // None means that the date has no daily valuation. A valued date on which no bond qualifies
    // still returns a frame, with no rows.
    if (!t.valued) return py::none();
    return day_frame(in, t);
}

// ---------------------------------------------------------------- the builder's tables

py::object BondTables::frame(std::size_t i) const { return day_frame(in, tables[i]); }

// Gives each bond an empty slot and drops whatever was held before. It needs `in.n` to be set, and
// must run before `records_of_bond`, which indexes `records` unchecked.
void BondTables::size_entries() {
    initial.assign(in.n, nullptr);
    expected.assign(in.n, nullptr);
    records.assign(in.n, nullptr);
    last_schedules.assign(in.n, {});
}

// The check is for an exact dict because a subclass or another mapping may define its own `get`,
// which must then be honoured.
py::object entry_or_none(py::handle mapping, py::handle key) {
    return PyDict_CheckExact(mapping.ptr()) ? bind::stored_value(mapping, key) : mapping.attr("get"_name)(key);
}

// Reads the columns on first use and returns the same object afterwards. The pandas calls may let
// another thread run, so `terms` is tested again before it is set; a published object is not
// replaced here, which keeps earlier references valid.
const BondTables::BasicTerms& BondTables::basic_terms() {
    if (terms) return *terms;
    auto read = std::make_shared<BasicTerms>();
    read->zero_coupon = bool_values(column(in.basic, "coupon_method").attr("__eq__"_name)("zero_coupon"));
    read->par = doubles(column(in.basic, "par_value"));
    read->coupon_rate = doubles(column(in.basic, "coupon_rate"));
    if (!terms) terms = std::move(read);  // the first thread to finish reading publishes
    return *terms;
}

namespace {
// Whether dict `mapping` holds just the pairs of dict `built` (the same objects), in its order.
bool holds_just(py::handle mapping, py::handle built) {
    // Compares by identity, which runs no Python code, unlike `==`. The same pairs inserted in
    // another order fail, while a value modified in place still passes.
    if (!PyDict_CheckExact(mapping.ptr()) || PyDict_GET_SIZE(mapping.ptr()) != PyDict_GET_SIZE(built.ptr())) return false;
    PyObject *key, *value, *built_key, *built_value;
    // Each dict has its own cursor, since deleted entries can leave the same pair at different
    // internal positions.
    for (Py_ssize_t at = 0, built_at = 0; PyDict_Next(built.ptr(), &built_at, &built_key, &built_value);)
        if (!PyDict_Next(mapping.ptr(), &at, &key, &value) || key != built_key || value != built_value) return false;
    return true;
}
}  // namespace

bool BondTables::records_as_built() const {
    return holds_just(prepayment_source, prepayments_as_built) && holds_just(reset_source, resets_as_built);
}

// Keeps one parsed entry per bond, reused while the caller passes the very same `prepayment` and
// `reset` objects. `t` is not compared, so an entry keeps the terms it was first read with. The
// result refers to the slot in `records`; a caller that needs the entry beyond a later replacement
// must copy the pointer.
const std::shared_ptr<const RecordsRead>& BondTables::records_of_bond(std::size_t b, const Terms& t, py::handle prepayment,
                                                               py::handle reset) {
    const std::shared_ptr<const RecordsRead>& held = records[b];
    if (held && held->prepayment.is(prepayment) && held->reset.is(reset)) return held;
    // Read into a new entry (pandas may let other threads run meanwhile), then published: a
    // thread still using the entry it replaces holds its own reference to it.
    auto read = std::make_shared<RecordsRead>();
    // Holding the sources keeps them alive, so a new object cannot take the address of an old one
    // and pass the identity test.
    read->prepayment = py::reinterpret_borrow<py::object>(prepayment);
    read->reset = py::reinterpret_borrow<py::object>(reset);
    read->records = records_of(t, prepayment, reset);
    // The slot is looked at again because it may have been filled during the read; returning that
    // entry lets both threads share one object.
    std::shared_ptr<const RecordsRead>& now = records[b];
    if (now && now->prepayment.is(prepayment) && now->reset.is(reset)) return now;  // another thread was first
    now = std::move(read);
    return now;
}

// Reads all inputs afresh for a single date and keeps nothing between calls. `self` is accepted
// but not used.
py::object build_bond_information(py::object /*self*/, py::object date, py::object basic_infos,
                                  py::object coupon_rate_adjustment, py::object prepayment_infos,
                                  py::object option_infos, py::object initial_cash_flows,
                                  py::object chinabond_valuation, py::object chinabond_valuation_long) {
    const DayInputs in = read_day_inputs(basic_infos, coupon_rate_adjustment, prepayment_infos, option_infos,
                                         initial_cash_flows, chinabond_valuation, chinabond_valuation_long);
    return build_day(in, date);
}

}  // namespace attribution_module
