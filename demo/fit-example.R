# Fits a 3-state Gaussian hidden Markov model to the example series shipped
# with Tarnwick: 600 points of two variables, the state known at about 15 %
# of them. Run with `make demo`, or demo("fit-example", package = "Tarnwick").
library(Tarnwick)

series <- read.csv(system.file("extdata", "example-series.csv",
                               package = "Tarnwick"))
set.seed(1)
fit <- hmm_fit(series[, c("x1", "x2")], n_states = 3, labels = series$label)
summary(fit)

# Most probable state path, against the true states kept in the file.
path <- hmm_decode(fit)
print(table(decoded = path, true = series$state))

if (interactive()) {
  plot(fit)                   # state probabilities over time, labels marked
  plot(fit, type = "scatter") # the two variables by decoded state
}
