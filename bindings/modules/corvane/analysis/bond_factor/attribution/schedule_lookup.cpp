// get_cash_flow_at: each bond of a date's table with its remaining schedule; the memo of
// computed schedules; the native answer the daily loop reads.
#include <pybind11/gil_safe_call_once.h>

#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- the memo

namespace {
py::object* timed_lookup = nullptr;   // CashFlowBuilder.get_cash_flow_at as the module defines it
}  // namespace

void set_lookup_method(py::object method) { timed_lookup = new py::object(std::move(method)); }

namespace {

// A memo key (order_book_id, date), made once per bond: the look-up and the store of a
// computed pair use the same tuple and, in a dict memo, the same hash.
struct MemoKey {
    py::object key;
    Py_hash_t hash = -1;
    bool plain = false;   // the date has no time zone
};

// Whether a date's timestamp has no time zone (its memo keys then hold no user object).
bool plain_date(py::handle ts) { return py::getattr(ts, "tzinfo"_name, py::none()).is_none(); }

// The hash CPython gives a pair from the hashes of its two items (its tuple hash since 3.8).
Py_hash_t pair_hash(Py_hash_t first, Py_hash_t second) {
    constexpr std::uint64_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                            kPrime5 = 2870177450012600261ULL;
    std::uint64_t acc = kPrime5;
    for (const Py_hash_t item : {first, second}) {
        acc += static_cast<std::uint64_t>(item) * kPrime2;
        acc = (acc << 31) | (acc >> 33);
        acc *= kPrime1;
    }
    acc += 2 ^ (kPrime5 ^ 3527539ULL);
    return acc == static_cast<std::uint64_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(acc);
}

// Whether pair_hash gives this interpreter's hash of a pair (asked once): then a day's keys
// hash the date once rather than once per bond.
bool pair_hash_holds() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<bool> storage;
    return storage
        .call_once_and_store_result([] {
            if (sizeof(Py_hash_t) != sizeof(std::uint64_t)) return false;
            const py::tuple samples[] = {py::make_tuple("240001.IB", 0.5), py::make_tuple(-1, 7),
                                         py::make_tuple(py::str(""), py::none())};
            for (const py::tuple& sample : samples) {
                if (py::hash(sample) != pair_hash(py::hash(sample[0]), py::hash(sample[1]))) return false;
            }
            return true;
        })
        .get_stored();
}

// The hash of a day's date in its memo keys, or -1 where each key is hashed whole.
Py_hash_t date_hash(py::handle ts) { return pair_hash_holds() ? py::hash(ts) : -1; }

MemoKey memo_key(py::handle id, py::handle ts, bool plain, Py_hash_t ts_hash) {
    PyObject* key = PyTuple_New(2);
    if (key == nullptr) throw py::error_already_set();
    Py_INCREF(id.ptr());
    PyTuple_SET_ITEM(key, 0, id.ptr());
    Py_INCREF(ts.ptr());
    PyTuple_SET_ITEM(key, 1, ts.ptr());
    MemoKey k{py::reinterpret_steal<py::object>(key), -1, plain};
    if (ts_hash != -1) k.hash = pair_hash(py::hash(id), ts_hash);
    return k;
}

Py_hash_t hash_of(MemoKey& k) {
    if (k.hash == -1) {
        k.hash = PyObject_Hash(k.key.ptr());
        if (k.hash == -1) throw py::error_already_set();
    }
    return k.hash;
}

