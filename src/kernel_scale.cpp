// The kernel's scaled emissions: each row's densities divided by its
// largest, far and impossible ones marked, a block of rows at a time.
#include "kernel_parts.h"

#include "fast_exp.h"
#include "labels.h"

namespace tarnwick {
namespace kernel {

namespace {

// A state's scaled emissions of a block (out, from its log densities v and
// the row maxima m): a far density -0.0, an impossible one +0.0; far set
// when there is a far one.
void mark_far(const double* v, const double* m, uword n, double* out,
              bool& far) {
  double any = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(max : any)
#endif
  for (uword i = 0; i < n; ++i) {
    const double d = v[i] - m[i];
    const bool is_far = d < -kFarNats && v[i] != kNegInf;
    out[i] = d >= -kFarNats ? out[i] : (v[i] == kNegInf ? 0.0 : -0.0);
    any = is_far ? 1.0 : any;
  }
  far = far || any != 0.0;
}

// x (K x n, a state at a time) into e (n x K, a row at a time).
template <int KF>
void interleave_fixed(const double* x, uword n, double* e) {
  for (uword i = 0; i < n; ++i) {
    TARNWICK_UNROLL
    for (uword k = 0; k < static_cast<uword>(KF); ++k) {
      e[i * KF + k] = x[k * n + i];
    }
  }
}

void interleave(const double* x, uword n, uword K, double* e) {
  switch (K) {
    case 2: return interleave_fixed<2>(x, n, e);
    case 3: return interleave_fixed<3>(x, n, e);
    case 4: return interleave_fixed<4>(x, n, e);
    case 5: return interleave_fixed<5>(x, n, e);
    case 6: return interleave_fixed<6>(x, n, e);
    default:
      for (uword i = 0; i < n; ++i) {
        for (uword k = 0; k < K; ++k) e[i * K + k] = x[k * n + i];
      }
  }
}

// Rows [t0, t0 + n): e(k, t0 + i) = exp(logb[k * ld + i] - row max), a far
// density -0.0, an impossible one +0.0. False for a row the kernel cannot
// handle (NaN, +Inf, a huge value in a strict run, or no possible state).
// The maxima and
// exponentials are taken a state at a time over the block, so that they
// vectorise, into scratch (2 n + K n doubles); labelled rows are then
// redone alone.
bool scale_rows(const double* logb, uword ld, uword t0, uword n, uword K,
                const arma::vec* labels, bool strict, KernelWork& w,
                double* scratch, double& max_sum, bool& far) {
  const double limit =
      strict ? kHugeLog : std::numeric_limits<double>::max();
  far = false;
  double* m = scratch;
  double* usable = m + n;  // 1 where every value of the row is usable
  double* x = usable + n;  // K x n
  for (uword i = 0; i < n; ++i) {
    m[i] = kNegInf;
    usable[i] = 1.0;
  }
  for (uword k = 0; k < K; ++k) {
    const double* v = logb + k * ld;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (uword i = 0; i < n; ++i) {
      const bool fine = (v[i] >= -limit && v[i] <= limit) || v[i] == kNegInf;
      usable[i] = fine ? usable[i] : 0.0;
      m[i] = v[i] > m[i] ? v[i] : m[i];
    }
  }
  // The bound and the exponential in two loops: GCC vectorises neither
  // half of the single loop (half the speed).
  for (uword k = 0; k < K; ++k) {
    const double* v = logb + k * ld;
    double* out = x + k * n;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (uword i = 0; i < n; ++i) {
      const double d = v[i] - m[i];
      out[i] = d >= -kFarNats ? d : -kFarNats;
    }
#ifdef _OPENMP
#pragma omp simd
#endif
    for (uword i = 0; i < n; ++i) out[i] = exp_nonpositive(out[i]);
    if (labels == nullptr) mark_far(v, m, n, out, far);
  }
  max_sum = 0.0;
  if (labels == nullptr) {
    // No labels: the values are final; only the checks are per row.
    for (uword i = 0; i < n; ++i) {
      if (usable[i] == 0.0 || !std::isfinite(m[i])) return false;
      max_sum += m[i];
      if (!w.row_max.empty()) w.row_max[t0 + i] = m[i];
    }
    interleave(x, n, K, w.E + t0 * K);
    return true;
  }
  for (uword i = 0; i < n; ++i) {
    const uword t = t0 + i;
    if (usable[i] == 0.0) return false;
    const double label = t < labels->n_elem ? (*labels)[t] : NAN;
    double* e = w.E + t * K;
    if (!std::isnan(label)) {
      // Only the labelled state is possible: its density is the row's
      // largest.
      m[i] = kNegInf;
      for (uword k = 0; k < K; ++k) {
        const bool allowed = !label_rules_out(label, k);
        if (allowed) m[i] = logb[k * ld + i];
        e[k] = allowed ? 1.0 : 0.0;
      }
    } else {
      for (uword k = 0; k < K; ++k) {
        const double v = logb[k * ld + i];
        const double d = v - m[i];
        e[k] = d >= -kFarNats ? x[k * n + i] : (v == kNegInf ? 0.0 : -0.0);
        far |= d < -kFarNats && v != kNegInf;
      }
    }
    if (!std::isfinite(m[i])) return false;
    max_sum += m[i];
    if (!w.row_max.empty()) w.row_max[t] = m[i];
  }
  return true;
}

}  // namespace

EmissionBlocks::EmissionBlocks(const arma::vec* labels, bool strict,
                               KernelWork& w, const void* fill, FillFn call)
    : labels_(labels), strict_(strict), w_(w), fill_(fill), call_(call),
      n_((w.T + kEmissionBlock - 1) / kEmissionBlock), max_(n_, 0.0),
      ok_(n_, 0) {
  w.far.assign(n_, 0);
}

bool EmissionBlocks::run(std::size_t b) {
  const uword K = w_.K;
  const uword t0 = b * kEmissionBlock;
  const uword n = std::min(kEmissionBlock, w_.T - t0);
  // Densities, then the scratch of scale_rows: on the stack for up to
  // 6 states.
  double local[kEmissionBlock * 14];
  std::vector<double> heap;
  double* buffer = local;
  if (K > 6) {
    heap.resize((2 * K + 2) * kEmissionBlock);
    buffer = heap.data();
  }
  uword ld = n;
  const double* logb = call_(fill_, t0, n, buffer, ld);
  bool far = false;
  ok_[b] = scale_rows(logb, ld, t0, n, K, labels_, strict_, w_,
                      buffer + K * n, max_[b], far);
  w_.far[b] = far;
  return ok_[b] != 0;
}

bool EmissionBlocks::finish() {
  w_.offset = 0.0;
  for (std::size_t b = 0; b < n_; ++b) {
    if (!ok_[b]) return false;
    w_.offset += max_[b];
  }
  return std::isfinite(w_.offset);
}

}  // namespace kernel

using namespace kernel;

bool scale_log_densities(const arma::mat& logB, const arma::vec& labels,
                         const KernelOptions& options, KernelWork& w) {
  const uword T = w.T, K = w.K;
  if (options.keep_all) w.row_max.assign(T, 0.0);
  auto fill = [&](uword t0, uword, double*, uword& ld) {
    ld = T;
    return logB.memptr() + t0;
  };
  EmissionBlocks blocks(&labels, options.strict, w, fill);
  run_stages(options.threads, {blocks.size()},
             [&](std::size_t, std::size_t b) { return blocks.run(b); });
  const bool ok = blocks.finish();
  w.last_row.clear();
  w.last_row_far = false;
  if (!ok) return false;
  const uword last = T - 1;
  if (!options.last_label_in_backward && last < labels.n_elem &&
      !std::isnan(labels[last])) {
    // Unmasked, on the masked row's scale: may exceed 1.
    double m = kNegInf;
    const double label = labels[last];
    for (uword k = 0; k < K; ++k) {
      if (!label_rules_out(label, k)) m = logB.at(last, k);
    }
    w.last_row.assign(K, 0.0);
    for (uword k = 0; k < K; ++k) {
      const double x = logB.at(last, k) - m;
      double& e = w.last_row[k];
      if (x == kNegInf) {
        e = 0.0;
      } else if (x < -kFarNats) {
        e = -0.0;
        w.last_row_far = true;
      } else {
        e = std::exp(x);
        if (!(e <= kMaxScale)) return false;
      }
    }
  }
  return true;
}

}  // namespace tarnwick
