// R entry points of the minimum EWMA statistic, the EWMA chart and its
// simulated run lengths.
#include "frame.h"
#include "ewma.h"
#include "ewma_chart.h"

#include <algorithm>
#include <vector>

using namespace tarnwick;

extern "C" SEXP _Tarnwick_min_ewma_cpp(SEXP X, SEXP means, SEXP covariances,
                                       SEXP n, SEXP d, SEXP lambda, SEXP t) {
  TARNWICK_BEGIN
  const SharedMatrix x(X);
  const std::vector<arma::rowvec> mu = row_list(means);
  const std::vector<arma::mat> sigma = matrix_list(covariances);
  const int n_rows = int_scalar(n);
  const int n_cols = int_scalar(d);
  const double weight = double_scalar(lambda);
  const int time = int_scalar(t);
  TARNWICK_RETURN(
      r_double(min_ewma_cpp(x.get(), mu, sigma, n_rows, n_cols, weight, time)))
  TARNWICK_END
}

namespace {

double r_normal() { return norm_rand(); }

double r_uniform() { return unif_rand(); }

RHeld r_logical_flags(const int* flags, R_xlen_t n) {
  RHeld out = r_vector(LGLSXP, n);
  int* v = LOGICAL(out.get());
  for (R_xlen_t i = 0; i < n; ++i) v[i] = flags[i];
  return out;
}

template <typename T>
RHeld r_ints(const std::vector<T>& values) {
  RHeld out = r_vector(INTSXP, static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), INTEGER(out.get()));
  return out;
}

}  // namespace

// The chart of X against the candidates, continuing from `smoothed`. The R
// wrapper has checked every argument; the list holds the statistics of all
// candidates, their minimum, the nearest candidate (NA when none), the
// rows skipped as missing and the EWMA vectors after the last row.
extern "C" SEXP _Tarnwick_mewma_chart(SEXP X, SEXP means, SEXP covariances,
                                      SEXP lambda, SEXP smoothed,
                                      SEXP n_threads) {
  TARNWICK_BEGIN
  const SharedMatrix x(X);
  const SharedMatrix mu(means);
  const SharedCube sigma(covariances);
  const double weight = double_scalar(lambda);
  arma::mat z = copied_matrix(smoothed);
  const int threads = int_scalar(n_threads);
  const std::vector<arma::mat> factors = lower_cholesky_factors(sigma.get());
  const arma::uword T = x.get().n_rows;
  const arma::uword K = mu.get().n_cols;
  RList out({"statistics", "statistic", "nearest", "missing", "smoothed"});
  RMatrix statistics(T, K);
  RHeld minimum = r_vector(REALSXP, static_cast<R_xlen_t>(T));
  RHeld nearest = r_vector(INTSXP, static_cast<R_xlen_t>(T));
  std::vector<int> missing(T);
  mewma_chart(x.get(), mu.get(), factors, weight, z, statistics.get(),
              REAL(minimum.get()), INTEGER(nearest.get()), missing.data(),
              threads);
  int* which = INTEGER(nearest.get());
  for (arma::uword t = 0; t < T; ++t) {
    if (which[t] == 0) which[t] = NA_INTEGER;
  }
  out.set(0, statistics.sexp());
  out.set(1, minimum);
  out.set(2, nearest);
  out.set(3, r_logical_flags(missing.data(), static_cast<R_xlen_t>(T)));
  out.set(4, r_matrix(z));
  TARNWICK_RETURN(out.release())
  TARNWICK_END
}

// Record values and times of simulated charts (see simulate_run_records),
// drawn from R's generator.
extern "C" SEXP _Tarnwick_mewma_simulate(SEXP means, SEXP covariances,
                                         SEXP source_means, SEXP pi, SEXP A,
                                         SEXP start_state, SEXP lambda,
                                         SEXP n_runs, SEXP max_run,
                                         SEXP stop_above) {
  TARNWICK_BEGIN
  RunLengthModel model;
  model.means = copied_matrix(means);
  model.factors = lower_cholesky_factors(SharedCube(covariances).get());
  model.source_means = copied_matrix(source_means);
  model.pi = copied_vector(pi);
  model.A = copied_matrix(A);
  model.start_state = int_scalar(start_state);
  model.lambda = double_scalar(lambda);
  const int runs = int_scalar(n_runs);
  const int longest = int_scalar(max_run);
  const double stop = double_scalar(stop_above);
  const RunRecords records =
      simulate_run_records(model, runs, longest, stop, r_normal, r_uniform);
  RList out({"value", "time", "run", "first_state", "last_time"});
  RHeld value = r_vector(REALSXP, static_cast<R_xlen_t>(records.value.size()));
  std::copy(records.value.begin(), records.value.end(), REAL(value.get()));
  out.set(0, value);
  out.set(1, r_ints(records.time));
  out.set(2, r_ints(records.run));
  out.set(3, r_ints(records.first_state));
  out.set(4, r_ints(records.last_time));
  TARNWICK_RETURN(out.release())
  TARNWICK_END
}
