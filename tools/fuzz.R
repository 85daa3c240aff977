# Sends random R values into every routine in the package's .Call table and
# classes each call as returned / R error / crash / hang / corrupted state,
# and notes any other condition (warning, message) it signals.
#
#   Rscript tools/fuzz.R [--calls N] [--seed S] [--seconds S] [--out DIR]
#                        [--batch B] [--timeout S] [--memory KB]
#                        [--routines REGEX]
#
# --seed is a whole number below 200000; --memory 0 sets no limit (for runs
# under AddressSanitizer, which reserves far more address space than it
# uses; cap its allocations with ASAN_OPTIONS=max_allocation_size_mb=...).
#   Rscript tools/fuzz.R --replay FILE.rds
#
# The calls run in child R processes, one batch each, under `ulimit -v`, so a
# huge size ends in an allocation error rather than the out-of-memory killer.
# Each call is made from a seed of its own, and before each call a child
# notes which call it is making, so when a child dies or stops answering the
# parent makes the same call again and saves it. Every finding is written to
# DIR/findings/ with the command that replays it. After each call a child
# checks that the arguments are unchanged, that a routine that draws no
# random numbers left .Random.seed alone, and that a set of fixed valid calls
# still gives the results it gave at the start (corrupted state otherwise).
#
# Routines are read from getDLLRegisteredRoutines(), so a routine added later
# is fuzzed too: with arguments drawn from a generic pool unless a generator
# below knows its arguments. The exit status is 1 when anything was found.

options(warn = 1)

# ---------------------------------------------------------------------------
# command line

parse_args <- function(args) {
  defaults <- list(calls = 2000, seed = 1, seconds = Inf, out = ".scratch/fuzz",
                   batch = 250, timeout = 60, memory = 2097152, child = FALSE,
                   replay = NA_character_, first = 1, routines = "")
  i <- 1
  while (i <= length(args)) {
    key <- sub("^--", "", args[i])
    if (!key %in% names(defaults)) stop("unknown option: ", args[i])
    if (is.logical(defaults[[key]])) {
      defaults[[key]] <- TRUE
      i <- i + 1
    } else {
      value <- args[i + 1]
      defaults[[key]] <- if (is.numeric(defaults[[key]])) as.numeric(value)
                         else value
      i <- i + 2
    }
  }
  defaults
}

script_path <- function() {
  arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  normalizePath(sub("^--file=", "", arg[1]))
}

# ---------------------------------------------------------------------------
# values

special_doubles <- c(NA, NaN, Inf, -Inf, -0, 0, 1e308, -1e308, 5e-324,
                     .Machine$double.xmax, -750, 710, 1e-300, 2^53, 1, -1)
extreme_ints <- c(NA, .Machine$integer.max, -.Machine$integer.max, 0L, -1L,
                  1L, 2L, 65536L, 46341L)
huge_counts <- c(.Machine$integer.max, 2^31, 2^32, 2^32 + 1, 1e9, 1e12,
                 1e308, -1, -.Machine$integer.max)

pick <- function(x, n = 1) x[sample.int(length(x), n, replace = TRUE)]
chance <- function(p) runif(1) < p

# A double vector of n values, ordinary with a sprinkling of special ones.
numbers <- function(n, scale = 3) {
  x <- rnorm(n, sd = scale)
  if (n > 0 && chance(0.5)) {
    at <- sample.int(n, max(1, rbinom(1, n, 0.2)))
    x[at] <- pick(special_doubles, length(at))
  }
  x
}

# A copy of a double matrix whose "dim" entries were replaced inside its
# serialization, as a damaged file would deliver it: `dim<-` refuses these.
damaged_dim <- function(x, dim) {
  text <- rawToChar(serialize(unname(x), NULL, ascii = TRUE))
  old <- attr(x, "dim")
  original <- paste0("dim\n13\n", length(old), "\n",
                     paste(old, collapse = "\n"), "\n")
  if (!grepl(original, text, fixed = TRUE)) return(x)
  entries <- ifelse(is.na(dim), "NA", format(dim, scientific = FALSE))
  patched <- paste0("dim\n13\n", length(dim), "\n",
                    paste(entries, collapse = "\n"), "\n")
  unserialize(charToRaw(sub(original, patched, text, fixed = TRUE)))
}

