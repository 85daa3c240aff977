// Hidden Markov model with multivariate Gaussian emissions, in log space, for
// one sequence whose state is known at some time points (labels: NaN for
// unknown, otherwise the 1-based state). Plain C++ over Armadillo.
//
// Shapes: T time points, K states, p variables. log_pi has K entries, logA is
// K x K (row = from-state), logB / log_alpha / log_beta / log_gamma are
// T x K, log_xi is (T - 1) x K x K (row = time, column = from, slice = to).
#ifndef TARNWICK_HMM_H
#define TARNWICK_HMM_H

#include "arma_config.h"
#include "run_options.h"

#include <armadillo>

#include <functional>
#include <vector>

namespace tarnwick {

// Every routine takes the run options last (one thread, shortcuts on, when
// left out); results do not depend on the thread count.

// log_alpha(t, k): log P(observations 1..t, known states, state k at t).
arma::mat log_forward_algorithm_cpp(arma::vec log_pi, arma::mat logA,
                                    arma::mat logB, arma::vec labels,
                                    const RunOptions& options = RunOptions());

// log_beta(t, k): log P(observations after t | state k at t); the last row is
// 0 and never masked.
arma::mat log_backward_algorithm_cpp(arma::mat logA, arma::mat logB,
                                     arma::vec labels,
                                     const RunOptions& options = RunOptions());

arma::mat log_gamma_cpp(arma::mat log_alpha, arma::mat log_beta);

arma::cube log_xi_cpp(arma::mat log_alpha, arma::mat logA,
                      arma::mat log_beta, arma::mat logB,
                      const RunOptions& options = RunOptions());

struct EStep {
  arma::mat log_alpha;
  arma::mat log_beta;
  arma::mat log_gamma;
  arma::cube log_xi;
};

EStep expectation_step(const arma::vec& log_pi, const arma::mat& logB,
                       const arma::mat& logA, const arma::vec& labels,
                       const RunOptions& options = RunOptions());

struct MStep {
  arma::mat logAhat;
  std::vector<arma::vec> means_hat;
  std::vector<arma::mat> covariances_hat;
  arma::vec log_pi_hat;
};

MStep maximization_step(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi,
                        const RunOptions& options = RunOptions());

// Where the driver writes the matrices it returns. The caller owns the
// storage (so that large results need not be copied out afterwards).
struct FitStorage {
  arma::mat* logB;       // T x K, zero-filled by the caller
  arma::mat* log_alpha;  // T x K
  arma::mat* log_beta;   // T x K
  arma::mat* log_gamma = nullptr;  // T x K
  arma::cube* log_xi = nullptr;    // (T - 1) x K x K
  // Sets log_gamma and log_xi; called once, in the first iteration, after
  // the checks that precede the transition posteriors.
  std::function<void(arma::uword T, arma::uword K)> allocate_posteriors;
  // Called after every iteration with its log-likelihood.
  std::function<void(double)> report;
  // Called on the calling thread before every iteration after the first,
  // with nothing of the iteration held; may throw to end the run (a user's
  // interrupt).
  std::function<void()> check_interrupt;
};

struct FitResult {
  bool ran = false;  // at least one iteration
  MStep mstep;       // the last M-step
  std::vector<double> log_lik_vec;
  int n_iterations = 0;
  double new_logLik = 0.0;
  double loglik_change = 1e5;
};

// Baum-Welch iterations from the given (log) parameters; means and
// covariances hold one entry per state.
FitResult baum_welch_fit(const arma::mat& X, const arma::vec& labels,
                         arma::vec log_pi, arma::mat logA,
                         std::vector<arma::vec> means,
                         std::vector<arma::mat> covariances, int max_iter,
                         double tol, FitStorage& storage,
                         const RunOptions& options = RunOptions());

}  // namespace tarnwick

#endif
