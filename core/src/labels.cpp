/*
 * Scores a label: three sets of special words get fixed negative scores, and other text gets a sum
 * over its letters and signs less its length.
 */
#include "corvane/core/labels.hpp"

namespace corvane::core {

std::int64_t credit_sector_score(std::string_view s) {
    if (s == "total" || s == "汇总") return -3;
    if (s == "other" || s == "其他" || s == "无评级") return -2;
    if (s == "cash" || s == "现金") return -1;

    std::int64_t total = 100000;
    std::int64_t code_points = 0;
    for (unsigned char ch : s) {
        // Every byte that is not a UTF-8 continuation byte starts one code point.
        if ((ch & 0xC0) != 0x80) ++code_points;
        switch (ch) {
            case 'A': total += 200000; break;
            case 'B': total += 20000; break;
            case 'C': total += 2000; break;
            case 'D': total += 200; break;
            case '+': total += 100; break;
            case '-': total -= 100; break;
            default: break;
        }
    }
    // "AA+" gives 100000 + 400000 + 100 - 3 = 500097; with equal letter sums the shorter label
    // scores higher.
    return total - code_points;
}

}  // namespace corvane::core
