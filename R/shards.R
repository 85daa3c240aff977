# Data held by the workers of a cluster. Each worker loads its share of the
# parts once and keeps them in memory; the calling session keeps a handle
# (which worker holds which part, and small summaries) and sends parameters
# out, receiving a few statistics per part. EM needs no more than that.

#' Data held by the workers of a cluster
#'
#' Loads data that need not fit into one R session onto the workers of a
#' cluster, where they stay. [hmm_fit()], [hmm_select()], [predict()],
#' [hmm_decode()], [hmm_loglik()] and [mewma_chart()] take the returned
#' handle in place of the data and do their work on the workers; only
#' parameters and small statistics travel.
#'
#' @param cl A cluster from [parallel::makeCluster()] or
#'   [parallelly::makeClusterPSOCK()] (local processes, other machines over
#'   SSH, the nodes of a Slurm or PBS allocation), or `makeCluster(type =
#'   "MPI")`. Every worker needs Tarnwick installed. The workers must stay
#'   up for as long as the handle is used.
#' @param parts The parts of the data: file names, ids, anything that `load`
#'   understands; one element of the vector or list per part, each part
#'   once.
#' @param load A function of one part, called on a worker, that returns
#'   the data of that part in a form [hmm_fit()] takes: a numeric matrix or
#'   data frame, a list of such (several sequences), or `list(x = , labels
#'   = , lengths = )` with `labels` and `lengths` optional. For fits with
#'   covariates, the covariates are named columns beside the responses
#'   (factors and strings among them), as `hmm_fit(x)` takes them with
#'   `data = NULL`. It runs on the
#'   workers, so it must find everything it uses there (attach packages
#'   inside it, or send objects with [parallel::clusterExport()]).
#' @param threads Threads of the compiled code on each worker: `NULL` for
#'   each worker's own [tarnwick_threads()]. Several workers on one machine
#'   want one each.
#' @param sample_rows Rows drawn from all parts for starting values (see
#'   Details).
#'
#' @details Every part holds whole sequences: a sequence does not continue
#'   from one part into the next, so a fit on the handle is the fit, in
#'   memory, of the list of all parts' sequences. Each part goes to the
#'   worker holding the fewest rows (a part still loading counts as the mean
#'   part so far) once that worker has finished loading its previous part,
#'   on every type of cluster, and answers are read as they arrive, so the
#'   rows end up spread evenly whatever the parts' sizes; `print()` shows
#'   the rows per worker. A `load()` that fails ends the call with an error
#'   naming the part and the worker.
#'
#'   In a fit, every iteration sends the parameters to every worker in one
#'   message; each worker runs the compiled expectation step over each of
#'   its parts and answers with the sums of its parts' statistics (the
#'   sums, and each state's weight, weighted mean and scatter) held
#'   exactly, without rounding; the calling session adds the workers' exact
#'   sums and rounds once. The fit is therefore the same, to the last bit,
#'   whatever the number of workers and whichever worker holds which part,
#'   and the calling session's work per iteration does not grow with the
#'   number of parts; it agrees with the fit in memory up to the rounding
#'   of the sums. Starting values come
#'   from `sample_rows` rows drawn at random from all parts (all rows, in
#'   part order, when there are no more than that; then the starts are those
#'   of the fit in memory), through the same code as in memory. The
#'   `n_candidates` candidate starts of [hmm_fit()] and [hmm_select()] are
#'   screened on that sample as on data in memory (10 EM iterations on at
#'   most 2000 of its rows), in this session; only the best `n_starts` run
#'   on the workers, one after another.
#'
#'   A worker that stops or fails ends the call at once with an error that
#'   names it and the part it was working on; a stopped worker's parts are
#'   lost, so the handle refuses further use. `close()` then still frees
#'   the parts on the other workers, and `parallel::stopCluster(cl[-i])`
#'   stops the cluster without the dead worker `i` (stopping the whole
#'   cluster fails at the dead worker before the later ones are told to
#'   stop); then start a new cluster and load again. `hmm_fit(checkpoint = )` keeps the parameters of the latest
#'   iteration in a file, from which `hmm_fit(start = )` carries on.
#'
#'   `close()` frees the data on the workers (stopping the cluster does
#'   too); closing again does nothing.
#' @return An object of class `tarnwick_shards`: the cluster, the worker of
#'   each part, the rows, sequences and observed rows of each part, the
#'   column names and per-column summaries (`columns`: count of observed
#'   values, mean and sum of squared deviations of each column).
#' @seealso [hmm_gather()] for results held on the workers.
#' @examples
#' \donttest{
#' cl <- parallel::makeCluster(2L)
#' files <- vapply(1:4, function(i) {
#'   f <- tempfile(fileext = ".rds")
#'   saveRDS(matrix(rnorm(2000, mean = rep(c(0, 3), each = 500)), 1000), f)
#'   f
#' }, "")
#' shards <- hmm_shards(cl, files, readRDS)
#' shards
#' fit <- hmm_fit(shards, 2)
#' held <- predict(fit, shards)
#' table(hmm_gather(held))
#' close(shards)
#' parallel::stopCluster(cl)
#' }
#' @export
hmm_shards <- function(cl, parts, load, threads = NULL, sample_rows = 1e5) {
  if (!inherits(cl, "cluster") || !length(cl)) {
    .stop("`cl` must be a cluster from parallel::makeCluster() or parallelly::makeClusterPSOCK()")
  }
  if (!length(parts) || !is.vector(parts)) {
    .stop("`parts` must be a vector or list with one element per part")
  }
  if (!is.function(load)) .stop("`load` must be a function of one part")
  twice <- which(duplicated(parts))
  if (length(twice)) {
    j <- twice[1]
    i <- which(vapply(parts[seq_len(j - 1L)], identical, NA, parts[[j]]))[1]
    .stop(sprintf("`parts` names the same part at positions %d and %d%s; give each part once",
                  i, j, sub("^[0-9]+", "", .part_names(parts[j]))))
  }
  threads <- .check_threads(threads)
  sample_rows <- .check_count(sample_rows, "sample_rows", min = 1)
  shards <- structure(list(
    id = .new_id("shards"),
    cl = cl, names = .part_names(parts), node = NULL,
    sample_rows = sample_rows, state = new.env(parent = emptyenv())
  ), class = "tarnwick_shards")
  shards$state$dead <- integer(0)
  loaded <- tryCatch(.run_jobs(shards, as.list(seq_along(parts)), function(j) {
    list("load", shards$id, list(what = parts[[j]], load = load,
                                 threads = threads))
  }, where = NULL, window = 1L, size = function(v) v[[1]]$rows),
  error = function(e) {
    .shard_free(shards)
    stop(e)
  })
  shards$node <- loaded$node
  info <- lapply(loaded$values, `[[`, 1L)
  vars <- lapply(info, function(i) c(i$var_names, i$factor_names))
  odd <- which(!vapply(vars, identical, NA, vars[[1]]))
  levs <- lapply(info, `[[`, "levels")
  with_levels <- which(lengths(levs) > 0)
  first_levels <- if (length(with_levels)) levs[[with_levels[1]]] else
    character(0)
  odd_levels <- with_levels[!vapply(levs[with_levels], identical, NA,
                                    first_levels)]
  problem <- if (length(odd)) {
    sprintf("part %s has columns %s, part %s has %s", shards$names[odd[1]],
            paste(vars[[odd[1]]], collapse = ", "), shards$names[1],
            paste(vars[[1]], collapse = ", "))
  } else if (length(odd_levels)) {
    sprintf("the factor `labels` of parts %s and %s have different levels",
            shards$names[with_levels[1]], shards$names[odd_levels[1]])
  }
  if (!is.null(problem)) {
    .shard_free(shards)
    .stop("every part must have the same columns and label levels: ", problem)
  }
  number <- function(name) vapply(info, function(i) as.double(i[[name]]), 0)
  shards$rows <- number("rows")
  shards$lengths <- lapply(info, `[[`, "lengths")
  shards$nobs <- sum(number("nobs"))  # rows with an observed value
  shards$var_names <- info[[1]]$var_names
  shards$factor_names <- info[[1]]$factor_names
  shards$levels <- first_levels
  shards$largest_label <- number("largest_label")
  shards$columns <- .pool_columns(lapply(info, `[[`, "columns"))
  shards
}

# The variance of each column over the observed values of every part, with
# the refusals of data no Gaussian model fits that a fit in memory makes.
.shard_variances <- function(shards) {
  cols <- shards$columns
  v <- ifelse(cols$n > 1, cols$ss / (cols$n - 1), 0)
  bad <- which(!(v > 0) | !is.finite(v))
  if (length(bad)) {
    .stop_classed(sprintf("column '%s' of the shards has %s; leave it out or rescale it",
                          shards$var_names[bad[1]],
                          if (cols$n[bad[1]] == 0) "no observed value" else
                            if (!is.finite(v[bad[1]])) "values whose squares overflow" else
                              "no variance"),
                  "tarnwick_degenerate_data", column = shards$var_names[bad[1]])
  }
  stats::setNames(v, shards$var_names)
}

# Handle and result ids made in this session.
.tarnwick_state <- new.env(parent = emptyenv())

# A name that no other handle or result of this session, nor of another
# session on the same workers, has; it leaves the random-number stream alone.
.new_id <- function(what) {
  .tarnwick_state$ids <- (.tarnwick_state$ids %or% 0) + 1
  sprintf("%s-%s-%d-%.0f-%d", what, Sys.info()[["nodename"]], Sys.getpid(),
          as.numeric(Sys.time()) * 1e6, .tarnwick_state$ids)
}

