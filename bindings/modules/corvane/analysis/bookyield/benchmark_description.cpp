// The benchmark description check.
#include "corvane/bind/names.hpp"
#include "bookyield.hpp"

namespace bookyield_module {

// ------------------------------------------------------------------ benchmark description

py::tuple checked_benchmark_info(py::object benchmark_info) {
    // None gets the TypeError that Python itself raises for a membership test on None, not
    // InvalidInput.
    if (benchmark_info.is_none()) throw py::type_error("argument of type 'NoneType' is not iterable");
    // pybind11 keeps a real dict as it is and puts anything else through dict(), whose own error
    // is raised if that fails.
    py::dict info = benchmark_info;
    const std::string format_error = "基准格式有误: " + py::str(benchmark_info).cast<std::string>();

    if (!info.contains("type") || !info.contains("detail")) bind::raise_error("InvalidInput", format_error);
    py::object type = info["type"];
    py::object BenchmarkType = global("BenchmarkType");
    if (!BenchmarkType.attr("contains"_name)(type).cast<bool>()) bind::raise_error("InvalidInput", format_error);
    py::object detail = info["detail"];

    auto is = [&](const char* member) { return type.equal(BenchmarkType.attr(member)); };
    if (is("INDEX") || is("YIELD_RATE")) {
        if (!py::isinstance<py::str>(detail)) bind::raise_error("InvalidInput", format_error);
    } else if (is("MIXED_INDEX")) {
        if (!py::isinstance<py::dict>(detail)) bind::raise_error("InvalidInput", format_error);
        // Summed in the mapping's order from the integer 0, with Python's own addition.
        py::object total = py::int_(0);
        // Weights 0.6 and 0.3995 sum to 0.9995, 0.0005 away from 1, and pass; a sum of 0.998 is
        // refused. An empty mapping leaves the total at 0 and is refused too.
        for (auto item : py::reinterpret_borrow<py::dict>(detail)) total = total + item.second;
        const double sum = py::float_(total).cast<double>();
        // A NaN or infinite sum is no valid mix either (a NaN would pass the distance test).
        if (!std::isfinite(sum) || std::fabs(sum - 1.0) > 0.001) bind::raise_error("InvalidInput", "混合指数基准权重之和不为100%");
    } else if (is("CASH")) {
        // The type is tested first because py::float_ below would also parse a text such as
        // "0.03".
        if (!py::isinstance<py::int_>(detail) && !py::isinstance<py::float_>(detail)) bind::raise_error("InvalidInput", format_error);
        const double value = py::float_(detail).cast<double>();
        if (!std::isfinite(value)) bind::raise_error("InvalidInput", format_error);
        // From here on the detail is a float, so an integer 0 gives the default name "0.0".
        detail = py::float_(value);
    } else {
        bind::raise_error("InvalidInput", format_error);
    }

    py::object name = info.contains("name") ? py::object(info["name"]) : py::object(py::none());
    // An explicit None counts as no name, while an empty text is kept. For a mix the default is
    // the text of the whole mapping.
    if (name.is_none()) name = py::str(detail);
    return py::make_tuple(name, type, detail);
}

}  // namespace bookyield_module
