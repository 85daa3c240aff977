// The E-step statistics of many parts of the data (the shards of a cluster),
// each packed in one column, combined in part order: sums added, each
// state's weight, mean and centred scatter merged pairwise. The order is
// fixed by the parts, not by the workers that computed them, so the result
// does not depend on how many workers there are or which holds which part.
#ifndef TARNWICK_PART_STATS_H
#define TARNWICK_PART_STATS_H

#include <cstddef>

namespace tarnwick {

// A part's column: `sums` numbers that add, then the moments of K states
// over p columns: weights (K), means (p x K), scatters (p x p x K, full).
struct PartStatsLayout {
  std::size_t sums;
  std::size_t K;
  std::size_t p;
  std::size_t size() const { return sums + K * (1 + p + p * p); }
};

// Combines parts[0], parts[1], ... (each `layout.size()` numbers) in that
// order into out, with the arithmetic of a left fold of pairwise merges: a
// state without weight on one side takes the other side's mean and scatter.
void combine_part_stats(const double* const* parts, std::size_t n_parts,
                        const PartStatsLayout& layout, double* out);

}  // namespace tarnwick

#endif
