# hmm_fit(): agreement with the baum_welch driver, parameter recovery under
# each covariance structure, sequences and missing rows, the exact path,
# thread counts, warnings and the messages for bad input.

three_state <- function() {
  list(pi = c(0.5, 0.3, 0.2),
       A = matrix(c(0.9, 0.05, 0.05, 0.05, 0.9, 0.05, 0.05, 0.1, 0.85), 3,
                  byrow = TRUE),
       means = rbind(c(0, 0), c(3, 1), c(0, 3)),
       covariances = array(c(1, 0.3, 0.3, 1, 0.5, -0.2, -0.2, 0.8,
                             1.5, 0, 0, 0.6), c(2, 2, 3)))
}

series_from <- function(par, n, seed) {
  model <- fixed_model(matrix(0, 2, ncol(par$means)), par$pi, par$A,
                       par$means, par$covariances)
  draw_series(model, n, seed)
}

test_that("with a given start, full covariances and no floor, the trace is the driver's", {
  par <- three_state()
  s <- series_from(par, 400, seed = 11)
  X <- as.matrix(s[, -1])
  labels <- rep(NA_real_, 400)
  known <- seq(5, 400, by = 9)
  labels[known] <- as.integer(s$state[known])
  start <- list(pi = c(0.4, 0.3, 0.3), A = matrix(1 / 3, 3, 3),
                means = rbind(c(0.5, 0), c(2, 2), c(-1, 2)),
                covariances = array(diag(2), c(2, 2, 3)))
  driver <- baum_welch(X, labels, 3L, start$pi, start$A,
                       lapply(1:3, function(k) start$means[k, ]),
                       lapply(1:3, function(k) start$covariances[, , k]),
                       40L, -1, TRUE)
  fit <- suppressWarnings(hmm_fit(X, 3, labels = labels, start = start,
                                  min_covar = 0, max_iter = 40, tol = 0))
  # hmm_fit stops once the change is exactly 0; the driver runs on
  n <- fit$n_iter
  expect_gt(n, 10)
  expect_equal(fit$loglik_trace, drop(driver$log_lik_vec)[1 + seq_len(n)],
               tolerance = 1e-10)
  expect_equal(unname(fit$A), exp(driver$Mstep$logAhat), tolerance = 1e-8)
  expect_equal(unname(fit$means), t(sapply(driver$Mstep$means_hat, c)),
               tolerance = 1e-8)
  # the exact log-space path follows the same trace (as many iterations)
  old <- options(Tarnwick.exact = TRUE)
  on.exit(options(old))
  exact <- suppressWarnings(hmm_fit(X, 3, labels = labels, start = start,
                                    min_covar = 0, max_iter = 40, tol = 0))
  n <- min(n, exact$n_iter)
  expect_equal(exact$loglik_trace[1:n], fit$loglik_trace[1:n],
               tolerance = 1e-12)
  # Where a change of exactly 0 first occurs is down to rounding, so the
  # posteriors are compared after a number of iterations both reach.
  fixed_length <- function() {
    suppressWarnings(hmm_fit(X, 3, labels = labels, start = start,
                             min_covar = 0, max_iter = 15, tol = 0))
  }
  options(Tarnwick.exact = FALSE)
  fast <- fixed_length()
  options(Tarnwick.exact = TRUE)
  expect_equal(fixed_length()$posterior, fast$posterior, tolerance = 1e-10)
})

