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

enum Need { kNone = 0, kValue = 1, kDerivatives = 2 };

// The sizes of one problem and the layout of one logit's sums: Q's row
// sum, then sum n p_a z_c (free category a, covariate c), then
// sum n p_a (1[a = b] - p_b) z_c z_d over pairs a <= b and c <= d.
struct Shape {
  arma::uword T, q, m, C, nf, cat_pairs, cov_pairs, grad_at, info_at, stride;
  Shape(arma::uword rows, arma::uword covs, arma::uword logits,
        arma::uword cats)
      : T(rows), q(covs), m(logits), C(cats), nf(cats - 1),
        cat_pairs(nf * (nf + 1) / 2), cov_pairs(covs * (covs + 1) / 2),
        grad_at(1), info_at(1 + nf * covs),
        stride(1 + nf * covs + cat_pairs * cov_pairs) {}
  arma::uword block_size() const { return m * stride + kPad; }
  // Per block: the row's covariates, their pair products, the logits'
  // exponentials and the free categories' n p_a.
  arma::uword scratch_size() const { return q + cov_pairs + 2 * C + kPad; }
};

// One logit's Newton iteration, advanced after each pass over the rows.
struct LogitState {
  Need need = kNone;
  bool searching = false;  // the evaluation is a candidate step
  int step = 0;            // accepted steps
  double q_cur = 0;        // Q at the accepted coefficients
  double size = 1;         // the current fraction of the Newton step
};

class LogitNewton {
 public:
  LogitNewton(const arma::mat& Z, const arma::mat& n, const arma::cube& obs,
              const arma::uvec& base, int steps, int threads)
      : Z_(Z), n_(n), obs_(obs), base_(base), steps_(steps),
        threads_(threads), s_(Z.n_rows, Z.n_cols, n.n_cols, obs.n_cols),
        n_blocks_((s_.T + kBlockRows - 1) / kBlockRows),
        sums_(n_blocks_ * s_.block_size()),
        scratch_(n_blocks_ * s_.scratch_size()),
        total_(s_.m * s_.stride), cur_(s_.m * s_.C * s_.q),
        eval_(cur_.size()), delta_(s_.m * s_.nf * s_.q),
        info_(s_.nf * s_.q * s_.nf * s_.q), chol_(info_.size()),
        grad_(s_.nf * s_.q),
        free_(s_.m * s_.nf), state_(s_.m) {}

  void run(arma::cube& beta);

 private:
  void pass();
  void block(arma::uword b);
  void advance(arma::uword i);
  void newton(arma::uword i);
  bool solve(arma::uword D, double* x);
  bool factor(arma::uword D, double ridge);
  void set_candidate(arma::uword i);

  const arma::mat& Z_;
  const arma::mat& n_;
  const arma::cube& obs_;
  const arma::uvec& base_;
  const int steps_;
  const int threads_;
  const Shape s_;
  const arma::uword n_blocks_;
  std::vector<double> sums_, scratch_, total_;
  std::vector<double> cur_, eval_;  // per logit, C x q by rows
  std::vector<double> delta_;       // per logit, nf x q by rows
  std::vector<double> info_, chol_, grad_;
  std::vector<arma::uword> free_;   // per logit, its non-baseline categories
  std::vector<LogitState> state_;
};

void LogitNewton::run(arma::cube& beta) {
  const Shape& s = s_;
  for (arma::uword i = 0; i < s.m; ++i) {
    for (arma::uword j = 0, a = 0; j < s.C; ++j) {
      if (j != base_[i]) free_[i * s.nf + a++] = j;
      for (arma::uword c = 0; c < s.q; ++c) {
        cur_[(i * s.C + j) * s.q + c] = beta(i, j, c);
      }
    }
    // A logit without free categories or weight keeps its coefficients.
    bool weighted = false;
    for (arma::uword t = 0; t < s.T && !weighted; ++t) weighted = n_(t, i) > 0;
    if (s.nf == 0 || steps_ <= 0 || !weighted) continue;
    std::copy(cur_.begin() + i * s.C * s.q, cur_.begin() + (i + 1) * s.C * s.q,
              eval_.begin() + i * s.C * s.q);
    state_[i].need = kDerivatives;
  }
  for (;;) {
    bool any = false;
    for (const LogitState& st : state_) any = any || st.need != kNone;
    if (!any) break;
    pass();
    for (arma::uword i = 0; i < s.m; ++i) {
      if (state_[i].need != kNone) advance(i);
    }
  }
  for (arma::uword i = 0; i < s.m; ++i) {
    for (arma::uword j = 0; j < s.C; ++j) {
      for (arma::uword c = 0; c < s.q; ++c) {
        beta(i, j, c) = cur_[(i * s.C + j) * s.q + c];
      }
    }
  }
}

