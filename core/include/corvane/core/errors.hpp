// Failures raised by the numeric core. The binding layer turns each class into the
// exception of the same name in corvane.exceptions, carrying the same message text.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::core {

// An analysis that cannot be carried out (e.g. a cumulative net value below zero).
struct AnalysisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A caller's bad input.
struct InvalidInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace corvane::core