// The dict's value under `k` (borrowed), null when absent.
PyObject* dict_value(py::handle memo, MemoKey& k) {
    PyObject* hit = _PyDict_GetItem_KnownHash(memo.ptr(), k.key.ptr(), hash_of(k));
    if (hit == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return hit;
}

// The stored value under `k` as it is kept (a memo pair or a pair), None when absent.
py::object memo_value(py::handle memo, MemoKey& k) {
    if (!PyDict_Check(memo.ptr())) return memo.attr("get"_name)(k.key);
    PyObject* hit = dict_value(memo, k);
    return hit == nullptr ? py::none() : py::reinterpret_borrow<py::object>(hit);
}

std::size_t memo_size(py::handle memo) { return PyDict_Check(memo.ptr()) ? PyDict_Size(memo.ptr()) : py::len(memo); }

py::object memo_of(py::handle self) { return py::type::of(self).attr("cash_flow_cache"_name); }

// What a bond of the date's table needs before the kernel runs.
struct Request {
    Source source = Source::none;
    bool regular = false;
    bool compute = false;  // rebuilt regular bond without a memo entry: its schedule is
    std::size_t build = 0; // builds[build], or where `reused`, the bond's last one (`holder`)
    bool reused = false;
    std::size_t bond = 0;  // (native tables) the basic bond, whose last schedule a build replaces
    MemoKey key;           // the memo key the computed schedule is stored under
    DatedSchedule own;     // a schedule read from pandas or computed
    std::span<const Day> dates;          // the schedule served
    std::span<const double> amounts;
    py::object holder;     // keeps the served schedule's owner alive (a memo pair)
    py::object name;       // the served schedule's name
    // (native tables) the records the build reads and the vendor schedule served, held until
    // the kernels are done with them
    std::shared_ptr<const RecordsRead> records;
    std::shared_ptr<const VendorSchedule> vendor;
    // Whether the computed schedule may enter the memo: not where the bond's records are not
    // those the builder was constructed with (the caller replaced them).
    bool memoise = true;

    void serve(const DatedSchedule& s) {
        dates = s.dates;
        amounts = s.amounts;
    }
};

// A Series payment-date schedule (vendor or memoised) as day numbers and amounts.
void take_schedule(Request& r, Source source, py::handle series) {
    r.source = source;
    r.own = read_schedule(series);
    r.serve(r.own);
    r.name = series.attr("name"_name);
}

// A memo entry served to a bond; false when the memo has none for the key. A pair whose flag
// is false serves the vendor's expected schedule (take_expected).
template <class Expected>
bool serve_memo(Request& r, py::handle hit, Expected take_expected) {
    if (hit.is_none()) return false;
    if (is_memo_pair(hit)) {
        const MemoView p = memo_pair_view(hit);
        r.regular = p.regular;
        if (!r.regular) {
            take_expected(r);
        } else {
            r.source = Source::computed;
            r.holder = py::reinterpret_borrow<py::object>(hit);
            r.dates = p.dates;
            r.amounts = p.amounts;
        }
        return true;
    }
    py::tuple pair = bind::unpack(hit, 2);
    r.regular = truth(pair[1]);
    if (!r.regular) {
        take_expected(r);  // no regular schedule from the terms
    } else if (!pair[0].is_none()) {
        take_schedule(r, Source::computed, pair[0]);
    }
    return true;
}

// A computed schedule (served by `r`) into the memo while it has room and lacks the key; the
// native memo keeps it as a memo pair: `pair` where the schedule was just given one, one
// reading the payments of the pair a reused schedule is served from, else a new one.
void memo_store(py::handle memo, MemoKey& k, const Request& r, py::handle pair = {}) {
    if (memo_size(memo) >= kMemoCapacity) return;
    if (!is_native_memo(memo)) {
        if (memo.contains(k.key)) return;
        py::object schedule = py::none();
        if (r.regular) {
            const std::vector<Day> dates(r.dates.begin(), r.dates.end());
            const std::vector<double> amounts(r.amounts.begin(), r.amounts.end());
            schedule = payment_series(dates, amounts);
        }
        memo[k.key] = py::make_tuple(schedule, r.regular);
        return;
    }
    // Another thread may have stored the key while this one built its schedule: the first
    // stored pair stays.
    if (dict_value(memo, k) != nullptr) return;
    py::object value = pair     ? py::reinterpret_borrow<py::object>(pair)
                       : r.reused ? share_memo_pair(r.holder)
                                  : new_memo_pair(r.regular, r.dates, r.amounts);
    // A key of a text id and a date without a time zone can be in no reference cycle: the
    // collector need not visit the tens of thousands the memo keeps (a full collection
    // would walk each of them again).
    if (k.plain && PyUnicode_CheckExact(PyTuple_GET_ITEM(k.key.ptr(), 0)) && PyObject_GC_IsTracked(k.key.ptr()))
        PyObject_GC_UnTrack(k.key.ptr());
#if PY_VERSION_HEX >= 0x030D0000
    // Python 3.13 keeps the store with a known hash to itself: the dict hashes the key again
    // (the same hash, as hash_of gives it), once per schedule stored.
    if (PyDict_SetItem(memo.ptr(), k.key.ptr(), value.ptr()) != 0) throw py::error_already_set();
#else
    if (_PyDict_SetItem_KnownHash(memo.ptr(), k.key.ptr(), value.ptr(), hash_of(k)) != 0) throw py::error_already_set();
#endif
}

// The bond table columns the look-up reads, one array per column, read only when needed.
struct TableColumns {
    py::object table;
    std::string name;  // the table in messages: bond_information_dict[<date>]
    std::vector<char> rebuild, regular;
    bool terms_read = false;
    std::vector<char> zero_coupon, prepayment;
    std::vector<Day> value_date, short_maturity;
    std::vector<double> par, coupon_rate, frequency, interval, total_payment_number;

    // A numeric or truth column as float64; a column that does not convert raises a
    // ValueError naming the column and the table.
    std::vector<double> numbers(const char* field) const {
        py::object values = column(table, field);
        try {
            return doubles(values);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            bind::raise_error(PyExc_ValueError, std::string("Column '") + field + "' of " + name +
                                                    " does not read as numbers: " + py::str(e.value()).cast<std::string>());
        }
    }
    std::vector<char> truths(const char* field) const {
        const std::vector<double> v = numbers(field);
        std::vector<char> out(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] != 0.0;  // NaN counts as true
        return out;
    }

    void read_terms() {
        if (terms_read) return;
        zero_coupon = bool_values(column(table, "coupon_method").attr("__eq__"_name)("zero_coupon"));
        value_date = day_numbers(column(table, "value_date"));
        short_maturity = day_numbers(column(table, "short_maturity_date"));
        par = numbers("par_value");
        coupon_rate = numbers("coupon_rate");
        frequency = numbers("coupon_frequency");
        interval = numbers("coupon_interval");
        total_payment_number = numbers("total_payment_number");
        prepayment = truths("prepayment");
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

// The positions of `ids` among the basic bonds of `t`.
bind::I64Array basic_positions(const BondTables& t, py::handle ids) {
    return bind::positions(t.in.basic.attr("index"_name), ids);
}

// The memoised or computed pair of a rebuilt regular bond, as pandas objects; with `memoise`
// false (the bond's records were replaced), computed and not kept.
py::tuple memo_pair(py::handle memo, py::handle key, py::handle bond_info, py::handle prepayment,
                    py::handle resets, bool memoise) {
    if (memoise) {
        py::object hit = memo.attr("get"_name)(key);
        if (!hit.is_none()) return py::reinterpret_borrow<py::tuple>(hit);
    }
    py::tuple pair = calc_cash_flow(py::reinterpret_borrow<py::object>(bond_info),
                                    py::reinterpret_borrow<py::object>(prepayment),
                                    py::reinterpret_borrow<py::object>(resets));
    // Computing may have let another thread store the key: the first pair stored stays.
    if (memoise && py::len(memo) < kMemoCapacity && memo.attr("get"_name)(key).is_none()) memo[key] = pair;
    return pair;
}

// The date's answer once every request knows its schedule: the schedules computed without
// the GIL (one after the other in one pair of arrays), stored in the memo in table order (or
// replaced by the vendor's expected schedule where the terms give no regular one), then all of
// them in years from the date. With `tables` (a native table's look-up) each computed schedule
// becomes its bond's last one.
template <class Expected>
std::unique_ptr<CashFlowMap> finish(std::vector<Request>& requests, std::vector<core::cashflows::ScheduleBuild>& builds,
                                    const std::vector<py::object>& keys, py::handle memo, Day day,
                                    Expected take_expected, BondTables* tables = nullptr) {
    DatedSchedule built;
    if (!builds.empty()) bind::without_gil([&] { core::cashflows::build_schedules(builds, built); });
    const std::size_t n = requests.size();
    for (std::size_t i = 0; i < n; ++i) {
        Request& r = requests[i];
        if (!r.compute) continue;
        py::object pair;
        if (r.reused) {
            const MemoView last = memo_pair_view(r.holder);
            r.regular = last.regular;
            r.dates = last.dates;
            r.amounts = last.amounts;
        } else {
            const core::cashflows::ScheduleBuild& b = builds[r.build];
            r.regular = b.regular;
            r.dates = {built.dates.data() + b.offset, b.size};
            r.amounts = {built.amounts.data() + b.offset, b.size};
            if (tables != nullptr) {
                pair = new_memo_pair(r.regular, r.dates, r.amounts);
                tables->last_schedules[r.bond] = {b.terms, r.records, pair};
            }
        }
        if (r.memoise) memo_store(memo, r.key, r, pair);
        if (r.regular) {
            r.source = Source::computed;
        } else {
            take_expected(r, i);
        }
    }

    // Without the GIL: every schedule in years from the date (a bond without one has none).
    auto result = std::make_unique<CashFlowMap>();
    CashFlowMap& m = *result;
    std::vector<core::cashflows::ScheduleRef> served(n);
    m.entries.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Request& r = requests[i];
        m.entries[i] = {r.source != Source::none, r.regular, r.source};
        if (r.source != Source::none) served[i] = {r.dates, r.amounts};
    }
    bind::without_gil([&] { core::cashflows::schedules_in_years(day, served, m.flows); });
    m.names.resize(n);
    m.made.resize(n);
    for (std::size_t i = 0; i < n; ++i) m.names[i] = requests[i].name ? requests[i].name : py::object(py::none());
    m.keys = py::list(static_cast<py::ssize_t>(n));  // the keys in table order, as one list made at once
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(m.keys.ptr(), static_cast<Py_ssize_t>(i), py::object(keys[i]).release().ptr());
    return result;
}

// The answer from a date's pandas table (one Python has read or set).
std::unique_ptr<CashFlowMap> answer_from_table(py::handle self, py::object table, py::object ts, Day day) {
    TableColumns cols;
    cols.table = table;
    cols.name = "bond_information_dict[" + bind::day_text(ts) + "]";
    cols.rebuild = cols.truths("rebuild");
    cols.regular = cols.truths("regular");
    py::object ids = table.attr("index"_name);
    const std::size_t n = cols.rebuild.size();
    py::object initial = self.attr("initial_cash_flows"_name), expected = self.attr("expect_cash_flows"_name);
    py::object prepayments = self.attr("prepayment_infos"_name), resets = self.attr("coupon_rate_adjustment"_name);
    py::object memo = memo_of(self);
    const bool plain = plain_date(ts);
    const Py_hash_t ts_hash = date_hash(ts);
    std::vector<py::object> keys(n);
    // A builder this module constructed: where a bond's records are not those it was built
    // with, its computed schedule neither comes from nor enters the memo.
    const std::shared_ptr<BondTables> built = built_tables(self);
    const bind::I64Array basic_position = built ? basic_positions(*built, ids) : bind::I64Array();
    auto as_built = [&](std::size_t i, py::handle prepayment, py::handle reset) {
        return !built || built->entries_as_built(basic_position.data()[i], prepayment, reset);
    };

    // The vendor's expected schedule of a bond, or no schedule when the vendor has none.
    auto take_expected = [&](Request& r, std::size_t i) {
        py::object s = expected.attr("get"_name)(keys[i]);
        if (!s.is_none()) take_schedule(r, Source::expected, s);
    };

    // Under the GIL: each bond's source, memo hits and the records of the bonds to compute.
    std::vector<Request> requests(n);
    std::vector<core::cashflows::ScheduleBuild> builds;
    builds.reserve(n);
    std::deque<BondRecords> records;  // the computed bonds' records, which the builds view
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
            take_expected(r, i);
            continue;
        }
        MemoKey key = memo_key(id, ts, plain, ts_hash);
        py::object prepayment = entry_or_none(prepayments, id), reset = entry_or_none(resets, id);
        r.memoise = as_built(i, prepayment, reset);
        if (r.memoise && serve_memo(r, memo_value(memo, key), [&](Request& q) { take_expected(q, i); })) continue;
        cols.read_terms();
        r.compute = true;
        r.build = builds.size();
        r.key = std::move(key);
        core::cashflows::ScheduleBuild& b = builds.emplace_back();
        b.terms = cols.terms(i);
        const BondRecords& kept = records.emplace_back(records_of(b.terms, prepayment, reset));
        b.repayments = kept.repayments;
        b.resets = kept.resets;
        b.has_resets = kept.has_resets;
    }
    return finish(requests, builds, keys, memo, day, take_expected);
}