# Names of parts in messages: the position and the part itself when it is
# a string or number (the end of a long one, where a file's name is).
.part_names <- function(parts) {
  vapply(seq_along(parts), function(j) {
    v <- parts[[j]]
    if (!(is.character(v) || is.numeric(v)) || length(v) != 1L) {
      return(as.character(j))
    }
    v <- format(v)
    if (nchar(v) > 60L) v <- paste0("...", substring(v, nchar(v) - 56L))
    sprintf("%d (%s)", j, v)
  }, character(1))
}

# Per-column count, mean and sum of squared deviations of all parts, pooled
# in part order (Chan et al.), so that no sum of squares loses digits.
.pool_columns <- function(columns) {
  out <- columns[[1]]
  for (b in columns[-1]) {
    a <- out
    n <- a$n + b$n
    delta <- b$mean - a$mean
    out <- list(n = n, mean = a$mean + delta * b$n / n,
                ss = a$ss + b$ss + delta^2 * a$n * b$n / n)
    # A column with no value on one side takes the other side's figures.
    for (name in c("mean", "ss")) {
      out[[name]][a$n == 0] <- b[[name]][a$n == 0]
      out[[name]][b$n == 0] <- a[[name]][b$n == 0]
    }
  }
  out
}

#' @export
print.tarnwick_shards <- function(x, ...) {
  per_node <- vapply(seq_along(x$cl), function(i) sum(x$rows[x$node == i]), 0)
  cat(sprintf("Data held by %d worker%s: %d part%s, %s rows in %d sequence%s, %d column%s (%s)\n",
              length(x$cl), if (length(x$cl) == 1L) "" else "s",
              length(x$rows), if (length(x$rows) == 1L) "" else "s",
              format(sum(x$rows), big.mark = ","),
              sum(lengths(x$lengths)),
              if (sum(lengths(x$lengths)) == 1L) "" else "s",
              length(x$var_names), if (length(x$var_names) == 1L) "" else "s",
              paste(x$var_names, collapse = ", ")))
  if (length(x$factor_names)) {
    cat(sprintf("Columns that are not numbers (covariates only): %s\n",
                paste(x$factor_names, collapse = ", ")))
  }
  cat("Rows per worker:", format(per_node, big.mark = ","), "\n")
  cat("Parts per worker:", tabulate(x$node, length(x$cl)), "\n")
  if (length(x$state$dead)) {
    cat(sprintf("Worker%s %s stopped: the handle is no longer usable\n",
                if (length(x$state$dead) > 1L) "s" else "",
                paste(x$state$dead, collapse = ", ")))
  }
  invisible(x)
}

#' @rdname hmm_shards
#' @param con A `tarnwick_shards` handle or a held result.
#' @param ... Unused.
#' @export
close.tarnwick_shards <- function(con, ...) {
  # Closing twice does nothing; after a worker stopped, the live workers
  # still free their parts.
  if (isTRUE(con$state$closed)) return(invisible(NULL))
  .shard_free(con)
  con$state$closed <- TRUE
  invisible(NULL)
}

.shard_free <- function(shards) {
  for (i in setdiff(seq_along(shards$cl), shards$state$dead)) {
    try(parallel::clusterCall(shards$cl[i], .shard_worker, "free", shards$id,
                              NA_integer_, list()), silent = TRUE)
  }
}

.shard_usable <- function(shards) {
  if (isTRUE(shards$state$closed)) {
    .stop("these shards were closed: load the data again with hmm_shards()")
  }
  dead <- shards$state$dead
  if (length(dead)) {
    .stop(sprintf("worker %d stopped and its parts are lost: %s",
                  dead[1], .after_stop(dead)))
  }
}

# What to do once workers `dead` stopped: free the others' parts and stop
# the cluster without the dead ones (stopCluster() on the whole cluster
# fails at the first dead worker, before telling the later ones to stop).
# While loading (`loaded` FALSE) there is no handle yet, and the parts
# already loaded are freed at once.
.after_stop <- function(dead, loaded = TRUE) {
  sprintf("%s, stop those workers with parallel::stopCluster(cl[-%s]), then start a new cluster and call hmm_shards() again",
          if (loaded) "close() the shards to free the parts the other workers hold"
          else "the parts the other workers loaded were freed",
          if (length(dead) == 1L) dead else
            sprintf("c(%s)", paste(dead, collapse = ", ")))
}

# ---------------------------------------------------------------------------
# Jobs on the workers

.parallel_fn <- function(name) get(name, envir = asNamespace("parallel"))

# Runs `args_of(job)` for every job (a vector of parts) on the workers and
# returns the values of each job's parts in the order of `parts`. Each
# worker's parts go in at most `per_worker` jobs of about equal rows (one
# job per part when `per_worker` is NULL): on a busy machine every message
# costs milliseconds, while a part may take less.
.on_parts <- function(shards, parts, args_of, per_worker = 8L) {
  node <- shards$node[parts]
  jobs <- list()
  for (i in sort(unique(node))) {
    mine <- parts[node == i]
    if (is.null(per_worker)) {
      jobs <- c(jobs, as.list(mine))
      next
    }
    rows <- shards$rows[mine]
    group <- floor(per_worker * (cumsum(rows) - rows) / sum(rows))
    jobs <- c(jobs, unname(split(mine, group)))
  }
  where <- shards$node[vapply(jobs, `[`, 0L, 1L)]
  values <- vector("list", length(parts))
  values[match(unlist(jobs), parts)] <-
    unlist(.run_jobs(shards, jobs, args_of, where)$values, recursive = FALSE)
  values
}

# Runs the jobs (vectors of parts) on the workers, at most `window` waiting
# on each worker so that none idles between jobs, and returns the values of
# each job's parts and the worker of each job. `where` gives the worker of
# each job, or NULL: then each job goes to the least-loaded worker, counting
# `size(value)` of the jobs it answered and, for those it holds, the mean
# size so far, once that worker has room. A worker's failure ends the call
# once the others have answered the calls they hold, so that the cluster
# stays in step.
.run_jobs <- function(shards, jobs, args_of, where, window = 4L,
                      size = function(value) 1) {
  .shard_usable(shards)
  cl <- shards$cl
  send_call <- .parallel_fn("sendCall")
  recv_result <- .parallel_fn("recvResult")
  n_nodes <- length(cl)
  n <- length(jobs)
  values <- vector("list", n)
  node <- if (is.null(where)) rep(NA_integer_, n) else where
  waiting <- if (is.null(where)) list(seq_len(n)) else
    split(seq_len(n), factor(where, seq_len(n_nodes)))
  # The next job of each queue: taking one off the front of a vector would
  # copy the rest, for every job.
  taken <- integer(length(waiting))
  open <- replicate(n_nodes, integer(0), simplify = FALSE)
  busy <- numeric(n_nodes)
  held <- numeric(n_nodes)
  answered <- 0
  answered_size <- 0
  fault <- NULL
  describe <- function(i) {
    host <- cl[[i]]$host
    sprintf("worker %d%s", i, if (is.character(host)) sprintf(" (%s)", host) else "")
  }
  stopped <- function(i, j, e) {
    shards$state$dead <- union(shards$state$dead, i)
    names <- shards$names[jobs[[j]]]
    n <- length(names)
    # A job covers several parts, and which one was running is not known.
    .worker_error(sprintf("%s stopped while working on part %s (%s); its parts are lost: %s",
                          describe(i),
                          if (n == 1L) names else if (n <= 3L)
                            sprintf("%s or %s", paste(names[-n], collapse = ", "), names[n])
                          else sprintf("%s or one of %d more",
                                       paste(names[1:3], collapse = ", "), n - 3L),
                          conditionMessage(e),
                          .after_stop(shards$state$dead, !is.null(shards$node))))
  }
  post <- function(i, most = window) {
    queue <- if (is.null(where)) 1L else i
    while (is.null(fault) && length(open[[i]]) < window &&
           taken[queue] < length(waiting[[queue]]) && most > 0L) {
      most <- most - 1L
      taken[queue] <<- taken[queue] + 1L
      j <- waiting[[queue]][taken[queue]]
      node[j] <<- i
      sent <- tryCatch(send_call(cl[[i]], .shard_call,
                                 c(args_of(jobs[[j]]), list(jobs[[j]]))),
                       error = function(e) e)
      if (inherits(sent, "error")) fault <<- stopped(i, j, sent)
      else open[[i]] <<- c(open[[i]], j)
    }
  }
  # Each waiting job to the least-loaded worker (of equals, the first with
  # room), while one has room; otherwise the next answer decides.
  place <- function() {
    while (is.null(fault) && taken[1] < length(waiting[[1]])) {
      guess <- if (answered) answered_size / answered else 1
      load <- held + lengths(open) * guess
      least <- which(load == min(load))
      free <- least[lengths(open[least]) < window]
      if (!length(free)) break
      post(free[1], 1L)
    }
  }
  # Answers still on their way when the call ends (a failure elsewhere, an
  # interrupt) are read and dropped.
  on.exit(for (i in setdiff(seq_len(n_nodes), shards$state$dead)) {
    for (j in open[[i]]) {
      if (inherits(tryCatch(recv_result(cl[[i]]), error = function(e) e),
                   "error")) {
        shards$state$dead <- union(shards$state$dead, i)
        break
      }
    }
  })
  began <- proc.time()[["elapsed"]]
  if (is.null(where)) place() else for (i in seq_len(n_nodes)) post(i)
  while (is.null(fault) && any(lengths(open) > 0L)) {
    i <- .ready_node(cl, which(lengths(open) > 0L))
    j <- open[[i]][1]
    res <- tryCatch(recv_result(cl[[i]]), error = function(e) e)
    open[[i]] <- open[[i]][-1]
    if (inherits(res, "error")) {
      fault <- stopped(i, j, res)
    } else if (!is.list(res) || !isTRUE(res$ok)) {
      msg <- if (is.list(res)) res$message else as.character(res)
      part <- if (is.list(res)) res$part else jobs[[j]][1]
      fault <- .worker_error(sprintf("%s failed on part %s: %s", describe(i),
                                     shards$names[part], trimws(msg)))
    } else {
      values[j] <- list(res$values)
      busy[i] <- busy[i] + res$time
      if (is.null(where)) {
        this_size <- size(res$values)
        answered <- answered + 1
        answered_size <- answered_size + this_size
        held[i] <- held[i] + this_size
        place()
      } else post(i)
    }
  }
  if (!is.null(fault)) stop(fault)
  # Time beyond the busiest worker's computing: messages, and waiting for
  # the slowest worker (bench/shards.R reads these).
  wall <- proc.time()[["elapsed"]] - began
  state <- shards$state
  state$rounds <- (state$rounds %or% 0) + 1
  state$wall <- (state$wall %or% 0) + wall
  state$beyond <- (state$beyond %or% 0) + max(0, wall - max(busy))
  list(values = values, node = node)
}

