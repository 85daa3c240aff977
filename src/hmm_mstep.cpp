// The M-step. Every path of the driver (full log posteriors, or the sums of
// the scaled iteration) reduces the posteriors to the same few sums, and one
// core turns those into the new parameters; the fit's update works from the
// E-step's summed statistics and shares the covariance's last step.
#include "hmm_internal.h"
#include "hmm_stats.h"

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
  finish_covariance(cov, nullptr, w);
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
                                                threaded_rows())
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

using arma::uword;

void finish_covariance(arma::mat& S, const double* shift, double w) {
  S /= w;
  if (shift == nullptr) return;
  const uword p = S.n_rows;
  for (uword b = 0; b < p; ++b) {
    const double db = shift[b] / w;
    for (uword a = 0; a < p; ++a) S.at(a, b) -= (shift[a] / w) * db;
  }
}

FitUpdate mstep_from_stats(const SufficientStats& stats,
                           const HmmParameters& old, CovarianceForm form,
                           const arma::vec& floors) {
  const uword K = old.pi.n_elem;
  const uword p = old.means.n_rows;
  if (stats.weight_observed.n_elem != K || stats.first.n_elem != K ||
      stats.sum_x.n_rows != p || stats.sum_x.n_cols != K ||
      stats.sum_xx.n_rows != p || stats.sum_xx.n_cols != p ||
      stats.sum_xx.n_slices != K || stats.transitions.n_rows != K ||
      stats.transitions.n_cols != K || floors.n_elem != p) {
    throw std::invalid_argument(
        "the statistics do not match the parameters' states and variables");
  }
  FitUpdate out;
  out.params = old;
  HmmParameters& par = out.params;

  const double n_first = arma::accu(stats.first);
  if (n_first > 0.0) par.pi = stats.first / n_first;
  for (uword i = 0; i < K; ++i) {
    const double leaving = arma::accu(stats.transitions.row(i));
    if (leaving > 0.0) par.A.row(i) = stats.transitions.row(i) / leaving;
  }

  // A weight this small gives no usable mean or covariance.
  const arma::vec& w = stats.weight_observed;
  const double least = 1e-10 * std::max(1.0, arma::accu(w));
  std::vector<arma::mat> scatter(K);
  double pooled_weight = 0.0;
  arma::mat pooled(p, p, arma::fill::zeros);
  for (uword k = 0; k < K; ++k) {
    if (!(w[k] > least)) {
      out.empty.push_back(k);
      continue;
    }
    const double* shift = stats.sum_x.colptr(k);
    for (uword j = 0; j < p; ++j) {
      par.means.at(j, k) = old.means.at(j, k) + shift[j] / w[k];
    }
    arma::mat S = stats.sum_xx.slice(k);
    finish_covariance(S, shift, w[k]);
    S = 0.5 * (S + S.t());
    if (form == CovarianceForm::kTied) {
      pooled += w[k] * S;
      pooled_weight += w[k];
      continue;
    }
    if (form == CovarianceForm::kDiagonal) {
      S = arma::diagmat(S.diag());
    } else if (form == CovarianceForm::kSpherical) {
      // One variance for every variable: the floor must hold for each.
      S = arma::eye(p, p) * (arma::mean(S.diag()) + floors.max());
      par.covariances.slice(k) = S;
      continue;
    }
    S.diag() += floors;
    par.covariances.slice(k) = S;
  }
  if (form == CovarianceForm::kTied && pooled_weight > 0.0) {
    pooled /= pooled_weight;
    pooled.diag() += floors;
    par.covariances.each_slice() = pooled;
  }
  return out;
}

MStep maximization_step(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi, const RunOptions& options) {
  detail::check_mstep_shapes(X, log_gamma, log_xi);
  return detail::mstep_from_posteriors(X, log_gamma, log_xi, options.threads);
}

}  // namespace tarnwick
