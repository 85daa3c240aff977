// Most probable state path of a Gaussian hidden Markov model (Viterbi), in
// log space, for sequences laid one after another in X. Plain C++ over
// Armadillo; nothing here knows about R.
#ifndef TARNWICK_VITERBI_H
#define TARNWICK_VITERBI_H

#include "arma_config.h"

#include <armadillo>

#include <vector>

#include "hmm_sequences.h"
#include "transitions.h"

namespace tarnwick {

// Viterbi path of one sequence from its log emission densities logB (T x K),
// by the forward recursion of the log-space passes with the maximum in
// place of the sum, every row renormalised by its largest value; logB is
// overwritten with the renormalised scores. path[t] receives the 1-based
// state; ties go to the lower state number. Returns the path's log
// probability, or -Inf (with every path entry 0) when no path has positive
// probability. Uses T x K back-pointers besides logB.
double viterbi_path(const arma::vec& log_pi, const arma::mat& logA,
                    arma::mat& logB, int* path);
// The same from the first row's log weights (K) and the moves' transitions.
double viterbi_path(const double* log_start, const Transitions& moves,
                    arma::mat& logB, int* path);

// Viterbi paths of every sequence (lengths sum to the rows of X), labels
// and missing rows applied as in the E-step. path has X.n_rows entries;
// log_prob one per sequence. Sequences run in parallel when there are
// several.
void viterbi_sequences(const HmmParameters& params, const arma::mat& X,
                       const arma::vec& labels,
                       const std::vector<arma::uword>& lengths, int n_threads,
                       int* path, double* log_prob);

}  // namespace tarnwick

#endif
