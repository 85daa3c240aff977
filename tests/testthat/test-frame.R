# The call frame as R sees it: the routine table, argument conversions,
# result forms, error conditions and the random-number scope.

test_that("the routine table starts with the fourteen routines in order", {
  routines <- getDLLRegisteredRoutines("Tarnwick")
  expected <- c(
    log_sum_cpp = 1L, log_rowSums_cpp = 1L, log_colSums_cpp = 1L,
    log_forward_algorithm_cpp = 4L, log_backward_algorithm_cpp = 3L,
    log_gamma_cpp = 2L, log_xi_cpp = 4L, expectation_step = 4L,
    maximization_step = 3L, log_multivariate_normal_density = 3L,
    baum_welch = 10L, sample_multinomial = 1L,
    simulate_state_sequence = 3L, min_ewma_cpp = 7L)
  # Later routines are added after these fourteen, which keep their order.
  calls <- routines$.Call[seq_along(expected)]
  expect_identical(names(calls), paste0("_Tarnwick_", names(expected)))
  expect_identical(vapply(calls, `[[`, integer(1), "numParameters"),
                   setNames(unname(expected), names(calls)))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  # R reaches the routines only through the table
  expect_false(getLoadedDLLs()[["Tarnwick"]][["dynamicLookup"]])
})

test_that("results come back in their R forms", {
  X <- matrix(c(0, 1, 2, -1, 3, 0.5), 3, 2,
              dimnames = list(letters[1:3], c("u", "v")))
  s <- log_sum_cpp(X)
  expect_type(s, "double")
  expect_length(s, 1)
  expect_null(attributes(s))
  # column results are one-column matrices with integer dims, nothing else
  expect_identical(attributes(log_rowSums_cpp(X)), list(dim = c(3L, 1L)))
  expect_identical(attributes(log_colSums_cpp(X)), list(dim = c(2L, 1L)))
  expect_identical(
    attributes(log_multivariate_normal_density(X, c(0, 0), diag(2))),
    list(dim = c(3L, 1L)))
  expect_type(log_rowSums_cpp(X), "double")
})

test_that("integer, logical and raw matrices arrive as doubles", {
  ints <- matrix(c(1L, -2L, 0L, 4L, NA, 3L), 3, 2)
  lgls <- matrix(c(TRUE, FALSE, NA, TRUE, TRUE, FALSE), 3, 2)
  raws <- matrix(as.raw(c(1, 0, 7, 2)), 2, 2)
  for (X in list(ints, lgls, raws)) {
    D <- matrix(as.double(X), nrow(X))  # NA carried over as NA_real_
    expect_identical(log_sum_cpp(X), log_sum_cpp(D))
    expect_identical(log_rowSums_cpp(X), log_rowSums_cpp(D))
    expect_identical(log_colSums_cpp(X), log_colSums_cpp(D))
  }
  expect_identical(c(log_rowSums_cpp(ints)), c(log(exp(1) + exp(4)),
                                               -Inf,  # NA row
                                               log(1 + exp(3))))
  # TRUE is 1: row 2 is (FALSE, TRUE)
  expect_identical(log_rowSums_cpp(lgls)[2], log(1 + exp(1)))

  X <- matrix(c(1L, 2L, 3L, 5L), 2, 2)
  expect_identical(
    log_multivariate_normal_density(X, 1:2, matrix(c(2L, 1L, 1L, 2L), 2)),
    log_multivariate_normal_density(X * 1, c(1, 2), matrix(c(2, 1, 1, 2), 2)))
})

test_that("a mean given as a matrix is read column by column", {
  X <- rbind(c(1, 2, 3), c(0, 0, 1))
  ref <- log_multivariate_normal_density(X, c(0.5, 1, 2), diag(3))
  expect_identical(
    log_multivariate_normal_density(X, matrix(c(0.5, 1, 2), 1), diag(3)), ref)
  expect_identical(
    log_multivariate_normal_density(X, array(c(0.5, 1, 2), c(1, 1, 3)),
                                    diag(3)), ref)
})

