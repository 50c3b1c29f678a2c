// Argument checks derived from a callable's declared parameter list.
//
// A public callable is declared once, with its Python parameter list (FunctionSignature::params,
// annotations included). When make_function builds the Python function, the list is read once
// and each parameter whose annotation has one of the forms below gets a check that the function
// runs on its argument before it calls the implementation, in parameter order. A check costs a
// type comparison; only a failing one calls into the toolkit, which raises TypeError with the
// message of the matching bind:: check:
//
//   annotation written        check                                      None
//   Series                    isinstance pandas.Series (require_series)  refused
//   DataFrame                 isinstance pandas.DataFrame (require_frame) refused
//   SeriesOrNone              the same as Series                         passes
//   DataFrameOrNone           the same as DataFrame                      passes
//   Series["a", "b"]          as Series, then the index's level names    refused
//                             are exactly a, b in this order (ValueError,
//                             require_index_levels); the same subscript
//                             on the other three table forms
//   ZonedDataFrame[...]       the same as DataFrame[...]                 refused
//
// The dates of each table form are then read as the analyses read a caller's dates
// (dates.hpp): a level named "date" (declared in the subscript) must hold dates, texts read as
// dates; a time of day reads as its day (table_days: the index, or each level of a MultiIndex,
// that is a DatetimeIndex); a declared "date" level with a time zone is refused except in
// ZonedDataFrame[...], which keeps the zone.
//
//   DateLike, Timestamp       one date read as its day (argument_day)     passes as missing
//   DatetimeIndex, Dates      a sequence of dates read as their days      items left missing
//                             (argument_dates)
//   Exact[T]                  type(value) is exactly the class of T       refused
//                             (check_exact_type: a subclass is refused)
//   ExactOrNone[T]            the same                                    passes
//   anything else             no check: the annotation only describes the value
//
// Only the annotation as a whole counts: `Optional[Series]`, `List[str]` or `pd.Series` (the
// same class as `Series`) derive no check. A parameter that the implementation checks itself
// later, after other work or with a message of its own, or that it hands on as it is, is
// therefore written `pd.Series` / `pd.DataFrame`. Its dates are read all the same (table_days,
// which passes any other value as it is), as are those of `Optional[Series]`,
// `Optional[DataFrame]` and `LeverageRatio`; `Optional[Timestamp]` is read as DateLike and
// `List[Timestamp]` as Dates.
//
// Exact[T], ExactOrNone[T], the OrNone table forms and the level subscripts are declaration forms
// only: the function Python sees is annotated with T itself (its signature, annotations and stubs
// show `str`, not `Exact[str]`), with `Optional[Series]` for `SeriesOrNone[...]` and with `Series`
// for `Series[...]`. The class of
// T is T for a class, str for a Literal of texts (BenchmarkTypeName, ModelName, StandardName and
// other aliases of one), dict for a dictionary layout, and that of X for Optional[X]; a quoted
// annotation names its class. Any other T, or a wrapper anywhere but around a whole annotation,
// is refused when the module loads.
//
//   "p_returns: Series, b_returns: Series"                 both must be pandas Series
//   "order_book_id: ExactOrNone[str], dates: DatetimeIndex" a text or None; dates unchecked
//   "benchmark: Exact[str]"                                a text; None is refused
//   "daily_weights: SeriesOrNone["order_book_id", "date"]"  None, or a Series on those two levels
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace corvane::bind {

namespace py = pybind11;

// A declared parameter list, read: the list Python sees (the declaration forms removed), the
// checks as lines of the function's body, and the names those lines use (to be added to the
// namespace the function is defined in).
struct DeclaredParameters {
    std::string params;
    std::string checks;
    py::dict names;
};

// Reads the parameter list `params` of the callable `function` (named in errors); annotations are
// evaluated in `annotation_names`. Raises TypeError for a declaration form it cannot check.
DeclaredParameters declare_parameters(const char* function, const char* params, py::dict annotation_names);

}  // namespace corvane::bind
