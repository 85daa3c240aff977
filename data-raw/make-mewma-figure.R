# Makes man/figures/mewma-chart.png, the chart shown in the README: the
# example series' first 400 points fitted, the last 200 charted with a
# shift of +2 in x1 planted from point 501. Run from the package root with
# Tarnwick installed.
library(Tarnwick)

series <- read.csv(system.file("extdata", "example-series.csv", package = "Tarnwick"))
X <- as.matrix(series[, c("x1", "x2")])
fit <- hmm_fit(X[1:400, ], n_states = 3, labels = series$label[1:400])

set.seed(1)
limit <- mewma_limit(fit, lambda = 0.2, arl0 = 370)

held_out <- X[401:600, ]
held_out[101:200, "x1"] <- held_out[101:200, "x1"] + 2

chart <- mewma_chart(held_out, fit, lambda = 0.2, limit = limit)
print(summary(chart))

png("man/figures/mewma-chart.png", width = 720, height = 380, res = 96)
plot(chart, main = "Held-out stretch of the example series, shift from point 101")
dev.off()
