/*
 * Turns a parameter list declared in C++ into the list Python is to see, Python source lines that
 * check and convert the arguments, and the names those lines look up. declare_parameters hands the
 * text to the embedded reader, which parses it as `def f(...)`, picks each parameter's lines by
 * its annotation and swaps declaration forms for ordinary annotations. The lines compare types
 * inline and call C++ helpers only to raise or to read dates. Reader and helpers are shared by all
 * declarations, so the helper names in the Python text and the C++ keys below must agree.
 */
#include "corvane/bind/names.hpp"
#include "corvane/bind/signature.hpp"

#include <pybind11/eval.h>

#include "corvane/bind/checks.hpp"
#include "corvane/bind/dates.hpp"
#include "corvane/bind/values.hpp"

namespace corvane::bind {

namespace {

// Reads a declared parameter list with Python's own parser: the annotation of each parameter,
// as written, decides its check (see signature.hpp). The check lines compare types only; a
// failing one calls the raising helper of its kind, which the C++ side provides.
constexpr const char* kDeclarationSource = R"PY(
import ast as _ast
import typing as _typing

# Annotations checked as they stand, and the helper that raises for each.
CHECKED = {"Series": "__corvane_not_series", "DataFrame": "__corvane_not_frame"}
# Table forms that also pass None, and what Python sees for them.
OR_NONE = {"SeriesOrNone": "Series", "DataFrameOrNone": "DataFrame"}
# Table forms whose dates may carry a time zone (kept as given), and what Python sees for them.
ZONED = {"ZonedDataFrame": "DataFrame"}
# Date annotations: the argument is read as the analyses read a caller's dates (its days), by
# the helper named; a table with a level of this name has that level read the same way, and
# the dates of every other table form (its index or the levels of its MultiIndex that are dates)
# are read as their days.
DATES = {"DateLike": "__corvane_day", "Timestamp": "__corvane_day",
         "DatetimeIndex": "__corvane_dates", "Dates": "__corvane_dates"}
DATE_LEVEL = "date"
# Annotations that check nothing but whose dates are read all the same, as written, and the
# helper that reads them: tables the implementation checks itself (or hands on), a leverage
# ratio that may be a Series by date, an optional date, a list of dates.
DATED = {"pd.Series": "__corvane_dated_table", "pd.DataFrame": "__corvane_dated_table",
         "Optional[Series]": "__corvane_dated_table", "Optional[DataFrame]": "__corvane_dated_table",
         "LeverageRatio": "__corvane_dated_table", "Optional[Timestamp]": "__corvane_day",
         "List[Timestamp]": "__corvane_dates"}
# Declaration forms around an annotation: whether None passes the exact-type check.
EXACT = {"Exact": False, "ExactOrNone": True}


def exact_class(annotation, names):
    """The class an argument of this annotation must have exactly."""
    if isinstance(annotation, str):
        annotation = eval(annotation, dict(names))
    if _typing.is_typeddict(annotation):
        return dict
    if isinstance(annotation, type):
        return annotation
    origin, args = _typing.get_origin(annotation), _typing.get_args(annotation)
    if origin is _typing.Literal and args and all(type(a) is str for a in args):
        return str
    if origin is _typing.Union and type(None) in args and len(args) == 2:
        return exact_class(args[0] if args[1] is type(None) else args[1], names)
    raise TypeError("no class to check an argument against: %r" % (annotation,))


def level_names(node):
    """The index level names of a table form's subscript: texts, in order."""
    items = node.elts if isinstance(node, _ast.Tuple) else [node]
    if not items or not all(isinstance(i, _ast.Constant) and type(i.value) is str for i in items):
        raise TypeError("the index levels must be written as texts")
    return [i.value for i in items]


def dated_table_line(param, index):
    """The line that reads a table's dates as days: only an axis of dates that are not all at
    midnight, or a MultiIndex, calls into the toolkit (a date axis caches whether it is)."""
    return ("if __corvane_type(__index := %s) is __corvane_MultiIndex or (__corvane_type(__index) is "
            "__corvane_DatetimeIndex and not __index.is_normalized): %s = __corvane_dated_table(%s, %r)"
            % (index, param, param, param))


def declare(function, params, names):
    source = "def f(%s):\n    pass\n" % params
    raw = source.encode("utf-8")  # the parser's columns count UTF-8 bytes
    starts = [0]
    for line in raw.splitlines(keepends=True):
        starts.append(starts[-1] + len(line))

