// exp(x) for -700 <= x <= 700 (the callers pass x <= 0 but for the
// transition logits), within about an ulp of std::exp but several times
// faster: x = (64 m + j) ln2 / 64 + r with |r| <= ln2 / 128, so exp(x) =
// 2^m 2^(j / 64) exp(r), with 2^(j / 64) from a table of correctly rounded
// values and exp(r) - 1 by its Taylor series to degree 6 (truncation below
// 4e-19); the result t + t (exp(r) - 1) rounds once more. Worst error over
// 2e6 random arguments against a long-double exp: 1.94e-16 relative (the
// degree-13 series without a table it replaced: 1.77e-16, at 2.5 times
// the cost). Branch-free, with a table read that 4-wide vector units
// gather, so loops that call it vectorise. Shared by the scaled emissions,
// the transition logits and the logit update.
#ifndef TARNWICK_FAST_EXP_H
#define TARNWICK_FAST_EXP_H

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarnwick {

// 2^(j / 64), j = 0 .. 63, each correctly rounded.
alignas(64) inline constexpr double kExp2Sixtyfourths[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0,
    0x1.0874518759bc8p+0, 0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0,
    0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0, 0x1.172b83c7d517bp+0,
    0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0,
    0x1.2d285a6e4030bp+0, 0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0,
    0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0, 0x1.3dea64c123422p+0,
    0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0,
    0x1.56f4736b527dap+0, 0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0,
    0x1.6247eb03a5585p+0, 0x1.6623882552225p+0, 0x1.6a09e667f3bcdp+0,
    0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0,
    0x1.868d99b4492edp+0, 0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0,
    0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0, 0x1.9c49182a3f090p+0,
    0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0,
    0x1.bcc1e904bc1d2p+0, 0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0,
    0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0, 0x1.d5818dcfba487p+0,
    0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0,
    0x1.fa7c1819e90d8p+0,
};

inline double exp_nonpositive(double x) {
#ifdef TARNWICK_PLAIN_EXP
  return std::exp(x);
#else
  const double shifter = 6755399441055744.0;  // 1.5 * 2^52: rounds to integer
  const double kd = x * 92.332482616893656 + shifter;  // x 64 / ln 2
  const double n = kd - shifter;
  // ln 2 / 64 in two parts: n times the first is exact.
  const double r = (x - n * (6.93147180369123816490e-01 / 64)) -
                   n * (1.90821492927058770002e-10 / 64);
  double p = 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r;
  std::int64_t k;
  std::memcpy(&k, &kd, sizeof k);
  k -= 0x4338000000000000LL;  // the integer n, exactly
  const double table = kExp2Sixtyfourths[k & 63];
  std::uint64_t bits;
  std::memcpy(&bits, &table, sizeof bits);
  // 2^m into the table value's exponent (m = floor(n / 64)).
  bits += static_cast<std::uint64_t>(k >> 6) << 52;
  double t;
  std::memcpy(&t, &bits, sizeof t);
  return t + t * p;
#endif
}

}  // namespace tarnwick

#endif
