// The E-step statistics of many parts of the data (the shards of a cluster)
// summed without rounding, so that the result does not depend on how the
// parts are grouped: a worker adds up the parts it holds, the calling
// session adds up the workers' sums, and the statistics come out the same
// whichever worker holds which part and however many workers there are.
// Only the final statistics are rounded, once.
//
// A part's statistics are `sums` numbers that add (log-likelihood, state
// weights, transitions, ...) and each state's moments: weight w, mean m (p)
// and centred scatter S (p x p). Summed exactly are the plain sums, and per
// state w, w m and S + w m m' (the products split into exact pairs of
// doubles); the moments of the whole are then W, P / W and
// A - P P' / W, from the exact W, P and A, in double-double arithmetic.
#ifndef TARNWICK_PART_STATS_H
#define TARNWICK_PART_STATS_H

#include <cstddef>

namespace tarnwick {

// A part's statistics, as `size()` numbers: the sums, then the moments of
// K states over p columns: weights (K), means (p x K), scatters (p x p x K).
struct PartStatsLayout {
  std::size_t sums;
  std::size_t K;
  std::size_t p;
  std::size_t size() const { return sums + K * (1 + p + p * p); }
  // Exact sums kept: the sums, W, P and the upper triangles of A.
  std::size_t exact_values() const {
    return sums + K * (1 + p + p * (p + 1) / 2);
  }
};

// One exact sum: fixed-point digits of 32 bits over the whole range of
// doubles (held in doubles, exact below 2^53), then the counts of NaN,
// +Inf and -Inf added.
constexpr std::size_t kExactDigits = 68;
constexpr std::size_t kExactSize = kExactDigits + 3;

// Sets `exact` (layout.exact_values() * kExactSize numbers) to the exact
// sums of the statistics of n_parts parts, one after another in `parts`.
void sum_parts_exactly(const double* parts, std::size_t n_parts,
                       const PartStatsLayout& layout, double* exact);

// Adds the exact sums `b` to `a` (n_values exact sums each).
void add_exact_sums(double* a, const double* b, std::size_t n_values);

// The statistics of all parts (layout.size() numbers) from their exact sums.
void finish_part_stats(const double* exact, const PartStatsLayout& layout,
                       double* out);

}  // namespace tarnwick

#endif