# A worker whose answer can be read: the first ready socket of a socket
# cluster (one that closed counts as ready, and then reading it fails), the
# first MPI worker with a message waiting, or for other clusters the first
# candidate.
.ready_node <- function(cl, candidates) {
  cons <- lapply(cl[candidates], function(node) node$con)
  if (all(vapply(cons, inherits, NA, "sockconn"))) {
    repeat {
      ready <- socketSelect(cons, timeout = 60)
      if (any(ready)) return(candidates[which(ready)[1]])
    }
  }
  if (inherits(cl[[candidates[1]]], "MPInode") && isNamespaceLoaded("Rmpi")) {
    return(.ready_mpi_node(cl, candidates))
  }
  candidates[1]
}

# Polls snow's MPI workers (rank, tag and communicator in each node) for a
# waiting answer, briefly sleeping between rounds.
.ready_mpi_node <- function(cl, candidates) {
  iprobe <- get("mpi.iprobe", envir = asNamespace("Rmpi"))
  wait <- 1e-4
  repeat {
    for (i in candidates) {
      node <- cl[[i]]
      if (isTRUE(iprobe(node$rank, node$RECVTAG, node$comm))) return(i)
    }
    Sys.sleep(wait)
    wait <- min(2 * wait, 0.01)
  }
}

.worker_error <- function(message) {
  structure(class = c("tarnwick_worker_error", "error", "condition"),
            list(message = message, call = NULL))
}

# ---------------------------------------------------------------------------
# On the workers: the parts of every handle, by its id.

.shard_store <- new.env(parent = emptyenv())

# What travels with every call: the name of the function to run, which is
# a tenth of the size of the function itself.
.shard_call <- function(op, id, args, parts) {
  get(".shard_batch", envir = asNamespace("Tarnwick"))(op, id, args, parts)
}

# Runs `op` on each part in turn; the first error becomes the answer, with
# the part, so that the calling session can name it.
.shard_batch <- function(op, id, args, parts) {
  began <- proc.time()[["elapsed"]]
  if (op == "estep") {
    # What the parts' E-steps share, made once: on a worker with thousands
    # of small parts, R's work per part is most of the iteration.
    par <- args$par
    args$call <- list(pi = as.double(par$pi), A = par$A, means = t(par$means),
                      covariances = par$covariances,
                      df = if (!is.null(par$df)) as.double(par$df),
                      exact = .exact(), coef = args$coef)
    if (!is.null(args$threads)) {
      old <- .Call(`_Tarnwick_set_threads`, args$threads)
      on.exit(.Call(`_Tarnwick_set_threads`, old))
    }
  }
  values <- vector("list", length(parts))
  k <- 1L
  failed <- tryCatch({
    for (k in seq_along(parts)) {
      values[k] <- list(.shard_worker(op, id, parts[k], args))
    }
    NULL
  }, error = function(e) e)
  if (!is.null(failed)) {
    return(list(ok = FALSE, part = parts[k],
                message = conditionMessage(failed)))
  }
  # The exact sums of the E-step statistics of all the parts: one message
  # of a size that does not grow with the parts.
  if (op %in% c("estep", "logit")) values <- .exact_stats(.stack_stats(values))
  if (op == "spread") values <- .pool_spread(values, args)
  list(ok = TRUE, values = values, time = proc.time()[["elapsed"]] - began)
}

# The differences' bins (or those in the middle bins, with the count below)
# of a message's parts pooled in its first part's place, the others left
# empty: counts add exactly, so the medians are those found part by part,
# and the calling session holds a few bins per message, not per part.
.pool_spread <- function(values, args) {
  if (length(values) < 2L) return(values)
  pooled <- lapply(seq_along(values[[1]]), function(j) {
    cols <- lapply(values, `[[`, j)
    if (is.null(args$lo)) {
      keys <- unlist(lapply(cols, `[[`, "key"))
      if (!length(keys)) return(list(key = integer(0), count = integer(0)))
      counts <- rowsum(unlist(lapply(cols, `[[`, "count")), keys)
      return(list(key = as.integer(rownames(counts)),
                  count = as.integer(counts[, 1])))
    }
    if (is.null(cols[[1]])) return(NULL)
    list(below = sum(vapply(cols, `[[`, 0, "below")),
         values = unlist(lapply(cols, `[[`, "values")))
  })
  empty <- lapply(pooled, function(col) {
    if (is.null(args$lo)) list(key = integer(0), count = integer(0))
    else if (!is.null(col)) list(below = 0, values = numeric(0))
  })
  c(list(pooled), rep(list(empty), length(values) - 1L))
}

.shard_worker <- function(op, id, part, args) {
  switch(op,
         load = .shard_load(id, part, args),
         estep = .shard_part_estep(id, part, args),
         rows = .shard_part_rows(id, part, args),
         levels = .shard_part_levels(id, part, args),
         design = .shard_part_design(id, part, args),
         logit = .shard_part_logit(id, part, args),
         spread = .shard_part_spread(id, part, args),
         result = .shard_part_result(id, part, args),
         fetch = .shard_entry(id)$results[[args$result]][[as.character(part)]],
         drop = rm(list = intersect(args$result, ls(.shard_entry(id)$results)),
                   envir = .shard_entry(id)$results),
         free = {
           entry <- .shard_store[[id]]
           if (!is.null(entry$work)) .free_workspace(entry$work)
           if (exists(id, envir = .shard_store, inherits = FALSE)) {
             rm(list = id, envir = .shard_store)
           }
           NULL
         })
}

.shard_entry <- function(id) {
  entry <- .shard_store[[id]]
  if (is.null(entry)) {
    entry <- new.env(parent = emptyenv())
    # Found by name in a hash table: a list's names are searched in turn.
    entry$parts <- new.env(hash = TRUE, parent = emptyenv())
    entry$what <- list()
    entry$frames <- list()
    entry$results <- new.env(parent = emptyenv())
    entry$work <- NULL
    entry$work_size <- 0
    assign(id, entry, envir = .shard_store)
  }
  entry
}

.shard_part <- function(id, part) {
  d <- .shard_store[[id]]$parts[[as.character(part)]]
  if (is.null(d)) .stop("this worker does not hold the part (was it restarted?)")
  d
}

# Loads one part, keeps it in the form the compiled code takes, and returns
# what the calling session keeps of it.
.shard_load <- function(id, part, args) {
  value <- args$load(args$what)
  named <- is.list(value) && !is.data.frame(value) && !is.null(names(value)) &&
    "x" %in% names(value)
  if (named) {
    extra <- setdiff(names(value), c("x", "labels", "lengths"))
    if (length(extra)) {
      .stop(sprintf("`load` returned a list with `x` and '%s'; it may hold only `x`, `labels` and `lengths`",
                    extra[1]))
    }
  } else value <- list(x = value)
  levels <- .label_levels(value$labels)
  # Columns that are not numbers (factors, strings) can only be covariates:
  # kept aside, beside the numeric columns.
  split <- .shard_split_frame(value$x)
  d <- .hmm_data(split$x, value$labels, value$lengths, K = Inf)
  rm(value)
  entry <- .shard_entry(id)
  entry$parts[[as.character(part)]] <- d
  entry$frames[[as.character(part)]] <- split$frame
  entry$what[[as.character(part)]] <- args$what
  # The worker's thread count, set once: working it out afresh asks the
  # system for the cores, which on a busy machine costs milliseconds per
  # part and iteration.
  tarnwick_threads(args$threads %or% tarnwick_threads())
  X <- d$X
  columns <- lapply(seq_len(ncol(X)), function(k) {
    v <- X[, k]
    v <- v[!is.na(v)]
    m <- if (length(v)) mean(v) else NaN
    c(n = length(v), mean = m, ss = if (length(v)) sum((v - m)^2) else 0)
  })
  columns <- do.call(rbind, columns)
  list(rows = nrow(X), lengths = d$lengths, nobs = sum(d$observed),
       var_names = d$var_names, levels = levels,
       factor_names = names(split$frame),
       largest_label = if (length(d$labels) && !all(is.na(d$labels)))
         max(d$labels, na.rm = TRUE) else 0,
       columns = list(n = columns[, "n"], mean = columns[, "mean"],
                      ss = columns[, "ss"]))
}