    def span(node):
        return starts[node.lineno - 1] + node.col_offset, starts[node.end_lineno - 1] + node.end_col_offset

    def text(node):
        begin, end = span(node)
        return raw[begin:end].decode("utf-8")

    def refuse(why):
        raise TypeError("%s(%s): %s" % (function, params, why))

    arguments = _ast.parse(source).body[0].args
    # wrappers: (annotation node, the text Python sees in its place)
    wrappers, lines, helpers = [], [], {}
    for arg in arguments.posonlyargs + arguments.args + arguments.kwonlyargs:
        node = arg.annotation
        table, levels = None, None
        tables = set(CHECKED) | set(OR_NONE) | set(ZONED)
        if isinstance(node, _ast.Name) and node.id in tables:
            table = node.id
        elif (isinstance(node, _ast.Subscript) and isinstance(node.value, _ast.Name)
              and node.value.id in tables):
            table = node.value.id
            try:
                levels = level_names(node.slice)
            except TypeError as failure:
                refuse("parameter %s: %s" % (arg.arg, failure))
        if table is not None:
            kind = OR_NONE.get(table, ZONED.get(table, table))
            if table in OR_NONE:
                wrappers.append((node, "Optional[%s]" % kind))
            elif levels is not None or table in ZONED:
                wrappers.append((node, kind))
            body = ["if not __corvane_isinstance(%s, __corvane_%s): %s(%s, %r)"
                    % (arg.arg, kind, CHECKED[kind], arg.arg, arg.arg)]
            if levels is not None:
                name = "__corvane_levels_%d" % len(helpers)
                helpers[name] = levels
                body.append("if %s.index.names != %s: __corvane_wrong_levels(%s, %r, %s)"
                            % (arg.arg, name, arg.arg, arg.arg, name))
            if levels is not None and DATE_LEVEL in levels:
                body.append("%s = __corvane_table_days(%s, %r, %r, %r)"
                            % (arg.arg, arg.arg, arg.arg, DATE_LEVEL, table in ZONED))
            else:
                body.append(dated_table_line(arg.arg, "%s.index" % arg.arg))
            if table in OR_NONE:
                lines.append("if %s is not None:" % arg.arg)
                lines += ["    " + line for line in body]
            else:
                lines += body
        elif isinstance(node, _ast.Name) and node.id in DATES:
            lines.append("%s = %s(%s, %r)" % (arg.arg, DATES[node.id], arg.arg, arg.arg))
        elif node is not None and text(node) in DATED:
            helper = DATED[text(node)]
            lines.append(dated_table_line(arg.arg, "__corvane_getattr(%s, 'index', None)" % arg.arg)
                         if helper == "__corvane_dated_table" else
                         "%s = %s(%s, %r)" % (arg.arg, helper, arg.arg, arg.arg))
        elif (isinstance(node, _ast.Subscript) and isinstance(node.value, _ast.Name)
              and node.value.id in EXACT):
            inner = text(node.slice)
            try:
                cls = exact_class(eval(inner, dict(names)), names)
            except Exception as failure:
                refuse("parameter %s: %s" % (arg.arg, failure))
            wrappers.append((node, inner))
            name = "__corvane_class_%d" % len(helpers)
            helpers[name] = cls
            passes = " and %s is not None" % arg.arg if EXACT[node.value.id] else ""
            lines.append("if __corvane_type(%s) is not %s%s: __corvane_not_exact(%s, %r, %s, %s)"
                         % (arg.arg, name, passes, arg.arg, arg.arg, name, EXACT[node.value.id]))
    # A declaration form anywhere else would reach Python as an unknown name (or, for a table
    # with levels, as a subscript pandas does not know): say so now.
    placed = {id(node) for node, _ in wrappers} | {id(node.value) for node, _ in wrappers
                                                   if isinstance(node, _ast.Subscript)}
    whole = {id(arg.annotation) for arg in arguments.posonlyargs + arguments.args + arguments.kwonlyargs}
    for node in _ast.walk(arguments):
        if (isinstance(node, _ast.Name) and (node.id in EXACT or node.id in OR_NONE or node.id in ZONED)
                and id(node) not in placed):
            refuse("%s[...] must be a whole annotation" % node.id)
        if (isinstance(node, _ast.Subscript) and isinstance(node.value, _ast.Name) and node.value.id in CHECKED
                and id(node) not in whole):
            refuse("%s[...] must be a whole annotation" % node.value.id)

