\name{sample_multinomial}
\alias{sample_multinomial}
\title{Draw One Category From a Probability Vector}
\description{
  Draws one category through R's random-number generator, so that
  \code{\link{set.seed}} reproduces the result and consecutive calls continue
  one stream of draws.
}
\usage{
sample_multinomial(w)
}
\arguments{
  \item{w}{numeric vector of category probabilities \eqn{w_1, \dots, w_J},
    in category order. It is coerced to double and used as given: it is not
    normalised, and its entries are not checked to be non-negative, finite
    or to sum to one.}
}
\details{
  Exactly one uniform number \eqn{u} is drawn, as \code{runif(1)} would draw
  it. The result is the first category \eqn{i} whose running sum
  \eqn{w_1 + \dots + w_i}, formed left to right, is at least \eqn{u}; a draw
  equal to a running sum selects that category, and a \code{NaN} running sum
  is never reached.

  When no running sum reaches \eqn{u} (the probabilities sum to less than
  one), the result is \eqn{J + 1}. An empty \code{w} still uses its one
  draw, gives two warnings \code{"subscript out of bounds (index 0 >= vector
  size 0)"} and returns 1.
}
\value{
  An integer vector of length 1: the 1-based index of the category drawn,
  or \code{length(w) + 1} when none was reached.
}
\seealso{\code{\link{simulate_state_sequence}}}
\examples{
set.seed(1)
sample_multinomial(c(0.2, 0.3, 0.5))

# The same category from R's own uniform draw:
set.seed(1)
u <- runif(1)
which(u <= cumsum(c(0.2, 0.3, 0.5)))[1]
}
\keyword{distribution}
