#include "viterbi.h"
#include "run_options.h"

#include <algorithm>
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
  const uword T = logB.n_rows;
  const uword K = logB.n_cols;
  std::vector<int> from(K * T, 0);  // from[t * K + j]: best predecessor of j
  std::vector<double> offset;
  detail::log_recursion(
      log_pi.memptr(), logA, logB, arma::vec(), detail::kNoLimit, nullptr, logB,
      offset,
      [&](uword t, uword j, const double* terms) {
        // Strictly greater: the lowest state wins a tie.
        double best = kNegInf;
        int arg = 0;
        for (uword i = 0; i < K; ++i) {
          if (terms[i] > best) {
            best = terms[i];
            arg = static_cast<int>(i);
          }
        }
        from[t * K + j] = arg;
        return best;
      });
  double best = kNegInf;
  int state = -1;
  for (uword k = 0; k < K; ++k) {
    if (logB.at(T - 1, k) > best) {
      best = logB.at(T - 1, k);
      state = static_cast<int>(k);
    }
  }
  if (state < 0 || std::isnan(best)) {
    std::fill(path, path + T, 0);
    return kNegInf;
  }
  for (uword t = T; t-- > 0;) {
    path[t] = state + 1;
    if (t > 0) state = from[t * K + static_cast<uword>(state)];
  }
  return best + offset[T - 1];
}

void viterbi_sequences(const HmmParameters& params, const arma::mat& X,
                       const arma::vec& labels,
                       const std::vector<uword>& lengths, int n_threads,
                       int* path, double* log_prob) {
  check_parameters(params, X.n_cols);
  if (labels.n_elem != X.n_rows && labels.n_elem != 0) {
    throw std::invalid_argument("labels must be empty or have one entry per row");
  }
  std::vector<uword> starts;
  uword total = 0;
  for (uword len : lengths) {
    if (len < 1) throw std::invalid_argument("every sequence needs a row");
    starts.push_back(total);
    total += len;
  }
  if (total != X.n_rows || lengths.empty()) {
    throw std::invalid_argument("the sequence lengths must sum to the rows");
  }
  const std::unique_ptr<Emission> emission =
      make_emission(params.emission(), &X);
  const Emission& dens = *emission;
  const arma::vec log_pi = arma::log(params.pi);
  const arma::mat logA = arma::log(params.A);
  const uword K = log_pi.n_elem;
  // Few rows in all: waking threads would cost more than the work.
  const int threads = X.n_rows < parallel_min_rows() ? 1 : n_threads;
  parallel_for(threads, lengths.size(), [&](std::size_t s) {
    const uword T = lengths[s];
    // State-major K x T densities are column-major T x K.
    arma::mat logB(T, K);
    masked_log_densities(dens, X, labels, starts[s], T, logB.memptr());
    log_prob[s] = viterbi_path(log_pi, logA, logB, path + starts[s]);
  });
}

}  // namespace tarnwick
