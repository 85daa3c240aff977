# One EM iteration with covariates against one without, by its parts, on
# the same data: T rows, K states, p variables; two transition covariates
# (plus the intercept) and one mean covariate. Without covariates an
# iteration is the compiled E-step and the M-step; with them, the E-step
# with per-row moves and means (returning the posteriors, which the
# transition update reads) and .covariate_mstep (least squares for the
# means, the compiled Newton steps of all origin states' logits for the
# transitions). Seconds per call (the minimum over repeats: the machine is
# shared) on 1 and 2 threads, and the ratio.
# Usage: Rscript bench/covariates-mstep.R [T] [K] [p] [repeats] [EM iterations]
suppressPackageStartupMessages(library(Tarnwick))
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e5L
K <- if (length(args) >= 2) args[2] else 4L
p <- if (length(args) >= 3) args[3] else 3L
repeats <- if (length(args) >= 4) args[4] else 5L
set.seed(1)
X <- matrix(rnorm(n * p), n, p) + rep(sample(0:(K - 1), n, TRUE), p)
d <- list(X = X, lengths = n, labels = numeric(0), observed = rep(TRUE, n),
          var_names = paste0("x", seq_len(p)))
par <- list(pi = rep(1 / K, K), A = matrix(0.1 / (K - 1), K, K) + diag(0.9 - 0.1 / (K - 1), K),
            means = matrix(0:(K - 1), K, p), covariances = array(diag(p), c(p, p, K)))
best <- function(expr) {
  expr()
  min(replicate(repeats, system.time(expr())[["elapsed"]]))
}
floors <- rep(1e-6, p)
work <- Tarnwick:::.workspace(d, K)

# The same model with covariates: transition logits that keep the moves
# near the matrix above, the means shifted by a covariate.
Zt <- cbind(1, rnorm(n), runif(n))
Zm <- cbind(1, rnorm(n))
q <- ncol(Zt)
coef <- array(0, c(K, K, q))
coef[, , 1] <- log(0.1 / (K - 1) / 0.9)
coef[, , 2] <- rnorm(K * K, sd = 0.2)
for (i in seq_len(K)) coef[i, i, ] <- 0
mean_coef <- array(0, c(p, 2, K))
for (k in seq_len(K)) mean_coef[, , k] <- cbind(par$means[k, ], 0.3)
dc <- d
dc$covariates <- list(transition = Zt, mean = Zm)
parc <- c(par, list(transition_coef = coef, mean_coef = mean_coef))
workc <- Tarnwick:::.workspace(dc, K)

cat(sprintf("T = %d, K = %d, p = %d; transition design %d columns, mean design %d; Newton steps %d; min of %d\n",
            n, K, p, q, ncol(Zm), Tarnwick:::.newton_steps(), repeats))
for (threads in 1:2) {
  tarnwick_threads(threads)
  es0 <- Tarnwick:::.estep(d, par, work = work)
  t_e0 <- best(function() Tarnwick:::.estep(d, par, work = work))
  t_m0 <- best(function() Tarnwick:::.mstep(es0, par, "full", floors))
  es1 <- Tarnwick:::.estep(dc, parc, posteriors = TRUE, work = workc)
  t_e1 <- best(function() Tarnwick:::.estep(dc, parc, posteriors = TRUE, work = workc))
  t_m1 <- best(function() Tarnwick:::.covariate_mstep(es1, parc, dc, "full", floors))
  t_tr <- best(function() Tarnwick:::.transition_mstep(es1, parc, dc))
  cat(sprintf(paste0("%d thread(s): without covariates E-step %.4f + M-step %.4f = %.4f s; ",
                     "with: E-step %.4f + M-step %.4f (transitions %.4f) = %.4f s; ratio %.2f\n"),
              threads, t_e0, t_m0, t_e0 + t_m0, t_e1, t_m1, t_tr, t_e1 + t_m1,
              (t_e1 + t_m1) / (t_e0 + t_m0)))
}
Tarnwick:::.free_workspace(work)

# The transition update over a run of EM iterations from the start above
# (1 thread): each iteration's update timed alone (the minimum over 3
# repeats of 10 calls on its posteriors), then the iteration carried on. From a warm start the
# update is mostly a single pass over the rows.
tarnwick_threads(1)
iters <- if (length(args) >= 5) args[5] else 20L
par_i <- parc
per_iter <- numeric(iters)
for (it in seq_len(iters)) {
  es_i <- Tarnwick:::.estep(dc, par_i, posteriors = TRUE, work = workc)
  per_iter[it] <- min(replicate(3, system.time(for (r in 1:10)
    Tarnwick:::.transition_mstep(es_i, par_i, dc))[["elapsed"]])) / 10
  par_i <- Tarnwick:::.covariate_mstep(es_i, par_i, dc, "full", floors)$par
}
cat(sprintf(paste0("transition update over %d EM iterations, 1 thread: first %.4f s, ",
                   "median %.4f s, mean %.4f s, last 10 mean %.4f s\n"),
            iters, per_iter[1], median(per_iter), mean(per_iter),
            mean(utils::tail(per_iter, 10))))

# The transition update of the R code it replaced (the tests' oracle), one
# origin state at a time, on 1 thread: seconds and the largest difference.
here <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
}
helper <- file.path(here(), "..", "tests", "testthat", "helper-covariates.R")
if (file.exists(helper)) {
  source(helper)
  tarnwick_threads(1)
  es1 <- Tarnwick:::.estep(dc, parc, posteriors = TRUE, work = workc)
  moving <- Tarnwick:::.moving_rows(dc$lengths)
  in_r <- function() {
    coef <- parc$transition_coef
    for (i in seq_len(K)) {
      coef[i, , ] <- ref_logit_newton(Zt[moving, ], es1$posteriors[moving, i],
                                      matrix(es1$transitions_by_covariate[i, , ], K, q),
                                      Tarnwick:::.coef_row(coef, i), base = i,
                                      steps = Tarnwick:::.newton_steps())
    }
    coef
  }
  compiled <- function() Tarnwick:::.transition_mstep(es1, parc, dc)
  t_r <- best(in_r)
  t_c <- best(compiled)
  cat(sprintf("transition update in R %.3f s, compiled %.3f s (%.1f times faster; largest difference %.1e)\n",
              t_r, t_c, t_r / t_c, max(abs(in_r() - compiled()))))
}
Tarnwick:::.free_workspace(workc)
