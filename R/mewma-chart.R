# The multivariate EWMA chart: one pass over the data, continued by
# update(), with its print, summary and plot methods.

#' Multivariate EWMA chart against a set of states
#'
#' Charts a multivariate series against the states of a fitted hidden Markov
#' model (or any set of means and covariances). For every state the
#' exponentially weighted moving average of the deviations from its mean,
#' \eqn{z_t = \lambda (x_t - \mu_k) + (1 - \lambda) z_{t-1}}{z[t] = lambda
#' (x[t] - mu[k]) + (1 - lambda) z[t-1]} with \eqn{z_0 = 0}, is measured as
#' \eqn{z_t' M_k^{-1} z_t}{z[t]' solve(M[k]) z[t]} with
#' \eqn{M_k = \Sigma_k \lambda / (2 - \lambda)}{M[k] = Sigma[k] lambda / (2 -
#' lambda)}; the chart statistic is the smallest of these, and the state
#' attaining it is the nearest state. A large value means the stream is far
#' from every state. The series is charted in one pass, O(T K p^2), each
#' covariance factored once.
#'
#' A row with a missing value leaves the moving averages unchanged: its
#' statistic repeats the previous one, it is flagged in `missing`, and it
#' never signals. A row with any value missing, even one of several, counts
#' as missing as a whole: the chart does not use its observed values
#' (unlike [hmm_fit()], which does).
#'
#' @param x A numeric matrix or data frame (one row per time point, one
#'   column per variable); a numeric vector is a series of one variable, or
#'   for several variables one time point. Columns are matched to the
#'   model's variables by name when both have names. Or data held by
#'   [hmm_shards()]: the charts are then drawn on the workers.
#' @param model A `tarnwick_hmm`, or a list with `means` (a K x p matrix or
#'   a list of K vectors) and `covariances` (a list of K p x p matrices or a
#'   p x p x K array). State names come from the row names of `means` (or
#'   the names of the list). For a Student-t fit (`family = "t"`),
#'   \eqn{\Sigma_k}{Sigma[k]} is the state's scale matrix, and
#'   [mewma_limit()] and [mewma_arl()] simulate t emissions with the fitted
#'   degrees of freedom, so that the limit holds for the fitted model.
#' @param lambda The smoothing weight, in (0, 1].
#' @param limit `NULL`, a positive number, or the result of [mewma_limit()]
#'   for the same model and `lambda`. Points above it are signals.
#' @param data For a fit whose state means have covariates (`means = ` in
#'   [hmm_fit()]): their values at the rows of `x`, a data frame with one
#'   row per row of `x` (or columns of `x` itself). Each state is then
#'   measured by the deviations from its mean at the row,
#'   \eqn{x_t - \mu_k(t)}{x[t] - mu[k](t)}; the covariates must be given
#'   on every row without a missing value. Covariates of the transitions or
#'   first rows do not enter the chart. Data held by [hmm_shards()] are
#'   charted against fits without covariates only.
#' @param save For data held by [hmm_shards()]: `NULL` to hold the charts
#'   on the workers (see [hmm_gather()]), or a function(part, value) that
#'   the workers call with each part's chart instead. Each sequence of a
#'   part is a stream of its own.
#' @return An object of class `tarnwick_mewma`, a list with `statistic` (the
#'   chart statistic), `nearest` (factor: the nearest state), `statistics`
#'   (T x K matrix, every state's statistic), `missing` and `signal`
#'   (logical), `smoothed` (the smoothed vectors after the last row, p x K,
#'   used by [update()]), `start` (the time of the first point kept: 1
#'   unless [update()] dropped older points), `limit`, `lambda` and `model`
#'   (the states in a common form). `time()` gives the times of the points.
#' @seealso [mewma_limit()] for a control limit, [update.tarnwick_mewma()]
#'   to continue the chart with new data.
#' @examples
#' model <- list(means = rbind(low = c(0, 0), high = c(3, 1)),
#'               covariances = list(diag(2), matrix(c(1, 0.5, 0.5, 1), 2)))
#' set.seed(1)
#' x <- rbind(matrix(rnorm(200), 100), matrix(rnorm(60, mean = 1.5), 30))
#' chart <- mewma_chart(x, model, lambda = 0.2, limit = 12)
#' chart
#' summary(chart)
#' plot(chart)
#' @export
mewma_chart <- function(x, model, lambda = 0.1, limit = NULL, save = NULL,
                        data = NULL) {
  m <- .mewma_model(model)
  lambda <- .mewma_lambda(lambda)
  limit_value <- .mewma_limit_value(limit, m, lambda)
  if (inherits(x, "tarnwick_shards")) {
    if (!is.null(m$mean_covariates) || !is.null(data)) {
      stop("charts of data held by hmm_shards() against a fit with mean covariates do not work yet; chart the data in memory with `data`",
           call. = FALSE)
    }
    return(.shard_results(x, model, "chart", save, lambda = lambda,
                          limit = limit))
  }
  rows <- .mewma_rows(x, data, m)
  smoothed <- matrix(0, ncol(m$means), nrow(m$means))
  piece <- .mewma_piece(rows$x, m, lambda, smoothed, limit_value, rows$mu)
  fields <- c("statistic", "nearest", "statistics", "missing", "signal",
              "smoothed")
  structure(c(piece[fields], list(start = 1L, limit = limit, lambda = lambda,
                                  model = m)),
              class = "tarnwick_mewma")
}

