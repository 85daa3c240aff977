\name{min_ewma_cpp}
\alias{min_ewma_cpp}
\title{Minimum Multivariate EWMA Statistic Over Candidate States}
\description{
  Computes, at time point \code{t} of a multivariate observation stream, the
  multivariate exponentially weighted moving average (EWMA) statistic
  against each of a set of candidate states, and returns the smallest.
}
\usage{
min_ewma_cpp(X, means, covariances, n, d, lambda, t)
}
\arguments{
  \item{X}{numeric matrix with \eqn{T} rows and \eqn{p} columns, one
    observation per row in time order. Only rows \code{1:t} are read.}
  \item{means}{list of \eqn{K} numeric vectors of length \eqn{p}, the
    candidate means.}
  \item{covariances}{list of at least \eqn{K} numeric \eqn{p \times p}
    covariance matrices (not inverses), the \eqn{k}-th belonging to the
    \eqn{k}-th mean; matrices beyond the \eqn{K}-th are ignored.}
  \item{n}{single integer: the row count of the smoothing; any value with
    \code{n >= t} gives the same result.}
  \item{d}{single integer: the column count of the smoothing; must equal
    \eqn{p}.}
  \item{lambda}{single number, the smoothing weight \eqn{\lambda} of the
    newest observation. It is not checked against any range.}
  \item{t}{single integer, the 1-based time point, with
    \code{1 <= t <= nrow(X)} and \code{t <= n}.}
}
\details{
  For candidate \eqn{k} with mean \eqn{\mu_k} and covariance
  \eqn{\Sigma_k}, the smoothed vector starts at \eqn{z_0 = 0} and follows
  \deqn{z_i = \lambda (x_i - \mu_k) + (1 - \lambda) z_{i-1},
    \quad i = 1, \dots, t,}{z_i = lambda (x_i - mu_k) + (1 - lambda) z_(i-1), i = 1, ..., t,}
  and the statistic is
  \deqn{s_k = z_t M_k^{-1} z_t^\top, \quad M_k = \frac{\lambda}{2 - \lambda} \Sigma_k,}{s_k = z_t M_k^-1 z_t', M_k = lambda / (2 - lambda) Sigma_k,}
  computed by a linear solve. The result is the minimum of the \eqn{s_k};
  \code{NaN} values are skipped, and it is \code{Inf} when every one is
  \code{NaN}. With \code{lambda = 1} it is the smallest squared Mahalanobis
  distance of \code{X[t, ]} from the candidates.

  Failures are R errors carrying the class of the underlying C++ exception,
  for example \code{std::out_of_range} for a \code{t} outside the stream,
  \code{std::logic_error} for sizes that do not match, and
  \code{std::runtime_error} for a singular scaled covariance. An empty
  \code{means} list fails with \code{"Mat::min(): object has no elements"};
  fewer covariance matrices than means fail with
  \code{std::invalid_argument}.
}
\value{
  A numeric vector of length 1: the smallest statistic over the candidates.
}
\examples{
set.seed(1)
X <- matrix(rnorm(40), 20, 2)
means <- list(c(0, 0), c(2, 2))
covariances <- list(diag(2), diag(2))
min_ewma_cpp(X, means, covariances, n = 20, d = 2, lambda = 0.2, t = 15)

# With lambda = 1 the statistic is a squared Mahalanobis distance:
min_ewma_cpp(X, means, covariances, n = 20, d = 2, lambda = 1, t = 15)
min(mahalanobis(X[15, ], c(0, 0), diag(2)),
    mahalanobis(X[15, ], c(2, 2), diag(2)))
}
\keyword{multivariate}