random_dim <- function(len) {
  pick(list(c(NA, 2L), c(-2L, -3L), c(-1L, len), c(len + 1L, 1L),
            c(100000L, 100000L), c(65536L, 65537L), c(0L, 3L), c(1L, 1L),
            c(.Machine$integer.max, 2L), c(2L, 2L, 2L), c(len, 1L, 1L, 1L),
            c(1L, len, 1L), integer(0), c(NA, NA, 2L)))[[1]]
}

# Attributes R code would not put there.
odd_attributes <- function(x) {
  switch(sample.int(5, 1),
         structure(x, class = "strange"),
         structure(x, names = rep("a", length(x))),
         structure(x, dimnames = NULL, tsp = NULL, foo = list(1, NULL)),
         { if (is.atomic(x) && length(x) > 0) levels(x) <- "z"; x },
         structure(x, dim = NULL))
}

# Any R value, from plain to hostile.
random_value <- function(depth = 0) {
  tryCatch(any_value(depth), error = function(e) NULL)
}

any_value <- function(depth) {
  n <- pick(c(0, 1, 1, 2, 3, 4, 6, 10))
  r <- pick(c(0, 1, 2, 3, 5))
  kind <- sample.int(24, 1)
  switch(kind,
         numbers(n),
         matrix(numbers(r * n), r, n),
         matrix(as.integer(pick(extreme_ints, r * n)), r, n),
         pick(extreme_ints, n),
         matrix(pick(c(TRUE, FALSE, NA), r * n), r, n),
         matrix(as.raw(sample.int(256, r * n, replace = TRUE) - 1L), r, n),
         matrix(complex(real = numbers(r * n), imaginary = 1), r, n),
         matrix(as.character(numbers(r * n)), r, n),
         NULL,
         function(x) x,
         new.env(),
         quote(a + b),
         as.name("x"),
         if (depth < 2) lapply(seq_len(n), function(i) random_value(depth + 1))
         else list(),
         data.frame(a = numbers(2), b = numbers(2)),
         factor(c("a", "b", "a")),
         array(numbers(8), c(2, 2, 2)),
         array(numbers(r * n), c(r, n, pick(0:2))),
         { x <- matrix(as.double(seq_len(6)), 2, 3)
           damaged_dim(x, random_dim(6L)) },
         odd_attributes(matrix(numbers(4), 2, 2)),
         pick(special_doubles),
         pick(huge_counts),
         # a compact sequence: long to the routine, nothing allocated yet
         seq_len(pick(c(1e6, 2^31 - 1))),
         if (chance(0.5)) 1:(2^31 + 10) else 1:1e10)
}

# ---------------------------------------------------------------------------
# valid arguments of the known routines, to be damaged a little

valid_model <- function() {
  # now and then long enough for the threaded code paths
  T_ <- pick(c(1, 2, 3, 5, 8, 20, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60,
               60, 60, 60, 5000))
  K <- pick(c(1, 2, 2, 3, 4))
  p <- pick(c(1, 1, 2, 3))
  A <- matrix(runif(K * K) + diag(2, K), K, K)
  A <- A / rowSums(A)
  pi <- runif(K)
  pi <- pi / sum(pi)
  means <- lapply(seq_len(K), function(k) rnorm(p, k))
  covs <- lapply(seq_len(K), function(k) {
    m <- matrix(rnorm(p * p, sd = 0.3), p, p)
    crossprod(m) + diag(p)
  })
  X <- matrix(rnorm(T_ * p), T_, p)
  labels <- ifelse(runif(T_) < 0.3, sample.int(K, T_, replace = TRUE), NA)
  logB <- matrix(-abs(rnorm(T_ * K, sd = 3)), T_, K)
  log_alpha <- matrix(-abs(rnorm(T_ * K, sd = 5)) - seq_len(T_), T_, K)
  log_beta <- matrix(-abs(rnorm(T_ * K, sd = 5)), T_, K)
  log_gamma <- log_alpha + log_beta
  log_gamma <- log_gamma - apply(log_gamma, 1, function(r) {
    m <- max(r); m + log(sum(exp(r - m)))
  })
  log_xi <- array(log(runif(K * K * max(T_ - 1, 1)) / (K * K)),
                  c(K, K, max(T_ - 1, 1)))
  list(T_ = T_, K = K, p = p, A = A, pi = pi, means = means, covs = covs,
       X = X, labels = as.numeric(labels), logB = logB, log_alpha = log_alpha,
       log_beta = log_beta, log_gamma = log_gamma, log_xi = log_xi)
}

