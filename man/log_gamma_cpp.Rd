\name{log_gamma_cpp}
\alias{log_gamma_cpp}
\alias{log_xi_cpp}
\title{State and transition posteriors of a hidden Markov model}
\description{
  Turn forward and backward log probabilities into log posterior
  probabilities of the states (\code{log_gamma_cpp}) and of the transitions
  between consecutive time points (\code{log_xi_cpp}). Each time point is
  normalised on its own.
}
\usage{
log_gamma_cpp(log_alpha, log_beta)
log_xi_cpp(log_alpha, logA, log_beta, logB)
}
\arguments{
  \item{log_alpha}{numeric matrix, T x K: forward log probabilities
    (\code{\link{log_forward_algorithm_cpp}}). For \code{log_xi_cpp} it
    fixes T and K.}
  \item{log_beta}{numeric matrix, T x K: backward log probabilities
    (\code{\link{log_backward_algorithm_cpp}}). For \code{log_xi_cpp}, at
    least T x K.}
  \item{logA}{numeric matrix, at least K x K: log transition probabilities,
    \code{logA[i, j]} from state \code{i} (row) to state \code{j}
    (column).}
  \item{logB}{numeric matrix, at least T x K: log emission densities.}
}
\details{
  \code{log_gamma_cpp}: with \code{S = log_alpha + log_beta}, row \code{t}
  of the result is \code{S[t, ] - log(sum(exp(S[t, ])))}, the log-sum-exp
  being that of \code{\link{log_rowSums_cpp}}. A row of \code{S} that is
  \code{-Inf} throughout (a time point ruled out entirely) gives a row of
  \code{NaN}.

  \code{log_xi_cpp}: element \code{[t, i, j]} is
  \code{log_alpha[t, i] + logA[i, j] + log_beta[t + 1, j] + logB[t + 1, j]}
  minus the log-sum-exp of all K x K such values at time \code{t}
  (\code{\link{log_sum_cpp}}). Rows and columns of \code{logA},
  \code{log_beta} and \code{logB} beyond the first K (resp. T) are
  ignored. A time point whose K x K values are all \code{-Inf} gives
  \code{NaN} throughout.
}
\value{
  \code{log_gamma_cpp}: numeric matrix, T x K: \code{log_gamma[t, k]}, the
  log posterior probability of state \code{k} at time \code{t}.

  \code{log_xi_cpp}: numeric array, (T - 1) x K x K: element
  \code{[t, i, j]} is the log posterior probability of state \code{i} at
  time \code{t} (column: from-state) and state \code{j} at time
  \code{t + 1} (slice: to-state). With T = 1 it has no rows.
}
\section{Errors}{
  \itemize{
    \item \code{log_gamma_cpp}, \code{log_alpha} and \code{log_beta} of
      different shapes, for example 5 x 2 and 4 x 2: \code{"addition:
      incompatible matrix dimensions: 5x2 and 4x2"}.
    \item \code{log_xi_cpp}, \code{logA} smaller than K x K or
      \code{log_beta}, \code{logB} smaller than T x K:
      \code{"Mat::operator(): index out of bounds"}.
    \item \code{log_xi_cpp}, K = 0 and T >= 2: \code{"max(): object has no
      elements"}.
    \item \code{log_xi_cpp}, a result of more than 4294967295 elements:
      \code{"Cube::init(): requested size is too large; suggest to enable
      ARMA_64BIT_WORD"}.
  }
}
\seealso{
  \code{\link{expectation_step}}, which runs both after the forward and
  backward passes.
}
\examples{
log_pi <- log(c(0.6, 0.4))
logA <- log(matrix(c(0.9, 0.2, 0.1, 0.8), 2, 2))
logB <- log(matrix(c(0.5, 0.4, 0.1, 0.2, 0.3,
                     0.1, 0.2, 0.6, 0.5, 0.4), 5, 2))
labels <- rep(NA, 5)
log_alpha <- log_forward_algorithm_cpp(log_pi, logA, logB, labels)
log_beta <- log_backward_algorithm_cpp(logA, logB, labels)
log_gamma <- log_gamma_cpp(log_alpha, log_beta)
rowSums(exp(log_gamma))        # all 1
log_xi <- log_xi_cpp(log_alpha, logA, log_beta, logB)
dim(log_xi)                    # 4 2 2
apply(exp(log_xi), 1, sum)     # all 1
}
\keyword{models}
