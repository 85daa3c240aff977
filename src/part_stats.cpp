// Combining the parts' E-step statistics on the calling session: a few
// operations per number, so that a fit over thousands of parts costs the
// calling session about as much as one over a few.
#include "part_stats.h"

#include <algorithm>

namespace tarnwick {

namespace {

// Merges part b's moments into the running moments a, state by state, as
// (w, mean, scatter) = (wa + wb, ma + d wb / w, Sa + Sb + d d' wa wb / w)
// with d = mb - ma. Each product and sum is written out in the order of
// the formula, so that the result is the same to the last bit wherever it
// is computed.
void merge_moments(double* a, const double* b, std::size_t K, std::size_t p) {
  double* wa = a;
  double* ma = a + K;
  double* Sa = ma + p * K;
  const double* wb = b;
  const double* mb = b + K;
  const double* Sb = mb + p * K;
  const std::size_t pp = p * p;
  for (std::size_t k = 0; k < K; ++k) {
    const double w_a = wa[k];
    const double w_b = wb[k];
    const double w = w_a + w_b;
    wa[k] = w;
    if (w_b == 0.0) continue;
    double* mean = ma + k * p;
    double* scatter = Sa + k * pp;
    const double* mean_b = mb + k * p;
    const double* scatter_b = Sb + k * pp;
    if (w_a == 0.0) {
      std::copy(mean_b, mean_b + p, mean);
      std::copy(scatter_b, scatter_b + pp, scatter);
      continue;
    }
    const double spread = w_a * w_b / w;
    const double share = w_b / w;
    for (std::size_t j = 0; j < p; ++j) {
      const double dj = mean_b[j] - mean[j];
      for (std::size_t i = 0; i < p; ++i) {
        const double di = mean_b[i] - mean[i];
        const double sum = scatter[i + j * p] + scatter_b[i + j * p];
        scatter[i + j * p] = sum + di * dj * spread;
      }
    }
    for (std::size_t i = 0; i < p; ++i) {
      mean[i] = mean[i] + (mean_b[i] - mean[i]) * share;
    }
  }
}

}  // namespace

void combine_part_stats(const double* const* parts, std::size_t n_parts,
                        const PartStatsLayout& layout, double* out) {
  const std::size_t size = layout.size();
  if (n_parts == 0) {
    std::fill(out, out + size, 0.0);
    return;
  }
  std::copy(parts[0], parts[0] + size, out);
  for (std::size_t n = 1; n < n_parts; ++n) {
    const double* b = parts[n];
    for (std::size_t i = 0; i < layout.sums; ++i) out[i] = out[i] + b[i];
    merge_moments(out + layout.sums, b + layout.sums, layout.K, layout.p);
  }
}

}  // namespace tarnwick
