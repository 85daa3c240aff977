\name{log_forward_algorithm_cpp}
\alias{log_forward_algorithm_cpp}
\title{Forward recursion of a partly labelled hidden Markov model}
\description{
  Run the forward recursion of a hidden Markov model with K states in log
  space, for one observation sequence whose hidden state is known at some
  time points and unknown at the others.
}
\usage{
log_forward_algorithm_cpp(log_pi, logA, logB, labels)
}
\arguments{
  \item{log_pi}{numeric vector of length K: initial-state log
    probabilities. Its length fixes K.}
  \item{logA}{numeric matrix, K x K: log transition probabilities;
    \code{logA[i, j]} is the log probability of moving from state \code{i}
    (row) to state \code{j} (column). Note that it comes before
    \code{logB} here, unlike in \code{\link{expectation_step}}.}
  \item{logB}{numeric matrix, T x K: log emission densities;
    \code{logB[t, k]} is the log density of observation \code{t} under
    state \code{k}. Its row count fixes T.}
  \item{labels}{numeric vector of at least T elements (never empty): the
    known states. \code{NA} or \code{NaN} means the state at \code{t} is
    unknown; any other value is compared exactly with the state numbers
    \code{1, ..., K}, every state that differs is ruled out at \code{t},
    and a value that equals no state number (0, a value above K, 2.5) rules
    out every state. Elements beyond the T-th are ignored.}
}
\details{
  Row 1 is \code{logB[1, ] + log_pi}, except that a known
  \code{labels[1]} replaces \code{log_pi} by a point mass: 0 at the
  labelled state and \code{-Inf} elsewhere, whatever \code{log_pi} holds
  there. For \code{t >= 2},
  \deqn{\alpha_t(j) = B_t(j) + \log \sum_i \exp(A(i, j) + \alpha_{t-1}(i)),}{
    log_alpha[t, j] = logB[t, j] +
    log(sum(exp(logA[, j] + log_alpha[t - 1, ]))),}
  computed as in \code{\link{log_colSums_cpp}}; when \code{labels[t]} is
  known, row \code{t} is then set to \code{-Inf} at every other state, and
  the labelled state keeps its value (nothing is renormalised). A
  \code{NaN} in row \code{t - 1} makes row \code{t} \code{-Inf}.

  The log-sum-exp of the last row is the log-likelihood of the sequence (of
  the observations and of the labels after time 1 given the first state,
  when \code{labels[1]} is known). With T = 1, \code{logA} is not used.
}
\value{
  Numeric matrix, T x K: \code{log_alpha[t, k]}, the log joint probability
  of the observations (and known states) up to \code{t} and of state
  \code{k} at \code{t}.
}
\section{Errors}{
  In this order (messages of the linear-algebra library; see
  \link{Tarnwick-package} for the condition classes):
  \enumerate{
    \item \code{labels} empty: \code{"Mat::operator(): index out of
      bounds"}.
    \item \code{logB} without rows: \code{"Mat::row(): index out of
      bounds"}.
    \item \code{logB} with N columns, N not K: \code{"addition:
      incompatible matrix dimensions: 1xN and 1xK"}.
    \item \code{logA} with R rows, R not K (T >= 2):
      \code{"each_col(): incompatible size; expected Rx1, got Kx1"}.
    \item \code{logA} with K rows and N columns, N not K (T >= 2):
      \code{"addition: incompatible matrix dimensions: 1xK and 1xN"}.
    \item \code{labels} with n elements, \code{1 <= n < T}:
      \code{"Mat::operator(): index out of bounds"}.
  }
}
\seealso{
  \code{\link{log_backward_algorithm_cpp}}, \code{\link{log_gamma_cpp}},
  \code{\link{expectation_step}}.
}
\examples{
log_pi <- log(c(0.6, 0.4))
logA <- log(matrix(c(0.9, 0.2, 0.1, 0.8), 2, 2))
logB <- log(matrix(c(0.5, 0.4, 0.1, 0.2, 0.3,
                     0.1, 0.2, 0.6, 0.5, 0.4), 5, 2))
log_alpha <- log_forward_algorithm_cpp(log_pi, logA, logB,
                                       labels = c(NA, NA, 2, NA, NA))
log_alpha
log_sum_cpp(log_alpha[5, , drop = FALSE])  # log-likelihood
}
\keyword{models}
