# Covariates on data held by the workers of a local cluster, against the
# same data in memory.

skip_if_not_installed("parallelly")

local_cluster <- function(n, env = parent.frame()) {
  cl <- parallelly::makeClusterPSOCK(n, rscript_libs = .libPaths(),
                                     verbose = FALSE)
  withr::defer(try(parallel::stopCluster(cl), silent = TRUE), envir = env)
  cl
}

# A 2-state chain whose moves depend on `z`, with means that depend on `z`
# and on a factor `f`, and a sequence-level covariate `g` (constant within
# a sequence) for the first row.
draw_frame <- function(n, levels, g) {
  z <- rnorm(n)
  f <- factor(sample(levels, n, TRUE), levels = levels)
  s <- integer(n)
  s[1] <- if (runif(1) < plogis(g)) 2L else 1L
  for (t in seq_len(n)[-1]) {
    s[t] <- if (runif(1) < plogis(-2 + 1.5 * z[t - 1])) 3L - s[t - 1] else s[t - 1]
  }
  data.frame(y1 = c(0, 3)[s] + 0.8 * z + 0.5 * (f == "b") + rnorm(n),
             y2 = c(1, -1)[s] + rnorm(n), z = z, f = f, g = g)
}

# Parts as data frames and a list of sequences; level "c" of `f` is seen
# in the last part only, which also has a factor with levels of its own
# order; some response rows are missing.
set.seed(11)
seqs <- list(draw_frame(220, c("a", "b"), -1), draw_frame(150, c("a", "b"), 0.5),
             draw_frame(180, c("a", "b"), 1), draw_frame(90, c("a", "b"), -0.3),
             draw_frame(160, c("a", "b", "c"), 0.2))
seqs[[2]][c(4, 30), c("y1", "y2")] <- NA
seqs[[3]][7, "y2"] <- NA
parts <- list(seqs[[1]], seqs[2:3], seqs[[4]], seqs[[5]])
dir <- withr::local_tempdir(.local_envir = teardown_env())
files <- file.path(dir, sprintf("part%d.rds", seq_along(parts)))
for (i in seq_along(parts)) saveRDS(parts[[i]], files[i])
cl2 <- local_cluster(2L, teardown_env())
shards2 <- hmm_shards(cl2, files, readRDS, threads = 1)

fit_cov <- function(x) {
  withr::local_options(Tarnwick.newton_steps = 20L)
  set.seed(5)
  hmm_fit(x, 2, transition = ~ z, means = ~ z + f, initial = ~ g,
          n_candidates = 1, max_iter = 40, tol = 1e-12)
}

test_that("a fit with covariates on one or two workers is the fit in memory", {
  cl1 <- local_cluster(1L)
  shards1 <- hmm_shards(cl1, files, readRDS, threads = 1)
  memory <- suppressWarnings(fit_cov(seqs))
  one <- suppressWarnings(fit_cov(shards1))
  two <- suppressWarnings(fit_cov(shards2))
  expect_gt(two$n_iter, 5)
  expect_setequal(shards2$node, 1:2)
  expect_output(print(shards2), "not numbers \\(covariates only\\): f")
  expect_equal(two$loglik_trace, memory$loglik_trace, tolerance = 1e-10)
  expect_equal(two$loglik, memory$loglik, tolerance = 1e-10)
  expect_equal(coef(two), coef(memory), tolerance = 1e-8)
  for (name in c("pi", "A", "means", "covariances", "transition_coef",
                 "mean_coef", "initial_coef")) {
    expect_equal(two[[name]], memory[[name]], tolerance = 1e-8, info = name)
  }
  expect_identical(dimnames(two$mean_coef)[[2]],
                   c("(Intercept)", "z", "fb", "fc"))
  expect_equal(two$nobs, memory$nobs)
  expect_identical(two$floors, memory$floors)
  # Exact sums in part order: the number of workers does not matter.
  expect_identical(two$loglik_trace, one$loglik_trace)
  expect_identical(coef(two), coef(one))
})

test_that("mean covariates alone, and transition covariates alone, fit as in memory", {
  # Numeric columns in no formula are responses: `z` in the first case.
  cases <- list(list(means = ~ f + g), list(transition = ~ z + f + g))
  for (case in cases) {
    fit <- function(x) {
      set.seed(2)
      suppressWarnings(do.call(hmm_fit, c(list(x, 2, n_candidates = 1,
                                                max_iter = 25), case)))
    }
    memory <- fit(seqs)
    two <- fit(shards2)
    expect_equal(two$loglik_trace, memory$loglik_trace, tolerance = 1e-10)
    expect_equal(coef(two), coef(memory), tolerance = 1e-8)
  }
})

test_that("decoding, posteriors and the log-likelihood on the shards use their covariates", {
  memory <- suppressWarnings(fit_cov(seqs))
  two <- suppressWarnings(fit_cov(shards2))
  expect_equal(hmm_loglik(two, shards2), hmm_loglik(memory, seqs),
               tolerance = 1e-10)
  # The fitted model in memory on the shards: the designs by its terms.
  expect_equal(hmm_loglik(memory, shards2), hmm_loglik(memory, seqs),
               tolerance = 1e-10)
  post <- hmm_gather(predict(two, shards2, type = "posterior"))
  expect_equal(post, predict(memory, seqs, type = "posterior"),
               tolerance = 1e-8, ignore_attr = TRUE)
  path <- hmm_gather(hmm_decode(two, shards2))
  expect_identical(as.vector(path), as.vector(hmm_decode(memory, seqs)))
})

test_that("covariate errors on the shards name the covariate, and the part and row", {
  bad <- seqs[[1]]
  bad$z[17] <- NA
  bad_files <- c(files[1], file.path(dir, "bad.rds"))
  saveRDS(bad, bad_files[2])
  bad_shards <- hmm_shards(cl2, bad_files, readRDS, threads = 1)
  on.exit(close(bad_shards))
  expect_error(hmm_fit(bad_shards, 2, means = ~ z + f + g),
               "part 2 .*bad.rds.*covariate 'z' of `means` is missing at row 17")
  cases <- list(
    list(args = list(means = ~ z + f + g + I(2 * z)),
         error = "covariate column 'I\\(2 \\* z\\)' of `means` is collinear"),
    list(args = list(transition = ~ f + g + I(0 * z)),
         error = "'I\\(0 \\* z\\)' of `transition` is constant \\(0\\)"),
    list(args = list(means = ~ f + g + w), error = "the shards have no column 'w'"),
    list(args = list(means = ~ f + g, data = seqs[[1]]),
         error = "leave `data` NULL"))
  for (case in cases) {
    expect_error(do.call(hmm_fit, c(list(shards2, 2), case$args)), case$error)
  }
  # A factor column in no formula is not silently dropped.
  expect_error(hmm_fit(shards2, 2, means = ~ z, max_iter = 1),
               "column 'f' of the shards is not numeric and in no formula")
  expect_error(hmm_fit(shards2, 2), "column 'f' of the shards is not numeric")
})

test_that("residuals on the shards are those of the same data in memory, whatever the start", {
  memory <- suppressWarnings(fit_cov(seqs))
  for (initial in list(NULL, "fitted")) {
    expect_equal(hmm_gather(residuals(memory, shards2, initial = initial)),
                 residuals(memory, seqs, initial = initial), tolerance = 1e-10,
                 label = if (is.null(initial)) "stationary" else initial)
  }
  expect_error(residuals(memory, shards2, data = seqs[[1]]), "leave `data` out")
  expect_error(mewma_chart(shards2, memory), "hmm_shards\\(\\) against a fit with mean covariates")
})
