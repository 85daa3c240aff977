# In-control ARL of the one-state MEWMA chart (zero start, asymptotic
# covariance), lambda = 0.1, from Lowry, Woodall, Champ & Rigdon (1992),
# "A multivariate exponentially weighted moving average control chart",
# Technometrics 34: p = 2, h = 8.66 and p = 4, h = 12.73 give ARL 200.
# (spc::mewma.arl gives 202.25 and 200.5 for them.)

test_that("the one-state ARL matches the published table, whatever mean and covariance", {
  S2 <- matrix(c(2, 0.9, 0.9, 1), 2)
  S4 <- diag(4) + 0.3
  cases <- list(
    list(model = list(means = list(c(5, -1)), covariances = list(S2)), h = 8.66),
    list(model = list(means = list(1:4), covariances = list(S4)), h = 12.73),
    # A second state far away is never the nearer one: both states' ARLs
    # are the one-state ARL.
    list(model = list(means = list(c(0, 0), c(40, 40)),
                      covariances = list(S2, diag(2))), h = 8.66))
  set.seed(2025)
  for (case in cases) {
    arl <- mewma_arl(case$model, lambda = 0.1, h = case$h, n_sim = 2000)
    expect_identical(nrow(arl), length(case$model$means))
    expect_true(all(abs(arl$arl - 200) < 3 * arl$se),
                info = paste(format(arl$arl), "+/-", format(arl$se), collapse = "; "))
    expect_identical(arl$truncated, integer(nrow(arl)))
  }
})

test_that("mewma_limit() inverts the ARL on its runs to the published limit", {
  model <- list(means = list(c(0, 0)), covariances = list(diag(2)))
  set.seed(7)
  h <- mewma_limit(model, lambda = 0.1, arl0 = 200, n_sim = 2000)
  # 3 standard errors of the ARL, in h: d log ARL / dh is about 0.42 here.
  tolerance <- 3 * attr(h, "se") / attr(h, "arl") / 0.42
  expect_lt(abs(as.numeric(h) - 8.66), tolerance)
  expect_gte(attr(h, "arl"), 200)
  expect_identical(attr(h, "lambda"), 0.1)
  # The ARL on fresh runs at the limit found is the target.
  arl <- mewma_arl(model, 0.1, h, n_sim = 2000)
  expect_lt(abs(arl$arl - 200), 3 * arl$se)
})

# ARL of the two-sided EWMA chart of N(shift, 1) data, zero start, with
# limit |z| < sqrt(h lambda / (2 - lambda)): the one-variable chart. By the
# Markov chain approximation of Brook and Evans (1972), on m cells.
ewma_markov_arl <- function(lambda, h, shift = 0, m = 301) {
  c <- sqrt(h * lambda / (2 - lambda))
  w <- 2 * c / m
  mid <- -c + w * (seq_len(m) - 0.5)
  from <- (1 - lambda) * mid
  Q <- outer(from, mid, function(z, to) {
    pnorm((to + w / 2 - z) / lambda - shift) - pnorm((to - w / 2 - z) / lambda - shift)
  })
  solve(diag(m) - Q, rep(1, m))[(m + 1) / 2]
}

test_that("the one-variable ARL and limit agree with the Markov chain approximation", {
  model <- list(means = list(5), covariances = list(matrix(4)))
  lambda <- 0.2
  h <- c(4, 7, 9)
  set.seed(3)
  in_control <- mewma_arl(model, lambda, h, n_sim = 2000)
  expected <- vapply(h, ewma_markov_arl, numeric(1), lambda = lambda)
  expect_true(all(abs(in_control$arl - expected) < 3 * in_control$se),
              info = paste(format(in_control$arl), format(expected), collapse = "; "))
  # A shift of one standard deviation (2 here).
  set.seed(4)
  shifted <- mewma_arl(model, lambda, h, shift = 2, n_sim = 2000)
  expected <- vapply(h, ewma_markov_arl, numeric(1), lambda = lambda, shift = 1)
  expect_true(all(abs(shifted$arl - expected) < 3 * shifted$se),
              info = paste(format(shifted$arl), format(expected), collapse = "; "))
  # The limit for ARL 150, against the approximation solved for h.
  target <- uniroot(function(h) ewma_markov_arl(lambda, h) - 150, c(4, 12))$root
  set.seed(5)
  limit <- mewma_limit(model, lambda, arl0 = 150, n_sim = 2000)
  slope <- (log(ewma_markov_arl(lambda, target + 0.1)) -
              log(ewma_markov_arl(lambda, target - 0.1))) / 0.2
  expect_lt(abs(as.numeric(limit) - target),
            3 * attr(limit, "se") / attr(limit, "arl") / slope)
})