# The chart of the rows of x, continuing from `smoothed`. With each row's
# means (`mu`, a list of K T x p matrices) every state is charted on its
# own deviations x_t - mu_k(t) against a zero mean, and the states are
# then compared as the compiled chart compares them: the same arithmetic,
# K passes in place of one.
.mewma_piece <- function(x, m, lambda, smoothed, limit_value, mu = NULL) {
  bound <- if (is.null(limit_value)) NA_real_ else limit_value
  if (is.null(mu)) {
    return(.Call(`_Tarnwick_mewma_chart`, x, t(m$means), m$covariances,
                 lambda, smoothed, bound, m$states))
  }
  K <- length(m$states)
  n <- nrow(x)
  zero <- matrix(0, ncol(x), 1L)
  parts <- lapply(seq_len(K), function(k) {
    .Call(`_Tarnwick_mewma_chart`, x - mu[[k]], zero,
          m$covariances[, , k, drop = FALSE], lambda,
          smoothed[, k, drop = FALSE], NA_real_, m$states[k])
  })
  statistics <- matrix(vapply(parts, `[[`, numeric(n), "statistic"), n, K,
                       dimnames = list(NULL, m$states))
  # The smallest statistic, the first state attaining it, NaN (no state)
  # where every statistic is NaN.
  best <- rep(NaN, n)
  which <- integer(n)
  for (k in seq_len(K)) {
    s <- statistics[, k]
    take <- !is.na(s) & (which == 0L | s < best)
    best[take] <- s[take]
    which[take] <- k
  }
  which[which == 0L] <- NA_integer_
  missing <- parts[[1]]$missing
  list(statistics = statistics, statistic = best,
       nearest = structure(which, levels = m$states, class = "factor"),
       missing = missing, signal = !missing & (best > bound) %in% TRUE,
       smoothed = do.call(cbind, lapply(parts, `[[`, "smoothed")))
}

