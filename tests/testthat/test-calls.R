# Calls a new user makes by mistake, each with the error (or warning) that
# names the argument and the fix, and calls whose sensible result is
# checked against the same thing said the usual way.

set.seed(1)
X <- matrix(rnorm(600), 300, 2, dimnames = list(NULL, c("x1", "x2")))
X[151:300, ] <- X[151:300, ] + 4
lab <- rep(NA, 300)
lab[1:10] <- 1
lab[200:210] <- 2
set.seed(2)
fit <- hmm_fit(X, 2)
edited <- fit
edited$covariances[1, 1, 1] <- NaN

test_that("wrong calls in memory say what is wrong and how to fix it", {
  cases <- read.table(header = TRUE, sep = "|", strip.white = TRUE,
                      quote = "", text = '
    call                                                  | kind    | says
    hmm_fit(X, 2, start = "labels")                       | error   | start = "labels" needs known states: give `labels`
    hmm_fit(X, 2, labels = replace(lab, 5, Inf))          | error   | `labels` must hold NA or state numbers .* position 5 holds Inf
    hmm_fit(X, 2, labels = replace(lab, 5, 3e9))          | error   | `labels` at position 5 names state 3000000000, but the model has 2 states
    hmm_fit(X, 2, start = list(means = matrix(c(0, NA, 0, 4), 2)))  | error | `start\\$means` must hold finite numbers; row 2, column 1 is NA
    hmm_fit(X, 2, start = list(means = matrix(c(0, 4, Inf, 4), 2)))  | error | `start\\$means` must hold finite numbers; row 1, column 2 is Inf
    hmm_fit(X, 2, start = list(means = matrix(0, 3, 2)))  | error   | `start\\$means` must be a 2 x 2 matrix, not 3 x 2
    hmm_fit(matrix(as.character(X), 300), 2)              | error   | `x` must be a numeric matrix, data frame or vector, not a character matrix
    hmm_fit(list(x = X, labels = lab), 2, labels = lab)   | error   | `labels` is given twice, as `x\\$labels` and as `labels`
    predict(fit, X * 1e200)                               | error   | column .x1. of `newdata` holds values up to 6.65e\\+200, whose squares overflow; rescale it
    hmm_decode(fit, X * 1e200)                            | error   | column .x1. of `x` holds values up to .*, whose squares overflow
    hmm_loglik(fit, cbind(X[, 1], X[, 2] * 1e300))        | error   | column .x2. of `x` holds values up to .*, whose squares overflow
    hmm_loglik(edited, X)                                 | error   | `object\\$covariances` must hold finite numbers
    predict(edited, X)                                    | error   | `object\\$covariances` must hold finite numbers
    hmm_loglik(fit)                                       | error   | `x` is required: the data to score \\(logLik\\(fit\\)
    hmm_decode(fit, X, save = tempfile())                 | error   | `save` is for data held by hmm_shards\\(\\); for data in memory, keep the returned value
    predict(fit, X, save = function(part, value) NULL)    | error   | `save` is for data held by hmm_shards
    predict(fit, X, tpye = "posterior")                   | error   | predict\\(\\) takes `save` beyond its named arguments, not `tpye`
    update(fit, X)                                        | error   | update\\(\\) of a fitted model takes arguments of hmm_fit\\(\\) by name
    update(fit, n_state = 3)                              | error   | `n_state` is not an argument of hmm_fit\\(\\)
    mewma_limit(fit, max_run = 10)                        | error   | `max_run` \\(10\\) must be well above `arl0` \\(370\\)
    simulate(fit, n = 0)                                  | error   | `n` must be a single whole number of at least 1
    hmm_fit(X, 2, maxiter = 5)                            | error   | `maxiter` is not an argument of hmm_fit\\(\\)
    hmm_fit(X, 2, max_iter = 1)                           | warning | ran the 1 iteration that `max_iter` allows, too few to tell whether it converged .*raise `max_iter`
  ')
  expect_gt(nrow(cases), 15)
  for (i in seq_len(nrow(cases))) {
    run <- function() eval(parse(text = cases$call[i]))
    if (cases$kind[i] == "error") {
      expect_error(run(), cases$says[i], info = cases$call[i])
    } else {
      expect_warning(run(), cases$says[i], info = cases$call[i])
    }
  }
})

test_that("list(x, labels, lengths) is that data with those arguments", {
  set.seed(3)
  packed <- hmm_fit(list(x = X, labels = lab, lengths = c(100, 200)), 2,
                    n_candidates = 2)
  set.seed(3)
  plain <- hmm_fit(X, 2, labels = lab, lengths = c(100, 200),
                   n_candidates = 2)
  expect_identical(packed$loglik_trace, plain$loglik_trace)
  expect_identical(packed$data$labels, plain$data$labels)
  expect_identical(packed$data$lengths, c(100L, 200L))
  # Factor labels name the states from inside the list too.
  named <- factor(c("calm", "busy")[lab], levels = c("calm", "busy"))
  set.seed(3)
  f <- hmm_fit(list(x = X, labels = named), 2, n_candidates = 1)
  expect_identical(names(f$pi), c("calm", "busy"))
  # Methods take the same form.
  expect_equal(hmm_loglik(fit, list(x = X, labels = lab)),
               hmm_loglik(fit, X, labels = lab))
})

test_that("nobs counts the rows with an observed value", {
  Y <- X[1:60, ]
  Y[3, ] <- NA   # no observed value: not counted
  Y[7, 1] <- NA  # one observed value: counted
  f <- hmm_fit(Y, 2, n_candidates = 1)
  expect_identical(nobs(f), 59L)
  expect_equal(BIC(f), -2 * f$loglik + log(59) * attr(logLik(f), "df"))
  expect_output(print(summary(f)), "nobs 59 \\(rows with an observed value\\)")
})

test_that("update() runs the fit again with the arguments changed", {
  set.seed(4)
  three <- update(fit, n_states = 3, n_candidates = 1)
  set.seed(4)
  expect_identical(three$means, hmm_fit(X, 3, n_candidates = 1)$means)
  call <- update(fit, x = X[1:100, ], evaluate = FALSE)
  expect_identical(call$x, quote(X[1:100, ]))
  expect_identical(call$n_states, 2)
})

test_that("the strips of the posterior plot stay within `xlim`", {
  # Every rectangle drawn, with the plot's x range at the time.
  seen <- new.env()
  seen$drawn <- list()
  record <- bquote({
    usr <- graphics::par("usr")
    got <- cbind(xleft, xright, ybottom, usr[1], usr[2], usr[4])
    assign("drawn", c(get("drawn", .(seen)), list(got)), envir = .(seen))
  })
  suppressMessages(trace("rect", tracer = record, print = FALSE,
                         where = asNamespace("graphics")))
  on.exit(suppressMessages(untrace("rect", where = asNamespace("graphics"))))
  f <- fit
  f$data$labels <- lab
  f$data$x[c(20, 250), 1] <- NA
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  plot(f, xlim = c(100, 220))
  # The strips are the rectangles above the plot (the legend's are
  # beside it). Of the label runs at 1:10 and 200:210 and the missing rows
  # 20 and 250, only the run at 200:210 falls inside, and only it is drawn.
  drawn <- do.call(rbind, seen$drawn)
  strips <- drawn[drawn[, 3] > drawn[, 6], , drop = FALSE]
  expect_identical(nrow(strips), 1L)
  expect_equal(unname(strips[1, 1:2]), c(199.5, 210.5))
  # Runs cut by the edges are drawn up to them.
  seen$drawn <- list()
  plot(f, xlim = c(205, 260))
  drawn <- do.call(rbind, seen$drawn)
  strips <- drawn[drawn[, 3] > drawn[, 6], , drop = FALSE]
  expect_identical(nrow(strips), 2L)
  expect_true(all(strips[, 1] >= strips[, 4] & strips[, 2] <= strips[, 5]))
})

test_that("wrong calls on data held by workers say what to pass", {
  skip_if_not_installed("parallelly")
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  load <- function(i) {
    set.seed(i)
    m <- matrix(rnorm(400), 200)
    m[101:200, ] <- m[101:200, ] + 4
    if (i == 99) m * 1e200 else m
  }
  environment(load) <- globalenv()
  sh <- hmm_shards(cl, 1:4, load, threads = 1)
  set.seed(5)
  sf <- hmm_fit(sh, 2)
  tiny <- hmm_shards(cl, 1:2, load, sample_rows = 1)
  huge <- hmm_shards(cl, 99, load)
  held <- predict(sf)
  cases <- read.table(header = TRUE, sep = "|", strip.white = TRUE,
                      quote = "", text = '
    call                                                   | says
    plot(sf)                                               | keeps neither the data nor the posteriors, which type = "posterior" draws: plot\\(x, type = "loglik"\\) works
    plot(sf, type = "scatter")                             | which type = "scatter" draws: .*predict\\(x, type = "posterior"\\), brought back by hmm_gather\\(\\)
    simulate(sf)                                           | `n` is needed: .*simulate\\(fit, n = 1000\\)
    hmm_loglik(sf)                                         | `x` is required: the shards the model was fitted to \\(hmm_loglik\\(fit, shards\\)\\)
    hmm_fit(sh, 2, checkpoint = "/nonexistent/dir/f.rds")  | `checkpoint`: the folder ./nonexistent/dir. does not exist
    hmm_fit(sh, 2, sample_rows = 1)                        | `sample_rows` is set when the data are loaded, not by hmm_fit\\(\\): hmm_shards\\(cl, parts, load, sample_rows = \\)
    hmm_select(sh, 1:2, sample_rows = 1)                   | `sample_rows` is set when the data are loaded, not by hmm_select\\(\\)
    hmm_fit(tiny, 2)                                       | the 1 row drawn from the shards .* too few to start 2 states; load with a larger `sample_rows` in hmm_shards\\(\\) \\(now 1\\)
    hmm_shards(cl, c(1, 2, 1), load)                       | `parts` names the same part at positions 1 and 3 \\(1\\); give each part once
    hmm_shards(cl, list("a", 2, "a"), load)                | `parts` names the same part at positions 1 and 3 \\(a\\)
    predict(sf, huge)                                      | column .x1. of the shards holds values whose squares overflow; rescale it in `load`
    hmm_fit(huge, 2)                                       | column .x1. of the shards has values whose squares overflow
  ')
  for (i in seq_len(nrow(cases))) {
    expect_error(eval(parse(text = cases$call[i])), cases$says[i],
                 info = cases$call[i])
  }
  # What works instead.
  grDevices::pdf(NULL)
  expect_identical(plot(sf, type = "loglik"), sf)
  grDevices::dev.off()
  expect_identical(nrow(simulate(sf, n = 7)[[1]]), 7L)
  expect_equal(hmm_loglik(sf, sh, initial = "fitted"), sf$loglik)
  # A part asked for twice comes back twice.
  one <- hmm_gather(held, parts = 2)
  expect_identical(hmm_gather(held, parts = c(2, 2)),
                   factor(c(as.character(one), as.character(one)),
                          levels = levels(one)))
  # Closing twice does nothing; then the handle says what to do.
  expect_null(close(sh))
  expect_null(close(sh))
  expect_error(predict(sf), "these shards were closed: load the data again")
  close(tiny)
  close(huge)
})