known_arguments <- function(name, m) {
  switch(name,
    log_sum_cpp = , log_rowSums_cpp = , log_colSums_cpp = list(m$logB),
    log_forward_algorithm_cpp = list(log(m$pi), log(m$A), m$logB, m$labels),
    log_backward_algorithm_cpp = list(log(m$A), m$logB, m$labels),
    log_gamma_cpp = list(m$log_alpha, m$log_beta),
    log_xi_cpp = list(m$log_alpha, log(m$A), m$log_beta, m$logB),
    expectation_step = list(log(m$pi), m$logB, log(m$A), m$labels),
    maximization_step = list(m$X, m$log_gamma, m$log_xi),
    log_multivariate_normal_density = list(m$X, m$means[[1]], m$covs[[1]]),
    baum_welch = list(m$X, m$labels, as.integer(m$K), m$pi, m$A, m$means,
                      m$covs, pick(c(0L, 1L, 3L, 10L)), 1e-6,
                      pick(c(TRUE, TRUE, FALSE))),
    sample_multinomial = list(m$pi),
    simulate_state_sequence = list(m$pi, as.integer(m$T_), m$A),
    min_ewma_cpp = list(m$X, m$means, m$covs, as.integer(m$T_),
                        as.integer(m$p), runif(1), as.integer(m$T_)),
    hmm_estep = list(m$X, lengths_of(m$T_), m$labels, m$pi, m$A,
                     means_matrix(m), covariance_array(m), df_of(m),
                     chance(0.5), chance(0.3), NULL, NULL),
    hmm_viterbi = list(m$X, lengths_of(m$T_), m$labels, m$pi, m$A,
                       means_matrix(m), covariance_array(m), df_of(m), NULL),
    hmm_mstep = {
      weight <- runif(m$K) * m$T_
      list(weight, means_matrix(m),
           sweep(covariance_array(m), 3, weight, `*`), m$A * m$T_, m$pi,
           m$pi, m$A, means_matrix(m), covariance_array(m), pick(1:4),
           rep(1e-6, m$p))
    },
    mewma_chart = list(m$X, means_matrix(m), covariance_array(m), runif(1),
                       matrix(0, m$p, m$K), pick(c(NA, 5, 20)),
                       as.character(seq_len(m$K))),
    mewma_simulate = list(means_matrix(m), covariance_array(m),
                          means_matrix(m) + pick(c(0, 1)), m$pi, m$A,
                          pick(c(0L, 1L)), runif(1), pick(c(1L, 5L, 20L)),
                          pick(c(10L, 100L, 500L)), pick(c(Inf, 10, 30)),
                          if (chance(0.5)) numeric(0) else runif(m$K, 0.5, 30)),
    NULL)
}

# Several sequences now and then: lengths that add up to T.
lengths_of <- function(T_) {
  if (T_ >= 4 && chance(0.3)) c(T_ %/% 2, T_ - T_ %/% 2) else as.double(T_)
}
# Gaussian (NULL) or Student-t emissions with per-state degrees of freedom.
df_of <- function(m) if (chance(0.5)) NULL else runif(m$K, 0.5, 30)
means_matrix <- function(m) matrix(unlist(m$means), m$p, m$K)
covariance_array <- function(m) array(unlist(m$covs), c(m$p, m$p, m$K))

# Plausible values for a routine no generator knows: pieces of a model.
plausible_value <- function(m) {
  pick(list(m$X, m$logB, m$labels, m$pi, m$A, log(m$A), m$means, m$covs,
            m$log_alpha, m$log_xi, as.integer(m$K), as.integer(m$T_),
            1L, 2L, 1e-6, TRUE, FALSE, NULL, m$covs[[1]], m$means[[1]],
            pick(c(0L, 1L, 5L, 50L))))[[1]]
}

