#!/usr/bin/env bash
# R CMD build (with vignettes) and R CMD check --as-cran on the tarball, in the
# folder given as $1. Checks that need the internet are off: CRAN's incoming
# checks of URLs and the package name, and the clock check against a time
# server. Exits non-zero when the check reports an ERROR or a WARNING, and
# lists the NOTEs so they stay visible.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
builddir=${1:-build}
mkdir -p "$builddir"
cd "$builddir"

version=$(sed -n 's/^Version: *//p' "$root/DESCRIPTION")
tarball="mivela_${version}.tar.gz"
rm -f "$tarball"

# Build from the files git knows (tracked, or new and not ignored), so that local
# libraries, caches and build products in the work tree stay out of the tarball.
src="$root"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  src=$(mktemp -d)
  trap 'rm -rf "$src"' EXIT
  (cd "$root" && git ls-files -z --cached --others --exclude-standard \
     | xargs -0 -I{} sh -c '[ -e "$1" ] && cp --parents -P "$1" "$2"' _ {} "$src")
fi
R CMD build "$src"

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
