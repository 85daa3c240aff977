# Several starts of one or more models. Each model gets a pool of
# candidate starting values of different kinds; every candidate runs a few
# EM iterations on a sample of the data (the screening), and only the best
# `n_starts` of them are run to convergence on all of it. The first of these
# is the best of the first `n_candidates` candidates, which is what a single
# start gives, so more starts never give a lower log-likelihood.

# Iterations of a screening run, and the rows of the screening sample.
.screen_iterations <- 10L
.screen_rows <- 2000L

# The kinds of candidate after the first (the `start` asked for), in turn:
# k-means from several centre sets, random state probabilities, and random
# rows as means.
.candidate_kinds <- c("posterior", "kmeans", "posterior", "random")

# k-means clusterings tried for a k-means candidate, keeping the best.
.kmeans_sets <- 5L

.candidate_methods <- function(start, n) {
  first <- if (is.list(start)) "given" else start
  c(first, rep_len(.candidate_kinds, n - 1L))
}

# Rows of `d` for the screening: all of them when there are at most
# `max_rows`, otherwise windows of consecutive rows spread evenly over the
# data (each window keeps the transitions within it; a window that crosses
# from one sequence into the next is split there).
.screen_sample <- function(d, max_rows = .screen_rows, n_windows = 8L) {
  n <- nrow(d$X)
  if (n <= max_rows) return(d)
  width <- max_rows %/% n_windows
  first <- round(seq(1, n - width + 1, length.out = n_windows))
  rows <- unlist(lapply(first, function(f) f:(f + width - 1L)))
  sequence <- rep(seq_along(d$lengths), d$lengths)[rows]
  # A new piece wherever the rows jump or the sequence changes.
  breaks <- c(TRUE, diff(rows) != 1L | diff(sequence) != 0L)
  piece <- cumsum(breaks)
  keep <- piece %in% unique(piece[d$observed[rows]])
  rows <- rows[keep]
  piece <- piece[keep]
  list(X = d$X[rows, , drop = FALSE],
       lengths = as.integer(tabulate(match(piece, unique(piece)))),
       labels = if (length(d$labels)) d$labels[rows] else d$labels,
       observed = d$observed[rows], var_names = d$var_names,
       covariates = .covariate_rows(d$covariates, rows))
}

# Runs the starts of every model in `models` (a data frame with n_states
# and covariance). Returns one run per candidate, in model order, each with
# its model, candidate number, method, stage ("screening" when it was not
# run to convergence, "full" otherwise), the log-likelihood of the screening
# sample (`screen_loglik`) and, for a full run, its final parameters and
# log-likelihood. With `final_loglik = FALSE` a model's only full run does
# not work out its log-likelihood (the caller's last E-step does).
# `full_run(task, seed, given, progress)`, when given, makes the full runs
# in this session, one after another (data held by workers: `d` is then
# the sample drawn from them).
.multi_start <- function(d, setup, models, start, n_starts, n_candidates,
                         opts, threads, final_loglik = TRUE,
                         full_run = NULL) {
  given <- if (is.list(start)) start
  # Given starting values are used as they are, so with one start there is
  # nothing to screen.
  screen <- opts$max_iter > 0L && n_candidates > 1L &&
    (is.null(given) || n_starts > 1L)
  pools <- lapply(seq_len(nrow(models)), function(m) {
    K <- models$n_states[m]
    # One state has one optimum: no pool to screen.
    n_pool <- if (screen && K > 1L) max(n_candidates, n_starts) else n_starts
    data.frame(model = m, n_states = K, covariance = models$covariance[m],
               start = seq_len(n_pool),
               method = .candidate_methods(start, n_pool),
               screened = screen && K > 1L, stringsAsFactors = FALSE)
  })
  pool <- do.call(rbind, pools)
  # A single run draws from the session's generator as it stands, as the
  # fits of data held by workers do; several runs each from their own stream.
  seeds <- if (nrow(pool) > 1L) .rng_streams(nrow(pool))
  pool$screened <- pool$screened & pool$method != "given"
  tasks <- lapply(seq_len(nrow(pool)), function(i) as.list(pool[i, ]))
  n_full <- nrow(models) * n_starts
  progress <- progressr::progressor(
    steps = sum(pool$screened) + n_full)
  sample <- if (any(pool$screened)) .screen_sample(d)
  screened <- which(pool$screened)
  runs <- vector("list", nrow(pool))
  if (length(screened)) {
    screen_opts <- opts
    screen_opts$max_iter <- min(opts$max_iter, .screen_iterations)
    runs[screened] <- .run_tasks(tasks[screened], .screen_start,
                                 seeds[screened], threads, d = sample,
                                 setup = setup, opts = screen_opts,
                                 given = given, progress = progress)
  }

  # The candidates that go on, per model: the best of the first
  # `n_candidates`, then the best of the others.
  full <- integer(0)
  for (m in seq_len(nrow(models))) {
    mine <- which(pool$model == m)
    if (!any(pool$screened[mine])) {
      full <- c(full, mine)
      next
    }
    score <- vapply(runs[mine], function(r) r$screen_loglik %or% NA_real_,
                    numeric(1))
    score[is.na(score)] <- -Inf
    # Given starting values lead, unscreened.
    score[pool$method[mine] == "given"] <- Inf
    ok <- score > -Inf
    lead <- which(ok[seq_len(n_candidates)])
    if (!length(lead)) lead <- which(ok)
    if (!length(lead)) next  # every candidate failed
    lead <- lead[which.max(score[lead])]
    rest <- setdiff(which(ok), lead)
    rest <- rest[order(-score[rest])]
    # Candidates that reached the same log-likelihood as a better one
    # (k-means often finds the same clustering) come last.
    same <- vapply(seq_along(rest), function(j) {
      before <- score[c(lead, rest[seq_len(j - 1L)])]
      any(abs(before - score[rest[j]]) <= 1e-9 * abs(score[rest[j]]))
    }, logical(1))
    rest <- c(rest[!same], rest[same])
    full <- c(full, mine[c(lead, rest[seq_len(min(length(rest), n_starts - 1L))])])
  }
  for (i in full) {
    tasks[[i]]$par <- runs[[i]]$par
    tasks[[i]]$final_loglik <- final_loglik ||
      sum(full %in% which(pool$model == pool$model[i])) > 1L
  }
  done <- if (is.null(full_run)) {
    .run_tasks(tasks[full], .full_start, seeds[full], threads, d = d,
               setup = setup, opts = opts, given = given, progress = progress)
  } else {
    lapply(full, function(i) full_run(tasks[[i]], seeds[[i]], given, progress))
  }
  for (j in seq_along(full)) {
    i <- full[j]
    done[[j]]$screen_loglik <- runs[[i]]$screen_loglik %or% NA_real_
    done[[j]]$time <- done[[j]]$time + (runs[[i]]$time %or% 0)
    runs[[i]] <- done[[j]]
  }
  # Steps of the full runs that did not happen (no candidate left).
  missing <- n_full - length(full)
  if (missing > 0L) progress(amount = missing)

  for (i in seq_along(runs)) {
    runs[[i]] <- c(pool[i, c("model", "n_states", "covariance", "start",
                             "method")],
                   list(stage = if (i %in% full) "full" else "screening"),
                   runs[[i]])
  }
  # Model by model: the full runs in the order they were chosen, then the
  # other candidates.
  order <- c(full, setdiff(seq_along(runs), full))
  runs[order[order(pool$model[order])]]
}

