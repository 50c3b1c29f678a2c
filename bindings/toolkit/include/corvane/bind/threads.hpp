// Running a core kernel without the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace corvane::bind {

namespace py = pybind11;

// Runs `kernel()` with the GIL released and returns its result; the one way a module runs
// a core kernel. The kernel must touch no Python object: read the arrays (and allocate the
// result arrays) under the GIL first, hand the kernel spans into them, and build pandas
// objects after it returns. A C++ exception thrown by the kernel leaves with the GIL held
// again, so the module's error translation applies as usual.
template <class Kernel>
decltype(auto) without_gil(Kernel&& kernel) {
    py::gil_scoped_release release;
    return std::forward<Kernel>(kernel)();
}

}  // namespace corvane::bind
