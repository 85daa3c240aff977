// Expectation step of a Gaussian hidden Markov model over several sequences
// at once, returning the summed sufficient statistics that an M-step needs
// (never a T x K x K array), and the shared emission densities. Plain C++
// over Armadillo; nothing here knows about R.
//
// Conventions: X holds the sequences one after another (T rows in all, p
// columns); NaN marks a missing value. A row with some values missing has
// the density of its observed values, one with every value missing has
// density 1 in every state.
// labels has one entry per row (or none at all, when no state is known): NaN
// for unknown, otherwise the 1-based state known to hold, which rules out
// every other state at that row.
#ifndef TARNWICK_HMM_SEQUENCES_H
#define TARNWICK_HMM_SEQUENCES_H

#include "arma_config.h"

#include <armadillo>

#include "emission.h"

#include <cstddef>
#include <vector>

namespace tarnwick {

// Covariates of the rows of X, in the caller's storage (null: none). Row t
// of `transition` drives the move from row t to row t + 1 (the last row of a
// sequence is never read); the mean of state k at row t is
// mean_coef.slice(k) * (row t of `mean`)'.
struct Covariates {
  const arma::mat* transition = nullptr;  // T x q
  const arma::mat* mean = nullptr;        // T x r
};

// Parameters in plain probabilities; states are columns of means and slices
// of covariances.
struct HmmParameters {
  arma::vec pi;           // K
  arma::mat A;            // K x K, row = from-state
  arma::mat means;        // p x K
  arma::cube covariances; // p x p x K
  arma::vec df;           // K degrees of freedom of Student-t emissions;
                          // empty for Gaussian ones
  // With transition covariates, K x K x q: the log-odds of moving from i to
  // j against staying in i, per covariate (slices (i, i) zero); empty: A.
  arma::cube transition_coef;
  arma::cube mean_coef;   // p x r x K with mean covariates; empty: means
  arma::mat initial;      // K x S first-row probabilities per sequence;
                          // empty: pi for every sequence
  Covariates covariates;
  EmissionParameters emission() const {
    const bool by_row = covariates.mean != nullptr;
    return {means, covariances, df, covariates.mean,
            by_row ? &mean_coef : nullptr};
  }
};

// Sufficient statistics summed over sequences (sequence order).
struct SufficientStats {
  std::vector<double> loglik;  // one per sequence
  arma::vec weight;            // K: sum over all rows of gamma
  arma::vec weight_observed;   // K: sum over rows with an observed value
                               //   (of gamma u, with scale weights u)
  // With scale weights only (else empty): sum of gamma over the rows with
  // an observed value, and of gamma times the rows' mixing terms.
  arma::vec weight_rows, mixing;
  // Over those rows, with x the row's conditional expectation given its
  // observed values (see hmm_stats.h; with mean covariates, less the
  // state's mean at the row), m_k the weighted mean:
  arma::mat mean;              // p x K: m_k = sum gamma x / weight_observed
  arma::cube scatter;          // p x p x K: sum gamma (x - m_k)(x - m_k)'
                               //   + conditional covariances
  arma::mat transitions;       // K x K: sum over t of xi(t, i, j)
  arma::vec first;             // K: sum over sequences of gamma at row 1
  // With transition covariates, K x K x q: sum over the moves t -> t + 1 of
  // xi(t, i, j) times row t of the transition design.
  arma::cube transitions_by_covariate;
  // With mean covariates, (r + p) x (r + p) x K: sum over rows with an
  // observed value of gamma [w; y][w; y]' (times u with scale weights), w
  // the row of the mean design, y = xhat - mean of the state at the row,
  // with the conditional covariance of missing values added to the y block.
  arma::cube regression;
  int log_space_sequences = 0; // sequences computed in log space
  bool workspace_used = false; // the caller's workspace held the passes
};

// Uninitialised working storage for the scaled passes, which a caller may
// keep from one E-step to the next: memory fetched afresh costs a page fault
// (and the kernel's zeroing) per page at every call, which on a virtual
// machine can cost more than the E-step itself. A large block asks for
// transparent huge pages.
class WorkBuffer {
 public:
  explicit WorkBuffer(std::size_t n);  // throws std::bad_alloc
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  ~WorkBuffer();
  double* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  double* data_;
  std::size_t size_;
};

struct EStepRequest {
  const arma::mat* X;
  const arma::vec* labels;
  std::vector<arma::uword> lengths;  // sum to X.n_rows, each at least 1
  int n_threads = 1;
  bool exact = false;          // log space throughout, no scaled shortcut
  double* posteriors = nullptr;  // optional T x K column-major output
  // Optional storage kept by the caller between calls; used when it holds
  // at least 2 K T doubles, each sequence in its own stretch. Scale
  // mixtures keep each row's distances in K T more after those (after the
  // posteriors, when they are kept at 2 K T), else in storage of the call.
  WorkBuffer* workspace = nullptr;
};

// Runs the E-step of every sequence (a long one on all threads in turn,
// short ones side by side, a thread each) and sums the statistics in
// sequence order, so the thread count changes no result.
SufficientStats expectation_sequences(const HmmParameters& params,
                                      const EStepRequest& request);

// Checks shapes and values of the parameters against p; throws
// std::invalid_argument with a message naming the part that is wrong.
void check_parameters(const HmmParameters& params, arma::uword p);

// Checks the covariates and their coefficients against the data (rows, p
// columns, S sequences); throws std::invalid_argument naming the part.
void check_covariates(const HmmParameters& params, arma::uword rows,
                      arma::uword p, arma::uword S);

// The first row of each sequence; throws std::invalid_argument unless every
// length is at least 1 and they sum to `rows`.
std::vector<arma::uword> sequence_starts(
    const std::vector<arma::uword>& lengths, arma::uword rows);

}  // namespace tarnwick

#endif
