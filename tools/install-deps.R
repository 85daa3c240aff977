# Installs the packages that DESCRIPTION names under Imports, LinkingTo and
# Suggests when they are missing, from the repositories this R is configured
# with (getOption("repos")).
fields <- read.dcf("DESCRIPTION",
                   fields = c("Imports", "LinkingTo", "Suggests"))
entries <- unlist(strsplit(fields[!is.na(fields)], ","))
# "pkg (>= 1.0)" and line breaks down to "pkg"
needed <- unique(trimws(sub("\\(.*$", "", entries)))
needed <- setdiff(needed[nzchar(needed)], "R")

installed <- function(pkg) {
  vapply(pkg, function(p) nzchar(system.file(package = p)), logical(1))
}
missing <- needed[!installed(needed)]

if (length(missing) > 0) {
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (length(repos) == 0) {
    stop("no package repository is set, so these packages cannot be ",
         "installed: ", paste(missing, collapse = ", "), ".\n",
         "Set one with options(repos = ...) (for example in ~/.Rprofile) ",
         "or install them yourself.", call. = FALSE)
  }
  install.packages(missing, repos = repos, Ncpus = 2)
  still <- missing[!installed(missing)]
  if (length(still) > 0) {
    stop("could not install: ", paste(still, collapse = ", "), call. = FALSE)
  }
}
