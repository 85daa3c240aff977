\name{maximization_step}
\alias{maximization_step}
\title{Maximization step of the Baum-Welch algorithm}
\description{
  Estimate new parameters of a hidden Markov model with K states and
  multivariate Gaussian emissions from the observations and the posteriors
  of an expectation step.
}
\usage{
maximization_step(X, log_gamma, log_xi)
}
\arguments{
  \item{X}{numeric matrix, T x p: the observations, one per row.}
  \item{log_gamma}{numeric matrix, T x K: log state posteriors
    (\code{\link{log_gamma_cpp}}). Its column count fixes K.}
  \item{log_xi}{numeric array of three dimensions, n x K x K (the
    expectation step gives n = T - 1): log transition posteriors
    (\code{\link{log_xi_cpp}}). Every row is used; columns and slices beyond
    the K-th are ignored.}
}
\details{
  Transitions are estimated in log space:
  \code{L[i, j] = LSE(log_xi[, i, j]) - LSE(log_gamma[, i])}, then every
  row of \code{L} has its own log-sum-exp subtracted, where LSE is the
  log-sum-exp of \code{\link{log_sum_cpp}} and
  \code{\link{log_colSums_cpp}}.

  Means and covariances are estimated in linear space with the weights
  \code{G = exp(log_gamma)} and \code{w = colSums(G)}: the mean of state
  \code{i} is \code{colSums(G[, i] * X) / w[i]}, and its covariance is
  \eqn{\sum_t G_{ti} (x_t - m_i)(x_t - m_i)^\top / w_i}{
  sum over t of G[t, i] (x[t, ] - m_i) (x[t, ] - m_i)' / w[i]}, with the new
  mean and the divisor \code{w[i]} itself. Nothing is regularised: a state
  without weight gives \code{NaN} estimates, and a covariance built from
  too few weighted observations is returned singular.
}
\value{
  A list of four elements, in this order:
  \item{logAhat}{numeric matrix, K x K: new log transition probabilities,
    \code{[i, j]} from state \code{i} to state \code{j}.}
  \item{means_hat}{unnamed list of K numeric matrices, p x 1: the new
    means.}
  \item{covariances_hat}{unnamed list of K numeric matrices, p x p: the new
    covariances.}
  \item{log_pi_hat}{numeric matrix, K x 1: new initial-state log
    probabilities, the first row of \code{log_gamma} as it is (not
    renormalised).}
}
\section{Errors}{
  In this order:
  \enumerate{
    \item \code{log_xi} not a three-dimensional array:
      \code{"Error converting object to arma::Cube<T>:\\nInput array must
      have exactly 3 dimensions.\\n"}, or, without any \code{"dim"},
      \code{"Not compatible with requested type: [type=NULL;
      target=integer]."}.
    \item \code{log_xi} with fewer than K columns or slices:
      \code{"Cube::subcube(): indices out of bounds or incorrectly used"}.
    \item \code{log_xi} without rows (as from a sequence of length 1):
      \code{"max(): object has no elements"}.
    \item \code{X} with a row count other than T, for example 10 and 9:
      \code{"each_col(): incompatible size; expected 10x1, got 9x1"}.
    \item \code{log_gamma} without rows: \code{"Mat::row(): index out of
      bounds"}.
  }
}
\seealso{
  \code{\link{expectation_step}}, \code{\link{baum_welch}}.
}
\examples{
X <- matrix(c(-1.1, -0.9, 2.1, 1.8, 2.3), 5, 1)
log_pi <- log(c(0.5, 0.5))
logA <- log(matrix(c(0.8, 0.2, 0.2, 0.8), 2, 2))
logB <- cbind(dnorm(X, -1, 1, log = TRUE), dnorm(X, 2, 1, log = TRUE))
E <- expectation_step(log_pi, logB, logA, labels = rep(NA, 5))
M <- maximization_step(X, E$log_gamma, E$log_xi)
names(M)
exp(M$logAhat)
}
\keyword{models}
