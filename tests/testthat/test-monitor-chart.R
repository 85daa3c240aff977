test_that("the chart's minimum is min_ewma_cpp at every t, per state too", {
  set.seed(11)
  # p = 1 to 4 take the unrolled paths, p = 5 the general one.
  cases <- expand.grid(p = 1:5, scale = c(1, 1e6, 1e-6))
  cases$K <- c(1, 3, 4, 2, 3)
  cases$lambda <- c(0.05, 0.3, 1, 0.1, 0.7)
  n <- 40
  for (i in seq_len(nrow(cases))) {
    p <- cases$p[i]; K <- cases$K[i]; lambda <- cases$lambda[i]
    s <- monitor_states(K, p, cases$scale[i])
    X <- matrix(rnorm(n * p, sd = 1.5 * cases$scale[i]), n, p) +
      matrix(s$means[[1]], n, p, byrow = TRUE)
    chart <- mewma_chart(if (p == 1) drop(X) else X, s, lambda)
    expected <- vapply(seq_len(n), function(t) {
      min_ewma_cpp(X, s$means, s$covariances, n, p, lambda, t)
    }, numeric(1))
    info <- sprintf("p = %d, K = %d, scale = %g", p, K, cases$scale[i])
    expect_lt(max(abs(chart$statistic - expected) / pmax(1, abs(expected))),
              1e-10, label = info)
    for (k in seq_len(K)) {
      state_k <- vapply(seq_len(n), function(t) {
        min_ewma_cpp(X, s$means[k], s$covariances[k], n, p, lambda, t)
      }, numeric(1))
      expect_equal(unname(chart$statistics[, k]), state_k, tolerance = 1e-10,
                   info = info)
    }
    expect_identical(as.integer(chart$nearest), max.col(-chart$statistics, "first"))
  }
})

test_that("the model's forms and its variable names give the same chart", {
  set.seed(12)
  s <- monitor_states(3, 2)
  X <- matrix(rnorm(60), 30, 2, dimnames = list(NULL, c("u", "v")))
  plain <- mewma_chart(unname(X), s, 0.2)
  M <- do.call(rbind, s$means)
  dimnames(M) <- list(c("a", "b", "c"), c("u", "v"))
  hmm <- monitor_hmm(s$means, s$covariances, rep(1 / 3, 3), diag(3))
  hmm$means <- M
  forms <- list(
    hmm = hmm,
    matrix_and_array = list(means = M, covariances = hmm$covariances),
    lists = list(means = setNames(lapply(s$means, setNames, c("u", "v")),
                                  c("a", "b", "c")),
                 covariances = s$covariances))
  for (name in names(forms)) {
    # Columns are matched by name: reversed columns chart the same.
    chart <- mewma_chart(as.data.frame(X[, 2:1]), forms[[name]], 0.2)
    expect_identical(chart$statistic, plain$statistic, info = name)
    expect_identical(levels(chart$nearest), c("a", "b", "c"), info = name)
    expect_identical(colnames(chart$statistics), c("a", "b", "c"), info = name)
  }
  # Without names on one side columns are taken in order.
  expect_identical(mewma_chart(unname(X), forms$hmm, 0.2)$statistic,
                   plain$statistic)
  expect_identical(levels(plain$nearest), c("1", "2", "3"))
})

test_that("a model from hmm_fit() charts with its states and variables", {
  set.seed(17)
  X <- rbind(matrix(rnorm(100), 50), matrix(rnorm(100, 3), 50))
  colnames(X) <- c("a", "b")
  fit <- hmm_fit(X, n_states = 2)
  chart <- mewma_chart(as.data.frame(X[, 2:1]), fit, 0.3)
  plain <- list(means = unname(fit$means), covariances = unname(fit$covariances))
  expect_identical(chart$statistic, mewma_chart(X, plain, 0.3)$statistic)
  expect_identical(levels(chart$nearest), rownames(fit$means))
  set.seed(18)
  expect_s3_class(mewma_limit(fit, 0.3, arl0 = 20, n_sim = 50), "tarnwick_mewma_limit")
})