// The vendor schedule of basic bond `b` as its mapping holds it now: read into native form on
// first use, and again whenever the mapping's entry was replaced since. The initial schedule
// must exist (a key error for the bond otherwise); the expected one may not.
std::shared_ptr<const VendorSchedule> vendor(BondTables& t, std::size_t b, bool initial) {
    py::handle mapping = initial ? t.initial_source : t.expected_source;
    py::object s = entry_or_none(mapping, t.ids[b]);
    if (initial && s.is_none() && !mapping.contains(t.ids[b])) s = mapping[t.ids[b]];  // raises the key error
    std::shared_ptr<const VendorSchedule>& held = initial ? t.initial[b] : t.expected[b];
    if (held && held->source.is(s)) return held;
    // Read into a new entry (pandas may let other threads run meanwhile), then published; a
    // look-up serving the entry it replaces holds its own reference to it.
    auto read = std::make_shared<VendorSchedule>();
    read->source = s;
    if (!s.is_none()) {
        read->schedule = read_schedule(s);
        read->name = s.attr("name"_name);
        read->found = true;
    }
    std::shared_ptr<const VendorSchedule>& now = initial ? t.initial[b] : t.expected[b];
    if (now && now->source.is(s)) return now;  // another thread was first
    now = std::move(read);
    return now;
}

