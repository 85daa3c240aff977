# Seconds per E-step (.estep(), workspace kept) without covariates and with
# state means on one covariate (r = 2 with the intercept), T = 1e5, K = 4,
# p = 3, full covariances, Gaussian and Student-t emissions, complete rows
# and 1 % of rows partly missing, 1 and 2 threads; each figure the minimum
# over `reps` timings of 5 calls, the two cases alternating. The difference
# "mean - none" is what the mean covariates add. With a file
# name, the E-step results (posteriors included) are saved there for
# identical() against another build.
#
# R_LIBS=.lib Rscript bench/mean-covariates-estep.R [reps] [results.rds]
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 9
save_to <- if (length(args) >= 2) args[2] else NULL
suppressPackageStartupMessages(library(Tarnwick))
n <- 1e5; K <- 4; p <- 3
set.seed(1)
X <- matrix(rnorm(n * p), n, p) + rep(sample(0:(K - 1), n, TRUE), p)
d <- list(X = X, lengths = n, labels = numeric(0), observed = rep(TRUE, n),
          var_names = paste0("x", seq_len(p)))
S <- crossprod(matrix(rnorm(p * p), p)) / p + diag(p)
par <- list(pi = rep(1 / K, K),
            A = matrix(0.1 / (K - 1), K, K) + diag(0.9 - 0.1 / (K - 1), K),
            means = matrix(0:(K - 1), K, p), covariances = array(S, c(p, p, K)))
Zm <- cbind(1, rnorm(n))
mean_coef <- array(0, c(p, 2, K))
for (k in seq_len(K)) mean_coef[, , k] <- cbind(par$means[k, ], 0.3)
# The two cases alternate, so that a busy machine disturbs them alike.
best_pair <- function(fs) {
  for (f in fs) f()
  t <- replicate(reps, vapply(fs, function(f) {
    system.time(for (i in 1:5) f())[["elapsed"]] / 5
  }, 0))
  apply(t, 1, min)
}
results <- list()
# The same data with one value missing in 1 % of the rows.
Xp <- X
Xp[cbind(sample(n, n / 100), sample(p, n / 100, TRUE))] <- NA
cat(sprintf("%-9s %-9s %-8s %10s %10s %10s\n", "family", "rows", "threads",
            "none (ms)", "mean (ms)", "added (ms)"))
for (family in c("gaussian", "t")) for (rows in c("complete", "partial")) {
  parf <- par
  if (family == "t") parf$df <- rep(8, K)
  d$X <- if (rows == "complete") X else Xp
  for (threads in 1:2) {
    tarnwick_threads(threads)
    fs <- list()
    for (case in c("none", "mean")) {
      local({
        dc <- d; parc <- parf
        if (case == "mean") {
          dc$covariates$mean <- Zm
          parc$mean_coef <- mean_coef
        }
        w <- Tarnwick:::.workspace(dc, K)
        fs[[case]] <<- function() {
          Tarnwick:::.estep(dc, parc, posteriors = TRUE, work = w)
        }
      })
      results[[paste(family, rows, threads, case)]] <- fs[[case]]()
    }
    ms <- 1000 * best_pair(fs)
    cat(sprintf("%-9s %-9s %-8d %10.2f %10.2f %10.2f\n", family, rows,
                threads, ms[["none"]], ms[["mean"]],
                ms[["mean"]] - ms[["none"]]))
  }
}
if (!is.null(save_to)) saveRDS(results, save_to)
