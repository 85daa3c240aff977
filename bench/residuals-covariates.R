# The cost of residuals() and of the MEWMA chart for a fit with covariates
# (transition ~ load, means ~ temp; 3 states, 2 variables), against the
# same calls for the fit without covariates, on series of growing length.
# residuals() with covariates filters in an R loop over the rows; the chart
# runs one compiled pass per state.
#
# Rscript bench/residuals-covariates.R [rows ...]
library(Tarnwick)

args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.integer(args) else c(1e4, 1e5)

set.seed(1)
n0 <- 3000
frame0 <- data.frame(load = rnorm(n0), temp = runif(n0, -1, 1))
s <- rep(rep(1:3, each = 100), length.out = n0)
x0 <- cbind(a = c(0, 3, 6)[s] + frame0$temp + rnorm(n0), b = s + rnorm(n0))
fit <- hmm_fit(x0, 3, transition = ~ load, means = ~ temp, data = frame0,
               max_iter = 50, tol = 1e-6)
plain <- hmm_fit(x0, 3, max_iter = 50, tol = 1e-6)

seconds <- function(expr) {
  unname(system.time(expr)[["elapsed"]])
}
rows <- lapply(sizes, function(n) {
  frame <- data.frame(load = rnorm(n), temp = runif(n, -1, 1))
  x <- simulate(fit, data = frame, seed = 2)[[1]][, c("a", "b")]
  x <- as.matrix(x)
  data.frame(rows = n,
             residuals_cov = seconds(residuals(fit, x, data = frame)),
             residuals_plain = seconds(residuals(plain, x)),
             chart_cov = seconds(mewma_chart(x, fit, data = frame)),
             chart_plain = seconds(mewma_chart(x, plain)))
})
out <- do.call(rbind, rows)
out$us_per_row_residuals_cov <- round(1e6 * out$residuals_cov / out$rows, 2)
print(out, row.names = FALSE)