test_that("each covariance structure recovers a known model and keeps its shape", {
  par <- three_state()
  s <- series_from(par, 3000, seed = 21)
  X <- as.matrix(s[, -1])
  true_sd <- sqrt(apply(par$covariances, 3, diag))
  for (structure in c("full", "diagonal", "spherical", "tied")) {
    set.seed(3)
    fit <- hmm_fit(X, 3, start = list(means = par$means + 0.3),
                   covariance = structure)
    expect_true(fit$converged, info = structure)
    expect_equal(unname(fit$means), par$means, tolerance = 0.1,
                 info = structure)
    expect_equal(unname(diag(fit$A)), diag(par$A), tolerance = 0.05,
                 info = structure)
    S <- fit$covariances
    off <- S[1, 2, ]
    switch(structure,
      full = expect_equal(unname(sqrt(apply(S, 3, diag))), true_sd,
                          tolerance = 0.1),
      diagonal = expect_identical(unname(off), rep(0, 3)),
      spherical = {
        expect_identical(unname(off), rep(0, 3))
        expect_identical(unname(S[1, 1, ]), unname(S[2, 2, ]))
      },
      tied = expect_identical(S[, , 1], S[, , 3], ignore_attr = TRUE))
    expect_equal(fit$loglik, hmm_loglik(fit, X, initial = "fitted"), tolerance = 1e-12)
  }
})

test_that("one M-step gives the weighted moments by hand under each structure", {
  par <- three_state()
  X <- as.matrix(series_from(par, 200, seed = 5)[, -1])
  X[c(10, 11), ] <- NA  # weight for the transitions, none for the moments
  d <- list(X = X, lengths = c(120L, 80L), labels = numeric(0))
  es <- Tarnwick:::.estep(d, par, posteriors = TRUE)
  g <- es$posteriors
  obs <- complete.cases(X)
  w <- colSums(g[obs, ])
  means <- t(sapply(1:3, function(k) colSums(g[obs, k] * X[obs, ]) / w[k]))
  scatter <- lapply(1:3, function(k) {
    Z <- sweep(X[obs, ], 2, means[k, ])
    crossprod(Z, g[obs, k] * Z) / w[k]
  })
  floors <- c(0.01, 0.2)
  tied <- Reduce(`+`, Map(`*`, scatter, w)) / sum(w) + diag(floors)
  want <- list(
    full = lapply(scatter, function(S) S + diag(floors)),
    diagonal = lapply(scatter, function(S) diag(diag(S) + floors)),
    spherical = lapply(scatter, function(S) diag(mean(diag(S)) + max(floors), 2)),
    tied = rep(list(tied), 3))
  for (structure in names(want)) {
    up <- Tarnwick:::.mstep(es, par, structure, floors)
    expect_length(up$empty, 0)
    expect_equal(up$par$means, unname(means), tolerance = 1e-12, info = structure)
    expect_equal(up$par$covariances, array(unlist(want[[structure]]), c(2, 2, 3)),
                 tolerance = 1e-12, info = structure)
    expect_equal(up$par$pi, (g[1, ] + g[121, ]) / 2, tolerance = 1e-12)
    expect_equal(up$par$A, es$transitions / rowSums(es$transitions),
                 tolerance = 1e-12)
  }
  # A state without weight keeps its mean and covariance; the tied
  # covariance comes from the others.
  es$weight_observed[3] <- 0
  for (structure in c("full", "tied")) {
    up <- Tarnwick:::.mstep(es, par, structure, floors)
    expect_identical(up$empty, 3L)
    expect_equal(up$par$means[3, ], par$means[3, ])
    kept <- if (structure == "full") par$covariances[, , 3] else
      Reduce(`+`, Map(`*`, scatter[1:2], w[1:2])) / sum(w[1:2]) + diag(floors)
    expect_equal(up$par$covariances[, , 3], unname(kept), tolerance = 1e-12)
  }
})

test_that("a narrow state far from the others keeps its own variance", {
  set.seed(1)
  s <- rep(rep(1:2, each = 200), 10)
  x <- ifelse(s == 1, rnorm(4000, 0, 1e-2), rnorm(4000, 1e6, 50))
  fit <- expect_silent(hmm_fit(x, 2, min_covar = 0))
  narrow <- which.min(fit$means[, 1])
  own <- mean((x[s == 1] - mean(x[s == 1]))^2)
  expect_lt(abs(fit$covariances[1, 1, narrow] / own - 1), 0.01)
  # one M-step from the true parameters
  truth <- list(pi = c(0.5, 0.5), A = matrix(c(0.995, 0.005, 0.005, 0.995), 2),
                means = matrix(c(0, 1e6), 2), covariances = array(c(1e-4, 2500), c(1, 1, 2)))
  d <- list(X = matrix(x), lengths = 4000L, labels = numeric(0))
  es <- Tarnwick:::.estep(d, truth)
  up <- Tarnwick:::.mstep(es, truth, "full", 0)
  expect_equal(up$par$covariances[1, 1, 1], own, tolerance = 1e-10)
})