void serve_vendor(Request& r, std::shared_ptr<const VendorSchedule> v, Source source) {
    if (!v->found) return;
    r.source = source;
    r.serve(v->schedule);
    r.name = v->name;
    r.vendor = std::move(v);
}

// The answer from a date's native table.
std::unique_ptr<CashFlowMap> answer_native(py::handle self, BondTables& t, std::size_t entry, py::object ts, Day day) {
    const DayTable& table = t.tables[entry];
    const std::size_t n = table.bond.size();
    py::object memo = memo_of(self);
    std::vector<Request> requests(n);
    std::vector<core::cashflows::ScheduleBuild> builds;
    builds.reserve(n);
    std::vector<py::object> keys(n);
    const bool plain = plain_date(ts);
    const Py_hash_t ts_hash = date_hash(ts);
    auto take_expected = [&](Request& r, std::size_t i) {
        serve_vendor(r, vendor(t, static_cast<std::size_t>(table.bond[i]), false), Source::expected);
    };
    // Read now, under the GIL and without calling into Python: the date's look-up sees the
    // record mappings as they are at its start.
    const bool as_built = t.records_as_built();
    for (std::size_t i = 0; i < n; ++i) {
        Request& r = requests[i];
        const auto b = static_cast<std::size_t>(table.bond[i]);
        keys[i] = t.ids[b];
        if (!table.rebuild[i]) {
            r.regular = true;
            serve_vendor(r, vendor(t, b, true), Source::initial);
            continue;
        }
        if (!table.regular[i]) {
            take_expected(r, i);
            continue;
        }
        MemoKey key = memo_key(keys[i], ts, plain, ts_hash);
        py::object prepayment = as_built ? t.built_prepayment[b] : entry_or_none(t.prepayment_source, keys[i]);
        py::object reset = as_built ? t.built_reset[b] : entry_or_none(t.reset_source, keys[i]);
        r.memoise = as_built || t.entries_as_built(static_cast<std::int64_t>(b), prepayment, reset);
        if (r.memoise && serve_memo(r, memo_value(memo, key), [&](Request& q) { take_expected(q, i); })) continue;
        const BondTables::BasicTerms& basic = t.basic_terms();
        r.compute = true;
        r.key = std::move(key);
        r.bond = b;
        Terms terms;
        terms.zero_coupon = basic.zero_coupon[b];
        terms.value_date = t.in.value_date[b];
        terms.end = table.short_maturity[i];
        terms.par = basic.par[b];
        terms.coupon_rate = basic.coupon_rate[b];
        terms.frequency = t.in.frequency[b];
        terms.interval = table.interval[i];
        terms.total_payment_number = table.total_payment_number[i];
        terms.amortising = !terms.zero_coupon && table.prepayment[i];
        const std::shared_ptr<const RecordsRead>& records = t.records_of_bond(b, terms, prepayment, reset);
        const BondTables::LastSchedule& last = t.last_schedules[b];
        if (last.pair && last.records == records && core::cashflows::same_terms(last.terms, terms)) {
            r.reused = true;
            r.holder = last.pair;
            continue;
        }
        r.records = records;  // held until the build is done
        r.build = builds.size();
        core::cashflows::ScheduleBuild& build = builds.emplace_back();
        build.terms = terms;
        build.repayments = r.records->records.repayments;
        build.resets = r.records->records.resets;
        build.has_resets = r.records->records.has_resets;
    }
    return finish(requests, builds, keys, memo, day, take_expected, &t);
}

