# How many threads the compiled code may use. Worked out at every call, so a
# change of options, environment variables or process (fork) takes effect at
# once.

.tarnwick_state <- new.env(parent = emptyenv())
.tarnwick_state$load_pid <- NA_integer_
.tarnwick_state$threads <- NULL      # set by tarnwick_threads(n)
.tarnwick_state$threads_pid <- NA_integer_

.onLoad <- function(libname, pkgname) {
  .tarnwick_state$load_pid <- Sys.getpid()
}

#' Number of threads used by the compiled code
#'
#' `tarnwick_threads()` returns the number of threads the compiled routines
#' use; `tarnwick_threads(n)` sets it for this R process and returns the
#' previous value invisibly. `tarnwick_threads(NULL)` goes back to the default.
#'
#' @param n A whole number of threads from 1 to 1024, or `NULL` for the default.
#' @details The default is the smallest of `parallelly::availableCores()`
#'   (which is 1 inside a `future` worker and respects `R CMD check` limits),
#'   the environment variables `OMP_NUM_THREADS` and `OMP_THREAD_LIMIT` and
#'   the option `Tarnwick.threads`, when set. A forked child process (for
#'   example under `parallel::mclapply`) uses one thread, so parallel work in
#'   R never oversubscribes the cores. Results do not depend on the number of
#'   threads.
#' @return The number of threads (an integer); invisibly the previous value
#'   when setting.
#' @seealso [Tarnwick-package] for the options the compiled code reads.
#' @examples
#' tarnwick_threads()
#' old <- tarnwick_threads(1)
#' tarnwick_threads()
#' tarnwick_threads(NULL)  # back to the default
#' @export
tarnwick_threads <- function(n) {
  if (missing(n)) return(.threads_now())
  old <- .threads_now()
  if (is.null(n)) {
    .tarnwick_state$threads <- NULL
  } else {
    if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 ||
        n != floor(n) || n > 1024) {
      stop("`n` must be a single whole number from 1 to 1024, or NULL",
           call. = FALSE)
    }
    .tarnwick_state$threads <- as.integer(n)
    .tarnwick_state$threads_pid <- Sys.getpid()
  }
  invisible(old)
}

.threads_now <- function() {
  pid <- Sys.getpid()
  load_pid <- .tarnwick_state$load_pid
  if (!is.na(load_pid) && pid != load_pid) return(1L)
  if (!is.null(.tarnwick_state$threads) &&
      identical(.tarnwick_state$threads_pid, pid)) {
    return(.tarnwick_state$threads)
  }
  limits <- c(
    parallelly::availableCores(),
    .positive_whole(Sys.getenv("OMP_NUM_THREADS")),
    .positive_whole(Sys.getenv("OMP_THREAD_LIMIT")),
    .positive_whole(getOption("Tarnwick.threads"))
  )
  max(1L, as.integer(min(limits, na.rm = TRUE)))
}

# A positive whole number from an option or environment variable, else NA.
.positive_whole <- function(value) {
  if (is.null(value) || length(value) != 1L) return(NA_integer_)
  number <- suppressWarnings(as.numeric(value))
  if (is.na(number) || number < 1) return(NA_integer_)
  as.integer(min(floor(number), .Machine$integer.max))
}