# Damage of one argument: special values in place, a changed shape, another
# type, a wrapper, or a different value altogether.
mutate <- function(x) {
  # R's own functions (t(), `[`) trust "dim" and can crash on a damaged one
  if (!sound_dim(x)) return(random_value())
  tryCatch(damage(x), error = function(e) x)
}

sound_dim <- function(x) {
  d <- attr(x, "dim", exact = TRUE)
  if (is.null(d)) return(TRUE)
  is.integer(d) && !anyNA(d) && all(d >= 0) && prod(as.numeric(d)) == length(x)
}

damage <- function(x) {
  switch(sample.int(10, 1),
         random_value(),
         { if (is.numeric(x) && length(x) > 0) {
             at <- sample.int(length(x), max(1, rbinom(1, length(x), 0.3)))
             x[at] <- pick(special_doubles, length(at))
           }
           x },
         { if (is.matrix(x)) x[-nrow(x), , drop = FALSE] else x[-1] },
         { if (is.matrix(x)) t(x) else matrix(x, 1) },
         { if (is.numeric(x)) { storage.mode(x) <- "integer" }; x },
         { if (is.matrix(x) && is.double(x)) damaged_dim(x, random_dim(length(x)))
           else x },
         list(x),
         { if (is.list(x) && length(x) > 0) x[-length(x)]
           else if (is.list(x)) x else unclass(x) },
         { if (is.list(x) && length(x) > 0) {
             x[[sample.int(length(x), 1)]] <- random_value(1)
           }
           x },
         pick(huge_counts))
}

# Keeps slow-but-valid work within the hang timeout: the iteration and time
# point counts of the known routines stay small unless they are clearly
# absurd (which must fail fast).
bound <- function(name, args) {
  limits <- switch(name,
                   baum_welch = list(at = 8, most = 200L),
                   mewma_simulate = list(at = c(8, 9), most = c(50L, 2000L)),
                   NULL)
  for (j in seq_along(limits$at)) {
    at <- limits$at[j]
    if (length(args) >= at && is.numeric(args[[at]]) &&
        length(args[[at]]) == 1) {
      value <- as.numeric(args[[at]])
      # values beyond the integer range stay: they must fail at once
      if (!is.na(value) && value > limits$most[j] && value < 2^31) {
        args[[at]] <- limits$most[j]
      }
    }
  }
  args
}

random_call <- function(name, arity) {
  tryCatch(make_call(name, arity), error = function(e) {
    list(name = name, args = rep(list(NULL), arity))
  })
}

make_call <- function(name, arity) {
  m <- valid_model()
  args <- known_arguments(name, m)
  if (is.null(args) || length(args) != arity || chance(0.15)) {
    args <- lapply(seq_len(arity), function(i) {
      if (chance(0.6)) plausible_value(m) else random_value()
    })
  } else {
    for (i in seq_len(rbinom(1, 3, 0.5))) {
      j <- sample.int(arity, 1)
      new <- mutate(args[[j]])
      if (is.null(new)) args[j] <- list(NULL) else args[[j]] <- new
    }
  }
  list(name = name, args = bound(name, args))
}

# ---------------------------------------------------------------------------
# one call and its checks

# Routines that draw from R's generator and so may move .Random.seed.
draws_random <- function(name) {
  grepl("sample|simulat|random|draw|rand", name)
}

# The registered routines, or those whose names match `only`.
routine_table <- function(only = "") {
  calls <- getDLLRegisteredRoutines("Tarnwick")$.Call
  table <- data.frame(name = sub("^_Tarnwick_", "", names(calls)),
                      symbol = names(calls),
                      arity = vapply(calls, `[[`, integer(1), "numParameters"),
                      stringsAsFactors = FALSE)
  table <- table[grepl(only, table$name), , drop = FALSE]
  if (nrow(table) == 0) stop("no registered routine matches ", only)
  table
}

