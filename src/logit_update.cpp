// Newton steps for m weighted multinomial logits over shared rows (see
// logit_update.h). Every step of every logit needs Q, and all but a
// logit's last step the gradient and information too; each pass over the
// rows computes them for every logit that waits for an evaluation, so the
// K origin states of the transition update cost one pass per step between
// them.
#include "logit_update.h"

#include "fast_exp.h"
#include "parallel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace tarnwick {

namespace {

// Rows per block of the sums: fixed, so that the sums (added in block
// order) do not depend on the thread count.
constexpr arma::uword kBlockRows = 1024;
// Doubles between blocks' sums, so that two threads never write one line.
constexpr arma::uword kPad = 8;
// Rows whose information terms are added to the sums together: one load
// and store of each sum per this many rows.
constexpr arma::uword kHeldRows = 4;

// Loops over all logits' values at once, which the compiler is to
// vectorise even where -O2 alone would not.
#ifdef _OPENMP
#define TARNWICK_LOGIT_SIMD _Pragma("omp simd")
#else
#define TARNWICK_LOGIT_SIMD
#endif

// x86-64 builds carry a second copy of the rows' arithmetic for processors
// with 4-wide vectors, chosen at run time (the same operations on each
// value: the results do not change).
#if defined(__GNUC__) && defined(__x86_64__)
#define TARNWICK_LOGIT_WIDE 1
#endif

enum Need { kNone = 0, kValue = 1, kDerivatives = 2 };

// The sizes of one problem and the layout of a block's sums, all logits
// side by side (logit i of category j at i + m j, the layout of the
// coefficients): Q's row sums sum n lse (m), sum n p_j z_c (m C q, at
// [i + m j + m C c]), and sum n p_j (1[j = l] - p_l) z_c z_d over category
// pairs j <= l and covariate pairs c <= d (at [i + m (jl + P cd)]). Every
// category is summed, the baselines too: the loops then run over whole
// rows of values, and the few unused sums cost less than gathering.
struct Shape {
  arma::uword T, q, m, C, nf, n, P, cov_pairs, grad_at, info_at, size;
  Shape(arma::uword rows, arma::uword covs, arma::uword logits,
        arma::uword cats)
      : T(rows), q(covs), m(logits), C(cats), nf(cats - 1), n(logits * cats),
        P(cats * (cats + 1) / 2), cov_pairs(covs * (covs + 1) / 2),
        grad_at(logits), info_at(logits + n * covs),
        size(info_at + logits * P * cov_pairs) {}
  arma::uword block_size() const { return size + kPad; }
  // Per block: the row's covariates, weights, largest logits, row sums,
  // exponentials, n p, and the pair weights and covariate products of
  // kHeldRows rows.
  arma::uword scratch_size() const {
    return q + 3 * m + 2 * n + kHeldRows * (m * P + cov_pairs) + kPad;
  }
  // The index of the category pair j <= l.
  arma::uword pair(arma::uword j, arma::uword l) const {
    return j * C - j * (j + 1) / 2 + l;
  }
};

// One logit's Newton iteration, advanced after each pass over the rows.
struct LogitState {
  Need need = kNone;
  bool searching = false;  // the evaluation is a candidate step
  int step = 0;            // accepted steps
  double q_cur = 0;        // Q at the accepted coefficients
  double size = 1;         // the current fraction of the Newton step
  double promise = 0;      // the gain the full step promises
};

// Solves A x = g (A symmetric, D x D, by rows) by Cholesky, with L as
// scratch; a matrix too near singular for it gets the small ridge the R
// code used. False when even that fails.
bool factor(const std::vector<double>& A, std::vector<double>& L,
            arma::uword D, double ridge);

bool cholesky_solve(const std::vector<double>& A, std::vector<double>& L,
                    arma::uword D, const double* g, double* x) {
  double top = 0;
  for (arma::uword k = 0; k < D; ++k) top = std::max(top, A[k * D + k]);
  if (!factor(A, L, D, 0) && !factor(A, L, D, 1e-8 * std::max(1.0, top))) {
    return false;
  }
  for (arma::uword j = 0; j < D; ++j) {
    double v = g[j];
    for (arma::uword k = 0; k < j; ++k) v -= L[j * D + k] * x[k];
    x[j] = v / L[j * D + j];
  }
  for (arma::uword j = D; j-- > 0;) {
    double v = x[j];
    for (arma::uword k = j + 1; k < D; ++k) v -= L[k * D + j] * x[k];
    x[j] = v / L[j * D + j];
  }
  return true;
}

// The lower Cholesky factor of A + ridge I into L; false when a pivot is
// not clearly positive (a matrix R's solve() would call singular).
bool factor(const std::vector<double>& A, std::vector<double>& L,
            arma::uword D, double ridge) {
  double top = 0;
  for (arma::uword k = 0; k < D; ++k) top = std::max(top, A[k * D + k] + ridge);
  for (arma::uword j = 0; j < D; ++j) {
    double pivot = A[j * D + j] + ridge;
    for (arma::uword k = 0; k < j; ++k) pivot -= L[j * D + k] * L[j * D + k];
    if (!(pivot > 2.220446e-16 * top)) return false;
    L[j * D + j] = std::sqrt(pivot);
    for (arma::uword r = j + 1; r < D; ++r) {
      double v = A[r * D + j];
      for (arma::uword k = 0; k < j; ++k) v -= L[r * D + k] * L[j * D + k];
      L[r * D + j] = v / L[j * D + j];
    }
  }
  return true;
}

// The sums of one pass over the rows for all logits at once, over fixed
// blocks of rows on the pool's threads, added in block order.
class RowSums {
 public:
  RowSums(const arma::mat& Z, const arma::mat& n, const Shape& s, int threads)
      : Z_(Z), n_(n), s_(s), threads_(threads),
        n_blocks_((s.T + kBlockRows - 1) / kBlockRows),
        sums_(n_blocks_ * s.block_size()),
        scratch_(n_blocks_ * s.scratch_size()), total_(s.size) {
#ifdef TARNWICK_LOGIT_WIDE
    static const bool wide = __builtin_cpu_supports("avx2");
    wide_ = wide;
#endif
  }

