// Equity look-through: holdings that follow an index replaced by the index's constituent
// stocks, summed with the directly held stocks per (date, stock).
//
// Dates arrive as codes on one ascending date axis; stock ids as label codes on an axis the
// binding layer grows while it reads the pieces and sorts at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/core/holdings.hpp"
#include "corvane/core/table.hpp"

namespace corvane::core {

// Per date code, the sum of the weights of the rows whose id code is `id` (missing weights
// add nothing; a date whose rows are all missing stays missing, a date without rows too).
// Returns the number of rows of that id.
std::size_t weights_of_id(Codes id_codes, std::int64_t id, Codes date_codes, std::span<const double> weights,
                          std::span<double> by_date);

class StockWeightSums {
public:
    // One holding looked through its index: per date d of the date axis, the holding's weight
    // holding[d] (missing: not held) times each constituent weight of the index's row
    // index_rows[d] (-1: no row). A missing product gives no entry.
    void add_lookthrough(std::span<const double> holding, Positions index_rows, const TableView& index_weights,
                         Codes stock_labels);

    // Directly held stocks: one entry per row whose type is kept (keep_type[type code]), its
    // stock label stock_labels[id code], a missing weight included (its pair sums to 0).
    // Returns whether any row was a stock.
    bool add_direct(Codes date_codes, Codes id_codes, Positions stock_labels, Codes type_codes,
                    std::span<const std::uint8_t> keep_type, std::span<const double> weights);

    // The sum per (date, stock) pair, missing values skipped, ordered by date code and then by
    // label_rank[label]: the pairs' date codes, ranks and sums.
    struct Sums {
        std::vector<std::int64_t> dates;
        std::vector<std::int64_t> ranks;
        std::vector<double> values;
    };
    Sums finish(std::span<const std::int64_t> label_rank) const;

private:
    struct Entry {
        std::int64_t date;
        std::int64_t label;
        double value;
    };
    std::vector<Entry> entries_;
};

}  // namespace corvane::core
