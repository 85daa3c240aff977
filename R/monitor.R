# Monitoring a stream against a set of states: the multivariate EWMA chart
# (one pass over the data, continued by update()), its average run length
# by simulation, and the control limit for a target in-control run length.

# ---------------------------------------------------------------------------
# Models and data

# The candidate states of `model` in one form: means K x p (rows named by
# state), covariances p x p x K, the state names, the variable names (or
# NULL), and for a fitted HMM its initial and transition probabilities.
.mewma_model <- function(model) {
  hint <- "`model` must be a tarnwick_hmm or a list with `means` and `covariances`"
  if (!is.list(model) || is.null(model$means) || is.null(model$covariances)) {
    stop(hint, call. = FALSE)
  }
  means <- .mewma_means(model$means)
  K <- nrow(means)
  p <- ncol(means)
  covariances <- .mewma_covariances(model$covariances, p)
  if (dim(covariances)[3] != K) {
    stop(sprintf("`model` has %d means but %d covariance matrices", K,
                 dim(covariances)[3]), call. = FALSE)
  }
  states <- rownames(means)
  if (is.null(states)) states <- dimnames(covariances)[[3]]
  if (is.null(states)) states <- as.character(seq_len(K))
  if (anyDuplicated(states) || anyNA(states) || any(states == "")) {
    stop("the states of `model` need distinct, non-empty names", call. = FALSE)
  }
  variables <- colnames(means)
  if (is.null(variables)) variables <- rownames(covariances)
  for (k in seq_len(K)) {
    S <- matrix(covariances[, , k], p, p)
    if (!isTRUE(all.equal(S, t(S), tolerance = 1e-10, check.attributes = FALSE)) ||
        inherits(try(chol(S), silent = TRUE), "try-error")) {
      stop(sprintf("the covariance of state '%s' is not symmetric positive definite",
                   states[k]), call. = FALSE)
    }
  }
  dimnames(means) <- list(states, variables)
  dimnames(covariances) <- list(variables, variables, states)
  out <- list(means = means, covariances = covariances, states = states,
              variables = variables, hmm = inherits(model, "tarnwick_hmm"),
              pi = NULL, A = NULL)
  if (out$hmm) {
    out$pi <- .mewma_probabilities(model$pi, K, "`model$pi`")
    A <- model$A
    if (!is.numeric(A) || !is.matrix(A) || any(dim(A) != K)) {
      stop(sprintf("`model$A` must be a %d x %d matrix", K, K), call. = FALSE)
    }
    out$A <- t(vapply(seq_len(K), function(i) {
      .mewma_probabilities(A[i, ], K, sprintf("row %d of `model$A`", i))
    }, numeric(K)))
  }
  out
}

.mewma_means <- function(means) {
  if (is.list(means) && !is.data.frame(means)) {
    if (!length(means) || !all(vapply(means, is.numeric, NA))) {
      stop("`model$means` must be a K x p matrix or a list of K numeric vectors",
           call. = FALSE)
    }
    lengths <- lengths(means)
    if (any(lengths != lengths[1]) || lengths[1] == 0) {
      stop("the mean vectors in `model$means` must have one common, positive length",
           call. = FALSE)
    }
    out <- matrix(unlist(lapply(means, as.double)), length(means),
                  byrow = TRUE,
                  dimnames = list(names(means), names(means[[1]])))
  } else if (is.numeric(means) && is.matrix(means) && all(dim(means) > 0)) {
    out <- means
    storage.mode(out) <- "double"
  } else {
    stop("`model$means` must be a K x p matrix or a list of K numeric vectors",
         call. = FALSE)
  }
  if (!all(is.finite(out))) stop("`model$means` must be finite", call. = FALSE)
  out
}

