// Exact sums of the parts' E-step statistics (see part_stats.h). An exact
// sum is a fixed-point number with a digit of 32 bits for every 32 bits of
// the range of doubles, each digit held in a double: a double added
// touches three digits, and the digits stay exact integers until they
// near 2^53, long after the carries have been passed on.
#include "part_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tarnwick {

namespace {

constexpr double kDigitBase = 4294967296.0;  // 2^32
constexpr double kDigitScale = 1.0 / kDigitBase;
constexpr int kLowestExponent = -1074;  // the lowest bit of digit 0
constexpr std::size_t kNaN = kExactDigits;
constexpr std::size_t kPlusInf = kExactDigits + 1;
constexpr std::size_t kMinusInf = kExactDigits + 2;
// Parts summed between carries: each adds below 2^36 to a digit.
constexpr std::size_t kCarryEvery = 65536;

using Digits = std::array<double, kExactSize>;

// Adds the finite double v to the digits d, exactly.
void add_finite(double* d, double v) {
  if (v == 0.0) return;
  int e = 0;
  const double f = std::frexp(std::fabs(v), &e);  // |v| = f 2^e, f in [0.5, 1)
  std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
  int shift = e - 53 - kLowestExponent;  // the position of m's lowest bit
  if (shift < 0) {  // a subnormal: the bits shifted out are zeros
    m >>= -shift;
    shift = 0;
  }
  const std::size_t i = static_cast<std::size_t>(shift / 32);
  const int r = shift % 32;
  const std::uint64_t a = (m & 0xffffffffu) << r;  // below 2^64
  const std::uint64_t b = (m >> 32) << r;          // below 2^53
  const double sign = v < 0.0 ? -1.0 : 1.0;
  d[i] += sign * static_cast<double>(a & 0xffffffffu);
  d[i + 1] += sign * (static_cast<double>(a >> 32) +
                      static_cast<double>(b & 0xffffffffu));
  d[i + 2] += sign * static_cast<double>(b >> 32);
}

void add(double* d, double v) {
  if (std::isnan(v)) {
    d[kNaN] += 1.0;
  } else if (std::isinf(v)) {
    d[v > 0.0 ? kPlusInf : kMinusInf] += 1.0;
  } else {
    add_finite(d, v);
  }
}

// Passes the carries up: every digit but the top one in [0, 2^32).
void carry(double* d) {
  for (std::size_t i = 0; i + 1 < kExactDigits; ++i) {
    const double c = std::floor(d[i] * kDigitScale);
    d[i] -= c * kDigitBase;
    d[i + 1] += c;
  }
}

bool bit_at(const double* d, long i) {
  const std::uint64_t digit = static_cast<std::uint64_t>(d[i / 32]);
  return (digit >> (i % 32)) & 1u;
}

// The position of the highest set bit of x > 0.
int highest_bit(std::uint64_t x) {
  int h = 0;
  for (int step = 32; step > 0; step /= 2) {
    if (x >> (h + step)) h += step;
  }
  return h;
}

// A positive sum (digits carried, top nonzero digit t) rounded to the
// nearest double, ties to even.
double rounded_positive(const double* d, long t) {
  const std::uint64_t top = static_cast<std::uint64_t>(d[t]);
  const long highest = 32 * t + highest_bit(top);
  const long low = std::max(highest - 52, 0L);
  std::uint64_t m = 0;
  bool guard = false;
  bool sticky = false;
  if (t >= 2 && top < (std::uint64_t(1) << 32)) {
    // The top 96 bits, shifted so that the highest is bit 95: the
    // mantissa, then the guard bit, then the rest for the sticky bit.
    const int lead = 31 - highest_bit(top);
    const std::uint64_t hi = (top << 32) | static_cast<std::uint64_t>(d[t - 1]);
    const std::uint64_t lo = static_cast<std::uint64_t>(d[t - 2]);
    const std::uint64_t window = lead ? (hi << lead) | (lo >> (32 - lead)) : hi;
    const std::uint64_t rest = (lo << (32 + lead)) & 0xffffffff00000000u;
    m = window >> 11;
    guard = (window >> 10) & 1u;
    sticky = (window & 0x3ffu) != 0 || rest != 0;
    for (long i = 0; i < t - 2 && !sticky; ++i) sticky = d[i] != 0.0;
  } else {
    for (long b = highest; b >= low; --b) m = (m << 1) | (bit_at(d, b) ? 1u : 0u);
    if (low > 0) {
      guard = bit_at(d, low - 1);
      for (long b = low - 2; b >= 0 && !sticky; --b) sticky = bit_at(d, b);
    }
  }
  if (guard && (sticky || (m & 1u))) ++m;
  return std::ldexp(static_cast<double>(m), static_cast<int>(low) + kLowestExponent);
}

// The exact sum rounded to the nearest double (ties to even).
double rounded(const double* exact) {
  if (exact[kNaN] > 0.0 || (exact[kPlusInf] > 0.0 && exact[kMinusInf] > 0.0)) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (exact[kPlusInf] > 0.0) return std::numeric_limits<double>::infinity();
  if (exact[kMinusInf] > 0.0) return -std::numeric_limits<double>::infinity();
  Digits d;
  std::copy(exact, exact + kExactDigits, d.begin());
  carry(d.data());
  double sign = 1.0;
  if (d[kExactDigits - 1] < 0.0) {
    for (std::size_t i = 0; i < kExactDigits; ++i) d[i] = -d[i];
    carry(d.data());
    sign = -1.0;
  }
  long t = static_cast<long>(kExactDigits) - 1;
  while (t >= 0 && d[static_cast<std::size_t>(t)] == 0.0) --t;
  if (t < 0) return 0.0;
  return sign * rounded_positive(d.data(), t);
}

// Double-double numbers (hi + lo, |lo| within half an ulp of hi).
struct Pair {
  double hi;
  double lo;
};

Pair quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

Pair two_sum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

Pair pair_of(const double* exact) {
  const double hi = rounded(exact);
  if (!std::isfinite(hi)) return {hi, 0.0};
  Digits rest;
  std::copy(exact, exact + kExactSize, rest.begin());
  add_finite(rest.data(), -hi);
  return {hi, rounded(rest.data())};
}

Pair times(Pair a, Pair b) {
  const double p = a.hi * b.hi;
  const double e = std::fma(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi);
  return quick_two_sum(p, e);
}

Pair minus(Pair a, Pair b) {
  const Pair s = two_sum(a.hi, -b.hi);
  return quick_two_sum(s.hi, s.lo + (a.lo - b.lo));
}

Pair divided(Pair a, Pair b) {
  const double q1 = a.hi / b.hi;
  const Pair r = minus(a, times({q1, 0.0}, b));
  return quick_two_sum(q1, r.hi / b.hi);
}

// Where the exact sums of a layout are, by kind.
struct Places {
  Places(double* exact, const PartStatsLayout& layout)
      : sums(exact),
        weight(sums + layout.sums * kExactSize),
        moment(weight + layout.K * kExactSize),
        square(moment + layout.K * layout.p * kExactSize) {}
  double* sums;
  double* weight;  // W, by state
  double* moment;  // P = sum of w m, p by state
  double* square;  // A = sum of S + w m m', upper triangles by state
};

std::size_t triangle(std::size_t i, std::size_t j) { return j * (j + 1) / 2 + i; }

}  // namespace

