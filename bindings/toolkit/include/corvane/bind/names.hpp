// Attribute names as interned Python strings: "index"_name.
//
// pybind11's obj.attr("index") makes a new str from the C text on every call. The interpreter
// caches a class's attribute look-ups by the identity of the name object, so a new str misses
// that cache and walks the class hierarchy each time (pandas' classes have long ones). A name
// made by "..."_name is interned once per name and process and hits the cache.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace corvane::bind {

namespace detail {
template <std::size_t N>
struct NameText {
    char text[N]{};
    constexpr NameText(const char (&s)[N]) { std::copy_n(s, N, text); }
};
}  // namespace detail

namespace literals {

// The interned str of the literal, made on first use (under the GIL, which making it never
// lets go of) and kept for the life of the process.
template <detail::NameText T>
pybind11::handle operator""_name() {
    static PyObject* const interned = [] {
        PyObject* s = PyUnicode_InternFromString(T.text);
        if (s == nullptr) throw pybind11::error_already_set();
        return s;
    }();
    return interned;
}

}  // namespace literals

using namespace literals;

}  // namespace corvane::bind

using namespace corvane::bind::literals;
