// Stock industries by industry standard.
#include "corvane/bind/names.hpp"
#include "classification.hpp"

namespace classification_module {

// ------------------------------------------------------------------ stock industries
// Row of an industry answer for each (answer date code, holding id code) pair.
class PairRows {
public:
    // A direct table when it is not much larger than the answer, else a hash table.
    PairRows(std::size_t dates, std::size_t ids, std::size_t answer_rows) : ids_(ids) {
        const std::size_t cells = dates * ids;
        if (cells <= std::max<std::size_t>(std::size_t{1} << 22, 4 * answer_rows)) dense_.assign(cells, -1);
    }
    // False when the pair was already there.
    bool insert(std::int64_t d, std::int64_t i, std::int64_t row) {
        std::int64_t& slot = dense_.empty() ? sparse_.try_emplace(key(d, i), -1).first->second
                                            : dense_[static_cast<std::size_t>(key(d, i))];
        if (slot >= 0) return false;
        slot = row;
        return true;
    }
    std::int64_t find(std::int64_t d, std::int64_t i) const {
        if (d < 0 || i < 0) return -1;
        if (!dense_.empty()) return dense_[static_cast<std::size_t>(key(d, i))];
        auto it = sparse_.find(key(d, i));
        return it == sparse_.end() ? -1 : it->second;
    }

private:
    std::int64_t key(std::int64_t d, std::int64_t i) const { return d * static_cast<std::int64_t>(ids_) + i; }
    std::size_t ids_;
    std::vector<std::int64_t> dense_;
    std::unordered_map<std::int64_t, std::int64_t> sparse_;
};

py::tuple stock_industry(py::object indv_day_weights, py::object indv_day_returns, py::object concerned_dates,
                         py::object standard) {
    bind::check_exact_str(standard, "standard");
    Holding h = read_holding(indv_day_weights, "indv_day_weights");
    bind::require_series(indv_day_returns, "indv_day_returns");
    const std::int64_t stock = label_position(h.type.labels, asset_type("STOCK"));
    bind::LevelCodes r_type = bind::level_codes(indv_day_returns.attr("index"_name), py::str("asset_type"));
    const bool held = uses(h.type, stock) && uses(r_type, label_position(r_type.labels, asset_type("STOCK")));
    py::object rows = ascending(concerned_dates);
    bind::F64Array ret = returns_on_rows(h, indv_day_returns, "indv_day_returns");
    if (!held) return finish_with_others(h, ret, rows, nullptr, py::none(), stock);

    // Industry dates: the analysed dates, or, when the first one is no exchange trading day,
    // the bank trading days from the exchange trading day before it.
    py::object calendar = global("calendar_data");
    py::object first = concerned_dates[py::int_(0)], last = concerned_dates[py::int_(-1)];
    py::object industry_dates = concerned_dates;
    bool borrow = false;
    if (!py::bool_(calendar.attr("is_exchange_trading_date"_name)(first))) {
        py::object start = calendar.attr("get_exchange_previous_trading_date"_name)(first);
        industry_dates = calendar.attr("get_bank_trading_dates"_name)(start, last);
        borrow = true;
    }

    // Stocks in order of first appearance; every stock row gets its stock's code, other rows -1.
    const auto tc = bind::view(h.type.codes), ic = bind::view(h.id.codes), dc = bind::view(h.date.codes);
    bind::I64Array keys(static_cast<py::ssize_t>(h.rows)), stock_code(static_cast<py::ssize_t>(h.rows));
    for (std::size_t i = 0; i < h.rows; ++i) keys.mutable_data()[i] = tc[i] == stock ? ic[i] : -1;
    std::vector<std::size_t> first_row;
    const std::size_t n_stocks =
        first_appearance(bind::view(keys), {stock_code.mutable_data(), h.rows}, first_row);
    py::list stocks, all_ids = h.id.labels.attr("tolist"_name)();
    for (std::size_t k : first_row) {
        const std::int64_t c = ic[k];
        stocks.append(c >= 0 ? py::object(all_ids[static_cast<std::size_t>(c)]) : py::object(py::float_(kNaN)));
    }

    py::object answer = global("industry_data").attr("get_stock_industry"_name)(stocks, industry_dates, standard);
    if (answer.is_none())
        bind::raise_error("MissingData", py::str("行业分类"), stocks, industry_dates);
    const std::string answer_name = bind::answer_of("industry_data.get_stock_industry");
    bind::F64Strided values = bind::frame_values(answer, answer_name);

    // The answer's rows by (date, order_book_id), matched to the stock rows by value.
    py::object a_index = answer.attr("index"_name);
    bind::LevelCodes a_date = bind::level_codes(a_index, py::int_(0));
    bind::LevelCodes a_id = bind::level_codes(a_index, py::int_(1));
    bind::I64Array date_to_answer(a_date.labels.attr("get_indexer"_name)(h.date.labels));
    bind::I64Array answer_id_to_holding(h.id.labels.attr("get_indexer"_name)(a_id.labels));
    const auto ad = bind::view(a_date.codes), aid = bind::view(a_id.codes);
    PairRows pairs(static_cast<std::size_t>(py::len(a_date.labels)), static_cast<std::size_t>(py::len(h.id.labels)),
                   ad.size());
    for (std::size_t row = 0; row < ad.size(); ++row) {
        const std::int64_t hid = aid[row] < 0 ? -1 : answer_id_to_holding.data()[aid[row]];
        if (ad[row] < 0 || hid < 0) continue;
        if (!pairs.insert(ad[row], hid, static_cast<std::int64_t>(row)))
            throw py::value_error("cannot reindex on an axis with duplicate labels");
    }
    bind::I64Array membership(static_cast<py::ssize_t>(h.rows));
    std::int64_t* m = membership.mutable_data();
    for (std::size_t i = 0; i < h.rows; ++i)
        m[i] = tc[i] == stock && dc[i] >= 0 ? pairs.find(date_to_answer.data()[dc[i]], ic[i]) : -1;
    // The first holding date borrows each of its stocks' memberships of the answer's first day
    // (the exchange trading day before it), matched by stock; a stock the answer does not list
    // on that day stays without membership.
    if (borrow && !first_row.empty()) {
        const std::int64_t first_date = dc[first_row[0]];
        const std::int64_t answer_first = ad.empty() ? -1 : ad[0];
        for (std::size_t i = 0; i < h.rows; ++i)
            if (tc[i] == stock && dc[i] == first_date) m[i] = pairs.find(answer_first, ic[i]);
    }

    core::ClassGrid g(static_cast<std::size_t>(py::len(h.date.labels)), static_cast<std::size_t>(values.shape(1)));
    const core::TableView memberships = bind::table_view(values);
    const core::MembershipRows member_rows{dc, bind::view(stock_code), bind::view(membership), bind::view(h.weight),
                                           bind::view(ret), n_stocks};
    bind::without_gil([&] { core::accumulate_memberships(memberships, member_rows, g); });
    ClassTable t = on_rows(g, h.date, rows);
    return finish_with_others(h, ret, rows, &t, answer.attr("columns"_name), stock);
}

}  // namespace classification_module
