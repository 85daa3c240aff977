// R entry point of the minimum EWMA statistic.
#include "frame.h"
#include "ewma.h"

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
