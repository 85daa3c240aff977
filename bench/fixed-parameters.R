# Time per EM iteration of hmm_fit() without and with fixed parameters (a
# structural zero in every row of A, one state's mean and another's
# covariance fixed): the cost of the constrained update, which runs in R
# on the E-step's sums. T = 1e5 rows (or as given), K = 4, p = 3, full
# covariances, 1 thread; each figure is (fit with 21 iterations - fit with
# 1) / 20, median of the repeats, run alternately, processor time.
#   Rscript bench/fixed-parameters.R [repeats=5] [T=1e5]
# (with the package in .lib/ first on R_LIBS).
suppressMessages(library(Tarnwick))
a <- commandArgs(TRUE)
repeats <- if (length(a) >= 1) as.integer(a[1]) else 5L
n <- if (length(a) >= 2) as.numeric(a[2]) else 1e5
tarnwick_threads(1)
set.seed(1)
K <- 4; p <- 3
s <- rep(rep(seq_len(K), each = 50), length.out = n)
means <- matrix(c(0, 3, -3, 6, 0, 2, 4, -2, 1, -1, 3, 0), K)
x <- means[s, ] + matrix(rnorm(n * p), n)
A <- matrix(0.02, K, K) + diag(0.92, K)
zeros <- matrix(NA, K, K)
zeros[cbind(1:K, c(3, 4, 1, 2))] <- 0
A[!is.na(zeros)] <- 0
A <- A / rowSums(A)
start <- list(pi = rep(1 / K, K), A = A, means = means + 0.3,
              covariances = array(diag(p), c(p, p, K)))
fixed <- list(A = zeros, means = rbind(means[1, ], NA, NA, NA),
              covariances = list(NULL, diag(p), NULL, NULL))
per_iteration <- function(fixed) {
  fit <- function(it) {
    suppressWarnings(hmm_fit(x, K, start = start, max_iter = it, tol = 0,
                             fixed = fixed))
  }
  cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
  (cpu(system.time(fit(21))) - cpu(system.time(fit(1)))) / 20
}
invisible(per_iteration(fixed))
free <- with_fixed <- numeric(repeats)
for (r in seq_len(repeats)) {
  free[r] <- per_iteration(NULL)
  with_fixed[r] <- per_iteration(fixed)
}
cat(sprintf("T = %g, K = %d, p = %d, 1 thread, %d repeats: ms per iteration, free %.2f, with fixed %.2f (ratio %.3f)\n",
            n, K, p, repeats, 1e3 * median(free), 1e3 * median(with_fixed),
            median(with_fixed) / median(free)))