.mewma_covariances <- function(covariances, p) {
  bad <- sprintf(
    "`model$covariances` must be a list of %d x %d matrices or a %d x %d x K array",
    p, p, p, p)
  if (is.list(covariances)) {
    if (!length(covariances)) stop(bad, call. = FALSE)
    out <- array(0, c(p, p, length(covariances)),
                 dimnames = list(NULL, NULL, names(covariances)))
    for (k in seq_along(covariances)) {
      S <- covariances[[k]]
      if (!is.numeric(S) || length(S) != p * p ||
          (p > 1 && (!is.matrix(S) || any(dim(S) != p)))) {
        stop(bad, call. = FALSE)
      }
      out[, , k] <- S
      if (k == 1 && is.matrix(S)) dimnames(out)[1:2] <- dimnames(S)
    }
  } else if (is.numeric(covariances) && length(dim(covariances)) == 3 &&
             all(dim(covariances)[1:2] == p) && dim(covariances)[3] > 0) {
    out <- covariances
    storage.mode(out) <- "double"
  } else {
    stop(bad, call. = FALSE)
  }
  if (!all(is.finite(out))) stop("`model$covariances` must be finite", call. = FALSE)
  out
}

.mewma_probabilities <- function(w, K, what) {
  if (!is.numeric(w) || length(w) != K || !all(is.finite(w)) || any(w < 0) ||
      abs(sum(w) - 1) > 1e-6) {
    stop(sprintf("%s must hold %d non-negative probabilities summing to 1",
                 what, K), call. = FALSE)
  }
  as.double(w) / sum(w)
}

# Two normalised models are the same when their numbers are.
.mewma_same_model <- function(a, b) {
  same <- function(u, v) {
    identical(dim(u), dim(v)) && length(u) == length(v) &&
      isTRUE(all.equal(unname(u), unname(v), tolerance = 1e-12))
  }
  identical(a$hmm, b$hmm) && same(a$means, b$means) &&
    same(a$covariances, b$covariances) && same(a$pi, b$pi) && same(a$A, b$A)
}

# `x` as a double matrix with the model's variables as columns: matched by
# name when both sides have names, by position otherwise.
.mewma_data <- function(x, m, arg = "x") {
  p <- ncol(m$means)
  if (is.data.frame(x)) {
    if (!is.null(m$variables)) {
      absent <- setdiff(m$variables, names(x))
      if (length(absent)) {
        stop(sprintf("`%s` has no column named %s", arg,
                     paste0("'", absent, "'", collapse = ", ")), call. = FALSE)
      }
      x <- x[m$variables]
    }
    if (!all(vapply(x, is.numeric, NA))) {
      stop(sprintf("the columns of `%s` must be numeric", arg), call. = FALSE)
    }
    x <- as.matrix(x)
  } else if (is.numeric(x) && is.null(dim(x))) {
    # One variable: a vector is a series. Several: a vector is one row.
    if (p == 1) {
      x <- matrix(x, ncol = 1, dimnames = list(NULL, m$variables))
    } else if (length(x) == p) {
      x <- matrix(x, nrow = 1, dimnames = list(NULL, names(x)))
    } else {
      stop(sprintf("`%s` must be a matrix or data frame with %d columns, or one row of %d values",
                   arg, p, p), call. = FALSE)
    }
  } else if (!is.numeric(x) || !is.matrix(x)) {
    stop(sprintf("`%s` must be a numeric matrix or data frame", arg), call. = FALSE)
  }
  if (!is.null(m$variables) && !is.null(colnames(x))) {
    absent <- setdiff(m$variables, colnames(x))
    if (length(absent)) {
      stop(sprintf("`%s` has no column named %s", arg,
                   paste0("'", absent, "'", collapse = ", ")), call. = FALSE)
    }
    x <- x[, m$variables, drop = FALSE]
  } else if (ncol(x) != p) {
    stop(sprintf("`%s` has %d columns but the model has %d variables", arg,
                 ncol(x), p), call. = FALSE)
  }
  storage.mode(x) <- "double"
  if (any(is.infinite(x))) {
    stop(sprintf("`%s` has infinite values", arg), call. = FALSE)
  }
  x
}