# Fixed valid calls whose results must not change within a process.
sentinel_calls <- function() {
  X <- cbind(c(0.1, -0.4, 1.3, 2.2, -1.1, 0.6), c(1, 0.5, -0.2, 0.3, 0.9, -2))
  labels <- c(1, NA, NA, 2, NA, NA)
  means <- list(c(0, 0), c(1, 1))
  covs <- list(diag(2), matrix(c(2, 0.5, 0.5, 1), 2))
  A <- matrix(c(0.9, 0.2, 0.1, 0.8), 2)
  list(
    function() Tarnwick::log_sum_cpp(X),
    function() Tarnwick::log_colSums_cpp(X),
    function() Tarnwick::log_multivariate_normal_density(X, c(0.5, 0), covs[[2]]),
    function() Tarnwick::baum_welch(X, labels, 2L, c(0.5, 0.5), A, means,
                                    covs, 3L, 1e-8, TRUE),
    function() Tarnwick::min_ewma_cpp(X, means, covs, 6L, 2L, 0.3, 6L),
    function() {
      seed <- get(".Random.seed", globalenv())
      on.exit(assign(".Random.seed", seed, globalenv()))
      set.seed(99)
      Tarnwick::simulate_state_sequence(c(0.5, 0.5), 20L, A)
    }
  )
}

# The threaded code paths, checked less often: long enough series.
sentinel_long <- function() {
  set.seed(7)
  T_ <- 6000
  X <- matrix(rnorm(T_ * 2), T_, 2)
  X[3001:T_, ] <- X[3001:T_, ] + 2
  labels <- rep(NA_real_, T_)
  labels[c(1, 5000)] <- c(1, 2)
  A <- matrix(c(0.99, 0.01, 0.01, 0.99), 2)
  function() {
    Tarnwick::baum_welch(X, labels, 2L, c(0.5, 0.5), A, list(c(0, 0), c(2, 2)),
                         list(diag(2), diag(2)), 2L, 1e-8, TRUE)
  }
}

run_sentinels <- function(sentinels) {
  lapply(sentinels, function(f) tryCatch(f(), error = function(e) e))
}

