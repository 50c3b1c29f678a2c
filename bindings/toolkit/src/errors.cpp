#include "corvane/bind/errors.hpp"

#include "corvane/core/errors.hpp"

namespace corvane::bind {

py::object outside_exception(const char* name) { return py::module_::import("corvane.exceptions").attr(name); }

void raise_instance(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

namespace {
// Sets the Python error for a core failure; never throws (a translator must not).
void set_outside_error(const char* name, const char* message) {
    try {
        raise_error(name, message);
    } catch (py::error_already_set& e) {
        e.restore();
    }
}
}  // namespace

void install_error_translation() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const core::AnalysisError& e) {
            set_outside_error("AnalysisError", e.what());
        } catch (const core::InvalidInput& e) {
            set_outside_error("InvalidInput", e.what());
        }
    });
}

}  // namespace corvane::bind
