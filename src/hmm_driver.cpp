// The Baum-Welch loop: emission densities, then one iteration either in
// scaled linear space (hmm_scaled.cpp) or, when that cannot be trusted on
// this iteration's parameters or the run is exact, in log space
// (hmm_passes.cpp and hmm_mstep.cpp). The choice is made afresh in every
// iteration, so a fit may switch paths from one iteration to the next.
#include "hmm_internal.h"

#include "parallel.h"

namespace tarnwick {
namespace detail {
namespace {

// Column i of logB = log density of every row of X under state i (by the
// Cholesky factor where it agrees with the inverse; finite_data: X holds no
// infinite value). Failures
// are met state by state, as one state after another would meet them; the
// columns themselves are then filled side by side.
void fill_densities(const arma::mat& X, const std::vector<arma::vec>& means,
                    const std::vector<arma::mat>& covariances,
                    const RunOptions& options, bool finite_data,
                    arma::mat& logB) {
  const uword K = means.size();
  std::vector<GaussianTerms> terms(K);
  for (uword i = 0; i < K; ++i) {
    const bool factor = !options.exact && finite_data &&
                        no_infinity(means[i].memptr(), means[i].n_elem);
    terms[i] = gaussian_terms(covariances[i], factor);
    check_density_shapes(X, means[i], terms[i]);
  }
  const int threads =
      K > 1 ? threads_for(options, X.n_rows, threaded_scaled_rows()) : 1;
  parallel_for(threads, K, [&](std::size_t i) {
    fill_checked_log_density(X, means[i], terms[i], logB.colptr(i));
  });
}

}  // namespace
}  // namespace detail

using namespace detail;

FitResult baum_welch_fit(const arma::mat& X, const arma::vec& labels,
                         arma::vec log_pi, arma::mat logA,
                         std::vector<arma::vec> means,
                         std::vector<arma::mat> covariances, int max_iter,
                         double tol, FitStorage& storage,
                         const RunOptions& options) {
  FitResult result;
  result.log_lik_vec.push_back(-1e30);
  const uword T = X.n_rows;
  arma::mat& logB = *storage.logB;
  arma::mat& log_alpha = *storage.log_alpha;
  arma::mat& log_beta = *storage.log_beta;
  std::unique_ptr<Workspace> work;
  const bool finite_data = no_infinity(X.memptr(), X.n_elem);
  bool more = max_iter >= 1 && tol < 1e5;
  while (more) {
    if (result.n_iterations > 0 && storage.check_interrupt) {
      storage.check_interrupt();
    }
    ++result.n_iterations;
    fill_densities(X, means, covariances, options, finite_data, logB);
    // The E-step's failures, in the order its stages would meet them.
    check_forward_shapes(log_pi, logA, logB, labels);
    check_backward_shapes(logA, logB, labels);
    check_gamma_shapes(log_alpha, log_beta);
    check_xi_shapes(log_alpha, logA, log_beta, logB);
    // T = 1: the transition posteriors have no rows.
    if (T < 2) throw_empty_max();

    if (!storage.log_gamma) storage.allocate_posteriors(T, log_alpha.n_cols);
    if (!work && !options.exact) {
      work.reset(new Workspace(T, log_alpha.n_cols, *storage.log_gamma,
                               *storage.log_xi));
    }

    MStep mstep;
    double log_lik = 0.0;
    const bool scaled =
        !options.exact &&
        scaled_iteration(X, logB, logA, labels, log_pi,
                         result.log_lik_vec.back(), result.n_iterations,
                         max_iter, tol, options, storage, *work, log_lik,
                         mstep);
    if (!scaled) {
      // Log space throughout; the returned posteriors' storage holds this
      // iteration's posteriors (the scaled iteration's scratch in it is
      // rebuilt from scratch in the next one).
      std::vector<double> alpha_offset, beta_offset;
      forward_backward(log_pi, logA, logB, labels, options, log_alpha,
                       alpha_offset, log_beta, beta_offset);
      log_lik = log_sum_exp(log_alpha.memptr() + (T - 1), log_alpha.n_cols, T) +
                alpha_offset[T - 1];
      arma::mat& log_gamma = *storage.log_gamma;
      arma::cube& log_xi = *storage.log_xi;
      driver_posteriors(log_pi, logA, logB, labels, options, log_alpha,
                        log_beta, log_gamma, log_xi);
      add_offsets(alpha_offset, log_alpha);
      add_offsets(beta_offset, log_beta);
      check_mstep_shapes(X, log_gamma, log_xi);
      mstep = mstep_from_posteriors(X, log_gamma, log_xi, options.threads);
    }
    const double change = log_lik - result.log_lik_vec.back();
    const bool last =
        !(std::fabs(change) > tol && result.n_iterations < max_iter);
    log_pi = mstep.log_pi_hat;
    means = mstep.means_hat;
    covariances = mstep.covariances_hat;
    logA = mstep.logAhat;
    result.mstep = std::move(mstep);
    result.ran = true;

    result.new_logLik = log_lik;
    storage.report(log_lik);
    result.log_lik_vec.push_back(log_lik);
    result.loglik_change = change;
    more = !last;
  }
  return result;
}

}  // namespace tarnwick
