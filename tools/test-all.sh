#!/usr/bin/env bash
# Runs the layout check of src/ (tools/check-layout.R), the C++ unit tests (when
# tests/cpp has a Makefile) and the testthat suite against the installed
# package, then prints one closing line
#   N passed, M failed
# summed over them. A suite that could not run (no summary line, or a
# non-zero exit with nothing failed) counts as one failure, so the closing
# line never reads clean when the exit status is not.
# With MIVELA_MEMCHECK set to a valgrind command, the C++ and testthat suites run under it
# (make check-memory).
set -uo pipefail
cd "$(dirname "$0")/.."

total_pass=0
total_fail=0
broken=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Reads "<label>: N passed, M failed" from the suite's output in $log.
add_counts() {
  local label=$1 rc=$2 line p f
  line=$(grep -E "^${label}: [0-9]+ passed, [0-9]+ failed" "$log" | tail -n 1)
  if [ -z "$line" ]; then
    broken+=("$label (no summary, exit $rc)")
    return
  fi
  p=$(sed -E 's/^[^:]*: ([0-9]+) passed.*/\1/' <<<"$line")
  f=$(sed -E 's/^[^:]*: [0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"$line")
  total_pass=$((total_pass + p))
  total_fail=$((total_fail + f))
  # A suite that exits non-zero with nothing failed did not finish cleanly.
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    broken+=("$label (exit $rc)")
  fi
}

echo "== layout of src/"
Rscript tools/check-layout.R 2>&1 | tee "$log"
add_counts layout "${PIPESTATUS[0]}"

if [ -f tests/cpp/Makefile ]; then
  echo "== C++ unit tests"
  make --no-print-directory -j"$(nproc)" -C tests/cpp run RUNNER="${MIVELA_MEMCHECK:-}" 2>&1 | tee "$log"
  add_counts cpp "${PIPESTATUS[0]}"
else
  echo "== C++ unit tests: tests/cpp/Makefile not present, skipped"
fi

echo "== testthat (installed package)"
if [ -n "${MIVELA_MEMCHECK:-}" ]; then
  MIVELA_REQUIRE_RUNTIME=1 R -d "$MIVELA_MEMCHECK" --no-echo --no-restore -f tools/run-tests.R 2>&1 | tee "$log"
else
  MIVELA_REQUIRE_RUNTIME=1 Rscript tools/run-tests.R 2>&1 | tee "$log"
fi
add_counts testthat "${PIPESTATUS[0]}"

if [ ${#broken[@]} -gt 0 ]; then
  echo "suites that did not run properly: ${broken[*]}"
  total_fail=$((total_fail + ${#broken[@]}))
fi
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
