#' Fit a Gaussian hidden Markov model
#'
#' Fits a hidden Markov model with multivariate Gaussian emissions to one or
#' several sequences by the Baum-Welch (EM) algorithm. The state may be known
#' at some time points (`labels`); those points then constrain the fit
#' (semi-supervised estimation). Rows with missing values carry no emission
#' but still link their neighbours through the transitions.
#'
#' @param x The observations: a numeric matrix or data frame (one row per
#'   time point, one column per variable; column names are kept), a numeric
#'   vector (one variable), or a list of such with the same columns (several
#'   independent sequences). A row with any `NA` is a missing observation.
#'   Or data held by the workers of a cluster, from [hmm_shards()]: the fit
#'   then runs there, and the result holds neither the data nor the
#'   posteriors (see [predict.tarnwick_hmm()] for those).
#' @param n_states Number of hidden states, at least 1.
#' @param labels `NULL`, or one entry per row of `x` (a list of such vectors
#'   when `x` is a list): `NA` where the state is unknown, otherwise the
#'   state number `1..n_states`, or a factor whose levels name the first
#'   states.
#' @param lengths Optional lengths of consecutive sequences in the rows of a
#'   single `x`, summing to its number of rows (as in hmmlearn).
#' @param start How the first candidate start is made (see `n_candidates`):
#'   `"kmeans"` (k-means on the complete rows, with state `k` starting at the
#'   mean of its labelled rows where there are some), `"labels"` (each
#'   state's mean and covariance from its labelled rows), `"random"` (random
#'   complete rows as means, the pooled covariance for every state),
#'   `"posterior"` (one update from state probabilities drawn at random for
#'   every row), or a list with elements `pi`, `A`, `means` (a `n_states` x
#'   p matrix or a list of vectors) and `covariances` (a p x p x `n_states`
#'   array or a list of matrices), in plain probabilities, which is used as
#'   it is. Missing `pi` is uniform, missing `A` is sticky (0.9 on the
#'   diagonal), missing `covariances` are the pooled covariance.
#' @param covariance Structure of the state covariances: `"full"`,
#'   `"diagonal"`, `"spherical"` (a multiple of the identity per state) or
#'   `"tied"` (one full covariance shared by all states).
#' @param min_covar Added to the diagonal of every covariance after each
#'   update, so that a state collapsing onto a few points does not end the
#'   fit.
#' @param max_iter Largest number of EM iterations.
#' @param tol The fit stops when the log-likelihood changes by at most
#'   `tol * max(1, |log-likelihood|)` between iterations.
#' @param verbose If `TRUE`, reports the log-likelihood of every iteration.
#' @param n_starts Number of starts run to convergence; the fit returned
#'   is the one with the highest log-likelihood among them (see Details).
#' @param n_candidates Number of candidate starts screened by short EM runs
#'   before the best `n_starts` of them are run to convergence (at least
#'   `n_starts` are screened); 1 for no screening. Starting values given as
#'   a list are not screened: they are the first start.
#' @param threads Threads of the compiled code: `NULL` for the session's
#'   [tarnwick_threads()], or with several starts under a future plan of
#'   several workers, one per start. For data held by [hmm_shards()], the
#'   threads of each worker (`NULL`: as set in [hmm_shards()]).
#' @param checkpoint For data held by [hmm_shards()]: `NULL`, or a file that
#'   keeps the parameters entering each iteration; if the fit ends early (a
#'   worker stopped), `start = ` that file carries on from where it was.
#'
#' @details Each iteration runs one expectation step over all sequences in
#'   compiled code (emission densities, scaled forward and backward passes,
#'   and the summed sufficient statistics) and then the maximum-likelihood
#'   update under the chosen covariance structure. Sequences are summed in
#'   order, so the number of threads (see [tarnwick_threads()]) does not
#'   change the result. With `options(Tarnwick.exact = TRUE)` the expectation
#'   step works in log space throughout.
#'
#'   Local optima are common, so by default the fit tries several starts:
#'   `n_candidates` candidates, the first made by `start`, the others in turn
#'   from random state probabilities (which let EM find the states from the
#'   symmetric point, as a likelihood sees them rather than as distances
#'   do), k-means (the best of 5 clusterings from random centres) and random
#'   rows. Each candidate runs 10 EM iterations on the data, or for more than
#'   2000 rows on 8 windows of consecutive rows spread over them (2000 rows
#'   in all); the best `n_starts` by the log-likelihood they reach then run
#'   to convergence on all the data, from where they got to. The first of
#'   these is the best of the first `n_candidates` candidates, which is the
#'   fit that `n_starts = 1` gives, so more starts never give a lower
#'   log-likelihood. `$starts` lists every candidate. One state has a single
#'   optimum and is not screened.
#'
#'   Each candidate draws its random numbers from its own stream (taken from
#'   the session's generator), so the result after `set.seed()` is the same
#'   whatever the future plan. Under a plan with several workers
#'   (`future::plan()`: several local processes, or other machines) the
#'   screening runs and the full runs are futures of
#'   `future.apply::future_lapply()`; under a sequential plan they run in
#'   the session. Progress is reported through `progressr` when asked for
#'   (see [hmm_select()]).
#'
#'   A known label at the first row makes that state the start of the
#'   sequence; the log-likelihood is that of the observations and the known
#'   labels together.
#'
#' @return An object of class `tarnwick_hmm`: a list with `pi`, `A`,
#'   `means` (`n_states` x p), `covariances` (p x p x `n_states`), `loglik`,
#'   `loglik_trace` (element `n` is the log-likelihood of the parameters
#'   entering iteration `n`), `n_iter`, `converged`, `covariance`,
#'   `n_states`, `nobs` (rows with an observation), `posterior` (the
#'   smoothed state probabilities of the fitted data, one row per time
#'   point), `starts` (a data frame with one row per candidate start, those
#'   run to convergence first, in order: its number `start`, `method`,
#'   `stage` (`"full"` when it was run to convergence, `"screening"` when it
#'   stopped there), `screen_loglik` (the log-likelihood it reached on the
#'   screening data), final `loglik`, `converged`, `n_iter` (of its last
#'   stage) and `error` message if it failed),
#'   `call`, and the data it was fitted to. `loglik` and `posterior`
#'   belong to the returned parameters. See [summary.tarnwick_hmm()],
#'   [predict.tarnwick_hmm()], [hmm_decode()], [hmm_loglik()],
#'   [simulate.tarnwick_hmm()] and [plot.tarnwick_hmm()].
#'
#' @examples
#' path <- system.file("extdata", "example-series.csv", package = "Tarnwick")
#' series <- read.csv(path)
#' set.seed(1)
#' fit <- hmm_fit(series[, c("x1", "x2")], n_states = 3,
#'                labels = series$label)
#' fit
#' summary(fit)
#' table(fitted = hmm_decode(fit), true = series$state)
#' @export
hmm_fit <- function(x, n_states, labels = NULL, lengths = NULL,
                    start = "kmeans", covariance = "full", min_covar = 1e-6,
                    max_iter = 500L, tol = 1e-8, verbose = FALSE,
                    n_starts = 1L, n_candidates = 10L, threads = NULL,
                    checkpoint = NULL) {
  call <- match.call()
  K <- .check_count(n_states, "n_states", min = 1)
  covariance <- .match_choice(covariance, "covariance",
                              c("full", "diagonal", "spherical", "tied"))
  opts <- .fit_options(min_covar, max_iter, tol, verbose)
  n_starts <- .check_count(n_starts, "n_starts", min = 1)
  n_candidates <- .check_count(n_candidates, "n_candidates", min = 1)
  threads <- .check_threads(threads)
  if (inherits(x, "tarnwick_shards")) {
    return(.shard_fit(x, K, labels, lengths, start, covariance, opts,
                      n_starts, threads, checkpoint, call))
  }
  if (!is.null(checkpoint)) .stop("`checkpoint` is for data held by hmm_shards()")
  setup <- .fit_setup(x, labels, lengths, K, given_start = is.list(start))
  d <- setup$d

  start <- .check_start(start, d, K, covariance, opts$min_covar)
  runs <- .multi_start(d, setup, data.frame(n_states = K,
                                            covariance = covariance),
                       start, n_starts, n_candidates, opts, threads,
                       final_loglik = n_starts > 1L)
  best <- .best_run(runs)
  failed <- vapply(runs, function(r) !is.na(r$error), logical(1))
  if (is.na(best)) {
    .stop(sprintf("hmm_fit(): all %d starts failed; the first: %s",
                  length(runs), runs[[which(failed)[1]]]$error))
  }
  if (any(failed)) .warn_failed(runs[failed], length(runs), "start")
  .with_threads(threads,
                .finish_fit(d, runs[[best]], K, covariance, setup, opts, call,
                            starts = .starts_table(runs)))
}

