# Covariates on transitions, state means and first-row probabilities.
# The E-step runs through the engine chosen in helper-covariates.R.

# Designs built by hand (not by the package's formula code): transition
# ~ load, means ~ temp, initial ~ site, for data X in sequences `lengths`.
hand_data <- function(X, frame, lengths, labels = numeric(0)) {
  starts <- cumsum(lengths) - lengths + 1L
  site <- as.numeric(frame$site == "v")
  list(X = X, lengths = as.integer(lengths), labels = labels,
       observed = rowSums(!is.na(X)) > 0, var_names = colnames(X),
       covariates = list(
         transition = cbind(`(Intercept)` = 1, load = frame$load),
         mean = cbind(`(Intercept)` = 1, temp = frame$temp),
         initial = cbind(`(Intercept)` = 1, sitev = site[rep(starts, lengths)])))
}

tiny_par <- function(K, p) {
  set.seed(100 + K)
  covs <- array(0, c(p, p, K))
  for (k in seq_len(K)) {
    M <- matrix(rnorm(p * p, sd = 0.4), p)
    covs[, , k] <- crossprod(M) + diag(0.5 + 0.3 * k, p)
  }
  tc <- array(rnorm(K * K * 2), c(K, K, 2))
  for (i in seq_len(K)) tc[i, i, ] <- 0
  list(pi = rep(1 / K, K), A = matrix(1 / K, K, K),
       means = matrix(0, K, p), covariances = covs, transition_coef = tc,
       mean_coef = array(rnorm(p * 2 * K, sd = 1.5), c(p, 2, K)),
       initial_coef = rbind(0, matrix(rnorm((K - 1) * 2), K - 1)))
}

# Two sequences (4 and 3 rows): a wholly missing row, a partly missing row,
# a known label.
tiny_data <- function() {
  set.seed(7)
  X <- cbind(a = rnorm(7), b = rnorm(7, 1))
  X[3, ] <- NA
  X[6, 2] <- NA
  frame <- data.frame(load = rnorm(7), temp = runif(7, -1, 1),
                      site = rep(c("u", "v"), c(4, 3)))
  list(X = X, frame = frame, lengths = c(4L, 3L),
       labels = c(NA, NA, NA, 2, NA, NA, NA))
}

test_that("the E-step and Viterbi with per-row transitions, means and first rows match enumeration of all paths", {
  td <- tiny_data()
  for (K in 2:3) {
    d <- hand_data(td$X, td$frame, td$lengths, td$labels)
    par <- tiny_par(K, 2)
    es <- Tarnwick:::.estep(d, par, posteriors = TRUE)
    en <- enumerate_covariate_paths(d, par)
    expect_equal(drop(es$loglik), en$loglik, tolerance = 1e-10)
    expect_equal(unname(es$posteriors), en$posteriors, tolerance = 1e-10)
    expect_equal(drop(es$first), colSums(en$posteriors[c(1, 5), ]), tolerance = 1e-10)
    expect_equal(es$transitions_by_covariate, en$transitions_by_covariate,
                 tolerance = 1e-10)
    # Every move is counted once: the intercept slice sums the transitions.
    expect_equal(es$transitions_by_covariate[, , 1], unname(es$transitions),
                 tolerance = 1e-10)
    expect_equal(Tarnwick:::.viterbi(d, par)$path, en$path)
  }
})

test_that("the last row of a sequence never reads its transition covariates", {
  td <- tiny_data()
  d <- hand_data(td$X, td$frame, td$lengths)
  par <- tiny_par(2, 2)
  before <- Tarnwick:::.estep(d, par, posteriors = TRUE)
  d$covariates$transition[c(4, 7), ] <- NaN
  after <- Tarnwick:::.estep(d, par, posteriors = TRUE)
  expect_equal(after$loglik, before$loglik, tolerance = 1e-12)
  expect_equal(after$transitions_by_covariate, before$transitions_by_covariate,
               tolerance = 1e-12)
})

