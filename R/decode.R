#' Most probable state path (Viterbi decoding)
#'
#' Finds the single most probable sequence of hidden states under a fitted
#' model, by the Viterbi algorithm in log space (compiled code, time linear
#' in the number of rows). A known label rules out every other state at its
#' row, a row with missing values carries no emission, and ties go to the
#' lower state number.
#'
#' @param object A fitted model from [hmm_fit()].
#' @param x `NULL` for the fitted data (with its labels, unless `labels` is
#'   given), or new observations in any form that [hmm_fit()] takes.
#' @param labels Known states, as in [hmm_fit()].
#' @param lengths Lengths of consecutive sequences in the rows of `x`.
#' @return A factor with one entry per row (levels: the state names), with
#'   attribute `log_prob`: the log probability of the path together with the
#'   observations, one value per sequence. A sequence that no path can
#'   explain (its labels contradict zero transition probabilities) gives
#'   `NA` states and `log_prob` `-Inf`.
#' @examples
#' set.seed(5)
#' x <- c(rnorm(50), rnorm(50, 3))
#' fit <- hmm_fit(x, 2)
#' path <- hmm_decode(fit)
#' table(path)
#' attr(path, "log_prob")
#' @export
hmm_decode <- function(object, x = NULL, labels = NULL, lengths = NULL) {
  .check_model(object)
  d <- .method_data(object, x, labels, lengths)
  v <- .viterbi(d, .params(object))
  states <- v$path
  states[states == 0L] <- NA_integer_
  structure(factor(.state_names(object)[states], levels = .state_names(object)),
            log_prob = v$log_prob)
}

#' Log-likelihood of data under a fitted model
#'
#' The log-likelihood of (new) observations under a fitted hidden Markov
#' model: the log probability of the observations and of their known labels,
#' summed over sequences (hmmlearn's `score`). On the fitted data it equals
#' `logLik(object)`.
#'
#' @inheritParams hmm_decode
#' @param x Observations in any form that [hmm_fit()] takes, with the fitted
#'   columns.
#' @return A single number.
#' @examples
#' set.seed(6)
#' x <- c(rnorm(50), rnorm(50, 3))
#' fit <- hmm_fit(x[1:70], 2)
#' hmm_loglik(fit, x[71:100])
#' @export
hmm_loglik <- function(object, x, labels = NULL, lengths = NULL) {
  .check_model(object)
  if (missing(x) || is.null(x)) .stop("`x` is required")
  d <- .method_data(object, x, labels, lengths)
  es <- .estep(d, .params(object))
  sum(es$loglik)
}

.check_model <- function(object) {
  if (!inherits(object, "tarnwick_hmm")) {
    .stop("`object` must be a model fitted by hmm_fit()")
  }
}