#' Continue an EWMA chart with new observations
#'
#' Charts `newdata` from the chart's last smoothed values, so that a stream
#' can be watched as it arrives: the result is the chart one call of
#' [mewma_chart()] gives on the joined data, and the new rows are charted
#' in O(rows K p^2) whatever the length of the chart so far. The kept
#' points are copied once per call; for an endless stream, `keep` bounds
#' them (and so the memory and that copy) to the most recent points.
#'
#' @param object A `tarnwick_mewma` chart.
#' @param newdata New rows, in the form `x` takes in [mewma_chart()].
#' @param keep The number of most recent points the chart keeps (a whole
#'   number of at least 1, or `Inf`); older points are dropped. Their
#'   smoothing carries on, so later points are unaffected. Times stay those
#'   of the whole stream.
#' @param limit A new limit (as in [mewma_chart()], `NULL` for none) for
#'   every point kept, old and new; by default the chart's own.
#' @param data The covariates of `newdata`, for a chart against a fit with
#'   mean covariates (see [mewma_chart()]).
#' @param ... Not used: the smoothing weight and the model cannot change
#'   along a stream (start a new chart with [mewma_chart()] for that).
#' @return The updated `tarnwick_mewma` chart.
#' @examples
#' model <- list(means = rbind(c(0, 0), c(3, 1)),
#'               covariances = list(diag(2), diag(2)))
#' set.seed(2)
#' x <- matrix(rnorm(400), 200)
#' chart <- mewma_chart(x[1:150, ], model, limit = 11)
#' chart <- update(chart, x[151:200, ])
#' all.equal(chart, mewma_chart(x, model, limit = 11))
#' # A window on the stream: the last 100 points, times 101 to 200.
#' window <- update(mewma_chart(x[1:150, ], model), x[151:200, ], keep = 100)
#' range(time(window))
#' @importFrom stats update
#' @export
update.tarnwick_mewma <- function(object, newdata, keep = Inf, limit,
                                  data = NULL, ...) {
  others <- names(list(...))
  if (length(others) || ...length()) {
    stop(sprintf("update() of a chart takes `newdata`, `keep`, `limit` and `data`%s; the smoothing weight and the model stay those of the chart: start a new one with mewma_chart() to change them",
                 if (length(others) && any(nzchar(others)))
                   sprintf(", not %s", paste0("`", others[nzchar(others)], "`", collapse = ", "))
                 else ""), call. = FALSE)
  }
  if (!is.numeric(keep) || length(keep) != 1 || is.na(keep) || keep < 1 ||
      (is.finite(keep) && keep != round(keep))) {
    stop("`keep` must be a whole number of at least 1, or Inf", call. = FALSE)
  }
  m <- object$model
  rows <- .mewma_rows(newdata, data, m, "newdata")
  if (!missing(limit)) {
    limit_value <- .mewma_limit_value(limit, m, object$lambda)
    object$limit <- limit
    object$signal <- !object$missing &
      (object$statistic > (limit_value %or% Inf)) %in% TRUE
  }
  limit_value <- .mewma_limit_value(object$limit, m, object$lambda)
  piece <- .mewma_piece(rows$x, m, object$lambda, object$smoothed,
                        limit_value, rows$mu)
  n <- length(object$statistic) + nrow(rows$x)
  drop <- if (n > keep) seq_len(n - floor(keep)) else integer(0)
  join <- function(old, new) {
    out <- c(old, new)
    if (length(drop)) out[-drop] else out
  }
  for (name in c("statistic", "missing", "signal")) {
    object[[name]] <- join(object[[name]], piece[[name]])
  }
  object$nearest <- structure(join(unclass(object$nearest), unclass(piece$nearest)),
                              levels = m$states, class = "factor")
  statistics <- rbind(object$statistics, piece$statistics)
  object$statistics <- if (length(drop)) statistics[-drop, , drop = FALSE] else statistics
  object$smoothed <- piece$smoothed
  object$start <- object$start + length(drop)
  object
}

