// The M-step. Every path of the driver (full log posteriors, or the sums of
// the scaled iteration) reduces the posteriors to each state's weight, mean
// and centred scatter (two passes over the data) and log transition sums;
// the fit's E-step gives the same from its blocks. One function, mstep(),
// turns either into the new parameters, under the routines' rule or the
// fit's.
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

// Weighted mean and scatter of the rows of X for one state, with weights
// g summing to w: mean = sum g x / w, cov(a, b) = sum z_a (z_b g) with
// z = x - mean. Works a block of rows at a time, column by column, in the
// scratch z and weighted_z (kCovarianceBlock x p each); mean and cov point
// to p and p x p values.
void gaussian_update(const arma::mat& X, const double* g, double w,
                     double* mean, double* cov, arma::mat& z,
                     arma::mat& weighted_z) {
  const uword T = X.n_rows;
  const uword p = X.n_cols;
  for (uword k = 0; k < p; ++k) mean[k] = dot(X.colptr(k), g, T) / w;
  std::fill(cov, cov + p * p, 0.0);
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
        cov[b * p + a] += dot(z.colptr(a), weighted_z.colptr(b), n);
      }
    }
  }
}

}  // namespace

MStep mstep_from_sums(const arma::mat& X, const PosteriorSums& sums,
                      int threads) {
  const arma::mat& gamma = *sums.gamma;
  const uword K = gamma.n_cols;
  const uword p = X.n_cols;
  MStepSums in;
  in.weight = sums.weight;
  in.mean.set_size(p, K);
  in.scatter.set_size(p, p, K);
  in.log_transitions = sums.log_transitions;
  in.log_leaving = sums.log_weight;
  in.log_first = sums.log_pi_hat;
  // Everything the states' passes write is allocated here, so that they
  // can run side by side without allocating.
  std::vector<arma::mat> z(K, arma::mat(kCovarianceBlock, p));
  std::vector<arma::mat> weighted_z(K, arma::mat(kCovarianceBlock, p));
  const int state_threads = K > 1 ? threads_for({threads, false}, X.n_rows,
                                                threaded_rows())
                                  : 1;
  parallel_for(state_threads, K, [&](std::size_t i) {
    gaussian_update(X, gamma.colptr(i), sums.weight[i], in.mean.colptr(i),
                    in.scatter.slice(i).memptr(), z[i], weighted_z[i]);
  });
  MStepResult r = mstep(in, MStepRule());
  MStep out;
  out.logAhat = std::move(r.logA);
  out.means_hat.resize(K);
  out.covariances_hat.resize(K);
  for (uword i = 0; i < K; ++i) {
    out.means_hat[i] = r.means.col(i);
    out.covariances_hat[i] = r.covariances.slice(i);
  }
  out.log_pi_hat = std::move(r.log_pi);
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

MStepResult mstep(const MStepSums& sums, const MStepRule& rule) {
  const uword K = sums.weight.n_elem;
  const uword p = sums.mean.n_rows;
  const HmmParameters* old = rule.written ? nullptr : rule.old;
  if (!rule.written &&
      (old == nullptr || old->pi.n_elem != K || old->means.n_rows != p ||
       sums.mean.n_cols != K || sums.scatter.n_rows != p ||
       sums.scatter.n_cols != p || sums.scatter.n_slices != K ||
       sums.log_transitions.n_rows != K ||
       sums.log_transitions.n_cols != K || sums.log_first.n_elem != K ||
       rule.floors.n_elem != p)) {
    throw std::invalid_argument(
        "the statistics do not match the parameters' states and variables");
  }
  MStepResult out;
  out.logA =
      detail::normalised_transitions(sums.log_transitions, sums.log_leaving);
  out.log_pi = sums.log_first;
  out.means = sums.mean;
  out.covariances = sums.scatter;
  if (rule.written) {
    for (uword k = 0; k < K; ++k) out.covariances.slice(k) /= sums.weight[k];
    return out;
  }

  const double n_first = log_sum_exp(sums.log_first.memptr(), K);
  if (n_first == kNegInf) {
    out.log_pi = arma::log(old->pi);
  } else {
    out.log_pi -= n_first;
  }
  for (uword i = 0; i < K; ++i) {
    // A state never left keeps its row.
    if (!(out.logA.row(i).max() > kNegInf)) {
      out.logA.row(i) = arma::log(old->A.row(i));
    }
  }

  // A weight this small gives no usable mean or covariance.
  const arma::vec& w = sums.weight;
  const double least = 1e-10 * std::max(1.0, arma::accu(w));
  double pooled_weight = 0.0;
  arma::mat pooled(p, p, arma::fill::zeros);
  const arma::vec& floors = rule.floors;
  for (uword k = 0; k < K; ++k) {
    arma::mat& S = out.covariances.slice(k);
    if (!(w[k] > least)) {
      out.empty.push_back(k);
      out.means.col(k) = old->means.col(k);
      S = old->covariances.slice(k);
      continue;
    }
    if (rule.form == CovarianceForm::kTied) {
      pooled += S;
      pooled_weight += w[k];
      continue;
    }
    S /= w[k];
    if (rule.form == CovarianceForm::kDiagonal) {
      S = arma::diagmat(S.diag());
    } else if (rule.form == CovarianceForm::kSpherical) {
      // One variance for every variable: the floor must hold for each.
      S = arma::eye(p, p) * (arma::mean(S.diag()) + floors.max());
      continue;
    }
    S.diag() += floors;
  }
  if (rule.form == CovarianceForm::kTied) {
    if (pooled_weight > 0.0) {
      pooled /= pooled_weight;
      pooled.diag() += floors;
      out.covariances.each_slice() = pooled;
    } else {
      out.covariances = old->covariances;
    }
  }
  return out;
}

MStep maximization_step(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi, const RunOptions& options) {
  detail::check_mstep_shapes(X, log_gamma, log_xi);
  return detail::mstep_from_posteriors(X, log_gamma, log_xi, options.threads);
}

}  // namespace tarnwick
