# Fits a 3-state Gaussian hidden Markov model to the example series shipped
# with Tarnwick (inst/extdata/example-series.csv, made by
# data-raw/make-example.R) and prints what the fit found.
#
# Run with `make demo`, or after installing the package:
#   demo("fit-example", package = "Tarnwick")

library(Tarnwick)

path <- system.file("extdata", "example-series.csv", package = "Tarnwick")
if (!nzchar(path)) stop("the example series is not installed with Tarnwick")
series <- read.csv(path)

X <- as.matrix(series[, c("x1", "x2")])
labels <- as.numeric(series$label)        # NA where the state is unknown
K <- 3L
known <- which(!is.na(labels))

cat(sprintf("Example series: %d time points, %d variables, state known at %d (%.0f%%)\n\n",
            nrow(X), ncol(X), length(known), 100 * length(known) / nrow(X)))

# Starting values from the data: each state's mean from its labelled points,
# one pooled within-state covariance for every state, uniform initial
# probabilities and a sticky transition matrix.
means0 <- lapply(seq_len(K), function(k) {
  colMeans(X[known[labels[known] == k], , drop = FALSE])
})
centred <- X[known, ] - do.call(rbind, means0)[labels[known], ]
pooled <- crossprod(centred) / (length(known) - K)
covariances0 <- rep(list(pooled), K)
pi0 <- rep(1 / K, K)
A0 <- matrix(0.1 / (K - 1), K, K)
diag(A0) <- 0.9

fit <- baum_welch(X, labels, K, pi0, A0, means0, covariances0,
                  200L, 1e-6, FALSE)

state_names <- paste("state", seq_len(K))
show <- function(x, digits = 3) print(round(x, digits))

cat(sprintf("\nIterations run:        %d\n", fit$n_iterations))
cat(sprintf("Final log-likelihood:  %.4f (last change %.2e)\n\n",
            fit$new_logLik, fit$loglik_change))

m <- fit$Mstep
cat("Initial state probabilities:\n")
show(setNames(exp(drop(m$log_pi_hat)), state_names))

cat("\nTransition matrix (row: from, column: to):\n")
show(matrix(exp(m$logAhat), K, K, dimnames = list(state_names, state_names)))

cat("\nMeans:\n")
show(matrix(unlist(m$means_hat), K, ncol(X), byrow = TRUE,
            dimnames = list(state_names, colnames(X))))

cat("\nCovariances:\n")
for (k in seq_len(K)) {
  cat(sprintf("%s:\n", state_names[k]))
  show(matrix(m$covariances_hat[[k]], ncol(X), ncol(X),
              dimnames = list(colnames(X), colnames(X))))
}

# Most probable state per time point from the posteriors of the fit.
decoded <- max.col(fit$Estep$log_gamma, ties.method = "first")

# The fit imposes the known labels, so its own posteriors put all weight on
# them. To see whether the fitted model itself recognises those states, the
# posteriors are computed once more with the fitted parameters and every
# label hidden.
logB <- vapply(seq_len(K), function(k) {
  drop(log_multivariate_normal_density(X, drop(m$means_hat[[k]]),
                                       m$covariances_hat[[k]]))
}, numeric(nrow(X)))
blind <- expectation_step(m$log_pi_hat, logB, m$logAhat,
                          rep(NA_real_, nrow(X)))
decoded_blind <- max.col(blind$log_gamma, ties.method = "first")

share <- function(a, b) sprintf("%d of %d (%.1f%%)", sum(a == b), length(a),
                                100 * mean(a == b))
cat("\nKnown states recovered by the fitted posteriors:\n")
cat(sprintf("  with the labels:          %s\n",
            share(decoded[known], labels[known])))
cat(sprintf("  with the labels hidden:   %s\n",
            share(decoded_blind[known], labels[known])))
if ("state" %in% names(series)) {
  cat("Agreement with the true (simulated) state on all time points:\n")
  cat(sprintf("  with the labels:          %s\n",
              share(decoded, series$state)))
  cat(sprintf("  with the labels hidden:   %s\n",
              share(decoded_blind, series$state)))
}