#' Methods for EWMA charts
#'
#' `print()` shows the chart in brief, `summary()` gives the first signal,
#' the number of signals, the share of time nearest each state (over the
#' rows without missing values) and the distribution of the statistic,
#' `time()` the times of the points kept, and `as.data.frame()` one row per
#' point with every state's statistic.
#'
#' @param x,object A `tarnwick_mewma` chart (or its summary, for `print()`).
#' @param digits Significant digits to print.
#' @param row.names,optional Not used.
#' @param ... Not used.
#' @return `summary()`: a `summary.tarnwick_mewma` list with `n`, `start`,
#'   `n_missing`, `lambda`, `limit`, `first_signal`, `n_signals`,
#'   `nearest_share` and `statistic`. `time()`: integer times.
#'   `as.data.frame()`: columns `time`, `statistic`, `nearest`, `missing`,
#'   `signal` and one per state.
#' @examples
#' model <- list(means = rbind(a = c(0, 0), b = c(3, 1)),
#'               covariances = list(diag(2), diag(2)))
#' set.seed(4)
#' chart <- mewma_chart(matrix(rnorm(100), 50), model, limit = 8)
#' summary(chart)
#' head(as.data.frame(chart))
#' @name tarnwick_mewma-methods
NULL

#' @rdname tarnwick_mewma-methods
#' @importFrom stats time
#' @export
time.tarnwick_mewma <- function(x, ...) {
  x$start - 1L + seq_along(x$statistic)
}

#' @rdname tarnwick_mewma-methods
#' @export
as.data.frame.tarnwick_mewma <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(time = stats::time(x), statistic = x$statistic,
             nearest = x$nearest, missing = x$missing, signal = x$signal,
             x$statistics, check.names = FALSE)
}

.mewma_first_signal <- function(x) {
  at <- which(x$signal)
  if (length(at)) x$start - 1L + at[1] else NA_integer_
}

# " (times a to b)" for a chart that dropped its oldest points.
.mewma_window <- function(start, n) {
  if (start > 1 && n > 0) sprintf(" (times %d to %d)", start, start + n - 1L) else ""
}

#' @rdname tarnwick_mewma-methods
#' @export
print.tarnwick_mewma <- function(x, digits = getOption("digits") - 3, ...) {
  n <- length(x$statistic)
  cat(sprintf("Multivariate EWMA chart: %d point%s%s, %d state%s (%s), %d variable%s, lambda = %s\n",
              n, if (n == 1) "" else "s", .mewma_window(x$start, n),
              length(x$model$states), if (length(x$model$states) == 1) "" else "s",
              paste(x$model$states, collapse = ", "),
              ncol(x$model$means), if (ncol(x$model$means) == 1) "" else "s",
              format(x$lambda, digits = digits)))
  if (is.null(x$limit)) {
    cat("No control limit\n")
  } else {
    cat("Control limit:", format(as.numeric(x$limit), digits = digits))
    if (inherits(x$limit, "tarnwick_mewma_limit")) {
      cat(sprintf(" (in-control ARL %s)", format(attr(x$limit, "arl0"))))
    }
    cat("\n")
    first <- .mewma_first_signal(x)
    cat(sprintf("Signals: %d%s\n", sum(x$signal),
                if (is.na(first)) "" else sprintf(", the first at time %d", first)))
  }
  if (any(x$missing)) cat(sprintf("Rows with missing values: %d\n", sum(x$missing)))
  if (n) {
    cat(sprintf("Last point: statistic %s, nearest state %s\n",
                format(x$statistic[n], digits = digits),
                as.character(x$nearest[n])))
  }
  invisible(x)
}

#' @rdname tarnwick_mewma-methods
#' @export
summary.tarnwick_mewma <- function(object, ...) {
  counts <- table(object$nearest[!object$missing])
  structure(list(
    n = length(object$statistic),
    start = object$start,
    n_missing = sum(object$missing),
    lambda = object$lambda,
    limit = if (is.null(object$limit)) NULL else as.numeric(object$limit),
    first_signal = .mewma_first_signal(object),
    n_signals = sum(object$signal),
    nearest_share = c(counts) / max(1, sum(counts)),
    statistic = summary(object$statistic)
  ), class = "summary.tarnwick_mewma")
}

