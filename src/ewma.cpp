#include "ewma.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "errors.h"

namespace tarnwick {

namespace {

// Failures of a candidate that concern the smoothing alone, in the order a
// full n x d smoothing matrix filled row by row would meet them.
void check_smoothing(const arma::mat& X, const arma::rowvec& mu,
                     std::uint32_t n, std::uint32_t d, int t) {
  if (static_cast<std::uint64_t>(n) * d > 4294967295ULL) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable "
        "ARMA_64BIT_WORD");
  }
  const arma::uword p = X.n_cols;
  if (X.n_rows == 0) throw_index_error(kRowIndexError);
  if (mu.n_elem != p) throw_size_mismatch("subtraction", 1, p, 1, mu.n_elem);
  if (n == 0) throw_index_error(kRowIndexError);
  if (d != p) throw_size_mismatch("copy into submatrix", 1, d, 1, p);
  // Row i (1-based, i >= 2) must exist in X and in the smoothing matrix;
  // the first missing one stops the recursion.
  if (t >= 2) {
    const std::uint64_t last = static_cast<std::uint64_t>(t);
    if (last > X.n_rows || last > n) throw_index_error(kRowIndexError);
  }
  if (t < 1) throw_index_error(kRowIndexError);
}

// z = the EWMA at row t of X centred on mu, updated in place row by row.
void smooth(const arma::mat& X, const arma::rowvec& mu, double lambda, int t,
            arma::rowvec& z) {
  const arma::uword p = X.n_cols;
  const double keep = 1.0 - lambda;
  for (arma::uword j = 0; j < p; ++j) z[j] = (X.at(0, j) - mu[j]) * lambda;
  for (arma::uword i = 1; i < static_cast<arma::uword>(t); ++i) {
    for (arma::uword j = 0; j < p; ++j) {
      const double fresh = lambda * (X.at(i, j) - mu[j]);
      const double carried = keep * z[j];
      z[j] = fresh + carried;
    }
  }
}

// z M^-1 z', M = sigma scaled by lambda / (2 - lambda); the inverse is
// replaced by a solve.
double statistic(const arma::rowvec& z, const arma::mat& sigma,
                 double lambda) {
  if (sigma.n_rows != sigma.n_cols) {
    throw std::logic_error("inv(): given matrix must be square sized");
  }
  if (sigma.n_rows != z.n_elem) {
    throw_size_mismatch("matrix multiplication", sigma.n_rows, sigma.n_cols,
                        z.n_elem, 1);
  }
  const arma::mat M = (sigma * lambda) / (2.0 - lambda);
  try {
    return arma::as_scalar(z * arma::inv(M) * z.t());
  } catch (const std::runtime_error&) {
    throw std::runtime_error(
        "matrix multiplication: problem with matrix inverse; suggest to use "
        "solve() instead");
  }
}

}  // namespace

double min_ewma_cpp(const arma::mat& X, const std::vector<arma::rowvec>& means,
                    const std::vector<arma::mat>& covariances, int n, int d,
                    double lambda, int t) {
  const arma::uword K = means.size();
  arma::vec s(K, arma::fill::zeros);
  arma::rowvec z(X.n_cols);
  for (arma::uword k = 0; k < K; ++k) {
    check_smoothing(X, means[k], static_cast<std::uint32_t>(n),
                    static_cast<std::uint32_t>(d), t);
    smooth(X, means[k], lambda, t, z);
    if (k >= covariances.size()) {
      throw std::invalid_argument(
          "covariances holds " + std::to_string(covariances.size()) +
          " matrices but means holds " + std::to_string(K) +
          ": no covariance matrix for candidate " + std::to_string(k + 1));
    }
    s[k] = statistic(z, covariances[k], lambda);
  }
  if (K == 0) throw std::logic_error("Mat::min(): object has no elements");
  return s.min();
}

}  // namespace tarnwick
