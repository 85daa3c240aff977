# Forecast pseudo-residuals against N(0, 1): how often a Kolmogorov-Smirnov
# test at 1 % rejects them under the right model and under a wrong one, and
# what they cost.
#
# Scenarios, each over `nsim` series simulated with simulate():
#   gauss1: 3 sticky states (stay 0.9) in 1 variable, means 0, 4, 8, unit
#     variances; residuals under the true parameters, under a 3-state refit,
#     and under a 2-state fit (the wrong model).
#   gauss2: 3 states in 2 correlated variables (full covariances), 5 % of the
#     values missing, 5 % of the rows labelled, the rows cut into 2
#     sequences; residuals under the true parameters, one KS test per
#     variable.
#   t2: the same with Student-t emissions (df 4, 6, 10): residuals under the
#     true t model, and under a Gaussian model with the same means and
#     covariances scaled to the t variances (the wrong family).
# Then the time of residuals() against predict(type = "posterior") on
# series of growing length (3 states, 2 variables).
#
# Rscript bench/residuals-ks.R [nsim] [rows]
library(Tarnwick)

args <- commandArgs(trailingOnly = TRUE)
nsim <- if (length(args) >= 1) as.integer(args[1]) else 100L
n <- if (length(args) >= 2) as.integer(args[2]) else 1000L

model <- function(means, covariances, family = "gaussian", df = NULL) {
  K <- nrow(means)
  A <- matrix(0.05, K, K) + diag(0.9 - 0.05, K)
  A <- A / rowSums(A)
  x <- means[rep(seq_len(K), each = 10), , drop = FALSE] +
    matrix(rnorm(10 * K * ncol(means)), ncol = ncol(means))
  colnames(x) <- paste0("x", seq_len(ncol(means)))
  hmm_fit(x, K, family = family, df = df, max_iter = 0,
          start = list(pi = rep(1 / K, K), A = A, means = means,
                       covariances = covariances))
}

rejects <- function(r) apply(r, 2, function(v) ks.test(v[!is.na(v)], "pnorm")$p.value < 0.01)

report <- function(name, hits, what) {
  hits <- as.matrix(hits)
  cat(sprintf("%-8s %-44s %s\n", name, what,
              paste(sprintf("%3d/%d", colSums(hits), nrow(hits)), collapse = "  ")))
}

set.seed(1)
cat(sprintf("%d simulations of %d rows; KS rejections at 1 %% (per variable)\n\n", nsim, n))

# gauss1 ---------------------------------------------------------------------
truth <- model(matrix(c(0, 4, 8), 3), array(1, c(1, 1, 3)))
sims <- simulate(truth, nsim = nsim, n = n, seed = 11)
true_hits <- refit_hits <- wrong_hits <- logical(nsim)
for (i in seq_len(nsim)) {
  x <- sims[[i]]$x1
  true_hits[i] <- rejects(residuals(truth, x))
  three <- suppressWarnings(hmm_fit(x, 3, n_starts = 1))
  refit_hits[i] <- rejects(residuals(three))
  two <- suppressWarnings(hmm_fit(x, 2, n_starts = 1))
  wrong_hits[i] <- rejects(residuals(two))
}
report("gauss1", true_hits, "true parameters")
report("gauss1", refit_hits, "3-state refit")
report("gauss1", wrong_hits, "2-state fit (wrong)")

# gauss2 and t2 ----------------------------------------------------------------
means2 <- rbind(c(0, 0), c(3, 1), c(-1, 4))
covs2 <- array(c(1, 0.5, 0.5, 1, 1.5, -0.4, -0.4, 0.8, 0.7, 0.2, 0.2, 2),
               c(2, 2, 3))
damage <- function(s) {
  full <- as.matrix(s[, -1])
  x <- full
  x[sample(length(x), round(0.05 * length(x)))] <- NA
  # Every row keeps an observed value.
  empty <- rowSums(is.na(x)) == ncol(x)
  x[empty, 1] <- full[empty, 1]
  labels <- ifelse(runif(nrow(x)) < 0.05, as.integer(s$state), NA)
  list(x = x, labels = labels, lengths = c(n %/% 2, n - n %/% 2))
}
truth2 <- model(means2, covs2)
sims2 <- simulate(truth2, nsim = nsim, n = n, seed = 12)
hits2 <- t(vapply(sims2, function(s) {
  d <- damage(s)
  rejects(residuals(truth2, d$x, labels = d$labels, lengths = d$lengths))
}, logical(2)))
report("gauss2", hits2, "true parameters, NA, labels, 2 sequences")

df <- c(4, 6, 10)
truth_t <- model(means2, covs2, "t", df)
as_gaussian <- model(means2, sweep(covs2, 3, df / (df - 2), `*`))
sims_t <- simulate(truth_t, nsim = nsim, n = n, seed = 13)
hits_t <- t(vapply(sims_t, function(s) {
  d <- damage(s)
  c(rejects(residuals(truth_t, d$x, labels = d$labels, lengths = d$lengths)),
    rejects(residuals(as_gaussian, d$x, labels = d$labels, lengths = d$lengths)))
}, logical(4)))
report("t2", hits_t[, 1:2], "true t parameters, NA, labels, 2 sequences")
report("t2", hits_t[, 3:4], "Gaussian, same variances (wrong)")

# Time ---------------------------------------------------------------------
cat("\nrows      residuals() s   predict(posterior) s\n")
for (rows in c(1e4, 1e5, 1e6)) {
  x <- as.matrix(simulate(truth2, n = rows, seed = 14)[[1]][, -1])
  x[sample(length(x), round(0.05 * length(x)))] <- NA
  x[rowSums(is.na(x)) == 2, 1] <- 1
  tr <- system.time(residuals(truth2, x))[["elapsed"]]
  tp <- system.time(predict(truth2, x, type = "posterior"))[["elapsed"]]
  cat(sprintf("%-9s %-15.3f %.3f\n", format(rows, scientific = FALSE), tr, tp))
}
