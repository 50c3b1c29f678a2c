// Logarithmic (Carino) linking of daily returns over an analysis period.
#pragma once

#include <span>

namespace corvane::core {

// Text of the failure raised when a side's net value is negative.
inline constexpr const char* kNegativeNetValueMessage = "组合日收益率小于负1, 无法分析";

// Product of (1 + r) over the series; a missing (NaN) return counts as 0.
double net_value(std::span<const double> returns);

// The period factor (P - B) / (ln P - ln B) of two net values, B where P == B, 0 where one
// of them is 0; finite also when P and B differ by a few units in the last place. The
// logarithm of P / B is log1p(P / B - 1) within a factor of two, ln P - ln B beyond it.
double period_factor(double P, double B);

// The daily factor (ln(1 + p) - ln(1 + b)) / (p - b) of one date, 1 / (1 + b) wherever that
// is not finite (p == b among others).
double daily_factor(double p, double b);

// Per-date linking coefficients of a portfolio side `p` against a benchmark side `b`
// (same length, date by date), written to `out`.
//   period factor  k = (P - B) / (ln P - ln B), or B where P == B
//   daily factor   k_t = (ln(1+p_t) - ln(1+b_t)) / (p_t - b_t), replaced by 1/(1+b_t)
//                  wherever it is not finite (0/0 on days where p_t == b_t, among others)
//   coefficient_t  = k * k_t
// Throws AnalysisError when either net value is negative (portfolio tested first).
void linking_coefficients(std::span<const double> p, std::span<const double> b, std::span<double> out);

}  // namespace corvane::core
