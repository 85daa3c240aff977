// The transition matrix of each move (transitions.h).
#include "transitions.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "fast_exp.h"

namespace tarnwick {

using arma::uword;

namespace {
// Each value ORs a flag, with no early return, so the loop can be vectorised. |x| <= DBL_MAX is
// false for both infinities and for NaN, because every comparison with NaN is false.
bool all_finite(const double* x, uword n) {
  int bad = 0;
#ifdef _OPENMP
#pragma omp simd reduction(| : bad)
#endif
  for (uword i = 0; i < n; ++i) {
    bad |= !(std::fabs(x[i]) <= std::numeric_limits<double>::max());
  }
  return bad == 0;
}

// Below this a softmax term's exponential would leave the normal range of
// the scaled passes (and of exp_nonpositive).
constexpr double kLowestTerm = -700.0;
}  // namespace

// K and ld come from A if it is given, otherwise from logA. With both null they are 0. varying()
// stays false because design_ is left null.
Transitions Transitions::constant(const arma::mat* A, const arma::mat* logA) {
  Transitions m;
  m.A_ = A;
  m.logA_ = logA;
  const arma::mat* any = A != nullptr ? A : logA;
  m.K_ = any != nullptr ? any->n_cols : 0;
  m.ld_ = any != nullptr ? any->n_rows : 0;
  return m;
}

Transitions::Transitions(const arma::cube& coef, const arma::mat& design,
                         uword row0)
    : coef_(&coef), design_(&design), row0_(row0), K_(coef.n_rows),
      q_(coef.n_slices), ld_(coef.n_rows) {
#ifdef TARNWICK_WIDE_MOVES
  // These are function-local statics, so the processor is queried once per process rather than
  // once per construction.
  static const bool wide = __builtin_cpu_supports("avx2");
  wide_ = wide;
#endif
#ifdef TARNWICK_WIDER_MOVES
  static const bool wider = __builtin_cpu_supports("avx512f");
  wider_ = wider;
#endif
  // Packing needs every diagonal coefficient in every slice to be exactly 0. For example, K = 3
  // and q = 2 give m = 6 <= 30 and q <= 8, so the matrix is packed and off_coef_ holds 12 values.
  bool zero_diagonal = true;
  for (uword c = 0; c < q_; ++c) {
    for (uword i = 0; i < K_; ++i) zero_diagonal &= coef(i, i, c) == 0.0;
  }
  const uword m = K_ * (K_ - 1);
  packed_ = zero_diagonal && K_ > 1 && q_ <= kPackedColumns &&
            m <= kPackedStates;
  if (!packed_) return;
  // Slice c fills off_coef_[c m, c m + m) column by column, skipping i == j. This matches the
  // index j (K - 1) + (i < j ? i : i - 1) used by moves_batch.
  for (uword c = 0; c < q_; ++c) {
    double* to = off_coef_ + c * m;
    for (uword j = 0; j < K_; ++j) {
      for (uword i = 0; i < K_; ++i) {
        if (i != j) *to++ = coef(i, j, c);
      }
    }
  }
}

// out has the same column-major K x K layout as a coef slice, so entry i of every slice lines up.
// After the shift each logit is <= 0 and is 0 at its row's largest. For example, row logits (1, 3,
// 2) become (-2, 0, -1).
void Transitions::logits(uword t, double* out, double* m) const {
  const uword n = K_ * K_;
  for (uword i = 0; i < n; ++i) out[i] = 0.0;
  const double* z = design_row(t);
  const uword stride = design_stride();
  for (uword c = 0; c < q_; ++c) {
    const double zc = z[c * stride];
    const double* b = coef_->slice_memptr(c);
    for (uword i = 0; i < n; ++i) out[i] += b[i] * zc;
  }
  const double none = -std::numeric_limits<double>::infinity();
  for (uword i = 0; i < K_; ++i) m[i] = none;
  for (uword j = 0; j < K_; ++j) {
    for (uword i = 0; i < K_; ++i) {
      const double v = out[i + j * K_];
      m[i] = v > m[i] ? v : m[i];
    }
  }
  for (uword j = 0; j < K_; ++j) {
    for (uword i = 0; i < K_; ++i) out[i + j * K_] -= m[i];
  }
}

const double* Transitions::linear(uword t, double* scratch,
                                  double& smallest) const {
  smallest = 0.0;
  if (!varying()) return A_->memptr();
  const uword n = K_ * K_;
  double* m = scratch + n;
  double* s = m + K_;
  logits(t, scratch, m);
  // Every term within range (NaN fails too).
  bool fine = true;
  // NaN fails >= as well, so a logit that is not a number also yields null. For example, a shifted
  // logit of -750 returns null.
  for (uword i = 0; i < n; ++i) fine &= scratch[i] >= kLowestTerm;
  if (!fine) return nullptr;
  for (uword i = 0; i < n; ++i) scratch[i] = exp_nonpositive(scratch[i]);
  for (uword i = 0; i < K_; ++i) s[i] = 0.0;
  for (uword j = 0; j < K_; ++j) {
    for (uword i = 0; i < K_; ++i) s[i] += scratch[i + j * K_];
  }
  // Each row sum is at least 1, since its largest term is exp(0), so the inverse is finite.
  for (uword i = 0; i < K_; ++i) s[i] = 1.0 / s[i];
  // Every probability is <= 1, so 1 is the right starting value for the minimum.
  smallest = 1.0;
  for (uword j = 0; j < K_; ++j) {
    for (uword i = 0; i < K_; ++i) {
      double& a = scratch[i + j * K_];
      a *= s[i];
      smallest = a < smallest ? a : smallest;
    }
  }
  return scratch;
}

// This is a log-softmax. Unlike linear(), it has no range check and uses std::exp, because log
// space holds very small probabilities. log s[i] >= 0 because each row sum is at least 1.
const double* Transitions::log(uword t, double* scratch) const {
  if (!varying()) return logA_->memptr();
  double* m = scratch + K_ * K_;
  double* s = m + K_;
  logits(t, scratch, m);
  for (uword i = 0; i < K_; ++i) s[i] = 0.0;
  for (uword j = 0; j < K_; ++j) {
    for (uword i = 0; i < K_; ++i) s[i] += std::exp(scratch[i + j * K_]);
  }
  for (uword i = 0; i < K_; ++i) s[i] = std::log(s[i]);
  for (uword j = 0; j < K_; ++j) {
    for (uword i = 0; i < K_; ++i) scratch[i + j * K_] -= s[i];
  }
  return scratch;
}

void check_transition_design(const arma::mat& design,
                             const std::vector<uword>& starts,
                             const std::vector<uword>& lengths) {
  // A branch-free sweep first (it vectorises: this runs at every E-step),
  // then, only if some value is not finite, the search for the first one.
  bool bad = false;
  for (uword c = 0; c < design.n_cols; ++c) {
    const double* z = design.colptr(c);
    for (std::size_t s = 0; s < starts.size(); ++s) {
      // The last row of a sequence drives no move, so it is excluded. For example, start 10 and
      // length 5 check rows 10..13. Lengths 0 and 1 give an empty range, with no wrap below the
      // start.
      const uword end = starts[s] + lengths[s] - (lengths[s] > 0 ? 1 : 0);
      bad |= !all_finite(z + starts[s], end - starts[s]);
    }
  }
  if (!bad) return;
  // The rows are visited in the same order as the sweep, column then sequence then row, so the
  // first value that is not finite is the one reported, 1-based.
  for (uword c = 0; c < design.n_cols; ++c) {
    const double* z = design.colptr(c);
    for (std::size_t s = 0; s < starts.size(); ++s) {
      for (uword t = starts[s]; t + 1 < starts[s] + lengths[s]; ++t) {
        if (std::isfinite(z[t])) continue;
        throw std::invalid_argument(
            "the transition design must be finite where it drives a move: "
            "row " + std::to_string(t + 1) + ", column " +
            std::to_string(c + 1));
      }
    }
  }
}

}  // namespace tarnwick