# A simulated series of `n` rows whose moves depend on `load` and whose
# second state's mean rises with `temp`.
sim_series <- function(n, seed = 1) {
  set.seed(seed)
  load <- rnorm(n)
  temp <- runif(n)
  s <- integer(n)
  s[1] <- 1L
  for (t in 2:n) {
    p_move <- if (s[t - 1] == 1L) plogis(-2 + 1.5 * load[t - 1]) else plogis(-1.5 - load[t - 1])
    s[t] <- if (runif(1) < p_move) 3L - s[t - 1] else s[t - 1]
  }
  y <- ifelse(s == 1L, 0, 3) + ifelse(s == 1L, 0.5, 2) * temp + rnorm(n, sd = 0.5)
  data.frame(y = y, load = load, temp = temp, state = s)
}

test_that("a fit never lowers the log-likelihood and ends where its score is zero", {
  df <- sim_series(300)
  fit <- hmm_fit(df[c("y", "load", "temp")], 2, transition = ~ load,
                 means = ~ temp, n_candidates = 1)
  tr <- fit$loglik_trace
  expect_true(all(diff(tr) >= -1e-9 * abs(tr[-1])))
  expect_true(fit$converged)
  expect_equal(length(coef(fit)), attr(logLik(fit), "df"))
  expect_equal(attr(logLik(fit), "df"), 1 + 2 * 2 + 2 * 2 + 2)
  # The score of the log-likelihood in each coefficient vanishes at the fit.
  d <- Tarnwick:::.method_data(fit, NULL, NULL, NULL)
  par <- Tarnwick:::.params(fit)
  ll <- function(par) sum(Tarnwick:::.estep(d, par)$loglik)
  h <- 1e-5
  for (cell in list(c(1, 2, 1), c(1, 2, 2), c(2, 1, 1), c(2, 1, 2))) {
    up <- down <- par
    up$transition_coef[cell[1], cell[2], cell[3]] <- par$transition_coef[cell[1], cell[2], cell[3]] + h
    down$transition_coef[cell[1], cell[2], cell[3]] <- par$transition_coef[cell[1], cell[2], cell[3]] - h
    expect_lt(abs((ll(up) - ll(down)) / (2 * h)), 1e-3)
  }
  for (k in 1:2) for (c in 1:2) {
    up <- down <- par
    up$mean_coef[1, c, k] <- par$mean_coef[1, c, k] + h
    down$mean_coef[1, c, k] <- par$mean_coef[1, c, k] - h
    expect_lt(abs((ll(up) - ll(down)) / (2 * h)), 1e-3)
  }
  # The estimates are near the simulated truth (state `hi` has the higher mean).
  hi <- which.max(fit$mean_coef[1, 1, ])
  lo <- 3L - hi
  expect_equal(unname(fit$transition_coef[lo, hi, ]), c(-2, 1.5), tolerance = 0.5)
  expect_equal(unname(fit$transition_coef[hi, lo, ]), c(-1.5, -1), tolerance = 0.5)
  expect_equal(unname(fit$mean_coef[1, , hi]), c(3, 2), tolerance = 0.3)
})

test_that("several sequences with labels, missing rows and all three kinds of covariates fit monotonely", {
  seqs <- lapply(1:3, function(i) sim_series(70, seed = 10 + i))
  x <- lapply(seqs, function(s) as.matrix(s["y"]))
  x[[2]][5:7, ] <- NA
  data <- lapply(seq_along(seqs), function(i) {
    cbind(seqs[[i]][c("load", "temp")], site = c("u", "v", "v")[i])
  })
  labels <- lapply(seqs, function(s) ifelse(seq_along(s$state) %% 10 == 0, s$state, NA))
  fit <- hmm_fit(x, 2, labels = labels, transition = ~ load, means = ~ temp,
                 initial = ~ site, data = data, n_candidates = 2,
                 max_iter = 200)
  tr <- fit$loglik_trace
  expect_true(all(diff(tr) >= -1e-9 * abs(tr[-1])))
  expect_equal(length(coef(fit)), attr(logLik(fit), "df"))
  expect_true(all(c("pi[S2]:(Intercept)", "pi[S2]:sitev", "A[S2->S1]:load",
                    "mean[S1,y]:temp") %in% names(coef(fit))))
  expect_equal(fit$loglik, hmm_loglik(fit, x, labels = labels, data = data,
                                      initial = "fitted"), tolerance = 1e-10)
})

