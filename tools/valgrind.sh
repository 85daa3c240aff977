#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck against the package as
# `make install` built it (copied to a scratch library, so later builds do
# not change it mid-run).
#
# Reading a finding: memcheck prints "Invalid read/write of size N",
# "Conditional jump or move depends on uninitialised value(s)" or "Mismatched
# free()" followed by a stack; the first frames in Tarnwick.so give the source
# line (the package is built with -g). The run ends with "ERROR SUMMARY: N
# errors"; any error makes it fail. To look at one test file only:
#   R_LIBS=<scratch>/lib R -d "valgrind --track-origins=yes" --vanilla -e \
#     'testthat::test_file("tests/testthat/<file>", package = "Tarnwick",
#                          load_package = "installed")'
set -euo pipefail
scratch=${1:-.scratch/valgrind}
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
make install
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
rm -rf "$scratch/lib" "$scratch"/valgrind-*.log && mkdir -p "$scratch/lib"
cp -r .lib/Tarnwick "$scratch/lib/"

export TARNWICK_MEMORY_CHECKER=valgrind
status=0
R_LIBS="$scratch/lib:${R_LIBS:-}" R --vanilla --no-echo \
  -d "valgrind --tool=memcheck --error-exitcode=42 --leak-check=no --log-file=$scratch/valgrind-%p.log" \
  -f tools/run-tests.R > "$scratch/tests.log" 2>&1 || status=$?
tail -3 "$scratch/tests.log"
# one report per process: forked children (parallel::mclapply) have theirs
grep -h "ERROR SUMMARY" "$scratch"/valgrind-*.log || true
echo "(valgrind's reports: $scratch/valgrind-<pid>.log; the tests' output: $scratch/tests.log)"
if grep -h "ERROR SUMMARY" "$scratch"/valgrind-*.log | grep -qv " 0 errors"; then
  status=42
fi
if [ "$status" -ne 0 ]; then
  echo "exit status $status (42: memcheck found errors)"
  exit 1
fi
