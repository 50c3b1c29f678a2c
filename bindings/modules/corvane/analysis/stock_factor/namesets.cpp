// corvane.analysis.stock_factor.namesets: the factor names of the stock risk model.
//
// The risk model's exposure tables have one column per factor: the style factors, the one
// country factor and the industry factors. Modules find a table's industry columns by
// removing the style and country names from its columns, never by looking names up in
// INDUSTRY_FACTORS.
#include "corvane/bind/names.hpp"
#include "corvane/bind/module.hpp"

namespace namesets_module {

constexpr const char* kIndustries[] = {
    "银行", "计算机", "环保", "商贸零售", "电力设备", "建筑装饰", "建筑材料", "农林牧渔",
    "电子", "交通运输", "汽车", "纺织服饰", "医药生物", "房地产", "通信", "公用事业",
    "综合", "机械设备", "石油石化", "有色金属", "传媒", "家用电器", "基础化工", "非银金融",
    "社会服务", "轻工制造", "国防军工", "美容护理", "煤炭", "食品饮料", "钢铁",
};

constexpr const char* kStyles[] = {
    "beta", "book_to_price", "dividend_yield", "earnings_quality", "earnings_variability",
    "earnings_yield", "growth", "investment_quality", "leverage", "liquidity",
    "longterm_reversal", "mid_cap", "momentum", "non_linear_size", "profitability",
    "residual_volatility", "size",
};

constexpr const char* kCountries[] = {"comovement"};

template <std::size_t N>
py::frozenset names(const char* const (&list)[N]) {
    py::list items;
    for (const char* name : list) items.append(py::str(name));
    return py::frozenset(items);
}

}  // namespace

CORVANE_MODULE(namesets, m) {
    m.doc() = "Factor names of the stock risk model: 31 industry, 17 style and 1 country factor.";
    m.attr("INDUSTRY_FACTORS"_name) = names(kIndustries);
    m.attr("STYLE_FACTORS"_name) = names(kStyles);
    m.attr("COUNTRY_FACTORS"_name) = names(kCountries);
}
