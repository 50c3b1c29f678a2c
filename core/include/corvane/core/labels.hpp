// Sort score of rating, sector and industry labels.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::core {

// Score of a label given as UTF-8 text; sorting by it, highest first, puts better credit
// ratings first, ordinary names before the catch-all labels and total rows last.
//   "total", "汇总"            -> -3
//   "other", "其他", "无评级"  -> -2
//   "cash", "现金"             -> -1
//   any other text: 200000*#A + 20000*#B + 2000*#C + 200*#D + 100*#'+' - 100*#'-'
//                   + 100000 - (number of code points)
// Letters count in upper case only. (A missing label scores 0; that test is the caller's.)
std::int64_t credit_sector_score(std::string_view utf8_label);

}  // namespace corvane::core