# The starting values of a task: the given ones for the first candidate,
# otherwise drawn by its method from the rows of `d`.
.task_start <- function(task, d, setup, given) {
  if (task$method == "given") return(given)
  .start_parameters(task$method, d, task$n_states, task$covariance, setup,
                    n_sets = if (task$start == 1L) 1L else .kmeans_sets)
}

# A short EM run from a new candidate on the screening sample `d`.
.screen_start <- function(task, d, setup, opts, given, threads, progress) {
  .timed_run(task, progress, "screening", .with_threads(threads, {
    K <- task$n_states
    par <- .task_start(task, d, setup, given)
    run <- .em(d, par, K, task$covariance, setup, opts,
               .run_prefix(task, "screening"))
    run$screen_loglik <- if (length(run$trace)) {
      run$trace[length(run$trace)]
    } else NA_real_
    run
  }))
}

# A run to convergence on all the data, from the parameters of its
# screening run or, without one, from a new candidate.
.full_start <- function(task, d, setup, opts, given, threads, progress) {
  .timed_run(task, progress, "start", .with_threads(threads, {
    K <- task$n_states
    par <- task$par %or% .task_start(task, d, setup, given)
    run <- .em(d, par, K, task$covariance, setup, opts,
               .run_prefix(task, "start"))
    if (!isFALSE(task$final_loglik)) {
      final <- .estep_checked(d, run$par, length(run$trace) + 1L,
                              .state_names_for(setup$levels, K))
      run$loglik <- sum(final$loglik)
    }
    run
  }))
}

.run_prefix <- function(task, stage) {
  sprintf("%d states, %s, %s %d: ", task$n_states, task$covariance, stage,
          task$start)
}

# Evaluates a run, timing it and turning an error into its message; one
# step of progress when it ends.
.timed_run <- function(task, progress, stage, code) {
  began <- proc.time()[["elapsed"]]
  on.exit(progress(sprintf("%d states, %s covariance, %s %d",
                           task$n_states, task$covariance, stage,
                           task$start)))
  run <- tryCatch(code, error = function(e) {
    list(par = NULL, trace = numeric(0), converged = NA,
         decreases = integer(0), empty = character(0), loglik = NA_real_,
         screen_loglik = NA_real_, error = conditionMessage(e), condition = e)
  })
  run$time <- proc.time()[["elapsed"]] - began
  run
}

# One row per candidate: its number (and random stream), method, the stage
# it reached, the log-likelihood of the screening sample after its short
# run, and, for a full run, the final log-likelihood, convergence and
# iterations (for a candidate left at the screening, those of its short
# run), and the error message of a failed one.
.starts_table <- function(runs, methods = NULL) {
  # Runs without a stage (data held by workers) are all full runs.
  for (i in seq_along(runs)) {
    runs[[i]]$stage <- runs[[i]]$stage %or% "full"
    runs[[i]]$start <- runs[[i]]$start %or% i
    if (!is.null(methods)) runs[[i]]$method <- methods[i]
  }
  field <- function(name, type) {
    vapply(runs, function(r) r[[name]] %or% type, type)
  }
  data.frame(
    start = field("start", NA_integer_),
    method = field("method", NA_character_),
    stage = field("stage", NA_character_),
    screen_loglik = field("screen_loglik", NA_real_),
    loglik = field("loglik", NA_real_),
    converged = vapply(runs, function(r) {
      if (identical(r$stage, "full")) r$converged else NA
    }, logical(1)),
    n_iter = vapply(runs, function(r) length(r$trace), integer(1)),
    error = field("error", NA_character_),
    stringsAsFactors = FALSE
  )
}
