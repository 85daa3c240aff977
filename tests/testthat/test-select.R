# Several starts in hmm_fit() and model selection with hmm_select(): the
# best start wins, results follow set.seed() whatever the future plan, a
# failing fit is left out, the table agrees with single fits.

series <- read.csv(system.file("extdata", "example-series.csv",
                               package = "Tarnwick"))
xy <- series[, c("x1", "x2")]
# Labels of states 1 and 2 only: a "labels" start then fails for 3 states.
labels_12 <- ifelse(series$label == 3, NA, series$label)

# Restores the future plan when the calling test ends.
local_plan <- function(strategy, ..., envir = parent.frame()) {
  old <- future::plan(strategy, ...)
  withr::defer(future::plan(old), envir = envir)
}

# A sticky 3-state chain in 2 variables: a narrow state inside a wide one
# and a third, elongated one. With 2 states, k-means splits the data by
# distance and EM stays near that split, 300 units of log-likelihood below
# the split into the narrow state and the rest.
narrow_inside_wide <- function(n, seed) {
  set.seed(seed)
  means <- rbind(c(-1.1, 2.8), c(-0.8, -0.6), c(-0.6, 0.2))
  covs <- list(matrix(c(1.45, 0.32, 0.32, 0.09), 2),
               matrix(c(0.07, 0.02, 0.02, 0.07), 2),
               matrix(c(6.2, 2.2, 2.2, 2.8), 2))
  s <- integer(n)
  s[1] <- 1L
  for (t in seq_len(n)[-1]) {
    s[t] <- if (runif(1) < 0.98) s[t - 1] else sample.int(3, 1)
  }
  x <- matrix(rnorm(2 * n), n)
  for (k in 1:3) {
    x[s == k, ] <- x[s == k, , drop = FALSE] %*% chol(covs[[k]]) +
      rep(means[k, ], each = sum(s == k))
  }
  x
}

test_that("screened candidates find the optimum that a k-means start misses", {
  x <- narrow_inside_wide(500, 6)
  for (seed in 1:2) {
    set.seed(seed)
    kmeans_only <- hmm_fit(x, 2, n_candidates = 1, threads = 1)
    set.seed(seed)
    screened <- hmm_fit(x, 2, threads = 1)
    expect_lt(kmeans_only$loglik, -1600)
    expect_gt(screened$loglik, -1320)
  }
  # The narrow state is found: one covariance has both variances below 0.1.
  small <- apply(screened$covariances, 3, function(S) max(diag(S)) < 0.1)
  expect_identical(sum(small), 1L)
})

test_that("every kind of candidate starts one variable, with labels", {
  set.seed(1)
  x <- c(rnorm(100), rnorm(100, 4), rnorm(100, 8))
  labels <- c(rep(NA, 150), 2, rep(NA, 149))
  fit <- hmm_fit(x, 3, labels = labels, n_candidates = 8, threads = 1)
  expect_setequal(fit$starts$method, c("kmeans", "posterior", "random"))
  expect_true(all(is.na(fit$starts$error)))
  expect_equal(sort(fit$means[, 1]), c(0, 4, 8), tolerance = 0.1,
               ignore_attr = TRUE)
  expect_gt(fit$means[2, 1], 3)  # the labelled state keeps its number
})

test_that("the first start is the single fit and the best start is returned", {
  set.seed(11)
  single <- hmm_fit(xy, 3, threads = 1)
  set.seed(11)
  multi <- hmm_fit(xy, 3, n_starts = 4, threads = 1)
  expect_identical(multi$starts$stage, rep(c("full", "screening"), c(4, 6)))
  expect_setequal(multi$starts$method, c("kmeans", "posterior", "random"))
  expect_equal(multi$starts$loglik[1], single$loglik, tolerance = 1e-12)
  expect_equal(multi$loglik, max(multi$starts$loglik, na.rm = TRUE),
               tolerance = 1e-12)
  expect_gte(multi$loglik, single$loglik)
  expect_identical(multi$n_iter,
                   multi$starts$n_iter[which.max(multi$starts$loglik)])
  # The full runs are the best of the screening (a candidate that only
  # repeats one of them may be passed over), the first the best of all.
  screen <- multi$starts$screen_loglik
  expect_identical(screen[1], max(screen))
  chosen <- screen[1:4]
  expect_true(all(vapply(screen[5:10], function(v) {
    v <= min(chosen) || any(abs(chosen - v) <= 1e-9 * abs(v))
  }, logical(1))))
  # The posteriors belong to the returned parameters.
  expect_equal(multi$posterior, predict(multi, xy, type = "posterior", initial = "fitted"),
               tolerance = 1e-10)
  expect_equal(hmm_loglik(multi, xy, initial = "fitted"), multi$loglik, tolerance = 1e-10)
  expect_identical(single$starts$stage, c("full", rep("screening", 9)))
  expect_equal(single$starts$loglik[1], single$loglik)
  expect_identical(single$starts[1, c("start", "screen_loglik")],
                   multi$starts[1, c("start", "screen_loglik")])
})