test_that("the free parameters are counted for each structure", {
  X <- matrix(rnorm(300), ncol = 3)
  df <- c(full = 2 + 6 + 9 + 18, diagonal = 2 + 6 + 9 + 9,
          spherical = 2 + 6 + 9 + 3, tied = 2 + 6 + 9 + 6)
  for (structure in names(df)) {
    set.seed(1)
    fit <- suppressWarnings(hmm_fit(X, 3, covariance = structure,
                                    max_iter = 3))
    ll <- logLik(fit)
    expect_identical(attr(ll, "df"), df[[structure]], info = structure)
    # rows, not values
    expect_identical(attr(ll, "nobs"), 100L)
    expect_equal(AIC(fit), -2 * fit$loglik + 2 * df[[structure]])
    expect_equal(BIC(fit), -2 * fit$loglik + log(100) * df[[structure]])
  }
})

test_that("one state is the Gaussian maximum-likelihood fit", {
  X <- cbind(a = rnorm(50), b = rnorm(50, 2))
  fit <- hmm_fit(X, 1, min_covar = 0)
  S <- crossprod(sweep(X, 2, colMeans(X))) / 50
  expect_equal(fit$means[1, ], colMeans(X))
  expect_equal(fit$covariances[, , 1], S)
  expect_equal(fit$loglik,
               sum(dens_by_hand(X, fit$means, array(S, c(2, 2, 1)))))
  expect_identical(dimnames(fit$means), list("S1", c("a", "b")))
})

test_that("several sequences sum their log-likelihoods, given as a list or by lengths", {
  par <- three_state()
  s <- series_from(par, 300, seed = 5)
  X <- as.matrix(s[, -1])
  a <- X[1:120, ]
  b <- X[121:300, ]
  single <- X[1, , drop = FALSE]  # a sequence of one row
  model <- fixed_model(X, par$pi, par$A, par$means, par$covariances)
  expect_equal(hmm_loglik(model, list(a, b, single)),
               hmm_loglik(model, a) + hmm_loglik(model, b) +
                 hmm_loglik(model, single), tolerance = 1e-12)
  set.seed(9)
  by_list <- hmm_fit(list(a, b, single), 3)
  set.seed(9)
  by_lengths <- hmm_fit(X[c(1:300, 1), ], 3, lengths = c(120, 180, 1))
  expect_identical(by_list$loglik_trace, by_lengths$loglik_trace)
  expect_identical(by_list$posterior, by_lengths$posterior)
})

test_that("a missing row carries no emission but still links its neighbours", {
  par <- three_state()
  X <- as.matrix(series_from(par, 30, seed = 8)[, -1])
  X[c(4, 17, 22), ] <- NA
  model <- fixed_model(X, par$pi, par$A, par$means, par$covariances)
  # By hand: emissions from the existing density routine, log 1 where
  # anything is missing, then the existing forward recursion.
  logB <- sapply(1:3, function(k) {
    log_multivariate_normal_density(X, par$means[k, ], par$covariances[, , k])
  })
  logB[!complete.cases(X), ] <- 0
  la <- log_forward_algorithm_cpp(log(par$pi), log(par$A), logB,
                                  rep(NA_real_, 30))
  expect_equal(hmm_loglik(model, X, initial = "fitted"), log_sum_cpp(la[30, , drop = FALSE]),
               tolerance = 1e-12)
  # missing rows take no part in the mean and covariance updates
  fit <- hmm_fit(X, 1, min_covar = 0)
  expect_equal(fit$means[1, ], colMeans(X[complete.cases(X), ]),
               ignore_attr = TRUE)
  expect_identical(fit$nobs, 27L)  # the rows with an observed value
  expect_identical(nrow(fit$posterior), 30L)
})

