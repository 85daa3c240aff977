#' Plot a fitted hidden Markov model
#'
#' Base-graphics views of a fit: `"posterior"`, the smoothed state
#' probabilities over time stacked to 1, with the known labels marked in a
#' strip above; `"loglik"`, the log-likelihood of every iteration;
#' `"scatter"` (two or more variables), the first two variables coloured by
#' the decoded state, with each state's mean and 95 % ellipse.
#'
#' @param x A fitted model from [hmm_fit()].
#' @param type Which view.
#' @param col Colours of the states (recycled).
#' @param ... Further graphical parameters passed to [plot.default()].
#' @return `x`, invisibly.
#' @examples
#' path <- system.file("extdata", "example-series.csv", package = "Tarnwick")
#' series <- read.csv(path)
#' set.seed(1)
#' fit <- hmm_fit(series[, c("x1", "x2")], 3, labels = series$label)
#' plot(fit)
#' plot(fit, type = "scatter")
#' plot(fit, type = "loglik")
#' @importFrom graphics box legend lines par plot.default points polygon
#' @export
plot.tarnwick_hmm <- function(x, type = c("posterior", "loglik", "scatter"),
                              col = NULL, ...) {
  type <- match.arg(type)
  K <- x$n_states
  states <- .state_names(x)
  if (is.null(col)) {
    col <- if (K <= 8) {
      unname(grDevices::palette.colors(9, "Okabe-Ito")[
        c(2, 3, 4, 6, 7, 8, 5, 9)[seq_len(K)]])
    } else {
      grDevices::hcl.colors(K, "Dark 3")
    }
  }
  col <- rep_len(col, K)
  switch(type,
         posterior = .plot_posterior(x, col, states, ...),
         loglik = .plot_loglik(x, ...),
         scatter = .plot_scatter(x, col, states, ...))
  invisible(x)
}

.plot_posterior <- function(x, col, states, ...) {
  post <- x$posterior
  n <- nrow(post)
  K <- ncol(post)
  time <- seq_len(n)
  post[is.na(post)] <- 0
  upper <- t(apply(post, 1L, cumsum))
  if (K == 1L) upper <- t(upper)
  labels <- x$data$labels
  known <- which(!is.na(labels))
  op <- par(mar = c(4, 4, if (length(known)) 2.5 else 1, 5) + 0.1, xpd = FALSE)
  on.exit(par(op))
  plot.default(NA, xlim = c(1, n), ylim = c(0, 1), xaxs = "i", yaxs = "i",
               xlab = "time", ylab = "state probability",
               main = "", ...)
  lower <- rep(0, n)
  for (k in seq_len(K)) {
    polygon(c(time, rev(time)), c(upper[, k], rev(lower)), col = col[k],
            border = NA)
    lower <- upper[, k]
  }
  ends <- cumsum(x$data$lengths)
  if (length(ends) > 1L) graphics::abline(v = ends[-length(ends)] + 0.5, lty = 2)
  box()
  if (length(known)) {
    # Known labels as ticks in a strip above the plot.
    usr <- par("usr")
    op2 <- par(xpd = TRUE)
    h <- 0.06 * (usr[4] - usr[3])
    graphics::segments(known, usr[4] + 0.2 * h, known, usr[4] + h,
                       col = col[labels[known]], lwd = 1)
    graphics::text(usr[1], usr[4] + 1.6 * h, "known labels", adj = c(0, 0.5),
                   cex = 0.8)
    par(op2)
  }
  usr <- par("usr")
  legend(usr[2] + 0.01 * (usr[2] - usr[1]), usr[4], legend = states,
         fill = col, border = NA, cex = 0.8, xpd = TRUE, bty = "n")
}

.plot_loglik <- function(x, ...) {
  tr <- x$loglik_trace
  if (!length(tr)) .stop("the fit ran no iteration: there is no trace to plot")
  plot.default(seq_along(tr), tr, type = "b", pch = 20, xlab = "iteration",
               ylab = "log-likelihood",
               main = if (x$converged) "converged" else "not converged", ...)
}

.plot_scatter <- function(x, col, states, ...) {
  X <- x$data$x
  if (ncol(X) < 2L) .stop("type = \"scatter\" needs at least two variables")
  path <- as.integer(hmm_decode(x))
  vars <- x$data$var_names[1:2]
  ok <- !is.na(X[, 1]) & !is.na(X[, 2])
  radius <- sqrt(stats::qchisq(0.95, 2))
  angle <- seq(0, 2 * pi, length.out = 100)
  circle <- rbind(cos(angle), sin(angle)) * radius
  ellipses <- lapply(seq_along(states), function(k) {
    e <- eigen(x$covariances[1:2, 1:2, k], symmetric = TRUE)
    e$vectors %*% (sqrt(pmax(e$values, 0)) * circle) + x$means[k, 1:2]
  })
  # The ellipses may reach beyond the points: make room for them.
  dots <- list(...)
  if (is.null(dots$xlim)) {
    dots$xlim <- range(X[ok, 1], vapply(ellipses, function(e) range(e[1, ]), numeric(2)))
  }
  if (is.null(dots$ylim)) {
    dots$ylim <- range(X[ok, 2], vapply(ellipses, function(e) range(e[2, ]), numeric(2)))
  }
  do.call(plot.default, c(list(X[ok, 1], X[ok, 2],
                               col = grDevices::adjustcolor(col[path[ok]], 0.6),
                               pch = 16, cex = 0.7, xlab = vars[1], ylab = vars[2]),
                          dots))
  for (k in seq_along(states)) {
    lines(ellipses[[k]][1, ], ellipses[[k]][2, ], col = col[k], lwd = 2)
    points(x$means[k, 1], x$means[k, 2], pch = 3, cex = 1.5, lwd = 2, col = col[k])
  }
  legend("topleft", legend = states, col = col, pch = 16, lwd = 2, bg = "white",
         cex = 0.8)
}