#' @rdname tarnwick_mewma-methods
#' @export
print.summary.tarnwick_mewma <- function(x, digits = getOption("digits") - 3, ...) {
  cat(sprintf("Multivariate EWMA chart of %d points%s (%d with missing values), lambda = %s\n",
              x$n, .mewma_window(x$start, x$n), x$n_missing,
              format(x$lambda, digits = digits)))
  if (is.null(x$limit)) {
    cat("No control limit\n")
  } else {
    cat(sprintf("Control limit %s: %d signal%s", format(x$limit, digits = digits),
                x$n_signals, if (x$n_signals == 1) "" else "s"))
    cat(if (is.na(x$first_signal)) "\n" else sprintf(", the first at time %d\n",
                                                    x$first_signal))
  }
  cat("\nStatistic:\n")
  print(x$statistic, digits = digits)
  cat("\nShare of time nearest each state:\n")
  print(round(x$nearest_share, 3))
  invisible(x)
}

#' Plot an EWMA chart
#'
#' The statistic over time, each point coloured by its nearest state, the
#' control limit as a dashed line and the signals marked.
#'
#' @param x A `tarnwick_mewma` chart.
#' @param col Colours of the states (recycled); by default a palette.
#' @param legend Whether to draw a legend of the states.
#' @param main,xlab,ylab,... Passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' model <- list(means = rbind(a = c(0, 0), b = c(3, 1)),
#'               covariances = list(diag(2), diag(2)))
#' set.seed(3)
#' x <- rbind(matrix(rnorm(300), 150), matrix(rnorm(40, 1.5), 20))
#' plot(mewma_chart(x, model, lambda = 0.2, limit = 10))
#' @importFrom graphics plot lines points abline legend
#' @importFrom grDevices palette.colors
#' @export
plot.tarnwick_mewma <- function(x, col = NULL, legend = TRUE,
                                main = "Multivariate EWMA chart",
                                xlab = "time", ylab = "statistic", ...) {
  states <- x$model$states
  col <- .plot_colours(col, length(states), function(n) {
    grDevices::palette.colors(max(2, n) + 1)[-1]
  })
  legend <- .check_flag(legend, "legend")
  dots <- list(...)
  # `type` draws the statistic: "b" (line and points, the default), "l",
  # "p", "o" or "n".
  type <- .dot(dots, "type", "b")
  dots$type <- NULL
  limit <- if (is.null(x$limit)) NULL else as.numeric(x$limit)
  time <- stats::time(x)
  signal_col <- "red3"
  cex <- 0.8
  if (legend) {
    entries <- c(states, "nearest state", "control limit", "signal")
    op <- par(mai = c(par("mai")[1:3], .legend_inches(entries, cex)))
    on.exit(par(op))
  }
  .plot_frame(list(xlim = range(c(x$start, time)),
                   ylim = range(c(0, x$statistic, limit), finite = TRUE),
                   main = main, xlab = xlab, ylab = ylab), dots)
  pch <- .dot(dots, "pch", 20)
  pt_cex <- .dot(dots, "cex", 0.6)
  if (type %in% c("b", "l", "o")) {
    graphics::lines(time, x$statistic, col = "grey70", lwd = .dot(dots, "lwd", 1))
  }
  observed <- !x$missing
  if (type %in% c("b", "p", "o")) {
    graphics::points(time[observed], x$statistic[observed], pch = pch,
                     cex = pt_cex, col = col[as.integer(x$nearest[observed])])
  }
  if (!is.null(limit)) graphics::abline(h = limit, lty = 2, col = signal_col)
  if (any(x$signal)) {
    graphics::points(time[x$signal], x$statistic[x$signal], pch = 1,
                     cex = 2.2 * pt_cex, col = signal_col)
  }
  if (legend) {
    drawn <- .side_legend(legend = states, title = "nearest state",
                          title.adj = 0, col = col, pch = 20, cex = cex)
    marks <- c(limit = !is.null(limit), signal = any(x$signal))
    if (any(marks)) {
      .side_legend(legend = c("control limit", "signal")[marks],
                   col = signal_col, lty = c(2, NA)[marks],
                   pch = c(NA, 1)[marks], cex = cex,
                   top = drawn$rect$top - drawn$rect$h)
    }
  }
  invisible(x)
}
