# The cost of the covariate updates done in R, against one E-step of the
# model without covariates on the same data (compiled): T rows, K states,
# p variables, two transition covariates (plus the intercept) and one mean
# covariate. The transition update is what costs: Newton steps of K
# multinomial logits over all rows; the mean update works on (r + p)^2 K
# sums. Prints seconds per call and the ratio.
# Usage: Rscript bench/covariates-mstep.R [T] [K] [p]
suppressPackageStartupMessages(library(Tarnwick))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e5L
K <- if (length(args) >= 2) args[2] else 4L
p <- if (length(args) >= 3) args[3] else 3L
set.seed(1)
X <- matrix(rnorm(n * p), n, p) + rep(sample(0:(K - 1), n, TRUE), p)
d <- list(X = X, lengths = n, labels = numeric(0), observed = rep(TRUE, n),
          var_names = paste0("x", seq_len(p)))
par <- list(pi = rep(1 / K, K), A = matrix(0.1 / (K - 1), K, K) + diag(0.9 - 0.1 / (K - 1), K),
            means = matrix(0:(K - 1), K, p), covariances = array(diag(p), c(p, p, K)))
timed <- function(expr, reps = 5) {
  t <- system.time(for (i in seq_len(reps)) force(expr()))[["elapsed"]]
  t / reps
}
work <- Tarnwick:::.workspace(d, K)
es <- Tarnwick:::.estep(d, par, posteriors = TRUE, work = work)
t_estep <- timed(function() Tarnwick:::.estep(d, par, work = work))
t_estep_post <- timed(function() Tarnwick:::.estep(d, par, posteriors = TRUE, work = work))

# The transition update on these posteriors, with made-up sums of the
# transition posteriors by covariate (their value does not change the work).
Z <- cbind(1, rnorm(n), runif(n))
q <- ncol(Z)
d$covariates <- list(transition = Z)
by_cov <- array(0, c(K, K, q))
G <- es$posteriors
for (i in seq_len(K)) for (c in seq_len(q)) {
  by_cov[i, , c] <- colSums(G[-n, i] * G[-1, ] * Z[-n, c]) / rowSums(G[-n, , drop = FALSE])[1]
}
es$transitions_by_covariate <- by_cov
coef <- array(0, c(K, K, q))
coef[, , 1] <- log(0.1 / 0.9)
for (i in seq_len(K)) coef[i, i, ] <- 0
par$transition_coef <- coef
one_step <- function(steps) {
  function() {
    old <- options(Tarnwick.newton_steps = steps)
    on.exit(options(old))
    Tarnwick:::.transition_mstep(es, par, d)
  }
}
t_newton1 <- timed(one_step(1L))
t_newton <- timed(one_step(25L))
cat(sprintf("T = %d, K = %d, p = %d, q = %d\n", n, K, p, q))
cat(sprintf("compiled E-step without covariates: %.3f s (%.3f s with the posteriors returned)\n",
            t_estep, t_estep_post))
cat(sprintf("transition update in R: %.3f s with one Newton step per state, %.3f s to convergence (ratio to the E-step %.1f and %.1f)\n",
            t_newton1, t_newton, t_newton1 / t_estep, t_newton / t_estep))
Tarnwick:::.free_workspace(work)
