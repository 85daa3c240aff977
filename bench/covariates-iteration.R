# The cost of one EM iteration of hmm_fit() with covariates against one
# without, on the same data from the same start: two transition covariates
# and one mean covariate, T rows, K = 4 states, p = 3 variables, full
# covariances. Per iteration = (a long fit - a 1-iteration fit) / (the
# difference in iterations run), after a warm-up call, as
# ../shared/bench/speed-ratio.sh times the homogeneous fit; so the fixed
# costs of a call (checks, designs, the final E-step) are left out and
# everything an iteration does (the E-step, the M-step with its Newton
# steps and least squares, R's own work between them) is in. The best of
# the rounds (the machine is shared) on 1 and 2 threads, and the ratio.
# Usage: Rscript bench/covariates-iteration.R [T] [rounds] [iterations]
suppressPackageStartupMessages(library(Tarnwick))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e5
rounds <- if (length(args) >= 2) args[2] else 3
iters <- if (length(args) >= 3) args[3] else 20L
K <- 4L
p <- 3L
set.seed(6)
# Sticky states whose moves depend on two covariates, a mean shifted by a
# third.
df <- data.frame(load = rnorm(n), shift = runif(n), temp = rnorm(n))
state <- integer(n)
state[1] <- 1L
for (t in 2:n) {
  stay <- plogis(3 + 0.8 * df$load[t - 1] - df$shift[t - 1])
  state[t] <- if (runif(1) < stay) state[t - 1] else sample(seq_len(K)[-state[t - 1]], 1)
}
centres <- 2 * outer(seq_len(K), c(1, 0.5, -0.5))
X <- centres[state, ] + 0.5 * df$temp + matrix(rnorm(n * p), n, p)
s0 <- list(pi = rep(1 / K, K),
           A = { A <- matrix(0.02, K, K); diag(A) <- 0.94; A },
           means = lapply(seq_len(K), function(k) centres[k, ]),
           covariances = rep(list(diag(p)), K))

fit <- function(m, covariates) {
  suppressWarnings(if (covariates) {
    hmm_fit(X, K, start = s0, max_iter = m, tol = 0,
            transition = ~ load + shift, means = ~ temp, data = df)
  } else {
    hmm_fit(X, K, start = s0, max_iter = m, tol = 0)
  })
}
per_iteration <- function(covariates) {
  long <- system.time(fl <- fit(iters, covariates))[["elapsed"]]
  short <- system.time(fs <- fit(1L, covariates))[["elapsed"]]
  (long - short) / (fl$n_iter - fs$n_iter)
}

cat(sprintf("T = %d, K = %d, p = %d; transition ~ load + shift, means ~ temp; %d iterations; best of %d rounds\n",
            n, K, p, iters, rounds))
for (threads in 1:2) {
  tarnwick_threads(threads)
  invisible(fit(1L, TRUE))
  without <- with <- Inf
  for (r in seq_len(rounds)) {
    without <- min(without, per_iteration(FALSE))
    with <- min(with, per_iteration(TRUE))
  }
  cat(sprintf("%d thread(s): per iteration without covariates %.1f ms, with %.1f ms: ratio %.2f\n",
              threads, 1000 * without, 1000 * with, with / without))
}
