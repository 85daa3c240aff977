#' Plot a fitted hidden Markov model
#'
#' Base-graphics views of a fit: `"posterior"`, the smoothed state
#' probabilities over time stacked to 1, with the known labels and the rows
#' with a missing value marked in strips above; `"loglik"`, how far the
#' log-likelihood of every iteration is below the final one, on a log scale
#' (so that the last iterations show as well as the first); `"scatter"` (two
#' or more variables), the first two variables coloured by the decoded
#' state, with each state's mean and 95 % ellipse; `"residuals"`, for each
#' variable the forecast pseudo-residuals of [residuals()][residuals.tarnwick_hmm]
#' in a normal QQ plot (against the line of N(0, 1), which they follow when
#' the model is right) beside their autocorrelation ([stats::acf()], over
#' the observed values, with the sequences one after another), four
#' variables to a page (asking before a new page on screen). Values whose residual is not finite are left out.
#' `"transitions"` (a fit with transition covariates), one panel per origin
#' state: the probability of moving to each state against the covariate
#' named by `covariate` over its fitted range (each level for a factor),
#' with the other covariates at their fitted means (numbers) or most
#' frequent values (factors and others).
#'
#' The time axis of the posterior view is `time()` of the fitted series when
#' it was a `ts` (years for `Nile`), else the row number. Captions and
#' legends sit in margins sized to their text.
#'
#' @param x A fitted model from [hmm_fit()].
#' @param type Which view.
#' @param col Colours of the states (recycled); for `"residuals"`, the
#'   colour of the points.
#' @param ... Graphical parameters for the plot, such as `main`, `xlab`,
#'   `ylab`, `xlim`, `ylim` or `log`; they replace the defaults. `cex`, `pch`
#'   and `lwd` also size the points and lines drawn for the data. With
#'   `type = "residuals"`, `main` is the title over all panels, the others
#'   go to the QQ plots, and `newdata`, `labels`, `lengths` and `initial`
#'   choose the data as in [residuals()][residuals.tarnwick_hmm] (new data
#'   in memory work for a fit to data held by [hmm_shards()] too). With
#'   `type = "transitions"`, `covariate` names the covariate (by default the
#'   first of the transition formula).
#' @return `x`, invisibly.
#' @examples
#' path <- system.file("extdata", "example-series.csv", package = "Tarnwick")
#' series <- read.csv(path)
#' set.seed(1)
#' fit <- hmm_fit(series[, c("x1", "x2")], 3, labels = series$label)
#' plot(fit)
#' plot(fit, xlim = c(100, 300), main = "Rows 100 to 300")
#' plot(fit, type = "scatter", xlab = "first variable")
#' plot(fit, type = "loglik")
#' plot(fit, type = "residuals")
#'
#' # A ts keeps its time axis.
#' plot(hmm_fit(Nile, 2))
#' @importFrom graphics box legend lines par plot.default points polygon
#' @export
plot.tarnwick_hmm <- function(x, type = c("posterior", "loglik", "scatter",
                                         "residuals", "transitions"),
                              col = NULL, ...) {
  type <- match.arg(type)
  if (type == "transitions") {
    .plot_transitions(x, col, list(...))
    return(invisible(x))
  }
  if (type == "residuals") {
    .plot_residuals(x, col, list(...))
    return(invisible(x))
  }
  if (!is.null(x$shards) && type != "loglik") {
    .stop(sprintf("a fit to data held by hmm_shards() keeps neither the data nor the posteriors, which type = \"%s\" draws: plot(x, type = \"loglik\") works; the posteriors are predict(x, type = \"posterior\"), brought back by hmm_gather()",
                  type))
  }
  K <- x$n_states
  states <- .state_names(x)
  col <- .plot_colours(col, K, function(K) {
    if (K <= 8) {
      unname(grDevices::palette.colors(9, "Okabe-Ito")[
        c(2, 3, 4, 6, 7, 8, 5, 9)[seq_len(K)]])
    } else {
      grDevices::hcl.colors(K, "Dark 3")
    }
  })
  dots <- list(...)
  switch(type,
         posterior = .plot_posterior(x, col, states, dots),
         loglik = .plot_loglik(x, dots),
         scatter = .plot_scatter(x, col, states, dots))
  invisible(x)
}

# ---------------------------------------------------------------------------
# Pieces the plots share

# `col` checked and recycled to n colours; `default(n)` when it is NULL.
.plot_colours <- function(col, n, default) {
  if (is.null(col)) return(rep_len(default(n), n))
  if (!length(col) || anyNA(col) ||
      !(is.character(col) || is.numeric(col)) ||
      inherits(try(grDevices::col2rgb(col), silent = TRUE), "try-error")) {
    .stop("`col` must give one or more colours (names, \"#RRGGBB\" or numbers), without NA")
  }
  rep_len(col, n)
}

# The empty frame of a plot: `defaults` (xlim, ylim, labels, ...) replaced by
# what the caller gave in `dots`. Only ranges and labels go through
# plot.default(), so an error there does not print the data.
.plot_frame <- function(defaults, dots) {
  given <- names(dots) %or% rep("", length(dots))
  dots$type <- NULL
  args <- c(defaults[setdiff(names(defaults), given)], dots)
  do.call(plot.default, c(list(x = NA_real_, y = NA_real_, type = "n"), args))
}