test_that("the transition update is the weighted multinomial logit of nnet", {
  set.seed(3)
  n <- 150
  Z <- cbind(1, rnorm(n), runif(n))
  Y <- matrix(rexp(n * 3), n) * (1 + (Z[, 2] > 0) * c(0, 2, 0))
  Y <- Y / rowSums(Y) * runif(n, 0.2, 1)
  base <- 2L
  ours <- Tarnwick:::.logit_newton(Z, rowSums(Y), crossprod(Y, Z),
                                   matrix(0, 3, 3), base = base, steps = 50)
  # nnet takes the first column as the baseline.
  z1 <- Z[, 2]
  z2 <- Z[, 3]
  ref <- nnet::multinom(Y[, c(2, 1, 3)] ~ z1 + z2, trace = FALSE,
                        reltol = 1e-14, abstol = 1e-14, maxit = 2000)
  expect_equal(unname(ours[c(1, 3), ]), unname(coef(ref)), tolerance = 1e-5)
  expect_equal(ours[base, ], c(0, 0, 0))
  # One step from far away still does not lower the objective.
  Q <- function(b) {
    eta <- Z %*% t(b)
    sum(b * crossprod(Y, Z)) - sum(rowSums(Y) * log(rowSums(exp(eta))))
  }
  far <- matrix(0, 3, 3)
  far[c(1, 3), ] <- 8
  one <- Tarnwick:::.logit_newton(Z, rowSums(Y), crossprod(Y, Z), far, base, steps = 1)
  expect_gt(Q(one), Q(far))
})

test_that("the mean update is weighted least squares, with each covariance structure on the residuals", {
  df <- sim_series(120, seed = 5)
  X <- cbind(y = df$y, z = df$y * 0.3 + rnorm(120))
  d <- list(X = X, lengths = 120L, labels = numeric(0),
            observed = rep(TRUE, 120), var_names = colnames(X),
            covariates = list(mean = cbind(`(Intercept)` = 1, temp = df$temp)))
  par <- list(pi = c(0.5, 0.5), A = matrix(c(0.9, 0.1, 0.1, 0.9), 2, byrow = TRUE),
              means = rbind(c(0, 0), c(3, 1)),
              covariances = array(diag(2), c(2, 2, 2)),
              mean_coef = array(c(0, 0, 0.5, 0, 3, 1, 1, 0), c(2, 2, 2)))
  es <- Tarnwick:::.estep(d, par, posteriors = TRUE)
  G <- es$posteriors
  Zm <- d$covariates$mean
  resid <- list()
  for (k in 1:2) {
    ls <- lm.wfit(Zm, X, G[, k])
    resid[[k]] <- crossprod(ls$residuals * G[, k], ls$residuals)
    up <- Tarnwick:::.covariate_mstep(es, par, d, "full", c(0, 0))
    expect_equal(unname(up$par$mean_coef[, , k]), unname(t(ls$coefficients)),
                 tolerance = 1e-8)
  }
  w <- colSums(G)
  expected <- list(
    full = function(k) resid[[k]] / w[k],
    diagonal = function(k) diag(diag(resid[[k]]) / w[k]),
    spherical = function(k) diag(mean(diag(resid[[k]])) / w[k], 2),
    tied = function(k) (resid[[1]] + resid[[2]]) / sum(w))
  for (structure in names(expected)) {
    up <- Tarnwick:::.covariate_mstep(es, par, d, structure, c(0, 0))
    for (k in 1:2) {
      expect_equal(unname(up$par$covariances[, , k]), unname(expected[[structure]](k)),
                   tolerance = 1e-8, label = paste(structure, k))
    }
  }
})

