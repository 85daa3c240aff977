# Forecast pseudo-residuals: against a forward filter in plain R, on long
# series, on shards, and their distribution under the right and a wrong
# model.

# Pseudo-residuals by a plain forward filter: at every row, the forecast
# weights given the rows before it (a point mass on a known label), the
# mixture of the marginal distribution functions, then the filter update
# with the density of the observed values.
# With covariates, `start` is a K x S matrix (one column per sequence), and
# `A(t)` (the move from row t) and `means(t)` (K x p) are functions of the
# row.
residuals_by_hand <- function(X, lengths, labels, start, A, means, covariances,
                              df = NULL) {
  K <- NROW(start)
  out <- X
  out[] <- NA
  A_at <- if (is.function(A)) A else function(t) A
  means_at <- if (is.function(means)) means else function(t) means
  dens <- function(x, k, means) {
    o <- which(!is.na(x))
    if (!length(o)) return(1)
    S <- as.matrix(covariances[o, o, k])
    q <- sum((x[o] - means[k, o]) * solve(S, x[o] - means[k, o]))
    m <- length(o)
    if (is.null(df)) return(exp(-q / 2) / sqrt((2 * pi)^m * det(S)))
    nu <- df[k]
    gamma((nu + m) / 2) / (gamma(nu / 2) * (nu * pi)^(m / 2) * sqrt(det(S))) *
      (1 + q / nu)^(-(nu + m) / 2)
  }
  cdf <- function(x, k, j, means) {
    z <- (x - means[k, j]) / sqrt(covariances[j, j, k])
    if (is.null(df)) pnorm(z) else pt(z, df[k])
  }
  row <- 0
  for (s in seq_along(lengths)) {
    w <- if (is.matrix(start)) start[, s] else start
    for (t in row + seq_len(lengths[s])) {
      mu <- means_at(t)
      if (!is.na(labels[t])) w <- as.numeric(seq_len(K) == labels[t])
      for (j in which(!is.na(X[t, ]))) {
        out[t, j] <- qnorm(sum(w * vapply(seq_len(K), cdf, 0, x = X[t, j], j = j,
                                          means = mu)))
      }
      f <- w * vapply(seq_len(K), function(k) dens(X[t, ], k, mu), 0)
      if (t < row + lengths[s]) w <- drop((f / sum(f)) %*% A_at(t))
    }
    row <- row + lengths[s]
  }
  out
}

# A tiny 2-state model in 2 variables with two sequences, labels (at a
# sequence's first row, inside one, at a row with no value), partly missing
# rows followed by unlabelled ones, and a wholly missing row.
tiny_case <- function() {
  set.seed(11)
  X <- cbind(a = c(0.3, 2.9, 3.4, NA, -0.2, NA, 3.1, 2.2, -1.1),
             b = c(1.1, NA, 4.0, NA, 0.4, 0.1, 2.6, 3.9, 0.7))
  list(X = X, lengths = c(4, 5), labels = c(NA, NA, NA, 2, 1, NA, NA, 2, NA),
       start = c(0.3, 0.7),
       A = matrix(c(0.85, 0.2, 0.15, 0.8), 2),
       means = rbind(c(0, 0.5), c(3, 3)),
       covariances = array(c(1, 0.4, 0.4, 0.8, 1.5, -0.6, -0.6, 2), c(2, 2, 2)))
}

tiny_fit <- function(case, family = "gaussian", df = NULL) {
  hmm_fit(case$X, 2, family = family, df = df, max_iter = 0,
          start = list(pi = case$start, A = case$A, means = case$means,
                       covariances = case$covariances))
}