  // The sums (layout of Shape) at coefficients beta (m x C x q), with
  // weight only for the logits where active[i]; the gradient and
  // information sums only when `derivatives`.
  const double* run(const double* beta, const std::vector<char>& active,
                    bool derivatives) {
    beta_ = beta;
    active_ = active.data();
    parallel_for(threads_, n_blocks_,
                 [this, derivatives](std::size_t b) { block(b, derivatives); });
    const arma::uword len = derivatives ? s_.size : s_.m;
    std::fill(total_.begin(), total_.end(), 0.0);
    for (arma::uword b = 0; b < n_blocks_; ++b) {
      const double* sums = sums_.data() + b * s_.block_size();
      for (arma::uword k = 0; k < len; ++k) total_[k] += sums[k];
    }
    return total_.data();
  }

 private:
  // The loops over the logits are short: with their count fixed at
  // compile time (MF; 0: any count) they need no loop overhead.
  void block(arma::uword b, bool derivatives) {
    switch (s_.m) {
      case 2: return block_fixed<2>(b, derivatives);
      case 3: return block_fixed<3>(b, derivatives);
      case 4: return block_fixed<4>(b, derivatives);
      case 5: return block_fixed<5>(b, derivatives);
      default: return block_fixed<0>(b, derivatives);
    }
  }
  template <int MF>
  void block_fixed(arma::uword b, bool derivatives) {
#ifdef TARNWICK_LOGIT_WIDE
    if (wide_) return block_wide<MF>(b, derivatives);
#endif
    block_body<MF>(b, derivatives);
  }
  template <int MF>
  [[gnu::always_inline]] inline void block_body(arma::uword b,
                                                bool derivatives);
#ifdef TARNWICK_LOGIT_WIDE
  template <int MF>
  __attribute__((target("avx2"))) void block_wide(arma::uword b,
                                                  bool derivatives) {
    block_body<MF>(b, derivatives);
  }
  bool wide_ = false;
#endif

