\name{log_backward_algorithm_cpp}
\alias{log_backward_algorithm_cpp}
\title{Backward recursion of a partly labelled hidden Markov model}
\description{
  Run the backward recursion of a hidden Markov model with K states in log
  space, for one observation sequence whose hidden state is known at some
  time points.
}
\usage{
log_backward_algorithm_cpp(logA, logB, labels)
}
\arguments{
  \item{logA}{numeric matrix, K x K: log transition probabilities,
    \code{logA[i, j]} from state \code{i} (row) to state \code{j}
    (column).}
  \item{logB}{numeric matrix, T x K: log emission densities. Its row count
    fixes T and its column count K.}
  \item{labels}{numeric vector of at least T - 1 elements when T >= 2: the
    known states, with the rule of \code{\link{log_forward_algorithm_cpp}}
    (\code{NA} or \code{NaN} unknown, otherwise compared exactly with
    \code{1, ..., K}). \code{labels[T]} is never read.}
}
\details{
  The last row is 0 throughout. For \code{t = T - 1, ..., 1},
  \deqn{\beta_t(i) = \log \sum_j \exp(A(i, j) + \beta_{t+1}(j) +
    B_{t+1}(j)),}{
    log_beta[t, i] = log(sum(exp(logA[i, ] + log_beta[t + 1, ] +
    logB[t + 1, ]))),}
  computed as in \code{\link{log_rowSums_cpp}}; when \code{labels[t]} is
  known, row \code{t} is then set to \code{-Inf} at every other state
  (nothing is renormalised). A label at the last time point has no effect
  here. With T <= 1 the result is returned at once, and neither
  \code{logA} nor \code{labels} is examined.
}
\value{
  Numeric matrix, T x K: \code{log_beta[t, k]}, the log probability of the
  observations after \code{t} (and of the known states at times
  \code{t + 1, ..., T - 1}) given state \code{k} at \code{t}.
}
\section{Errors}{
  Only when T >= 2, in this order:
  \enumerate{
    \item \code{logA} with N columns, N not K: \code{"each_row():
      incompatible size; expected 1xN, got 1xK"}.
    \item \code{logA} with K columns and R rows, R not K: \code{"copy into
      submatrix: incompatible matrix dimensions: 1xK and 1xR"}.
    \item \code{labels} with fewer than T - 1 elements:
      \code{"Mat::operator(): index out of bounds"}.
  }
}
\seealso{
  \code{\link{log_forward_algorithm_cpp}}, \code{\link{log_gamma_cpp}},
  \code{\link{expectation_step}}.
}
\examples{
logA <- log(matrix(c(0.9, 0.2, 0.1, 0.8), 2, 2))
logB <- log(matrix(c(0.5, 0.4, 0.1, 0.2, 0.3,
                     0.1, 0.2, 0.6, 0.5, 0.4), 5, 2))
log_backward_algorithm_cpp(logA, logB, labels = c(NA, NA, 2, NA, NA))
}
\keyword{models}