// Whether the builder still holds the fields the native tables were read with.
bool holds_sources(py::handle self, const BondTables& t) {
    auto same = [&](const char* field, const py::object& source) { return py::object(self.attr(field)).is(source); };
    return same("initial_cash_flows", t.initial_source) && same("expect_cash_flows", t.expected_source) &&
           same("prepayment_infos", t.prepayment_source) && same("coupon_rate_adjustment", t.reset_source);
}

// The answer of get_cash_flow_at for `date`. The date's table is the one bond_information_dict holds: read natively while it was never
// handed to Python (and the builder holds the fields it was read with), else as pandas.
std::unique_ptr<CashFlowMap> answer(py::handle self, py::handle date) {
    py::object ts = bind::timestamp(date);
    // a Timestamp, or NaT whose value is the missing one
    const Day day = core::dates::day_of_timestamp(ts.attr("value"_name).cast<std::int64_t>());
    py::object tables = self.attr("bond_information_dict"_name);
    // The table as stored, a pending one included; any other mapping answers through its get.
    py::object table = is_table_dict(tables) ? bind::stored_value(tables, ts) : entry_or_none(tables, ts);
    if (py::isinstance<PendingTable>(table)) {
        const PendingTable& pending = py::cast<const PendingTable&>(table);
        if (holds_sources(self, *pending.tables)) return answer_native(self, *pending.tables, pending.day, ts, day);
        table = is_table_dict(tables) ? py::object(tables[ts]) : pending.frame();
    }
    if (table.is_none()) return std::make_unique<CashFlowMap>();
    return answer_from_table(self, table, ts, day);
}

}  // namespace