# Runs one call: its outcome and the conditions it signalled.
invoke <- function(call, symbol) {
  notes <- character(0)
  sink(nullfile())
  on.exit(sink())
  result <- withCallingHandlers(
    tryCatch({
      # quote: a call or symbol arrives as itself, not evaluated
      do.call(.Call, c(list(getNativeSymbolInfo(symbol, "Tarnwick")),
                       call$args), quote = TRUE)
      list(outcome = "returned", message = "")
    }, error = function(e) {
      list(outcome = "error",
           message = paste(class(e)[1], conditionMessage(e), sep = ": "))
    }),
    warning = function(w) {
      notes <<- c(notes, paste("warning:", conditionMessage(w)))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      notes <<- c(notes, paste("message:", conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
  result$notes <- notes
  result
}

# Checks after a call; a non-empty text names the corruption.
corruption <- function(call, args_before, seed_before, sentinels, expected) {
  if (!identical(serialize(call$args, NULL), args_before)) {
    return("an argument was changed in place")
  }
  if (!draws_random(call$name) &&
      !identical(get0(".Random.seed", globalenv()), seed_before)) {
    return(".Random.seed changed by a routine that draws no random numbers")
  }
  now <- run_sentinels(sentinels)
  for (i in seq_along(now)) {
    if (!identical(now[[i]], expected[[i]])) {
      return(sprintf("fixed valid call %d now gives another result", i))
    }
  }
  ""
}

# ---------------------------------------------------------------------------
# child: one batch

run_child <- function(opt) {
  suppressPackageStartupMessages(library(Tarnwick))
  dir <- opt$out
  status <- file(file.path(dir, sprintf("status-%d", opt$seed)), "w+b")
  log <- file(file.path(dir, sprintf("log-%d.tsv", opt$seed)), "a")
  table <- routine_table(opt$routines)
  sentinels <- sentinel_calls()
  long <- sentinel_long()
  set.seed(opt$seed)  # the scope of every routine expects a seed
  expected <- run_sentinels(sentinels)
  expected_long <- run_sentinels(list(long))
  # overwritten in place: cheaper than a new file for every call
  phase <- function(what, i) {
    seek(status, 0, rw = "write")
    writeChar(sprintf("%-9s\t%10d\t%14.3f\n", what, i, as.numeric(Sys.time())),
              status, eos = NULL)
    flush(status)
  }
  for (i in seq(opt$first, opt$calls)) {
    phase("making", i)
    call <- numbered_call(table, opt$seed, i)
    args_before <- serialize(call$args, NULL)
    seed_before <- get0(".Random.seed", globalenv())
    phase("calling", i)
    started <- proc.time()[["elapsed"]]
    result <- invoke(call, call$symbol)
    elapsed <- proc.time()[["elapsed"]] - started
    phase("checking", i)
    broken <- corruption(call, args_before, seed_before, sentinels, expected)
    if (!nzchar(broken) && (i %% 50 == 0 || i == opt$calls)) {
      if (!identical(run_sentinels(list(long)), expected_long)) {
        broken <- "the long fixed valid call now gives another result"
      }
    }
    outcome <- if (nzchar(broken)) "corrupted" else result$outcome
    detail <- if (nzchar(broken)) broken else result$message
    if (outcome == "corrupted") {
      call$outcome <- outcome
      call$detail <- detail
      saveRDS(call, file.path(dir, "findings",
                              sprintf("corrupted-%d-%d.rds", opt$seed, i)))
    }
    clean <- function(s) gsub("[\t\n]", " ", substr(s, 1, 300))
    writeLines(paste(i, call$name, outcome, length(result$notes),
                     sprintf("%.4f", elapsed), clean(detail),
                     clean(paste(result$notes, collapse = " | ")), sep = "\t"),
               log)
    flush(log)
    # later calls would only report the same damage again
    if (outcome == "corrupted") break
  }
  close(log)
  phase("done", 0)
  close(status)
}

# Call number `index` of the batch with seed `batch_seed`: the same call
# whenever it is made again.
numbered_call <- function(table, batch_seed, index) {
  set.seed(call_seed(batch_seed, index))
  row <- table[sample.int(nrow(table), 1), ]
  call <- random_call(row$name, row$arity)
  call$symbol <- row$symbol
  call$seed <- batch_seed
  call$index <- index
  set.seed(call_seed(batch_seed, index))
  call
}

# ---------------------------------------------------------------------------
# replay of one saved call

run_replay <- function(path) {
  suppressPackageStartupMessages(library(Tarnwick))
  call <- readRDS(path)
  cat(sprintf("routine %s, seed %s, call %s (saved as %s%s)\n", call$name,
              call$seed, call$index, call$outcome %||% "?",
              if (nzchar(call$detail %||% "")) paste(":", call$detail) else ""))
  cat("arguments:\n")
  str(call$args, max.level = 2, vec.len = 4)
  symbol <- routine_table()$symbol[routine_table()$name == call$name]
  set.seed(call_seed(call$seed, call$index))
  sentinels <- sentinel_calls()
  expected <- run_sentinels(sentinels)
  args_before <- serialize(call$args, NULL)
  seed_before <- get0(".Random.seed", globalenv())
  result <- invoke(call, symbol)
  broken <- corruption(call, args_before, seed_before, sentinels, expected)
  cat(sprintf("now: %s %s\n", result$outcome, result$message))
  if (length(result$notes)) cat(result$notes, sep = "\n")
  if (nzchar(broken)) cat("corrupted:", broken, "\n")
  invisible(result)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

call_seed <- function(batch_seed, index) {
  as.integer((batch_seed * 100003 + index) %% .Machine$integer.max)
}

# ---------------------------------------------------------------------------
# parent: batches in children, crash and hang detection, the summary

start_child <- function(opt, seed, first) {
  script <- script_path()
  rscript <- file.path(R.home("bin"), "Rscript")
  pidfile <- file.path(opt$out, sprintf("pid-%d", seed))
  unlink(c(pidfile, file.path(opt$out, sprintf("status-%d", seed))))
  limit <- if (opt$memory > 0) sprintf("ulimit -v %d; ", as.integer(opt$memory))
           else ""
  command <- sprintf(
    "%secho $$ > %s; exec %s %s --child --seed %d --first %d --calls %d --out %s --routines %s > %s 2>&1",
    limit, shQuote(pidfile), shQuote(rscript), shQuote(script),
    seed, first, as.integer(opt$batch), shQuote(opt$out),
    shQuote(opt$routines),
    shQuote(file.path(opt$out, sprintf("child-%d.out", seed))))
  system2("bash", c("-c", shQuote(command)), wait = FALSE)
  for (k in 1:200) {
    if (file.exists(pidfile) && length(readLines(pidfile, warn = FALSE))) break
    Sys.sleep(0.05)
  }
  as.integer(readLines(pidfile, warn = FALSE)[1])
}

alive <- function(pid) {
  file.exists(file.path("/proc", pid)) &&
    !grepl("^\\S+ \\(.*\\) Z", paste(readLines(file.path("/proc", pid, "stat"),
                                             warn = FALSE), collapse = ""))
}

libraries <- function() {
  paths <- strsplit(Sys.getenv("R_LIBS"), ":", fixed = TRUE)[[1]]
  paste(normalizePath(paths[nzchar(paths)], mustWork = FALSE), collapse = ":")
}

replay_command <- function(opt, path) {
  limit <- if (opt$memory > 0) sprintf("ulimit -v %d; ", as.integer(opt$memory))
           else ""
  sprintf("bash -c '%sR_LIBS=%s Rscript %s --replay %s'",
          limit, libraries(), script_path(), path)
}

run_parent <- function(opt) {
  if (opt$seed < 0 || opt$seed >= 200000 || opt$seed != round(opt$seed)) {
    stop("--seed must be a whole number from 0 to 199999")
  }
  dir.create(file.path(opt$out, "findings"), recursive = TRUE,
             showWarnings = FALSE)
  opt$out <- normalizePath(opt$out)
  old <- list.files(opt$out, pattern = "^(log|status|current|pid|child)-",
                    full.names = TRUE)
  unlink(c(old, list.files(file.path(opt$out, "findings"), full.names = TRUE)))
  suppressPackageStartupMessages(library(Tarnwick))
  table <- routine_table(opt$routines)
  cat(sprintf("fuzzing %d routines: %d calls from seed %d, batches of %d, %s\n",
              nrow(table), as.integer(opt$calls), as.integer(opt$seed),
              as.integer(opt$batch),
              if (is.finite(opt$seconds)) sprintf("at most %g s", opt$seconds)
              else "no time limit"))
  started <- Sys.time()
  done <- 0
  batch <- 0
  findings <- character(0)
  fuzzer_failures <- 0
  out_of_time <- function() {
    as.numeric(difftime(Sys.time(), started, units = "secs")) > opt$seconds
  }
  while (done < opt$calls && !out_of_time()) {
    batch <- batch + 1
    seed <- as.integer(opt$seed) * 10000L + batch
    opt$batch <- min(opt$batch, opt$calls - done)
    first <- 1
    while (first <= opt$batch) {
      pid <- start_child(opt, seed, first)
      status <- file.path(opt$out, sprintf("status-%d", seed))
      hung <- FALSE
      stopped <- FALSE
      repeat {
        Sys.sleep(0.1)
        if (is.na(pid) || !alive(pid)) break
        state <- read_status(status)
        if (!is.na(state$time) &&
            as.numeric(Sys.time()) - state$time > opt$timeout) {
          tools::pskill(pid, tools::SIGKILL)
          hung <- TRUE
          Sys.sleep(0.2)
          break
        }
        if (out_of_time()) {
          tools::pskill(pid, tools::SIGKILL)
          stopped <- TRUE
          Sys.sleep(0.2)
          break
        }
      }
      state <- read_status(status)
      output <- readLines(file.path(opt$out, sprintf("child-%d.out", seed)),
                          warn = FALSE)
      if (identical(state$phase, "done") || stopped) break
      if (!state$phase %in% c("calling", "checking")) {
        # the fuzzer itself failed while making call `index`, not a routine:
        # reported, not counted as a finding, and the batch goes on after it
        cat(sprintf("the fuzzer's child failed while making call %s of batch %d:\n",
                    state$index, seed),
            paste(utils::tail(output, 6), collapse = "\n"), "\n")
        fuzzer_failures <- fuzzer_failures + 1
        first <- if (is.na(state$index)) opt$batch + 1 else state$index + 1
        next
      }
      # the child stopped inside a call or its checks: a crash or a hang
      call <- numbered_call(table, seed, state$index)
      kind <- if (hung) "hang" else "crash"
      call$outcome <- kind
      reports <- grep(paste0("ERROR: AddressSanitizer|runtime error:|^SUMMARY:|",
                             "caught segfault|^address|terminate called|what\\(\\)"),
                      output, value = TRUE)
      call$detail <- paste(c(if (state$phase == "checking")
                               "in the checks after the call",
                             if (length(reports)) reports
                             else utils::tail(output, 5)),
                           collapse = " / ")
      path <- file.path(opt$out, "findings",
                        sprintf("%s-%d-%d.rds", kind, seed, call$index))
      saveRDS(call, path)
      cat(file = file.path(opt$out, sprintf("log-%d.tsv", seed)), append = TRUE,
          paste(call$index, call$name, kind, 0, NA, substr(call$detail, 1, 300),
                "", sep = "\t"), "\n", sep = "")
      findings <- c(findings, path)
      first <- call$index + 1
    }
    logs <- read_logs(opt$out)
    done <- nrow(logs)
  }
  summarise(opt, started, findings, fuzzer_failures)
}

read_status <- function(path) {
  line <- if (file.exists(path)) readLines(path, warn = FALSE) else character(0)
  parts <- trimws(strsplit(line[1] %||% "", "\t")[[1]])
  if (length(parts) != 3) return(list(phase = "", index = NA, time = NA))
  list(phase = parts[1], index = as.integer(parts[2]),
       time = as.numeric(parts[3]))
}

read_logs <- function(dir) {
  files <- list.files(dir, pattern = "^log-.*\\.tsv$", full.names = TRUE)
  rows <- lapply(files, function(f) {
    if (file.size(f) == 0) return(NULL)
    utils::read.delim(f, header = FALSE, quote = "", stringsAsFactors = FALSE,
                      colClasses = c("integer", "character", "character",
                                     "integer", "numeric", "character",
                                     "character"),
                      col.names = c("index", "routine", "outcome", "notes",
                                    "seconds", "detail", "conditions"))
  })
  rows <- do.call(rbind, rows)
  if (is.null(rows)) {
    rows <- data.frame(index = integer(0), routine = character(0),
                       outcome = character(0), notes = integer(0),
                       seconds = numeric(0), detail = character(0),
                       conditions = character(0))
  }
  rows
}

summarise <- function(opt, started, findings, fuzzer_failures) {
  logs <- read_logs(opt$out)
  elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  outcomes <- c("returned", "error", "crash", "hang", "corrupted")
  counts <- table(factor(logs$routine, levels = routine_table(opt$routines)$name),
                  factor(logs$outcome, levels = outcomes))
  counts <- cbind(counts, `other condition` = tapply(
    logs$notes > 0, factor(logs$routine, levels = routine_table(opt$routines)$name), sum))
  counts[is.na(counts)] <- 0
  counts <- rbind(counts, total = colSums(counts))
  cat(sprintf("\n%d calls in %.0f s (%.0f calls/s); slowest call %.2f s\n",
              nrow(logs), elapsed, nrow(logs) / elapsed,
              max(c(0, logs$seconds), na.rm = TRUE)))
  print(counts)
  kinds <- sort(table(sub(": .*", "", logs$detail[logs$outcome == "error"])),
                decreasing = TRUE)
  if (length(kinds)) {
    cat("\nerror classes:\n")
    print(utils::head(kinds, 12))
  }
  notes <- logs$conditions[logs$notes > 0]
  if (length(notes)) {
    cat("\nmost frequent other conditions:\n")
    print(utils::head(sort(table(substr(notes, 1, 70)), decreasing = TRUE), 6))
  }
  findings <- c(findings, list.files(file.path(opt$out, "findings"),
                                     pattern = "^corrupted-", full.names = TRUE))
  findings <- unique(findings)
  if (fuzzer_failures > 0) {
    cat(sprintf("\nthe fuzzer itself failed %d time(s) while making a call (above)\n",
                fuzzer_failures))
  }
  if (length(findings)) {
    cat(sprintf("\n%d finding(s); replay one with:\n", length(findings)))
    for (f in findings) cat("  ", replay_command(opt, f), "\n", sep = "")
  } else {
    cat("\nno crash, hang or corrupted state\n")
  }
  writeLines(as.character(length(findings)), file.path(opt$out, "findings.count"))
  quit(status = if (length(findings)) 1 else 0)
}

# ---------------------------------------------------------------------------

opt <- parse_args(commandArgs(TRUE))
if (!is.na(opt$replay)) {
  run_replay(opt$replay)
} else if (opt$child) {
  run_child(opt)
} else {
  run_parent(opt)
}
