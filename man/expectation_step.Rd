\name{expectation_step}
\alias{expectation_step}
\title{Expectation step of the Baum-Welch algorithm}
\description{
  Run the forward pass, the backward pass and both posteriors for one partly
  labelled observation sequence and return the four results as one list.
}
\usage{
expectation_step(log_pi, logB, logA, labels)
}
\arguments{
  \item{log_pi}{numeric vector of length K: initial-state log
    probabilities.}
  \item{logB}{numeric matrix, T x K: log emission densities. Note that it
    comes before \code{logA} here, unlike in
    \code{\link{log_forward_algorithm_cpp}}.}
  \item{logA}{numeric matrix, K x K: log transition probabilities,
    \code{logA[i, j]} from state \code{i} (row) to state \code{j}
    (column).}
  \item{labels}{numeric vector of at least T elements: known states,
    \code{NA} or \code{NaN} for unknown, with the rule of
    \code{\link{log_forward_algorithm_cpp}}.}
}
\details{
  The step computes, in this order,
  \code{log_forward_algorithm_cpp(log_pi, logA, logB, labels)},
  \code{log_backward_algorithm_cpp(logA, logB, labels)},
  \code{log_gamma_cpp(log_alpha, log_beta)} and
  \code{log_xi_cpp(log_alpha, logA, log_beta, logB)}. It computes no
  log-likelihood of its own: that is the log-sum-exp of the last row of
  \code{log_alpha}. With T = 1, \code{logA} is not examined.
}
\value{
  A list of four elements, in this order:
  \item{log_alpha}{numeric matrix, T x K: forward log probabilities.}
  \item{log_beta}{numeric matrix, T x K: backward log probabilities.}
  \item{log_gamma}{numeric matrix, T x K: log state posteriors.}
  \item{log_xi}{numeric array, (T - 1) x K x K: log transition posteriors,
    element \code{[t, i, j]} for state \code{i} at \code{t} and state
    \code{j} at \code{t + 1}.}
}
\section{Errors}{
  The step has no checks of its own; the forward pass meets bad input first
  (empty or short \code{labels}, \code{logB} without rows, sizes that do
  not match K), with the messages listed in
  \code{\link{log_forward_algorithm_cpp}}.
}
\seealso{
  \code{\link{maximization_step}}, \code{\link{baum_welch}}.
}
\examples{
log_pi <- log(c(0.6, 0.4))
logA <- log(matrix(c(0.9, 0.2, 0.1, 0.8), 2, 2))
logB <- log(matrix(c(0.5, 0.4, 0.1, 0.2, 0.3,
                     0.1, 0.2, 0.6, 0.5, 0.4), 5, 2))
E <- expectation_step(log_pi, logB, logA, labels = c(1, NA, NA, 2, NA))
names(E)
exp(E$log_gamma)
}
\keyword{models}