test_that("switches the transitions make almost impossible agree with enumeration", {
  # 1e-250 is still kept by the scaled sums, with the far emissions
  # dropped once shown negligible; below 1e-280 the sequence goes to log
  # space.
  X <- matrix(c(0, 0.2, 50, 50.1, 0.1), ncol = 1)
  for (switch in c(1e-250, 1e-300)) {
    A <- matrix(c(1 - switch, switch, switch, 1 - switch), 2)
    model <- fixed_model(X, c(0.5, 0.5), A, matrix(c(0, 50), 2),
                         array(1, c(1, 1, 2)))
    d <- Tarnwick:::.method_data(model, X, NULL, NULL)
    es <- Tarnwick:::.estep(d, Tarnwick:::.params(model), 0)
    expect_identical(es$log_space_sequences, as.integer(switch < 1e-280))
    truth <- enumerate_paths(X, c(0.5, 0.5), A, matrix(c(0, 50), 2),
                             array(1, c(1, 1, 2)))
    expect_equal(hmm_loglik(model, X, initial = "fitted"), truth$loglik, tolerance = 1e-12)
    expect_equal(unname(model$posterior), truth$posterior, tolerance = 1e-12)
  }
})

test_that("the thread count changes no result", {
  par <- three_state()
  X <- as.matrix(series_from(par, 600, seed = 2)[, -1])
  X[c(5, 77), 2] <- NA
  runs <- lapply(c(1, 2), function(n) on_threads(n, {
    set.seed(4)
    list(one = hmm_fit(X, 3, max_iter = 20, tol = 1e-6),
         many = hmm_fit(X, 3, lengths = rep(60, 10), max_iter = 20,
                        tol = 1e-6),
         path = hmm_decode(fixed_model(X, par$pi, par$A, par$means,
                                       par$covariances)))
  }))
  expect_lte(runs[[1]]$threads, 1L)
  expect_identical(runs[[2]]$threads, 2L)
  for (what in c("one", "many", "path")) {
    a <- runs[[1]]$value[[what]]
    b <- runs[[2]]$value[[what]]
    if (is.list(a)) a$call <- b$call <- NULL
    expect_identical(a, b, info = what)
  }
})

test_that("labels constrain the fit and factor levels name the states", {
  x <- c(rnorm(40), rnorm(40, 4), rnorm(40))
  labels <- factor(rep(NA, 120), levels = c("low", "high"))
  labels[c(5, 50, 100)] <- c("low", "high", "low")
  set.seed(1)
  fit <- hmm_fit(x, 3, labels = labels)
  expect_identical(names(fit$pi), c("low", "high", "S3"))
  expect_equal(unname(fit$posterior[c(5, 50, 100), ]),
               rbind(c(1, 0, 0), c(0, 1, 0), c(1, 0, 0)))
  set.seed(1)
  by_number <- hmm_fit(x, 3, labels = as.integer(labels))
  expect_equal(unname(by_number$means), unname(fit$means))
})

test_that("starting values come from labels, random rows or k-means in state order", {
  x <- cbind(u = c(rnorm(30), rnorm(30, 5)), v = c(rnorm(30), rnorm(30, -5)))
  labels <- rep(NA, 60)
  labels[c(2, 7, 40, 50, 55)] <- c(2, 2, 1, 1, 1)
  from_labels <- hmm_fit(x, 2, labels = labels, start = "labels", max_iter = 0)
  expect_equal(from_labels$means,
               rbind(colMeans(x[c(40, 50, 55), ]), colMeans(x[c(2, 7), ])),
               ignore_attr = TRUE)
  set.seed(5)
  random <- hmm_fit(x, 2, start = "random", max_iter = 0)
  expect_true(all(apply(random$means, 1, function(m) any(colSums(t(x) == m) == 2))))
  expect_identical(random$covariances[, , 1], random$covariances[, , 2])
  # k-means starts state k from its labelled rows, so the labelled states
  # keep their numbers
  set.seed(5)
  km <- hmm_fit(x, 2, labels = labels, max_iter = 0)
  expect_gt(km$means[1, "u"], 3)
  expect_lt(km$means[2, "u"], 2)
})

