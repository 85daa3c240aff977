# The control limit of the multivariate EWMA chart for a target in-control
# run length.

#' Control limit of an EWMA chart for a target in-control run length
#'
#' Finds the limit h at which the in-control average run length of
#' [mewma_chart()] is `arl0`, by simulating runs once (see [mewma_arl()])
#' and inverting the ARL estimated on those same runs, which is a
#' non-decreasing function of h. For plain means and covariances the
#' smallest of the per-state ARLs is matched to `arl0`.
#'
#' The cost grows in proportion to `arl0`: the search simulates at least
#' `n_sim` x `arl0` observations (per state, for plain means and
#' covariances), and for a fitted model whose ARL rises steeply with the
#' limit up to some 40 times that, as it draws trial sets of runs to find
#' how far to go. Each observation costs O(K p^2), about 1 to 2 seconds per
#' million on one core for a few states in two variables. So `arl0 = 370`
#' with the default `n_sim` takes seconds, and `arl0 = 1e7` hours. A search
#' of at least 1e9 simulated observations gives a warning before it starts.
#' Run it in parallel with a [future::plan()], and follow it with
#' `progressr::with_progress()`: progress is reported through `progressr`
#' for every set of runs the search simulates.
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
#'   [mewma_chart()]. With `data`, also `conditions`. For a fitted model also `initial` (the distribution
#'   the chain started from) and `state_runs` (the number of runs that
#'   started in each state).
#' @examples
#' model <- list(means = matrix(0, 1, 2), covariances = list(diag(2)))
#' set.seed(1)
#' h <- mewma_limit(model, lambda = 0.1, arl0 = 200, n_sim = 500)
#' h  # about 8.66 (Lowry et al., 1992)
#' @export
mewma_limit <- function(model, lambda = 0.1, arl0 = 370, n_sim = 1000,
                        max_run = NULL, initial = NULL, data = NULL) {
  m <- .mewma_model(.mewma_at_conditions(model, data, "mewma_limit"))
  .mewma_check_simulable(m, initial, "mewma_limit")
  lambda <- .mewma_lambda(lambda)
  initial <- .mewma_initial(initial, m)
  if (!is.numeric(arl0) || length(arl0) != 1 || !is.finite(arl0) || arl0 <= 1) {
    stop("`arl0` must be a single number above 1", call. = FALSE)
  }
  n_sim <- .mewma_count(n_sim, "n_sim", 2)
  max_run <- if (is.null(max_run)) {
    as.integer(min(ceiling(100 * arl0), .Machine$integer.max))
  } else {
    .mewma_count(max_run, "max_run")
  }
  # Runs cut at max_run average less than max_run: no limit could reach
  # arl0.
  if (max_run <= arl0) {
    stop(sprintf("`max_run` (%s) must be well above `arl0` (%s), for runs cut there average less; leave it NULL for %s",
                 format(max_run), format(arl0), format(100 * arl0)),
         call. = FALSE)
  }
  K <- nrow(m$means)
  p <- ncol(m$means)
  cost <- arl0 * n_sim * (if (m$hmm) 1 else K)
  if (cost >= 1e9) {
    warning(sprintf(
      "mewma_limit(): arl0 = %s with n_sim = %d simulates at least %s observations, at about 1 to 2 seconds per million on one core; lower `n_sim` for a first look, or run in parallel with future::plan()",
      format(arl0), n_sim, format(signif(cost, 2))), call. = FALSE,
      immediate. = TRUE)
  }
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
    runs <- .mewma_runs(m, lambda, 0, n_runs, max_run, stop_above, initial,
                        run_length = 1.5 * arl0)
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
    stop(sprintf("no limit reaches the in-control ARL `arl0` (%s) with runs cut at `max_run` (%s); raise `max_run`",
                 format(arl0), format(max_run)), call. = FALSE)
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
  out <- structure(h, arl = arl, se = se, state_arl = state_arl,
                   arl0 = arl0, lambda = lambda, n_sim = n_sim,
                   max_run = max_run, model = m, class = "tarnwick_mewma_limit")
  if (m$hmm) {
    attr(out, "initial") <- initial
    attr(out, "state_runs") <- stats::setNames(g$n, m$states)
  }
  attr(out, "conditions") <- data
  out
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