.fit_options <- function(min_covar, max_iter, tol, verbose) {
  list(min_covar = .check_number(min_covar, "min_covar"),
       max_iter = .check_count(max_iter, "max_iter"),
       tol = .check_number(tol, "tol"),
       verbose = .check_flag(verbose, "verbose"))
}

# The data in the form the compiled code takes, the names of the first states
# (from factor labels) and the centring point of the observations.
.fit_setup <- function(x, labels, lengths, K, given_start = FALSE) {
  levels_given <- .label_levels(labels)
  if (length(levels_given) > K) {
    .stop(sprintf("`n_states` is %d, fewer than the %d levels of `labels`",
                  K, length(levels_given)))
  }
  d <- .hmm_data(x, labels, lengths, K)
  # Given starting values need no rows to start from.
  if (!given_start) {
    .check_count(K, "n_states", min = 1, max = sum(d$observed),
                 why = "the number of observed rows")
  }
  center <- if (all(d$observed)) colMeans(d$X) else
    colMeans(d$X[d$observed, , drop = FALSE])
  list(d = d, levels = levels_given, center = center,
       time = .series_time(x))
}

.state_names_for <- function(levels_given, K) {
  c(levels_given, paste0("S", seq_len(K))[seq_len(K) > length(levels_given)])
}

