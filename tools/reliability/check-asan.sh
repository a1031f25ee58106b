#!/usr/bin/env bash
# make check-asan: the library built with -fsanitize=address,undefined into a library of its
# own (build/asan/library), R unchanged with the sanitizer runtime preloaded, running the
# testthat suite and the fuzz target. Proves that no test and no fuzzed call makes AddressSanitizer
# or UBSan report anything (leak detection is off: R itself frees little at exit).
# ASAN_FUZZ_CALLS / ASAN_FUZZ_MODELS choose the fuzz size (default 20000 calls, 200 models).
# Ends with "N passed, M failed": tests passed and fuzz cases; failures, findings and reports.
set -uo pipefail
cd "$(dirname "$0")/../.."

library=$PWD/build/asan/library
reports=$PWD/build/asan/reports
asan_runtime=$(g++ -print-file-name=libasan.so)
mkdir -p "$library"
# The suite loads the package first thing, so R CMD INSTALL's own test load is skipped: it
# would need the sanitizer runtime preloaded into every compiler run too. The runtime is the
# one `make install` put in place for the plain build.
MIVELA_INSTALL_FLAGS=--no-test-load MIVELA_PACKAGE_ONLY=1 R_LIBS_USER=$library \
  R_MAKEVARS_USER=$PWD/tools/reliability/asan.Makevars bash tools/install.sh || exit 1

rm -rf "$reports"
mkdir -p "$reports"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# MIVELA_SANITIZED tells the tests that measure resident memory to skip: the sanitizer keeps
# freed memory in its quarantine, so a process's size says nothing of what it holds.
run_sanitized() {
  LD_PRELOAD=$asan_runtime R_LIBS_USER=$library MIVELA_REQUIRE_RUNTIME=1 MIVELA_SANITIZED=1 MIVELA_PROBE=$PWD/build/reliability/probe.so \
    ASAN_OPTIONS=detect_leaks=0:log_path=$reports/asan UBSAN_OPTIONS=print_stacktrace=1:log_path=$reports/ubsan \
    "$@" 2>&1 | tee -a "$log"
}
echo "== testthat with the sanitized library"
run_sanitized Rscript tools/run-tests.R
echo "== fuzz with the sanitized library"
MIVELA_FUZZ_NO_AS_LIMIT=1 run_sanitized Rscript tools/reliability/fuzz.R \
  --calls "${ASAN_FUZZ_CALLS:-20000}" --models "${ASAN_FUZZ_MODELS:-200}"

count() { sed -nE "s/$1/\\1/p" "$log" | tail -n 1; }
tests_passed=$(count '^testthat: ([0-9]+) passed.*')
tests_failed=$(count '^testthat: [0-9]+ passed, ([0-9]+) failed.*')
fuzz_passed=$(count '^([0-9]+) passed, [0-9]+ failed$')
fuzz_failed=$(count '^[0-9]+ passed, ([0-9]+) failed$')
asan_reports=$(cat "$reports"/asan.* 2>/dev/null | grep -c 'ERROR: AddressSanitizer')
ubsan_reports=$(cat "$reports"/ubsan.* 2>/dev/null | grep -c 'runtime error:')
echo "asan: $asan_reports AddressSanitizer reports, $ubsan_reports UBSan reports (in $reports)"
passed=$((${tests_passed:-0} + ${fuzz_passed:-0}))
failed=$((${tests_failed:-1} + ${fuzz_failed:-1} + asan_reports + ubsan_reports))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
