# The error condition a call signals, or NULL when it signals none.
caught <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# A failure of the compiled code as R sees it: the exception's class first,
# then "C++Error", "error", "condition", and the exception's message.
expect_cpp_error <- function(expr, class, message, label = NULL) {
  e <- caught(expr)
  expect_identical(class(e), c(class, "C++Error", "error", "condition"),
                   label = label)
  expect_identical(e$message, message, label = label)
  invisible(e)
}
