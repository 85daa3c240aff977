# Makes man/figures/mewma-chart.png, the chart shown in the README: the
# example series' first 400 points fitted, the last 200 charted with a
# shift of +2 in x1 planted from point 501. Run from the package root with
# Tarnwick installed.
library(Tarnwick)

series <- read.csv(system.file("extdata", "example-series.csv", package = "Tarnwick"))
X <- as.matrix(series[, c("x1", "x2")])
labels <- as.numeric(series$label)
train <- 1:400

fit <- baum_welch(X[train, ], labels[train], 3L,
                  pi = rep(1 / 3, 3),
                  A = matrix(0.05, 3, 3) + diag(0.85, 3),
                  means = list(c(0, 0), c(2, 1), c(0, 2)),
                  covariances = rep(list(cov(X)), 3),
                  max_iter = 200L, tol = 1e-6, quiet = TRUE)
# The fitted model in the form hmm_fit() returns.
means <- do.call(rbind, lapply(fit$Mstep$means_hat, drop))
dimnames(means) <- list(paste("state", 1:3), colnames(X))
model <- structure(list(pi = exp(drop(fit$Mstep$log_pi_hat)),
                        A = exp(fit$Mstep$logAhat),
                        means = means,
                        covariances = simplify2array(fit$Mstep$covariances_hat),
                        n_states = 3L),
                   class = "tarnwick_hmm")

set.seed(1)
limit <- mewma_limit(model, lambda = 0.2, arl0 = 370)

held_out <- X[401:600, ]
held_out[101:200, "x1"] <- held_out[101:200, "x1"] + 2

chart <- mewma_chart(held_out, model, lambda = 0.2, limit = limit)
print(summary(chart))

png("man/figures/mewma-chart.png", width = 720, height = 380, res = 96)
plot(chart, main = "Held-out stretch of the example series, shift from point 101")
dev.off()
