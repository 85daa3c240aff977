# Gaussian and Student-t emissions on Gaussian data with gross outliers.
#
# Two sticky states (runs of 100 rows) in 2 columns, means (0, 0) and
# (2.5, 1.5), unit variances; a share of the rows (1 % by default) has one
# column replaced by a spike of +-40 to 80 standard deviations. Each fit
# (default starts, n_candidates = 4) is scored by the largest error of its
# state means (states matched by their first mean) and by the share of rows
# whose Viterbi state is the true one (spikes included).
#
# Rscript bench/t-outliers.R [rows] [share] [seeds]
library(Tarnwick)

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 2000L
share <- if (length(args) >= 2) as.numeric(args[2]) else 0.01
seeds <- if (length(args) >= 3) seq_len(as.integer(args[3])) else 1:10

spiky <- function(n, seed, share) {
  set.seed(seed)
  state <- rep(rep(1:2, each = 100), length.out = n)
  means <- rbind(c(0, 0), c(2.5, 1.5))
  x <- means[state, ] + matrix(rnorm(2 * n), n)
  spikes <- sample(n, round(share * n))
  col <- sample(2, length(spikes), replace = TRUE)
  x[cbind(spikes, col)] <- sample(c(-1, 1), length(spikes), TRUE) *
    runif(length(spikes), 40, 80)
  list(x = x, state = state, means = means)
}

score <- function(fit, s) {
  o <- order(fit$means[, 1])
  path <- order(o)[as.integer(hmm_decode(fit))]
  c(mean_error = max(abs(fit$means[o, ] - s$means)),
    viterbi_agree = mean(path == s$state),
    seconds = NA)
}

rows <- list()
for (seed in seeds) {
  s <- spiky(n, seed, share)
  for (family in c("gaussian", "t")) {
    set.seed(seed)
    took <- system.time(fit <- suppressWarnings(
      hmm_fit(s$x, 2, family = family, n_candidates = 4)))[["elapsed"]]
    r <- score(fit, s)
    r["seconds"] <- took
    rows[[length(rows) + 1]] <- data.frame(
      seed = seed, family = family, mean_error = r[["mean_error"]],
      viterbi_agree = r[["viterbi_agree"]],
      df = if (family == "t") paste(format(fit$df, digits = 3), collapse = "/") else "",
      seconds = r[["seconds"]])
  }
}
tab <- do.call(rbind, rows)
cat(sprintf("%d rows, %.1f %% outliers, %d seeds\n\n", n, 100 * share,
            length(seeds)))
print(tab, digits = 3, row.names = FALSE)
cat("\nMedian per family:\n")
print(aggregate(cbind(mean_error, viterbi_agree, seconds) ~ family, tab,
                median), digits = 3, row.names = FALSE)
cat("\nFits whose means are within 0.1 and Viterbi agreement above 99 %:\n")
ok <- tab$mean_error < 0.1 & tab$viterbi_agree > 0.99
print(tapply(ok, tab$family, sum))