test_that("a shift gives the out-of-control ARL of its Mahalanobis size", {
  # spc::mewma.arl(l = 0.1, cE = 8.66, p = 2, delta = 1) is 10.16.
  S <- matrix(c(1, 0.5, 0.5, 1), 2)
  shift <- drop(t(chol(S)) %*% c(1, 0))  # shift' S^-1 shift = 1
  set.seed(9)
  arl <- mewma_arl(list(means = list(c(3, 3)), covariances = list(S)), 0.1,
                   h = 8.66, shift = shift, n_sim = 2000)
  expect_lt(abs(arl$arl - 10.16), 3 * arl$se)
  named <- list(means = list(c(a = 3, b = 3)), covariances = list(S))
  set.seed(9)
  expect_identical(mewma_arl(named, 0.1, 8.66, shift = rev(setNames(shift, c("a", "b"))),
                             n_sim = 2000), arl)
})

test_that("a fitted model runs its own state process from pi", {
  # Two identical states: whichever the chain visits, the chart is the
  # one-state chart, with the published ARL.
  hmm <- monitor_hmm(list(c(0, 0), c(0, 0)), list(diag(2), diag(2)),
                     pi = c(0.3, 0.7), A = rbind(c(0.5, 0.5), c(0.2, 0.8)),
                     states = c("a", "b"))
  set.seed(10)
  arl <- mewma_arl(hmm, 0.1, h = 8.66, n_sim = 2000)
  expect_identical(nrow(arl), 1L)
  expect_true(is.na(arl$state))
  expect_lt(abs(arl$arl - 200), 3 * arl$se)
  # Two states 100 apart: the first switch signals at once, so the run
  # length is the time of the first switch. From state 1 it comes with
  # probability 0.1 per step (mean run 1 + 10), from state 2 with 0.5
  # (mean 1 + 2): starting in state 1 with probability 0.2, the ARL is
  # 0.2 * 11 + 0.8 * 3 = 4.6.
  # By default the chain starts from its stationary distribution, (5, 1) / 6
  # here: the ARL is 5/6 * 11 + 1/6 * 3.
  apart <- monitor_hmm(list(c(0, 0), c(100, 0)), list(diag(2), diag(2)),
                       pi = c(0.2, 0.8), A = rbind(c(0.9, 0.1), c(0.5, 0.5)))
  starts <- list(list(initial = "fitted", arl = 4.6),
                 list(initial = NULL, arl = 5 / 6 * 11 + 1 / 6 * 3),
                 list(initial = c(0.5, 0.5), arl = 7))
  for (start in starts) {
    set.seed(14)
    arl <- mewma_arl(apart, 0.5, h = 50, n_sim = 2000, initial = start$initial)
    expect_lt(abs(arl$arl - start$arl), 3 * arl$se, label = deparse(start$initial))
  }
  # The limit's runs start in each state as often as the start says.
  hmm$pi <- c(0.9, 0.1)
  stationary <- c(a = 2, b = 5) / 7
  for (initial in list("fitted", "stationary")) {
    set.seed(10)
    h <- mewma_limit(hmm, 0.1, arl0 = 50, n_sim = 400, initial = initial)
    share <- if (initial == "fitted") 0.9 else stationary[["a"]]
    runs <- attr(h, "state_runs")
    expect_named(runs, c("a", "b"))
    expect_identical(sum(runs), 400L)
    expect_lt(abs(runs[["a"]] / 400 - share), 4 * sqrt(share * (1 - share) / 400),
              label = initial)
  }
  expect_equal(attr(h, "initial"), stationary, tolerance = 1e-12)
  expect_output(print(h), "ARL by first state")
})

