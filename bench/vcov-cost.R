# Cost of vcov() against EM iterations: T = 1e5 rows, K = 4 states, p = 3
# variables, full covariances (51 free parameters: 3 + 12 + 12 + 24). vcov() takes two
# E-steps per free parameter; an EM iteration one E-step and an M-step.
# Usage: Rscript bench/vcov-cost.R [rows] [threads]
suppressPackageStartupMessages(library(Tarnwick))
args <- commandArgs(trailingOnly = TRUE)
T <- if (length(args) >= 1) as.numeric(args[1]) else 1e5
threads <- if (length(args) >= 2) as.integer(args[2]) else tarnwick_threads()
tarnwick_threads(threads)
set.seed(1)
K <- 4; p <- 3
A <- matrix(0.02, K, K); diag(A) <- 1 - 0.02 * (K - 1)
means <- matrix(c(0, 0, 0, 3, 0, 1, 0, 3, 2, 3, 3, -1), K, p, byrow = TRUE)
S <- diag(p) * 0.8 + 0.2
truth <- structure(list(pi = setNames(rep(1 / K, K), paste0("S", 1:K)),
                        A = A, means = means,
                        covariances = array(S, c(p, p, K)), n_states = K,
                        covariance = "full", family = "gaussian"),
                   class = "tarnwick_hmm")
dimnames(truth$A) <- list(names(truth$pi), names(truth$pi))
x <- as.matrix(simulate(truth, n = T)[[1]][, -1])
start <- list(pi = rep(1 / K, K), A = A, means = means,
              covariances = array(S, c(p, p, K)))
fit <- hmm_fit(x, K, start = start, max_iter = 300)
# 150 EM iterations as the fit runs them (the compiled E-step into kept
# working storage, then the update), timed directly: a fit from a start
# stops once it converges.
d <- list(X = x, lengths = as.integer(T), labels = numeric(0))
work <- Tarnwick:::.workspace(d, K)
par <- Tarnwick:::.params(fit)
em <- system.time(for (i in 1:150) {
  es <- Tarnwick:::.estep(d, par, work = work)
  par <- Tarnwick:::.mstep(es, par, "full", fit$floors)$par
})[["elapsed"]]
Tarnwick:::.free_workspace(work)
vc <- system.time(V <- suppressWarnings(vcov(fit)))[["elapsed"]]
cat(sprintf("T = %g, K = %d, p = %d full, %d free parameters, %d thread(s)\n",
            T, K, p, length(coef(fit)), threads))
cat(sprintf("150 EM iterations: %.2f s (%.1f ms each)\n", em, 1000 * em / 150))
cat(sprintf("vcov():            %.2f s (%.2f of the 150 iterations; %d E-steps)\n",
            vc, vc / em, 2L * length(coef(fit))))
cat(sprintf("standard errors NA: %d\n", sum(is.na(diag(V)))))
