# Makes man/figures/example-posterior.png, the state probabilities of the
# README's quick-start fit. Run from the package root with Tarnwick
# installed.
library(Tarnwick)

series <- read.csv(system.file("extdata", "example-series.csv", package = "Tarnwick"))
set.seed(1)
fit <- hmm_fit(series[, c("x1", "x2")], n_states = 3, labels = series$label)

png("man/figures/example-posterior.png", width = 900, height = 380, res = 96)
plot(fit, main = "State probabilities of the example series")
dev.off()
