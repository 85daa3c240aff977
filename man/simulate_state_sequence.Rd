\name{simulate_state_sequence}
\alias{simulate_state_sequence}
\title{Simulate a State Path of a Markov Chain}
\description{
  Simulates \code{n} states of a discrete Markov chain through R's
  random-number generator: the first state from the initial probabilities,
  every later one from the row of the transition matrix that belongs to the
  current state.
}
\usage{
simulate_state_sequence(pi, n, A)
}
\arguments{
  \item{pi}{numeric vector of initial-state probabilities.}
  \item{n}{single integer (a double is truncated): the length of the path.}
  \item{A}{numeric matrix of transition probabilities; row \eqn{s} holds the
    probabilities of the next state given current state \eqn{s}. It is
    normally square, but only needs a row for every state from which the
    path continues.}
}
\details{
  Each state is drawn as \code{\link{sample_multinomial}} draws it, with one
  uniform draw per state in time order, so the path equals the sequence of
  \code{n} single draws from \code{pi} and then from the rows it visits.
  Probabilities are used as given; a draw that no running sum reaches gives
  the number of categories plus one.

  A state from which the path must continue but which has no row in
  \code{A} is an error of class \code{Rcpp::index_out_of_bounds},
  \code{"Row index is out of bounds: [index=\%i; row extent=\%i]."}, giving
  the 0-based row asked for and the row count of \code{A}. The last state
  is never looked up, so it may be such a fall-through value.

  A negative \code{n} is refused with R's own error before any draw. With
  \code{n = 0} the first state is still drawn, one warning
  \code{"subscript out of bounds (index 0 >= vector size 0)"} is given and
  an empty vector is returned.
}
\value{
  An integer vector of length \code{n} (no dimensions) holding the 1-based
  states in time order.
}
\seealso{\code{\link{sample_multinomial}}}
\examples{
A <- matrix(c(0.9, 0.2,
              0.1, 0.8), 2)
set.seed(42)
simulate_state_sequence(c(0.5, 0.5), 20, A)
}
\keyword{datagen}
