// Failures raised by the numeric core, and the one way the core checks a condition.
//
// The binding layer turns AnalysisError and InvalidInput into the exception of the same name
// in corvane.exceptions, carrying the same message text; a broken contract between a binding
// and a kernel (arrays of different lengths, a code out of range) is a std::invalid_argument or
// std::out_of_range, which reach Python as ValueError and IndexError. A failure that Python
// reports in the words of the library operation a kernel stands for (pandas, SciPy, Python's
// own arithmetic) has a kind of its own below: the core names it, the binding layer words it.
#pragma once

#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane::core {

// An analysis that cannot be carried out (e.g. a cumulative net value below zero).
struct AnalysisError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A caller's bad input.
struct InvalidInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A table operation over repeated labels, where pandas refuses to reindex on an axis with
// duplicate labels (ValueError).
struct RepeatedLabels : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The points of a linear interpolator, refused as SciPy's interp1d refuses them (ValueError):
// x and y of different lengths, or fewer than two points.
struct UnequalCurvePoints : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct TooFewCurvePoints : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A float divided by zero, as Python's float division raises it (ZeroDivisionError).
struct DivisionByZero : std::domain_error {
    using std::domain_error::domain_error;
};

namespace detail {

// The parts of a failure's message written one after the other (numbers as ostream writes them).
template <class... Parts>
std::string message_of(Parts&&... parts) {
    if constexpr (sizeof...(Parts) == 1 && (std::is_convertible_v<Parts, std::string> && ...)) {
        return std::string(std::forward<Parts>(parts)...);
    } else {
        std::ostringstream text;
        (text << ... << std::forward<Parts>(parts));
        return text.str();
    }
}

// Out of line and cold: a check on a hot path costs its comparison and nothing more.
template <class Error, class... Parts>
[[noreturn, gnu::cold, gnu::noinline]] void fail(Parts&&... parts) {
    throw Error(message_of(std::forward<Parts>(parts)...));
}

}  // namespace detail

}  // namespace corvane::core

// CORVANE_REQUIRE_AS(Error, condition, parts...): throws Error with the parts written one after
// the other as its message unless `condition` holds; the parts are only evaluated on failure,
// so a message may name the values:
//
//     CORVANE_REQUIRE_AS(std::out_of_range, c < n, "flags_by_code: code ", c, " out of range");
//     CORVANE_REQUIRE_AS(AnalysisError, P >= 0.0, kNegativeNetValueMessage);
#define CORVANE_REQUIRE_AS(Error, condition, ...)                                                  \
    do {                                                                                           \
        if (!(condition)) [[unlikely]]                                                             \
            ::corvane::core::detail::fail<Error>(__VA_ARGS__);                                     \
    } while (false)

// CORVANE_REQUIRE(condition, parts...): a kernel's contract with its caller; a failure is a
// std::invalid_argument (ValueError in Python).
#define CORVANE_REQUIRE(condition, ...) CORVANE_REQUIRE_AS(std::invalid_argument, condition, __VA_ARGS__)

namespace corvane::core {

// The contract of kernels that walk several arrays in step: `a` and `b` elements alike, else
// std::invalid_argument "<what>: arrays of different lengths".
inline void same_size(std::size_t a, std::size_t b, const char* what) {
    CORVANE_REQUIRE(a == b, what, ": arrays of different lengths");
}

}  // namespace corvane::core