test_that("given starting values are the first start, unscreened", {
  set.seed(3)
  given <- list(means = rbind(c(-2, 0), c(0, 0), c(2, 0)))
  alone <- hmm_fit(xy, 3, start = given, threads = 1)
  expect_identical(alone$starts$method, "given")
  set.seed(3)
  more <- hmm_fit(xy, 3, start = given, n_starts = 2, threads = 1)
  expect_identical(more$starts$method[1], "given")
  expect_true(is.na(more$starts$screen_loglik[1]))
  expect_equal(more$starts$loglik[1], alone$loglik, tolerance = 1e-12)
  # One state: nothing to screen.
  expect_identical(hmm_fit(xy, 1, threads = 1)$starts$stage, "full")
})

test_that("several starts follow set.seed()", {
  set.seed(5)
  a <- hmm_fit(xy, 3, covariance = "diagonal", n_starts = 3, threads = 1)
  set.seed(5)
  b <- hmm_fit(xy, 3, covariance = "diagonal", n_starts = 3, threads = 1)
  expect_identical(a$starts, b$starts)
  expect_identical(a$means, b$means)
  set.seed(6)
  c <- hmm_fit(xy, 3, covariance = "diagonal", n_starts = 3, threads = 1)
  expect_false(identical(a$starts$screen_loglik, c$starts$screen_loglik))
})

test_that("threads applies to the fit only", {
  on.exit(tarnwick_threads(NULL))
  tarnwick_threads(NULL)
  default <- tarnwick_threads()
  set.seed(2)
  one <- on_threads(default, hmm_fit(xy, 2, n_starts = 2, threads = 1))
  expect_lte(one$threads, 1L)
  expect_identical(tarnwick_threads(), default)
  set.seed(2)
  two <- on_threads(1, hmm_fit(xy, 2, n_starts = 2, threads = 2))
  expect_identical(two$threads, 2L)
  tarnwick_threads(2)
  hmm_fit(xy, 2, threads = 1)
  expect_identical(tarnwick_threads(), 2L)
  one$value$call <- two$value$call <- NULL
  expect_identical(two$value, one$value)
})

test_that("futures of a plan with several workers run on one thread each", {
  on.exit(tarnwick_threads(NULL))
  tarnwick_threads(2)
  local_plan(future::sequential)
  expect_identical(Tarnwick:::.threads_per_future(NULL), 2L)
  expect_identical(Tarnwick:::.threads_per_future(3L), 3L)
  skip_if_not(parallelly::supportsMulticore(), "no forked processes here")
  local_plan(future::multicore, workers = 2)  # starts no process yet
  expect_identical(Tarnwick:::.threads_per_future(NULL), 1L)
  expect_identical(Tarnwick:::.threads_per_future(2L), 2L)
})

test_that("hmm_select's table agrees with single fits and picks by the criterion", {
  structures <- c("full", "diagonal", "spherical", "tied")
  sel <- hmm_select(xy, 3, covariance = structures, n_starts = 1,
                    n_candidates = 1, labels = series$label,
                    start = "labels", threads = 1)
  expect_named(sel$table, c("n_states", "covariance", "logLik", "df", "AIC",
                            "BIC", "converged", "time"))
  expect_identical(sel$table$covariance, structures)
  for (i in seq_along(structures)) {
    fit <- hmm_fit(xy, 3, labels = series$label, start = "labels",
                   covariance = structures[i], n_candidates = 1)
    row <- sel$table[i, ]
    expect_equal(row$logLik, fit$loglik, tolerance = 1e-10)
    expect_identical(row$df, attr(logLik(fit), "df"))
    expect_equal(row$AIC, AIC(fit), tolerance = 1e-10)
    expect_equal(row$BIC, BIC(fit), tolerance = 1e-10)
    expect_identical(row$converged, fit$converged)
    if (structures[i] == sel$best$covariance) {
      expect_equal(sel$best[c("pi", "A", "means", "covariances", "loglik",
                              "posterior")],
                   fit[c("pi", "A", "means", "covariances", "loglik",
                         "posterior")], tolerance = 1e-10)
    }
  }
  expect_identical(sel$best$covariance,
                   sel$table$covariance[which.min(sel$table$BIC)])
  by_aic <- hmm_select(xy, 3, covariance = structures, n_starts = 1,
                       n_candidates = 1, criterion = "AIC",
                       labels = series$label,
                       start = "labels", threads = 1)
  expect_identical(by_aic$best$covariance,
                   by_aic$table$covariance[which.min(by_aic$table$AIC)])
  expect_identical(by_aic$table[-8], sel$table[-8])
})

