# Recovery of known coefficients: series simulated from a two-state model
# whose moves depend on `load` and whose means depend on `temp` are fitted
# (from the truth, so that the states keep their names), and each
# coefficient's estimate is compared with the truth in units of its
# standard error from vcov(). Prints, per coefficient, the share of
# simulations within 3 standard errors (the aim: at least 0.9).
# Usage: Rscript bench/covariates-recovery.R [simulations] [rows]
# (default 100 and 10,000).
suppressPackageStartupMessages(library(Tarnwick))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n_sim <- if (length(args) >= 1) args[1] else 100L
n <- if (length(args) >= 2) args[2] else 10000L

tc <- array(0, c(2, 2, 2))
tc[1, 2, ] <- c(-2.5, 1)
tc[2, 1, ] <- c(-2, -0.8)
mc <- array(c(0, 1, 2.5, -1), c(1, 2, 2))
truth <- list(pi = c(0.5, 0.5), A = matrix(c(0.9, 0.1, 0.1, 0.9), 2),
              means = matrix(c(0.5, 2), 2), covariances = array(c(0.5, 0.8), c(1, 1, 2)),
              transition_coef = tc, mean_coef = mc)
set.seed(1)
frame <- data.frame(load = rnorm(n), temp = runif(n))
model <- hmm_fit(data.frame(y = rnorm(n), frame), 2, transition = ~ load,
                 means = ~ temp, start = truth, max_iter = 0)
true_coef <- coef(model)
hits <- matrix(NA, n_sim, length(true_coef), dimnames = list(NULL, names(true_coef)))
elapsed <- system.time(for (s in seq_len(n_sim)) {
  sim <- simulate(model, seed = s)[[1]]
  fit <- hmm_fit(sim[c("y", "load", "temp")], 2, transition = ~ load,
                 means = ~ temp, start = truth, n_candidates = 1)
  se <- sqrt(diag(suppressWarnings(vcov(fit))))
  hits[s, ] <- abs(coef(fit) - true_coef) <= 3 * se
})[["elapsed"]]
share <- colMeans(hits, na.rm = TRUE)
with_error <- colSums(!is.na(hits))
cat(sprintf("%d simulations of %s rows (%.1f s each, fit + vcov)\n", n_sim,
            format(n, big.mark = ","), elapsed / n_sim))
cat("share within 3 standard errors of the truth (no error: left out):\n")
keep <- !grepl("^pi\\[", names(share))
print(rbind(share = round(share, 3), simulations = with_error)[, keep])