  const arma::mat& Z_;
  const arma::mat& n_;
  const Shape& s_;
  const int threads_;
  const arma::uword n_blocks_;
  std::vector<double> sums_, scratch_, total_;
  const double* beta_ = nullptr;
  const char* active_ = nullptr;
};

// The sums of block b's rows, for all logits at once; a logit that is not
// active gets weight 0, and a row without weight is skipped.
template <int MF>
inline void RowSums::block_body(arma::uword b, bool derivatives) {
  const Shape& s = s_;
  const arma::uword m = MF > 0 ? static_cast<arma::uword>(MF) : s.m;
  const arma::uword n = s.n, q = s.q, T = s.T;
  double* sums = sums_.data() + b * s.block_size();
  std::fill(sums, sums + (derivatives ? s.size : m), 0.0);
  double* z = scratch_.data() + b * s.scratch_size();
  double* w = z + q;
  double* top = w + m;
  double* inv = top + m;
  double* e = inv + m;
  double* np = e + n;
  const arma::uword PM = s.P * m, CP = s.cov_pairs;
  double* W = np + n;                // kHeldRows x PM
  double* zz = W + kHeldRows * PM;   // kHeldRows x CP
  double* grad = sums + s.grad_at;
  double* info = sums + s.info_at;
  const double* Zp = Z_.memptr();
  const double* Np = n_.memptr();
  const double* B = beta_;
  arma::uword held = 0;
  auto add_held = [&]() __attribute__((always_inline)) {
    for (arma::uword k = 0; k < CP; ++k) {
      double* S = info + PM * k;
      if (held == kHeldRows) {
        const double x0 = zz[k], x1 = zz[CP + k], x2 = zz[2 * CP + k],
                     x3 = zz[3 * CP + k];
        const double *W0 = W, *W1 = W + PM, *W2 = W + 2 * PM, *W3 = W + 3 * PM;
        TARNWICK_LOGIT_SIMD
        for (arma::uword r = 0; r < PM; ++r) {
          S[r] += (W0[r] * x0 + W1[r] * x1) + (W2[r] * x2 + W3[r] * x3);
        }
      } else {
        for (arma::uword h = 0; h < held; ++h) {
          const double x = zz[h * CP + k];
          const double* Wh = W + h * PM;
          TARNWICK_LOGIT_SIMD
          for (arma::uword r = 0; r < PM; ++r) S[r] += Wh[r] * x;
        }
      }
    }
    held = 0;
  };
  const arma::uword end = std::min(T, (b + 1) * kBlockRows);
  for (arma::uword t = b * kBlockRows; t < end; ++t) {
    bool any = false;
    for (arma::uword i = 0; i < m; ++i) {
      w[i] = active_[i] ? Np[t + T * i] : 0.0;
      any = any || w[i] > 0;
    }
    if (!any) continue;  // its covariates are never read
    for (arma::uword c = 0; c < q; ++c) z[c] = Zp[t + T * c];
    TARNWICK_LOGIT_SIMD
    for (arma::uword k = 0; k < n; ++k) e[k] = B[k] * z[0];
    for (arma::uword c = 1; c < q; ++c) {
      const double* Bc = B + n * c;
      const double zc = z[c];
      TARNWICK_LOGIT_SIMD
      for (arma::uword k = 0; k < n; ++k) e[k] += Bc[k] * zc;
    }
    for (arma::uword i = 0; i < m; ++i) top[i] = e[i];
    for (arma::uword j = 1; j < s.C; ++j) {
      TARNWICK_LOGIT_SIMD
      for (arma::uword i = 0; i < m; ++i) {
        top[i] = e[i + m * j] > top[i] ? e[i + m * j] : top[i];
      }
    }
    for (arma::uword j = 0; j < s.C; ++j) {
      TARNWICK_LOGIT_SIMD
      for (arma::uword i = 0; i < m; ++i) {
        const double x = e[i + m * j] - top[i];
        e[i + m * j] = x > -700.0 ? x : -700.0;
      }
    }
    TARNWICK_LOGIT_SIMD
    for (arma::uword k = 0; k < n; ++k) e[k] = exp_nonpositive(e[k]);
    for (arma::uword i = 0; i < m; ++i) inv[i] = e[i];
    for (arma::uword j = 1; j < s.C; ++j) {
      TARNWICK_LOGIT_SIMD
      for (arma::uword i = 0; i < m; ++i) inv[i] += e[i + m * j];
    }
    for (arma::uword i = 0; i < m; ++i) {
      if (w[i] > 0) sums[i] += w[i] * (top[i] + std::log(inv[i]));
      inv[i] = 1.0 / inv[i];
    }
    if (!derivatives) continue;
    // n p and p of every category, the gradient sums, then the pair
    // weights n p_j (1[j = l] - p_l) against the covariate products.
    for (arma::uword j = 0; j < s.C; ++j) {
      TARNWICK_LOGIT_SIMD
      for (arma::uword i = 0; i < m; ++i) {
        e[i + m * j] *= inv[i];
        np[i + m * j] = w[i] * e[i + m * j];
      }
    }
    for (arma::uword c = 0; c < q; ++c) {
      double* g = grad + n * c;
      const double zc = z[c];
      TARNWICK_LOGIT_SIMD
      for (arma::uword k = 0; k < n; ++k) g[k] += np[k] * zc;
    }
    double* Wt = W + held * PM;
    for (arma::uword j = 0, r = 0; j < s.C; ++j) {
      for (arma::uword l = j; l < s.C; ++l, ++r) {
        const double same = j == l ? 1.0 : 0.0;
        TARNWICK_LOGIT_SIMD
        for (arma::uword i = 0; i < m; ++i) {
          Wt[i + m * r] = np[i + m * j] * (same - e[i + m * l]);
        }
      }
    }
    double* zzt = zz + held * CP;
    for (arma::uword c = 0, k = 0; c < q; ++c) {
      for (arma::uword d = c; d < q; ++d, ++k) zzt[k] = z[c] * z[d];
    }
    if (++held == kHeldRows) add_held();
  }
  if (held > 0) add_held();
}

class LogitNewton {
 public:
  LogitNewton(const arma::mat& Z, const arma::mat& n, const arma::cube& obs,
              const arma::uvec& base, int steps, int threads)
      : n_(n), obs_(obs), base_(base), steps_(steps),
        s_(Z.n_rows, Z.n_cols, n.n_cols, obs.n_cols), rows_(Z, n, s_, threads),
        cur_(s_.n * s_.q), eval_(cur_.size()), delta_(s_.m * s_.nf * s_.q),
        info_(s_.nf * s_.q * s_.nf * s_.q), chol_(info_.size()),
        grad_(s_.nf * s_.q), free_(s_.m * s_.nf), state_(s_.m),
        active_(s_.m) {}