    # The list Python sees: each declaration form replaced by the annotation it stands for.
    out, at = [], 0
    for node, shown in sorted(wrappers, key=lambda w: span(w[0])[0]):
        begin, end = span(node)
        out += [raw[at:begin], shown.encode("utf-8")]
        at = end
    out.append(raw[at:])
    python = b"".join(out).decode("utf-8")
    python = python[len("def f("):-len("):\n    pass\n")]
    return python, lines, helpers
)PY";

// The reader's namespace and the helpers every checking function uses: made once per extension
// module, at its first use (module import, under the GIL), and never destroyed.
struct Declarations {
    // Globals of the executed Python source: its tables, its functions and the `declare` entry
    // point.
    py::dict reader;
    // Copied name by name into each declaration's result, so an entry added here reaches every
    // checking function that has lines.
    py::dict helpers;
};

Declarations& declarations() {
    // The initializer runs once. If an import or the exec throws, the static stays unset and the
    // next call tries again. The heap object has no destructor run at exit, which would release
    // Python references after the interpreter has ended.
    static Declarations* made = [] {
        auto* d = new Declarations{py::dict(), py::dict()};
        // Functions defined by the source take their __module__ from this name, so it is set
        // before the exec.
        d->reader["__name__"] = "corvane._declarations";
        // Lets `import`, `eval` and `isinstance` in the source resolve to Python's own builtins.
        d->reader["__builtins__"] = py::module_::import("builtins");
        py::exec(kDeclarationSource, d->reader);

        py::module_ builtins = py::module_::import("builtins");
        // The builtins go in under prefixed names because the lines share a scope with the
        // caller's parameters: a parameter called `type` would otherwise hide the builtin the
        // check needs.
        d->helpers["__corvane_isinstance"] = builtins.attr("isinstance"_name);
        d->helpers["__corvane_type"] = builtins.attr("type"_name);
        d->helpers["__corvane_getattr"] = builtins.attr("getattr"_name);
        // Compared with `is` against the type of an index, so only these exact classes lead to the
        // date reading, not subclasses.
        d->helpers["__corvane_MultiIndex"] = pandas().attr("MultiIndex"_name);
        d->helpers["__corvane_DatetimeIndex"] = pandas().attr("DatetimeIndex"_name);
        // The reader forms this name as "__corvane_" plus the table kind, so the key must end in
        // the annotation's own word. The test is isinstance, so subclasses of Series and DataFrame
        // pass.
        d->helpers["__corvane_Series"] = pandas().attr("Series"_name);
        d->helpers["__corvane_DataFrame"] = pandas().attr("DataFrame"_name);
        // Called only when the comparison failed: each raises the message of its bind:: check.
        d->helpers["__corvane_not_series"] = py::cpp_function(
            [](py::handle value, const std::string& param) { require_series(value, param.c_str()); });
        // A None argument lands here too, unless the form is DataFrameOrNone, whose lines are
        // nested under `if x is not None:`.
        d->helpers["__corvane_not_frame"] = py::cpp_function(
            [](py::handle value, const std::string& param) { require_frame(value, param.c_str()); });
        d->helpers["__corvane_wrong_levels"] = py::cpp_function(
            [](py::handle value, const std::string& param, py::list levels) {
                // The levels are the texts of the subscript in written order, and the line
                // compares them in that order: a table declared DataFrame["date", "asset"] does
                // not match an index named asset, date.
                require_index_levels(value, param.c_str(), levels);
            });
        // Each gives the argument as the analyses read it (dates/dates.hpp), or raises naming it.
        d->helpers["__corvane_day"] = py::cpp_function(
            [](py::handle value, const std::string& param) { return argument_day(value, param.c_str()); });
        // Serves DatetimeIndex, Dates and List[Timestamp]. The line assigns the result back to the
        // parameter, so the code after the checks sees the converted dates and not the caller's
        // object.
        d->helpers["__corvane_dates"] = py::cpp_function(
            [](py::handle value, const std::string& param) { return argument_dates(value, param.c_str()); });
        // Used for a table whose declared levels include "date". ZonedDataFrame["date"] passes
        // zones as True, and DataFrame["date"] as False.
        d->helpers["__corvane_table_days"] =
            py::cpp_function([](py::handle value, const std::string& param, const std::string& level, bool zones) {
                return argument_table_days(value, param.c_str(), level.c_str(), zones);
            });
        // Sits behind an inline test on the index: a DatetimeIndex with all dates at midnight
        // skips the call, while one holding 09:30, or a MultiIndex, makes it. The common case thus
        // costs no trip into C++.
        d->helpers["__corvane_dated_table"] = py::cpp_function(
            [](py::handle value, const std::string& param) { return table_days(value, param.c_str()); });
        // For `mode: Exact[str]` the line is `if __corvane_type(mode) is not __corvane_class_0:
        // ...`, and str is stored as __corvane_class_0. ExactOrNone adds `and mode is not None` to
        // the test and passes allow_none as True.
        d->helpers["__corvane_not_exact"] =
            py::cpp_function([](py::handle value, const std::string& param, py::handle expected, bool allow_none) {
                check_exact_type(value, param.c_str(), expected, allow_none);
            });
        return d;
    }();
    return *made;
}

}  // namespace

