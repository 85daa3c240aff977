# Whole fits with transition covariates against the number of Newton steps
# per EM iteration for the logits (option Tarnwick.newton_steps): EM
# iterations, log-likelihood and seconds of each fit, on three data sets:
#   big:      T rows simulated from a 4-state model with two transition
#             covariates and one mean covariate (the sizes of
#             bench/covariates-mstep.R);
#   speed:    depmixS4's speed data, 3 sequences, transition ~ Pacc,
#             rt ~ Pacc (as bench/covariates-depmix.R; skipped without it);
#   recovery: series of 10,000 rows from the 2-state model of
#             bench/covariates-recovery.R, fitted from the truth.
# Also the seconds of the transition update alone per iteration (total
# over the fit / iterations is not separable here; see
# bench/covariates-mstep.R). One thread.
# Usage: Rscript bench/covariates-newton-steps.R [T] [recovery series] [steps...]
suppressPackageStartupMessages(library(Tarnwick))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e5L
n_rec <- if (length(args) >= 2) args[2] else 5L
steps_set <- if (length(args) >= 3) args[-(1:2)] else 1:3
tarnwick_threads(1)

fit_with <- function(steps, ...) {
  withr_steps <- options(Tarnwick.newton_steps = steps)
  on.exit(options(withr_steps))
  secs <- system.time(fit <- hmm_fit(...))[["elapsed"]]
  c(iterations = fit$n_iter, loglik = fit$loglik, seconds = secs)
}
report <- function(label, rows) {
  cat(label, "\n")
  for (s in names(rows)) {
    r <- rows[[s]]
    cat(sprintf("  steps %s: %s\n", s, paste(sprintf("%s %s", names(r),
        formatC(r, digits = 12, format = "g")), collapse = ", ")))
  }
}

# big: 4 states, moves near 0.9 staying, slopes on two covariates.
K <- 4L
set.seed(1)
frame <- data.frame(z1 = rnorm(n), z2 = runif(n), w = rnorm(n))
tc <- array(0, c(K, K, 3))
tc[, , 1] <- log(0.1 / (K - 1) / 0.9)
tc[, , 2] <- rnorm(K * K, sd = 0.5)
tc[, , 3] <- rnorm(K * K, sd = 0.5)
for (i in seq_len(K)) tc[i, i, ] <- 0
mc <- array(0, c(3, 2, K))
for (k in seq_len(K)) mc[, , k] <- cbind(rep(k - 1, 3), 0.3)
truth <- list(pi = rep(1 / K, K), A = matrix(0.1 / (K - 1), K, K) + diag(0.9 - 0.1 / (K - 1), K),
              means = matrix(0:(K - 1), K, 3), covariances = array(diag(3), c(3, 3, K)),
              transition_coef = tc, mean_coef = mc)
x0 <- data.frame(y1 = rnorm(n), y2 = rnorm(n), y3 = rnorm(n), frame)
model <- hmm_fit(x0[c("y1", "y2", "y3")], K, transition = ~ z1 + z2, means = ~ w,
                 data = frame, start = truth, max_iter = 0)
sim <- simulate(model, seed = 2)[[1]]
# Start away from the truth: no slopes.
start <- truth
start$transition_coef[, , 2:3] <- 0
big <- lapply(setNames(steps_set, steps_set), function(s) {
  fit_with(s, sim[c("y1", "y2", "y3")], K, transition = ~ z1 + z2, means = ~ w,
           data = frame, start = start, n_candidates = 1, max_iter = 1000, tol = 1e-8)
})
report(sprintf("big: T = %d, K = %d, transition ~ z1 + z2, means ~ w", n, K), big)

if (requireNamespace("depmixS4", quietly = TRUE)) {
  data("speed", package = "depmixS4", envir = environment())
  ntimes <- c(168, 134, 137)
  tc <- array(0, c(2, 2, 2))
  tc[1, 2, 1] <- tc[2, 1, 1] <- log(0.1 / 0.9)
  y <- speed$rt
  mc <- array(0, c(1, 2, 2))
  mc[1, 1, ] <- stats::quantile(y, c(0.25, 0.75), names = FALSE)
  st <- list(pi = c(0.5, 0.5), A = matrix(c(0.9, 0.1, 0.1, 0.9), 2),
             means = matrix(mc[1, 1, ], 2), covariances = array(stats::var(y), c(1, 1, 2)),
             transition_coef = tc, mean_coef = mc)
  sp <- lapply(setNames(steps_set, steps_set), function(s) {
    fit_with(s, speed$rt, 2L, lengths = ntimes, transition = ~ Pacc, means = ~ Pacc,
             data = speed, start = st, n_candidates = 1, max_iter = 5000,
             tol = 1e-12, min_covar = 0)
  })
  report("speed: depmixS4's speed data, 3 sequences, tol 1e-12", sp)
}

# recovery: the 2-state model of bench/covariates-recovery.R.
nr <- 10000L
tc <- array(0, c(2, 2, 2))
tc[1, 2, ] <- c(-2.5, 1)
tc[2, 1, ] <- c(-2, -0.8)
mc <- array(c(0, 1, 2.5, -1), c(1, 2, 2))
truth2 <- list(pi = c(0.5, 0.5), A = matrix(c(0.9, 0.1, 0.1, 0.9), 2),
               means = matrix(c(0.5, 2), 2), covariances = array(c(0.5, 0.8), c(1, 1, 2)),
               transition_coef = tc, mean_coef = mc)
set.seed(1)
frame2 <- data.frame(load = rnorm(nr), temp = runif(nr))
model2 <- hmm_fit(data.frame(y = rnorm(nr), frame2), 2, transition = ~ load,
                  means = ~ temp, start = truth2, max_iter = 0)
rec <- lapply(setNames(steps_set, steps_set), function(s) {
  out <- sapply(seq_len(n_rec), function(i) {
    sim2 <- simulate(model2, seed = i)[[1]]
    fit_with(s, sim2[c("y", "load", "temp")], 2, transition = ~ load,
             means = ~ temp, start = truth2, n_candidates = 1)
  })
  c(iterations = sum(out["iterations", ]), loglik = sum(out["loglik", ]),
    seconds = sum(out["seconds", ]))
})
report(sprintf("recovery: %d series of %d rows, totals", n_rec, nr), rec)