test_that("warnings: no convergence, a state without weight", {
  x <- c(rnorm(50), rnorm(50, 3))
  set.seed(1)
  expect_warning(expect_message(hmm_fit(x, 2, max_iter = 2, verbose = TRUE),
                                "iteration 2: log-likelihood"),
                 "did not converge in 2 iterations")
  expect_warning(
    fit <- hmm_fit(x, 3, start = list(means = c(0, 3, 1e4))),
    "state S3 received no weight and kept its parameters")
  expect_identical(fit$means[3, 1], 1e4)
})

test_that("a state collapsing onto one point ends the fit only without a floor", {
  x <- c(rnorm(60), rep(8, 4))
  start <- list(means = c(0, 8), covariances = array(c(1, 1), c(1, 1, 2)))
  err <- expect_error(hmm_fit(x, 2, start = start, min_covar = 0),
                      class = "tarnwick_not_positive_definite")
  expect_match(conditionMessage(err),
               "covariance of state S2 is not positive definite.*min_covar")
  expect_identical(err$state, "S2")
  # the compiled E-step raises the class itself, with the state's number
  par <- list(pi = c(0.5, 0.5), A = diag(2), means = matrix(c(0, 8), 2),
              covariances = array(c(1, -1), c(1, 1, 2)))
  d <- list(X = matrix(x), lengths = length(x), labels = numeric(0))
  err <- expect_error(Tarnwick:::.estep(d, par),
                      class = "tarnwick_not_positive_definite")
  expect_identical(err$state, 2L)
  # with a floor the state sits on it, and the fit says so
  expect_warning(fit <- hmm_fit(x, 2, start = start, min_covar = 1e-4),
                 "at least half of the fitted variance of state S2 in column 'x'")
  expect_equal(fit$covariances[1, 1, 2], fit$floors[["x"]], ignore_attr = TRUE)
})

# The floor's variance by hand: the squared median of the nonzero absolute
# differences of successive observed values, within each sequence, over
# sqrt(2) * qnorm(0.75); the column's variance when there is none.
floor_by_hand <- function(seqs) {
  X <- do.call(rbind, seqs)
  vapply(seq_len(ncol(X)), function(j) {
    dif <- unlist(lapply(seqs, function(s) {
      v <- s[!is.na(s[, j]), j]
      abs(diff(v))
    }))
    dif <- dif[dif > 0]
    v <- (stats::median(dif) / (sqrt(2) * qnorm(0.75)))^2
    if (!length(dif) || v == 0) var(X[, j], na.rm = TRUE) else v
  }, numeric(1))
}

test_that("the floor comes from the spread within states, which a far state does not move", {
  # A sensor writing a fault code far away: the column's variance is 8e6,
  # the spread within each state 1.
  set.seed(1)
  x <- c(rnorm(200), rnorm(200, 3), rnorm(40, 1e4))
  fit <- function(...) {
    set.seed(2)
    hmm_fit(x, 3, ...)
  }
  default <- expect_silent(fit())
  tiny <- fit(min_covar = 1e-12)
  expect_equal(default$floors, 1e-6 * floor_by_hand(list(matrix(x))),
               tolerance = 1e-14, ignore_attr = TRUE)
  expect_lt(default$floors[[1]], 2e-6)
  # the fit with a negligible floor is the oracle
  expect_equal(default$loglik, tiny$loglik, tolerance = 1e-6)
  expect_equal(sort(sqrt(default$covariances[1, 1, ])),
               sort(sqrt(tiny$covariances[1, 1, ])), tolerance = 1e-5)
  expect_true(all(abs(sqrt(default$covariances[1, 1, ]) - 1) < 0.1))
  expect_equal(sort(default$means[, 1]), sort(tiny$means[, 1]),
               tolerance = 1e-8)
  # hmm_select() and its screening use the same floors
  set.seed(2)
  chosen <- hmm_select(x, 2:3, n_candidates = 2)
  expect_identical(chosen$best$floors, default$floors)
})

