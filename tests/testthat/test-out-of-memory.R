# Memory running out in the middle of a fit, on worker threads as well as
# on R's, ends the call with an R error and leaves R running.

test_that("allocation failures anywhere in a threaded fit are R errors", {
  skip_if_not(file.exists("/proc/self/status") && nzchar(Sys.which("prlimit")),
              "needs /proc and prlimit")
  # make sanitize preloads AddressSanitizer, whose shadow memory does not fit
  # under an address-space limit
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "an address-space limit leaves no room for AddressSanitizer")
  script <- test_path("scripts", "out-of-memory.R")
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
                                  stdout = TRUE, stderr = TRUE,
                                  env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                                          "MALLOC_MMAP_THRESHOLD_=65536")))
  expect(is.null(attr(out, "status")),
         paste(c("the child R process ended abnormally:", tail(out, 5)),
               collapse = "\n"))
  summary <- grep("swept", out, value = TRUE)
  expect_length(summary, 1)
  skip_if(length(summary) != 1)
  # the sweep went from fits that succeed to fits that fail
  counts <- as.integer(regmatches(summary, gregexpr("[0-9]+(?= (fits|errors))",
                                                     summary, perl = TRUE))[[1]])
  expect_gt(counts[1], 0)
  expect_gt(counts[2], 0)
})