# The E-step of one part; the working storage is kept for the next
# iteration and grown when a larger part or model needs more.
.shard_part_estep <- function(id, part, args) {
  d <- .shard_part(id, part)
  entry <- .shard_store[[id]]
  par <- args$par
  distances <- !is.null(par$df)
  need <- (2 + distances) * length(par$pi) * nrow(d$X)
  if (entry$work_size < need) {
    if (!is.null(entry$work)) .free_workspace(entry$work)
    entry$work <- NULL
    entry$work <- .workspace(d, length(par$pi), distances = distances)
    entry$work_size <- need
  }
  # .estep() with the arguments .shard_batch() made once for all parts.
  a <- args$call
  if (is.null(args$key)) {
    es <- .Call(`_Tarnwick_hmm_estep`, d$X, as.double(d$lengths), d$labels,
                a$pi, a$A, a$means, a$covariances, a$df, FALSE, a$exact,
                entry$work, NULL)
  } else {
    d <- .shard_part_view(entry, part, args$key)
    es <- .Call(`_Tarnwick_hmm_estep`, d$X, as.double(d$lengths), d$labels,
                a$pi, a$A, a$means, a$covariances, a$df,
                isTRUE(args$posteriors), a$exact, entry$work,
                .covariate_inputs(d, a$coef))
    es <- .shard_keep_posteriors(entry, part, d, es)
    # The sums of the first Newton steps, at the coefficients of this
    # E-step: one round trip less per iteration.
    if (length(args$logit)) {
      es$logit_sums <- .shard_logit_values(
        d, entry$posteriors[[as.character(part)]], args$logit)
    }
  }
  es$loglik <- sum(es$loglik)
  es$posteriors <- NULL
  es
}

# Given rows of one part (all when `rows` is NULL), for starting values.
.shard_part_rows <- function(id, part, args) {
  d <- .shard_part(id, part)
  rows <- args$rows %or% seq_len(nrow(d$X))
  frame <- .shard_store[[id]]$frames[[as.character(part)]]
  list(X = d$X[rows, , drop = FALSE],
       labels = if (length(d$labels)) d$labels[rows] else
         rep(NA_real_, length(rows)),
       frame = if (!is.null(frame)) frame[rows, , drop = FALSE])
}

# A result of a fitted model on one part: kept on the worker under its id,
# or handed to `save`; the log-likelihood is returned.
.shard_part_result <- function(id, part, args) {
  model <- args$model
  d <- if (is.null(args$responses)) .shard_part(id, part) else
    .shard_covariate_view(id, part, model$covariates, args$responses)
  value <- switch(
    args$what,
    loglik = sum(.estep(d, .params(model))$loglik),
    posterior = ,
    state = {
      post <- .estep(d, .params(model), posteriors = TRUE)$posteriors
      dimnames(post) <- list(NULL, .state_names(model))
      if (args$what == "state") .most_probable(post, .state_names(model)) else post
    },
    viterbi = .decoded(.viterbi(d, .params(model)), .state_names(model)),
    residuals = `colnames<-`(.pseudo_residuals(d, .params(model)),
                             colnames(model$means)),
    chart = {
      ends <- cumsum(d$lengths)
      charts <- lapply(seq_along(ends), function(s) {
        rows <- (ends[s] - d$lengths[s] + 1L):ends[s]
        mewma_chart(d$X[rows, , drop = FALSE], model, args$lambda,
                    args$limit)
      })
      if (length(charts) == 1L) charts[[1]] else charts
    })
  if (args$what == "loglik") return(value)
  if (!is.null(args$save)) {
    args$save(.shard_store[[id]]$what[[as.character(part)]], value)
    return(NULL)
  }
  results <- .shard_store[[id]]$results
  kept <- results[[args$result]] %or% list()
  kept[[as.character(part)]] <- value
  assign(args$result, kept, envir = results)
  NULL
}

# ---------------------------------------------------------------------------
# Fitting

# Statistics of the parts combined so that the result does not depend on
# which worker holds which part, nor on how many workers there are: each
# worker sums its parts' statistics exactly (the sums, and each state's
# weight, weighted mean and scatter, as compiled code holds them without
# rounding) and sends those sums in one message; the calling session adds
# the workers' sums, still exactly, and rounds once. Its work per
# iteration does not grow with the parts.
.moment_stats <- c("weight_observed", "mean", "scatter")

# The statistics of parts (lists as .estep() returns them, without
# posteriors) as a matrix with a column per part, the sums first and the
# moments last, with the names and shapes to unpack the combined result.
.stack_stats <- function(stats) {
  first <- stats[[1]]
  fields <- names(first)[!vapply(first, is.null, NA)]
  fields <- c(setdiff(fields, .moment_stats), intersect(.moment_stats, fields))
  values <- vapply(stats, function(s) unlist(s[fields], use.names = FALSE),
                   numeric(sum(lengths(first[fields]))))
  shapes <- lapply(first[fields], function(v) dim(v) %or% length(v))
  list(values = values, fields = fields, shapes = shapes,
       integer = vapply(first[fields], function(v) is.integer(v) || is.logical(v), NA),
       layout = as.integer(c(
         sum(vapply(shapes[setdiff(fields, .moment_stats)], prod, 0)),
         shapes$weight_observed[1] %or% 0, shapes$mean[1] %or% 0)))
}

# Stacked statistics with the matrix replaced by its exact sums.
.exact_stats <- function(stacked) {
  l <- stacked$layout
  stacked$values <- .Call(`_Tarnwick_part_stats_exact`, stacked$values,
                          l[1], l[2], l[3])
  stacked
}

# The statistics of all parts, from the exact sums of each worker's parts,
# as one list like .estep()'s.
.combine_stats <- function(exact) {
  first <- exact[[1]]
  l <- first$layout
  total <- .Call(`_Tarnwick_part_stats_finish`, lapply(exact, `[[`, "values"),
                 l[1], l[2], l[3])
  shapes <- first$shapes
  ends <- cumsum(vapply(shapes, prod, 0))
  out <- lapply(seq_along(shapes), function(i) {
    v <- total[(ends[i] - prod(shapes[[i]]) + 1):ends[i]]
    if (first$integer[i]) v <- as.integer(v)
    if (length(shapes[[i]]) > 1L) dim(v) <- shapes[[i]]
    v
  })
  stats::setNames(out, first$fields)
}

# Statistics of parts in memory (lists as .estep() returns them) combined
# as those of the parts on the workers are.
.add_stats <- function(stats) {
  stats <- lapply(stats, function(s) s[names(s) != "posteriors"])
  .combine_stats(list(.exact_stats(.stack_stats(stats))))
}

# (weight, mean, scatter) of two parts, state by state (means p x K,
# scatters p x p x K); a state without weight on one side takes the other's.
.merge_moments <- function(a, b) {
  .add_stats(list(a[.moment_stats], b[.moment_stats]))
}

# One E-step over all parts under `par`, in the form .estep() returns
# (the log-likelihood summed, no posteriors). Each worker gets one message
# with all its parts and answers with their exact sums.
.shard_estep <- function(shards, par, threads = NULL, cov = NULL) {
  coef <- lapply(par[c("transition_coef", "mean_coef", "initial_coef")], unname)
  par <- list(pi = as.double(par$pi), A = unname(par$A),
              means = unname(par$means), covariances = unname(par$covariances),
              df = if (!is.null(par$df)) unname(par$df))
  args <- list(par = par, threads = threads)
  if (!is.null(cov)) {
    # The designs built for this fit, and the posteriors kept on the workers
    # for the logit updates.
    args$key <- cov$key
    args$coef <- coef
    args$posteriors <- cov$posteriors
    args$logit <- lapply(.shard_logit_items(coef), `[`, c("from", "base", "beta"))
  }
  jobs <- split(seq_along(shards$rows), shards$node)
  got <- .run_jobs(shards, unname(jobs), function(job) {
    list("estep", shards$id, args)
  }, where = as.integer(names(jobs)))
  .combine_stats(got$values)
}

# What a fit needs to know of the handle: the stand-in for the data that
# .em() and .finish_fit() read (column names, sequence lengths), the
# labels' state names, the columns' variances and the variances' floors
# (as .fit_setup() has them), and a sample for the starts.
.shard_setup <- function(shards, labels, lengths, K, threads = NULL,
                         min_covar = 1e-6, covariates = NULL) {
  .shard_usable(shards)
  .shard_no_labels(labels, lengths)
  if (length(shards$levels) > K) {
    .stop(sprintf("`n_states` is %d, fewer than the %d levels of `labels`",
                  K, length(shards$levels)))
  }
  over <- which(shards$largest_label > K)
  if (length(over)) {
    .stop(sprintf("`labels` of part %s names state %d, but the model has %d state%s",
                  shards$names[over[1]], as.integer(shards$largest_label[over[1]]),
                  K, if (K == 1) "" else "s"))
  }
  full <- shards
  cov <- NULL
  if (!is.null(covariates)) {
    # The responses and designs of the covariates' formulas, on the workers.
    cov <- .shard_covariates(shards, covariates)
    shards <- cov$view
  } else if (length(shards$factor_names)) {
    .stop(sprintf("column '%s' of the shards is not numeric: name it in a formula of covariates (`transition`, `means`, `initial`), or leave it out in `load`",
                  shards$factor_names[1]))
  }
  scale <- .shard_variances(shards)
  sample <- .shard_sample(full)
  if (!is.null(cov)) sample <- .shard_cov_sample(sample, cov)
  # Distinct rows counted on the first thousand when they hold enough:
  # unique() of all the sample's rows costs the calling session 15 MB.
  complete <- sample$X[sample$observed, , drop = FALSE]
  distinct <- nrow(unique(complete[seq_len(min(nrow(complete), 1000L)), ,
                                   drop = FALSE]))
  if (distinct < K) distinct <- nrow(unique(complete))
  rm(complete)
  if (distinct < K) {
    .stop(sprintf("the %d row%s drawn from the shards for starting values hold%s %d distinct complete row%s, too few to start %d states; load with a larger `sample_rows` in hmm_shards() (now %d)",
                  nrow(sample$X), if (nrow(sample$X) == 1L) "" else "s",
                  if (nrow(sample$X) == 1L) "s" else "", distinct,
                  if (distinct == 1L) "" else "s", K, shards$sample_rows))
  }
  floors <- if (is.null(cov)) .shard_within_variances(shards, scale) else {
    fallback <- rep(1, length(full$var_names))
    fallback[cov$responses] <- scale
    .shard_within_variances(full, fallback)[cov$responses]
  }
  list(d = list(var_names = shards$var_names,
                lengths = unlist(shards$lengths)),
       levels = shards$levels, shards = full, scale = scale,
       floors = min_covar * floors,
       threads = threads,
       nobs = shards$nobs, cov = cov, covariates = cov$recipes,
       largest_label = max(shards$largest_label),
       sample = sample)
}