test_that("the floor's scale skips gaps, sequence ends and repeated values", {
  set.seed(9)
  sticky <- function(n, jump) {
    s <- rep(rep(0:1, length.out = 8), each = n / 8)
    cbind(a = rnorm(n) + jump * s, b = round(rnorm(n, 50 * s, 3)))
  }
  seqs <- list(sticky(80, 1e3), sticky(160, -40), sticky(40, 7))
  seqs[[1]][c(1, 5:9, 80), 1] <- NA
  seqs[[2]][c(3, 4, 160), 2] <- NA
  seqs[[3]][, 2] <- NA  # a sequence with no value in a column
  cases <- list(
    "sequences with gaps" = seqs,
    "a sequence with one value in a column" =
      list(seqs[[1]], replace(seqs[[2]][1:2, ], 2, NA), seqs[[3]]),
    "a column constant within each sequence: its variance" =
      lapply(seq_along(seqs), function(i) cbind(seqs[[i]][, 1], c = i)),
    "one column that changes only once" =
      list(cbind(u = rep(c(0, 1), c(30, 30)))),
    "a spread within states whose square underflows: the variance" =
      list(cbind(t = c(rnorm(30), 1e20 + rnorm(30)) * 1e-170))
  )
  for (name in names(cases)) {
    seq_list <- cases[[name]]
    fits <- suppressWarnings(list(
      list = hmm_fit(seq_list, 1, max_iter = 1, min_covar = 1e-3),
      lengths = hmm_fit(do.call(rbind, seq_list), 1, max_iter = 1,
                        min_covar = 1e-3,
                        lengths = vapply(seq_list, nrow, 1L))))
    for (way in names(fits)) {
      expect_equal(fits[[way]]$floors, 1e-3 * floor_by_hand(seq_list),
                   tolerance = 1e-14, ignore_attr = TRUE,
                   info = paste(name, way))
    }
  }
})

