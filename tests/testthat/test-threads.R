# The thread count: how tarnwick_threads() works it out, and that the
# compiled code gives the same numbers on one thread as on two.

test_that("tarnwick_threads() sets, reports and resets the count", {
  on.exit(tarnwick_threads(NULL))
  default <- tarnwick_threads()
  expect_true(is.integer(default) && default >= 1L)
  expect_identical(withVisible(tarnwick_threads(3))$visible, FALSE)
  expect_identical(tarnwick_threads(3), 3L)  # returns the old value
  expect_identical(tarnwick_threads(), 3L)
  expect_identical(tarnwick_threads(NULL), 3L)
  expect_identical(tarnwick_threads(), default)
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2))) {
    expect_error(tarnwick_threads(bad), "`n` must be a single whole number",
                 label = deparse(bad))
  }
  for (bad in list(1025, 2^31, Inf, .Machine$integer.max)) {
    expect_error(tarnwick_threads(bad), "`n` must be at most 1024 threads",
                 label = deparse(bad))
  }
  expect_identical(tarnwick_threads(), default)
})

# Evaluates code with the environment variables set as given.
with_env <- function(vars, code) {
  saved <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit({
    set <- !is.na(saved)
    if (any(set)) do.call(Sys.setenv, as.list(saved[set]))
    if (any(!set)) Sys.unsetenv(names(saved)[!set])
  })
  do.call(Sys.setenv, as.list(vars))
  code
}

test_that("the default is the smallest of the limits that are set", {
  old <- options(Tarnwick.threads = NULL)
  on.exit({
    options(old)
    tarnwick_threads(NULL)
  })
  # The default is worked out again by tarnwick_threads(NULL).
  default_now <- function() {
    tarnwick_threads(NULL)
    tarnwick_threads()
  }
  cores <- parallelly::availableCores()
  expect_identical(with_env(c(OMP_NUM_THREADS = "", OMP_THREAD_LIMIT = ""),
                             default_now()), as.integer(cores))
  expect_identical(with_env(c(OMP_NUM_THREADS = "1", OMP_THREAD_LIMIT = ""),
                             default_now()), 1L)
  expect_identical(with_env(c(OMP_NUM_THREADS = "", OMP_THREAD_LIMIT = "1"),
                             default_now()), 1L)
  # values that are no count are ignored
  expect_identical(with_env(c(OMP_NUM_THREADS = "many", OMP_THREAD_LIMIT = "0"),
                             default_now()), as.integer(cores))
  options(Tarnwick.threads = 1)
  expect_identical(with_env(c(OMP_NUM_THREADS = "", OMP_THREAD_LIMIT = ""),
                             default_now()), 1L)
  # a count set in this process wins over all of them
  tarnwick_threads(5)
  on.exit(tarnwick_threads(NULL), add = TRUE)
  expect_identical(tarnwick_threads(), 5L)
})

# A two-state, two-variable series long enough for every threaded part of
# the driver (passes, sums, densities, updates) to use a second thread, on
# data where it stays on the scaled path.
long_fit_args <- function(max_iter = 3L) {
  set.seed(44)
  T <- 5000
  states <- rep(rep(1:2, 25), each = 100)
  X <- matrix(rnorm(2 * T), T, 2) + 3 * (states == 2)
  labels <- replace(rep(NA, T), seq(1, T, 97), states[seq(1, T, 97)])
  list(X, labels, 2L, c(.5, .5), matrix(c(.9, .1, .1, .9), 2, 2),
       list(c(0, 0), c(2, 2)), list(diag(2), diag(2)), max_iter, -1, TRUE)
}

test_that("a forked child uses one thread, and fits there", {
  skip_on_os("windows")
  on.exit(tarnwick_threads(NULL))
  tarnwick_threads(2)
  job <- parallel::mcparallel(tarnwick_threads())
  expect_identical(parallel::mccollect(job)[[1]], 1L)
  expect_identical(tarnwick_threads(), 2L)
  # OpenMP's thread pool does not survive a fork: a child that used it
  # after the parent had would wait for threads that are gone
  args <- long_fit_args(2L)
  Tarnwick:::.threads_used()
  in_parent <- with_threads(2, do.call(baum_welch, args))
  expect_identical(Tarnwick:::.threads_used(), 2L)  # the pool is in use
  job <- parallel::mcparallel({
    fit <- do.call(baum_welch, args)
    list(fit = fit, threads = Tarnwick:::.threads_used())
  })
  in_child <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(in_child)) tools::pskill(job$pid)
  expect_identical(in_child[[1]]$fit, in_parent)
  expect_lte(in_child[[1]]$threads, 1L)
})

test_that("a long threaded fit matches the R model", {
  args <- long_fit_args(2L)
  Tarnwick:::.threads_used()
  got <- with_threads(2, do.call(baum_welch, args))
  expect_identical(Tarnwick:::.threads_used(), 2L)
  want <- do.call(ref_baum_welch, args)
  expect_like_reference(got[names(got) != "Estep"],
                        want[names(want) != "Estep"], tol = 1e-8)
  expect_like_reference(got$Estep, want$Estep, tol = 1e-10,
                        scale = want$new_logLik)
})

test_that("results do not depend on the thread count", {
  args <- long_fit_args()
  three_states <- args
  three_states[3:7] <- list(3L, rep(1 / 3, 3), matrix(1 / 3, 3, 3),
                            list(c(0, 0), c(2, 2), c(4, 4)),
                            rep(list(diag(2)), 3))
  X <- args[[1]]
  T <- nrow(X)
  logB <- cbind(ref_density(X, c(0, 0), diag(2)),
                ref_density(X, c(3, 3), diag(2)))
  logA <- log(matrix(c(.9, .1, .1, .9), 2, 2))
  # Each result with the most threads its call ran on: T is above every
  # size from which threads start (src/thread_limits.h), so on two threads
  # every call must run two.
  run <- function() {
    Tarnwick:::.threads_used()
    teams <- integer(0)
    counted <- function(name, value) {
      force(value)
      teams[[name]] <<- Tarnwick:::.threads_used()
      value
    }
    e <- counted("estep", expectation_step(log(c(.5, .5)), logB, logA, args[[2]]))
    value <- list(
      fit = counted("fit", do.call(baum_welch, args)),
      fit3 = counted("fit3", do.call(baum_welch, three_states)),
      exact = counted("exact", with_exact(do.call(baum_welch, args))),
      estep = e,
      exact_estep = counted("exact_estep", with_exact(
        expectation_step(log(c(.5, .5)), logB, logA, args[[2]]))),
      mstep = counted("mstep", maximization_step(X, e$log_gamma, e$log_xi)))
    list(value = value, teams = teams)
  }
  two <- with_threads(2, run())
  one <- with_threads(1, run())
  expect_identical(two$value, one$value)
  expect_identical(two$teams, c(estep = 2L, fit = 2L, fit3 = 2L, exact = 2L,
                                exact_estep = 2L, mstep = 2L))
  expect_true(all(one$teams <= 1L))
})
