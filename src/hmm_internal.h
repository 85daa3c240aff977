// Pieces shared by the files of the model code (hmm_*.cpp): limits of the
// linear-space shortcuts, label rules, shape checks, the log-space passes
// and posteriors, the M-step core and the scaled iteration.
//
//   hmm_passes.cpp  forward and backward passes, state and transition
//                   posteriors, the E-step
//   hmm_mstep.cpp   the M-step (one core for every path)
//   hmm_scaled.cpp  one fitting iteration in scaled linear space
//   hmm_driver.cpp  emission densities, the Baum-Welch loop and its choice
//                   between the scaled iteration and the log-space one
#ifndef TARNWICK_HMM_INTERNAL_H
#define TARNWICK_HMM_INTERNAL_H

#include "hmm.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "hmm_kernel.h"
#include "logspace.h"

namespace tarnwick {
namespace detail {

using arma::uword;

// The recursions sum probabilities in linear space, scaled by the largest
// term, when the transition matrix allows it; a sum below kTiny could have
// lost terms to underflow, so that entry is recomputed exactly in log space.
// With transitions at most exp(50), every term lost to underflow is below
// 1e-280 and so negligible against a sum of at least kTiny.
constexpr double kTiny = 1e-200;
constexpr double kMaxLinearLogA = 50.0;

// Log values beyond this size make sums absorb their smaller terms, so the
// shortcuts that regroup those sums are not used with them.
constexpr double kMaxShortcutLog = 1e15;

inline bool too_large(double x) {
  return std::fabs(x) > kMaxShortcutLog && std::isfinite(x);
}

// The thread count for a loop over `rows` time points (`from`: one of the
// thresholds of thread_limits.h).
inline int threads_for(const RunOptions& options, uword rows,
                       std::size_t from) {
  return rows >= from ? options.threads : 1;
}

inline bool label_known(double label) { return !std::isnan(label); }

inline bool label_is(double label, uword k) {
  return label == static_cast<double>(k + 1);
}

// Row t of m: -Inf for every state the label rules out.
inline void mask_row(arma::mat& m, uword t, double label) {
  if (!label_known(label)) return;
  for (uword k = 0; k < m.n_cols; ++k) {
    if (!label_is(label, k)) m.at(t, k) = kNegInf;
  }
}

// Largest value, NaN passed over; -Inf for an empty or all -Inf/NaN set.
inline double max_skip_nan(const double* x, uword n, uword stride) {
  double z = kNegInf;
  for (uword i = 0; i < n; ++i) {
    if (x[i * stride] > z) z = x[i * stride];
  }
  return z;
}

// exp() of the leading K x K block of logA into A, or false when the linear
// shortcut cannot be trusted with it: some entry NaN or above exp(50), or
// finite but so small that exp() loses it (zero or subnormal), which would
// turn a possible transition into an impossible one.
bool linear_transitions(const arma::mat& logA, uword K, arma::mat& A);

[[noreturn]] void throw_empty_max();

// Shape checks, each raising the failure its routine's first use of a bad
// shape would meet.
void check_forward_shapes(const arma::vec& log_pi, const arma::mat& logA,
                          const arma::mat& logB, const arma::vec& labels);
void check_backward_shapes(const arma::mat& logA, const arma::mat& logB,
                           const arma::vec& labels);
void check_gamma_shapes(const arma::mat& log_alpha,
                        const arma::mat& log_beta);
void check_xi_shapes(const arma::mat& log_alpha, const arma::mat& logA,
                     const arma::mat& log_beta, const arma::mat& logB);
void check_mstep_shapes(const arma::mat& X, const arma::mat& log_gamma,
                        const arma::cube& log_xi);

// The log-space passes and posteriors into storage of the right shape
// (shapes already checked): the one log-space form of the passes, which the
// driver, the routines and the fit fall back on. With exact set, xi_into
// never takes the linear shortcut.
void forward_into(const arma::vec& log_pi, const arma::mat& logA,
                  const arma::mat& logB, const arma::vec& labels,
                  arma::mat& log_alpha);
void backward_into(const arma::mat& logA, const arma::mat& logB,
                   const arma::vec& labels, arma::mat& log_beta);
void gamma_into(const arma::mat& log_alpha, const arma::mat& log_beta,
                arma::mat& log_gamma);
void xi_into(const arma::mat& log_alpha, const arma::mat& logA,
             const arma::mat& log_beta, const arma::mat& logB, bool exact,
             arma::cube& log_xi);
// log_xi(t, i, j) = (((log_alpha(t, i) + logA(i, j)) + log_beta(t + 1, j))
// + logB(t + 1, j)) - normaliser[t].
void fill_xi(const arma::mat& log_alpha, const arma::mat& logA,
             const arma::mat& log_beta, const arma::mat& logB,
             const std::vector<double>& normaliser, arma::cube& log_xi);

// Forward and backward passes in log space, side by side (they are
// independent).
void forward_backward(const arma::vec& log_pi, const arma::mat& logA,
                      const arma::mat& logB, const arma::vec& labels,
                      const RunOptions& options, arma::mat& log_alpha,
                      arma::mat& log_beta);

// What every path of the M-step reduces the posteriors to.
struct PosteriorSums {
  const arma::mat* gamma = nullptr;  // T x K state posteriors, linear
  arma::vec weight;                  // column sums of gamma
  arma::vec log_weight;              // their logarithms, computed exactly
  arma::mat log_transitions;         // log of xi(., i, j) summed over time
  arma::vec log_pi_hat;              // log posteriors at the first time point
};

// The M-step core: transitions normalised by row in log space, weighted
// means and covariances.
MStep mstep_from_sums(const arma::mat& X, const PosteriorSums& sums,
                      int threads);

// The M-step from full log posteriors; shapes already checked.
MStep mstep_from_posteriors(const arma::mat& X, const arma::mat& log_gamma,
                            const arma::cube& log_xi, int threads);

// Scratch of the scaled iteration: K x T emissions and the kernel's two
// stores of the passes, and the T x K state posteriors. It is carved out of
// the storage of the returned log_gamma and log_xi where that is large
// enough: that storage is written only at the very end of an iteration,
// when the scratch is no longer read, so large results and their scratch
// share memory pages.
struct Workspace {
  Workspace(uword T, uword K, arma::mat& log_gamma, arma::cube& log_xi);
  ~Workspace();
  std::unique_ptr<arma::mat> emissions, slot, other, gamma;
  std::unique_ptr<KernelWork> kernel;  // kept: its vectors keep their size
};

// The kernel as the driver and the routines run it: strict, with the
// driver's label rules, both passes kept.
KernelOptions driver_kernel_options(const RunOptions& options, uword T);
// The first row's log weights: log_pi, or a point mass on a first label.
std::vector<double> driver_log_start(const arma::vec& log_pi,
                                     const arma::vec& labels);
// log_alpha, log_beta, log_gamma and log_xi from a kept kernel run.
void write_kernel_posteriors(const KernelWork& work, const arma::mat& logA,
                             const arma::mat& logB, const arma::vec& labels,
                             arma::mat& log_alpha, arma::mat& log_beta,
                             arma::mat& log_gamma, arma::cube& log_xi);

// One fitting iteration in scaled linear space from the emission densities
// logB: log-likelihood, M-step, and, when it turns out to be the last
// iteration, the posteriors written into storage. Returns false, having written nothing the caller reads, when the
// shortcut cannot be trusted on this input; the iteration must then be run
// in log space.
bool scaled_iteration(const arma::mat& X, const arma::mat& logB,
                      const arma::mat& logA, const arma::vec& labels,
                      const arma::vec& log_pi, double previous_log_lik,
                      int iteration, int max_iter, double tol,
                      const RunOptions& options, FitStorage& storage,
                      Workspace& work, double& log_lik, MStep& mstep);

}  // namespace detail
}  // namespace tarnwick

#endif
