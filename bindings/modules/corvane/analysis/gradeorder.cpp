// corvane.analysis.gradeorder: the integer sort score of rating, sector and industry labels.
#include <string_view>

#include "corvane/bind/names.hpp"
#include "corvane/bind/module.hpp"
#include "corvane/core/labels.hpp"

namespace gradeorder_module {

constexpr const char* kDoc =
    "Integer sort score of a class label; sorting by it, highest first, puts better credit\n"
    "ratings first (AAA > AA+ > AA > ... > D), ordinary names before the catch-all labels and\n"
    "total rows last. \"total\"/\"汇总\" score -3, \"other\"/\"其他\"/\"无评级\" -2,\n"
    "\"cash\"/\"现金\" -1, a missing value (None or NaN) 0; any other text\n"
    "200000*#A + 20000*#B + 2000*#C + 200*#D + 100*#'+' - 100*#'-' + 100000 - len(text).\n"
    "Results are kept in a process-wide least-recently-used memo of 128 entries.";

// The score of one label is a few dozen character comparisons behind a memo: it keeps the
// GIL, since releasing and taking it back would cost more than the work (and, with another
// thread waiting for the GIL, up to a whole switch interval).
py::int_ credit_sector_score(py::object r) {
    if (PyUnicode_Check(r.ptr())) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(r.ptr(), &size);
        if (utf8 != nullptr) return py::int_(corvane::core::credit_sector_score(std::string_view(utf8, size)));
        // Lone surrogates have no UTF-8 form; encode them as they stand.
        PyErr_Clear();
        py::bytes raw = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(r.ptr(), "utf-8", "surrogatepass"));
        if (!raw) throw py::error_already_set();
        return py::int_(corvane::core::credit_sector_score(std::string_view(raw)));
    }
    if (bind::is_missing_scalar(r)) return py::int_(0);
    throw py::type_error(std::string("credit_sector_score() expects a label text or a missing value, got ") +
                         Py_TYPE(r.ptr())->tp_name);
}

}  // namespace

CORVANE_MODULE(gradeorder, m) {
    bind::install_error_translation();
    m.doc() = "Sort score of rating, sector and industry labels.";
    bind::import_module(m, "pandas", "pd");
    py::object score = bind::make_function(m.attr("__name__"_name).cast<std::string>(),
                                           {"credit_sector_score", "r: Union[str, float, None]", kDoc, nullptr, "int"},
                                           py::cpp_function(&credit_sector_score));
    // The memo is functools' least-recently-used cache: a hit never leaves C.
    py::object lru_cache = py::module_::import("functools").attr("lru_cache"_name);
    m.attr("credit_sector_score"_name) = lru_cache(128)(score);
}
