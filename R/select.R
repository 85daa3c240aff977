#' Choose the number of states and the covariance structure
#'
#' Fits a hidden Markov model for every number of states in `n_states` and
#' every covariance structure in `covariance`, each from `n_starts` starts,
#' and compares the best fit of each by AIC and BIC.
#'
#' @param x The observations, as in [hmm_fit()], or data held by
#'   [hmm_shards()]: then the fits run one after another, each on every
#'   worker, rather than as futures.
#' @param n_states The numbers of states to try (whole numbers of at least 1).
#' @param covariance One or more covariance structures (see [hmm_fit()]).
#' @param criterion `"BIC"` or `"AIC"`: the criterion (smaller is better)
#'   that picks `$best` (both are in the table either way).
#' @param n_starts Starts run to convergence per model (see [hmm_fit()];
#'   `n_candidates`, the candidates screened per model, goes in `...`).
#' @param threads Threads of the compiled code in each fit; `NULL` for one
#'   per fit when the future plan has several workers, and the session's
#'   [tarnwick_threads()] otherwise.
#' @param ... Passed to [hmm_fit()]: `labels`, `lengths`, `start` (`"kmeans"`,
#'   `"labels"`, `"random"` or `"posterior"`), `n_candidates`, `min_covar`,
#'   `max_iter`, `tol`, `verbose`, `family` and `df` (one value for every
#'   model; estimated degrees of freedom count in each model's `df`), and
#'   `fixed` (for one number of states, the one its shapes give; the fixed
#'   covariances must suit every structure in `covariance`; fixed entries
#'   count in no model's `df`), and the covariates `transition`, `means`,
#'   `initial` and `data` (the same formulas for every model; their
#'   coefficients count in each model's `df`).
#'
#' @details Every candidate start of every (number of states, covariance
#'   structure) is screened and the best `n_starts` of each are run to
#'   convergence, as in [hmm_fit()]; under a plan with several workers each
#'   screening run and each full run is a future of
#'   `future.apply::future_lapply()`. Every candidate has its own
#'   random-number stream, so the result after `set.seed()` is the same
#'   whether the plan is sequential, multisession, a cluster or a batch
#'   scheduler (see the `future` package). The runs return parameters and
#'   log-likelihoods only; the posteriors of the chosen model are computed
#'   once at the end. A start that fails with an error is left out with a
#'   warning (its message is kept in `$starts$error`).
#'   Models with at least as many free parameters as observed values (or
#'   more states than rows with an observed value) are not fitted; one
#'   warning names them. The criteria count observations as rows: `BIC` is
#'   `-2 logLik + log(n) df` with `n` the number of rows with at least one
#'   observed value (as `nobs()` of a fit).
#'
#'   Progress is reported through `progressr`, one step per finished run, and
#'   is shown when asked for with `progressr::handlers(global = TRUE)` or
#'   `progressr::with_progress()` (in a non-interactive session also
#'   `options(progressr.enable = TRUE)`).
#'
#' @return An object of class `tarnwick_select`: a list with `table` (one row
#'   per number of states and covariance structure: `n_states`,
#'   `covariance`, `logLik`, `df`, `AIC`, `BIC`, `converged` and `time`, the
#'   seconds spent on its starts, for the best of its starts), `best` (the
#'   fit, a [hmm_fit()] object, with the smallest criterion), `starts` (every
#'   run: its log-likelihood, convergence, iterations, time and error
#'   message, if any), `criterion`, `n_starts` and `call`. It has `print()`
#'   and [plot()][plot.tarnwick_select] methods.
#'
#' @examples
#' path <- system.file("extdata", "example-series.csv", package = "Tarnwick")
#' series <- read.csv(path)
#' set.seed(1)
#' sel <- hmm_select(series[, c("x1", "x2")], n_states = 2:4, n_starts = 2)
#' sel
#' plot(sel)
#' sel$best
#' \donttest{
#' # The same table from two local worker processes
#' future::plan(future::multisession, workers = 2)
#' set.seed(1)
#' sel2 <- hmm_select(series[, c("x1", "x2")], n_states = 2:4, n_starts = 2)
#' all.equal(sel$table[-8], sel2$table[-8])
#' future::plan(future::sequential)
#' }
#' @export
hmm_select <- function(x, n_states = 2:6, covariance = "full",
                       criterion = c("BIC", "AIC"), n_starts = 4L,
                       threads = NULL, ...) {
  call <- match.call()
  if (!is.numeric(n_states) || !length(n_states) || !all(is.finite(n_states)) ||
      any(n_states < 1) || any(n_states != round(n_states))) {
    .stop("`n_states` must hold whole numbers of at least 1")
  }
  n_states <- sort(unique(n_states))
  choices <- c("full", "diagonal", "spherical", "tied")
  if (!is.character(covariance) || !length(covariance) ||
      !all(covariance %in% choices)) {
    .stop(sprintf("`covariance` must hold one or more of %s",
                  paste0('"', choices, '"', collapse = ", ")))
  }
  covariance <- unique(covariance)
  if (!is.character(criterion) || !length(criterion)) {
    .stop("`criterion` must be \"BIC\" or \"AIC\"")
  }
  criterion <- .match_choice(criterion[1], "criterion", c("BIC", "AIC"))
  n_starts <- .check_count(n_starts, "n_starts", min = 1)
  threads <- .check_threads(threads)

  args <- list(...)
  allowed <- c("labels", "lengths", "start", "n_candidates", "min_covar",
               "max_iter", "tol", "verbose", "family", "df", "fixed",
               "transition", "means", "initial", "data")
  if (length(args) && (is.null(names(args)) || any(!nzchar(names(args))))) {
    .stop("arguments in `...` must be named")
  }
  unknown <- setdiff(names(args), allowed)
  if ("sample_rows" %in% unknown) {
    .stop("`sample_rows` is set when the data are loaded, not by hmm_select(): hmm_shards(cl, parts, load, sample_rows = ) draws the rows that every fit on the shards starts from")
  }
  if (length(unknown)) {
    .stop(sprintf("hmm_select() passes %s to hmm_fit(), not '%s'",
                  paste(allowed, collapse = ", "), unknown[1]))
  }
  start <- args$start %or% "kmeans"
  if (is.list(start)) {
    .stop("hmm_select() takes `start` as \"kmeans\", \"labels\", \"random\" or \"posterior\"; give starting values to hmm_fit()")
  }
  start <- .match_choice(start, "start",
                         c("kmeans", "labels", "random", "posterior"))
  n_candidates <- .check_count(args$n_candidates %or% 10L, "n_candidates",
                               min = 1)
  family <- .family(args$family %or% "gaussian", args$df)
  if (length(family$df) > 1L) {
    .stop("hmm_select() takes one value of `df` for every model")
  }
  opts <- .fit_options(args$min_covar %or% 1e-6, args$max_iter %or% 500L,
                       args$tol %or% 1e-8, args$verbose %or% FALSE)
  shards <- inherits(x, "tarnwick_shards")
  covariates <- .covariate_request(args$transition, args$means, args$initial,
                                   args$data)
  if (!is.null(covariates) && shards) {
    .stop("covariates do not work with data held by hmm_shards() yet")
  }
  .check_fixed_covariates(args$fixed, covariates)
  setup <- if (shards) {
    .shard_setup(x, args$labels, args$lengths, max(n_states), threads,
                 opts$min_covar)
  } else .fit_setup(x, args$labels, args$lengths, max(n_states),
                    opts$min_covar, covariates = covariates)
  setup$family <- family
  n_states <- as.integer(n_states)
  d <- setup$d
  setup$fixed <- .select_fixed(args$fixed, n_states, length(d$var_names),
                               covariance)
  largest_label <- setup$largest_label %or%
    if (length(d$labels)) max(d$labels, na.rm = TRUE) else 0
  smallest <- max(length(setup$levels), largest_label)
  if (min(n_states) < smallest) {
    .stop(sprintf("`n_states` must be at least %d, the largest state in `labels`",
                  as.integer(smallest)))
  }

  models <- expand.grid(covariance = covariance, n_states = n_states,
                        stringsAsFactors = FALSE)[c("n_states", "covariance")]
  sizes <- .covariate_sizes(d$covariates)
  if (!shards) models <- .fitting_models(models, d, family, setup$fixed, sizes)
  runs <- if (shards) {
    .multi_start(setup$sample, setup, models, start, n_starts, n_candidates,
                 opts, threads = NULL, full_run = .shard_runner(setup, opts))
  } else .multi_start(d, setup, models, start, n_starts, n_candidates, opts,
                      threads)
  model_of <- vapply(runs, function(r) r$model, integer(1))
  failed <- vapply(runs, function(r) !is.na(r$error), logical(1))
  if (is.na(.best_run(runs))) {
    .stop(sprintf("hmm_select(): every fit failed; the first: %s",
                  runs[[which(failed)[1]]]$error))
  }
  if (any(failed)) .warn_failed(runs[failed], length(runs), "start")

  starts <- cbind(models[model_of, ], .starts_table(runs))
  starts$time <- vapply(runs, function(r) r$time, numeric(1))
  rownames(starts) <- NULL
  rownames(models) <- NULL
  nobs <- setup$nobs %or% sum(d$observed)
  p <- length(d$var_names)
  chosen <- integer(nrow(models))
  rows <- lapply(seq_len(nrow(models)), function(m) {
    K <- models$n_states[m]
    cov <- models$covariance[m]
    mine <- which(model_of == m)
    best <- mine[.best_run(runs[mine])]
    chosen[m] <<- best
    ll <- if (is.na(best)) NA_real_ else runs[[best]]$loglik
    df <- .free_parameters(K, p, cov, family, setup$fixed, sizes)
    data.frame(n_states = K, covariance = cov, logLik = ll, df = df,
               AIC = -2 * ll + 2 * df, BIC = -2 * ll + log(nobs) * df,
               converged = if (is.na(best)) NA else runs[[best]]$converged,
               time = sum(starts$time[mine]), stringsAsFactors = FALSE)
  })
  table <- do.call(rbind, rows)
  pick <- which.min(table[[criterion]])
  K <- table$n_states[pick]
  best_call <- call
  best_call[[1L]] <- quote(hmm_fit)
  best_call$n_states <- K
  best_call$covariance <- table$covariance[pick]
  best_call$criterion <- NULL
  best_call$n_starts <- NULL
  best_call$threads <- NULL
  finish <- if (shards) .shard_finish else .finish_fit
  best <- .with_threads(threads,
                        finish(d, runs[[chosen[pick]]], K,
                                    table$covariance[pick], setup, opts,
                                    best_call,
                                    starts = starts[model_of == pick,
                                                    names(.starts_table(list()))]))
  rownames(best$starts) <- NULL
  structure(list(table = table, best = best, starts = starts,
                 criterion = criterion, n_starts = n_starts, call = call),
            class = "tarnwick_select")
}

