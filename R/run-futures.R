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

# Random-number streams, one per task: drawn from the session's generator
# (so that set.seed() fixes them) and independent of the plan that runs the
# tasks and of how many there are (stream i is the same for any count).
.rng_streams <- function(n) {
  if (n == 0L) return(list())
  seed <- sample.int(.Machine$integer.max, 1L)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", saved, envir = globalenv()))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  streams <- vector("list", n)
  streams[[1L]] <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(n - 1L)) {
    streams[[i + 1L]] <- parallel::nextRNGStream(streams[[i]])
  }
  streams
}

# Evaluates `code` with the generator at `seed`, then puts the session's
# generator back as it was.
.with_seed <- function(seed, code) {
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had) saved <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", saved, envir = globalenv()) else
    rm(".Random.seed", envir = globalenv()))
  assign(".Random.seed", seed, envir = globalenv())
  code
}

# Runs fun(task, ...) for every task, each from its own random stream in
# `seeds` (NULL: in this session, from its generator as it stands): as futures when the plan has several workers, otherwise in this
# session one after another (the same results, without the cost of a
# future per task).
.run_tasks <- function(tasks, fun, seeds, threads, ...) {
  threads <- .threads_per_future(threads)
  if (is.null(seeds)) {
    return(lapply(tasks, fun, threads = threads, ...))
  }
  if (future::nbrOfWorkers() <= 1L) {
    return(lapply(seq_along(tasks), function(i) {
      .with_seed(seeds[[i]], fun(tasks[[i]], threads = threads, ...))
    }))
  }
  # The largest models first, so that workers that finish early find work.
  order <- order(-vapply(tasks, function(task) task$n_states, integer(1)))
  runs <- vector("list", length(tasks))
  runs[order] <- future.apply::future_lapply(
    tasks[order], fun, threads = threads, ...,
    future.seed = seeds[order], future.chunk.size = 1L,
    future.packages = "Tarnwick"
  )
  runs
}

# The full run with the highest log-likelihood (the first of equals, or the
# first full run when none has worked out its log-likelihood); NA when every
# run failed.
.best_run <- function(runs) {
  ok <- vapply(runs, function(r) {
    (is.null(r$stage) || identical(r$stage, "full")) && is.na(r$error)
  }, logical(1))
  if (!any(ok)) return(NA_integer_)
  ll <- vapply(runs, function(r) r$loglik, numeric(1))
  ll[!ok] <- NA
  if (all(is.na(ll))) return(which(ok)[1])
  which.max(ll)
}

.warn_failed <- function(failed, n_total, what) {
  warning(sprintf("%d of %d %ss failed and %s left out; the first: %s",
                  length(failed), n_total, what,
                  if (length(failed) == 1L) "is" else "are",
                  failed[[1]]$error),
          call. = FALSE)
}