test_that("long searches report progress and warn about their cost first", {
  # progressr reports only in interactive sessions unless told otherwise.
  withr::local_options(progressr.enable = TRUE)
  two <- list(means = list(c(0, 0), c(3, 0)), covariances = list(diag(2), diag(2)))
  # Runs as long as 100,000 go 25 to a step: 2 states x 300 runs in 24 steps.
  updates <- 0
  set.seed(15)
  withCallingHandlers(
    mewma_arl(two, 0.1, h = 5, n_sim = 300),
    progression = function(p) {
      if (identical(p$type, "update")) updates <<- updates + p$amount
    })
  expect_identical(updates, 24)
  model <- list(means = list(c(0, 0)), covariances = list(diag(2)))
  # Stopped at the warning: the search itself would take about an hour.
  expect_error(withCallingHandlers(mewma_limit(model, 0.1, arl0 = 1e7),
                                   warning = function(w) stop(conditionMessage(w))),
               "simulates at least 1e\\+10 observations")
})

test_that("the chart signals soon after a planted shift and rarely before", {
  # A sticky two-state model; the shift moves away from both states. The
  # limit allows for the chart's lag at switches of state.
  hmm <- monitor_hmm(list(c(0, 0), c(4, 0)), list(diag(2), diag(2)),
                     pi = c(0.5, 0.5), A = matrix(c(0.98, 0.02, 0.02, 0.98), 2))
  set.seed(11)
  limit <- mewma_limit(hmm, 0.2, arl0 = 1000, n_sim = 500)
  n_before <- 200
  outcomes <- t(replicate(30, {
    states <- simulate_state_sequence(hmm$pi, n_before + 50, hmm$A)
    X <- hmm$means[states, ] + matrix(rnorm(2 * length(states)), ncol = 2)
    X[-seq_len(n_before), 2] <- X[-seq_len(n_before), 2] + 2.5
    signals <- which(mewma_chart(X, hmm, 0.2, limit)$signal)
    c(early = any(signals <= n_before),
      delay = min(c(signals[signals > n_before], Inf)) - n_before)
  }))
  # A false alarm in 200 points has probability about 1 - exp(-0.2) = 0.18.
  expect_lte(mean(outcomes[, "early"]), 0.4)
  expect_true(all(outcomes[, "delay"] <= 20))
  expect_lte(median(outcomes[, "delay"]), 10)
})

test_that("runs are reproduced by set.seed(), under any future plan", {
  skip_if_not_installed("future")
  model <- list(means = list(c(0, 0), c(3, 0)), covariances = list(diag(2), diag(2)))
  set.seed(12)
  sequential <- mewma_limit(model, 0.2, arl0 = 100, n_sim = 600)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  set.seed(12)
  expect_identical(mewma_limit(model, 0.2, arl0 = 100, n_sim = 600), sequential)
})

