#!/usr/bin/env bash
# R CMD build (with vignettes, tools/build-tarball.sh) and R CMD check --as-cran on
# the tarball, in the folder given as $1. Checks that need the internet are off:
# CRAN's incoming checks of URLs and the package name, and the clock check against
# a time server. Exits non-zero when the check reports an ERROR or a WARNING, and
# lists the NOTEs so they stay visible.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
builddir=${1:-build}
mkdir -p "$builddir"
cd "$builddir"

tarball=$(bash "$root/tools/build-tarball.sh" .)

export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
# Drop the debugging information from the installed library (7 MB with it, 0.4 MB
# without), keeping the symbols the check inspects.
export _R_SHLIB_STRIP_=true
export R_STRIP_SHARED_LIB="strip --strip-debug"
rc=0
R CMD check --as-cran --no-manual "$tarball" || rc=$?

log=mivela.Rcheck/00check.log
status=$(grep -E '^Status:' "$log" | tail -n 1 || true)
echo "R CMD check: ${status:-no status line}"
grep -E '^\* .*\.\.\. NOTE$' "$log" | sed 's/^/  /' || true
if [ "$rc" -ne 0 ] || [ -z "$status" ] || grep -qE 'ERROR|WARNING' <<<"$status"; then
  exit 1
fi
