# The category that a uniform draw u selects from weights w: the first whose
# running sum (left to right, in double precision; cumsum() accumulates in
# long double) reaches u, or length(w) + 1 when none does.
category_for <- function(u, w) {
  hit <- which(u <= Reduce(`+`, as.double(w), accumulate = TRUE))
  if (length(hit)) hit[1] else length(w) + 1L
}

# Evaluates expr, muffling its warnings; returns the value and their messages.
with_warnings <- function(expr) {
  messages <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

empty_vector_warning <- "subscript out of bounds (index 0 >= vector size 0)"
