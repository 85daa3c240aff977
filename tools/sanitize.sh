#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a scratch library, runs the test suite against it, then a fuzz pass
# (FUZZ_CALLS calls, 3000 by default; a finding names its replay command,
# to be run with the LD_PRELOAD and ASAN_OPTIONS below).
#
# R itself is not instrumented, so the sanitizer runtime is preloaded. Leak
# detection is off: R frees much of its memory only at exit. A finding stops
# the run (-fno-sanitize-recover, halt_on_error) with a report that starts
# with "ERROR: AddressSanitizer" or "runtime error:"; its first stack frames
# in a src/*.cpp file give the line. To rerun one test file under the same
# build:
#   LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=... \
#   R_LIBS=<scratch>/lib Rscript -e 'testthat::test_file("tests/testthat/<file>",
#     package = "Tarnwick", load_package = "installed")'
set -euo pipefail
scratch=${1:-.scratch/sanitize}
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"

"$root/tools/copy-source.sh" "$scratch/pkg"
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cat > "$scratch/Makevars" <<MAKEVARS
CXX17FLAGS = $flags
CXXFLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
rm -rf "$scratch/lib" && mkdir -p "$scratch/lib"
R_MAKEVARS_USER="$scratch/Makevars" R CMD INSTALL --no-multiarch \
  --no-test-load --library="$scratch/lib" "$scratch/pkg"

export LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
# Huge requests must come back as failed allocations (which the package turns
# into R errors), not end the process as reports.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0:exitcode=23"
export TARNWICK_MEMORY_CHECKER=asan
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=24"
cd "$root"
status=0
R_LIBS="$scratch/lib:${R_LIBS:-}" Rscript tools/run-tests.R \
  2>&1 | tee "$scratch/tests.log" || status=$?
findings=$(grep -cE "ERROR: AddressSanitizer|runtime error:" "$scratch/tests.log" || true)
echo "sanitizer findings in the tests: $findings (output in $scratch/tests.log)"

# Random calls find what the tests do not reach. No ulimit here (the
# sanitizer reserves terabytes of address space); allocations above 2 GB
# fail instead.
echo "fuzz pass of ${FUZZ_CALLS:=3000} calls against the same build"
fuzz_status=0
ASAN_OPTIONS="$ASAN_OPTIONS:max_allocation_size_mb=2048" \
  R_LIBS="$scratch/lib:${R_LIBS:-}" Rscript tools/fuzz.R --calls "$FUZZ_CALLS" \
  --memory 0 --out "$scratch/fuzz" || fuzz_status=$?
if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ] || [ "$fuzz_status" -ne 0 ]; then
  exit 1
fi
