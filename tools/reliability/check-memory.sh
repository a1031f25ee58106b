#!/usr/bin/env bash
# make check-memory: the C++ unit tests and the testthat suite under valgrind memcheck, the
# suite's child R processes included. Proves 0 invalid reads or writes, 0 uses of uninitialised
# values and 0 definite leaks whose stack passes through the library. The runtime's own reports
# are suppressed in valgrind.supp, each with the reason it is not ours.
# Ends with "N passed, M failed": tests passed; failed tests plus memcheck findings.
set -uo pipefail
cd "$(dirname "$0")/../.."

logs=$PWD/build/valgrind
rm -rf "$logs"
mkdir -p "$logs"
# Programs the suite starts that are not R (the shell, compilers building the stub runtime)
# run unchecked; R children are followed.
skip='*/sh,*/bash,*/dash,*/uname,*/sed,*/expr,*/rm,*/cat,*/make,*/gcc*,*/g++*,*/cc,*/c++,*/which'
export MIVELA_MEMCHECK="valgrind -v --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
  --num-callers=40 --suppressions=$PWD/tools/reliability/valgrind.supp --trace-children=yes
  --trace-children-skip=$skip --log-file=$logs/memcheck.%p.log"
MIVELA_MEMCHECK=$(tr '\n' ' ' <<<"$MIVELA_MEMCHECK")

tests=$(mktemp)
trap 'rm -f "$tests"' EXIT
bash tools/test-all.sh 2>&1 | tee "$tests"
Rscript tools/reliability/valgrind-summary.R "$logs" | tee -a "$tests"

line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$tests" | tail -n 1)
passed=$(sed -E 's/^([0-9]+) passed.*/\1/' <<<"${line:-0 passed, 1 failed}")
failed=$(sed -E 's/^[0-9]+ passed, ([0-9]+) failed.*/\1/' <<<"${line:-0 passed, 1 failed}")
findings=$(sed -nE 's/^valgrind findings: ([0-9]+)$/\1/p' "$tests")
failed=$((failed + ${findings:-1}))
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