# Arguments that reach hmm_fit() beyond its own: an error naming the first,
# and for `sample_rows` where it belongs (the sample is drawn when the
# shards are made, and every fit on them starts from it).
.no_other_arguments <- function(...) {
  if (!...length()) return(invisible())
  named <- ...names() %or% rep("", ...length())
  named[is.na(named)] <- ""
  if ("sample_rows" %in% named) {
    .stop("`sample_rows` is set when the data are loaded, not by hmm_fit(): hmm_shards(cl, parts, load, sample_rows = ) draws the rows that every fit on the shards starts from")
  }
  if (!all(nzchar(named))) {
    .stop(sprintf("hmm_fit() was given %d argument%s beyond its own; name each argument after `n_states`",
                  ...length(), if (...length() == 1L) "" else "s"))
  }
  .stop(sprintf("`%s` is not an argument of hmm_fit()", named[1]))
}

.shard_no_labels <- function(labels, lengths) {
  if (!is.null(labels) || !is.null(lengths)) {
    .stop("with data held by hmm_shards(), labels and lengths come from `load`; leave `labels` and `lengths` NULL")
  }
}

# Rows drawn at random from all parts, in part order (all rows when there
# are no more than the handle's sample size), as the start code takes them.
.shard_sample <- function(shards) {
  rows <- shards$rows
  total <- sum(rows)
  picks <- if (total > shards$sample_rows) {
    sort(sample.int(total, shards$sample_rows, useHash = TRUE))
  }
  offsets <- c(0, cumsum(rows))
  if (is.null(picks)) {
    parts <- seq_along(rows)
    local_rows <- list()
  } else {
    part_of <- findInterval(picks - 1, offsets)
    local_rows <- split(as.integer(picks - offsets[part_of]), part_of)
    parts <- as.integer(names(local_rows))
  }
  got <- .on_parts(shards, parts, function(j) {
    list("rows", shards$id, list(rows = local_rows[[as.character(j)]]))
  }, per_worker = NULL)
  X <- do.call(rbind, lapply(got, `[[`, "X"))
  labels <- unlist(lapply(got, `[[`, "labels"))
  if (all(is.na(labels))) labels <- numeric(0)
  frame <- do.call(rbind, lapply(got, `[[`, "frame"))
  # All rows keep their sequences: the data in memory, screened as there.
  list(X = X, observed = .observed_rows(X), labels = labels,
       lengths = if (is.null(picks)) as.integer(unlist(shards$lengths)) else nrow(X),
       var_names = shards$var_names, frame = frame, all_rows = is.null(picks))
}

.shard_fit <- function(shards, K, labels, lengths, start, covariance, opts,
                       n_starts, n_candidates, threads, checkpoint, call,
                       family = NULL, fixed = NULL, covariates = NULL) {
  if (!is.null(checkpoint)) {
    if (!is.character(checkpoint) || length(checkpoint) != 1L ||
        is.na(checkpoint) || !nzchar(checkpoint)) {
      .stop("`checkpoint` must be NULL or a file name")
    }
    if (n_starts > 1L) .stop("`checkpoint` needs `n_starts = 1`")
    folder <- dirname(checkpoint)
    if (!dir.exists(folder)) {
      .stop(sprintf("`checkpoint`: the folder '%s' does not exist; create it or name a file in another",
                    folder))
    }
  }
  resume <- .read_checkpoint(start, K, covariance, shards)
  if (!is.null(resume)) {
    if (n_starts > 1L) .stop("resuming from a checkpoint needs `n_starts = 1`")
    start <- resume$par
  }
  if (!is.null(covariates) && !is.null(fixed)) {
    .stop("`fixed` does not work with covariates on data held by hmm_shards() yet; leave one of them out")
  }
  if (!is.null(covariates) && !is.null(checkpoint)) {
    .stop("`checkpoint` does not work with covariates yet; leave one of them out")
  }
  setup <- .shard_setup(shards, labels, lengths, K, threads, opts$min_covar,
                        covariates)
  setup$family <- family
  setup$fixed <- fixed
  # Candidates are screened on the sample drawn from the parts, as in
  # memory; the full runs go to the workers.
  runs <- .multi_start(setup$sample, setup,
                       data.frame(n_states = K, covariance = covariance),
                       start, n_starts, n_candidates, opts, threads = NULL,
                       full_run = .shard_runner(setup, opts, checkpoint,
                                                resume))
  best <- .best_run(runs)
  failed <- vapply(runs, function(r) !is.na(r$error), logical(1))
  if (is.na(best)) {
    if (length(runs) == 1L) stop(runs[[1]]$condition)
    .stop(sprintf("hmm_fit(): all %d starts failed; the first: %s",
                  length(runs), runs[[which(failed)[1]]]$error))
  }
  if (any(failed)) .warn_failed(runs[failed], length(runs), "start")
  .shard_finish(setup$d, runs[[best]], K, covariance, setup, opts, call,
                starts = .starts_table(runs))
}

# The full runs of .multi_start() on the workers, one after another (an
# iteration is a round trip to every worker). An error ends only its run,
# except a worker's, which ends everything.
.shard_runner <- function(setup, opts, checkpoint = NULL, resume = NULL) {
  function(task, seed, given, progress) {
    began <- proc.time()[["elapsed"]]
    on.exit(progress(sprintf("%d states, %s covariance, start %d",
                             task$n_states, task$covariance, task$start)))
    fit_one <- function() {
      par <- task$par %or% .task_start(task, setup$sample, setup, given)
      .shard_em(setup, par, task$n_states, task$covariance, opts,
                .run_prefix(task, "start"), checkpoint, resume)
    }
    run <- tryCatch(if (is.null(seed)) fit_one() else .with_seed(seed, fit_one()),
                    error = function(e) {
                      if (inherits(e, "tarnwick_worker_error")) stop(e)
                      list(par = NULL, trace = numeric(0), converged = NA,
                           decreases = integer(0), empty = character(0),
                           loglik = NA_real_, error = conditionMessage(e),
                           condition = e)
                    })
    run$time <- proc.time()[["elapsed"]] - began
    run
  }
}

# One EM run on the workers, with the log-likelihood of its result; with a
# checkpoint file, the parameters entering every iteration are kept there.
.shard_em <- function(setup, par, K, covariance, opts, prefix = "",
                      checkpoint = NULL, resume = NULL) {
  state_names <- .state_names_for(setup$levels, K)
  before <- resume$trace %or% numeric(0)
  trace <- before
  stats <- function(d, par, posteriors, work) {
    .shard_estep(setup$shards, par, setup$threads, setup$cov)
  }
  mstep <- NULL
  if (!is.null(setup$cov)) {
    # Coefficients from the sample's designs when the start has none.
    par <- .covariate_start(par, setup$sample, K)
    mstep <- function(es, par) .shard_cov_mstep(setup, es, par, covariance)
  }
  estep <- function(par, iter) {
    at <- length(before) + iter
    if (!is.null(checkpoint)) {
      .write_checkpoint(checkpoint, list(
        par = .params(par), iteration = at, trace = trace[seq_len(at - 1L)],
        n_states = K, covariance = covariance,
        var_names = setup$d$var_names))
    }
    es <- .estep_checked(setup$d, par, at, state_names, estep = stats)
    trace[at] <<- sum(es$loglik)
    es
  }
  left <- opts
  left$max_iter <- max(0L, opts$max_iter - length(before))
  run <- .em(setup$d, par, K, covariance, setup, left, prefix, estep = estep,
             mstep = mstep)
  if (length(before)) {
    run$trace <- c(before, run$trace)
    ll <- run$trace
    run$decreases <- which(c(FALSE, diff(ll) < -1e-7 * pmax(1, abs(ll[-1]))))
  }
  final <- .estep_checked(setup$d, run$par, length(run$trace) + 1L,
                          state_names, estep = stats)
  run$loglik <- sum(final$loglik)
  run
}

# The fitted object of a run: that of a fit in memory without the data and
# posteriors, which stay on the workers, and with the handle.
.shard_finish <- function(d, run, K, covariance, setup, opts, call, starts) {
  final <- list(loglik = run$loglik, posteriors = matrix(0, 0L, K))
  if (!is.null(setup$cov)) {
    run$par <- .name_covariates(run$par, .state_names_for(setup$levels, K),
                                d$var_names, setup$cov$columns)
  }
  fit <- .finish_fit(d, run, K, covariance, setup, opts, call, starts,
                     final = final)
  fit$posterior <- NULL
  fit$nobs <- setup$nobs
  fit$data <- list(x = NULL, labels = NULL, lengths = d$lengths,
                   var_names = d$var_names)
  fit$shards <- setup$shards
  fit
}

.write_checkpoint <- function(file, state) {
  partial <- paste0(file, ".partial")
  saveRDS(state, partial)
  if (!file.rename(partial, file)) {
    .stop(sprintf("cannot write the checkpoint '%s'", file))
  }
}

