\name{log_multivariate_normal_density}
\alias{log_multivariate_normal_density}
\title{Log density of a multivariate normal distribution}
\description{
  Evaluate the natural logarithm of the density of one p-variate normal
  distribution at every row of an observation matrix.
}
\usage{
log_multivariate_normal_density(X, mu, sigma)
}
\arguments{
  \item{X}{numeric matrix, T x p: one observation per row. Its column count
    fixes p. Integer and logical matrices are accepted.}
  \item{mu}{numeric vector of length p: the mean. Any numeric vector is
    accepted; a matrix or array is read column by column.}
  \item{sigma}{numeric matrix, p x p: the covariance. It is neither tested
    for symmetry nor for positive definiteness.}
}
\details{
  For each row \eqn{x_t}{x[t, ]} of \code{X} the result is
  \deqn{-\frac{p}{2}\log(2\pi) - \frac{1}{2}\log\det\Sigma -
    \frac{1}{2}(x_t - \mu)^\top \Sigma^{-1} (x_t - \mu),}{
    -(p/2) log(2 pi) - (1/2) log det(sigma) -
    (1/2) (x[t, ] - mu)' solve(sigma) (x[t, ] - mu),}
  with the general inverse of \code{sigma} and the logarithm of its
  determinant, both computed once per call (no Cholesky factor).

  This has consequences for covariances that are not positive definite or
  are nearly singular: a negative determinant makes every element
  \code{NaN}, without an error or a warning; a determinant that underflows
  to zero while the inverse still exists makes every element \code{+Inf}
  whose quadratic form is finite. A row of \code{X} holding \code{NaN} or
  \code{NA} gives \code{NaN} (or \code{NA}) in its own element only.

  The covariance is inverted even when \code{X} has no rows, so a
  non-square or singular \code{sigma} fails then too; the length of
  \code{mu} is only compared with p row by row, so with no rows it is not
  checked.
}
\value{
  Numeric matrix, T x 1: element \code{t} is the log density of row
  \code{t} of \code{X}.
}
\section{Errors}{
  Checked in this order (see \link{Tarnwick-package} for the condition
  classes):
  \enumerate{
    \item \code{sigma} not square: \code{"inv(): given matrix must be
      square sized"} (\code{std::logic_error}).
    \item \code{sigma} singular: \code{"inv(): matrix is singular"}
      (\code{std::runtime_error}).
    \item the determinant cannot be computed: \code{"det(): failed to find
      determinant"}.
    \item \code{mu} of length m other than p, for example p = 3 and m = 2:
      \code{"subtraction: incompatible matrix dimensions: 3x1 and 2x1"}
      (\code{std::logic_error}).
    \item \code{sigma} of order q other than p, for example p = 3 and
      q = 2: \code{"matrix multiplication: incompatible matrix dimensions:
      1x3 and 2x2"} (\code{std::logic_error}).
  }
  \code{X} or \code{sigma} without a two-entry \code{"dim"} attribute gives
  \code{"Not a matrix."}; a \code{mu} that cannot be read as numbers (for
  example \code{NULL}) gives \code{"Not compatible with requested type:
  [type=NULL; target=double]."}.
}
\seealso{
  \code{\link{baum_welch}}, which uses it as the emission density of every
  state, \code{\link{dnorm}}.
}
\examples{
X <- rbind(c(0, 0), c(1, -1), c(2, 0.5))
sigma <- matrix(c(1, 0.3, 0.3, 2), 2, 2)
log_multivariate_normal_density(X, c(0, 0), sigma)

# p = 1 is the univariate normal
x <- c(-1, 0, 2.5)
all.equal(c(log_multivariate_normal_density(matrix(x), 0.5, matrix(4))),
          dnorm(x, 0.5, 2, log = TRUE))
}
\keyword{distribution}
