# Coverage of the Wald intervals of confint(): fits to series simulated from
# a known model (T = 2000, K = 3, p = 2, full covariances, 10 % of the rows
# labelled, 3 % of the values missing); for each kind of parameter, the
# share of 95 % intervals that hold the truth. States are matched to the
# truth by their means. With method "bootstrap", the percentile intervals
# of confint(method = "bootstrap", R = R) instead.
# Usage: Rscript bench/vcov-coverage.R [fits] [seed] [out.rds] [method] [R]
suppressPackageStartupMessages(library(Tarnwick))
args <- commandArgs(trailingOnly = TRUE)
n_fits <- if (length(args) >= 1) as.integer(args[1]) else 200L
seed <- if (length(args) >= 2) as.integer(args[2]) else 1L
out_file <- if (length(args) >= 3) args[3] else "vcov-coverage.rds"
method <- if (length(args) >= 4) args[4] else "wald"
R <- if (length(args) >= 5) as.integer(args[5]) else 100L

K <- 3; p <- 2; T <- 2000
truth <- list(
  pi = c(1, 0, 0),
  A = rbind(c(0.95, 0.03, 0.02), c(0.04, 0.92, 0.04), c(0.03, 0.03, 0.94)),
  means = rbind(c(0, 0), c(2, 1), c(0, 3)),
  covariances = array(c(1, 0.3, 0.3, 1,
                        0.5, -0.2, -0.2, 0.8,
                        1.5, 0.6, 0.6, 1.2), c(2, 2, 3)))
dimnames(truth$means) <- list(paste0("S", 1:3), c("x1", "x2"))
model <- structure(c(truth, list(n_states = K, covariance = "full",
                                 family = "gaussian", df = NULL,
                                 data = list(lengths = T))),
                   class = "tarnwick_hmm")
names(model$pi) <- rownames(model$A) <- colnames(model$A) <- paste0("S", 1:3)

truth_coef <- function(perm) {
  # The true parameters in the order of the fitted states (perm[k]: the
  # true state of fitted state k).
  m <- model
  m$pi <- truth$pi[perm]; m$A <- truth$A[perm, perm]
  m$means <- truth$means[perm, ]; m$covariances <- truth$covariances[, , perm]
  dimnames(m$means) <- list(paste0("S", 1:3), c("x1", "x2"))
  names(m$pi) <- rownames(m$A) <- colnames(m$A) <- paste0("S", 1:3)
  dimnames(m$covariances) <- list(c("x1", "x2"), c("x1", "x2"), paste0("S", 1:3))
  coef(m)
}
perms <- list(c(1,2,3), c(1,3,2), c(2,1,3), c(2,3,1), c(3,1,2), c(3,2,1))

set.seed(seed)
results <- list()
t0 <- Sys.time()
for (i in seq_len(n_fits)) {
  sim <- simulate(model, n = T, initial = "fitted")[[1]]
  x <- as.matrix(sim[, -1])
  x[matrix(runif(length(x)) < 0.03, T)] <- NA
  labels <- ifelse(runif(T) < 0.1, as.integer(sim$state), NA)
  fit <- tryCatch(suppressWarnings(
    hmm_fit(x, K, labels = labels, start = truth[c("pi", "A", "means", "covariances")],
            n_candidates = 1)), error = function(e) NULL)
  if (is.null(fit)) next
  ci <- suppressWarnings(confint(fit, method = method, R = R))
  perm <- perms[[which.min(vapply(perms, function(q) sum((fit$means - truth$means[q, ])^2), 0))]]
  tc <- truth_coef(perm)[rownames(ci)]
  results[[length(results) + 1]] <- data.frame(
    fit = i, parm = rownames(ci), truth = tc, lower = ci[, 1], upper = ci[, 2],
    row.names = NULL)
  if (i %% 10 == 0) {
    saveRDS(do.call(rbind, results), out_file)
    cat(sprintf("%d fits, %.1f s\n", i, as.numeric(Sys.time() - t0, units = "secs")))
  }
}
res <- do.call(rbind, results)
saveRDS(res, out_file)
kind <- ifelse(grepl("^pi", res$parm), "initial",
        ifelse(grepl("^A", res$parm), "transition",
        ifelse(grepl("^mean", res$parm), "mean",
        ifelse(sub("^cov\\[[^,]*,([^,]*),([^,]*)\\]$", "\\1", res$parm) ==
               sub("^cov\\[[^,]*,([^,]*),([^,]*)\\]$", "\\2", res$parm), "variance", "covariance"))))
res$covered <- res$lower <= res$truth & res$truth <= res$upper
tab <- aggregate(covered ~ kind, res, function(v) c(mean = mean(v), n = length(v)))
cat(sprintf("fits: %d, seed %d, method %s%s\n", length(unique(res$fit)), seed,
            method, if (method == "bootstrap") sprintf(" (R = %d)", R) else ""))
print(do.call(data.frame, tab))
print(aggregate(covered ~ parm, res, mean))
