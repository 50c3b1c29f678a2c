/*
 * Runs a body inside a Python context manager, with enter and exit looked up on its type as `with`
 * does; the body must bear a second run, since a failure the scope swallows starts it again.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/progress.hpp"

namespace corvane::bind {

py::object within_scope(py::object scope, const std::function<py::object()>& body) {
    py::object scope_type = py::type::of(scope);
    py::object exit = scope_type.attr("__exit__"_name);
    scope_type.attr("__enter__"_name)(scope);
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& failure) {
        py::object trace = failure.trace() ? py::reinterpret_borrow<py::object>(failure.trace()) : py::none();
        if (!truth(exit(scope, failure.type(), failure.value(), trace))) throw;
        // The scope dropped the failure: run once more, outside any scope.
        return body();
    }
    exit(scope, py::none(), py::none(), py::none());
    return result;
}

}  // namespace corvane::bind
