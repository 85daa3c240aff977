// R entry points of the log-space kernels.
#include "frame.h"
#include "logspace.h"

using namespace tarnwick;

extern "C" SEXP _Tarnwick_log_sum_cpp(SEXP X) {
  TARNWICK_BEGIN
  arma::mat x = copied_matrix(X);
  TARNWICK_RETURN(r_double(log_sum_cpp(std::move(x))))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_log_rowSums_cpp(SEXP X) {
  TARNWICK_BEGIN
  arma::mat x = copied_matrix(X);
  TARNWICK_RETURN(r_column(log_rowSums_cpp(std::move(x))))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_log_colSums_cpp(SEXP X) {
  TARNWICK_BEGIN
  const SharedMatrix x(X);
  TARNWICK_RETURN(r_column(log_colSums_cpp(x.get())))
  TARNWICK_END
}

extern "C" SEXP _Tarnwick_log_multivariate_normal_density(SEXP X, SEXP mu,
                                                         SEXP sigma) {
  TARNWICK_BEGIN
  const SharedMatrix x(X);
  const SharedVector mean(mu);
  const SharedMatrix cov(sigma);
  // Only the exact flag is taken from the run options, which are sized by the number of rows of X.
  const bool exact = run_options(x.get().n_rows).exact;
  TARNWICK_RETURN(r_column(
      log_multivariate_normal_density(x.get(), mean.get(), cov.get(), exact)))
  TARNWICK_END
}
