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

// The texts of the library operations whose failures the core names: pandas' reindex over
// repeated labels, SciPy's interp1d over unusable points, Python's float division.
constexpr const char* kDuplicateLabelsText = "cannot reindex on an axis with duplicate labels";
constexpr const char* kUnequalPointsText = "x and y arrays must be equal in length along interpolation axis.";
constexpr const char* kTooFewPointsText = "x and y arrays must have at least 2 entries";
constexpr const char* kFloatDivisionText = "float division by zero";
}  // namespace

void install_error_translation() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const core::AnalysisError& e) {
            set_outside_error("AnalysisError", e.what());
        } catch (const core::InvalidInput& e) {
            set_outside_error("InvalidInput", e.what());
        } catch (const core::RepeatedLabels&) {
            PyErr_SetString(PyExc_ValueError, kDuplicateLabelsText);
        } catch (const core::UnequalCurvePoints&) {
            PyErr_SetString(PyExc_ValueError, kUnequalPointsText);
        } catch (const core::TooFewCurvePoints&) {
            PyErr_SetString(PyExc_ValueError, kTooFewPointsText);
        } catch (const core::DivisionByZero&) {
            PyErr_SetString(PyExc_ZeroDivisionError, kFloatDivisionText);
        }
    });
}

}  // namespace corvane::bind
