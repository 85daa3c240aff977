/*
 * Finds the most probable state path of each sequence laid end to end in the data.
 * viterbi_sequences first validates the parameters, labels, covariates and transition design. It
 * then builds one emission object and takes logs of the start weights and transition matrix, all
 * shared read-only across threads. Next, per sequence, it fills masked log densities and calls
 * viterbi_path with constant or covariate-driven moves. Each sequence writes only its own slice of
 * path and its own log_prob entry.
 */
#include "viterbi.h"
#include "run_options.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "hmm_internal.h"
#include "parallel.h"

namespace tarnwick {

namespace {
using arma::uword;
}  // namespace

double viterbi_path(const arma::vec& log_pi, const arma::mat& logA,
                    arma::mat& logB, int* path) {
  // The matrix overload wraps logA as constant moves and passes log_pi's memory as the first-row
  // log weights.
  return viterbi_path(log_pi.memptr(), detail::constant_log(logA), logB,
                      path);
}

double viterbi_path(const double* log_start, const Transitions& moves,
                    arma::mat& logB, int* path) {
  const uword K = logB.n_cols;
  std::vector<uword> state;
  const double log_prob =
      detail::best_path(log_start, moves, logB, arma::vec(), logB, state);
  for (uword t = 0; t < logB.n_rows; ++t) {
    // Converts to 1-based states. A state equal to K from best_path is written as 0.
    path[t] = state[t] == K ? 0 : static_cast<int>(state[t]) + 1;
  }
  return log_prob;
}

void viterbi_sequences(const HmmParameters& params, const arma::mat& X,
                       const arma::vec& labels,
                       const std::vector<uword>& lengths, int n_threads,
                       int* path, double* log_prob) {
  check_parameters(params, X.n_cols);
  if (labels.n_elem != X.n_rows && labels.n_elem != 0) {
    throw std::invalid_argument("labels must be empty or have one entry per row");
  }
  const std::vector<uword> starts = sequence_starts(lengths, X.n_rows);
  check_covariates(params, X.n_rows, X.n_cols, starts.size());
  const arma::mat* design = params.covariates.transition;
  if (design != nullptr) check_transition_design(*design, starts, lengths);
  const std::unique_ptr<Emission> emission =
      make_emission(params.emission(), &X);
  const Emission& dens = *emission;
  const arma::vec log_pi = arma::log(params.pi);
  const arma::mat logA = arma::log(params.A);
  const arma::mat log_initial = arma::log(params.initial);
  const uword K = log_pi.n_elem;
  // Few rows in all: waking threads would cost more than the work.
  const int threads = X.n_rows < parallel_min_rows() ? 1 : n_threads;
  parallel_for(threads, lengths.size(), [&](std::size_t s) {
    const uword T = lengths[s];
    // State-major K x T densities are column-major T x K.
    arma::mat logB(T, K);
    masked_log_densities(dens, X, labels, starts[s], T, logB.memptr());
    // The sequence's own first-row weights and moves, when it has them.
    const double* log_start = log_initial.is_empty() ? log_pi.memptr()
                                                     : log_initial.colptr(s);
    // row0 = starts[s] lets move t index row starts[s] + t of the whole design.
    const Transitions moves =
        design != nullptr
            ? Transitions(params.transition_coef, *design, starts[s])
            : detail::constant_log(logA);
    log_prob[s] = viterbi_path(log_start, moves, logB, path + starts[s]);
  });
}

}  // namespace tarnwick
