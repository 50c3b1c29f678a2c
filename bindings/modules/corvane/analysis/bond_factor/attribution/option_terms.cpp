// The bonds' option terms and their next exercise dates.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- option terms

py::object collect_option_info(py::object bond_list) {
    py::object options = global("tivorac").attr("bond"_name).attr("get_options"_name)(bond_list);
    if (options.is_none()) return py::none();
    // Moves the index into ordinary columns, so order_book_id can be selected by name below if it
    // was an index level.
    options = options.attr("reset_index"_name)();
    py::list to_keep_list;
    // Only put ("回售") and redemption ("赎回") clauses are kept.
    to_keep_list.append(py::str("回售"));
    to_keep_list.append(py::str("赎回"));
    options = options[column(options, "clause_type").attr("isin"_name)(to_keep_list)];
    py::list columns;
    columns.append("order_book_id");
    columns.append("exec_date");
    // find_future_exec_date relies on this order: dates ascend within each bond, missing ones
    // last.
    return options[columns].attr("sort_values"_name)(columns, "na_position"_a = "last");
}

py::object find_future_exec_date(py::object option_info, py::object date) {
    py::object rows = option_info;
    if (!date.is_none()) {
        py::object exec = column(option_info, "exec_date");
        // Dates on or after `date` stay, and so do missing ones, so a bond with no known date
        // keeps a row.
        rows = option_info[exec.attr("__ge__"_name)(date).attr("__or__"_name)(exec.attr("isna"_name)())];
    }
    // `first` skips missing values: a bond gets its earliest remaining date, or NaT if it has
    // none.
    return rows.attr("groupby"_name)("order_book_id")[py::str("exec_date")].attr("first"_name)();
}

}  // namespace attribution_module
