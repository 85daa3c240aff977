# How long baum_welch() takes to honour a user's interrupt: a long fit
# (T = 100,000, 600 iterations) in a child R process, SIGINT sent after a
# few seconds, and the time until the child reports the interrupt.
#
#   R_LIBS=<lib> Rscript bench/interrupt.R [T] [seconds before the interrupt]
args <- commandArgs(trailingOnly = TRUE)
n_time <- if (length(args) >= 1) as.integer(args[1]) else 100000L
wait <- if (length(args) >= 2) as.numeric(args[2]) else 4

code <- sprintf('
suppressPackageStartupMessages(library(Tarnwick))
set.seed(1)
T <- %d
X <- matrix(rnorm(3 * T), T, 3)
X[seq(1, T, 2), ] <- X[seq(1, T, 2), ] + 2
cat("started\\n")
r <- tryCatch(
  baum_welch(X, rep(NA_real_, T), 4L, rep(0.25, 4), matrix(0.25, 4, 4),
             lapply(1:4, function(k) rep(k / 2, 3)),
             lapply(1:4, function(k) diag(3)), 600L, -1, TRUE),
  interrupt = function(e) cat("interrupted\\n"))
cat("done\\n")', n_time)
child <- processx::process$new("Rscript", c("-e", code), stdout = "|",
                               stderr = "|")
repeat {
  child$poll_io(1000)
  if (grepl("started", paste(child$read_output_lines(), collapse = " "))) break
}
Sys.sleep(wait)
sent <- Sys.time()
invisible(child$signal(tools::SIGINT))
out <- character(0)
while (child$is_alive()) {
  child$poll_io(100)
  out <- c(out, child$read_output_lines())
}
out <- c(out, child$read_output_lines())
cat(sprintf("T = %d: interrupt sent %.0f s into the fit, honoured %.2f s later (%s)\n",
            n_time, wait, as.numeric(difftime(Sys.time(), sent, units = "secs")),
            paste(out, collapse = ", ")))
