// The bonds' option terms and their next exercise dates.
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- option terms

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

py::object find_future_exec_date(py::object option_info, py::object date) {
    py::object rows = option_info;
    if (!date.is_none()) {
        py::object exec = column(option_info, "exec_date");
        rows = option_info[exec.attr("__ge__")(date).attr("__or__")(exec.attr("isna")())];
    }
    return rows.attr("groupby")("order_book_id")[py::str("exec_date")].attr("first")();
}

}  // namespace attribution_module