  void run(arma::cube& beta);

 private:
  void advance(arma::uword i);
  void newton(arma::uword i);
  void set_candidate(arma::uword i);
  double& eval(arma::uword i, arma::uword j, arma::uword c) {
    return eval_[i + s_.m * (j + s_.C * c)];
  }
  double& cur(arma::uword i, arma::uword j, arma::uword c) {
    return cur_[i + s_.m * (j + s_.C * c)];
  }

  const arma::mat& n_;
  const arma::cube& obs_;
  const arma::uvec& base_;
  const int steps_;
  const Shape s_;
  RowSums rows_;
  const double* total_ = nullptr;   // the last pass's sums
  std::vector<double> cur_, eval_;  // m x C x q, as the coefficients
  std::vector<double> delta_;       // per logit, nf x q by rows
  std::vector<double> info_, chol_, grad_;
  std::vector<arma::uword> free_;   // per logit, its non-baseline categories
  std::vector<LogitState> state_;
  std::vector<char> active_;        // the logits the pass evaluates
};

void LogitNewton::run(arma::cube& beta) {
  const Shape& s = s_;
  std::copy(beta.begin(), beta.end(), cur_.begin());
  eval_ = cur_;
  for (arma::uword i = 0; i < s.m; ++i) {
    for (arma::uword j = 0, a = 0; j < s.C; ++j) {
      if (j != base_[i]) free_[i * s.nf + a++] = j;
    }
    // A logit without free categories or weight keeps its coefficients.
    const double* w = n_.colptr(i);
    bool weighted = false;
    for (arma::uword t = 0; t < s.T && !weighted; ++t) weighted = w[t] > 0;
    if (s.nf == 0 || steps_ <= 0 || !weighted) continue;
    state_[i].need = kDerivatives;
  }
  for (;;) {
    bool any = false;
    for (const LogitState& st : state_) any = any || st.need != kNone;
    if (!any) break;
    bool derivatives = false;
    for (arma::uword i = 0; i < s.m; ++i) {
      active_[i] = state_[i].need != kNone;
      derivatives = derivatives || state_[i].need == kDerivatives;
    }
    total_ = rows_.run(eval_.data(), active_, derivatives);
    for (arma::uword i = 0; i < s.m; ++i) {
      if (state_[i].need != kNone) advance(i);
    }
  }
  std::copy(cur_.begin(), cur_.end(), beta.begin());
}

// Takes logit i's evaluation: accepts or halves a candidate step, and
// starts the next Newton step.
void LogitNewton::advance(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  double linear = 0;
  for (arma::uword j = 0; j < s.C; ++j) {
    for (arma::uword c = 0; c < s.q; ++c) linear += eval(i, j, c) * obs_(i, j, c);
  }
  const double q_eval = linear - total_[i];
  if (!st.searching) {
    st.q_cur = q_eval;
    newton(i);
    return;
  }
  if (std::isfinite(q_eval) && q_eval >= st.q_cur) {
    const double gain = q_eval - st.q_cur;
    for (arma::uword j = 0; j < s.C; ++j) {
      for (arma::uword c = 0; c < s.q; ++c) cur(i, j, c) = eval(i, j, c);
    }
    st.q_cur = q_eval;
    ++st.step;
    if (gain <= 1e-12 * std::max(1.0, std::fabs(st.q_cur)) || st.step >= steps_) {
      st.need = kNone;
    } else {
      newton(i);
    }
    return;
  }
  // A step that promised no more than the gain that stops the steps, and
  // was turned down by the rounding of Q, is the last one: halving it
  // (up to 34 more passes) could only gain less.
  st.size /= 2;
  if (st.size < 1e-10 ||
      st.promise <= 1e-12 * std::max(1.0, std::fabs(st.q_cur))) {
    st.need = kNone;
    return;
  }
  set_candidate(i);
}

// The Newton step of logit i from the gradient and information of the
// last pass (at its accepted coefficients).
void LogitNewton::newton(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  const arma::uword D = s.nf * s.q;
  const double* G = total_ + s.grad_at;
  const double* S = total_ + s.info_at;
  const arma::uword* fr = free_.data() + i * s.nf;
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword c = 0; c < s.q; ++c) {
      grad_[a * s.q + c] = obs_(i, fr[a], c) - G[i + s.m * (fr[a] + s.C * c)];
    }
  }
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword b = a; b < s.nf; ++b) {
      const arma::uword r = s.pair(fr[a], fr[b]);
      for (arma::uword c = 0, k = 0; c < s.q; ++c) {
        for (arma::uword d = c; d < s.q; ++d, ++k) {
          const double v = S[i + s.m * (r + s.P * k)];
          info_[(a * s.q + c) * D + b * s.q + d] = v;
          info_[(b * s.q + d) * D + a * s.q + c] = v;
          info_[(a * s.q + d) * D + b * s.q + c] = v;
          info_[(b * s.q + c) * D + a * s.q + d] = v;
        }
      }
    }
  }
  double* delta = delta_.data() + i * D;
  if (!cholesky_solve(info_, chol_, D, grad_.data(), delta)) {
    st.need = kNone;
    return;
  }
  double decrement = 0;
  for (arma::uword k = 0; k < D; ++k) decrement += grad_[k] * delta[k];
  // Newton's decrement: half of it is the gain a full step promises.
  if (!(decrement > 1e-20 * std::max(1.0, std::fabs(st.q_cur)))) {
    st.need = kNone;
    return;
  }
  st.searching = true;
  st.size = 1;
  st.promise = decrement / 2;
  set_candidate(i);
}

