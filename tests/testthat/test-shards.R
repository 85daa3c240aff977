# Fits and results on data held by the workers of a local cluster, against
# the same data in memory.

skip_if_not_installed("parallelly")

local_cluster <- function(n, env = parent.frame()) {
  cl <- parallelly::makeClusterPSOCK(n, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  # A cluster with a killed worker cannot say goodbye to it.
  withr::defer(try(parallel::stopCluster(cl), silent = TRUE), envir = env)
  cl
}

# One sequence of a sticky 3-state chain in 2 variables.
draw_sequence <- function(n) {
  means <- rbind(c(0, 0), c(3, 1), c(-1, 4))
  s <- integer(n)
  s[1] <- sample.int(3, 1)
  for (t in seq_len(n)[-1]) {
    s[t] <- if (runif(1) < 0.93) s[t - 1] else sample.int(3, 1)
  }
  x <- means[s, ] + matrix(rnorm(2 * n), n)
  colnames(x) <- c("a", "b")
  list(x = x, state = s)
}

# Parts on disk in every form that `load` may return (a matrix, a list of
# sequences, x with labels, x with lengths), with missing rows and labels,
# and the same sequences as one list for the fit in memory.
make_parts <- function(dir) {
  set.seed(40)
  seqs <- lapply(c(260, 90, 140, 330, 120, 200, 60), draw_sequence)
  x <- lapply(seqs, `[[`, "x")
  x[[4]][c(5, 17:19), 2] <- NA
  x[[6]][40, ] <- NA
  labels <- lapply(seqs, function(s) ifelse(runif(length(s$state)) < 0.1,
                                            s$state, NA))
  parts <- list(
    x[[1]],
    list(x = list(x[[2]], x[[3]]), labels = labels[2:3]),
    list(x = x[[4]], labels = labels[[4]]),
    list(x = rbind(x[[5]], x[[6]]), labels = c(labels[[5]], labels[[6]]),
         lengths = c(120, 200)),
    as.data.frame(x[[7]])
  )
  labels[[1]] <- rep(NA, 260)
  labels[[7]] <- rep(NA, 60)
  files <- file.path(dir, sprintf("part%d.rds", seq_along(parts)))
  for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
  list(files = files, x = x, labels = labels,
       rows_of_part = list(1, 2:3, 4, 5:6, 7))
}

dir <- withr::local_tempdir(.local_envir = teardown_env())
data <- make_parts(dir)
cl2 <- local_cluster(2L, teardown_env())
shards2 <- hmm_shards(cl2, data$files, readRDS, threads = 1)

expect_same_fit <- function(sharded, memory) {
  expect_equal(sharded$loglik_trace, memory$loglik_trace, tolerance = 1e-10)
  for (name in c("pi", "A", "means", "covariances")) {
    expect_equal(sharded[[name]], memory[[name]], tolerance = 1e-8)
  }
  expect_equal(sharded$loglik, memory$loglik, tolerance = 1e-10)
  expect_identical(sharded$n_iter, memory$n_iter)
  expect_equal(sharded$nobs, memory$nobs)
}

test_that("the handle knows rows, sequences and column figures of every part", {
  expect_identical(shards2$rows, c(260, 230, 330, 320, 60))
  expect_identical(lengths(shards2$lengths), c(1L, 2L, 1L, 2L, 1L))
  expect_setequal(shards2$node, 1:2)
  all_x <- do.call(rbind, data$x)
  expect_equal(shards2$nobs, sum(rowSums(!is.na(all_x)) > 0))
  expect_equal(shards2$columns$n, colSums(!is.na(all_x)), ignore_attr = TRUE)
  expect_equal(shards2$columns$mean, colMeans(all_x, na.rm = TRUE),
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(shards2$columns$ss,
               apply(all_x, 2, function(v) sum((v - mean(v, na.rm = TRUE))^2,
                                                na.rm = TRUE)),
               ignore_attr = TRUE, tolerance = 1e-12)
  expect_output(print(shards2), "5 parts, 1,200 rows in 7 sequences")
})

test_that("a fit on one or two workers is the fit in memory", {
  cl1 <- local_cluster(1L)
  shards1 <- hmm_shards(cl1, data$files, readRDS, threads = 1)
  cases <- list(list(covariance = "full", start = "kmeans"),
                list(covariance = "tied", start = "random"),
                list(covariance = "diagonal", start = "labels"))
  for (case in cases) {
    fit <- function(x, labels = NULL) {
      set.seed(7)
      suppressWarnings(hmm_fit(x, 3, labels = labels, start = case$start,
                               n_candidates = 1,
                               covariance = case$covariance, max_iter = 60))
    }
    memory <- fit(data$x, data$labels)
    one <- fit(shards1)
    two <- fit(shards2)
    expect_same_fit(two, memory)
    # The median of the parts' differences is found exactly.
    expect_identical(two$floors, memory$floors)
    # Statistics are added in part order, so the workers do not matter.
    expect_identical(two$loglik_trace, one$loglik_trace)
    expect_identical(two[c("pi", "A", "means", "covariances")],
                     one[c("pi", "A", "means", "covariances")])
  }
  expect_s3_class(two, "tarnwick_hmm")
  expect_null(two$posterior)
  expect_equal(logLik(two), logLik(memory), tolerance = 1e-10)
  # `min_covar` reaches a fit on the workers
  set.seed(7)
  raised <- suppressWarnings(hmm_fit(shards2, 3, min_covar = 1e-3,
                                     n_candidates = 1, max_iter = 2))
  expect_equal(raised$floors, 1e3 * two$floors, tolerance = 1e-14)
})

test_that("the parts' statistics combine the same, however the workers hold them", {
  # Each sequence a part; a worker sums the parts it holds.
  par <- list(pi = c(0.5, 0.3, 0.2), A = matrix(0.05, 3, 3) + diag(0.85, 3),
              means = rbind(c(0, 0), c(3, 1), c(-1, 4)),
              covariances = array(diag(2), c(2, 2, 3)))
  part <- function(i) {
    es <- Tarnwick:::.estep(Tarnwick:::.hmm_data(data$x[[i]], data$labels[[i]],
                                                 K = Inf), par)
    es$loglik <- sum(es$loglik)
    es[names(es) != "posteriors"]
  }
  parts <- lapply(seq_along(data$x), part)
  worker <- function(which) {
    Tarnwick:::.exact_stats(Tarnwick:::.stack_stats(parts[which]))
  }
  combine <- Tarnwick:::.combine_stats
  all_on_one <- combine(list(worker(1:7)))
  for (held in list(list(c(2, 5), c(1, 3, 4, 6, 7)), list(7:1),
                    list(c(6, 3), c(1, 4, 7), c(5, 2)))) {
    expect_identical(combine(lapply(held, worker)), all_on_one)
  }
  # The combined statistics are those of all sequences in one E-step.
  whole <- Tarnwick:::.estep(Tarnwick:::.hmm_data(data$x, data$labels, K = Inf),
                             par)
  expect_equal(all_on_one$loglik, sum(whole$loglik), tolerance = 1e-12)
  for (stat in c("weight", "weight_observed", "mean", "scatter", "transitions",
                 "first")) {
    expect_equal(all_on_one[[stat]], whole[[stat]], tolerance = 1e-12,
                 info = stat)
  }
  # Sums are exact, then rounded once to the nearest (ties to even).
  exact_sum <- function(x, held = list(seq_along(x))) {
    stats <- lapply(x, function(v) list(s = v))
    combine(lapply(held, function(h) {
      Tarnwick:::.exact_stats(Tarnwick:::.stack_stats(stats[h]))
    }))$s
  }
  tiny <- .Machine$double.xmin / 2^10
  cases <- list(list(c(2^60, 1, -2^60), 1), list(c(2^53, 1), 2^53),
                list(c(2^53, 3), 2^53 + 4), list(c(2^53, 1, 2^-60), 2^53 + 2),
                list(c(-2^53, -1, -2^-60), -2^53 - 2),
                list(c(tiny, 2^-1074), tiny + 2^-1074),
                list(rep(.Machine$double.xmax, 2), Inf),
                list(c(-Inf, 3), -Inf), list(c(Inf, -Inf), NaN))
  for (case in cases) {
    expect_identical(exact_sum(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  set.seed(5)
  x <- rnorm(3000) * 10^sample(-200:200, 3000, TRUE)
  expect_identical(exact_sum(rev(x), split(1:3000, sample(5, 3000, TRUE))),
                   exact_sum(x))
})

test_that("a t fit on the workers is the t fit in memory", {
  fit <- function(x, labels = NULL) {
    set.seed(7)
    suppressWarnings(hmm_fit(x, 3, labels = labels, n_candidates = 1,
                             family = "t", max_iter = 30))
  }
  memory <- fit(data$x, data$labels)
  two <- fit(shards2)
  expect_same_fit(two, memory)
  expect_equal(two$df, memory$df, tolerance = 1e-8)
  expect_equal(hmm_loglik(two, shards2, initial = "fitted"), memory$loglik,
               tolerance = 1e-10)
})

test_that("candidates are screened on the sample, and the best starts run on the workers", {
  set.seed(3)
  multi <- suppressWarnings(hmm_fit(shards2, 3, n_starts = 3, max_iter = 40))
  expect_identical(nrow(multi$starts), 10L)
  expect_identical(multi$starts$stage, rep(c("full", "screening"), c(3, 7)))
  expect_identical(multi$loglik, max(multi$starts$loglik, na.rm = TRUE))
  # With all rows in the sample, the screening is that of the fit in memory.
  set.seed(3)
  memory <- suppressWarnings(hmm_fit(data$x, 3, labels = data$labels,
                                     n_starts = 3, max_iter = 40))
  columns <- c("start", "method", "stage", "screen_loglik")
  expect_equal(multi$starts[columns], memory$starts[columns],
               tolerance = 1e-10)
  expect_same_fit(multi, memory)
  set.seed(3)
  again <- suppressWarnings(hmm_fit(shards2, 3, n_starts = 3, max_iter = 40))
  expect_identical(again$means, multi$means)
})

test_that("starting values come from a sample of the parts' rows", {
  small <- hmm_shards(cl2, data$files, readRDS, threads = 1, sample_rows = 50)
  on.exit(close(small))
  start <- function(seed) {
    set.seed(seed)
    hmm_fit(small, 3, start = "random", max_iter = 0)$means
  }
  first <- start(11)
  expect_identical(start(11), first)
  all_x <- do.call(rbind, data$x)
  for (k in 1:3) {
    expect_true(any(abs(all_x[, 1] - first[k, 1]) < 1e-12 &
                      abs(all_x[, 2] - first[k, 2]) < 1e-12, na.rm = TRUE))
  }
})

test_that("results stay on the workers until gathered, or go to `save`", {
  set.seed(7)
  memory <- hmm_fit(data$x, 3, labels = data$labels, max_iter = 60)
  set.seed(7)
  fit <- hmm_fit(shards2, 3, max_iter = 60)
  expect_equal(hmm_loglik(fit, shards2, initial = "fitted"), fit$loglik,
               tolerance = 1e-12)
  expect_equal(hmm_loglik(fit, shards2),
               hmm_loglik(memory, data$x, labels = data$labels),
               tolerance = 1e-10)

  post <- predict(fit, type = "posterior")
  expect_s3_class(post, "tarnwick_held")
  expect_equal(hmm_gather(post), memory$posterior, tolerance = 1e-8)
  states <- predict(fit, shards2)
  expect_identical(hmm_gather(states), predict(memory))
  path <- hmm_decode(fit, shards2)
  expect_equal(hmm_gather(path),
               hmm_decode(memory, data$x, labels = data$labels),
               tolerance = 1e-10)
  # Part 2 holds sequences 2 and 3.
  expect_equal(hmm_gather(path, 2),
               hmm_decode(memory, data$x[2:3], labels = data$labels[2:3]),
               tolerance = 1e-10)
  close(path)
  expect_error(hmm_gather(path), "closed")

  charts <- hmm_gather(mewma_chart(shards2, fit, lambda = 0.2, limit = 12))
  expect_length(charts, 5L)
  expect_equal(charts[[4]][[2]],
               mewma_chart(data$x[[6]], fit, lambda = 0.2, limit = 12))

  saved <- file.path(dir, "saved")
  dir.create(saved)
  save <- function(part, value) {
    saveRDS(value, file.path(dirname(part), "saved", basename(part)))
  }
  environment(save) <- globalenv()
  expect_null(predict(fit, shards2, type = "state", save = save))
  expect_equal(readRDS(file.path(saved, "part3.rds")),
                   predict(memory, data$x[[4]], labels = data$labels[[4]]))
})

test_that("model selection on the workers gives the selection in memory", {
  # Screened as in memory: 3 candidates per model.
  args <- list(n_states = 3, covariance = c("full", "diagonal"),
               n_starts = 1, n_candidates = 3, start = "labels",
               max_iter = 40)
  memory <- suppressWarnings(do.call(hmm_select, c(list(data$x,
                                                         labels = data$labels),
                                                    args)))
  sharded <- suppressWarnings(do.call(hmm_select, c(list(shards2), args)))
  columns <- setdiff(names(memory$table), "time")
  expect_equal(sharded$table[columns], memory$table[columns],
               tolerance = 1e-8)
  expect_equal(sharded$best$means, memory$best$means, tolerance = 1e-8)
  expect_identical(nrow(sharded$starts), 6L)
  # Candidates that reach one optimum may swap places: the floors come
  # from pooled column figures, equal to the last bits only.
  expect_equal(sort(sharded$starts$screen_loglik),
               sort(memory$starts$screen_loglik), tolerance = 1e-8)
})

test_that("a part that fails to load is named with its worker", {
  load <- function(part) {
    if (grepl("part4", part)) stop("cannot read ", basename(part))
    readRDS(part)
  }
  environment(load) <- globalenv()
  expect_error(hmm_shards(cl2, data$files, load),
               "worker [12] \\(localhost\\) failed on part 4 \\(.*part4.rds\\): cannot read part4.rds")
  text <- function(p) matrix(p, 3, 2)
  environment(text) <- globalenv()
  expect_error(hmm_shards(cl2, list(1, "a"), text), "part 2 \\(a\\).*numeric")
  # The cluster stays in step.
  fit <- hmm_fit(shards2, 3, max_iter = 0)
  expect_equal(hmm_loglik(fit, shards2), fit$loglik)
})

test_that("wrong arguments with shards are refused", {
  expect_error(hmm_fit(shards2, 3, labels = data$labels[[1]]),
               "labels and lengths come from `load`")
  expect_error(hmm_fit(shards2, 2, start = file.path(dir, "none.rds")),
               "none.rds' does not exist")
  expect_error(hmm_fit(data$x, 2, checkpoint = "f"), "for data held by")
  expect_error(hmm_fit(shards2, 2, n_starts = 2, checkpoint = "f"),
               "n_starts = 1")
  expect_error(hmm_fit(shards2, 1), "part 2 .* names state [23], but")
  other <- file.path(dir, "other.rds")
  suppressWarnings(hmm_fit(shards2, 3, max_iter = 1, checkpoint = other))
  expect_error(hmm_fit(shards2, 4, start = other),
               "holds a fit of 3 states, full covariance")
})

test_that("a worker killed during a fit ends it at once, and the checkpoint resumes", {
  set.seed(7)
  whole <- suppressWarnings(hmm_fit(shards2, 3, max_iter = 30, tol = 0,
                                    n_candidates = 1))

  cl <- local_cluster(2L)
  victim <- hmm_shards(cl, data$files, readRDS, threads = 1)
  pid <- parallel::clusterCall(cl[2], Sys.getpid)[[1]]
  file <- file.path(dir, "checkpoint.rds")
  killed_at <- NA
  set.seed(7)
  expect_error(
    withCallingHandlers(
      hmm_fit(victim, 3, max_iter = 30, tol = 0, verbose = TRUE,
              n_candidates = 1, checkpoint = file),
      message = function(m) {
        if (grepl("iteration 10:", conditionMessage(m))) {
          tools::pskill(pid, tools::SIGKILL)
          killed_at <<- proc.time()[["elapsed"]]
        }
        invokeRestart("muffleMessage")
      }),
    class = "tarnwick_worker_error",
    regexp = "worker 2 \\(localhost\\) stopped while working on part [0-9].*close\\(\\) the shards .* parallel::stopCluster\\(cl\\[-2\\]\\)")
  expect_lt(proc.time()[["elapsed"]] - killed_at, 10)
  expect_error(hmm_loglik(whole, victim), "worker 2 stopped")
  # Nothing stays behind on the live worker, and the cluster stops without
  # the dead one.
  held <- function() ls(get(".shard_store", envir = asNamespace("Tarnwick")))
  environment(held) <- globalenv()
  expect_length(parallel::clusterCall(cl[1], held)[[1]], 1L)
  close(victim)
  expect_length(parallel::clusterCall(cl[1], held)[[1]], 0L)
  expect_silent(parallel::stopCluster(cl[-2]))
  expect_equal(readRDS(file)$iteration, 11)

  resumed <- suppressWarnings(hmm_fit(shards2, 3, max_iter = 30, tol = 0,
                                      start = file))
  expect_identical(resumed$loglik_trace, whole$loglik_trace)
  expect_identical(resumed$means, whole$means)
  expect_identical(resumed$covariances, whole$covariances)
})

test_that("parts go to the least-loaded worker by rows, and a part named twice is refused", {
  cl <- suppressWarnings(local_cluster(3L))
  rows <- rep(c(60, 100, 40, 80), 12) + seq_len(48) / 100
  make <- function(n) matrix(rnorm(2 * floor(n)), floor(n))
  environment(make) <- globalenv()
  shards <- hmm_shards(cl, rows, make, threads = 1)
  per_worker <- tabulate(rep(shards$node, shards$rows), 3)
  expect_lt(max(abs(per_worker / mean(per_worker) - 1)), 0.1)
  expect_output(print(shards), paste("Rows per worker:",
                                     paste(format(per_worker, big.mark = ","),
                                           collapse = " ")))
  close(shards)
  # Equal parts split evenly.
  shards <- hmm_shards(cl, 300 + 1:6 / 10, make, threads = 1)
  expect_identical(tabulate(rep(shards$node, shards$rows), 3), rep(600L, 3))
  close(shards)
  expect_error(hmm_shards(cl, c("a", "b", "a"), make),
               "same part at positions 1 and 3 \\(a\\)")
})

test_that("factor labels name the states as in memory, and must agree across parts", {
  lev <- c("low", "high")
  label <- function(i) factor(ifelse(data$labels[[i]] == 3, NA,
                                     lev[data$labels[[i]]]), levels = lev)
  files <- file.path(dir, c("f1.rds", "f2.rds"))
  saveRDS(list(x = data$x[[4]], labels = label(4)), files[1])
  saveRDS(list(x = data$x[[5]], labels = label(5)), files[2])
  shards <- hmm_shards(cl2, files, readRDS, threads = 1)
  on.exit(close(shards))
  set.seed(2)
  sharded <- suppressWarnings(hmm_fit(shards, 3, max_iter = 10))
  set.seed(2)
  memory <- suppressWarnings(hmm_fit(data$x[4:5], 3, max_iter = 10,
                                     labels = list(label(4), label(5))))
  expect_identical(names(sharded$pi), c("low", "high", "S3"))
  expect_same_fit(sharded, memory)

  saveRDS(list(x = data$x[[5]], labels = factor(label(5), levels = rev(lev))),
          files[2])
  expect_error(hmm_shards(cl2, files, readRDS),
               "factor `labels` of parts 1 .* and 2 .* have different levels")
})

test_that("the pooled median of the parts' differences is exact, even when bins disagree", {
  # The parts held in this session, and the jobs run here; a worker whose
  # bins are off by a few (its log2() rounding differently at an edge)
  # must cost only another round.
  id <- "floor-test"
  entry <- Tarnwick:::.shard_entry(id)
  withr::defer(rm(list = id, envir = Tarnwick:::.shard_store))
  for (j in seq_along(data$rows_of_part)) {
    rows <- data$rows_of_part[[j]]
    entry$parts[[as.character(j)]] <- Tarnwick:::.hmm_data(data$x[rows], K = Inf)
  }
  shards <- list(id = id, rows = lengths(data$rows_of_part),
                 var_names = c("a", "b"))
  want <- vapply(1:2, function(j) {
    Tarnwick:::.median_of(unlist(lapply(data$x, function(x) {
      Tarnwick:::.successive_differences(x[, j], nrow(x))
    })))
  }, 0)
  ns <- asNamespace("Tarnwick")
  on_parts <- get(".on_parts", envir = ns)
  withr::defer(assignInNamespace(".on_parts", on_parts, "Tarnwick"))
  for (shift in c(0L, 3L, -700L)) {
    rounds <- 0
    assignInNamespace(".on_parts", function(shards, parts, args_of, ...) {
      rounds <<- rounds + 1
      lapply(parts, function(j) {
        job <- args_of(j)
        got <- Tarnwick:::.shard_part_spread(job[[2]], j, job[[3]])
        if (is.null(job[[3]]$lo)) {
          got <- lapply(got, function(g) { g$key <- g$key + shift; g })
        }
        got
      })
    }, "Tarnwick")
    expect_identical(Tarnwick:::.shard_medians(shards), want, info = shift)
    if (shift == 0L) expect_identical(rounds, 2) else expect_gt(rounds, 2)
  }
  # Messages of several parts, whose bins the worker pools.
  assignInNamespace(".on_parts", function(shards, parts, args_of, ...) {
    values <- vector("list", length(parts))
    for (job in split(parts, parts %% 2)) {
      call <- args_of(job)
      got <- Tarnwick:::.shard_batch(call[[1]], call[[2]], call[[3]], job)
      values[match(job, parts)] <- got$values
    }
    values
  }, "Tarnwick")
  expect_identical(Tarnwick:::.shard_medians(shards), want)
})