# A graphical parameter for the drawn data: the caller's if given.
.dot <- function(dots, name, default) dots[[name]] %or% default

# Right margin (inches) that holds a legend of `entries` with fill boxes
# or symbols at character expansion `cex`.
.legend_inches <- function(entries, cex) {
  max(graphics::strwidth(entries, units = "inches", cex = cex)) +
    4 * par("cin")[1] * cex + 0.1
}

# A small gap beside the plot region, in user x units.
.side_gap <- function() {
  usr <- par("usr")
  0.05 * (usr[2] - usr[1]) / par("pin")[1]
}

# A legend in the right margin, its top at the plot's top edge (or `top`,
# in user coordinates).
.side_legend <- function(..., cex, top = par("usr")[4]) {
  invisible(legend(par("usr")[2] + .side_gap(), top, ..., cex = cex,
                   xpd = NA, bty = "n", yjust = 1))
}

# Runs of equal, non-missing values of `v`: start, end and value.
.runs <- function(v) {
  r <- rle(ifelse(is.na(v), NA, v))
  ends <- cumsum(r$lengths)
  keep <- !is.na(r$values)
  data.frame(start = (ends - r$lengths + 1L)[keep], end = ends[keep],
             value = r$values[keep])
}

# The time of every row of a fitted series: time() of a ts, else NULL (the
# row number).
.series_time <- function(x) {
  if (stats::is.ts(x)) as.numeric(stats::time(x)) else NULL
}

# ---------------------------------------------------------------------------
# The views

.plot_posterior <- function(x, col, states, dots) {
  post <- x$posterior
  n <- nrow(post)
  K <- ncol(post)
  time <- x$data$time %or% seq_len(n)
  step <- if (n > 1L) (time[n] - time[1]) / (n - 1) else 1
  post[is.na(post)] <- 0
  upper <- post
  for (k in seq_len(K)[-1L]) upper[, k] <- upper[, k - 1L] + post[, k]
  labels <- x$data$labels
  if (!length(labels)) labels <- rep(NA_real_, n)
  missing <- !stats::complete.cases(x$data$x)
  strips <- c(known = any(!is.na(labels)), missing = any(missing))
  strip_names <- c(known = "known labels", missing = "missing rows")[strips]
  main <- .dot(dots, "main", "State probabilities")
  dots$main <- NULL
  cex <- 0.8
  # Margins in inches: the title and the strips on top, the legend and the
  # strips' captions on the right.
  strip_in <- 0.12
  gap_in <- 0.04
  line_in <- par("csi")
  top <- sum(strips) * (strip_in + gap_in) + gap_in +
    (if (length(main) && nzchar(main[1])) 1.6 * line_in else 0.3 * line_in)
  right <- .legend_inches(c(states, strip_names), cex)
  op <- par(mai = c(par("mai")[1:2], top, right))
  on.exit(par(op))
  .plot_frame(list(xlim = range(time), ylim = c(0, 1), xaxs = "i",
                   yaxs = "i", xlab = "time", ylab = "state probability"),
              dots)
  lower <- rep(0, n)
  for (k in seq_len(K)) {
    polygon(c(time, rev(time)), c(upper[, k], rev(lower)), col = col[k],
            border = NA)
    lower <- upper[, k]
  }
  ends <- cumsum(x$data$lengths)
  if (length(ends) > 1L) {
    bounds <- ends[-length(ends)]
    graphics::abline(v = (time[bounds] + time[bounds + 1L]) / 2, lty = 2)
  }
  box()
  # The strips: one tick per run of rows, at least a hairline wide.
  usr <- par("usr")
  per_inch <- (usr[4] - usr[3]) / par("pin")[2]
  y <- usr[4] + gap_in * per_inch
  strip <- function(runs, colour, caption) {
    y1 <- y + strip_in * per_inch
    # Only the part within the plotted range, so that a narrower `xlim`
    # does not draw over the margins.
    colour <- rep_len(colour, nrow(runs))
    x0 <- pmax(time[runs$start] - step / 2, min(usr[1:2]))
    x1 <- pmin(time[runs$end] + step / 2, max(usr[1:2]))
    inside <- x0 < x1
    if (any(inside)) {
      graphics::rect(x0[inside], y, x1[inside], y1, col = colour[inside],
                     border = colour[inside], lwd = 0.5, xpd = NA)
    }
    graphics::text(usr[2] + .side_gap(), (y + y1) / 2, caption,
                   adj = c(0, 0.5), cex = cex, xpd = NA)
    y <<- y1 + gap_in * per_inch
  }
  if (strips["known"]) {
    runs <- .runs(labels)
    strip(runs, col[runs$value], "known labels")
  }
  if (strips["missing"]) strip(.runs(ifelse(missing, 1, NA)), "grey40", "missing rows")
  if (length(main) && nzchar(main[1])) {
    title_pars <- dots[intersect(names(dots), c("cex.main", "col.main",
                                                "font.main", "family"))]
    do.call(graphics::title, c(list(main = main, line = 0.4 +
                                      (y - usr[4]) / per_inch / line_in),
                               title_pars))
  }
  # Top to bottom as the bands are stacked.
  .side_legend(legend = rev(states), fill = rev(col), border = NA, cex = cex)
}

