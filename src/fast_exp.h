// exp(x) for -700 <= x <= 0, within about an ulp of std::exp but several
// times faster (bench/engine-tricks.R): x = n ln2 + r with |r| <= ln2 / 2,
// exp(r) by its Taylor series to degree 13 (truncation below 1e-17), scaled
// by 2^n through the exponent bits. Branch-free, so loops that call it
// vectorise. Shared by the driver's scaled iteration and the multi-sequence
// E-step.
#ifndef TARNWICK_FAST_EXP_H
#define TARNWICK_FAST_EXP_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarnwick {

inline double exp_nonpositive(double x) {
#ifdef TARNWICK_PLAIN_EXP
  return std::exp(x);
#else
  const double shifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to integer
  const double kd = x * 1.4426950408889634 + shifter;
  const double n = kd - shifter;
  const double r = (x - n * 6.93147180369123816490e-01) -
                   n * 1.90821492927058770002e-10;
  double p = 1.0 / 6227020800.0;  // 1/13!
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  std::int64_t bits;
  std::memcpy(&bits, &kd, sizeof bits);
  const std::int64_t exponent = bits - 0x4338000000000000LL + 1023;
  const std::uint64_t scale_bits = static_cast<std::uint64_t>(exponent) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return p * scale;
#endif
}

}  // namespace tarnwick

#endif
