// One fitting iteration of the driver in scaled linear space: the
// forward-backward kernel (hmm_kernel.h) with the driver's label rules,
// strict (every kept probability is an exact zero or at least kKeep, so the
// logarithms it returns are those of log space), then the M-step from its
// sums. Where scaling cannot be trusted it gives up, and the driver
// computes the iteration in log space.
#include "hmm_internal.h"

#include "hmm_kernel.h"

namespace tarnwick {
namespace detail {

Workspace::Workspace(uword T, uword K, arma::mat& log_gamma,
                     arma::cube& log_xi) {
  double* pools[2] = {log_gamma.memptr(), log_xi.memptr()};
  uword room[2] = {log_gamma.n_elem, log_xi.n_elem};
  auto carve = [&](uword rows, uword cols) {
    const uword n = rows * cols;
    for (int p = 0; p < 2; ++p) {
      if (room[p] >= n) {
        std::unique_ptr<arma::mat> view(
            new arma::mat(pools[p], rows, cols, false, true));
        pools[p] += n;
        room[p] -= n;
        return view;
      }
    }
    return std::unique_ptr<arma::mat>(new arma::mat(rows, cols));
  };
  emissions = carve(K, T);
  slot = carve(K, T);
  other = carve(K, T);
  gamma = carve(T, K);
  kernel.reset(new KernelWork());
}

Workspace::~Workspace() = default;

KernelOptions driver_kernel_options(const RunOptions& options, uword T) {
  KernelOptions k;
  k.threads = threads_for(options, T, threaded_scaled_rows());
  k.strict = true;
  k.last_label_in_backward = false;
  k.keep_all = true;
  return k;
}

void write_kernel_posteriors(const KernelWork& work, const arma::mat& logA,
                             const arma::mat& logB, const arma::vec& labels,
                             arma::mat& log_alpha, arma::mat& log_beta,
                             arma::mat& log_gamma, arma::cube& log_xi) {
  std::vector<double> alpha_offset, beta_offset;
  kernel_log_rows(work, true, labels, log_alpha, alpha_offset);
  kernel_log_rows(work, false, labels, log_beta, beta_offset);
  // The scratch may share storage with log_gamma and log_xi: read no more.
  gamma_into(log_alpha, log_beta, log_gamma);
  xi_into(log_alpha, logA, log_beta, logB, kWrittenLimit, false, log_xi);
  add_offsets(alpha_offset, log_alpha);
  add_offsets(beta_offset, log_beta);
}

bool scaled_iteration(const arma::mat& X, const arma::mat& logB,
                      const arma::mat& logA, const arma::vec& labels,
                      const arma::vec& log_pi, double previous_log_lik,
                      int iteration, int max_iter, double tol,
                      const RunOptions& options, FitStorage& storage,
                      Workspace& work, double& log_lik, MStep& mstep) {
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  arma::mat A;
  if (T < 2 || K == 0 || !linear_transitions(logA, K, A)) return false;
  const KernelOptions kernel_options = driver_kernel_options(options, T);
  KernelWork& kw = *work.kernel;
  kw.T = T;
  kw.K = K;
  kw.E = work.emissions->memptr();
  kw.slot = work.slot->memptr();
  kw.other = work.other->memptr();
  if (!scale_log_densities(logB, labels, kernel_options, kw)) return false;
  const std::vector<double> log_start = driver_log_start(log_pi, labels);
  KernelModel model;
  model.A = &A;
  model.log_start = log_start.data();
  Partial sums(K, 0);
  KernelOutput out;
  out.stats = &sums;
  out.posteriors = work.gamma->memptr();
  out.stride = T;
  if (!kernel_run(model, kernel_options, kw, out, log_lik)) return false;
  const double change = log_lik - previous_log_lik;
  const bool last = !(std::fabs(change) > tol && iteration < max_iter);

  PosteriorSums posterior;
  posterior.gamma = work.gamma.get();
  posterior.weight = arma::vec(sums.w(), K);
  posterior.log_pi_hat.set_size(K);
  const double* alpha0 = kw.slot;  // row 0 of each pass: rows before the
  const double* beta0 = kw.other;  // middle are forward ones in slot
  for (uword k = 0; k < K; ++k) {
    const double g = work.gamma->at(0, k);
    // A posterior lost to underflow at the first time point would turn a
    // finite log probability into -Inf.
    const bool lost = g == 0.0 && alpha0[k] != 0.0 && beta0[k] != 0.0;
    if ((g != 0.0 && g < kKeep) || lost) return false;
    posterior.log_pi_hat[k] = std::log(g);
  }
  posterior.log_weight.set_size(K);
  for (uword k = 0; k < K; ++k) {
    if (!(posterior.weight[k] >= kTiny)) return false;
    posterior.log_weight[k] = std::log(posterior.weight[k]);
  }
  posterior.log_transitions.set_size(K, K);
  const arma::mat transitions(sums.H(), K, K);
  for (uword j = 0; j < K; ++j) {
    for (uword i = 0; i < K; ++i) {
      const double v = transitions.at(i, j);
      if (A.at(i, j) == 0.0) {
        posterior.log_transitions.at(i, j) = kNegInf;
      } else if (v >= kTiny) {
        posterior.log_transitions.at(i, j) = std::log(v);
      } else {
        return false;
      }
    }
  }
  mstep = mstep_from_sums(X, posterior, options.threads);
  if (last) {
    write_kernel_posteriors(kw, logA, logB, labels, *storage.log_alpha,
                            *storage.log_beta, *storage.log_gamma,
                            *storage.log_xi);
  }
  return true;
}

}  // namespace detail
}  // namespace tarnwick