.mewma_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) != 1 || is.na(lambda) ||
      lambda <= 0 || lambda > 1) {
    stop("`lambda` must be a single number in (0, 1]", call. = FALSE)
  }
  as.double(lambda)
}

# The limit as a number (or NULL), after checking that a computed limit
# belongs to this chart.
.mewma_limit_value <- function(limit, m, lambda) {
  if (is.null(limit)) return(NULL)
  if (inherits(limit, "tarnwick_mewma_limit")) {
    if (!isTRUE(all.equal(attr(limit, "lambda"), lambda))) {
      stop(sprintf("`limit` was computed for lambda = %g, not %g",
                   attr(limit, "lambda"), lambda), call. = FALSE)
    }
    if (!.mewma_same_model(attr(limit, "model"), m)) {
      stop("`limit` was computed for another model", call. = FALSE)
    }
    return(as.numeric(limit))
  }
  if (!is.numeric(limit) || length(limit) != 1 || !is.finite(limit) ||
      limit <= 0) {
    stop("`limit` must be NULL, a single positive number or a result of mewma_limit()",
         call. = FALSE)
  }
  as.numeric(limit)
}

# ---------------------------------------------------------------------------
# The chart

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
#' never signals.
#'
#' @param x A numeric matrix or data frame (one row per time point, one
#'   column per variable); a numeric vector is a series of one variable, or
#'   for several variables one time point. Columns are matched to the
#'   model's variables by name when both have names. Or data held by
#'   [hmm_shards()]: the charts are then drawn on the workers.
#' @param model A `tarnwick_hmm`, or a list with `means` (a K x p matrix or
#'   a list of K vectors) and `covariances` (a list of K p x p matrices or a
#'   p x p x K array). State names come from the row names of `means` (or
#'   the names of the list).
#' @param lambda The smoothing weight, in (0, 1].
#' @param limit `NULL`, a positive number, or the result of [mewma_limit()]
#'   for the same model and `lambda`. Points above it are signals.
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
mewma_chart <- function(x, model, lambda = 0.1, limit = NULL, save = NULL) {
  m <- .mewma_model(model)
  lambda <- .mewma_lambda(lambda)
  limit_value <- .mewma_limit_value(limit, m, lambda)
  if (inherits(x, "tarnwick_shards")) {
    return(.shard_results(x, model, "chart", save, lambda = lambda,
                          limit = limit))
  }
  x <- .mewma_data(x, m)
  smoothed <- matrix(0, ncol(m$means), nrow(m$means))
  piece <- .mewma_piece(x, m, lambda, smoothed, limit_value)
  fields <- c("statistic", "nearest", "statistics", "missing", "signal",
              "smoothed")
  structure(c(piece[fields], list(start = 1L, limit = limit, lambda = lambda,
                                  model = m)),
              class = "tarnwick_mewma")
}

