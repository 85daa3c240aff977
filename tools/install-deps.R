# Installs the packages the build, the tests and the demo need, from CRAN,
# when they are missing.
needed <- c("Rcpp", "RcppArmadillo", "testthat")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  install.packages(missing, repos = repos, Ncpus = 2)
}
still <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(still) > 0) {
  stop("could not install: ", paste(still, collapse = ", "))
}
