# Makes inst/extdata/example-series.csv, the series that the demo
# (demo/fit-example.R) fits.
#
# The series is drawn from a 3-state hidden Markov model with bivariate
# Gaussian emissions:
#   - T = 600 time points, starting distribution pi below;
#   - sticky transitions (the chain stays put with probability 0.93-0.96,
#     so runs last 15-25 steps on average);
#   - distinct but overlapping state means, each state with its own full
#     (correlated) covariance matrix.
# The true state is kept as a label at about 15 % of the time points, chosen
# at random; elsewhere the label is unknown.
#
# Columns of the CSV:
#   t      time index 1..T
#   x1, x2 the two observed variables
#   label  the known state (1, 2 or 3), empty where the state is unknown
#   state  the true state at every time point (for checking a fit only;
#          a fit must not read it)
#
# Base R only, seeded: running it again gives the same file.
# Run from the repository root:  Rscript data-raw/make-example.R

set.seed(20240603)

n_time <- 600
label_share <- 0.15

pi <- c(0.5, 0.3, 0.2)
A <- matrix(c(0.95, 0.03, 0.02,
              0.04, 0.93, 0.03,
              0.02, 0.02, 0.96), nrow = 3, byrow = TRUE)
means <- list(c(0.0, 0.0),
              c(2.0, 1.0),
              c(0.5, 2.5))
covariances <- list(matrix(c(1.0, 0.5,
                             0.5, 1.0), 2, 2),
                    matrix(c(0.8, -0.3,
                             -0.3, 0.6), 2, 2),
                    matrix(c(1.2, 0.4,
                             0.4, 0.9), 2, 2))

# Hidden state path: a Markov chain started from pi.
state <- integer(n_time)
state[1] <- sample.int(3, 1, prob = pi)
for (t in 2:n_time) {
  state[t] <- sample.int(3, 1, prob = A[state[t - 1], ])
}

# Gaussian emissions: z %*% chol(S) has covariance S.
x <- matrix(0, n_time, 2)
for (k in 1:3) {
  at <- which(state == k)
  z <- matrix(rnorm(2 * length(at)), ncol = 2)
  x[at, ] <- sweep(z %*% chol(covariances[[k]]), 2, means[[k]], "+")
}

# Keep the true state at a random ~15 % of the time points.
label <- rep(NA_integer_, n_time)
known <- sort(sample.int(n_time, round(label_share * n_time)))
label[known] <- state[known]

series <- data.frame(t = seq_len(n_time),
                     x1 = round(x[, 1], 4),
                     x2 = round(x[, 2], 4),
                     label = label,
                     state = state)

out <- file.path("inst", "extdata", "example-series.csv")
dir.create(dirname(out), recursive = TRUE, showWarnings = FALSE)
write.csv(series, out, row.names = FALSE, na = "")
cat(sprintf("wrote %s: %d time points, %d labelled; state shares %s\n",
            out, n_time, length(known),
            paste(sprintf("%.2f", tabulate(state, 3) / n_time),
                  collapse = " / ")))
