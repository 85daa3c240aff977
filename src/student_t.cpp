/*
 * Student-t emission densities over the shared emission code. The constructor checks df and
 * tabulates, per count o of observed columns and per state, a log-constant shift and a digamma
 * term. fill turns squared distances into log densities, full rows first, then rows with missing
 * columns. scale_weights turns the same distances into latent weights u and adds each state's
 * g-weighted E[ln u] − u to mixing. An infinite df means the Gaussian: shift 0, weight 1.
 */
#include "student_t.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tarnwick {

using arma::uword;

double digamma(double x) {
  // Recurrence up to 6, then the asymptotic series (error below 1e-13).
  double r = 0.0;
  // For example, x = 2.5 gathers −1/2.5 − 1/3.5 − 1/4.5 − 1/5.5 and leaves x = 6.5; callers here
  // pass a = (ν+o)/2 > 0.
  while (x < 6.0) {
    r -= 1.0 / x;
    x += 1.0;
  }
  // The nested coefficients 1/12, 1/120, 1/252, 1/240 and 1/132, with alternating signs, are the
  // Bernoulli-number terms of ln x − 1/(2x) − Σ B_2k/(2k x^2k).
  const double f = 1.0 / (x * x);
  return r + std::log(x) - 0.5 / x -
         f * (1.0 / 12 - f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 -
                                                                 f / 132))));
}

StudentTDensities::StudentTDensities(const arma::mat& means,
                                     const arma::cube& scales,
                                     const arma::vec& df, const arma::mat* X,
                                     const arma::mat* design,
                                     const arma::cube* coef)
    : EmissionDensities(means, scales, X, design, coef), df_(df),
      shift_(means.n_rows + 1, means.n_cols),
      mixing_const_(means.n_rows + 1, means.n_cols) {
  if (df.n_elem != K_) {
    throw std::invalid_argument("df must have one value per state (" +
                                std::to_string(K_) + ")");
  }
  for (uword k = 0; k < K_; ++k) {
    const double nu = df[k];
    if (!(nu > 0.0) || std::isnan(nu)) {
      throw std::invalid_argument("the degrees of freedom of state " +
                                  std::to_string(k + 1) +
                                  " must be positive");
    }
    for (uword o = 0; o <= p_; ++o) {
      // shift = ln Γ((ν+o)/2) − ln Γ(ν/2) − (o/2) ln(ν/2), the o-dimensional t log constant minus
      // the normal one at the same scale; ν = 1, o = 1 gives 0 − 0.572 + 0.347 ≈ −0.226.
      const double a = 0.5 * (nu + static_cast<double>(o));
      // Infinite nu is the Gaussian.
      shift_.at(o, k) = std::isinf(nu)
                            ? 0.0
                            : std::lgamma(a) - std::lgamma(0.5 * nu) -
                                  0.5 * static_cast<double>(o) *
                                      std::log(0.5 * nu);
      // ψ(a) − ln a, so that ln w plus this equals E[ln u] = ψ(a) − ln((ν+q)/2) in scale_weights.
      mixing_const_.at(o, k) = std::isinf(nu) ? 0.0 : digamma(a) - std::log(a);
    }
  }
}

void StudentTDensities::fill(const arma::mat& X, uword first, uword n,
                             double* out) const {
  squares(X, first, n, out);
  for (uword k = 0; k < K_; ++k) {
    const double nu = df_[k];
    double* v = out + k * n;
    // When kept_ is set, distances are saved here before v is overwritten in place, for
    // scale_weights to read back; Gaussian states skip this because their weight is always 1.
    if (kept_ != nullptr && !std::isinf(nu)) {
      double* kept = kept_ + first * K_ + k;
      for (uword i = 0; i < n; ++i) kept[i * K_] = v[i];
    }
    if (std::isinf(nu)) {
      const double lc = log_const(kComplete, k);
      for (uword i = 0; i < n; ++i) v[i] = lc - 0.5 * v[i];
    } else {
      const double lc = log_const(kComplete, k) + shift_.at(p_, k);
      const double h = 0.5 * (nu + static_cast<double>(p_));
      for (uword i = 0; i < n; ++i) v[i] = lc - h * std::log1p(v[i] / nu);
    }
  }
  each_partial_row(X, first, n, [&](uword i, RowKind row_kind) {
    const uword o = n_observed(row_kind);
    for (uword k = 0; k < K_; ++k) {
      const double nu = df_[k];
      const bool kept = kept_ != nullptr && !std::isinf(nu);
      const double q = kept ? kept_[(first + i) * K_ + k]
                            : square(X, first + i, row_kind, k);
      const double lc = log_const(row_kind, k);
      out[k * n + i] =
          std::isinf(nu) ? lc - 0.5 * q
                         : lc + shift_.at(o, k) -
                               0.5 * (nu + static_cast<double>(o)) *
                                   std::log1p(q / nu);
    }
  });
}

void StudentTDensities::scale_weights(const arma::mat& X, const double* rows,
                                      uword n, const double* g, double* u,
                                      double* mixing) const {
  // Distances that fill() kept are read back. Otherwise: the passes keep
  // rows in order (the backward one in reverse), so a block of consecutive
  // rows gets its distances in one vectorised call per state, as the
  // densities do; any other block row by row.
  constexpr uword kStack = 512;
  double q_run[kStack];
  bool run = kept_ == nullptr && n > 0 && n * K_ <= kStack;
  uword first = 0;
  if (run) {
    const uword a = static_cast<uword>(rows[0]);
    // Rows 9, 8, 7 are read as reversed with first = 7, so row 9's distance sits at offset 2 of
    // each state's block in q_run.
    const bool reversed = n > 1 && static_cast<uword>(rows[1]) + 1 == a;
    for (uword i = 0; i < n && run; ++i) {
      const uword expected = reversed ? a - i : a + i;
      run = static_cast<uword>(rows[i]) == expected;
    }
    first = reversed ? a - (n - 1) : a;
    if (run) squares(X, first, n, q_run);
  }
  for (uword i = 0; i < n; ++i) {
    const uword row = static_cast<uword>(rows[i]);
    const RowKind row_kind = has_patterns() ? kind(X, row) : kComplete;
    const uword o = n_observed(row_kind);
    for (uword k = 0; k < K_; ++k) {
      const double nu = df_[k];
      double& w = u[i * K_ + k];
      if (std::isinf(nu)) {
        w = 1.0;
        continue;
      }
      const double q = kept_ != nullptr ? kept_[row * K_ + k]
                       : run            ? q_run[k * n + (row - first)]
                                        : square(X, row, row_kind, k);
      // u = (ν+o)/(ν+q): ν = 3, o = 2, q = 1 gives 1.25, and rows far out get small weights.
      w = (nu + static_cast<double>(o)) / (nu + q);
      const double gk = g[i * K_ + k];
      // Skipping g = 0 keeps a term with no weight from adding NaN (0 times −∞) where ln w is
      // infinite.
      if (gk > 0.0) {
        mixing[k] += gk * (std::log(w) - w + mixing_const_.at(o, k));
      }
    }
  }
}

}  // namespace tarnwick