test_that("pseudo-residuals equal a plain forward filter, with labels, sequences and missing values", {
  case <- tiny_case()
  for (family in c("gaussian", "t")) {
    df <- if (family == "t") c(3, 7.5)
    fit <- tiny_fit(case, family, df)
    got <- residuals(fit, case$X, labels = case$labels, lengths = case$lengths,
                     initial = case$start)
    want <- residuals_by_hand(case$X, case$lengths, case$labels, case$start,
                              case$A, case$means, case$covariances, df)
    expect_equal(got, want, tolerance = 1e-10)
    expect_identical(is.na(got), is.na(case$X))
    expect_identical(colnames(got), c("a", "b"))
    # Forward blocks of 2 rows (a labelled row starts one) give the same.
    d <- Tarnwick:::.method_data(fit, case$X, case$labels, case$lengths, "newdata")
    par <- Tarnwick:::.method_params(fit, case$start, FALSE)
    expect_equal(Tarnwick:::.pseudo_residuals(d, par, block = 2L), want,
                 tolerance = 1e-10, ignore_attr = TRUE)
    # The filter's densities are the fit's: the same log-likelihood.
    expect_equal(sum(Tarnwick:::.forecast_weights(d, par, block = 2L)$loglik),
                 hmm_loglik(fit, case$X, case$labels, case$lengths,
                            initial = case$start), tolerance = 1e-10)
  }
  # On the fitted data: its labels and the fitted start unless given.
  fit <- hmm_fit(case$X, 2, labels = case$labels, lengths = case$lengths,
                 max_iter = 0, start = list(pi = case$start, A = case$A,
                                            means = case$means,
                                            covariances = case$covariances))
  expect_equal(residuals(fit),
               residuals_by_hand(case$X, case$lengths, case$labels, fit$pi,
                                 case$A, case$means, case$covariances),
               tolerance = 1e-10)
  expect_equal(residuals(fit, labels = rep(NA, 9))[1:2, ],
               residuals_by_hand(case$X, case$lengths, rep(NA, 9), fit$pi,
                                 case$A, case$means, case$covariances)[1:2, ],
               tolerance = 1e-10)
})

test_that("far values and labels the model rules out are reported honestly", {
  case <- tiny_case()
  fit <- tiny_fit(case)
  far <- residuals(fit, rbind(c(0, 0), c(60, -70)), initial = c(1, 0))
  # Beyond where u rounds to 1: the tail in log space keeps them finite.
  expect_true(all(is.finite(far)))
  expect_gt(far[2, 1], 40)
  expect_lt(far[2, 2], -40)
  # From state 1 the chain cannot reach state 2: after the label says it
  # did, nothing is forecast.
  fit$A[] <- c(1, 0.2, 0, 0.8)
  r <- residuals(fit, case$X[1:4, ], labels = c(NA, 2, NA, NA),
                 initial = c(1, 0))
  expect_true(all(is.finite(r[1:2, 1])))
  expect_true(all(is.nan(r[3, ])))
})

test_that("residuals() refuses stray arguments and `save` without shards", {
  fit <- tiny_fit(tiny_case())
  expect_error(residuals(fit, type = "x"), "not `type`")
  expect_error(residuals(fit, save = identity), "hmm_shards")
  expect_error(residuals(fit, tiny_case()$X[, 1]), "2 columns")
})

test_that("the filter keeps its precision over a long series", {
  set.seed(5)
  fit <- tiny_fit(tiny_case())
  n <- 20000
  x <- simulate(fit, n = n, seed = 3)[[1]][, c("a", "b")]
  d <- Tarnwick:::.method_data(fit, x, NULL, NULL, "newdata")
  par <- Tarnwick:::.method_params(fit, NULL, FALSE)
  one <- Tarnwick:::.pseudo_residuals(d, par, block = n)
  blocks <- Tarnwick:::.pseudo_residuals(d, par, block = 1000L)
  expect_equal(blocks, one, tolerance = 1e-9)
  expect_gt(ks.test(blocks[, 1], "pnorm")$p.value, 0.001)
  expect_equal(sum(Tarnwick:::.forecast_weights(d, par)$loglik),
               hmm_loglik(fit, x), tolerance = 1e-10)
})