test_that("rejected arguments raise the documented conditions", {
  df <- data.frame(a = c(0, 1), b = c(2, 3))
  chr <- matrix(letters[1:4], 2, 2)
  arr <- array(0, c(2, 2, 2))
  X <- matrix(0, 2, 2)
  not_a_matrix <- list("Rcpp::not_a_matrix", "Not a matrix.")
  not_compatible <- function(type) {
    list("Rcpp::not_compatible",
         sprintf("Not compatible with requested type: [type=%s; target=double].",
                 type))
  }
  cases <- list(
    # copied matrix
    list(quote(log_sum_cpp(c(1, 2, 3))), not_a_matrix),
    list(quote(log_rowSums_cpp(c(1, 2, 3))), not_a_matrix),
    list(quote(log_rowSums_cpp(arr)), not_a_matrix),
    list(quote(log_rowSums_cpp(df)), not_a_matrix),
    list(quote(log_sum_cpp(df)), not_a_matrix),
    list(quote(log_rowSums_cpp(chr)), not_compatible("character")),
    list(quote(log_sum_cpp(list(1, 2))), not_a_matrix),
    list(quote(log_sum_cpp(NULL)), not_a_matrix),
    # shared matrix: the type is checked first
    list(quote(log_colSums_cpp(c(1, 2, 3))), not_a_matrix),
    list(quote(log_colSums_cpp(arr)), not_a_matrix),
    list(quote(log_colSums_cpp(df)), not_compatible("list")),
    list(quote(log_colSums_cpp(chr)), not_compatible("character")),
    list(quote(log_colSums_cpp(NULL)), not_compatible("NULL")),
    list(quote(log_multivariate_normal_density(c(1, 2), c(0, 0), X)),
         not_a_matrix),
    list(quote(log_multivariate_normal_density(df, c(0, 0), X)),
         not_compatible("list")),
    list(quote(log_multivariate_normal_density(X, c(0, 0), c(1, 0, 0, 1))),
         not_a_matrix),
    list(quote(log_multivariate_normal_density(X, c(0, 0), chr)),
         not_compatible("character")),
    # shared column vector
    list(quote(log_multivariate_normal_density(X, NULL, X)),
         not_compatible("NULL")),
    list(quote(log_multivariate_normal_density(X, c("0", "0"), X)),
         not_compatible("character")),
    list(quote(log_multivariate_normal_density(X, list(0, 0), X)),
         not_compatible("list")),
    # failures of the kernels keep their own exception classes
    list(quote(log_sum_cpp(matrix(0, 0, 2))),
         list("std::logic_error", "max(): object has no elements")),
    list(quote(log_multivariate_normal_density(X, c(0, 0), X)),
         list("std::runtime_error", "inv(): matrix is singular"))
  )
  for (case in cases) {
    e <- caught(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_identical(class(e),
                     c(case[[2]][[1]], "C++Error", "error", "condition"),
                     label = label)
    expect_identical(e$message, case[[2]][[2]], label = label)
    expect_identical(names(unclass(e)), c("message", "call", "cppstack"),
                     label = label)
  }
})

test_that("the error is signalled by base R's stop", {
  assign("stop", function(...) "masked", envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  expect_cpp_error(log_sum_cpp(1:3), "Rcpp::not_a_matrix", "Not a matrix.")
})

# A copy of a 2 x 3 matrix whose "dim" was replaced by `dim` inside its
# serialization, as a damaged saved file would deliver it: R's own
# `dim<-` refuses these values.
with_damaged_dim <- function(dim) {
  text <- rawToChar(serialize(matrix(as.double(1:6), 2, 3), NULL,
                              ascii = TRUE))
  original <- "dim\n13\n2\n2\n3\n"
  stopifnot(grepl(original, text, fixed = TRUE))
  entries <- ifelse(is.na(dim), "NA", format(dim, scientific = FALSE))
  patched <- paste0("dim\n13\n2\n", paste(entries, collapse = "\n"), "\n")
  unserialize(charToRaw(sub(original, patched, text, fixed = TRUE)))
}

test_that("a damaged dim attribute is no matrix", {
  intact <- with_damaged_dim(c(2L, 3L))
  expect_identical(intact, matrix(as.double(1:6), 2, 3))
  expect_identical(log_rowSums_cpp(intact), log_rowSums_cpp(intact + 0))

  damaged <- list(
    c(NA, 3L),            # NA entry
    c(2L, NA),
    c(-2L, -3L),          # negative entries whose product is the length
    c(-1L, 3L),
    c(3L, 3L),            # more elements than the vector holds
    c(100000L, 100000L),  # far more, beyond 32-bit element counts
    c(7L, 1227133514L),   # a product that is the length modulo 2^32
    c(1L, 3L),            # fewer elements than the vector holds
    c(0L, 3L)
  )
  obs <- diag(2)
  for (dim in damaged) {
    x <- with_damaged_dim(dim)
    expect_identical(attr(x, "dim"), dim)
    label <- paste0("dim c(", paste(dim, collapse = ", "), ")")
    for (call in list(
      function(x) log_sum_cpp(x),
      function(x) log_rowSums_cpp(x),
      function(x) log_colSums_cpp(x),
      function(x) log_multivariate_normal_density(x, c(0, 0, 0), diag(3)),
      function(x) log_multivariate_normal_density(obs, c(0, 0), x)
    )) {
      expect_cpp_error(call(x), "Rcpp::not_a_matrix", "Not a matrix.",
                       label = label)
    }
  }
  # and nothing was left behind: failing calls keep no R object protected
  # (a protection left over costs at least one cons cell per call)
  expect_identical(log_colSums_cpp(intact), log_colSums_cpp(intact + 0))
  damaged <- with_damaged_dim(c(3L, 3L))
  fail_300 <- function() for (i in 1:300) caught(log_rowSums_cpp(damaged))
  cons_cells <- function() {
    gc()
    gc()[1, "used"]
  }
  fail_300()
  fail_300()  # warm-up: byte compilation and first-use look-ups
  before <- cons_cells()
  fail_300()
  expect_lt(cons_cells() - before, 100)
})

test_that("a damaged dim attribute is no array either", {
  text <- rawToChar(serialize(array(as.double(1:8), c(2, 2, 2)), NULL,
                              ascii = TRUE))
  original <- "dim\n13\n3\n2\n2\n2\n"
  stopifnot(grepl(original, text, fixed = TRUE))
  X <- matrix(0, 2, 1)
  log_gamma <- matrix(log(0.5), 2, 2)
  for (entries in list(c("NA", "2", "2"), c("-2", "-2", "2"),
                       c("3", "3", "3"), c("2", "2", "1"))) {
    patched <- paste0("dim\n13\n3\n", paste(entries, collapse = "\n"), "\n")
    cube <- unserialize(charToRaw(sub(original, patched, text, fixed = TRUE)))
    expect_cpp_error(
      maximization_step(X, log_gamma, cube), "Rcpp::exception",
      "Error converting object to arma::Cube<T>:\nInput array has an invalid \"dim\" attribute.\n",
      label = paste(entries, collapse = ", "))
  }
})

seed_written <- function() exists(".Random.seed", envir = globalenv(),
                                  inherits = FALSE)
forget_seed <- function() {
  if (seed_written()) rm(".Random.seed", envir = globalenv())
}

test_that("every call opens and closes the random-number scope", {
  on.exit(set.seed(NULL))
  calls <- list(
    function() log_sum_cpp(matrix(0)),
    function() log_sum_cpp(1:3),
    function() log_rowSums_cpp(matrix(0, 2, 0)),
    function() log_colSums_cpp(data.frame(a = 1)),
    function() log_multivariate_normal_density(diag(2), NULL, diag(2)),
    function() log_multivariate_normal_density(diag(2), 1, diag(2))
  )
  # Twice each: a scope left open by one call would keep the next from
  # storing the generator's state.
  for (round in 1:2) {
    for (i in seq_along(calls)) {
      forget_seed()
      try(calls[[i]](), silent = TRUE)
      expect_true(seed_written(), label = paste("seed after call", i))
    }
  }

  # a failed call draws nothing and leaves the stream where it was
  set.seed(1)
  second <- runif(2)[2]
  set.seed(1)
  runif(1)
  try(log_sum_cpp(matrix(0, 0, 0)), silent = TRUE)
  try(log_colSums_cpp(NULL), silent = TRUE)
  expect_identical(runif(1), second)
})

test_that("an R error inside a coercion reaches R as it is", {
  z <- matrix(complex(real = c(0, 1, 2, 3), imaginary = 1), 2, 2)
  real <- Re(z)
  expect_warning(out <- log_rowSums_cpp(z), "imaginary parts discarded")
  expect_identical(out, log_rowSums_cpp(real))

  old <- options(warn = 2)
  on.exit({
    options(old)
    set.seed(NULL)
  })
  calls <- list(
    function() log_rowSums_cpp(z),
    function() log_sum_cpp(z),
    function() log_colSums_cpp(z),
    function() log_multivariate_normal_density(z, c(0, 0), diag(2)),
    function() log_multivariate_normal_density(diag(2), z[, 1], diag(2))
  )
  for (i in seq_along(calls)) {
    forget_seed()
    e <- caught(calls[[i]]())
    expect_identical(class(e), c("simpleError", "error", "condition"))
    expect_identical(conditionMessage(e),
                     "(converted from warning) imaginary parts discarded in coercion")
    expect_true(seed_written(), label = paste("seed after call", i))
  }
  # the next valid call behaves as if nothing had happened
  expect_identical(log_rowSums_cpp(real),
                   matrix(c(log(1 + exp(2)), log(exp(1) + exp(3)))))
})