.plot_loglik <- function(x, dots) {
  tr <- x$loglik_trace
  if (!length(tr)) .stop("the fit ran no iteration: there is no trace to plot")
  final <- x$loglik
  # Iterations within rounding of the end sit on a floor instead of at -Inf.
  floor <- 1e-12 * max(1, abs(final))
  below <- pmax(final - tr, floor)
  iter <- seq_along(tr)
  main <- sprintf("%s after %d iteration%s: log-likelihood %s",
                  if (x$converged) "Converged" else "Not converged",
                  length(tr), if (length(tr) == 1L) "" else "s",
                  format(final, nsmall = 2L, digits = 10L))
  .plot_frame(list(xlim = range(iter), ylim = range(below), log = "y",
                   xlab = "iteration",
                   ylab = "distance to the final log-likelihood",
                   main = main, cex.main = 1), dots)
  lines(iter, below, type = "b", pch = .dot(dots, "pch", 20),
        cex = .dot(dots, "cex", 1), lwd = .dot(dots, "lwd", 1))
}

.plot_scatter <- function(x, col, states, dots) {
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
  reach <- function(j) {
    range(X[ok, j], vapply(ellipses, function(e) range(e[j, ]), numeric(2)))
  }
  .plot_frame(list(xlim = reach(1), ylim = reach(2), xlab = vars[1],
                   ylab = vars[2], main = "Decoded states, means and 95 % ellipses",
                   cex.main = 1), dots)
  points(X[ok, 1], X[ok, 2], col = grDevices::adjustcolor(col[path[ok]], 0.6),
         pch = .dot(dots, "pch", 16), cex = .dot(dots, "cex", 0.7))
  lwd <- .dot(dots, "lwd", 2)
  for (k in seq_along(states)) {
    lines(ellipses[[k]][1, ], ellipses[[k]][2, ], col = col[k], lwd = lwd)
    points(x$means[k, 1], x$means[k, 2], pch = 3, cex = 1.5, lwd = lwd,
           col = col[k])
  }
  legend("topleft", legend = states, col = col, pch = 16, lwd = 2,
         bg = grDevices::adjustcolor("white", 0.8), cex = 0.8)
}

# The arguments of residuals() that plot(type = "residuals") passes on.
.residual_data_args <- c("newdata", "labels", "lengths", "initial", "data")

.plot_residuals <- function(x, col, dots) {
  given <- dots[intersect(names(dots), .residual_data_args)]
  dots <- dots[setdiff(names(dots), .residual_data_args)]
  if (!is.null(x$shards) && (is.null(given$newdata) ||
                             inherits(given$newdata, "tarnwick_shards"))) {
    .stop("a fit to data held by hmm_shards() keeps no data to plot residuals of: give new data in memory as `newdata`, or compute residuals(x) on the workers and bring them back with hmm_gather()")
  }
  r <- do.call(residuals, c(list(x), given))
  col <- if (is.null(col)) par("fg") else .plot_colours(col, 1L, NULL)
  main <- .dot(dots, "main", "Forecast pseudo-residuals")
  dots$main <- NULL
  titled <- length(main) && nzchar(main[1])
  p <- ncol(r)
  op <- par(mfrow = c(min(p, 4L), 2L), mar = c(4, 4, 2, 1) + 0.1,
            oma = c(0, 0, if (titled) 2 else 0, 0))
  on.exit(par(op))
  if (p > 4L && grDevices::dev.interactive()) {
    ask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(ask), add = TRUE)
  }
  for (j in seq_len(p)) {
    v <- r[, j]
    v[!is.finite(v)] <- NA
    if (!any(!is.na(v))) {
      .stop(sprintf("variable '%s' has no finite residual to plot", colnames(r)[j]))
    }
    qq <- stats::qqnorm(v[!is.na(v)], plot.it = FALSE)
    .plot_frame(list(xlim = range(qq$x), ylim = range(qq$y),
                     xlab = "standard normal quantile", ylab = "residual",
                     main = sprintf("'%s': normal QQ plot", colnames(r)[j]),
                     cex.main = 1), dots)
    graphics::abline(0, 1, lty = 2, col = "grey50")
    points(qq$x, qq$y, col = col, pch = .dot(dots, "pch", 20),
           cex = .dot(dots, "cex", 0.7))
    # plot.acf() puts its title higher than these margins show.
    plot(stats::acf(v, na.action = stats::na.pass, plot = FALSE), main = "")
    graphics::title(main = sprintf("'%s': autocorrelation", colnames(r)[j]),
                    cex.main = 1)
    if (titled && (j %% 4L == 1L)) {
      graphics::mtext(main[1], outer = TRUE, line = 0.5, font = 2)
    }
  }
}
