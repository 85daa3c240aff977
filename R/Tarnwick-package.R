# Package-level directives: the compiled library and what it imports.
#' @useDynLib Tarnwick, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL
