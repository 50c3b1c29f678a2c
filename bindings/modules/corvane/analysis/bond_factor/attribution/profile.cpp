// The timing decorator `profile`.
#include <pybind11/gil_safe_call_once.h>

#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- profile

py::object root_logger() {
    // The import runs once and is stored without the deadlock a plain static could cause between
    // its guard and the interpreter lock.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> logging;
    return logging.call_once_and_store_result([] { return py::object(py::module_::import("logging")); })
        .get_stored()
        .attr("root"_name);  // what logging.getLogger() answers
}

bool debug_records_on() {
    constexpr int kDebug = 10;  // logging.DEBUG
    return truth(root_logger().attr("isEnabledFor"_name)(kDebug));
}

// The wrapper holds its own reference to `func`, keeping it alive as long as the wrapper exists.
py::object profile(py::object func) {
    py::cpp_function impl([func](py::args args, py::kwargs kwargs) -> py::object {
        // The clock is read, and the record written, only when the root logger writes
        // debug records.
        const bool timed = debug_records_on();
        // Untimed calls leave both objects null; `record` returns before using them.
        py::object clock = timed ? global("time").attr("time"_name) : py::object();
        py::object start = timed ? clock() : py::object();
        // The choice made at the start holds for the whole call, so a log level changed by `func`
        // cannot leave a record without a start time.
        auto record = [&] {
            if (!timed) return;
            py::object end = clock();
            py::object elapsed = end - start;
            std::string text = py::str(func.attr("__qualname__"_name)).cast<std::string>() + " cost " +
                               py::repr(elapsed).cast<std::string>() + " seconds";
            root_logger().attr("debug"_name)(text);
        };
        py::object result;
        try {
            result = func(*args, **kwargs);
        } catch (py::error_already_set&) {
            // A failing call is timed too, then the same Python exception goes on to the caller
            // unchanged.
            record();
            throw;
        }
        record();
        return result;
    });
    py::object wrapper = bind::make_function(
        bind::this_module_name(), {"wrapper", "*args: Any, **kwargs: Any", nullptr, "profile.<locals>.wrapper"}, impl);
    bind::take_over_signature(wrapper, func);
    return wrapper;
}

}  // namespace attribution_module