# The parameters and trace kept by `checkpoint`, when `start` names such a
# file; NULL otherwise.
.read_checkpoint <- function(start, K, covariance, shards) {
  if (!is.character(start) || length(start) != 1L || is.na(start) ||
      start %in% c("kmeans", "labels", "random", "posterior")) return(NULL)
  if (!file.exists(start)) {
    .stop(sprintf("`start` must be \"kmeans\", \"labels\", \"random\", a list or a checkpoint file; '%s' does not exist",
                  start))
  }
  saved <- tryCatch(readRDS(start), error = function(e) NULL)
  if (!is.list(saved) || !all(c("par", "trace", "n_states", "covariance") %in%
                              names(saved))) {
    .stop(sprintf("'%s' is not a checkpoint of hmm_fit()", start))
  }
  if (saved$n_states != K || saved$covariance != covariance ||
      !identical(saved$var_names, shards$var_names)) {
    .stop(sprintf("the checkpoint '%s' holds a fit of %d states, %s covariance, columns %s; not of %d states, %s covariance, columns %s",
                  start, saved$n_states, saved$covariance,
                  paste(saved$var_names, collapse = ", "), K, covariance,
                  paste(shards$var_names, collapse = ", ")))
  }
  saved
}

# ---------------------------------------------------------------------------
# Results on the workers

# Runs `what` of a fitted model on every part: the log-likelihood comes
# back; other results stay on the workers (a held result) or go to `save`.
.shard_results <- function(shards, model, what, save = NULL, ...) {
  if (!is.null(save) && !is.function(save)) {
    .stop("`save` must be NULL or a function(part, value)")
  }
  .shard_usable(shards)
  huge <- which(!is.finite(shards$columns$ss))
  if (length(huge)) {
    .stop_classed(sprintf("column '%s' of the shards holds values whose squares overflow; rescale it in `load`",
                          shards$var_names[huge[1]]),
                  "tarnwick_degenerate_data", column = shards$var_names[huge[1]])
  }
  responses <- NULL
  if (inherits(model, "tarnwick_hmm") && !is.null(model$covariates)) {
    if (what == "chart") {
      .stop("MEWMA charts of a model with covariates do not work on data held by hmm_shards() yet")
    }
    # The designs are built on the workers by the fitted terms; the other
    # columns are the responses.
    vars <- .covariate_vars(lapply(model$covariates, `[[`, "terms"))
    absent <- setdiff(vars, c(shards$var_names, shards$factor_names))
    if (length(absent)) {
      .stop(sprintf("the shards have no column %s, a covariate of the model",
                    .quoted(absent)))
    }
    responses <- which(!shards$var_names %in% vars)
  }
  if (inherits(model, "tarnwick_hmm") && what != "chart") {
    seen <- shards$var_names[responses %or% seq_along(shards$var_names)]
    if (!identical(colnames(model$means), seen)) {
      .stop(sprintf("the columns of the shards (%s) are not those of the fitted data (%s)",
                    paste(seen, collapse = ", "),
                    paste(colnames(model$means), collapse = ", ")))
    }
    over <- which(shards$largest_label > model$n_states)
    if (length(over)) {
      .stop(sprintf("`labels` of part %s names state %d, but the model has %d state%s",
                    shards$names[over[1]],
                    as.integer(shards$largest_label[over[1]]), model$n_states,
                    if (model$n_states == 1) "" else "s"))
    }
  }
  # What the workers need of a fit: its parameters, not its data.
  if (inherits(model, "tarnwick_hmm")) {
    model[c("data", "posterior", "shards", "call", "starts")] <- NULL
  }
  result <- .new_id("result")
  args <- list(model = model, what = what, result = result, save = save,
               responses = responses, ...)
  values <- .on_parts(shards, seq_along(shards$rows), function(job) {
    list("result", shards$id, args)
  })
  if (what == "loglik") return(sum(unlist(values)))
  if (!is.null(save)) return(invisible(NULL))
  structure(list(shards = shards, result = result, what = what,
                 levels = if (inherits(model, "tarnwick_hmm")) names(model$pi)),
            class = "tarnwick_held")
}

#' Results held on the workers
#'
#' [predict()], [hmm_decode()], [residuals()][residuals.tarnwick_hmm] and
#' [mewma_chart()] on data held by
#' [hmm_shards()] leave their results on the workers, one per part.
#' `hmm_gather()` brings them back: one part, some, or all.
#'
#' @param x A held result.
#' @param parts Positions of the parts to bring back; `NULL` for all.
#' @return For one part, its result as the function gives it in memory (a
#'   chart per sequence when the part holds several). For several parts,
#'   their results joined in part order: one factor of states (with the
#'   `log_prob` of every sequence for a decoded path), one matrix of
#'   posteriors or residuals, or a list of charts, one per part.
#' @export
hmm_gather <- function(x, parts = NULL) {
  if (!inherits(x, "tarnwick_held")) {
    .stop("`x` must be a result held on the workers (from predict(), hmm_decode() or mewma_chart() on shards)")
  }
  n <- length(x$shards$rows)
  parts <- parts %or% seq_len(n)
  if (!is.numeric(parts) || !length(parts) || anyNA(parts) ||
      any(parts < 1 | parts > n | parts != round(parts))) {
    .stop(sprintf("`parts` must hold positions of parts, from 1 to %d", n))
  }
  # A part asked for twice is fetched once.
  wanted <- unique(as.integer(parts))
  values <- .on_parts(x$shards, wanted, function(j) {
    list("fetch", x$shards$id, list(result = x$result))
  }, per_worker = NULL)[match(parts, wanted)]
  if (any(vapply(values, is.null, NA))) {
    .stop("the result was closed: run predict(), hmm_decode() or mewma_chart() on the shards again")
  }
  if (length(values) == 1L) return(values[[1]])
  switch(x$what,
         posterior = ,
         residuals = do.call(rbind, values),
         state = ,
         viterbi = structure(unlist(lapply(values, unclass), use.names = FALSE),
                             levels = x$levels, class = "factor",
                             log_prob = if (x$what == "viterbi") {
                               unlist(lapply(values, attr, "log_prob"))
                             }),
         chart = stats::setNames(values, x$shards$names[parts]))
}

#' @export
print.tarnwick_held <- function(x, ...) {
  cat(sprintf("%s of %d part%s, held on %d worker%s; hmm_gather() brings it back\n",
              switch(x$what, posterior = "State posteriors", state = "States",
                     residuals = "Pseudo-residuals",
                     viterbi = "Most probable paths", chart = "EWMA charts"),
              length(x$shards$rows), if (length(x$shards$rows) == 1L) "" else "s",
              length(x$shards$cl), if (length(x$shards$cl) == 1L) "" else "s"))
  invisible(x)
}

#' @rdname hmm_gather
#' @param con A held result.
#' @param ... Unused.
#' @export
close.tarnwick_held <- function(con, ...) {
  shards <- con$shards
  for (i in setdiff(seq_along(shards$cl), shards$state$dead)) {
    parallel::clusterCall(shards$cl[i], .shard_worker, "drop", shards$id,
                          NA_integer_, list(result = con$result))
  }
  invisible(NULL)
}

# ---------------------------------------------------------------------------
# Covariates on the workers. `load` returns the covariates with the
# responses (named columns, as hmm_fit(x) takes them with `data = NULL`).
# The designs are built on the workers with the factor levels of all parts,
# so every part's design has the same columns; the mean coefficients come
# from the `regression` sums of the E-step, and the logits of transitions
# and first rows from Newton steps whose sums over rows (under the
# posteriors, which stay on the workers) the workers compute at each trial
# coefficient.

# x as `load` gave it (a data frame, a matrix or a list of them): the
# numeric columns as x, the others (factors, strings) as one frame, or NULL.
.shard_split_frame <- function(x) {
  frames <- if (is.data.frame(x)) list(x) else if (is.list(x) && length(x) &&
    all(vapply(x, is.data.frame, NA))) x
  if (is.null(frames)) return(list(x = x, frame = NULL))
  other <- vapply(frames[[1]], function(col) {
    !(is.numeric(col) || is.logical(col) && all(is.na(col)))
  }, NA)
  if (!any(other)) return(list(x = x, frame = NULL))
  keep <- lapply(frames, function(f) f[, !other, drop = FALSE])
  list(x = if (is.data.frame(x)) keep[[1]] else keep,
       frame = do.call(rbind, lapply(frames, function(f) f[, other, drop = FALSE])))
}

# The covariate frame of a part: its numeric columns and the others.
.shard_part_frame <- function(d, frame) {
  out <- as.data.frame(d$X)
  if (!is.null(frame)) out <- cbind(out, frame)
  out
}

# The levels of the factor and string columns `args$vars` of one part.
.shard_part_levels <- function(id, part, args) {
  frame <- .shard_store[[id]]$frames[[as.character(part)]]
  lapply(stats::setNames(args$vars, args$vars), function(v) {
    col <- frame[[v]]
    if (is.factor(col)) list(factor = TRUE, levels = levels(col))
    else if (is.character(col)) list(factor = FALSE, levels = unique(col[!is.na(col)]))
  })
}

