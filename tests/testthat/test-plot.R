# Plots of fits, model selections and charts: graphical parameters reach the
# graphics, bad colours and flags are refused, time comes from a ts.

# Draws to a PNG file that is removed afterwards.
with_png <- function(code, width = 480, height = 480) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width, height)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  force(code)
}

plot_fixtures <- function() {
  series <- read.csv(system.file("extdata", "example-series.csv",
                                 package = "Tarnwick"))
  X <- series[, c("x1", "x2")]
  X[c(5, 40:44), 2] <- NA   # partly and wholly missing rows are marked
  X[41, 1] <- NA
  set.seed(1)
  fit <- hmm_fit(X, 3, labels = series$label)
  sel <- hmm_select(series$x1[1:200], n_states = 1:2, n_starts = 1)
  chart <- mewma_chart(as.matrix(series[401:600, c("x1", "x2")]), fit,
                       lambda = 0.2, limit = 8)
  list(fit = fit, sel = sel, chart = chart)
}

test_that("every plot takes the usual graphical parameters without a clash", {
  f <- plot_fixtures()
  cases <- list(
    posterior = function(...) plot(f$fit, ...),
    loglik = function(...) plot(f$fit, "loglik", ...),
    scatter = function(...) plot(f$fit, "scatter", ...),
    select = function(...) plot(f$sel, ...),
    chart = function(...) plot(f$chart, ...)
  )
  for (name in names(cases)) {
    with_png({
      out <- cases[[name]](main = "a title", xlab = "x label", ylab = "y",
                           xlim = c(2, 50), ylim = c(0.5, 20),
                           col = c("black", "#1B9E77", 4), cex = 1.5)
      # the limits given are the limits drawn, with R's 4 % margin except
      # on the time axis of the posterior
      pad <- if (name == "posterior") 0 else 0.04 * 48
      expect_equal(graphics::par("usr")[1:2], c(2 - pad, 50 + pad), info = name)
    })
    expect_s3_class(out, class(switch(name, select = f$sel,
                                      chart = f$chart, f$fit))[1])
  }
  with_png({
    expect_silent(plot(f$chart, type = "l"))
    expect_silent(plot(f$chart, type = "p", legend = FALSE))
    expect_silent(plot(f$fit, "loglik", log = ""))
  }, width = 1600, height = 900)
})

test_that("colours and flags that draw nothing are refused by name", {
  f <- plot_fixtures()
  with_png({
    for (col in list(character(0), NA, c("red", NA), "not-a-colour", list(1))) {
      expect_error(plot(f$fit, col = col), "`col`")
      expect_error(plot(f$chart, col = col), "`col`")
      expect_error(plot(f$sel, col = col), "`col`")
    }
    expect_error(plot(f$chart, legend = "yes"), "`legend` must be TRUE or FALSE")
    expect_error(plot(f$fit, type = "pie"), "should be one of")
    one <- hmm_fit(c(rnorm(30), rnorm(30, 3)), 2)
    expect_error(plot(one, type = "scatter"), "needs at least two variables")
  })
})

test_that("a ts keeps its time axis and a plain series counts rows", {
  nile <- hmm_fit(Nile, 2)
  expect_equal(nile$data$time, as.numeric(time(Nile)))
  with_png({
    plot(nile)
    expect_equal(graphics::par("usr")[1:2], c(1871, 1970))
    plot(hmm_fit(as.numeric(Nile), 2))
    expect_equal(graphics::par("usr")[1:2], c(1, 100))
  })
})