void sum_parts_exactly(const double* parts, std::size_t n_parts,
                       const PartStatsLayout& layout, double* exact) {
  const std::size_t n_values = layout.exact_values();
  std::fill(exact, exact + n_values * kExactSize, 0.0);
  const Places at(exact, layout);
  const std::size_t K = layout.K;
  const std::size_t p = layout.p;
  const std::size_t tri = p * (p + 1) / 2;
  for (std::size_t n = 0; n < n_parts; ++n) {
    const double* s = parts + n * layout.size();
    for (std::size_t i = 0; i < layout.sums; ++i) add(at.sums + i * kExactSize, s[i]);
    const double* w = s + layout.sums;
    const double* mean = w + K;
    const double* scatter = mean + p * K;
    for (std::size_t k = 0; k < K; ++k) {
      add(at.weight + k * kExactSize, w[k]);
      // A part without weight in the state adds nothing to its moments.
      if (w[k] == 0.0) continue;
      const double* m = mean + k * p;
      const double* S = scatter + k * p * p;
      for (std::size_t j = 0; j < p; ++j) {
        // w m_j = wm + wm_error exactly, and each times m_i likewise.
        const double wm = w[k] * m[j];
        const double wm_error = std::fma(w[k], m[j], -wm);
        double* P = at.moment + (k * p + j) * kExactSize;
        add(P, wm);
        add(P, wm_error);
        for (std::size_t i = 0; i <= j; ++i) {
          double* A = at.square + (k * tri + triangle(i, j)) * kExactSize;
          const double a = wm * m[i];
          const double b = wm_error * m[i];
          add(A, S[i + j * p]);
          add(A, a);
          add(A, std::fma(wm, m[i], -a));
          add(A, b);
          add(A, std::fma(wm_error, m[i], -b));
        }
      }
    }
    if ((n + 1) % kCarryEvery == 0) {
      for (std::size_t v = 0; v < n_values; ++v) carry(exact + v * kExactSize);
    }
  }
  for (std::size_t v = 0; v < n_values; ++v) carry(exact + v * kExactSize);
}