test_that("residuals are standard normal under the right model and not under a wrong one", {
  # A small version of bench/residuals-ks.R: 3 well separated states.
  truth <- hmm_fit(c(rnorm(30), rnorm(30, 4), rnorm(30, 8)), 3, max_iter = 0,
                   start = list(pi = rep(1 / 3, 3),
                                A = matrix(c(0.9, 0.05, 0.05, 0.05, 0.9, 0.05,
                                             0.05, 0.05, 0.9), 3),
                                means = matrix(c(0, 4, 8), 3),
                                covariances = array(1, c(1, 1, 3))))
  sims <- simulate(truth, nsim = 20, n = 1000, seed = 9)
  p_right <- vapply(sims, function(s) {
    ks.test(residuals(truth, s$x), "pnorm")$p.value
  }, 0)
  expect_gte(sum(p_right > 0.01), 18)
  p_wrong <- vapply(sims[1:5], function(s) {
    two <- suppressWarnings(hmm_fit(s$x, 2, n_starts = 1))
    ks.test(residuals(two), "pnorm")$p.value
  }, 0)
  expect_true(all(p_wrong < 0.01))
})

test_that("plot(type = \"residuals\") draws a QQ plot and the autocorrelation per variable", {
  case <- tiny_case()
  set.seed(2)
  x <- simulate(tiny_fit(case), n = 200, seed = 4)[[1]][, c("a", "b")]
  x[c(3, 50), 1] <- NA
  fit <- suppressWarnings(hmm_fit(x, 2, n_starts = 1))
  file <- tempfile(fileext = ".png")
  grDevices::png(file)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  before <- par("mfrow", "mar", "oma")
  expect_identical(plot(fit, type = "residuals", main = "title", pch = 3),
                   fit)
  expect_identical(par("mfrow", "mar", "oma"), before)
  expect_silent(plot(fit, type = "residuals", newdata = x[1:80, ]))
})

