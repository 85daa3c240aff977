\name{baum_welch}
\alias{baum_welch}
\title{Fit a partly labelled Gaussian hidden Markov model by Baum-Welch}
\description{
  Fit a hidden Markov model with K states and multivariate Gaussian
  emissions to one observation sequence whose state is known at some time
  points, by expectation-maximization iterations carried out in log space.
}
\usage{
baum_welch(X, labels, n_states, pi, A, means, covariances,
           max_iter, tol, quiet)
}
\arguments{
  \item{X}{numeric matrix, T x p: the observations, one per row.}
  \item{labels}{numeric vector of at least T elements: the known states,
    \code{NA} or \code{NaN} for unknown; any other value is compared
    exactly with the state numbers \code{1, ..., K}, and a value that
    equals none of them rules out every state at that time point (see
    \code{\link{log_forward_algorithm_cpp}}).}
  \item{n_states}{integer scalar, at least 1: the number of states K.}
  \item{pi}{numeric vector of length K: starting initial-state
    probabilities (not logarithms).}
  \item{A}{numeric matrix, K x K: starting transition probabilities (not
    logarithms), \code{A[i, j]} from state \code{i} (row) to state \code{j}
    (column).}
  \item{means}{list of at least K numeric vectors of length p: the
    starting mean of each state. Elements beyond the K-th are ignored.}
  \item{covariances}{list of at least K numeric matrices, p x p: the
    starting covariance of each state. Elements beyond the K-th are
    ignored.}
  \item{max_iter}{integer scalar: the largest number of iterations.}
  \item{tol}{numeric scalar: iteration stops once the absolute change of the
    log-likelihood is no longer above \code{tol}.}
  \item{quiet}{logical scalar: \code{FALSE} prints one line per iteration,
    \code{TRUE} (or \code{NA}) prints nothing.}
}
\details{
  \code{pi} and \code{A} are turned into logarithms. Each iteration fills
  the T x K matrix \code{logB} with
  \code{\link{log_multivariate_normal_density}} of every state, runs
  \code{\link{expectation_step}}, runs \code{\link{maximization_step}} and
  takes its estimates as the new parameters, and computes the
  log-likelihood as the log-sum-exp of the last row of the forward
  probabilities. Unless \code{quiet}, it prints
  \code{"log-likelihood value: \%f"} with that value.

  A label on the first row replaces \code{pi} by a point mass on that
  state. A label on the last row leaves that E-step inconsistent: the
  backward pass ignores it while the forward pass applies it, so the
  log-likelihood and the last row's state posteriors see it and the
  earlier posteriors and every transition posterior do not.
  \code{\link{hmm_fit}()} treats a label on any row correctly.

  The first change is measured from -1e30, so at least two iterations run
  whenever \code{max_iter >= 2}. Another iteration follows while the
  absolute change exceeds \code{tol} and fewer than \code{max_iter} have
  run; a \code{NaN} change (two iterations at \code{-Inf}) ends the loop.
  With \code{max_iter <= 0}, \code{tol >= 1e5} or a \code{NaN} \code{tol}
  no iteration runs.

  The sizes of \code{pi}, \code{A}, the means and the covariances are not
  compared with K or p up front; a mismatch fails in the routine that first
  uses the value. A sequence of length 1 fails in the maximization step
  with \code{"max(): object has no elements"}. A \code{means} or
  \code{covariances} list shorter than K gives the warning
  \code{"subscript out of bounds (index \%s >= vector size \%s)"} and an
  error.
}
\value{
  A list of eight elements, in this order:
  \item{Estep}{list: the last \code{\link{expectation_step}} result (empty
    if no iteration ran).}
  \item{Mstep}{list: the last \code{\link{maximization_step}} result, the
    parameters after one more update than \code{Estep} describes (empty if
    no iteration ran).}
  \item{logB}{numeric matrix, T x K: the emission log densities of the last
    iteration (zeros if no iteration ran).}
  \item{log_lik}{numeric vector of length 1: always -1e30, the start of
    \code{log_lik_vec}; the final log-likelihood is \code{new_logLik}.}
  \item{log_lik_vec}{numeric matrix, (n + 1) x 1: -1e30 followed by the
    log-likelihoods of iterations 1 to n.}
  \item{n_iterations}{integer vector of length 1: the number n of
    iterations run.}
  \item{new_logLik}{numeric vector of length 1: the log-likelihood of the
    last iteration (0 if no iteration ran).}
  \item{loglik_change}{numeric vector of length 1: the last signed change
    of the log-likelihood (1e5 if no iteration ran).}
}
\seealso{
  \code{\link{expectation_step}}, \code{\link{maximization_step}},
  \code{\link{log_multivariate_normal_density}}.
}
\examples{
X <- matrix(c(-1.1, -0.8, -1.3, 2.0, 2.4, 1.8), 6, 1)
fit <- baum_welch(X, labels = c(1, NA, NA, 2, NA, NA), n_states = 2L,
                  pi = c(0.5, 0.5), A = matrix(c(0.8, 0.2, 0.2, 0.8), 2, 2),
                  means = list(-1, 2), covariances = list(matrix(1), matrix(1)),
                  max_iter = 5L, tol = 1e-6, quiet = TRUE)
fit$n_iterations
fit$new_logLik
unlist(fit$Mstep$means_hat)
}
\keyword{models}