void LogitNewton::pass() {
  parallel_for(threads_, n_blocks_, [this](std::size_t b) { block(b); });
  std::fill(total_.begin(), total_.end(), 0.0);
  for (arma::uword b = 0; b < n_blocks_; ++b) {
    const double* sums = sums_.data() + b * s_.block_size();
    for (arma::uword i = 0; i < s_.m; ++i) {
      if (state_[i].need == kNone) continue;
      const arma::uword len = state_[i].need == kDerivatives ? s_.stride : 1;
      for (arma::uword k = 0; k < len; ++k) {
        total_[i * s_.stride + k] += sums[i * s_.stride + k];
      }
    }
  }
}

// The sums of block b's rows for every logit that waits for an evaluation.
void LogitNewton::block(arma::uword b) {
  const Shape& s = s_;
  double* sums = sums_.data() + b * s.block_size();
  std::fill(sums, sums + s.m * s.stride, 0.0);
  double* z = scratch_.data() + b * s.scratch_size();
  double* zz = z + s.q;
  double* e = zz + s.cov_pairs;
  double* np = e + s.C;
  const arma::uword end = std::min(s.T, (b + 1) * kBlockRows);
  for (arma::uword t = b * kBlockRows; t < end; ++t) {
    bool any = false, derivatives = false;
    for (arma::uword i = 0; i < s.m; ++i) {
      if (state_[i].need != kNone && n_(t, i) > 0) {
        any = true;
        derivatives = derivatives || state_[i].need == kDerivatives;
      }
    }
    if (!any) continue;  // its covariates are never read
    for (arma::uword c = 0; c < s.q; ++c) z[c] = Z_(t, c);
    if (derivatives) {
      for (arma::uword c = 0, k = 0; c < s.q; ++c) {
        for (arma::uword d = c; d < s.q; ++d) zz[k++] = z[c] * z[d];
      }
    }
    for (arma::uword i = 0; i < s.m; ++i) {
      const double w = n_(t, i);
      if (state_[i].need == kNone || !(w > 0)) continue;
      const double* beta = eval_.data() + i * s.C * s.q;
      double top = -INFINITY;
      for (arma::uword j = 0; j < s.C; ++j) {
        double eta = 0;
        for (arma::uword c = 0; c < s.q; ++c) eta += beta[j * s.q + c] * z[c];
        e[j] = eta;
        top = std::max(top, eta);
      }
      double total = 0;
      for (arma::uword j = 0; j < s.C; ++j) {
        e[j] = exp_nonpositive(std::max(e[j] - top, -700.0));
        total += e[j];
      }
      double* acc = sums + i * s.stride;
      acc[0] += w * (top + std::log(total));
      if (state_[i].need != kDerivatives) continue;
      const arma::uword* fr = free_.data() + i * s.nf;
      for (arma::uword a = 0; a < s.nf; ++a) np[a] = w * (e[fr[a]] / total);
      double* grad = acc + s.grad_at;
      for (arma::uword a = 0; a < s.nf; ++a) {
        for (arma::uword c = 0; c < s.q; ++c) grad[a * s.q + c] += np[a] * z[c];
      }
      double* info = acc + s.info_at;
      for (arma::uword a = 0; a < s.nf; ++a) {
        for (arma::uword bb = a; bb < s.nf; ++bb) {
          const double wab = np[a] * ((a == bb ? 1.0 : 0.0) - np[bb] / w);
          for (arma::uword k = 0; k < s.cov_pairs; ++k) info[k] += wab * zz[k];
          info += s.cov_pairs;
        }
      }
    }
  }
}

