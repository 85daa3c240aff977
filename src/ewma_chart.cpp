#include "ewma_chart.h"

#include <stdexcept>
#include <string>

#include "parallel.h"

namespace tarnwick {

std::vector<arma::mat> lower_cholesky_factors(const arma::cube& covariances) {
  std::vector<arma::mat> factors(covariances.n_slices);
  for (arma::uword k = 0; k < covariances.n_slices; ++k) {
    const arma::mat& sigma = covariances.slice(k);
    const bool symmetric =
        sigma.is_finite() &&
        arma::approx_equal(sigma, sigma.t(), "reldiff", 1e-10);
    if (!symmetric || !arma::chol(factors[k], sigma, "lower")) {
      throw std::invalid_argument(
          "the covariance of state " + std::to_string(k + 1) +
          " is not symmetric positive definite");
    }
  }
  return factors;
}

void mewma_chart(const arma::mat& X, const arma::mat& means,
                 const std::vector<arma::mat>& factors, double lambda,
                 arma::mat& smoothed, arma::mat& statistics, double* minimum,
                 int* nearest, int* missing, int n_threads) {
  const arma::uword T = X.n_rows;
  const arma::uword p = X.n_cols;
  const arma::uword K = means.n_cols;
  if (means.n_rows != p || smoothed.n_rows != p || smoothed.n_cols != K ||
      factors.size() != K || statistics.n_rows != T ||
      statistics.n_cols != K) {
    throw std::invalid_argument("mewma_chart: inconsistent dimensions");
  }
  for (arma::uword t = 0; t < T; ++t) {
    int row_missing = 0;
    for (arma::uword j = 0; j < p; ++j) {
      if (std::isnan(X.at(t, j))) row_missing = 1;
    }
    missing[t] = row_missing;
  }
  const double keep = 1.0 - lambda;
  const double scale = (2.0 - lambda) / lambda;
  // Each candidate owns its EWMA vector and its column of statistics.
  parallel_for(n_threads, K, [&](std::size_t k) {
    std::vector<double> w(p);
    double* z = smoothed.colptr(k);
    const double* mu = means.colptr(k);
    const arma::mat& L = factors[k];
    double* out = statistics.colptr(k);
    for (arma::uword t = 0; t < T; ++t) {
      if (!missing[t]) {
        for (arma::uword j = 0; j < p; ++j) {
          const double fresh = lambda * (X.at(t, j) - mu[j]);
          const double carried = keep * z[j];
          z[j] = fresh + carried;
        }
      }
      out[t] = whitened_norm(z, L, scale, w.data());
    }
  });
  for (arma::uword t = 0; t < T; ++t) {
    double best = arma::datum::nan;
    int which = 0;
    for (arma::uword k = 0; k < K; ++k) {
      const double s = statistics.at(t, k);
      if (!std::isnan(s) && (which == 0 || s < best)) {
        best = s;
        which = static_cast<int>(k) + 1;
      }
    }
    minimum[t] = best;
    nearest[t] = which;
  }
}

}  // namespace tarnwick
