# How many threads the compiled code may use: one setting in the compiled
# code, which every routine reads. It is worked out when the package loads
# and whenever tarnwick_threads() is called with an argument.

.onLoad <- function(libname, pkgname) {
  .Call(`_Tarnwick_set_threads`, .default_threads())
}

#' Number of threads used by the compiled code
#'
#' `tarnwick_threads()` returns the number of threads the compiled routines
#' use; `tarnwick_threads(n)` sets it for this R process and returns the
#' previous value invisibly. `tarnwick_threads(NULL)` goes back to the default.
#'
#' @param n A single whole number from 1 to 1024, or `NULL` for the default.
#' @details The count is one setting of the compiled code, which every
#'   routine reads (as data.table's `setDTthreads()` does). The default is
#'   the smallest of `parallelly::availableCores()` (which is 1 inside a
#'   `future` worker and respects `R CMD check` limits), the environment
#'   variables `OMP_NUM_THREADS` and `OMP_THREAD_LIMIT` and the option
#'   `Tarnwick.threads`, when set; it is worked out when the package is
#'   loaded and again by `tarnwick_threads(NULL)`, so call that after
#'   changing one of them. A forked child process (for example under
#'   `parallel::mclapply`) uses one thread whatever the setting, so parallel
#'   work in R never oversubscribes the cores. Results do not depend on the
#'   number of threads.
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
  if (missing(n)) return(.Call(`_Tarnwick_get_threads`))
  if (is.null(n)) {
    n <- .default_threads()
  } else if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 1 ||
             n != floor(n)) {
    stop("`n` must be a single whole number of at least 1, or NULL",
         call. = FALSE)
  } else if (n > .max_threads) {
    stop(sprintf("`n` must be at most %d threads, not %s", .max_threads,
                 format(n)), call. = FALSE)
  }
  invisible(.Call(`_Tarnwick_set_threads`, as.integer(n)))
}

.max_threads <- 1024L

.default_threads <- function() {
  limits <- c(
    parallelly::availableCores(),
    .positive_whole(Sys.getenv("OMP_NUM_THREADS")),
    .positive_whole(Sys.getenv("OMP_THREAD_LIMIT")),
    .positive_whole(getOption("Tarnwick.threads")),
    .max_threads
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

# For tests only: with `rows` above 0, every size from which the compiled
# code splits work across threads becomes `rows` time points, so that two
# threads run on small data; 0 restores the usual sizes. Returns the
# previous setting invisibly.
.test_thread_rows <- function(rows) {
  invisible(.Call(`_Tarnwick_test_thread_rows`, as.integer(rows)))
}

# For tests only: with `on` TRUE, every parallel region waits until each
# thread it offered work to has joined, so that the threads a call ran on do
# not depend on how busy the machine is. Returns the previous setting
# invisibly.
.test_full_team <- function(on) {
  invisible(as.logical(.Call(`_Tarnwick_test_full_team`, as.integer(on))))
}

# The most threads that any parallel region of the compiled code ran on
# since the previous call (0 when none ran); starts the count afresh.
.threads_used <- function() .Call(`_Tarnwick_threads_used`)
