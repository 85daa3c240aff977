# The fixed costs of one hmm_fit() call at T = 1e6 (K = 4, p = 3, full
# covariances), in iterations' worth: a default fit (checks, column scales,
# screening of 10 candidates, EM, final E-step with posteriors, the object)
# minus its iterations, each timed as (a long fit - a 1-iteration fit) /
# (the difference in iterations) from the default fit's parameters. Best of
# `rounds` for each time, after a warm-up call, on 1 and 2 threads; in wall
# time and in processor time (user + system, all threads), which a machine
# shared with other work disturbs much less.
#   Rscript bench/fixed-cost.R [rounds=3] [T=1e6]
# (with the package in .lib/ first on R_LIBS). Prints one line per thread
# count.
suppressMessages(library(Tarnwick))
a <- commandArgs(TRUE)
rounds <- if (length(a) >= 1) as.integer(a[1]) else 3L
T <- if (length(a) >= 2) as.numeric(a[2]) else 1e6
set.seed(6); p <- 3
X <- matrix(rnorm(T * p), T, p) +
  2 * rep(rep(1:4, each = 50), length.out = T) %o% c(1, 0.5, -0.5)
invisible(hmm_fit(X[1:5000, ], 4L))  # loads what the fit uses
times <- function(expr) {
  t <- system.time(expr)
  c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
}
for (threads in 1:2) {
  tarnwick_threads(threads)
  total <- c(wall = Inf, cpu = Inf); per <- total
  for (r in seq_len(rounds)) {
    set.seed(1)
    total <- pmin(total, times(f <- hmm_fit(X, 4L)))
    s <- f[c("pi", "A", "means", "covariances")]
    long <- times(fl <- suppressWarnings(hmm_fit(X, 4L, start = s, max_iter = 8L, tol = 0)))
    short <- times(fs <- suppressWarnings(hmm_fit(X, 4L, start = s, max_iter = 1L)))
    per <- pmin(per, (long - short) / (fl$n_iter - fs$n_iter))
  }
  fixed <- total - f$n_iter * per
  for (what in c("wall", "cpu")) {
    cat(sprintf("T = %g, %d thread%s, %-4s time: default fit %.2f s (%d iterations), one iteration %.0f ms, fixed costs %.2f s = %.1f iterations' worth\n",
                T, threads, if (threads > 1) "s" else "", what, total[[what]],
                f$n_iter, 1000 * per[[what]], fixed[[what]],
                fixed[[what]] / per[[what]]))
  }
}