# A part with the responses `responses` (column positions) and the designs
# of `recipes`, for a fit or for a fitted model.
.shard_covariate_view <- function(id, part, recipes, responses) {
  d <- .shard_part(id, part)
  frame <- .shard_part_frame(d, .shard_store[[id]]$frames[[as.character(part)]])
  view <- d
  # A copy of the responses only when some numeric columns are covariates.
  if (length(responses) < ncol(d$X)) {
    view$X <- d$X[, responses, drop = FALSE]
    view$var_names <- d$var_names[responses]
    view$observed <- .observed_rows(view$X)
    ends <- cumsum(d$lengths)
    empty <- which(vapply(seq_along(ends), function(s) {
      !any(view$observed[(ends[s] - d$lengths[s] + 1L):ends[s]])
    }, NA))
    if (length(empty)) {
      .stop(sprintf("sequence %d of the part has no observed response: every row holds NA in %s",
                    empty[1], .quoted(view$var_names)))
    }
  }
  view$covariates <- .covariate_designs(NULL, frame, view, recipes)$designs
  view
}

# Builds and keeps the designs of a fit (under `args$key`) on one part, and
# returns what the caller checks and summarises them by: per design, over
# the rows where it is used, the count, column sums, cross-products,
# smallest and largest values; the initial design of each sequence.
.shard_part_design <- function(id, part, args) {
  view <- .shard_covariate_view(id, part, args$recipes, args$responses)
  entry <- .shard_store[[id]]
  if (!identical(entry$view_key, args$key)) {
    entry$views <- new.env(hash = TRUE, parent = emptyenv())
    entry$posteriors <- new.env(hash = TRUE, parent = emptyenv())
    entry$view_key <- args$key
  }
  # The logits' designs and their column products, made once per fit.
  cv <- view$covariates
  if (!is.null(cv$transition)) {
    view$logit_rows$transition <- .shard_logit_design(
      cv$transition[.moving_rows(view$lengths), , drop = FALSE])
  }
  if (!is.null(cv$initial)) {
    view$logit_rows$initial <- .shard_logit_design(.initial_design(view))
  }
  entry$views[[as.character(part)]] <- view
  used <- list(transition = .moving_rows(view$lengths), mean = view$observed)
  stats <- list()
  for (what in intersect(names(cv), names(used))) {
    Z <- cv[[what]][used[[what]], , drop = FALSE]
    stats[[what]] <- list(n = nrow(Z), sum = colSums(Z), cross = crossprod(Z),
                          min = if (nrow(Z)) apply(Z, 2, min) else rep(Inf, ncol(Z)),
                          max = if (nrow(Z)) apply(Z, 2, max) else rep(-Inf, ncol(Z)))
  }
  list(nobs = sum(view$observed), stats = stats,
       initial = if (!is.null(cv$initial)) .initial_design(view),
       columns = lapply(cv, function(Z) matrix(0, 0L, ncol(Z),
                                               dimnames = list(NULL, colnames(Z)))))
}

.shard_part_view <- function(entry, part, key) {
  view <- if (identical(entry$view_key, key)) entry$views[[as.character(part)]]
  if (is.null(view)) .stop("this worker does not hold the designs of the fit (was another fit started on the same shards meanwhile?)")
  view
}

# Keeps a part's posteriors for the logit updates, and adds the sums of the
# first rows' posteriors times the initial design.
.shard_keep_posteriors <- function(entry, part, d, es) {
  if (is.null(es$posteriors)) return(es)
  entry$posteriors[[as.character(part)]] <- es$posteriors
  if (!is.null(d$covariates$initial)) {
    es$initial_by_covariate <- crossprod(
      es$posteriors[.sequence_starts(d$lengths), , drop = FALSE],
      .initial_design(d))
  }
  es
}

# The sums of the Newton steps of one part for each logit of `args$items`
# (one item: the logit of moves from state `from`, or of the first rows,
# at the coefficients `beta`), one after another.
.shard_part_logit <- function(id, part, args) {
  entry <- .shard_store[[id]]
  view <- .shard_part_view(entry, part, args$key)
  list(v = .shard_logit_values(view, entry$posteriors[[as.character(part)]],
                               args$items))
}

.shard_logit_values <- function(view, post, items) {
  moving <- if (!is.null(view$logit_rows$transition)) .moving_rows(view$lengths)
  unlist(lapply(items, function(item) {
    if (is.null(item$from)) {
      rows <- view$logit_rows$initial
      n <- rowSums(post[.sequence_starts(view$lengths), , drop = FALSE])
    } else {
      rows <- view$logit_rows$transition
      n <- post[moving, item$from]
    }
    .shard_logit_sums(rows, n, item$beta, item$base)
  }))
}

# A logit's design rows with the products of its pairs of columns (c <= d).
.shard_logit_design <- function(Z) {
  q <- ncol(Z)
  pairs <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  list(Z = Z, ZZ = Z[, pairs[, 1L], drop = FALSE] * Z[, pairs[, 2L], drop = FALSE])
}

# ---- The worker-side sums of the logit updates, as .logit_newton() forms
# them in memory: at coefficients beta (K x q, row `base` zero), over the
# rows with weight n_t > 0, sum_t n_t log sum_l exp(beta_l . z_t), the
# weighted covariate sums of the free categories' probabilities (nf x q),
# and the information's cross-products of pair weights and covariate
# products (pairs (a <= b) of free categories by pairs (c <= d) of
# covariates). Kept apart so that a compiled version can replace them.
.shard_logit_sums <- function(rows, n, beta, base) {
  Z <- rows$Z
  ZZ <- rows$ZZ
  K <- nrow(beta)
  q <- ncol(Z)
  if (!all(n > 0)) {
    keep <- n > 0
    Z <- Z[keep, , drop = FALSE]
    ZZ <- ZZ[keep, , drop = FALSE]
    n <- n[keep]
  }
  free <- setdiff(seq_len(K), base)
  nf <- length(free)
  ab <- which(upper.tri(diag(nf), diag = TRUE), arr.ind = TRUE)
  if (!length(n)) return(numeric(1L + nf * q + nrow(ab) * ncol(ZZ)))
  eta <- tcrossprod(Z, beta)
  m <- eta[, 1L]
  for (j in seq_len(K)[-1L]) m <- pmax(m, eta[, j])
  lse <- m + log(rowSums(exp(eta - m)))
  nP <- exp(eta[, free, drop = FALSE] - lse) * n
  # w_tab = n_t p_ta (1[a = b] - p_tb): -nP_a nP_b / n, plus nP_a on a = b.
  W <- -nP[, ab[, 1L], drop = FALSE] * nP[, ab[, 2L], drop = FALSE] / n
  same <- which(ab[, 1L] == ab[, 2L])
  W[, same] <- W[, same] + nP[, ab[same, 1L]]
  c(sum(n * lse), crossprod(nP, Z), crossprod(W, ZZ))
}

# ---- In the calling session.

# Sets up the covariates of a fit on the shards: the responses, the factor
# levels of all parts, the designs on the workers (checked over all parts)
# and what the updates and summaries need. Returns the handle seen with the
# responses only (`view`) and the rest.
.shard_covariates <- function(shards, covariates) {
  if (!is.null(covariates$data)) {
    .stop("with data held by hmm_shards(), `load` returns the covariates with the responses; leave `data` NULL")
  }
  forms <- covariates$formulas
  vars <- .covariate_vars(forms)
  known <- c(shards$var_names, shards$factor_names)
  absent <- setdiff(vars, known)
  if (length(absent)) {
    .stop(sprintf("the shards have no column %s, a covariate of the formulas: `load` returns the covariates as named columns beside the responses (columns %s)",
                  .quoted(absent), .quoted(known)))
  }
  other <- setdiff(shards$factor_names, vars)
  if (length(other)) {
    .stop(sprintf("column '%s' of the shards is not numeric and in no formula of covariates; name it in one, or leave it out in `load`",
                  other[1]))
  }
  responses <- which(!shards$var_names %in% vars)
  if (!length(responses)) {
    .stop("every numeric column of the shards is a covariate: no response is left")
  }
  parts <- seq_along(shards$rows)
  # Levels of all parts: a factor's in part order, strings' sorted (as
  # rbind() and model.frame() give them in memory).
  xlev <- list()
  lev_vars <- intersect(vars, shards$factor_names)
  if (length(lev_vars)) {
    got <- .on_parts(shards, parts, function(job) {
      list("levels", shards$id, list(vars = lev_vars))
    })
    for (v in lev_vars) {
      each <- lapply(got, `[[`, v)
      all_levels <- unique(unlist(lapply(each, `[[`, "levels")))
      xlev[[v]] <- if (isTRUE(each[[1]]$factor)) all_levels else sort(all_levels)
    }
  }
  recipes <- lapply(forms, function(f) {
    list(formula = f, terms = stats::delete.response(stats::terms(f)),
         xlevels = xlev[intersect(all.vars(f), names(xlev))], contrasts = NULL)
  })
  key <- .new_id("design")
  built <- .on_parts(shards, parts, function(job) {
    list("design", shards$id, list(key = key, recipes = recipes,
                                   responses = responses))
  })
  columns <- built[[1]]$columns
  sums <- list()
  for (what in intersect(names(recipes), c("transition", "mean"))) {
    each <- lapply(built, function(b) b$stats[[what]])
    total <- list(n = sum(vapply(each, `[[`, 0, "n")),
                  sum = Reduce(`+`, lapply(each, `[[`, "sum")),
                  cross = Reduce(`+`, lapply(each, `[[`, "cross")),
                  min = do.call(pmin, lapply(each, `[[`, "min")),
                  max = do.call(pmax, lapply(each, `[[`, "max")))
    .shard_check_design(total, colnames(columns[[what]]),
                        .covariate_parts[[what]])
    sums[[what]] <- total$sum / total$n
  }
  initial <- NULL
  if (!is.null(recipes$initial)) {
    initial <- do.call(rbind, lapply(built, `[[`, "initial"))
    .check_design(initial, "initial")
  }
  view <- shards
  view$var_names <- shards$var_names[responses]
  view$columns <- lapply(shards$columns, `[`, responses)
  view$nobs <- sum(vapply(built, `[[`, 0, "nobs"))
  list(view = view, key = key, responses = responses, recipes = recipes,
       columns = columns, transition_means = sums$transition,
       mean_means = sums$mean, initial = initial,
       posteriors = !is.null(recipes$transition) || !is.null(recipes$initial))
}

