// The sector-rating classification exposures of the valuations.
#include "corvane/bind/names.hpp"
#include "attribution.hpp"

namespace attribution_module {

// ---------------------------------------------------------------- classification

py::object get_classification_exposure(py::object china_valuations) {
    py::object pd = bind::pandas();
    py::object index = china_valuations.attr("index"_name);
    // The codes give each row's position in `bonds.labels`, so a sector is looked up once per bond
    // label and not once per valuation row.
    bind::LevelCodes bonds = bind::level_codes(index, py::str("order_book_id"));
    // Bonds in order of first appearance.
    py::object bond_list = pd.attr("unique"_name)(index.attr("get_level_values"_name)("order_book_id"));
    py::object answer = bond_client().attr("get_sector_classification"_name)(py::list(bond_list), "standard"_a = "ch_concept",
                                                                        "level"_a = 1);
    py::object sectors;  // per label of the bond level
    if (answer.is_none()) {
        sectors = pd.attr("Series"_name)("其他", "index"_a = bonds.labels, "dtype"_a = "object");
    } else {
        // A bond may come back in several rows; the first is kept, since reindex raises on an
        // index with repeated labels.
        py::object first = answer[answer.attr("index"_name).attr("duplicated"_name)("keep"_a = "first").attr("__invert__"_name)()];
        // The reindex puts the sectors in the order of `bonds.labels`, so a bond code indexes
        // `sector_of` directly below. Bonds absent from the answer and bonds with a null sector
        // both end up as "其他".
        sectors = first[py::str("sector")].attr("reindex"_name)(bonds.labels).attr("fillna"_name)("其他");
    }
    // Missing ratings are filled before grouping, so they form an ordinary group with a label of
    // its own.
    bind::Groups ratings = bind::group_codes(china_valuations[py::str("implied_credit_rate")].attr("fillna"_name)("无评级"));
    py::list sector_of = py::list(sectors);
    py::list rating_of = py::list(ratings.uniques);
    auto codes = bind::view(bonds.codes);
    auto rating_codes = bind::view(ratings.codes);
    const std::size_t n = codes.size();
    // One more than the number of ratings, because codes are shifted up by one to make room for
    // -1. With 3 ratings this is 4: bond code 2 with rating code 1 gives key 3 * 4 + 2 = 14, and
    // (-1, -1) gives 0, so no two pairs share a key.
    const auto n_ratings = static_cast<std::int64_t>(py::len(rating_of)) + 1;
    // Each (bond, rating) pair is labelled once; pairs of one text share its column.
    std::unordered_map<std::int64_t, std::int64_t> column_of_pair;
    py::dict column_of_text;
    py::list columns;
    std::vector<std::int64_t> lc(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t key = (codes[i] + 1) * n_ratings + (rating_codes[i] + 1);
        auto hit = column_of_pair.find(key);
        if (hit == column_of_pair.end()) {
            py::object sector = codes[i] >= 0 ? sector_of[static_cast<std::size_t>(codes[i])] : py::object(py::str("其他"));
            py::object rating = rating_codes[i] >= 0 ? rating_of[static_cast<std::size_t>(rating_codes[i])]
                                                     : py::object(py::str("无评级"));
            py::str text = py::str(sector) + py::str("-") + py::str(rating);
            // Different pairs can spell the same text: a row without a bond code and a bond whose
            // sector was filled both read "其他". The second one reuses the column.
            if (!column_of_text.contains(text)) {
                // The length is taken before the append, so it is the position the new text is
                // about to get; columns therefore stand in order of first appearance.
                column_of_text[text] = py::int_(py::len(columns));
                columns.append(text);
            }
            hit = column_of_pair.emplace(key, column_of_text[text].cast<std::int64_t>()).first;
        }
        lc[i] = hit->second;
    }
    const std::size_t k = py::len(columns);
    bind::F64Array values = bind::new_matrix(n, k);
    const std::span<double> out = bind::view_mut(values);
    // Only plain vectors and the array's own memory are used here, so the lock can be released.
    bind::without_gil([&] { core::indicator_rows(lc, k, out); });
    return bind::make_frame(values, index, bind::pandas().attr("Index"_name)(columns, "dtype"_a = "object"));
}

}  // namespace attribution_module
