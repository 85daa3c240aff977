# Covariates against depmixS4: the same model (transition = ~ x, a Gaussian
# response whose mean depends on a covariate) fitted from the same start by
# both, on a simulated series and on a real one (depmixS4's `speed` data:
# three sequences of response times, the transitions and the mean driven by
# the pay-off for accuracy, Pacc). Prints the log-likelihoods, the largest
# difference of the coefficients (depmixS4's multinomial logits take the
# first state as baseline, ours staying in the origin state: converted
# before comparing) and the time of fit + decode of each. The Viterbi paths
# may differ in a few rows of the simulated series: depmixS4's viterbi()
# takes the transition matrix of row t for the move into row t, where its
# forward-backward recursion (and ours) takes it for the move out of row t.
# Usage: Rscript bench/covariates-depmix.R [rows of the simulated series]
# (default 2000; `--speed` adds the timing at 20,000 rows).
suppressPackageStartupMessages({
  library(Tarnwick)
  if (!requireNamespace("depmixS4", quietly = TRUE)) stop("depmixS4 is not installed")
  library(depmixS4)
})
args <- commandArgs(trailingOnly = TRUE)
speed_run <- "--speed" %in% args
args <- setdiff(args, "--speed")
n_sim <- if (length(args)) as.integer(args[1]) else 2000L

simulate_series <- function(n, seed) {
  set.seed(seed)
  load <- rnorm(n)
  temp <- runif(n)
  s <- integer(n)
  s[1] <- 1L
  for (t in 2:n) {
    p_move <- if (s[t - 1] == 1L) plogis(-2 + 1.5 * load[t - 1]) else plogis(-1.5 - load[t - 1])
    s[t] <- if (runif(1) < p_move) 3L - s[t - 1] else s[t - 1]
  }
  data.frame(y = ifelse(s == 1L, 0, 2.5) + ifelse(s == 1L, 0.5, 1.5) * temp +
               rnorm(n, sd = 0.6), load = load, temp = temp)
}

# depmixS4's parameter vector from ours: prior (probabilities), per origin
# state the q x K logit coefficients against state 1 (by covariate, then
# destination), per state the mean coefficients and the sd.
to_depmix <- function(pi, tc, mc, covs) {
  K <- length(pi)
  out <- pi
  for (i in seq_len(K)) {
    B <- t(matrix(tc[i, , ], K))              # q x K against staying
    B <- B - B[, 1]                          # against state 1
    out <- c(out, as.vector(t(B)))
  }
  for (k in seq_len(K)) out <- c(out, mc[1, , k], sqrt(covs[1, 1, k]))
  unname(out)
}

# Ours from depmixS4's vector (same layout as to_depmix()).
from_depmix <- function(v, K, q, r) {
  pi <- v[seq_len(K)]
  at <- K
  tc <- array(0, c(K, K, q))
  for (i in seq_len(K)) {
    B <- t(matrix(v[at + seq_len(q * K)], K))  # q x K
    at <- at + q * K
    for (j in seq_len(K)) tc[i, j, ] <- B[, j] - B[, i]
  }
  mc <- array(0, c(1, r, K))
  sds <- numeric(K)
  for (k in seq_len(K)) {
    mc[1, , k] <- v[at + seq_len(r)]
    sds[k] <- v[at + r + 1]
    at <- at + r + 1
  }
  list(pi = pi, transition_coef = tc, mean_coef = mc, sd = sds)
}

compare <- function(label, data, response, tr, mean_cov, ntimes, start) {
  K <- length(start$pi)
  q <- dim(start$transition_coef)[3]
  r <- dim(start$mean_coef)[2]
  form <- stats::as.formula(paste(response, "~", mean_cov))
  mod <- depmix(form, data = data, nstates = K,
                transition = stats::as.formula(paste("~", tr)),
                family = gaussian(), ntimes = ntimes)
  mod <- setpars(mod, to_depmix(start$pi, start$transition_coef,
                                start$mean_coef, start$covariances))
  t_dep <- system.time({
    fd <- fit(mod, emcontrol = em.control(maxit = 5000, tol = 1e-12,
                                          crit = "relative",
                                          random.start = FALSE),
              verbose = FALSE)
    path_dep <- posterior(fd, type = "viterbi")$state
  })[["elapsed"]]
  dep <- from_depmix(getpars(fd), K, q, r)

  t_tw <- system.time({
    tw <- hmm_fit(data[[response]], K, lengths = ntimes,
                  transition = stats::as.formula(paste("~", tr)),
                  means = stats::as.formula(paste("~", mean_cov)),
                  data = data, start = start, n_candidates = 1,
                  max_iter = 5000, tol = 1e-12, min_covar = 0)
    path_tw <- hmm_decode(tw)
  })[["elapsed"]]
  diffs <- c(
    pi = max(abs(tw$pi - dep$pi)),
    transition = max(abs(unname(tw$transition_coef) - dep$transition_coef)),
    mean = max(abs(unname(tw$mean_coef) - dep$mean_coef)),
    sd = max(abs(sqrt(tw$covariances[1, 1, ]) - dep$sd)))
  cat(sprintf("%s (%d rows, %d sequence%s)\n", label, nrow(data), length(ntimes),
              if (length(ntimes) > 1) "s" else ""))
  cat(sprintf("  log-likelihood: Tarnwick %.6f (%d iterations), depmixS4 %.6f; difference %.2e (limit 1e-4)\n",
              tw$loglik, tw$n_iter, as.numeric(logLik(fd)),
              tw$loglik - as.numeric(logLik(fd))))
  cat(sprintf("  largest coefficient difference: %s (limit 1e-3)\n",
              paste(sprintf("%s %.2e", names(diffs), diffs), collapse = ", ")))
  cat(sprintf("  Viterbi paths agree on %.4f of the rows\n",
              mean(as.integer(path_tw) == path_dep)))
  cat(sprintf("  fit + decode: Tarnwick %.2f s, depmixS4 %.2f s (ratio %.1f)\n",
              t_tw, t_dep, t_dep / t_tw))
  invisible(list(ok = abs(tw$loglik - as.numeric(logLik(fd))) <= 1e-4 && max(diffs) <= 1e-3))
}

# The start of both fits: sticky transitions (intercepts log(0.1 / 0.9),
# slopes 0), means at two quantiles of the response, a common sd.
start_for <- function(y, q, r) {
  K <- 2L
  tc <- array(0, c(K, K, q))
  tc[1, 2, 1] <- tc[2, 1, 1] <- log(0.1 / 0.9)
  mc <- array(0, c(1, r, K))
  mc[1, 1, ] <- stats::quantile(y, c(0.25, 0.75), names = FALSE)
  list(pi = c(0.5, 0.5), A = matrix(c(0.9, 0.1, 0.1, 0.9), 2),
       means = matrix(mc[1, 1, ], K), covariances = array(stats::var(y), c(1, 1, K)),
       transition_coef = tc, mean_coef = mc)
}

sim <- simulate_series(n_sim, 1)
compare("simulated series", sim, "y", "load", "temp", nrow(sim),
        start_for(sim$y, 2, 2))
data(speed, package = "depmixS4")
compare("depmixS4's speed data", speed, "rt", "Pacc", "Pacc", c(168, 134, 137),
        start_for(speed$rt, 2, 2))
if (speed_run) {
  big <- simulate_series(20000, 2)
  compare("timing", big, "y", "load", "temp", nrow(big), start_for(big$y, 2, 2))
}