# .check_design() over all parts, from the sums of the parts: no constant
# column beside the intercept, full column rank (from the cross-products,
# whose square root has the design's singular values).
.shard_check_design <- function(total, nm, arg) {
  if (!length(nm)) .stop(sprintf("`%s` gives no design column", arg))
  if ("(Intercept)" %in% nm) {
    for (j in which(nm != "(Intercept)")) {
      if (total$min[j] == total$max[j]) {
        .stop(sprintf("covariate column '%s' of `%s` is constant (%s) in every row where it is used; leave it out",
                      nm[j], arg, format(total$min[j])))
      }
    }
  }
  e <- eigen(total$cross, symmetric = TRUE)
  root <- sqrt(pmax(e$values, 0)) * t(e$vectors)
  colnames(root) <- nm
  .check_design(root, arg)
}

# The sample for the starts with its designs: responses apart from
# covariates. Rows drawn at random form one sequence, so rows whose
# covariates are missing (the unused last rows of sequences) are left out.
.shard_cov_sample <- function(sample, cov) {
  frame <- as.data.frame(sample$X)
  if (!is.null(sample$frame)) frame <- cbind(frame, sample$frame)
  if (!sample$all_rows) {
    vars <- .covariate_vars(lapply(cov$recipes, `[[`, "terms"))
    ok <- stats::complete.cases(frame[, vars, drop = FALSE])
    frame <- frame[ok, , drop = FALSE]
    sample$X <- sample$X[ok, , drop = FALSE]
    if (length(sample$labels)) sample$labels <- sample$labels[ok]
    sample$lengths <- nrow(sample$X)
  }
  sample$X <- sample$X[, cov$responses, drop = FALSE]
  sample$var_names <- sample$var_names[cov$responses]
  sample$observed <- .observed_rows(sample$X)
  sample$frame <- NULL
  sample$covariates <- .covariate_designs(NULL, frame, sample,
                                          cov$recipes)$designs
  sample
}

# One update of a fit with covariates on the shards: means and covariances
# as in memory (.covariate_mstep() on the E-step's sums), the logits by
# Newton steps whose sums the workers compute.
.shard_cov_mstep <- function(setup, es, par, covariance) {
  cov <- setup$cov
  p <- length(setup$d$var_names)
  # .covariate_mstep() reads the mean design only for its columns and for
  # the means at its average, which one row gives.
  stand_in <- list(X = matrix(0, 1L, p), observed = TRUE, lengths = 1L,
                   covariates = list(mean = if (!is.null(cov$mean_means)) {
                     matrix(cov$mean_means, 1L)
                   }))
  up <- .covariate_mstep(es, par, stand_in, covariance, setup$floors)
  new <- up$par
  K <- length(par$pi)
  items <- .shard_logit_items(par)
  weight <- rowSums(es$transitions)
  for (k in seq_along(items)) {
    i <- items[[k]]$from
    items[[k]]$obs <- if (is.null(i)) matrix(es$initial_by_covariate, K) else
      matrix(es$transitions_by_covariate[i, , ], K, dim(par$transition_coef)[3])
  }
  cur <- .shard_logit_unpack(es$logit_sums, items)
  # Origins without weight keep their coefficients, as in memory.
  moves <- vapply(items, function(it) is.null(it$from) || weight[it$from] > 0, NA)
  betas <- lapply(items, `[[`, "beta")
  betas[moves] <- .shard_newton(setup, items[moves], cur[moves])
  if (!is.null(cov$recipes$transition)) {
    new$transition_coef <- unname(par$transition_coef)
    for (i in seq_len(K)) new$transition_coef[i, , ] <- betas[[i]]
    new$A <- .transition_at(new$transition_coef, cov$transition_means)
  }
  if (!is.null(cov$recipes$initial)) {
    new$initial_coef <- betas[[length(items)]]
    new$pi <- rowMeans(.initial_probs(new$initial_coef, cov$initial))
  }
  up$par <- new
  up
}

# The sums of the workers' parts for the logits `items` at their `beta`,
# exactly summed (the same whatever the workers); one round trip. Each
# item's sums split into Q's log-sum-exp part, the probabilities' covariate
# sums and the information's cross-products.
.shard_logit_round <- function(setup, items) {
  shards <- setup$shards
  args <- list(key = setup$cov$key,
               items = lapply(items, `[`, c("from", "base", "beta")))
  jobs <- split(seq_along(shards$rows), shards$node)
  got <- .run_jobs(shards, unname(jobs), function(job) {
    list("logit", shards$id, args)
  }, where = as.integer(names(jobs)))
  .shard_logit_unpack(.combine_stats(got$values)$v, items)
}

# The logits of a fit's coefficients (`par`: transition_coef, initial_coef):
# the moves from each state, then the first rows.
.shard_logit_items <- function(par) {
  items <- list()
  coef <- unname(par$transition_coef)
  for (i in seq_len(dim(coef)[1] %or% 0L)) {
    items[[i]] <- list(from = i, base = i, beta = .coef_row(coef, i))
  }
  if (!is.null(par$initial_coef)) {
    items[[length(items) + 1L]] <- list(base = 1L,
                                        beta = unname(par$initial_coef))
  }
  items
}

# The workers' summed vector `v` split into each logit's Q, probabilities'
# covariate sums and information cross-products.
.shard_logit_unpack <- function(v, items) {
  at <- 0
  lapply(items, function(item) {
    K <- nrow(item$beta)
    q <- ncol(item$beta)
    nf <- K - 1L
    n_ab <- nf * (nf + 1L) / 2
    n_cd <- q * (q + 1L) / 2
    take <- function(n) {
      out <- v[at + seq_len(n)]
      at <<- at + n
      out
    }
    lse <- take(1L)
    list(Q = sum(item$beta * item$obs) - lse,
         fitted = matrix(take(nf * q), nf, q),
         S = matrix(take(n_ab * n_cd), n_ab, n_cd))
  })
}

# .logit_newton() for all the logits at once, the workers computing the
# sums over rows: every round trip evaluates each logit's next trial (a
# Newton step, or a halved one), with the same steps, tests and limits.
.shard_newton <- function(setup, items, cur, steps = .newton_steps()) {
  n <- length(items)
  if (!n) return(list())
  beta <- lapply(items, `[[`, "beta")
  step <- rep(1L, n)
  searching <- done <- rep(FALSE, n)
  size <- numeric(n)
  delta <- cand <- vector("list", n)
  repeat {
    for (k in which(!done & !searching)) {
      if (step[k] > steps) {
        done[k] <- TRUE
        next
      }
      it <- items[[k]]
      free <- setdiff(seq_len(nrow(it$beta)), it$base)
      q <- ncol(it$beta)
      grad <- it$obs[free, , drop = FALSE] - cur[[k]]$fitted
      info <- .shard_logit_information(cur[[k]]$S, length(free), q)
      g <- as.vector(t(grad))
      dl <- tryCatch(solve(info, g), error = function(e) {
        solve(info + diag(1e-8 * max(1, diag(info)), nrow(info)), g)
      })
      if (sum(g * dl) <= 1e-20 * max(1, abs(cur[[k]]$Q))) {
        done[k] <- TRUE
        next
      }
      delta[[k]] <- t(matrix(dl, q, length(free)))
      size[k] <- 1
      searching[k] <- TRUE
    }
    ask <- which(!done & searching)
    if (!length(ask)) break
    trial <- lapply(ask, function(k) {
      free <- setdiff(seq_len(nrow(beta[[k]])), items[[k]]$base)
      b <- beta[[k]]
      b[free, ] <- b[free, , drop = FALSE] + size[k] * delta[[k]]
      cand[[k]] <<- b
      it <- items[[k]]
      it$beta <- b
      it
    })
    got <- .shard_logit_round(setup, trial)
    for (a in seq_along(ask)) {
      k <- ask[a]
      nxt <- got[[a]]
      if (is.finite(nxt$Q) && nxt$Q >= cur[[k]]$Q) {
        gain <- nxt$Q - cur[[k]]$Q
        beta[[k]] <- cand[[k]]
        cur[[k]] <- nxt
        searching[k] <- FALSE
        step[k] <- step[k] + 1L
        if (gain <= 1e-12 * max(1, abs(nxt$Q))) done[k] <- TRUE
      } else {
        size[k] <- size[k] / 2
        if (size[k] < 1e-10) done[k] <- TRUE
      }
    }
  }
  beta
}

# The information of a logit (nf q x nf q) from the cross-products of pair
# weights (rows: pairs a <= b of free categories) and covariate products
# (columns: pairs c <= d), as .logit_newton() builds it.
.shard_logit_information <- function(S, nf, q) {
  ab <- which(upper.tri(diag(nf), diag = TRUE), arr.ind = TRUE)
  pairs <- which(upper.tri(diag(q), diag = TRUE), arr.ind = TRUE)
  cd <- matrix(0L, q, q)
  cd[pairs] <- seq_len(nrow(pairs))
  cd[pairs[, 2:1, drop = FALSE]] <- seq_len(nrow(pairs))
  info <- matrix(0, nf * q, nf * q)
  for (r in seq_len(nrow(ab))) {
    block <- matrix(S[r, cd], q, q)
    ia <- (ab[r, 1L] - 1L) * q + seq_len(q)
    ib <- (ab[r, 2L] - 1L) * q + seq_len(q)
    info[ia, ib] <- block
    info[ib, ia] <- block
  }
  info
}
