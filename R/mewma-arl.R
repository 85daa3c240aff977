# Run lengths of the multivariate EWMA chart by simulation, and its
# average run length.

# Simulated runs of the chart from a zero start: for each run its record
# values and their times, its group (the state it is drawn from for plain
# means and covariances, else the chain's first state, drawn from
# `initial`), and its last time. `run_length` is the expected length of a
# run, which sets how many runs go into one task: a task is the unit of
# progress reported and of work handed to a future.
.mewma_runs <- function(m, lambda, shift, n_sim, max_run, stop_above,
                        initial = NULL, run_length = 1) {
  K <- nrow(m$means)
  chunk <- as.integer(max(1, min(250, 2.5e6 %/% max(run_length, 1))))
  sizes <- function(n) c(rep(chunk, n %/% chunk), if (n %% chunk) n %% chunk)
  starts <- if (m$hmm) 0L else seq_len(K)
  tasks <- do.call(c, lapply(starts, function(s) {
    lapply(sizes(n_sim), function(n) list(start = s, n = n))
  }))
  pi <- if (m$hmm) initial else rep(1 / K, K)
  A <- if (m$hmm) m$A else diag(K)
  progress <- progressr::progressor(steps = length(tasks))
  pieces <- future.apply::future_lapply(
    tasks, .mewma_simulate_task, means = t(m$means),
    covariances = m$covariances, source_means = t(m$means) + shift, pi = pi,
    A = A, lambda = lambda, max_run = max_run, stop_above = stop_above,
    df = m$df, progress = progress, future.seed = TRUE, future.packages = "Tarnwick")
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
                                 A, lambda, max_run, stop_above, df,
                                 progress) {
  out <- .Call(`_Tarnwick_mewma_simulate`, means, covariances, source_means,
               pi, A, task$start, lambda, task$n, max_run, stop_above, df)
  progress()
  out
}

# The initial distribution of the simulated chain: only a fitted model has
# one.
.mewma_initial <- function(initial, m) {
  if (!m$hmm) {
    if (!is.null(initial)) {
      stop("`initial` applies to a fitted hidden Markov model only; plain means and covariances are simulated state by state",
           call. = FALSE)
    }
    return(NULL)
  }
  pi <- stats::setNames(m$pi, m$states)
  .initial_distribution(initial, pi, m$A, "stationary")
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
#' starting from `initial`; for plain means and covariances each state is
#' simulated on its own and the result is per state. A `shift` added to
#' every state's mean gives the out-of-control ARL.
#'
#' All draws come from R's random-number generator. The runs are split into
#' chunks run through [future.apply::future_lapply()] with
#' `future.seed = TRUE`: sequential unless a [future::plan()] says
#' otherwise, and reproducible by [set.seed()] whatever the plan. Progress
#' is reported through `progressr`, one step per chunk of runs, and shown
#' when asked for with `progressr::handlers(global = TRUE)` or
#' `progressr::with_progress()`.
#'
#' @inheritParams mewma_chart
#' @param h Limits, positive numbers (all are estimated on the same runs).
#' @param shift `NULL` or a mean shift, one number per variable.
#' @param n_sim Number of simulated runs (per state for plain means and
#'   covariances).
#' @param max_run The longest run simulated; runs that reach it without a
#'   signal count as max_run and give a warning. Default 100,000.
#' @param initial For a fitted hidden Markov model, where the chain starts:
#'   `"stationary"` (the default: the stationary distribution of its
#'   transition matrix, a chart switched on at an arbitrary time),
#'   `"fitted"` (its initial probabilities, which for a model fitted to one
#'   sequence put all weight on the state of its first row), or one
#'   probability per state. See [hmm_decode()].
#' @param data For a fit with covariates (see [hmm_fit()]): one row of
#'   covariates, the conditions held fixed through every run. The runs then
#'   follow the fit's transitions, means and first-row probabilities at
#'   those conditions. Without it, a fit with covariates on its transitions
#'   or means is refused: a run would need the covariates of every future
#'   row. A limit computed at conditions is the limit of the process held
#'   there; [mewma_chart()] takes it as a number (`as.numeric(limit)`).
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
                      max_run = NULL, initial = NULL, data = NULL) {
  m <- .mewma_model(.mewma_at_conditions(model, data, "mewma_arl"))
  .mewma_check_simulable(m, initial, "mewma_arl")
  lambda <- .mewma_lambda(lambda)
  initial <- .mewma_initial(initial, m)
  if (missing(h) || !is.numeric(h) || !length(h) || !all(is.finite(h)) ||
      any(h <= 0)) {
    stop("`h` must be positive numbers", call. = FALSE)
  }
  h <- as.numeric(h)
  shift <- .mewma_shift(shift, m)
  n_sim <- .mewma_count(n_sim, "n_sim", 2)
  max_run <- if (is.null(max_run)) 100000L else .mewma_count(max_run, "max_run")
  runs <- .mewma_runs(m, lambda, shift, n_sim, max_run, max(h), initial,
                      run_length = max_run)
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