test_that("covariates that are missing where used, constant, collinear or not per sequence are errors naming them", {
  df <- sim_series(40)
  x <- df["y"]
  cases <- list(
    list(args = list(transition = ~ load, data = transform(df, load = replace(load, 7, NA))),
         error = "covariate 'load' of `transition` is missing at row 7"),
    list(args = list(means = ~ temp, data = transform(df, temp = replace(temp, 12, NA))),
         error = "covariate 'temp' of `means` is missing at row 12"),
    list(args = list(means = ~ temp, data = transform(df, temp = 1)),
         error = "'temp' of `means` is constant"),
    list(args = list(transition = ~ load + load2, data = transform(df, load2 = 2 * load)),
         error = "'load2' of `transition` is collinear"),
    list(args = list(initial = ~ site, lengths = c(20, 20),
                     data = transform(df, site = rep(c("u", "v"), 20))),
         error = "'sitev' of `initial` changes within sequence 1"),
    list(args = list(transition = ~ load, data = df[1:30, ]),
         error = "one row per row of `x` \\(40\\), not 30"),
    list(args = list(transition = ~ nope, data = df),
         error = "no column 'nope'"),
    list(args = list(x = df[c("y", "load")], transition = ~ load, data = df),
         error = "`x` has column 'load', a covariate in `data`"),
    list(args = list(transition = y ~ load, data = df),
         error = "one-sided formula"),
    list(args = list(transition = ~ load, data = df, fixed = list(A = rbind(c(NA, 0.1), NA))),
         error = "`fixed\\$A` clashes with `transition = ~load`"))
  for (case in cases) {
    args <- c(list(x = x, n_states = 2, max_iter = 2), case$args)
    args <- args[!duplicated(names(args), fromLast = TRUE)]
    expect_error(do.call(hmm_fit, args),
                 case$error, label = case$error)
  }
  # A missing value where a covariate is not used is no error: the last
  # row's transition covariates, the mean covariates of a row without data.
  df$load[40] <- NA
  df$temp[3] <- NA
  x$y[3] <- NA
  expect_no_error(suppressWarnings(
    hmm_fit(x, 2, transition = ~ load, means = ~ temp, data = df,
            max_iter = 2, n_candidates = 1)))
})

test_that("new data with their covariates are scored and decoded like enumeration over hand-made designs", {
  seqs <- lapply(1:2, function(i) sim_series(60, seed = 20 + i))
  data <- lapply(1:2, function(i) cbind(seqs[[i]][c("load", "temp")],
                                        site = c("u", "v")[i]))
  fit <- hmm_fit(lapply(seqs, `[`, "y"), 2, transition = ~ load,
                 means = ~ temp, initial = ~ site, data = data,
                 n_candidates = 1)
  # New data: one sequence of site "v" only (the factor keeps its levels).
  new <- sim_series(5, seed = 99)
  new$site <- "v"
  X <- as.matrix(new["y"])
  hd <- hand_data(X, new, 5L)
  par <- Tarnwick:::.params(fit)
  en <- enumerate_covariate_paths(hd, par)
  expect_equal(hmm_loglik(fit, new[c("y", "load", "temp", "site")],
                          initial = "fitted"), en$loglik, tolerance = 1e-10)
  expect_equal(unname(predict(fit, X, data = new, initial = "fitted",
                              type = "posterior")), en$posteriors, tolerance = 1e-10)
  expect_equal(as.integer(hmm_decode(fit, X, data = new, initial = "fitted")), en$path)
  expect_error(hmm_loglik(fit, X), "covariates")
})

test_that("simulate() draws states by each row's transitions and values by each row's means", {
  df <- sim_series(300)
  fit <- hmm_fit(df[c("y", "load", "temp")], 2, transition = ~ load,
                 means = ~ temp, n_candidates = 1)
  set.seed(4)
  new <- data.frame(load = rnorm(20000), temp = runif(20000))
  sim <- simulate(fit, data = new, seed = 2)[[1]]
  expect_equal(nrow(sim), 20000)
  s <- as.integer(sim$state)
  from1 <- which(s[-20000] == 1L)
  moved <- s[from1 + 1L] == 2L
  g <- glm(moved ~ new$load[from1], family = binomial)
  expect_true(all(abs(coef(g) - fit$transition_coef[1, 2, ]) <
                    4 * sqrt(diag(vcov(g)))))
  in2 <- s == 2L
  ls <- lm(sim$y[in2] ~ new$temp[in2])
  expect_true(all(abs(coef(ls) - fit$mean_coef[1, , 2]) < 4 * sqrt(diag(vcov(ls)))))
  expect_error(simulate(fit, data = new, n = 10), "as long as they are")
})

