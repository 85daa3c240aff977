# Several EM runs (starts, model sizes, covariance structures) as futures:
# one future per run, each with its own random-number stream, so that a
# seed set in the session gives the same result under any future plan.

.check_threads <- function(threads) {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 1 || threads != floor(threads) || threads > .max_threads) {
    .stop(sprintf("`threads` must be NULL or a single whole number from 1 to %d",
                  .max_threads))
  }
  as.integer(threads)
}

# Evaluates `code` with the compiled code on `n` threads, then puts the
# session's setting back as it was.
.with_threads <- function(n, code) {
  if (is.null(n)) return(code)
  old <- .Call(`_Tarnwick_set_threads`, n)
  on.exit(.Call(`_Tarnwick_set_threads`, old))
  code
}

# Threads per future: what the caller asked for; otherwise one when the plan
# runs futures side by side (so that the workers do not compete for the
# cores), and the session's setting when it runs them one after another.
.threads_per_future <- function(threads) {
  if (!is.null(threads)) return(threads)
  if (future::nbrOfWorkers() > 1) 1L else tarnwick_threads()
}

# Runs every task (a list with n_states, covariance, start, method and,
# for a start worked out beforehand, par) in its own future.
.run_tasks <- function(tasks, d, setup, opts, threads) {
  threads <- .threads_per_future(threads)
  progress <- progressr::progressor(steps = length(tasks))
  # The largest models first, so that workers that finish early find work
  # (the order is fixed, so each task keeps its random stream on any plan).
  order <- order(-vapply(tasks, function(task) task$n_states, integer(1)))
  runs <- vector("list", length(tasks))
  runs[order] <- future.apply::future_lapply(
    tasks[order], .start_task, d = d, setup = setup, opts = opts,
    threads = threads, progress = progress, n_tasks = length(tasks),
    future.seed = TRUE, future.chunk.size = 1L,
    future.packages = "Tarnwick"
  )
  runs
}

# One EM run in a future. It returns the parameters, the trace and the
# log-likelihood, not the posteriors; an error is returned as its message.
.start_task <- function(task, d, setup, opts, threads, progress, n_tasks) {
  began <- proc.time()[["elapsed"]]
  on.exit(progress(sprintf("%d states, %s covariance, start %d",
                           task$n_states, task$covariance, task$start)))
  prefix <- if (n_tasks > 1L) {
    sprintf("%d states, %s, start %d: ", task$n_states, task$covariance,
            task$start)
  } else ""
  run <- tryCatch(.with_threads(threads, {
    K <- task$n_states
    par <- task$par %or%
      .start_parameters(task$method, d, K, task$covariance, setup)
    run <- .em(d, par, K, task$covariance, setup, opts, prefix)
    final <- .estep_checked(d, run$par, length(run$trace) + 1L,
                            .state_names_for(setup$levels, K))
    run$loglik <- sum(final$loglik)
    run
  }), error = function(e) {
    list(par = NULL, trace = numeric(0), converged = NA, decreases = integer(0),
         empty = character(0), loglik = NA_real_,
         error = conditionMessage(e))
  })
  run$time <- proc.time()[["elapsed"]] - began
  run
}

# The run with the highest log-likelihood (the first of equals); NA when
# every run failed.
.best_run <- function(runs) {
  ll <- vapply(runs, function(r) r$loglik, numeric(1))
  if (all(is.na(ll))) return(NA_integer_)
  which.max(ll)
}

.starts_table <- function(runs, methods) {
  data.frame(
    start = seq_along(runs),
    method = methods,
    loglik = vapply(runs, function(r) r$loglik, numeric(1)),
    converged = vapply(runs, function(r) r$converged, logical(1)),
    n_iter = vapply(runs, function(r) length(r$trace), integer(1)),
    error = vapply(runs, function(r) r$error, character(1)),
    stringsAsFactors = FALSE
  )
}

.warn_failed <- function(failed, n_total, what) {
  warning(sprintf("%d of %d %ss failed and %s left out; the first: %s",
                  length(failed), n_total, what,
                  if (length(failed) == 1L) "is" else "are",
                  failed[[1]]$error),
          call. = FALSE)
}
