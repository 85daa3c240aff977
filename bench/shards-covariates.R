# Benchmark: EM with covariates on data held by two local worker processes,
# against the same fit in memory and the fit on the shards without
# covariates.
#
#   Rscript bench/shards-covariates.R      (with Tarnwick on R_LIBS)
#
# What it does: T = 2e5 rows of a 3-state chain in 2 variables whose moves
# depend on two covariates and whose means on one, as 20 parts of 1e4 rows
# (data frames with the covariates as columns); 2 local PSOCK workers with
# 1 thread each. 10 EM iterations from the same start (n_candidates = 1,
# the default 3 Newton steps per iteration), timed as the fit with 10
# iterations minus the fit with none. Prints the time per iteration of
# each, the round trips to the workers per iteration (E-step and Newton
# steps) and the largest relative difference of the coefficients between
# the sharded fit and the fit in memory.

suppressPackageStartupMessages(library(Tarnwick))
set.seed(1)
K <- 3
draw <- function(n) {
  z1 <- rnorm(n); z2 <- runif(n)
  s <- integer(n); s[1] <- 1L
  for (t in 2:n) {
    stay <- plogis(3 - 1.5 * z1[t - 1] + z2[t - 1])
    s[t] <- if (runif(1) < stay) s[t - 1] else sample(setdiff(1:K, s[t - 1]), 1)
  }
  mu <- rbind(c(0, 0), c(3, 1), c(-2, 3))
  data.frame(y1 = mu[s, 1] + 0.7 * z2 + rnorm(n), y2 = mu[s, 2] + rnorm(n),
             z1 = z1, z2 = z2)
}
parts <- lapply(1:20, function(i) draw(1e4))
cl <- parallel::makeCluster(2)
invisible(parallel::clusterCall(cl, function(l) .libPaths(l), .libPaths()))
parallel::clusterExport(cl, "parts")
shards <- hmm_shards(cl, seq_along(parts), function(i) parts[[i]],
                     threads = 1)
fit <- function(x, iters, cov = TRUE) {
  set.seed(3)
  began <- proc.time()[["elapsed"]]
  f <- suppressWarnings(if (cov) {
    hmm_fit(x, K, transition = ~ z1 + z2, means = ~ z2, n_candidates = 1,
            max_iter = iters, tol = 0)
  } else hmm_fit(x, K, n_candidates = 1, max_iter = iters, tol = 0))
  list(fit = f, time = proc.time()[["elapsed"]] - began)
}
per_iter <- function(x, cov = TRUE) {
  rounds0 <- if (inherits(x, "tarnwick_shards")) x$state$rounds %or% 0
  a <- fit(x, 0, cov)
  r1 <- if (inherits(x, "tarnwick_shards")) x$state$rounds
  b <- fit(x, 10, cov)
  r2 <- if (inherits(x, "tarnwick_shards")) x$state$rounds
  list(fit = b$fit, time = (b$time - a$time) / 10,
       rounds = if (!is.null(r1)) ((r2 - r1) - (r1 - rounds0)) / 10)
}
`%or%` <- function(a, b) if (is.null(a)) b else a
sharded <- per_iter(shards)
plain <- per_iter(shards, cov = FALSE)
memory <- per_iter(parts)
cat(sprintf("T = %d rows in 20 parts, K = %d, p = 2, 2 covariates on the moves, 1 on the means\n",
            sum(vapply(parts, nrow, 0L)), K))
cat(sprintf("time per iteration: shards with covariates %.3f s, shards without %.3f s, in memory with covariates %.3f s\n",
            sharded$time, plain$time, memory$time))
cat(sprintf("round trips per iteration: with covariates %.1f, without %.1f\n",
            sharded$rounds, plain$rounds))
cat(sprintf("largest relative difference of the coefficients, shards vs memory: %.2g\n",
            max(abs(coef(sharded$fit) - coef(memory$fit)) /
                  pmax(1, abs(coef(memory$fit))))))
close(shards)
parallel::stopCluster(cl)