test_that("plot() draws transition probabilities against a covariate", {
  df <- sim_series(150)
  df$shift <- factor(rep(c("a", "b", "c"), 50))
  fit <- suppressWarnings(hmm_fit(df[c("y", "load", "shift")], 2,
                                  transition = ~ load + shift,
                                  n_candidates = 1, max_iter = 5))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(fit, type = "transitions", covariate = "shift"))
  expect_invisible(plot(fit, type = "transitions"))
  expect_error(plot(fit, type = "transitions", covariate = "temp"),
               "'load', 'shift'")
})

test_that("hmm_select() passes the formulas and counts their coefficients", {
  df <- sim_series(150)
  sel <- hmm_select(df[c("y", "load", "temp")], n_states = 1:2,
                    transition = ~ load, means = ~ temp, n_starts = 1,
                    n_candidates = 1, max_iter = 30)
  # 1 state: mean (2) + variance; 2 states: 1 + 4 + 4 + 2.
  expect_equal(sel$table$df, c(3, 11))
  expect_equal(attr(logLik(sel$best), "df"), sel$table$df[sel$table$n_states == sel$best$n_states])
})

test_that("vcov() with covariates agrees with the homogeneous model's where a constant covariate makes them one model", {
  seqs <- lapply(1:3, function(i) sim_series(40, seed = 30 + i))
  x <- lapply(seqs, `[`, "y")
  data <- lapply(seqs, function(s) data.frame(one = rep(1, nrow(s))))
  fit <- hmm_fit(x, 2, transition = ~ 0 + one, means = ~ 0 + one, data = data,
                 n_candidates = 1, tol = 1e-12)
  plain <- fixed_model(x, fit$pi, fit$A, fit$means, fit$covariances)
  # Every sequence starts in S1: its initial probability has no error.
  expect_warning(V <- vcov(fit), "on the boundary: pi\\[S1\\]")
  W <- suppressWarnings(vcov(plain))
  keep <- c("cov[S1,y,y]", "cov[S2,y,y]")
  expect_equal(V[keep, keep], W[keep, keep], tolerance = 1e-3)
  for (k in 1:2) {
    m <- sprintf("mean[S%d,y]", k)
    expect_equal(V[paste0(m, ":one"), paste0(m, ":one")], W[m, m], tolerance = 1e-3)
  }
  # A[S1,S2] = plogis(beta): the delta method takes one error to the other.
  a12 <- fit$A[1, 2]
  expect_equal(sqrt(V["A[S1->S2]:one", "A[S1->S2]:one"]) * a12 * (1 - a12),
               sqrt(W["A[S1,S1]", "A[S1,S1]"]), tolerance = 1e-3)
  tab <- suppressWarnings(summary(fit))$coefficients
  expect_equal(tab[, "Std. Error"], sqrt(diag(V)), ignore_attr = TRUE)
})

test_that("the screening windows of a long series keep each row's covariates and each sequence's initial design", {
  n <- c(1500L, 1700L)
  X <- matrix(as.double(seq_len(sum(n))), ncol = 1, dimnames = list(NULL, "x"))
  site <- rep(c(0, 1), n)
  d <- list(X = X, lengths = n, labels = numeric(0), observed = rep(TRUE, sum(n)),
            var_names = "x",
            covariates = list(transition = cbind(1, X[, 1] * 2), mean = cbind(1, -X[, 1]),
                              initial = cbind(1, site)))
  s <- Tarnwick:::.screen_sample(d)
  expect_lt(nrow(s$X), nrow(X))
  expect_equal(s$covariates$transition[, 2], 2 * s$X[, 1])
  expect_equal(s$covariates$mean[, 2], -s$X[, 1])
  expect_equal(s$covariates$initial[, 2], site[s$X[, 1]])
})

test_that("anova() tests added covariates and refuses covariates that are not nested", {
  df <- sim_series(200, seed = 8)
  plain <- hmm_fit(df["y"], 2, n_candidates = 1)
  by_load <- hmm_fit(df[c("y", "load")], 2, transition = ~ load, n_candidates = 1)
  by_temp <- hmm_fit(df[c("y", "temp")], 2, means = ~ temp + I(temp^2),
                     n_candidates = 1)
  tab <- anova(plain, by_load)
  expect_equal(tab$Df[2], 2)
  expect_equal(tab$Chisq[2], 2 * (by_load$loglik - plain$loglik), tolerance = 1e-10)
  expect_error(anova(by_load, by_temp), "covariates of `transition` in the smaller fit")
})

