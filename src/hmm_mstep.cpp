// The M-step. Every path of the fit (full log posteriors, or the sums of the
// scaled iteration) reduces the posteriors to the same few sums, and one
// core turns those into the new parameters.
#include "hmm_internal.h"

#include <algorithm>
#include <stdexcept>

#include "errors.h"
#include "parallel.h"

namespace tarnwick {
namespace detail {

namespace {

// Rows of X taken at a time by the covariance update.
constexpr uword kCovarianceBlock = 512;

// logAhat(i, j) = log_transitions(i, j) - log_weight(i), each row then
// normalised in log space.
arma::mat normalised_transitions(const arma::mat& log_transitions,
                                 const arma::vec& log_weight) {
  const uword K = log_transitions.n_rows;
  arma::mat out(K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      out.at(i, j) = log_transitions.at(i, j) - log_weight[i];
    }
  }
  std::vector<double> row(K);
  for (uword i = 0; i < K; ++i) {
    for (uword j = 0; j < K; ++j) row[j] = out.at(i, j);
    const double normaliser = log_sum_exp(row.data(), K);
    for (uword j = 0; j < K; ++j) out.at(i, j) -= normaliser;
  }
  return out;
}

// sum_t x[t] * y[t], vectorised (the order of the additions differs from a
// plain loop only in rounding).
double dot(const double* x, const double* y, uword n) {
  double s = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : s)
#endif
  for (uword t = 0; t < n; ++t) s += x[t] * y[t];
  return s;
}

// Weighted mean and covariance of the rows of X for one state, with weights
// g summing to w: mean = sum g x / w, cov(a, b) = sum z_a (z_b g) / w with
// z = x - mean. Works a block of rows at a time, column by column, in the
// scratch z and weighted_z (kCovarianceBlock x p each); mean and cov come
// sized.
void gaussian_update(const arma::mat& X, const double* g, double w,
                     arma::vec& mean, arma::mat& cov, arma::mat& z,
                     arma::mat& weighted_z) {
  const uword T = X.n_rows;
  const uword p = X.n_cols;
  for (uword k = 0; k < p; ++k) mean[k] = dot(X.colptr(k), g, T) / w;
  cov.zeros();
  for (uword t0 = 0; t0 < T; t0 += kCovarianceBlock) {
    const uword n = std::min(kCovarianceBlock, T - t0);
    for (uword k = 0; k < p; ++k) {
      const double* x = X.colptr(k) + t0;
      double* zk = z.colptr(k);
      double* wzk = weighted_z.colptr(k);
      const double m = mean[k];
      const double* gt = g + t0;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword t = 0; t < n; ++t) {
        zk[t] = x[t] - m;
        wzk[t] = zk[t] * gt[t];
      }
    }
    for (uword b = 0; b < p; ++b) {
      for (uword a = 0; a < p; ++a) {
        cov.at(a, b) += dot(z.colptr(a), weighted_z.colptr(b), n);
      }
    }
  }
  cov /= w;
}

}  // namespace

MStep mstep_from_sums(const arma::mat& X, const PosteriorSums& sums,
                      int threads) {
  const arma::mat& gamma = *sums.gamma;
  const uword K = gamma.n_cols;
  const uword p = X.n_cols;
  MStep out;
  out.logAhat = normalised_transitions(sums.log_transitions, sums.log_weight);
  // Everything the states' updates write is allocated here, so that they
  // can run side by side without allocating.
  out.means_hat.assign(K, arma::vec(p));
  out.covariances_hat.assign(K, arma::mat(p, p));
  std::vector<arma::mat> z(K, arma::mat(kCovarianceBlock, p));
  std::vector<arma::mat> weighted_z(K, arma::mat(kCovarianceBlock, p));
  const int state_threads = K > 1 ? threads_for({threads, false}, X.n_rows,
                                                kThreadedRows)
                                  : 1;
  parallel_for(state_threads, K, [&](std::size_t i) {
    gaussian_update(X, gamma.colptr(i), sums.weight[i], out.means_hat[i],
                    out.covariances_hat[i], z[i], weighted_z[i]);
  });
  out.log_pi_hat = sums.log_pi_hat;
  return out;
}

MStep mstep_from_posteriors(const arma::mat& X, const arma::mat& log_gamma,
                            const arma::cube& log_xi, int threads) {
  const uword T = log_gamma.n_rows;
  const uword K = log_gamma.n_cols;
  const uword n = log_xi.n_rows;
  PosteriorSums sums;
  sums.log_weight = log_colSums_cpp(log_gamma);
  sums.log_transitions.set_size(K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      sums.log_transitions.at(i, j) =
          log_sum_exp(log_xi.slice(j).colptr(i), n);
    }
  }
  const arma::mat gamma = arma::exp(log_gamma);
  sums.gamma = &gamma;
  sums.weight.set_size(K);
  for (uword i = 0; i < K; ++i) {
    const double* g = gamma.colptr(i);
    double s = 0.0;
    for (uword t = 0; t < T; ++t) s += g[t];
    sums.weight[i] = s;
  }
  sums.log_pi_hat = log_gamma.row(0).t();
  return mstep_from_sums(X, sums, threads);
}

void check_mstep_shapes(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi) {
  const uword K = log_gamma.n_cols;
  if (log_gamma.n_rows == 0 && K > 0) {
    throw std::logic_error(
        "Mat::init(): requested size is not compatible with row vector "
        "layout");
  }
  if (K > 0) {
    const char* subcube =
        "Cube::subcube(): indices out of bounds or incorrectly used";
    if (log_xi.n_cols == 0 || log_xi.n_slices == 0) throw_index_error(subcube);
    if (log_xi.n_rows == 0) throw_empty_max();
    if (log_xi.n_cols < K || log_xi.n_slices < K) throw_index_error(subcube);
    if (X.n_rows != log_gamma.n_rows) {
      throw_each_col_mismatch(X.n_rows, log_gamma.n_rows, 1);
    }
  }
  if (log_gamma.n_rows == 0) throw_index_error(kRowIndexError);
}

}  // namespace detail

MStep maximization_step(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi, const RunOptions& options) {
  detail::check_mstep_shapes(X, log_gamma, log_xi);
  return detail::mstep_from_posteriors(X, log_gamma, log_xi, options.threads);
}

}  // namespace tarnwick
