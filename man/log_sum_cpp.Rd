\name{log_sum_cpp}
\alias{log_sum_cpp}
\alias{log_rowSums_cpp}
\alias{log_colSums_cpp}
\title{Log-sum-exp of a matrix, of its rows and of its columns}
\description{
  Compute \eqn{\log \sum_i \exp(x_i)}{log(sum(exp(x)))} over all elements of
  a matrix, over each row or over each column, without leaving log space and
  without overflow or underflow.
}
\usage{
log_sum_cpp(X)
log_rowSums_cpp(X)
log_colSums_cpp(X)
}
\arguments{
  \item{X}{numeric matrix, n x q, of log values (\code{-Inf} stands for
    probability 0). Integer, logical and raw matrices are accepted and read
    as doubles. A value without a two-entry \code{"dim"} attribute (a plain
    vector, a three-dimensional array, a data frame) is not a matrix.}
}
\details{
  Each reduced set (the whole matrix, a row or a column) has its maximum
  subtracted before exponentiating, and the maximum is added back after the
  logarithm, so the largest term is \code{exp(0) = 1}.

  A result that comes out as \code{NaN} is reported as \code{-Inf}. Hence a
  set whose values are all \code{-Inf} gives \code{-Inf}, and so does a set
  holding a \code{NaN} (\code{NA} included) or \code{+Inf}; other sets are
  not affected.

  \code{log_sum_cpp} and \code{log_rowSums_cpp} work on a copy of
  \code{X}; \code{log_colSums_cpp} reads a double matrix in place.
}
\value{
  \code{log_sum_cpp}: numeric vector of length 1, without attributes.

  \code{log_rowSums_cpp}: numeric matrix, n x 1, element \code{i} for row
  \code{i}.

  \code{log_colSums_cpp}: numeric matrix, q x 1 (a column, not a row),
  element \code{j} for column \code{j}.

  A matrix without rows gives a 0 x 1 result from \code{log_rowSums_cpp},
  one without columns a 0 x 1 result from \code{log_colSums_cpp}.
}
\section{Errors}{
  Errors are conditions of class \code{c(<C++ class>, "C++Error",
  "error", "condition")}; see \link{Tarnwick-package}.
  \itemize{
    \item \code{log_sum_cpp} of a matrix without elements:
      \code{"max(): object has no elements"} (\code{std::logic_error}).
    \item \code{log_rowSums_cpp} of an n x 0 matrix with n > 0:
      \code{"Mat::init(): requested size is not compatible with column
      vector layout"} (\code{std::logic_error}).
    \item \code{log_colSums_cpp} of a 0 x q matrix with q > 0:
      \code{"Mat::init(): requested size is not compatible with row vector
      layout"} (\code{std::logic_error}).
    \item \code{X} not a matrix: \code{"Not a matrix."}
      (\code{Rcpp::not_a_matrix}); \code{X} of a type that cannot be read
      as numbers, such as a character matrix: \code{"Not compatible with
      requested type: [type=character; target=double]."}
      (\code{Rcpp::not_compatible}). \code{log_colSums_cpp} checks the type
      first, so a data frame gives the latter message naming type
      \code{list}.
  }
}
\seealso{
  \code{\link{log_forward_algorithm_cpp}}, \code{\link{log_gamma_cpp}} and
  \code{\link{maximization_step}}, which use these reductions.
}
\examples{
X <- log(matrix(c(0.1, 0.2, 0.3, 0.4, 0, 0.5), 2, 3))
log_sum_cpp(X)            # log(1.5)
log_rowSums_cpp(X)        # log(c(0.4, 1.1)), as a 2 x 1 matrix
log_colSums_cpp(X)        # log(c(0.3, 0.7, 0.5)), as a 3 x 1 matrix
log_sum_cpp(matrix(1000, 2, 2))   # 1000 + log(4), no overflow
log_rowSums_cpp(rbind(c(-Inf, -Inf), c(NaN, 0)))  # both -Inf
}
\keyword{math}