#' @rdname hmm_select
#' @param digits Significant digits to print.
#' @export
print.tarnwick_select <- function(x, digits = max(3L, getOption("digits") - 3L),
                                  ...) {
  tab <- x$table
  pick <- which.min(tab[[x$criterion]])
  cat(sprintf("Hidden Markov model selection by %s: %d model%s, %d start%s each\n\n",
              x$criterion, nrow(tab), if (nrow(tab) == 1L) "" else "s",
              x$n_starts, if (x$n_starts == 1L) "" else "s"))
  shown <- tab
  for (col in c("logLik", "AIC", "BIC")) {
    shown[[col]] <- format(round(tab[[col]], 2L), nsmall = 2L)
  }
  shown$time <- format(round(tab$time, 2L), nsmall = 2L)
  shown[[" "]] <- ifelse(seq_len(nrow(tab)) == pick, "<", "")
  print(shown, row.names = FALSE)
  failed <- sum(!is.na(x$starts$error))
  if (failed) {
    cat(sprintf("\n%d of %d starts failed (see $starts$error)\n", failed,
                nrow(x$starts)))
  }
  cat(sprintf("\nBest by %s: %d state%s, %s covariance (in $best)\n",
              x$criterion, tab$n_states[pick],
              if (tab$n_states[pick] == 1L) "" else "s", tab$covariance[pick]))
  invisible(x)
}