test_that("hmm_select over several sizes: rows, best start per row, methods", {
  set.seed(3)
  sel <- hmm_select(xy, c(3, 1, 2), covariance = c("full", "spherical"),
                    n_starts = 2, threads = 1)
  expect_s3_class(sel, "tarnwick_select")
  expect_identical(sel$table$n_states, rep(1:3, each = 2))
  expect_identical(sel$table$covariance, rep(c("full", "spherical"), 3))
  # One state is not screened; the others have 10 candidates, 2 run on.
  expect_identical(nrow(sel$starts), 2L * (2L + 10L + 10L))
  for (i in seq_len(nrow(sel$table))) {
    mine <- sel$starts[sel$starts$n_states == sel$table$n_states[i] &
                         sel$starts$covariance == sel$table$covariance[i], ]
    expect_identical(sum(mine$stage == "full"), 2L)
    expect_identical(sel$table$logLik[i], max(mine$loglik, na.rm = TRUE))
    expect_equal(sel$table$time[i], sum(mine$time))
  }
  # The truth has 3 states with full covariances.
  expect_identical(sel$best$n_states, 3L)
  expect_s3_class(sel$best, "tarnwick_hmm")
  expect_identical(dim(sel$best$posterior), c(nrow(xy), 3L))
  expect_identical(sel$best$call[[1]], quote(hmm_fit))
  expect_output(print(sel), "Best by BIC: 3 states, full covariance")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(sel), sel)
  expect_silent(plot(sel, criterion = "AIC"))
})

test_that("a failing start is left out with one warning; all failing is an error", {
  expect_warning(
    sel <- hmm_select(xy, 2:3, n_starts = 2, n_candidates = 1,
                      labels = labels_12, start = "labels", threads = 1),
    "1 of 4 starts failed and is left out; the first: .*state 3 has none")
  failed <- !is.na(sel$starts$error)
  expect_identical(sel$starts$n_states[failed], 3L)
  expect_identical(sel$starts$start[failed], 1L)
  expect_true(is.na(sel$starts$loglik[failed]))
  expect_false(anyNA(sel$table$logLik))
  expect_output(print(sel), "1 of 4 starts failed")

  expect_warning(
    sel <- hmm_select(xy, 2:3, n_starts = 1, n_candidates = 1,
                      labels = labels_12, start = "labels", threads = 1),
    "1 of 2 starts failed")
  expect_true(is.na(sel$table$logLik[2]))
  expect_identical(sel$best$n_states, 2L)
  expect_error(hmm_select(xy, 3, n_starts = 1, n_candidates = 1,
                          labels = labels_12, start = "labels"),
               "every fit failed; the first: .*state 3 has none")
  # Screened candidates of other kinds stand in for the one that failed.
  set.seed(2)
  expect_warning(
    sel <- hmm_select(xy, 3, n_starts = 1, labels = labels_12,
                      start = "labels", threads = 1),
    "1 of 10 starts failed")
  expect_false(is.na(sel$table$logLik))
})