void LogitNewton::set_candidate(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  const double* delta = delta_.data() + i * s.nf * s.q;
  for (arma::uword j = 0; j < s.C; ++j) {
    for (arma::uword c = 0; c < s.q; ++c) eval(i, j, c) = cur(i, j, c);
  }
  const arma::uword* fr = free_.data() + i * s.nf;
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword c = 0; c < s.q; ++c) {
      eval(i, fr[a], c) += st.size * delta[a * s.q + c];
    }
  }
  // Its derivatives there serve the next step, if there is one.
  st.need = st.step + 1 < steps_ ? kDerivatives : kValue;
}

}  // namespace

void logit_newton(const arma::mat& Z, const arma::mat& n, const arma::cube& obs,
                  const arma::uvec& base, int steps, int threads,
                  arma::cube& beta) {
  const arma::uword m = beta.n_rows, C = beta.n_cols, q = beta.n_slices;
  if (Z.n_cols != q || n.n_rows != Z.n_rows || n.n_cols != m) {
    throw std::invalid_argument(
        "the design, weights and coefficients of the logits do not conform");
  }
  if (obs.n_rows != m || obs.n_cols != C || obs.n_slices != q) {
    throw std::invalid_argument(
        "the sums by category must have the shape of the coefficients");
  }
  if (base.n_elem != m || (m > 0 && base.max() >= C)) {
    throw std::invalid_argument("every logit needs a baseline category");
  }
  for (arma::uword k = 0; k < n.n_elem; ++k) {
    if (!(n[k] >= 0) || !std::isfinite(n[k])) {
      throw std::invalid_argument("the weights must be finite and not negative");
    }
  }
  if (m == 0 || C == 0 || q == 0 || Z.n_rows == 0) return;
  LogitNewton(Z, n, obs, base, steps, threads).run(beta);
}

}  // namespace tarnwick