# The chart of the rows of x, continuing from `smoothed`.
.mewma_piece <- function(x, m, lambda, smoothed, limit_value) {
  res <- .Call(`_Tarnwick_mewma_chart`, x, t(m$means), m$covariances, lambda,
               smoothed, if (is.null(limit_value)) NA_real_ else limit_value,
               m$states)
  res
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
#' @param keep The number of most recent points the chart keeps (at least
#'   1); older points are dropped. Their smoothing carries on, so later
#'   points are unaffected. Times stay those of the whole stream.
#' @param ... Not used.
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
update.tarnwick_mewma <- function(object, newdata, keep = Inf, ...) {
  if (!is.numeric(keep) || length(keep) != 1 || is.na(keep) || keep < 1) {
    stop("`keep` must be a single number of at least 1", call. = FALSE)
  }
  m <- object$model
  x <- .mewma_data(newdata, m, "newdata")
  limit_value <- .mewma_limit_value(object$limit, m, object$lambda)
  piece <- .mewma_piece(x, m, object$lambda, object$smoothed, limit_value)
  n <- length(object$statistic) + nrow(x)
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
  if (is.null(col)) {
    col <- grDevices::palette.colors(max(2, length(states)) + 1)[-1]
  }
  col <- rep_len(col, length(states))
  limit <- if (is.null(x$limit)) NULL else as.numeric(x$limit)
  ylim <- range(c(0, x$statistic, limit), finite = TRUE)
  if (isTRUE(legend)) ylim[2] <- ylim[2] * 1.08
  time <- stats::time(x)
  graphics::plot(time, x$statistic, type = "n", main = main, xlab = xlab,
                 ylab = ylab, xlim = range(c(x$start, time)), ylim = ylim, ...)
  graphics::lines(time, x$statistic, col = "grey70")
  observed <- !x$missing
  graphics::points(time[observed], x$statistic[observed], pch = 20,
                   cex = 0.6, col = col[as.integer(x$nearest[observed])])
  if (!is.null(limit)) graphics::abline(h = limit, lty = 2, col = "red3")
  if (any(x$signal)) {
    graphics::points(time[x$signal], x$statistic[x$signal], pch = 1,
                     cex = 1.3, col = "red3")
  }
  if (isTRUE(legend)) {
    graphics::legend("topleft", legend = states, col = col, pch = 20,
                     horiz = TRUE, bty = "n", title = "nearest state",
                     cex = 0.8)
  }
  invisible(x)
}

# ---------------------------------------------------------------------------
# Run lengths by simulation

# Simulated runs of the chart from a zero start: for each run its record
# values and their times, its group (the state it is drawn from for plain
# means and covariances, else the chain's first state), and its last time.
.mewma_runs <- function(m, lambda, shift, n_sim, max_run, stop_above) {
  K <- nrow(m$means)
  chunk <- 250L
  sizes <- function(n) c(rep(chunk, n %/% chunk), if (n %% chunk) n %% chunk)
  starts <- if (m$hmm) 0L else seq_len(K)
  tasks <- do.call(c, lapply(starts, function(s) {
    lapply(sizes(n_sim), function(n) list(start = s, n = n))
  }))
  pi <- if (m$hmm) m$pi else rep(1 / K, K)
  A <- if (m$hmm) m$A else diag(K)
  pieces <- future.apply::future_lapply(
    tasks, .mewma_simulate_task, means = t(m$means),
    covariances = m$covariances, source_means = t(m$means) + shift, pi = pi,
    A = A, lambda = lambda, max_run = max_run, stop_above = stop_above,
    future.seed = TRUE, future.packages = "Tarnwick")
  offsets <- cumsum(c(0L, vapply(tasks, `[[`, integer(1), "n")))
  list(
    value = unlist(lapply(pieces, `[[`, "value")),
    time = unlist(lapply(pieces, `[[`, "time")),
    run = unlist(Map(function(p, o) p$run + o, pieces, offsets[-length(offsets)])),
    group = unlist(lapply(pieces, `[[`, "first_state")),
    last_time = unlist(lapply(pieces, `[[`, "last_time")),
    max_run = max_run
  )
}

.mewma_simulate_task <- function(task, means, covariances, source_means, pi,
                                 A, lambda, max_run, stop_above) {
  .Call(`_Tarnwick_mewma_simulate`, means, covariances, source_means, pi, A,
        task$start, lambda, task$n, max_run, stop_above)
}

# Run lengths at limit h (h no larger than the runs' stopping level): the
# time of each run's first record above h, or its last time when it has
# none (it reached max_run without a signal).
.mewma_run_lengths <- function(runs, h) {
  above <- runs$value > h
  run <- runs$run[above]
  first <- !duplicated(run)
  rl <- runs$last_time
  signalled <- logical(length(rl))
  rl[run[first]] <- runs$time[above][first]
  signalled[run[first]] <- TRUE
  list(length = rl, signalled = signalled)
}

# ARL and its standard error per group at limit h.
.mewma_arl_groups <- function(runs, h, K) {
  rl <- .mewma_run_lengths(runs, h)
  group <- factor(runs$group, levels = seq_len(K))
  n <- tabulate(group, K)
  arl <- vapply(split(rl$length, group), mean, numeric(1))
  sdev <- vapply(split(rl$length, group), function(v) {
    if (length(v) > 1) stats::sd(v) else NA_real_
  }, numeric(1))
  truncated <- tabulate(group[!rl$signalled], K)
  list(arl = unname(arl), se = unname(sdev / sqrt(n)), n = n,
       truncated = truncated, all = rl)
}

.mewma_count <- function(value, what, lower = 1) {
  if (!is.numeric(value) || length(value) != 1 || !is.finite(value) ||
      value < lower || value != round(value) || value > .Machine$integer.max) {
    stop(sprintf("`%s` must be a whole number of at least %d", what, lower),
         call. = FALSE)
  }
  as.integer(value)
}

.mewma_shift <- function(shift, m) {
  p <- ncol(m$means)
  if (is.null(shift)) return(0)
  if (!is.numeric(shift) || length(shift) != p || !all(is.finite(shift))) {
    stop(sprintf("`shift` must be NULL or a finite numeric vector of length %d", p),
         call. = FALSE)
  }
  if (!is.null(names(shift)) && !is.null(m$variables)) {
    if (!setequal(names(shift), m$variables)) {
      stop("the names of `shift` must be the model's variables", call. = FALSE)
    }
    shift <- shift[m$variables]
  }
  as.double(shift)
}

.mewma_warn_truncated <- function(truncated, n, h, max_run) {
  if (truncated > 0) {
    warning(sprintf(
      "%d of %d simulated runs reached max_run = %d without a signal at h = %s; the ARL estimate is biased low",
      truncated, n, max_run, format(h, digits = 4)), call. = FALSE)
  }
}

#' Average run length of an EWMA chart
#'
#' Estimates by simulation the average run length (ARL) of [mewma_chart()]
#' at limit `h`: the mean number of observations until the statistic first
#' exceeds `h`, starting from zero smoothed vectors (the zero-state ARL).
#' For a fitted hidden Markov model the runs follow its own state process,
#' starting from `pi`; for plain means and covariances each state is
#' simulated on its own and the result is per state. A `shift` added to
#' every state's mean gives the out-of-control ARL.
#'
#' All draws come from R's random-number generator. The runs are split into
#' chunks run through [future.apply::future_lapply()] with
#' `future.seed = TRUE`: sequential unless a [future::plan()] says
#' otherwise, and reproducible by [set.seed()] whatever the plan.
#'
#' @inheritParams mewma_chart
#' @param h Limits, positive numbers (all are estimated on the same runs).
#' @param shift `NULL` or a mean shift, one number per variable.
#' @param n_sim Number of simulated runs (per state for plain means and
#'   covariances).
#' @param max_run The longest run simulated; runs that reach it without a
#'   signal count as max_run and give a warning. Default 100,000.
#' @return A data frame with one row per limit (and state): `h`, `state`
#'   (`NA` for the state process of a fitted model), `arl`, `se` (its
#'   standard error), `n_sim` and `truncated` (runs that reached `max_run`).
#' @references Lowry, C. A., Woodall, W. H., Champ, C. W. and Rigdon, S. E.
#'   (1992). A multivariate exponentially weighted moving average control
#'   chart. Technometrics 34, 46-53.
#' @examples
#' # One state, two variables: the in-control ARL is about 200 at h = 8.66
#' # (Lowry et al., 1992).
#' model <- list(means = matrix(0, 1, 2), covariances = list(diag(2)))
#' set.seed(1)
#' mewma_arl(model, lambda = 0.1, h = 8.66, n_sim = 500)
#' # Out of control: a shift of one standard deviation in the first variable.
#' mewma_arl(model, lambda = 0.1, h = 8.66, shift = c(1, 0), n_sim = 500)
#' @export
mewma_arl <- function(model, lambda = 0.1, h, shift = NULL, n_sim = 1000,
                      max_run = NULL) {
  m <- .mewma_model(model)
  lambda <- .mewma_lambda(lambda)
  if (missing(h) || !is.numeric(h) || !length(h) || !all(is.finite(h)) ||
      any(h <= 0)) {
    stop("`h` must be positive numbers", call. = FALSE)
  }
  h <- as.numeric(h)
  shift <- .mewma_shift(shift, m)
  n_sim <- .mewma_count(n_sim, "n_sim", 2)
  max_run <- if (is.null(max_run)) 100000L else .mewma_count(max_run, "max_run")
  runs <- .mewma_runs(m, lambda, shift, n_sim, max_run, max(h))
  K <- nrow(m$means)
  rows <- lapply(h, function(limit) {
    g <- .mewma_arl_groups(runs, limit, K)
    if (m$hmm) {
      all <- g$all$length
      out <- data.frame(h = limit, state = NA_character_, arl = mean(all),
                        se = stats::sd(all) / sqrt(length(all)),
                        n_sim = length(all), truncated = sum(!g$all$signalled))
    } else {
      out <- data.frame(h = limit, state = m$states, arl = g$arl, se = g$se,
                        n_sim = g$n, truncated = g$truncated)
    }
    .mewma_warn_truncated(sum(out$truncated), sum(out$n_sim), limit, max_run)
    out
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

#' Control limit of an EWMA chart for a target in-control run length
#'
#' Finds the limit h at which the in-control average run length of
#' [mewma_chart()] is `arl0`, by simulating runs once (see [mewma_arl()])
#' and inverting the ARL estimated on those same runs, which is a
#' non-decreasing function of h. For plain means and covariances the
#' smallest of the per-state ARLs is matched to `arl0`.
#'
#' @inheritParams mewma_arl
#' @param arl0 The in-control average run length wanted (above 1).
#' @param max_run The longest run simulated, by default `100 * arl0`; runs
#'   that reach it without a signal give a warning.
#' @return The limit (a number) of class `tarnwick_mewma_limit`, with
#'   attributes `arl` (the ARL estimate at the limit), `se` (its standard
#'   error), `state_arl` (each state's ARL: per simulated state for plain
#'   means and covariances, by the first state of the run for a fitted
#'   model, `NA` for a state no run started in), `arl0`, `lambda`,
#'   `n_sim`, `max_run` and the `model`. Pass it as `limit` to
#'   [mewma_chart()].
#' @examples
#' model <- list(means = matrix(0, 1, 2), covariances = list(diag(2)))
#' set.seed(1)
#' h <- mewma_limit(model, lambda = 0.1, arl0 = 200, n_sim = 500)
#' h  # about 8.66 (Lowry et al., 1992)
#' @export
mewma_limit <- function(model, lambda = 0.1, arl0 = 370, n_sim = 1000,
                        max_run = NULL) {
  m <- .mewma_model(model)
  lambda <- .mewma_lambda(lambda)
  if (!is.numeric(arl0) || length(arl0) != 1 || !is.finite(arl0) || arl0 <= 1) {
    stop("`arl0` must be a single number above 1", call. = FALSE)
  }
  n_sim <- .mewma_count(n_sim, "n_sim", 2)
  max_run <- if (is.null(max_run)) {
    as.integer(min(ceiling(100 * arl0), .Machine$integer.max))
  } else {
    .mewma_count(max_run, "max_run")
  }
  K <- nrow(m$means)
  p <- ncol(m$means)
  # The in-control ARL at h: the chain's own, or the smallest per state.
  arl_at <- function(runs, h) {
    g <- .mewma_arl_groups(runs, h, K)
    if (m$hmm) mean(g$all$length) else min(g$arl)
  }
  # The smallest recorded value (up to `below`) at which the ARL reaches
  # `target`: the ARL is a step function of h that rises only at record
  # values.
  invert <- function(runs, target, below) {
    values <- sort(unique(runs$value[runs$value <= below]))
    lo <- 0L
    hi <- length(values)
    while (hi - lo > 1L) {
      mid <- (lo + hi) %/% 2L
      if (arl_at(runs, values[mid]) >= target) hi <- mid else lo <- mid
    }
    values[hi]
  }
  # Runs stop once the statistic passes `stop_above`, which must lie above
  # the answer. Start from the Hotelling limit and raise it by at most a
  # quarter at a time, extrapolating log ARL linearly in h: the ARL can grow
  # much faster than that, and runs simulated past the answer are wasted.
  # A pilot of at most 100 runs finds the level before the full set runs.
  stop_above <- stats::qchisq(1 - 1 / arl0, p)
  n_pilot <- min(n_sim, 100L)
  for (attempt in 1:50) {
    n_runs <- if (n_pilot > 0) n_pilot else n_sim
    runs <- .mewma_runs(m, lambda, 0, n_runs, max_run, stop_above)
    top <- arl_at(runs, stop_above)
    if (top >= arl0) {
      if (n_runs == n_sim) break
      # The full set stops where the pilot puts an ARL of 1.5 arl0.
      stop_above <- invert(runs, min(1.5 * arl0, top), stop_above)
      n_pilot <- 0L
      next
    }
    lower <- arl_at(runs, 0.9 * stop_above)
    slope <- (log(top) - log(lower)) / (0.1 * stop_above)
    step <- if (is.finite(slope) && slope > 0) {
      (log(1.2 * arl0) - log(top)) / slope
    } else {
      Inf
    }
    stop_above <- stop_above + min(max(step, 0.05 * stop_above), 0.25 * stop_above)
  }
  if (top < arl0) {
    stop("no limit reaches the in-control ARL `arl0`", call. = FALSE)
  }
  h <- invert(runs, arl0, stop_above)
  g <- .mewma_arl_groups(runs, h, K)
  if (m$hmm) {
    all <- g$all$length
    arl <- mean(all)
    se <- stats::sd(all) / sqrt(length(all))
  } else {
    worst <- which.min(g$arl)
    arl <- g$arl[worst]
    se <- g$se[worst]
  }
  .mewma_warn_truncated(sum(g$truncated), sum(g$n), h, max_run)
  state_arl <- stats::setNames(g$arl, m$states)
  state_arl[is.nan(state_arl)] <- NA  # a state no run started in
  structure(h, arl = arl, se = se, state_arl = state_arl,
            arl0 = arl0, lambda = lambda, n_sim = n_sim, max_run = max_run,
            model = m, class = "tarnwick_mewma_limit")
}

#' @rdname mewma_limit
#' @param x A `tarnwick_mewma_limit`.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @export
print.tarnwick_mewma_limit <- function(x, digits = getOption("digits") - 3, ...) {
  cat(sprintf("MEWMA control limit h = %s (lambda = %s)\n",
              format(as.numeric(x), digits = digits),
              format(attr(x, "lambda"), digits = digits)))
  cat(sprintf("In-control ARL %s (standard error %s; target %s) from %d simulated runs%s\n",
              format(attr(x, "arl"), digits = digits),
              format(attr(x, "se"), digits = 2), format(attr(x, "arl0")),
              attr(x, "n_sim"),
              if (attr(x, "model")$hmm || length(attr(x, "state_arl")) == 1) "" else " per state"))
  if (length(attr(x, "state_arl")) > 1) {
    cat(if (attr(x, "model")$hmm) "ARL by first state:\n" else "ARL by state:\n")
    print(round(attr(x, "state_arl"), 1))
  }
  invisible(x)
}