# EM iterations from the starting parameters `par`; returns the final
# parameters, the trace and what went wrong along the way. `estep(par, iter)`
# gives the summed statistics under `par`; by default the compiled E-step
# over `d`.
.em <- function(d, par, K, covariance, setup, opts, prefix = "",
                estep = NULL) {
  state_names <- .state_names_for(setup$levels, K)
  center <- setup$center
  par <- .name_parameters(par, state_names, d$var_names)
  trace <- numeric(0)
  converged <- FALSE
  decreases <- integer(0)
  empty <- character(0)
  if (is.null(estep)) {
    work <- if (opts$max_iter > 0L) .workspace(d, K)
    on.exit(.free_workspace(work), add = TRUE)
    estep <- function(par, iter) {
      .estep_checked(d, par, center, iter, state_names, work = work)
    }
  }
  for (iter in seq_len(opts$max_iter)) {
    es <- estep(par, iter)
    ll <- sum(es$loglik)
    trace[iter] <- ll
    if (opts$verbose) {
      message(sprintf("%siteration %d: log-likelihood %.6f", prefix, iter, ll))
    }
    if (iter > 1L) {
      change <- ll - trace[iter - 1L]
      if (change < -1e-7 * max(1, abs(ll))) decreases <- c(decreases, iter)
      if (abs(change) <= opts$tol * max(1, abs(ll))) {
        converged <- TRUE
      }
    }
    update <- .mstep(es, par, covariance, opts$min_covar, center,
                     length(d$lengths))
    par <- .name_parameters(update$par, state_names, d$var_names)
    empty <- union(empty, state_names[update$empty])
    if (converged) break
  }
  list(par = par, trace = trace, converged = converged,
       decreases = decreases, empty = empty, loglik = NA_real_,
       error = NA_character_)
}

# The fitted object from the result of .em(): one more E-step gives the
# log-likelihood and the posteriors of the final parameters; the warnings
# about the run are given here, once, for the fit that is returned. `final`
# is that E-step when it was done elsewhere.
.finish_fit <- function(d, run, K, covariance, setup, opts, call, starts,
                        final = NULL) {
  state_names <- .state_names_for(setup$levels, K)
  par <- run$par
  trace <- run$trace
  final <- final %or% .estep_checked(d, par, setup$center, length(trace) + 1L,
                                     state_names, posteriors = TRUE)
  max_iter <- opts$max_iter
  if (max_iter > 0L && !run$converged) {
    warning(sprintf("hmm_fit() did not converge in %d iterations (last change of the log-likelihood %.3g); raise `max_iter` or `tol`",
                    max_iter, if (length(trace) > 1L) trace[max_iter] - trace[max_iter - 1L] else NA_real_),
            call. = FALSE)
  }
  decreases <- run$decreases
  if (length(decreases)) {
    warning(sprintf("the log-likelihood decreased at iteration%s %s beyond rounding%s",
                    if (length(decreases) > 1L) "s" else "",
                    paste(decreases[seq_len(min(5L, length(decreases)))], collapse = ", "),
                    if (opts$min_covar > 0) " (an effect of `min_covar`, or a problem with the fit)" else ""),
            call. = FALSE)
  }
  empty <- run$empty
  if (length(empty)) {
    warning(sprintf("state%s %s received no weight and kept %s parameters",
                    if (length(empty) > 1L) "s" else "",
                    paste(empty, collapse = ", "),
                    if (length(empty) > 1L) "their" else "its"),
            call. = FALSE)
  }
  loglik <- sum(final$loglik)
  posterior <- final$posteriors
  rm(final)  # so that naming the columns does not copy the matrix
  dimnames(posterior) <- list(NULL, state_names)
  if (is.na(starts$loglik[1])) starts$loglik[1] <- loglik
  structure(list(
    pi = par$pi, A = par$A, means = par$means, covariances = par$covariances,
    loglik = loglik, loglik_trace = trace, n_iter = length(trace),
    converged = run$converged, covariance = covariance, n_states = K,
    nobs = sum(d$observed), min_covar = opts$min_covar, posterior = posterior,
    starts = starts, call = call,
    data = list(x = d$X, labels = d$labels, lengths = d$lengths,
                var_names = d$var_names, time = setup$time)
  ), class = "tarnwick_hmm")
}