test_that("rows with missing values hold the smoothing and never signal", {
  set.seed(13)
  s <- monitor_states(2, 3)
  X <- matrix(rnorm(90, sd = 2), 30, 3)
  gaps <- c(1L, 7L, 8L, 30L)
  Y <- X
  Y[gaps[1], 2] <- NA
  Y[gaps[2:3], ] <- NA
  Y[gaps[4], 3] <- NaN
  chart <- mewma_chart(Y, s, 0.25, limit = 0.5)
  expect_identical(which(chart$missing), gaps)
  # The observed rows chart exactly as the series without the gaps.
  expect_identical(chart$statistic[-gaps], mewma_chart(X[-gaps, ], s, 0.25)$statistic)
  # A gap repeats the statistic before it (0 before any observation).
  expect_identical(chart$statistic[gaps], c(0, chart$statistic[c(6, 6, 29)]))
  expect_true(chart$statistic[8] > 0.5)
  expect_identical(which(chart$signal), setdiff(which(chart$statistic > 0.5), gaps))
})

test_that("update() in pieces gives the chart of the joined series", {
  set.seed(14)
  s <- monitor_states(3, 2)
  X <- matrix(rnorm(200), 100, 2)
  X[c(20, 21, 64), 1] <- NA
  whole <- mewma_chart(X, s, 0.15, limit = 3)
  # Pieces of 0, 1, a break inside a run of gaps, and the rest.
  breaks <- list(integer(0), 1L, 2:20, 21:64, 65:100)
  chart <- mewma_chart(X[breaks[[1]], , drop = FALSE], s, 0.15, limit = 3)
  for (rows in breaks[-1]) chart <- update(chart, X[rows, , drop = FALSE])
  expect_identical(chart$statistic, whole$statistic)
  expect_equal(chart, whole, tolerance = 0)
  # A new limit applies to every point kept, old and new.
  relimited <- update(mewma_chart(X[1:40, ], s, 0.15, limit = 3), X[41:100, ],
                      limit = 1.5)
  expect_equal(relimited, mewma_chart(X, s, 0.15, limit = 1.5), tolerance = 0)
  expect_false(any(update(whole, X[1:3, ], limit = NULL)$signal))
  cases <- list(
    list(quote(update(whole, X[, 1])), "`newdata` must be a matrix or data frame with 2 columns, or one row of 2 values"),
    list(quote(update(whole, X, keep = 0)), "`keep` must be a whole number of at least 1, or Inf"),
    list(quote(update(whole, X, keep = 1.5)), "`keep` must be a whole number"),
    list(quote(update(whole, X, lambda = 0.9)), "takes `newdata`, `keep`, `limit` and `data`, not `lambda`"),
    list(quote(update(whole, X, model = s)), "not `model`"),
    list(quote(update(whole, X, limit = -1)), "`limit` must be NULL, a single positive number"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # A window keeps the last points of the same chart, at their times.
  window <- mewma_chart(X[1:10, ], s, 0.15, limit = 3)
  for (rows in list(11:30, 31:31, 32:100)) window <- update(window, X[rows, ], keep = 25)
  expect_identical(time(window), 76:100)
  expect_identical(window$statistics, whole$statistics[76:100, ])
  expect_identical(window$nearest, whole$nearest[76:100])
  expect_identical(window$signal, whole$signal[76:100])
  expect_identical(summary(window)$first_signal,
                   75L + which(whole$signal[76:100])[1])
  expect_output(print(window), "25 points \\(times 76 to 100\\)")
})

test_that("bad models, data, lambdas and limits are refused with clear errors", {
  set.seed(15)
  s <- monitor_states(2, 2)
  X <- matrix(rnorm(20), 10, 2)
  not_pd <- s
  not_pd$covariances[[2]] <- matrix(c(1, 2, 2, 1), 2)
  asymmetric <- s
  asymmetric$covariances[[1]] <- matrix(c(1, 0.5, 0, 1), 2)
  named <- list(means = rbind(a = c(u = 0, v = 0), b = c(u = 1, v = 1)),
                covariances = s$covariances)
  limit <- structure(5, lambda = 0.1, model = Tarnwick:::.mewma_model(s),
                     class = "tarnwick_mewma_limit")
  cases <- list(
    list(quote(mewma_chart(X, s, 0)), "`lambda` must be a single number in \\(0, 1\\]"),
    list(quote(mewma_chart(X, s, 1.5)), "`lambda` must be"),
    list(quote(mewma_chart(X, s, NA)), "`lambda` must be"),
    list(quote(mewma_chart(X, not_pd)), "covariance of state '2' is not symmetric positive definite"),
    list(quote(mewma_chart(X, asymmetric)), "covariance of state '1' is not symmetric"),
    list(quote(mewma_chart(X, list(means = s$means, covariances = s$covariances[1]))),
         "`model` has 2 means but 1 covariance matrices"),
    list(quote(mewma_chart(X, list(means = s$means))), "`model` must be a tarnwick_hmm or a list"),
    list(quote(mewma_chart(X, list(means = list(1, 1:2), covariances = s$covariances))),
         "one common, positive length"),
    list(quote(mewma_chart(X, list(means = s$means, covariances = list(diag(3), diag(3))))),
         "list of 2 x 2 matrices"),
    list(quote(mewma_chart(X[, 1], s)), "`x` must be a matrix or data frame with 2 columns"),
    list(quote(mewma_chart(c(u = 1, w = 2), named)), "`x` has no column 'v'"),
    list(quote(mewma_chart(cbind(X, 1), s)), "`x` has 3 columns, the model 2: column 3 is extra"),
    list(quote(mewma_chart(data.frame(u = 1:3, w = 1:3), named)), "`x` has no column 'v'"),
    list(quote(mewma_chart(data.frame(u = 1:3, v = 1:3, w = 1:3), named)), "`x` has column 'w', which the model was not fitted to"),
    list(quote(mewma_chart(data.frame(u = 1:3, v = letters[1:3]), named)), "columns of `x` must be numeric"),
    list(quote(mewma_chart(rbind(X, c(Inf, 0)), s)), "`x` has infinite values"),
    list(quote(mewma_chart(X, s, limit = -1)), "`limit` must be NULL, a single positive number"),
    list(quote(mewma_chart(X, s, limit = c(1, 2))), "`limit` must be NULL"),
    list(quote(mewma_chart(X, s, 0.2, limit = limit)), "`limit` was computed for lambda = 0.1, not 0.2"),
    list(quote(mewma_chart(X, named, 0.1, limit = limit)), "`limit` was computed for another model"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # The same model under other names is the same model.
  renamed <- named
  renamed$means[2, 2] <- 0
  expect_error(mewma_chart(X, renamed, limit = structure(limit, model = Tarnwick:::.mewma_model(named))),
               "another model")
  expect_silent(mewma_chart(unname(X), named, 0.1,
                            limit = structure(limit, model = Tarnwick:::.mewma_model(named))))
})

test_that("print, summary and plot report the chart", {
  set.seed(16)
  model <- list(means = rbind(low = c(0, 0), high = c(4, 4)),
                covariances = list(diag(2), diag(2)))
  X <- rbind(matrix(rnorm(40), 20), matrix(rnorm(20, 4), 10),
             matrix(rnorm(20, 8), 10))
  X[5, ] <- NA
  # lambda = 1: each point's own distance to the nearer state.
  chart <- mewma_chart(X, model, 1, limit = 15)
  s <- summary(chart)
  expect_identical(s$first_signal, which(chart$signal)[1])
  expect_true(s$first_signal > 30)
  expect_identical(s$n_signals, sum(chart$statistic[-5] > 15))
  expect_equal(s$nearest_share[["high"]], 20 / 39)
  expect_equal(sum(s$nearest_share), 1)
  expect_output(print(chart), "Signals: [0-9]+, the first at time [0-9]+")
  expect_output(print(s), "Share of time nearest each state")
  no_limit <- mewma_chart(X, model)
  expect_output(print(no_limit), "No control limit")
  expect_identical(summary(no_limit)$n_signals, 0L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(chart), chart)
  expect_silent(plot(no_limit, col = c("black", "blue"), legend = FALSE))
})

# The chart against per-row means, by its definition: every state's EWMA of
# x_t - mu_k(t), held over rows with a missing value.
chart_by_hand <- function(X, mu, covariances, lambda) {
  K <- length(mu)
  z <- matrix(0, ncol(X), K)
  out <- matrix(NA_real_, nrow(X), K)
  for (t in seq_len(nrow(X))) {
    for (k in seq_len(K)) {
      if (!anyNA(X[t, ])) z[, k] <- lambda * (X[t, ] - mu[[k]][t, ]) + (1 - lambda) * z[, k]
      out[t, k] <- (2 - lambda) / lambda * sum(z[, k] * solve(covariances[, , k], z[, k]))
    }
  }
  out
}

test_that("a fit with mean covariates charts each row against its own means", {
  set.seed(31)
  n <- 40
  X <- matrix(rnorm(2 * n, 2), n, 2, dimnames = list(NULL, c("a", "b")))
  frame <- data.frame(load = rnorm(n), temp = runif(n, -2, 2), site = "u")
  fit <- covariate_fit(X, frame, 3, c("transition", "means"), seed = 2)
  X[7, 2] <- NA
  frame$temp[7] <- NA  # not needed on a row the chart holds over
  mu <- lapply(1:3, function(k) {
    t(vapply(seq_len(n), function(t) means_at_row(fit, c(1, frame$temp[t]))[k, ], numeric(2)))
  })
  want <- chart_by_hand(X, mu, unname(fit$covariances), 0.2)
  chart <- mewma_chart(X, fit, 0.2, limit = 9, data = frame)
  expect_equal(unname(chart$statistics), want, tolerance = 1e-12)
  expect_identical(chart$statistic, apply(chart$statistics, 1, min))
  expect_identical(as.integer(chart$nearest), unname(apply(chart$statistics, 1, which.min)))
  expect_identical(chart$missing, seq_len(n) == 7)
  expect_identical(chart$signal, chart$statistic > 9 & !chart$missing)
  expect_true(any(chart$signal) && !all(chart$signal))
  # Covariates as columns of x, and update() in pieces with their data.
  expect_identical(mewma_chart(cbind(X, temp = frame$temp), fit, 0.2, limit = 9),
                   chart)
  pieces <- update(mewma_chart(X[1:15, ], fit, 0.2, limit = 9, data = frame[1:15, ]),
                   X[16:n, ], data = frame[16:n, ])
  expect_identical(pieces, chart)
  # Held at one temperature, the chart is that of the means there; a fit
  # with transition covariates alone charts against its means.
  frame$temp <- 0.7
  at <- means_at_row(fit, c(1, 0.7))
  plain <- list(means = at, covariances = unname(fit$covariances))
  expect_equal(mewma_chart(X, fit, 0.2, data = frame)[c("statistic", "statistics", "nearest")],
               mewma_chart(X, plain, 0.2)[c("statistic", "statistics", "nearest")],
               tolerance = 1e-12, ignore_attr = TRUE)
  moves <- covariate_fit(X, frame, 3, "transition", seed = 2)
  expect_identical(mewma_chart(X, moves, 0.2)$statistics,
                   mewma_chart(X, list(means = moves$means, covariances = moves$covariances),
                               0.2)$statistics)
  # Errors: no covariates, a missing one on a charted row, `data` for a fit
  # without mean covariates, and update() without the new rows' covariates.
  expect_error(mewma_chart(X, fit), "`x` has no column 'temp'")
  frame$temp[3] <- NA
  expect_error(mewma_chart(X, fit, data = frame), "'temp' of `means` is missing at row 3")
  expect_error(mewma_chart(X, moves, data = frame), "the model has none")
  expect_error(update(chart, unname(X[1:2, ])), "give `data`")
})
