#' Simulate from a fitted hidden Markov model
#'
#' Draws series of states and observations from a fitted model through R's
#' random-number generator, following the seed convention of
#' [stats::simulate()].
#'
#' @param object A fitted model from [hmm_fit()].
#' @param nsim Number of series.
#' @param seed `NULL`, or an integer passed to [set.seed()] (the generator's
#'   previous state is restored afterwards), as in [stats::simulate()].
#' @param n Length of every series; by default the number of rows the model
#'   was fitted to (for a fit to data held by [hmm_shards()], which keeps
#'   no rows, give it).
#' @param initial Where each series starts: `"stationary"` (the default:
#'   the stationary distribution of the transition matrix, so that a series
#'   looks like a stretch of the process anywhere in time), `"fitted"` (the
#'   fitted initial probabilities, which for a model fitted to one sequence
#'   put all weight on the state of its first row), or one probability per
#'   state.
#' @param data For a model fitted with covariates (see [hmm_fit()]): the
#'   covariates to simulate under, a data frame with one row per row of
#'   the series (or a list of them, one per sequence); `NULL` for those of
#'   the fitted data, in their sequences. States then move by the transition
#'   matrix of each row's covariates and each row's means come from its
#'   mean covariates; with first-row covariates, `initial = "fitted"` draws
#'   the first state of each sequence from its own probabilities. `n`,
#'   when given, must be the number of rows.
#' @param ... Unused.
#' @return A list of `nsim` data frames, each with a factor column `state`
#'   and one column per variable (with covariates, followed by the
#'   covariates' columns, and attribute `lengths` when there are several
#'   sequences); attribute `seed` as in [stats::simulate()].
#' @examples
#' set.seed(7)
#' fit <- hmm_fit(c(rnorm(50), rnorm(50, 3)), 2)
#' sims <- simulate(fit, nsim = 2, seed = 1, n = 20)
#' head(sims[[1]])
#' @importFrom stats simulate coef logLik nobs predict
#' @export
simulate.tarnwick_hmm <- function(object, nsim = 1, seed = NULL,
                                  n = nrow(object$posterior),
                                  initial = "stationary", data = NULL, ...) {
  nsim <- .check_count(nsim, "nsim", min = 1)
  if (!is.null(object$covariates) || !is.null(data)) {
    sim <- .simulate_setup(object, data, if (!missing(n)) n, initial)
    n <- sim$n
  }
  if (is.null(n)) {
    .stop("`n` is needed: a fit to data held by hmm_shards() keeps no series to take the length from (simulate(fit, n = 1000))")
  }
  n <- .check_count(n, "n", min = 1,
                    max = .Machine$integer.max %/% ncol(object$means),
                    why = "each series must fit in one R matrix")
  pi <- .initial_distribution(initial, object$pi, object$A, "stationary")
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    stats::runif(1)
  }
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = globalenv())
  } else {
    old_seed <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old_seed, envir = globalenv()))
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
  }
  states <- .state_names(object)
  K <- length(states)
  p <- ncol(object$means)
  if (!is.null(object$covariates)) {
    out <- lapply(seq_len(nsim), function(i) .simulate_covariates(object, sim))
    attr(out, "seed") <- rng_state
    return(out)
  }
  pi <- unname(pi)
  A <- unname(object$A) / rowSums(object$A)
  roots <- lapply(seq_len(K), function(k) chol(object$covariances[, , k]))
  out <- lapply(seq_len(nsim), function(i) {
    s <- simulate_state_sequence(pi, n, A)
    z <- matrix(stats::rnorm(n * p), n, p)
    x <- matrix(0, n, p)
    for (k in seq_len(K)) {
      rows <- which(s == k)
      if (length(rows)) {
        x[rows, ] <- .family_draw(object, k, z[rows, , drop = FALSE],
                                  roots[[k]])
      }
    }
    colnames(x) <- colnames(object$means)
    data.frame(state = factor(states[s], levels = states), x,
               check.names = FALSE)
  })
  attr(out, "seed") <- rng_state
  out
}