test_that("Student-t states take the same steps through the covariate updates as without covariates, and fits with them never lower the log-likelihood", {
  df <- sim_series(200, seed = 12)
  df$y[c(20, 90, 150)] <- c(15, -12, 9)
  df$one <- 1
  X <- cbind(y = df$y, z = df$y / 2 + rnorm(200))
  start <- list(pi = c(0.6, 0.4), A = matrix(c(0.9, 0.2, 0.1, 0.8), 2),
                means = rbind(c(0, 0), c(3, 1.5)),
                covariances = array(c(1, 0.3, 0.3, 1, 2, 0.5, 0.5, 1.5), c(2, 2, 2)),
                df = c(4, 8))
  # Exact M-steps, to follow the closed-form ones.
  withr::local_options(Tarnwick.newton_steps = 50L)
  # means = ~ 0 + one is the model without covariates, parametrised anew.
  for (steps in 0:2) {
    plain <- suppressWarnings(hmm_fit(X, 2, family = "t", start = start,
                                      max_iter = steps))
    with_cov <- suppressWarnings(hmm_fit(X, 2, family = "t", start = start,
                                         means = ~ 0 + one, data = df["one"],
                                         max_iter = steps))
    expect_equal(with_cov$loglik, plain$loglik, tolerance = 1e-10)
    expect_equal(unname(t(with_cov$mean_coef[, 1, ])), unname(plain$means),
                 tolerance = 1e-8)
    expect_equal(unname(with_cov$covariances), unname(plain$covariances),
                 tolerance = 1e-8)
    expect_equal(unname(with_cov$df), unname(plain$df), tolerance = 1e-8)
  }
  # (An estimated df that climbs converges slowly: 60 iterations show the trend.)
  fit <- suppressWarnings(hmm_fit(df[c("y", "load", "temp")], 2, family = "t",
                                  transition = ~ load, means = ~ temp,
                                  n_candidates = 1, max_iter = 60))
  tr <- fit$loglik_trace
  expect_true(all(diff(tr) >= -1e-9 * abs(tr[-1])))
  expect_equal(length(coef(fit)), attr(logLik(fit), "df"))
})

test_that("constant covariates on all three parts take the steps of the model without covariates, under every covariance structure", {
  set.seed(21)
  n <- c(40L, 35L, 30L)
  X <- cbind(a = rnorm(sum(n), rep(c(0, 2, 4), length.out = sum(n))), b = rnorm(sum(n)))
  X[c(5, 50), ] <- NA
  X[c(12, 60, 80), 2] <- NA
  labels <- rep(NA, sum(n))
  labels[c(3, 44)] <- c(1, 3)
  one <- data.frame(one = rep(1, sum(n)))
  start <- list(pi = c(0.5, 0.3, 0.2),
                A = matrix(c(0.8, 0.1, 0.1, 0.2, 0.7, 0.1, 0.1, 0.2, 0.7), 3, byrow = TRUE),
                means = rbind(c(0, 0), c(2, 0.5), c(4, -0.5)))
  # Exact M-steps, to follow the closed-form ones.
  withr::local_options(Tarnwick.newton_steps = 50L)
  for (structure in c("full", "diagonal", "spherical", "tied")) {
    for (steps in c(1, 3)) {
      plain <- suppressWarnings(hmm_fit(X, 3, labels = labels, lengths = n,
                                        start = start, covariance = structure,
                                        max_iter = steps))
      with_cov <- suppressWarnings(hmm_fit(X, 3, labels = labels, lengths = n,
                                           start = start, covariance = structure,
                                           transition = ~ 0 + one, means = ~ 0 + one,
                                           initial = ~ 0 + one, data = one,
                                           max_iter = steps))
      what <- paste(structure, steps)
      expect_equal(with_cov$loglik, plain$loglik, tolerance = 1e-10, label = what)
      for (part in c("pi", "A", "means", "covariances")) {
        expect_equal(unname(with_cov[[part]]), unname(plain[[part]]),
                     tolerance = 1e-7, label = paste(what, part))
      }
    }
  }
})
