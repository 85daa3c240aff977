// R entry points of the minimum EWMA statistic, the EWMA chart and its
// simulated run lengths.
#include "frame.h"
#include "ewma.h"
#include "ewma_chart.h"

#include <algorithm>
#include <vector>

using namespace tarnwick;

// Reads each argument into C++ (the means as a list of row vectors, the covariances as a list of
// matrices, n, d and t as integers, lambda as a double) and returns what min_ewma_cpp gives as one
// R double.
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

// These draw from R's own generator. They are passed below as callbacks to simulate_run_records,
// so the simulations use R's random numbers rather than a generator of their own.
double r_normal() { return norm_rand(); }

double r_uniform() { return unif_rand(); }

// A chi-squared draw with df degrees of freedom, taken from R.
double r_chisq(double df) { return R::rchisq(df); }

// Copies a vector of whole numbers, element by element, into a new R integer vector of the same
// length; an empty vector gives an empty R vector.
template <typename T>
RHeld r_ints(const std::vector<T>& values) {
  RHeld out = r_vector(INTSXP, static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), INTEGER(out.get()));
  return out;
}

}  // namespace

// The chart of X against the candidates, continuing from `smoothed`. The R
// wrapper has checked every argument. The list holds the statistics of all
// candidates (columns named by `states`), their minimum, the nearest
// candidate (a factor with levels `states`), the rows skipped as missing,
// the signals above `limit` (NA for none) and the EWMA vectors after the
// last row.
extern "C" SEXP _Tarnwick_mewma_chart(SEXP X, SEXP means, SEXP covariances,
                                      SEXP lambda, SEXP smoothed, SEXP limit,
                                      SEXP states) {
  TARNWICK_BEGIN
  const SharedMatrix x(X);
  const SharedMatrix mu(means);
  const SharedCube sigma(covariances);
  const double weight = double_scalar(lambda);
  arma::mat z = copied_matrix(smoothed);
  const double bound = double_scalar(limit);
  const arma::uword T = x.get().n_rows;
  const arma::uword K = mu.get().n_cols;
  // The names become both the column names of the statistics and the levels of the
  // nearest-candidate factor, so there must be exactly one per column of means.
  if (TYPEOF(states) != STRSXP || static_cast<arma::uword>(r_length(states)) != K) {
    throw std::invalid_argument("`states` must name every candidate");
  }
  // One Cholesky factor per covariance slice, computed once before the rows are scanned.
  const std::vector<CovarianceFactor> factors = chart_factors(sigma.get());
  RList out({"statistics", "statistic", "nearest", "missing", "signal",
             "smoothed"});
  RMatrix statistics(T, K);
  RHeld minimum = r_vector(REALSXP, static_cast<R_xlen_t>(T));
  RHeld nearest = r_vector(INTSXP, static_cast<R_xlen_t>(T));
  RHeld missing = r_vector(LGLSXP, static_cast<R_xlen_t>(T));
  RHeld signal = r_vector(LGLSXP, static_cast<R_xlen_t>(T));
  mewma_chart(x.get(), mu.get(), factors, weight, bound, z, statistics.get(),
              REAL(minimum.get()), INTEGER(nearest.get()),
              LOGICAL(missing.get()), LOGICAL(signal.get()));
  // Nearest codes are 1-based level indices, so 1 means the first name in states; a 0 matches no
  // level and is turned into NA, which R shows as a missing factor value.
  int* which = INTEGER(nearest.get());
  for (arma::uword t = 0; t < T; ++t) {
    if (which[t] == 0) which[t] = NA_INTEGER;
  }
  // Setting attributes calls R's allocator, so it runs inside r_protect. The dimnames list has two
  // elements and its first stays NULL, leaving the rows unnamed while the columns take the names
  // in states.
  r_protect([&] {
    SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(names, 1, states);
    Rf_setAttrib(statistics.sexp(), R_DimNamesSymbol, names);
    Rf_setAttrib(nearest.get(), R_LevelsSymbol, states);
    Rf_setAttrib(nearest.get(), R_ClassSymbol, Rf_mkString("factor"));
    UNPROTECT(1);
    return R_NilValue;
  });
  out.set(0, statistics.sexp());
  out.set(1, minimum);
  out.set(2, nearest);
  out.set(3, missing);
  out.set(4, signal);
  // mewma_chart updated z in place, so it now holds the EWMA vectors after the last row and can
  // seed a later call as `smoothed`.
  out.set(5, r_matrix(z));
  TARNWICK_RETURN(out.release())
  TARNWICK_END
}

// Record values and times of simulated charts (see simulate_run_records),
// drawn from R's generator.
extern "C" SEXP _Tarnwick_mewma_simulate(SEXP means, SEXP covariances,
                                         SEXP source_means, SEXP pi, SEXP A,
                                         SEXP start_state, SEXP lambda,
                                         SEXP n_runs, SEXP max_run,
                                         SEXP stop_above, SEXP df) {
  TARNWICK_BEGIN
  RunLengthModel model;
  model.means = copied_matrix(means);
  model.factors = chart_factors(SharedCube(covariances).get());
  model.source_means = copied_matrix(source_means);
  model.pi = copied_vector(pi);
  model.A = copied_matrix(A);
  model.start_state = int_scalar(start_state);
  model.lambda = double_scalar(lambda);
  model.df = copied_vector(df);
  const int runs = int_scalar(n_runs);
  const int longest = int_scalar(max_run);
  const double stop = double_scalar(stop_above);
  // The last callback checks for a user interrupt, so a long simulation can be stopped from R.
  const RunRecords records =
      simulate_run_records(model, runs, longest, stop, r_normal, r_chisq,
                           r_uniform,
                           [] { Rcpp::checkUserInterrupt(); });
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
