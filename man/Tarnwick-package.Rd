\name{Tarnwick-package}
\alias{Tarnwick-package}
\alias{Tarnwick}
\docType{package}
\title{Semi-supervised Gaussian hidden Markov models in log space}
\description{
  Tarnwick fits hidden Markov models with multivariate Gaussian emissions to
  one time series whose hidden state is known at some time points and
  unknown at the others, by Baum-Welch iterations carried out entirely in
  log space. Its compiled core also provides the building blocks on their
  own, a simulator of state paths and an EWMA monitoring statistic.
}
\details{
  \describe{
    \item{Log-space kernels}{\code{\link{log_sum_cpp}},
      \code{\link{log_rowSums_cpp}}, \code{\link{log_colSums_cpp}},
      \code{\link{log_multivariate_normal_density}}.}
    \item{Model}{\code{\link{log_forward_algorithm_cpp}},
      \code{\link{log_backward_algorithm_cpp}},
      \code{\link{log_gamma_cpp}}, \code{\link{log_xi_cpp}},
      \code{\link{expectation_step}}, \code{\link{maximization_step}} and
      the fitting loop \code{\link{baum_welch}}.}
    \item{Simulation and monitoring}{\code{sample_multinomial},
      \code{simulate_state_sequence}, \code{min_ewma_cpp}.}
  }

  Conventions shared by all functions:
  \itemize{
    \item Probabilities are held as natural logarithms, \code{-Inf} for
      probability 0. A log-sum-exp that comes out as \code{NaN} is reported
      as \code{-Inf}.
    \item With T time points and K states, \code{logA} is K x K
      (\code{[i, j]} from state \code{i} to state \code{j}), \code{logB},
      \code{log_alpha}, \code{log_beta} and \code{log_gamma} are T x K, and
      \code{log_xi} is a (T - 1) x K x K array (time, from-state,
      to-state).
    \item Labels: \code{NA} or \code{NaN} marks an unknown state; any other
      value is compared exactly with \code{1, ..., K}, and a value that
      equals no state number rules out every state at that time point.
    \item Matrix arguments must carry a two-entry \code{"dim"} attribute;
      integer and logical values are read as doubles. Vector results come
      back as one-column matrices, scalar results as plain numbers.
    \item Every function enters and leaves R's random-number state once per
      call, on success and on failure alike.
  }
}
\section{Errors}{
  A failure in the compiled code is an R error condition with elements
  \code{message}, \code{call} and \code{cppstack} and the class
  \code{c(<C++ class>, "C++Error", "error", "condition")}, for example
  \code{c("Rcpp::not_a_matrix", "C++Error", "error", "condition")} with the
  message \code{"Not a matrix."}, \code{Rcpp::not_compatible} for a value of
  the wrong type (\code{"Not compatible with requested type: [type=character;
  target=double]."}), or \code{std::logic_error} for mismatched sizes, so
  that it can be caught by class with \code{\link{tryCatch}}. An R error
  met while an argument is converted (such as a coercion warning turned
  into an error by \code{options(warn = 2)}) reaches R unchanged.
}
\section{Options}{
  \describe{
    \item{\code{Tarnwick.exact}}{When \code{TRUE}, the model functions
      (\code{log_forward_algorithm_cpp}, \code{log_backward_algorithm_cpp},
      \code{log_xi_cpp}, \code{expectation_step} and \code{baum_welch})
      compute every sum over states by log-sum-exp, the plain log-space
      algorithm. Otherwise (the default) they sum in linear space, scaled
      by the largest term, wherever that is known to give the same numbers
      up to rounding, and fall back to log-sum-exp wherever it might not
      (terms lost to underflow, values too large, \code{NaN}). The option
      exists to check the faster computation against the plain one; the
      results agree to about 1e-10 relative to the log-likelihood. It is
      read once per call.}
    \item{\code{Tarnwick.threads}}{An upper limit on the number of
      threads; see \code{\link{tarnwick_threads}}.}
  }
}
\seealso{
  \code{\link{baum_welch}} to fit a model.
}
\examples{
e <- tryCatch(log_sum_cpp(1:3), error = function(e) e)
class(e)
conditionMessage(e)
}
\keyword{package}
