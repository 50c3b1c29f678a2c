// Small helpers: axis tails, grids of values and index levels.
#include "corvane/bind/names.hpp"
#include "corvane/bind/dates.hpp"
#include "yieldpath.hpp"

namespace yieldpath_module {

// ---------------------------------------------------------------- small helpers

py::object tail(py::handle axis, py::ssize_t from) {
    return axis[py::slice(from, std::max<py::ssize_t>(from, static_cast<py::ssize_t>(py::len(axis))), 1)];
}

py::list one_date(py::handle date) {
    py::list out;
    out.append(date);
    return out;
}

// A rows x cols grid stored column by column (the array is cols x rows), all NaN.
bind::F64Array nan_matrix(std::size_t rows, std::size_t cols) {
    bind::F64Array out = bind::new_matrix(cols, rows);
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), kNaN);
    return out;
}

// The distinct labels of an index level in order of first appearance (as the level's values
// unique() gives them, a missing label left out), worked through the level's codes.
py::object level_in_order(py::handle index, int level) {
    bind::LevelCodes lc = bind::level_codes(index, py::int_(level));
    std::vector<std::uint8_t> seen(py::len(lc.labels), 0);
    py::list order;
    for (std::int64_t c : bind::view(lc.codes)) {
        if (c < 0 || seen[static_cast<std::size_t>(c)]) continue;
        seen[static_cast<std::size_t>(c)] = 1;
        order.append(c);
    }
    return lc.labels.attr("take"_name)(order);
}

// The numbers of the level `name` of a valuation panel's (bond id, date) row index and of its
// other level.
std::pair<py::object, py::object> named_and_other_level(py::handle index, const char* name) {
    if (py::len(index.attr("names"_name)) != 2)
        throw py::value_error("a valuation panel is indexed by (bond id, date): two index levels expected");
    py::object named = bind::level_number(index, py::str(name));
    return {named, py::int_(1 - named.cast<int>())};
}

// Whether a[a_from:] holds the same dates as b[b_from:] (both tz-naive DatetimeIndex: what
// their equals says); false for any other pair, which the caller then aligns by labels.
bool same_dates(py::handle a, std::size_t a_from, py::handle b, std::size_t b_from) {
    const py::object dates_type = bind::pandas().attr("DatetimeIndex"_name);
    if (!py::isinstance(a, dates_type) || !py::isinstance(b, dates_type)) return false;
    if (!a.attr("tz"_name).is_none() || !b.attr("tz"_name).is_none()) return false;
    const std::optional<bind::I64Array> x = bind::day_numbers(a), y = bind::day_numbers(b);
    if (!x || !y) return false;
    const auto vx = bind::view(*x), vy = bind::view(*y);
    if (a_from > vx.size() || b_from > vy.size() || vx.size() - a_from != vy.size() - b_from) return false;
    return std::equal(vx.begin() + static_cast<std::ptrdiff_t>(a_from), vx.end(),
                      vy.begin() + static_cast<std::ptrdiff_t>(b_from));
}

}  // namespace yieldpath_module
