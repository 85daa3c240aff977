# Builds one vignette (the .Rmd given first) in a scratch directory (given
# second) and puts the page, its R code and its source into inst/doc, as
# R CMD build would.
args <- commandArgs(trailingOnly = TRUE)
source_file <- normalizePath(args[1], mustWork = TRUE)
scratch <- args[2]
unlink(scratch, recursive = TRUE)
dir.create(scratch, recursive = TRUE)
invisible(file.copy(source_file, scratch))
old <- setwd(scratch)
built <- tools::buildVignette(basename(source_file), tangle = TRUE,
                              quiet = TRUE)
setwd(old)
dir.create("inst/doc", showWarnings = FALSE, recursive = TRUE)
stopifnot(all(file.copy(c(file.path(scratch, built), source_file), "inst/doc",
                        overwrite = TRUE)))
