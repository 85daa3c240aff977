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
#' @param data For a model fitted with covariates (see [hmm_fit()]), the
#'   covariates of new data `x`: a data frame with one row per row of `x`,
#'   or a list of data frames, one per sequence; `NULL` when `x` is a data
#'   frame that holds them as columns (the other columns are the responses).
#' @param save For data held by [hmm_shards()]: `NULL` to hold each part's
#'   path on its worker (see [hmm_gather()]), or a function(part, value)
#'   that the workers call with each part's path instead.
#' @param initial Where each sequence starts: `"stationary"` (the stationary
#'   distribution of the transition matrix), `"fitted"` (the fitted initial
#'   probabilities), or one probability per state. By default `"fitted"`
#'   for the fitted data and `"stationary"` for new data: fitted to a single
#'   sequence, the initial probabilities put all weight on the state of its
#'   first row, which says nothing about where new data start. For a model
#'   fitted to many sequences that begin the way the new ones do, use
#'   `"fitted"`. A chain with several closed classes of states has more than
#'   one stationary distribution; then the long-run distribution of a chain
#'   started uniformly is used.
#' @details New data are matched to the fitted variables by column name when
#'   both have names and by position otherwise; a missing or extra column is
#'   an error.
#' @return A factor with one entry per row (levels: the state names), with
#'   attribute `log_prob`: the log probability of the path together with the
#'   observations, one value per sequence. A sequence that no path can
#'   explain (its labels contradict zero transition probabilities) gives
#'   `NA` states and `log_prob` `-Inf`. For data held by [hmm_shards()], a
#'   result held on the workers, or nothing when `save` is given.
#' @examples
#' set.seed(5)
#' x <- c(rnorm(50), rnorm(50, 3))
#' fit <- hmm_fit(x, 2)
#' path <- hmm_decode(fit)
#' table(path)
#' attr(path, "log_prob")
#' @export
hmm_decode <- function(object, x = NULL, labels = NULL, lengths = NULL,
                       initial = NULL, save = NULL, data = NULL) {
  .check_model(object)
  shards <- .shards_of(object, x, labels, lengths)
  if (!is.null(shards)) {
    par <- .method_params(object, initial, is.null(x))
    object$pi[] <- par$pi
    object["initial_coef"] <- list(par$initial_coef)
    return(.shard_results(shards, object, "viterbi", save))
  }
  .no_save(save)
  d <- .method_data(object, x, labels, lengths, data = data)
  .decoded(.viterbi(d, .method_params(object, initial, is.null(x))),
           .state_names(object))
}

.decoded <- function(v, states) {
  path <- v$path
  path[path == 0L] <- NA_integer_
  structure(factor(states[path], levels = states), log_prob = v$log_prob)
}

#' Log-likelihood of data under a fitted model
#'
#' The log-likelihood of (new) observations under a fitted hidden Markov
#' model: the log probability of the observations and of their known labels,
#' summed over sequences (hmmlearn's `score`). Each sequence starts from
#' `initial`, by default the stationary distribution; on the fitted data,
#' `initial = "fitted"` gives `logLik(object)`.
#'
#' @inheritParams hmm_decode
#' @param initial Where each sequence starts: `"stationary"` (the default,
#'   for the fitted data too), `"fitted"` (the fitted initial
#'   probabilities), or one probability per state. A chain with several
#'   closed classes of states has more than one stationary distribution;
#'   then the long-run distribution of a chain started uniformly is used.
#' @param x Observations in any form that [hmm_fit()] takes, with the fitted
#'   columns, or data held by [hmm_shards()] (computed on the workers).
#' @return A single number.
#' @examples
#' set.seed(6)
#' x <- c(rnorm(50), rnorm(50, 3))
#' fit <- hmm_fit(x[1:70], 2)
#' hmm_loglik(fit, x[71:100])
#' @export
hmm_loglik <- function(object, x, labels = NULL, lengths = NULL,
                       initial = "stationary", data = NULL) {
  .check_model(object)
  if (missing(x) || is.null(x)) {
    .stop(if (!is.null(object$shards)) {
      "`x` is required: the shards the model was fitted to (hmm_loglik(fit, shards)), or other data"
    } else "`x` is required: the data to score (logLik(fit) gives the fitted data's)")
  }
  shards <- .shards_of(object, x, labels, lengths)
  if (!is.null(shards)) {
    par <- .method_params(object, initial, FALSE)
    object$pi[] <- par$pi
    object["initial_coef"] <- list(par$initial_coef)
    return(.shard_results(shards, object, "loglik"))
  }
  d <- .method_data(object, x, labels, lengths, data = data)
  es <- .estep(d, .method_params(object, initial, FALSE))
  sum(es$loglik)
}

.check_model <- function(object) {
  if (!inherits(object, "tarnwick_hmm")) {
    .stop("`object` must be a model fitted by hmm_fit()")
  }
}
