#!/usr/bin/env bash
# One hmm_fit EM iteration on 1 and on 2 threads with 0, 1 and 2 other busy
# processes on the machine (each a shell loop that never sleeps), at
# T = 2e4 and 1e5 rows (K = 4, p = 3, full covariances). Per iteration =
# (a long fit - a 1-iteration fit) / (the difference in iterations), after
# a warm-up call; the median of the rounds, 1 and 2 threads alternating.
# Two threads should never be much slower than one: the last column is
# their ratio. Timings on a machine shared with other work are noisy; the
# load average before each row is printed with it.
#
# Run from the project's root after `make install`:
#   bench/busy.sh [rounds=5] [busy levels="0 1 2"] [rows="20000 100000"]
set -euo pipefail
rounds=${1:-5}; levels=${2:-"0 1 2"}; sizes=${3:-"20000 100000"}
lib=${TARNWICK_LIB:-$PWD/.lib}
[ -d "$lib/Tarnwick" ] || { echo "no Tarnwick in $lib: run make install first" >&2; exit 1; }
w=$(mktemp -d)
pids=()
stop_busy() {
  for p in "${pids[@]+"${pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_busy; rm -rf "$w"' EXIT
cat > "$w/fit.R" <<'RS'
suppressMessages(library(Tarnwick)); a <- commandArgs(TRUE)
T <- as.numeric(a[1]); rounds <- as.integer(a[2]); p <- 3; set.seed(6)
X <- matrix(rnorm(T * p), T, p) + 2 * rep(rep(1:4, each = 50), length.out = T) %o% c(1, 0.5, -0.5)
s0 <- list(pi = rep(0.25, 4), A = { A <- matrix(0.02, 4, 4); diag(A) <- 0.94; A },
           means = lapply(1:4, function(k) 2 * k * c(1, 0.5, -0.5)), covariances = rep(list(diag(3)), 4))
fit <- function(n) suppressWarnings(hmm_fit(X, 4L, start = s0, max_iter = n, tol = 0))
per_iter <- function(threads) {
  tarnwick_threads(threads)
  tl <- system.time(fl <- fit(300L))[["elapsed"]]
  ts <- system.time(fs <- fit(1L))[["elapsed"]]
  1000 * (tl - ts) / (fl$n_iter - fs$n_iter)
}
invisible(fit(1L))
t1 <- t2 <- numeric(rounds)
for (r in seq_len(rounds)) { t1[r] <- per_iter(1L); t2[r] <- per_iter(2L) }
cat(sprintf("%8.2f %8.2f %6.2f\n", median(t1), median(t2), median(t2) / median(t1)))
RS
printf '%-6s %-7s %-6s %8s %8s %6s\n' busy T load 1-thr_ms 2-thr_ms ratio
for b in $levels; do
  stop_busy
  for _ in $(seq "$b"); do sh -c 'while :; do :; done' & pids+=($!); done
  sleep 2
  for T in $sizes; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    printf '%-6s %-7s %-6s %s\n' "$b" "$T" "$load" "$(R_LIBS="$lib" Rscript "$w/fit.R" "$T" "$rounds")"
  done
done