#' Plot a model selection
#'
#' The criterion of every model fitted by [hmm_select()] against its number
#' of states, one line per covariance structure, the chosen model circled.
#'
#' @param x The result of [hmm_select()].
#' @param y Unused.
#' @param criterion `"BIC"` or `"AIC"`; by default the one the selection
#'   used.
#' @param col Colours of the covariance structures (recycled).
#' @param main,xlab,ylab Title and axis labels.
#' @param ... Further graphical parameters, such as `xlim`, `ylim` or
#'   `log`; they replace the defaults. `cex`, `pch` and `lwd` also size the
#'   points and lines.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' x <- c(rnorm(100), rnorm(100, 3), rnorm(100))
#' sel <- hmm_select(x, n_states = 1:3, n_starts = 1)
#' plot(sel, ylim = range(sel$table$BIC) + c(-10, 10))
#' @export
plot.tarnwick_select <- function(x, y, criterion = x$criterion,
                                 col = NULL, main = NULL, xlab = "number of states",
                                 ylab = criterion, ...) {
  criterion <- .match_choice(criterion, "criterion",
                                   c("BIC", "AIC"))
  tab <- x$table
  structures <- unique(tab$covariance)
  col <- .plot_colours(col, length(structures), function(n) {
    grDevices::hcl.colors(max(2L, n), "Dark 3")
  })
  value <- tab[[criterion]]
  ylim <- range(value, finite = TRUE)
  if (!all(is.finite(ylim))) ylim <- c(0, 1)
  dots <- list(...)
  .plot_frame(list(xlim = range(tab$n_states), ylim = ylim, xaxt = "n",
                   xlab = xlab, ylab = ylab,
                   main = main %or% sprintf("%s by number of states", criterion)),
              dots)
  if (!identical(dots$xaxt, "n")) graphics::axis(1L, at = sort(unique(tab$n_states)))
  for (i in seq_along(structures)) {
    rows <- tab$covariance == structures[i]
    graphics::lines(tab$n_states[rows], value[rows], type = "b",
                    pch = .dot(dots, "pch", 19), cex = .dot(dots, "cex", 1),
                    lwd = .dot(dots, "lwd", 1), col = col[i])
  }
  pick <- which.min(value)
  if (length(pick)) {
    graphics::points(tab$n_states[pick], value[pick], pch = 1,
                     cex = 2.2 * .dot(dots, "cex", 1), lwd = 2)
  }
  if (length(structures) > 1L) {
    graphics::legend("topright", legend = structures, col = col, lty = 1,
                     pch = 19, bty = "n", title = "covariance")
  }
  invisible(x)
}

