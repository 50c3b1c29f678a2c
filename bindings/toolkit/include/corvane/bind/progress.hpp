// Progress scopes of the host's analysis context, opened around an analysis that runs alone.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <utility>

#include "corvane/bind/names.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

// Runs `body()` inside the context manager `scope`, as `with scope: return body()` does,
// except that a failure the scope drops (its __exit__ answers true) runs body() once more,
// outside any scope, and gives that answer.
py::object within_scope(py::object scope, const std::function<py::object()>& body);

// Runs `body()` in a progress scope of the analysis context `context` unless one is open
// already (the context is true, and body runs in it): the scope is
// context.do(scope_args...), as within_scope runs it.
//     bind::in_progress_scope(context, [&] { return run(); }, 4, "name"_a = "brinson_analysis");
template <class Body, class... ScopeArgs>
py::object in_progress_scope(py::handle context, Body&& body, ScopeArgs&&... scope_args) {
    if (truth(context)) return body();
    return within_scope(context.attr("do"_name)(std::forward<ScopeArgs>(scope_args)...), std::function<py::object()>(body));
}

}  // namespace corvane::bind
