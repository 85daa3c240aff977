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
# The EM loop's own time too: the fixed costs of a call move by tens of
# milliseconds with what ran before it (R's heap, the allocator's state),
# which a difference of whole calls carries into its figure; timing the
# loop (.em, every iteration's E-step, M-step and R work, and nothing
# else) leaves them out.
ns <- asNamespace("Tarnwick")
em <- get(".em", ns)
loop_time <- 0
unlockBinding(".em", ns)
assign(".em", function(...) {
  t0 <- proc.time()[["elapsed"]]
  on.exit(loop_time <<- proc.time()[["elapsed"]] - t0)
  em(...)
}, ns)
per_iteration <- function(covariates) {
  long <- system.time(fl <- fit(iters, covariates))[["elapsed"]]
  long_loop <- loop_time
  short <- system.time(fs <- fit(1L, covariates))[["elapsed"]]
  ran <- fl$n_iter - fs$n_iter
  c(call = (long - short) / ran, loop = (long_loop - loop_time) / ran)
}

cat(sprintf("T = %d, K = %d, p = %d; transition ~ load + shift, means ~ temp; %d iterations; best of %d rounds\n",
            n, K, p, iters, rounds))
for (threads in 1:2) {
  tarnwick_threads(threads)
  invisible(fit(1L, TRUE))
  invisible(fit(1L, FALSE))
  without <- with <- c(call = Inf, loop = Inf)
  for (r in seq_len(rounds)) {
    without <- pmin(without, per_iteration(FALSE))
    with <- pmin(with, per_iteration(TRUE))
  }
  for (how in c("loop", "call")) {
    cat(sprintf("%d thread(s), timed by %s: per iteration without covariates %.1f ms, with %.1f ms: ratio %.2f\n",
                threads, how, 1000 * without[[how]], 1000 * with[[how]],
                with[[how]] / without[[how]]))
  }
}
