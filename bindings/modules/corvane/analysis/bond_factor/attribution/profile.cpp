// The timing decorator `profile`.
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- profile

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
    py::object wrapper = bind::make_function(
        bind::this_module_name(), {"wrapper", "*args: Any, **kwargs: Any", nullptr, "profile.<locals>.wrapper"}, impl);
    bind::take_over_signature(wrapper, func);
    return wrapper;
}

}  // namespace attribution_module