# The rows of `grid` whose models the data can fit: fewer free parameters
# than observed values, and no more states than observed rows. The others
# are left out with one warning; none left is an error.
.fitting_models <- function(grid, d, family = NULL, fixed = NULL,
                            sizes = NULL) {
  n_values <- .n_values(d$X)
  n_rows <- sum(d$observed)
  df <- mapply(.free_parameters, grid$n_states, ncol(d$X), grid$covariance,
               MoreArgs = list(family = family, fixed = fixed, sizes = sizes))
  fits <- df < n_values & grid$n_states <= n_rows
  if (all(fits)) return(grid)
  if (!any(fits)) {
    .stop_classed(sprintf("hmm_select(): every model has at least as many free parameters as the %d observed values, or more states than the %d observed rows",
                          n_values, n_rows), "tarnwick_too_few_observations")
  }
  out <- unique(grid[!fits, c("n_states", "covariance")])
  warning(sprintf("hmm_select() left out %d model%s with at least as many free parameters as the %d observed values (or more states than observed rows): %s",
                  nrow(out), if (nrow(out) == 1L) "" else "s", n_values,
                  paste(sprintf("%d states %s", out$n_states, out$covariance),
                        collapse = ", ")),
          call. = FALSE)
  grid[fits, , drop = FALSE]
}