void add_exact_sums(double* a, const double* b, std::size_t n_values) {
  for (std::size_t v = 0; v < n_values; ++v) {
    double* x = a + v * kExactSize;
    const double* y = b + v * kExactSize;
    for (std::size_t i = 0; i < kExactSize; ++i) x[i] += y[i];
    carry(x);
  }
}

void finish_part_stats(const double* exact, const PartStatsLayout& layout,
                       double* out) {
  // Read only: the places are computed on a const array.
  const Places at(const_cast<double*>(exact), layout);
  const std::size_t K = layout.K;
  const std::size_t p = layout.p;
  const std::size_t tri = p * (p + 1) / 2;
  for (std::size_t i = 0; i < layout.sums; ++i) out[i] = rounded(at.sums + i * kExactSize);
  double* weight = out + layout.sums;
  double* mean = weight + K;
  double* scatter = mean + p * K;
  for (std::size_t k = 0; k < K; ++k) {
    const Pair W = pair_of(at.weight + k * kExactSize);
    weight[k] = W.hi;
    const bool empty = W.hi == 0.0;
    for (std::size_t j = 0; j < p; ++j) {
      const Pair P = pair_of(at.moment + (k * p + j) * kExactSize);
      const Pair m = empty ? Pair{0.0, 0.0} : divided(P, W);
      mean[k * p + j] = m.hi + m.lo;
      for (std::size_t i = 0; i <= j; ++i) {
        const double* A = at.square + (k * tri + triangle(i, j)) * kExactSize;
        double value = 0.0;
        if (empty) {
          value = rounded(A);
        } else {
          // A - P_i P_j / W, rounded once.
          const Pair Pi = i == j ? P : pair_of(at.moment + (k * p + i) * kExactSize);
          const Pair Q = divided(times(Pi, P), W);
          if (std::isfinite(Q.hi) && std::isfinite(Q.lo)) {
            Digits rest;
            std::copy(A, A + kExactSize, rest.begin());
            add_finite(rest.data(), -Q.hi);
            add_finite(rest.data(), -Q.lo);
            value = rounded(rest.data());
          } else {
            value = rounded(A) - (Q.hi + Q.lo);
          }
        }
        scatter[k * p * p + i + j * p] = value;
        scatter[k * p * p + j + i * p] = value;
      }
    }
  }
}

}  // namespace tarnwick