test_that("truncated runs warn and bad arguments are refused", {
  model <- list(means = list(c(0, 0)), covariances = list(diag(2)))
  set.seed(13)
  expect_warning(arl <- mewma_arl(model, 0.1, h = 30, n_sim = 10, max_run = 25),
                 "10 of 10 simulated runs reached max_run = 25 without a signal at h = 30")
  expect_identical(arl$arl, 25)
  cases <- list(
    list(quote(mewma_arl(model, 0.1)), "`h` must be positive numbers"),
    list(quote(mewma_arl(model, 0.1, h = c(1, -1))), "`h` must be positive"),
    list(quote(mewma_arl(model, 2, h = 1)), "`lambda` must be"),
    list(quote(mewma_arl(model, 0.1, h = 1, shift = 1)), "`shift` must be NULL or a finite numeric vector of length 2"),
    list(quote(mewma_arl(model, 0.1, h = 1, n_sim = 1)), "`n_sim` must be a whole number of at least 2"),
    list(quote(mewma_arl(model, 0.1, h = 1, max_run = 0.5)), "`max_run` must be a whole number"),
    list(quote(mewma_limit(model, 0.1, arl0 = 1)), "`arl0` must be a single number above 1"),
    list(quote(mewma_limit(model, 0.1, n_sim = 10.5)), "`n_sim` must be"),
    list(quote(mewma_arl(model, 0.1, h = 1, initial = "fitted")),
         "`initial` applies to a fitted hidden Markov model only"),
    list(quote(mewma_limit(monitor_hmm(list(0, 1), list(1, 1), c(0.5, 0.5), diag(2)),
                           initial = c(0.5, 0.6))),
         "`initial` must be \"stationary\", \"fitted\" or 2 probabilities"),
    list(quote(mewma_limit(monitor_hmm(list(0, 1), list(1, 1), c(0.5, 0.6), diag(2)))),
         "`model\\$pi` must hold 2 non-negative probabilities summing to 1"),
    list(quote(mewma_limit(monitor_hmm(list(0, 1), list(1, 1), c(0.5, 0.5), matrix(0.6, 2, 2)))),
         "row 1 of `model\\$A` must hold 2 non-negative probabilities"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a Student-t fit's runs are simulated from its t emissions", {
  # Two identical t states (3 degrees of freedom): the ARL is the one-state
  # ARL of a chart fed t draws, simulated here in plain R. Gaussian draws
  # give the published 200 at h = 8.66; the t's heavy tails signal sooner.
  S <- matrix(c(2, 0.9, 0.9, 1), 2)
  hmm <- monitor_hmm(list(c(1, 0), c(1, 0)), list(S, S), pi = c(0.5, 0.5),
                     A = rbind(c(0.9, 0.1), c(0.2, 0.8)))
  hmm$family <- "t"
  hmm$df <- c(3, 3)
  hmm$df_estimated <- FALSE
  lambda <- 0.1
  h <- 8.66
  set.seed(5)
  n <- 4000
  L <- t(chol(S))
  Minv <- solve(S * lambda / (2 - lambda))
  z <- matrix(0, n, 2)
  run <- rep(NA_integer_, n)
  for (t in 1:5000) {
    live <- which(is.na(run))
    if (!length(live)) break
    e <- matrix(rnorm(2 * length(live)), ncol = 2) %*% t(L) *
      sqrt(3 / rchisq(length(live), 3))
    z[live, ] <- lambda * e + (1 - lambda) * z[live, , drop = FALSE]
    stat <- rowSums((z[live, , drop = FALSE] %*% Minv) * z[live, , drop = FALSE])
    run[live[stat > h]] <- t
  }
  oracle <- mean(run)
  oracle_se <- sd(run) / sqrt(n)
  set.seed(6)
  arl <- mewma_arl(hmm, lambda, h = h, n_sim = 2000)
  expect_lt(abs(arl$arl - oracle), 3 * sqrt(arl$se^2 + oracle_se^2))
  expect_lt(arl$arl, 200 - 10 * arl$se)
  # The limit found for the t fit is the limit of the t model, not the
  # Gaussian one of the same scale.
  gaussian <- hmm[c("pi", "A", "means", "covariances", "n_states")]
  class(gaussian) <- "tarnwick_hmm"
  set.seed(7)
  chart_t <- mewma_limit(hmm, lambda, arl0 = 50, n_sim = 400)
  set.seed(7)
  chart_gaussian <- mewma_limit(gaussian, lambda, arl0 = 50, n_sim = 400)
  expect_gt(as.numeric(chart_t), as.numeric(chart_gaussian))
  expect_error(mewma_chart(matrix(1, 3, 2), hmm, limit = chart_gaussian),
               "model")
})

test_that("the run-length routine refuses inconsistent models instead of reading past them", {
  simulate_runs <- function(means = matrix(0, 2, 2),
                            covariances = array(diag(2), c(2, 2, 2)),
                            source_means = means, pi = c(0.5, 0.5),
                            A = diag(2), start = 0L, df = numeric(0)) {
    .Call(getNativeSymbolInfo("_Tarnwick_mewma_simulate", "Tarnwick"),
          means, covariances, source_means, pi, A, start, 0.1, 2L, 50L, 10, df)
  }
  expect_type(simulate_runs(), "list")
  bad <- list(
    list(start = -1L), list(start = 3L), list(start = NA_integer_),
    list(means = matrix(0, 2, 0), covariances = array(0, c(2, 2, 0))),
    list(source_means = matrix(0, 2, 1)),
    list(covariances = array(diag(2), c(2, 2, 1))),
    list(pi = numeric(0)), list(A = diag(3)), list(df = c(3, 3, 3))
  )
  for (args in bad) {
    expect_error(do.call(simulate_runs, args), class = "std::invalid_argument")
  }
})

test_that("a fit with covariates is simulated only at conditions held fixed", {
  set.seed(41)
  n <- 40
  X <- matrix(rnorm(2 * n), n, 2, dimnames = list(NULL, c("a", "b")))
  frame <- data.frame(load = rnorm(n), temp = runif(n), site = rep(c("u", "v"), each = 20))
  fit <- covariate_fit(X, frame, 2, lengths = c(20, 20), seed = 3)
  # At one row of covariates the fit is the homogeneous model of its
  # transitions, means and first-row probabilities there: the same runs.
  z <- data.frame(load = 1.3, temp = 0.4, site = "v")
  ic <- unname(fit$initial_coef)
  pi_z <- exp(drop(ic %*% c(1, 1)))
  at <- monitor_hmm(asplit(means_at_row(fit, c(1, 0.4)), 1),
                    asplit(unname(fit$covariances), 3), pi = pi_z / sum(pi_z),
                    A = transition_at_row(fit, c(1, 1.3)), states = c("S1", "S2"))
  for (initial in list("fitted", NULL)) {
    set.seed(5)
    got <- mewma_arl(fit, 0.3, h = c(4, 7), n_sim = 100, initial = initial, data = z)
    set.seed(5)
    expect_equal(got, mewma_arl(at, 0.3, h = c(4, 7), n_sim = 100, initial = initial),
                 tolerance = 1e-12)
  }
  set.seed(6)
  h <- mewma_limit(fit, 0.3, arl0 = 20, n_sim = 100, data = z)
  set.seed(6)
  expect_equal(as.numeric(h), as.numeric(mewma_limit(at, 0.3, arl0 = 20, n_sim = 100)),
               tolerance = 1e-12)
  expect_identical(attr(h, "conditions"), z)
  # Without conditions, or with covariates that change along a run, no
  # limit; a limit at conditions is not the chart's own.
  initial_only <- covariate_fit(X, frame, 2, "initial", lengths = c(20, 20))
  z$load <- NA
  refused <- list(
    list(quote(mewma_limit(fit, 0.3, arl0 = 20)), "covariates on `transition` and `means`: the simulated runs would need"),
    list(quote(mewma_arl(fit, 0.3, h = 5)), "mewma_arl\\(\\) does not support"),
    list(quote(mewma_arl(fit, 0.3, h = 5, data = frame[1:2, ])), "must be a data frame of one row"),
    list(quote(mewma_arl(fit, 0.3, h = 5, data = z)), "covariate 'load' of `transition` is missing"),
    list(quote(mewma_arl(initial_only, 0.3, h = 5, initial = "fitted")), "differ by sequence"),
    list(quote(mewma_arl(at, 0.3, h = 5, data = frame[1, ])), "the model has none"),
    list(quote(mewma_chart(X, fit, 0.3, limit = h, data = frame)), "pass as.numeric\\(limit\\)"))
  for (case in refused) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  expect_s3_class(mewma_chart(X, fit, 0.3, limit = as.numeric(h), data = frame), "tarnwick_mewma")
  # First-row covariates do not touch the stationary start.
  set.seed(7)
  expect_identical(nrow(mewma_arl(initial_only, 0.3, h = 5, n_sim = 20)), 1L)
})