test_that("a variance left at its floor is named by state and column", {
  set.seed(3)
  n <- 300
  stuck <- 121:170
  x <- cbind(a = rnorm(n), b = rnorm(n))
  x[stuck, "b"] <- 5
  x[stuck, "a"] <- x[stuck, "a"] + 6
  labels <- factor(rep(NA, n), levels = c("stuck", "moving"))
  labels[c(130, 160)] <- "stuck"
  labels[c(10, 250)] <- "moving"
  both <- x
  both[stuck, "a"] <- 6
  cases <- list(
    list("full", x, "state stuck in column 'b'"),
    list("diagonal", x, "state stuck in column 'b'"),
    # one variance for every column: named by the column whose floor it is
    list("spherical", both * rep(c(1, 10), each = n),
         "state stuck in column 'b'")
  )
  for (case in cases) {
    said <- character(0)
    set.seed(4)
    fit <- withCallingHandlers(
      hmm_fit(case[[2]], 2, labels = labels, covariance = case[[1]]),
      warning = function(w) {
        said <<- c(said, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_match(said, "floor of the variances (`min_covar` = 1e-06) is at least half",
                 fixed = TRUE, all = FALSE, info = case[[1]])
    expect_match(said, case[[3]], fixed = TRUE, all = FALSE, info = case[[1]])
    expect_false(any(grepl("moving", said)), info = case[[1]])
    expect_equal(fit$covariances["b", "b", "stuck"], fit$floors[["b"]],
                 tolerance = 1e-6, info = case[[1]])
  }
})

test_that("bad input is refused with a message naming the argument", {
  x <- matrix(rnorm(20), ncol = 2)
  bad <- list(
    list(quote(hmm_fit(letters, 2)), "`x` must be a numeric matrix"),
    list(quote(hmm_fit(data.frame(a = 1:3, b = letters[1:3]), 1)),
         "column 'b' is not numeric"),
    list(quote(hmm_fit(c(1, Inf, 2), 1)), "infinite value at row 2"),
    list(quote(hmm_fit(matrix(NA_real_, 4, 2), 1)), "no observed row"),
    list(quote(hmm_fit(list(x, matrix(NA_real_, 3, 2)), 1)),
         "sequence 2 of `x` has no observed row"),
    list(quote(hmm_fit(list(x, x[, 1]), 1)), "same columns"),
    list(quote(hmm_fit(x, 0)), "`n_states` must be a single whole number of at least 1"),
    list(quote(hmm_fit(x, 2, labels = c(rep(NA, 6), 3, NA, NA, NA))),
         "`labels` at position 7 names state 3, but the model has 2 states"),
    list(quote(hmm_fit(x, 2, labels = c(NA, 1.5, rep(NA, 8)))),
         "`labels` must hold NA or state numbers.*position 2 holds 1.5"),
    list(quote(hmm_fit(x, 2, labels = rep("a", 10))),
         "`labels` must be NULL, a numeric vector or a factor"),
    list(quote(hmm_fit(x, 2, labels = 1:3)),
         "one entry per row of `x` \\(10\\), not 3"),
    list(quote(hmm_fit(x, 1, labels = factor(c("a", "b", rep(NA, 8))))),
         "`n_states` is 1, fewer than the 2 levels of `labels`"),
    list(quote(hmm_fit(list(x, x), 2, labels = c(1, 2))),
         "`labels` must be a list with one vector per sequence"),
    list(quote(hmm_fit(x, 2, lengths = c(4, 5))), "`lengths` must sum to the rows of `x` \\(10\\)"),
    list(quote(hmm_fit(list(x, x), 2, lengths = c(10, 10))), "not both"),
    list(quote(hmm_fit(x, 2, covariance = "banded")), "`covariance` must be one of"),
    list(quote(hmm_fit(x, 2, start = "best")), "`start` must be one of"),
    list(quote(hmm_fit(x, 2, start = "labels", labels = c(1, rep(NA, 9)))),
         "state 2 has none"),
    list(quote(hmm_fit(x, 2, start = list(means = x[1:2, ], A = diag(3)))),
         "`start\\$A` must be a 2 x 2 matrix, not 3 x 3"),
    list(quote(hmm_fit(x, 2, start = list(means = x[1:3, ]))),
         "`start\\$means` must be a 2 x 2 matrix"),
    list(quote(hmm_fit(x, 2, start = list(means = x[1:2, ], pi = c(0.2, 0.2)))),
         "`start\\$pi` must be 2 probabilities summing to 1"),
    list(quote(hmm_fit(x, 2, start = list(means = x[1:2, ],
                                          covariances = array(0, c(2, 2, 2))))),
         "`start\\$covariances` of state 1 is not symmetric positive definite"),
    list(quote(hmm_fit(x, 2, start = list(mu = 1))), "it has 'mu'"),
    list(quote(hmm_fit(x, 2, min_covar = -1)), "`min_covar` must be a single finite number"),
    list(quote(hmm_fit(x, 2, max_iter = 1.5)), "`max_iter` must be a single whole number"),
    list(quote(hmm_fit(x, 2, tol = NA)), "`tol` must be a single finite number"),
    list(quote(hmm_fit(x, 2, verbose = "yes")), "`verbose` must be TRUE or FALSE"),
    list(quote(hmm_fit(matrix(1:2, 20, 2), 3, start = "random")),
         "2 distinct complete rows, too few to start 3 states"),
    list(quote(hmm_fit(x, 11)), "`n_states` is 11, more than the 10 rows with an observed value"),
    list(quote(hmm_fit(x, 1e9)), "`n_states` is 1000000000, more than the 10 rows"),
    list(quote(hmm_fit(x, Inf)), "`n_states` must be a single whole number of at least 1"),
    list(quote(hmm_fit(x > 0, 1)), "`x` must hold numbers, not TRUE/FALSE values")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})