// Takes logit i's evaluation: accepts or halves a candidate step, and
// starts the next Newton step.
void LogitNewton::advance(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  double linear = 0;
  for (arma::uword j = 0; j < s.C; ++j) {
    for (arma::uword c = 0; c < s.q; ++c) {
      linear += eval_[(i * s.C + j) * s.q + c] * obs_(i, j, c);
    }
  }
  const double q_eval = linear - total_[i * s.stride];
  if (!st.searching) {
    st.q_cur = q_eval;
    newton(i);
    return;
  }
  if (std::isfinite(q_eval) && q_eval >= st.q_cur) {
    const double gain = q_eval - st.q_cur;
    std::copy(eval_.begin() + i * s.C * s.q, eval_.begin() + (i + 1) * s.C * s.q,
              cur_.begin() + i * s.C * s.q);
    st.q_cur = q_eval;
    ++st.step;
    if (gain <= 1e-12 * std::max(1.0, std::fabs(st.q_cur)) || st.step >= steps_) {
      st.need = kNone;
    } else {
      newton(i);
    }
    return;
  }
  st.size /= 2;
  if (st.size < 1e-10) {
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
  const double* acc = total_.data() + i * s.stride;
  const arma::uword* fr = free_.data() + i * s.nf;
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword c = 0; c < s.q; ++c) {
      grad_[a * s.q + c] = obs_(i, fr[a], c) - acc[s.grad_at + a * s.q + c];
    }
  }
  const double* S = acc + s.info_at;
  for (arma::uword a = 0, r = 0; a < s.nf; ++a) {
    for (arma::uword b = a; b < s.nf; ++b, ++r) {
      for (arma::uword c = 0, k = 0; c < s.q; ++c) {
        for (arma::uword d = c; d < s.q; ++d, ++k) {
          const double v = S[r * s.cov_pairs + k];
          info_[(a * s.q + c) * D + b * s.q + d] = v;
          info_[(b * s.q + d) * D + a * s.q + c] = v;
          info_[(a * s.q + d) * D + b * s.q + c] = v;
          info_[(b * s.q + c) * D + a * s.q + d] = v;
        }
      }
    }
  }
  double* delta = delta_.data() + i * D;
  if (!solve(D, delta)) {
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
  set_candidate(i);
}

// Solves info_ x = grad_ into x by Cholesky; a matrix too near singular
// for it gets the small ridge the R code used.
bool LogitNewton::solve(arma::uword D, double* x) {
  double top = 0;
  for (arma::uword k = 0; k < D; ++k) top = std::max(top, info_[k * D + k]);
  if (!factor(D, 0) && !factor(D, 1e-8 * std::max(1.0, top))) return false;
  const double* L = chol_.data();
  for (arma::uword j = 0; j < D; ++j) {
    double v = grad_[j];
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

// The lower Cholesky factor of info_ + ridge I into chol_; false when a
// pivot is not clearly positive (a matrix R's solve() would call singular).
bool LogitNewton::factor(arma::uword D, double ridge) {
  double top = 0;
  for (arma::uword k = 0; k < D; ++k) top = std::max(top, info_[k * D + k] + ridge);
  double* L = chol_.data();
  for (arma::uword j = 0; j < D; ++j) {
    double pivot = info_[j * D + j] + ridge;
    for (arma::uword k = 0; k < j; ++k) pivot -= L[j * D + k] * L[j * D + k];
    if (!(pivot > 2.220446e-16 * top)) return false;
    L[j * D + j] = std::sqrt(pivot);
    for (arma::uword r = j + 1; r < D; ++r) {
      double v = info_[r * D + j];
      for (arma::uword k = 0; k < j; ++k) v -= L[r * D + k] * L[j * D + k];
      L[r * D + j] = v / L[j * D + j];
    }
  }
  return true;
}

void LogitNewton::set_candidate(arma::uword i) {
  const Shape& s = s_;
  LogitState& st = state_[i];
  const double* delta = delta_.data() + i * s.nf * s.q;
  double* eval = eval_.data() + i * s.C * s.q;
  std::copy(cur_.begin() + i * s.C * s.q, cur_.begin() + (i + 1) * s.C * s.q, eval);
  const arma::uword* fr = free_.data() + i * s.nf;
  for (arma::uword a = 0; a < s.nf; ++a) {
    for (arma::uword c = 0; c < s.q; ++c) {
      eval[fr[a] * s.q + c] += st.size * delta[a * s.q + c];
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
  if (m == 0 || C == 0 || Z.n_rows == 0) return;
  LogitNewton(Z, n, obs, base, steps, threads).run(beta);
}

}  // namespace tarnwick
