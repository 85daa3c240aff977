#include "gaussian_density.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tarnwick {

namespace {
using arma::uword;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kLog2Pi = 1.8378770664093453;
}  // namespace

EmissionDensities::EmissionDensities(const arma::mat& means,
                                     const arma::cube& covariances)
    : K_(means.n_cols), p_(means.n_rows), means_(means),
      chol_inv_(means.n_rows, means.n_rows, means.n_cols, arma::fill::zeros),
      log_const_(means.n_cols) {
  for (uword k = 0; k < K_; ++k) {
    const arma::mat& sigma = covariances.slice(k);
    arma::mat L;
    const bool symmetric = sigma.is_symmetric(1e-10 * (1.0 + arma::abs(sigma).max()));
    if (!symmetric || !sigma.is_finite() || !arma::chol(L, sigma, "lower")) {
      throw std::invalid_argument("the covariance matrix of state " +
                                  std::to_string(k + 1) +
                                  " is not symmetric positive definite");
    }
    const arma::mat Linv = arma::solve(arma::trimatl(L), arma::eye(p_, p_));
    chol_inv_.slice(k) = arma::trimatl(Linv);
    log_const_[k] =
        -0.5 * (static_cast<double>(p_) * kLog2Pi) - arma::sum(arma::log(L.diag()));
  }
}

void EmissionDensities::fill(const arma::mat& X, uword first, uword n,
                             double* out) const {
  // q = |L^{-1} (x - mu)|^2, accumulated one row of L^{-1} at a time so
  // every inner loop runs over time points and vectorises.
  constexpr uword kChunk = 64;
  double z[kChunk];
  for (uword k = 0; k < K_; ++k) {
    const double* mu = means_.colptr(k);
    const arma::mat& Li = chol_inv_.slice(k);
    double* q = out + k * n;
    for (uword i0 = 0; i0 < n; i0 += kChunk) {
      const uword m = std::min(kChunk, n - i0);
      for (uword i = 0; i < m; ++i) q[i0 + i] = 0.0;
      for (uword r = 0; r < p_; ++r) {
        for (uword i = 0; i < m; ++i) z[i] = 0.0;
        for (uword c = 0; c <= r; ++c) {
          const double coef = Li.at(r, c);
          const double mc = mu[c];
          const double* x = X.colptr(c) + first + i0;
          for (uword i = 0; i < m; ++i) z[i] += coef * (x[i] - mc);
        }
        for (uword i = 0; i < m; ++i) q[i0 + i] += z[i] * z[i];
      }
      const double lc = log_const_[k];
      for (uword i = 0; i < m; ++i) q[i0 + i] = lc - 0.5 * q[i0 + i];
    }
  }
}

void masked_log_densities(const EmissionDensities& dens, const arma::mat& X,
                          const arma::vec& labels, uword first, uword n,
                          double* out) {
  const uword K = dens.n_states();
  dens.fill(X, first, n, out);
  for (uword i = 0; i < n; ++i) {
    // A missing value makes every state's density NaN.
    if (std::isnan(out[i])) {
      for (uword k = 0; k < K; ++k) out[k * n + i] = 0.0;
    }
    if (labels.n_elem == 0) continue;
    const double label = labels[first + i];
    if (!std::isnan(label)) {
      for (uword k = 0; k < K; ++k) {
        if (label != static_cast<double>(k + 1)) out[k * n + i] = kNegInf;
      }
    }
  }
}

}  // namespace tarnwick