test_that("residuals on data held by hmm_shards() are those of the same data in memory", {
  skip_if_not_installed("parallelly")
  set.seed(8)
  fit <- tiny_fit(tiny_case())
  x <- lapply(simulate(fit, nsim = 3, n = 60, seed = 12), function(s) {
    as.matrix(s[, c("a", "b")])
  })
  x[[2]][c(4, 9), 1] <- NA
  labels <- list(NULL, ifelse(seq_len(60) %% 7 == 0, 2, NA), NULL)
  dir <- withr::local_tempdir()
  files <- file.path(dir, c("one.rds", "two.rds"))
  saveRDS(x[[1]], files[1])
  saveRDS(list(x = rbind(x[[2]], x[[3]]), labels = c(labels[[2]], rep(NA, 60)),
               lengths = c(60, 60)), files[2])
  cl <- parallelly::makeClusterPSOCK(1L, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  withr::defer(parallel::stopCluster(cl))
  shards <- hmm_shards(cl, files, readRDS, threads = 1)
  held <- residuals(fit, shards)
  expect_output(print(held), "Pseudo-residuals of 2 parts")
  want <- residuals(fit, x, labels = list(rep(NA, 60), labels[[2]], rep(NA, 60)))
  expect_equal(hmm_gather(held), want, tolerance = 1e-12)
  expect_equal(hmm_gather(held, 2), want[61:180, ], tolerance = 1e-12)
  expect_null(residuals(fit, shards, initial = c(0.5, 0.5),
                        save = function(part, value) part))
  expect_error(residuals(fit, shards, labels = rep(1, 180)), "labels")
  shard_fit <- suppressWarnings(hmm_fit(shards, 2, max_iter = 3))
  expect_error(plot(shard_fit, type = "residuals"), "hmm_gather")
  grDevices::pdf(NULL)
  expect_silent(plot(shard_fit, type = "residuals", newdata = x[[1]]))
  grDevices::dev.off()
})

test_that("with covariates the residuals follow each row's transitions and means and each sequence's first row, Gaussian and t", {
  case <- tiny_case()
  set.seed(12)
  frame <- data.frame(load = rnorm(9), temp = runif(9, -1, 1),
                      site = rep(c("u", "v"), c(4, 5)))
  # The last row of a sequence moves nowhere: its covariate is never read.
  frame$load[4] <- NA
  starts <- c(1, 5)
  cases <- list(list(c("transition", "means", "initial")), list("transition"),
                list("means"), list(c("transition", "means"), df = c(3, 7.5)))
  for (cv in cases) {
    parts <- cv[[1]]
    fit <- covariate_fit(case$X, frame, 2, parts, lengths = case$lengths)
    if (!is.null(cv$df)) {
      fit$family <- "t"
      fit$df <- cv$df
    }
    Zt <- cbind(1, frame$load)
    Zm <- cbind(1, frame$temp)
    first <- if ("initial" %in% parts) {
      ic <- unname(fit$initial_coef)
      vapply(starts, function(r) {
        e <- exp(drop(ic %*% c(1, frame$site[r] == "v")))
        e / sum(e)
      }, numeric(2))
    } else matrix(fit$pi, 2, 2)
    want <- residuals_by_hand(
      case$X, case$lengths, case$labels, first,
      if ("transition" %in% parts) function(t) transition_at_row(fit, Zt[t, ]) else unname(fit$A),
      if ("means" %in% parts) function(t) means_at_row(fit, Zm[t, ]) else unname(fit$means),
      unname(fit$covariances), cv$df)
    got <- residuals(fit, case$X, labels = case$labels, lengths = case$lengths,
                     data = frame, initial = "fitted")
    expect_equal(got, want, tolerance = 1e-10, ignore_attr = TRUE,
                 label = paste(parts, collapse = "+"))
    expect_identical(is.na(got), is.na(case$X))
    # Blocks of 2 rows compute the moves a block at a time.
    d <- Tarnwick:::.method_data(fit, case$X, case$labels, case$lengths,
                                 "newdata", frame)
    par <- Tarnwick:::.method_params(fit, "fitted", FALSE)
    expect_equal(Tarnwick:::.pseudo_residuals(d, par, block = 2L), want,
                 tolerance = 1e-10, ignore_attr = TRUE)
    # The filter's densities are the fit's: the same log-likelihood.
    w <- Tarnwick:::.forecast_weights_covariates(d, par, Tarnwick:::.row_means(d, par), 2L)
    expect_equal(sum(w$loglik),
                 hmm_loglik(fit, case$X, case$labels, case$lengths,
                            initial = "fitted", data = frame), tolerance = 1e-10)
  }
  # Covariates as columns of the data, and residuals of the fitted data.
  fit <- covariate_fit(case$X, frame, 2, "means", lengths = case$lengths)
  expect_identical(residuals(fit, cbind(case$X, temp = frame$temp),
                             labels = case$labels, lengths = case$lengths),
                   residuals(fit, case$X, labels = case$labels,
                             lengths = case$lengths, data = frame))
  expect_equal(residuals(fit), residuals(fit, case$X, lengths = case$lengths,
                                         data = frame, initial = "fitted"))
  frame$temp[2] <- NA
  expect_error(residuals(fit, case$X, lengths = case$lengths, data = frame),
               "'temp' of `means` is missing at row 2")
})

test_that("residuals with covariates are standard normal under the right model and not under flat means", {
  set.seed(21)
  n <- 1500
  frame <- data.frame(load = rnorm(n), temp = runif(n, -2, 2), site = "u")
  truth <- covariate_fit(matrix(rnorm(2 * n), n, 2, dimnames = list(NULL, c("a", "b"))),
                         frame, 2, c("transition", "means"), seed = 4)
  truth$mean_coef[, "temp", ] <- c(1.5, -1, -1.5, 1)
  sims <- simulate(truth, nsim = 10, data = frame, seed = 9)
  p_right <- vapply(sims, function(s) {
    ks.test(residuals(truth, as.matrix(s[, c("a", "b")]), data = frame)[, 1],
            "pnorm")$p.value
  }, 0)
  expect_gte(sum(p_right > 0.01), 9)
  # The means at the average temperature (what the means of the fit show)
  # miss the slopes.
  flat <- truth
  flat$mean_coef[, "temp", ] <- 0
  p_wrong <- vapply(sims[1:3], function(s) {
    ks.test(residuals(flat, as.matrix(s[, c("a", "b")]), data = frame)[, 1],
            "pnorm")$p.value
  }, 0)
  expect_true(all(p_wrong < 0.01))
})