test_that("only the returned fit's warnings are given", {
  collect_warnings <- function(code) {
    seen <- character(0)
    withCallingHandlers(code, warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    seen
  }
  set.seed(4)
  seen <- collect_warnings(hmm_select(xy, 2:3, n_starts = 2, max_iter = 2,
                                      threads = 1))
  expect_length(seen, 1L)
  expect_match(seen, "did not converge in 2 iterations")
  set.seed(4)
  expect_length(collect_warnings(hmm_fit(xy, 3, n_starts = 3, max_iter = 2,
                                         threads = 1)), 1L)
})

test_that("progress is signalled once per fit and silent unless asked for", {
  # progressr reports only in interactive sessions unless told otherwise.
  withr::local_options(progressr.enable = TRUE)
  updates <- 0
  set.seed(1)
  withCallingHandlers(
    hmm_select(xy, 1:2, covariance = c("full", "tied"), n_starts = 2,
               threads = 1),
    progression = function(p) {
      if (identical(p$type, "update")) updates <<- updates + p$amount
    })
  # Models of one state: 2 full runs; of two: 10 screened, 2 run on.
  expect_identical(updates, 2 * 2 + 2 * (10 + 2))
  expect_silent(hmm_select(xy, 1:2, n_starts = 1, threads = 1))
  expect_message(hmm_fit(xy, 2, n_starts = 2, max_iter = 2, verbose = TRUE,
                         threads = 1),
                 "2 states, full, (screening|start) [0-9]+: iteration 2: log-likelihood") |>
    suppressMessages() |>
    suppressWarnings()
})

test_that("bad arguments give errors that name them", {
  cases <- list(
    list(quote(hmm_fit(xy, 2, n_starts = 0)), "`n_starts` must be a single whole number"),
    list(quote(hmm_fit(xy, 2, n_starts = "2")), "`n_starts` must be a single whole number"),
    list(quote(hmm_fit(xy, 2, threads = 0)), "`threads` must be NULL or a single whole number"),
    list(quote(hmm_fit(xy, 2, threads = c(1, 2))), "`threads` must be NULL"),
    list(quote(hmm_select(xy, 0:2)), "`n_states` must hold whole numbers of at least 1"),
    list(quote(hmm_select(xy, integer(0))), "`n_states` must hold"),
    list(quote(hmm_select(xy, 2.5)), "`n_states` must hold"),
    list(quote(hmm_select(xy, c(2, Inf))), "`n_states` must hold"),
    list(quote(hmm_select(xy, 1e9)), "every model has at least as many free parameters as the 1200 observed values"),
    list(quote(hmm_select(xy, 2, covariance = c("full", "block"))), "`covariance` must hold one or more of"),
    list(quote(hmm_select(xy, 2, criterion = "DIC")), "`criterion` must be one of \"BIC\", \"AIC\""),
    list(quote(hmm_select(xy, 2, n_starts = 0)), "`n_starts` must be a single whole number"),
    list(quote(hmm_select(xy, 2, threads = -1)), "`threads` must be NULL"),
    list(quote(hmm_select(xy, 2, iterations = 5)), "passes labels, lengths, start, .* not 'iterations'"),
    list(quote(hmm_select(xy, 2, 5)), "`covariance` must hold"),
    list(quote(hmm_select(xy, 2, "full", "BIC", 1, NULL, 3)), "arguments in `...` must be named"),
    list(quote(hmm_select(xy, 2, start = list(means = diag(2)))), "give starting values to hmm_fit"),
    list(quote(hmm_select(xy, 2, start = "best")), "`start` must be one of"),
    list(quote(hmm_select(xy, 2:4, labels = series$label)), "`n_states` must be at least 3, the largest state in `labels`"),
    list(quote(hmm_select(xy, 2, max_iter = -1)), "`max_iter` must be a single whole number"),
    list(quote(hmm_select("a", 2)), "`x` must be a numeric matrix")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
  # Models too large for the data are left out, with one warning.
  expect_warning(sel <- hmm_select(xy, c(2, 1e9), n_starts = 1),
                 "left out 1 model .*1000000000 states full")
  expect_identical(sel$table$n_states, 2L)
})

test_that("a cluster of two local processes gives the sequential results", {
  skip_if_not_installed("parallelly")
  set.seed(21)
  seq_sel <- hmm_select(xy, 1:3, covariance = c("full", "diagonal"),
                        n_starts = 2)
  set.seed(21)
  seq_fit <- hmm_fit(xy, 3, n_starts = 3)

  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  local_plan(future::cluster, workers = cl)
  expect_identical(future::nbrOfWorkers(), 2L)
  set.seed(21)
  cl_sel <- hmm_select(xy, 1:3, covariance = c("full", "diagonal"),
                       n_starts = 2)
  set.seed(21)
  cl_fit <- hmm_fit(xy, 3, n_starts = 3)

  columns <- setdiff(names(seq_sel$table), "time")
  expect_equal(cl_sel$table[columns], seq_sel$table[columns],
               tolerance = 1e-8)
  expect_equal(cl_sel$starts$loglik, seq_sel$starts$loglik, tolerance = 1e-8)
  expect_equal(cl_sel$best$posterior, seq_sel$best$posterior,
               tolerance = 1e-8)
  expect_equal(cl_fit$starts, seq_fit$starts, tolerance = 1e-8)
  expect_equal(cl_fit$means, seq_fit$means, tolerance = 1e-8)

  # Local worker processes started by the plan itself.
  local_plan(future::multisession, workers = 2)
  set.seed(21)
  ms_fit <- hmm_fit(xy, 3, n_starts = 3)
  expect_equal(ms_fit$starts, seq_fit$starts, tolerance = 1e-8)
  expect_equal(ms_fit$means, seq_fit$means, tolerance = 1e-8)
})