// A form the reader refuses, such as Exact[...] inside another annotation, raises TypeError here,
// when the function is declared, and not at its first call. annotation_names supplies the names
// that Exact annotations are evaluated with; the reader evaluates in copies, so the caller's dict
// is not changed.
DeclaredParameters declare_parameters(const char* function, const char* params, py::dict annotation_names) {
    Declarations& d = declarations();
    // Gives a tuple of the shown list, the check lines and the helpers made for this declaration.
    // For `x: SeriesOrNone, n: int = 3` the list becomes `x: Optional[Series], n: int = 3`, and
    // the lines are one `if x is not None:` with two indented lines below it, the type check and
    // the date reading.
    py::tuple read = d.reader["declare"](function, params, annotation_names);
    DeclaredParameters out;
    // Only the declaration forms are replaced; names, defaults and other annotations keep their
    // text as written.
    out.params = read[0].cast<std::string>();
    py::list lines = read[1];
    // With nothing to check, both checks and names stay empty, so no helpers are handed over for
    // lines that do not exist.
    if (py::len(lines) == 0) return out;
    // The order of the lines matters: a table's type check comes before the lines that read its
    // index, which could otherwise fail with an unrelated attribute error. Each line ends in a
    // newline, and the nested ones bring their own indentation.
    for (py::handle line : lines) out.checks += line.cast<std::string>() + "\n";
    // The whole shared set is copied, whichever helpers the lines use.
    for (auto item : d.helpers) out.names[item.first] = item.second;
    // These are the level lists and classes of this declaration alone, numbered by how many came
    // before: the first may be __corvane_levels_0 and the next __corvane_class_1. The numbers
    // start at 0 for every function, so the names of two declarations must not be merged into one
    // namespace.
    for (auto item : py::dict(read[2])) out.names[item.first] = item.second;
    return out;
}

}  // namespace corvane::bind