// ---------------------------------------------------------------- schedule lookup

py::tuple get_cash_flow_at_one(py::object self, py::object order_book_id, py::object date, py::object bond_info) {
    if (!truth(bond_info[py::str("rebuild")])) return py::make_tuple(self.attr("initial_cash_flows"_name)[order_book_id], true);
    py::object expected = self.attr("expect_cash_flows"_name).attr("get"_name)(order_book_id);
    if (!truth(bond_info[py::str("regular")])) return py::make_tuple(expected, false);
    py::object prepayment = self.attr("prepayment_infos"_name).attr("get"_name)(order_book_id);
    py::object reset = self.attr("coupon_rate_adjustment"_name).attr("get"_name)(order_book_id);
    const std::shared_ptr<BondTables> built = built_tables(self);
    const bool memoise =
        !built || built->entries_as_built(basic_positions(*built, py::list(py::make_tuple(order_book_id))).data()[0],
                                   prepayment, reset);
    py::tuple pair = memo_pair(memo_of(self), py::make_tuple(order_book_id, date), bond_info, prepayment, reset, memoise);
    if (truth(pair[1])) return pair;
    // No regular schedule from the terms: the vendor's expected one, or none at all.
    return py::make_tuple(expected, false);
}

py::object get_cash_flow_at(py::object self, py::object date) {
    return py::cast(answer(self, date));
}

