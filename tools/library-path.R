# Prints the library that `make install-r` installs into: R's first library,
# .libPaths()[1], where R CMD INSTALL puts a package by default; if that
# cannot be written to, the personal library (R_LIBS_USER), created as
# install.packages() would, which a new R session then puts first.
lib <- .libPaths()[1]
if (file.access(lib, 2L) != 0L) {
  lib <- strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1]
  if (is.na(lib) || !nzchar(lib)) {
    stop(".libPaths()[1] cannot be written to and R_LIBS_USER is not set",
         call. = FALSE)
  }
  lib <- path.expand(lib)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
}
cat(lib)