.match_choice <- function(value, what, choices) {
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    .stop(sprintf("`%s` must be one of %s", what,
                  paste0('"', choices, '"', collapse = ", ")))
  }
  value
}

.label_levels <- function(labels) {
  if (is.factor(labels)) return(levels(labels))
  if (is.list(labels) && length(labels) && is.factor(labels[[1]])) {
    lev <- lapply(labels, levels)
    if (any(vapply(lev, function(l) !identical(l, lev[[1]]), logical(1)))) {
      .stop("the factors in `labels` must have the same levels")
    }
    return(lev[[1]])
  }
  character(0)
}

# The E-step (`estep`, with the arguments of .estep()), with a failure to
# factorise a covariance explained in terms of the fit.
.estep_checked <- function(d, par, center, iter, state_names,
                           posteriors = FALSE, work = NULL, estep = .estep) {
  es <- tryCatch(
    estep(d, par, center, posteriors, work),
    error = function(e) {
      msg <- conditionMessage(e)
      k <- suppressWarnings(as.integer(sub(".*state ([0-9]+).*", "\\1", msg)))
      if (grepl("positive definite", msg) && !is.na(k)) {
        .stop(sprintf("hmm_fit(): at iteration %d the covariance of state %s is not positive definite; a state collapsed onto too few points: raise `min_covar` or use fewer states",
                      iter, state_names[k]))
      }
      stop(e)
    })
  if (any(es$loglik == -Inf)) {
    .stop(sprintf("hmm_fit(): %s parameters give the data probability zero (log-likelihood -Inf) at iteration %d; check `labels` against the zeros of `start$pi` and `start$A`",
                  if (iter == 1L) "the starting" else "the", iter))
  }
  es
}

.name_parameters <- function(par, state_names, var_names) {
  names(par$pi) <- state_names
  dimnames(par$A) <- list(state_names, state_names)
  dimnames(par$means) <- list(state_names, var_names)
  dimnames(par$covariances) <- list(var_names, var_names, state_names)
  par
}

# Maximum-likelihood update from the summed statistics; a state without
# weight keeps its parameters (and is reported in `empty`).
.mstep <- function(es, old, covariance, min_covar, center, n_seq) {
  K <- length(old$pi)
  p <- ncol(old$means)
  first <- drop(es$first)
  pi <- if (sum(first) > 0) first / sum(first) else old$pi
  trans <- es$transitions
  out_weight <- rowSums(trans)
  A <- old$A
  moved <- out_weight > 0
  A[moved, ] <- trans[moved, , drop = FALSE] / out_weight[moved]

  w <- drop(es$weight_observed)
  # A weight this small gives no usable mean or covariance.
  empty <- which(!(w > 1e-10 * max(1, sum(w))))
  has <- setdiff(seq_len(K), empty)
  means <- old$means
  covs <- old$covariances
  scatter <- array(0, c(p, p, K))
  for (k in has) {
    m <- es$sum_x[, k] / w[k]
    means[k, ] <- m + center
    S <- matrix(es$sum_xx[, , k], p, p) / w[k] - tcrossprod(m)
    scatter[, , k] <- (S + t(S)) / 2
  }
  if (length(has)) {
    if (covariance == "tied") {
      pooled <- matrix(0, p, p)
      for (k in has) pooled <- pooled + w[k] * matrix(scatter[, , k], p, p)
      pooled <- pooled / sum(w[has]) + diag(min_covar, p)
      for (k in seq_len(K)) covs[, , k] <- pooled
    } else {
      for (k in has) {
        covs[, , k] <- .structured(matrix(scatter[, , k], p, p), covariance,
                                   min_covar)
      }
    }
  }
  list(par = list(pi = pi, A = A, means = means, covariances = covs),
       empty = empty)
}

.structured <- function(S, covariance, min_covar) {
  p <- nrow(S)
  switch(covariance,
         full = S + diag(min_covar, p),
         diagonal = diag(diag(S) + min_covar, p),
         spherical = diag(mean(diag(S)) + min_covar, p),
         tied = S + diag(min_covar, p))
}

`%or%` <- function(a, b) if (is.null(a)) b else a