// ---------------------------------------------------------------- the daily loop's access

namespace {
// Whether an object's own attributes (its __dict__, where it has one) hold `name`.
bool has_own_attribute(py::handle obj, py::handle name) {
    const std::optional<py::object> own = [&]() -> std::optional<py::object> {
        PyObject* d = PyObject_GetAttr(obj.ptr(), "__dict__"_name.ptr());
        if (d == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return py::reinterpret_steal<py::object>(d);
    }();
    if (!own) return false;
    if (!PyDict_Check(own->ptr())) return own->contains(name);
    const int found = PyDict_Contains(own->ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}
}  // namespace

// The schedules of `date` for the daily loop. A builder of this module answers from its
// native form, with the debug record its timed get_cash_flow_at writes; any other builder (or
// one whose get_cash_flow_at was replaced) is asked through its get_cash_flow_at.
py::object day_schedules(py::handle builder, py::handle date) {
    const bool own = timed_lookup != nullptr && py::object(py::type::of(builder).attr("get_cash_flow_at"_name)).is(*timed_lookup) &&
                     !has_own_attribute(builder, "get_cash_flow_at"_name);
    if (!own) {
        // builder.get_cash_flow_at(date), without a bound method or an argument tuple per day
        static PyObject* const name = PyUnicode_InternFromString("get_cash_flow_at");
        PyObject* answer = PyObject_CallMethodOneArg(builder.ptr(), name, date.ptr());
        if (answer == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(answer);
    }
    // The debug record of the time taken, when the root logger writes debug records.
    const bool timed = debug_records_on();
    py::object clock = timed ? global("time").attr("time"_name) : py::object();
    py::object start = timed ? clock() : py::object();
    auto record = [&] {
        if (!timed) return;
        py::object elapsed = clock() - start;
        root_logger().attr("debug"_name)("CashFlowBuilder.get_cash_flow_at cost " + py::repr(elapsed).cast<std::string>() +
                                    " seconds");
    };
    py::object answer;
    try {
        answer = get_cash_flow_at(py::reinterpret_borrow<py::object>(builder), py::reinterpret_borrow<py::object>(date));
    } catch (py::error_already_set&) {
        record();
        throw;
    }
    record();
    return answer;
}

}  // namespace attribution_module
