# Standard errors of vcov() against depmixS4's standardError() on the same
# model and maximum: Gaussian states with independent variables (the
# "diagonal" structure; depmixS4's gaussian() responses), several
# sequences so that the initial probabilities are inside (0, 1). The
# model is fitted here, depmixS4 starts at those parameters and its EM
# confirms the maximum; its errors of the standard deviations are taken to
# the variances (se(var) = 2 sd se(sd)).
# Usage: Rscript bench/vcov-depmix.R
suppressPackageStartupMessages({
  library(Tarnwick)
  if (!requireNamespace("depmixS4", quietly = TRUE)) {
    stop("depmixS4 is not installed")
  }
  library(depmixS4)
})

compare <- function(K, p, n_seq, len, seed) {
  set.seed(seed)
  A <- matrix(0.08 / (K - 1), K, K); diag(A) <- 0.92
  means <- matrix(seq(0, by = 2.5, length.out = K * p), K, p) %% 5 +
    rep(0:(K - 1), p) * 1.5
  sds <- matrix(seq(0.6, 1.4, length.out = K * p), K, p)
  truth <- structure(list(pi = setNames(rep(1 / K, K), paste0("S", 1:K)),
                          A = A, means = means,
                          covariances = array(unlist(lapply(1:K, function(k) diag(sds[k, ]^2, p))),
                                              c(p, p, K)),
                          n_states = K, covariance = "diagonal",
                          family = "gaussian"), class = "tarnwick_hmm")
  dimnames(truth$A) <- list(names(truth$pi), names(truth$pi))
  x <- do.call(rbind, lapply(seq_len(n_seq), function(i) {
    as.matrix(simulate(truth, n = len, initial = "stationary")[[1]][, -1, drop = FALSE])
  }))
  colnames(x) <- paste0("x", seq_len(p))
  lengths <- rep(len, n_seq)
  fit <- hmm_fit(x, K, lengths = lengths, covariance = "diagonal",
                 tol = 1e-12, max_iter = 5000)
  se_ours <- sqrt(diag(vcov(fit)))

  df <- as.data.frame(x)
  mod <- depmix(lapply(colnames(x), function(v) stats::as.formula(paste(v, "~ 1"))),
                data = df, nstates = K, family = rep(list(gaussian()), p),
                ntimes = lengths)
  sd_fit <- sqrt(t(apply(fit$covariances, 3, diag)))
  if (p == 1) sd_fit <- t(sd_fit)
  start <- c(fit$pi, as.vector(t(fit$A)),
             unlist(lapply(seq_len(K), function(k) rbind(fit$means[k, ], sd_fit[k, ]))))
  mod <- setpars(mod, unname(start))
  fm <- fit(mod, emcontrol = em.control(tol = 1e-12, crit = "relative", random.start = FALSE),
            verbose = FALSE)
  se_tab <- standardError(fm)
  pars <- getpars(fm)
  se_dep <- se_tab$se
  # Positions in getpars(): pi (K), A row by row (K each), then per state
  # per variable (mean, sd).
  idx_pi <- seq_len(K - 1)
  idx_A <- K + as.vector(t(outer((0:(K - 1)) * K, seq_len(K - 1), `+`)))
  resp <- K + K * K
  idx_mean <- resp + as.vector(t(outer((0:(K - 1)) * 2 * p, 2 * (1:p) - 1, `+`)))
  idx_sd <- idx_mean + 1
  dep <- c(se_dep[idx_pi], se_dep[idx_A], se_dep[idx_mean],
           2 * pars[idx_sd] * se_dep[idx_sd])
  est_dep <- c(pars[idx_pi], pars[idx_A], pars[idx_mean], pars[idx_sd]^2)
  stopifnot(length(dep) == length(se_ours))
  cat(sprintf("\nK = %d, p = %d, %d sequences of %d rows: log-likelihood Tarnwick %.6f, depmixS4 %.6f; largest parameter difference %.2g\n",
              K, p, n_seq, len, fit$loglik, logLik(fm),
              max(abs(est_dep - coef(fit)))))
  tab <- data.frame(estimate = coef(fit), se_tarnwick = se_ours,
                    se_depmixS4 = dep, ratio = se_ours / dep)
  print(format(tab, digits = 4))
  cat(sprintf("largest |ratio - 1|: %.4f\n", max(abs(tab$ratio - 1), na.rm = TRUE)))
  invisible(tab)
}

compare(K = 2, p = 1, n_seq = 10, len = 100, seed = 1)
compare(K = 3, p = 2, n_seq = 20, len = 100, seed = 2)
