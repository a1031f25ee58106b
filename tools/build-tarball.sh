#!/usr/bin/env bash
# Builds the source tarball, vignette included, with R CMD build into the folder $1, from the
# files git knows (tracked, or new and not ignored), so that local libraries, caches and build
# products in the work tree stay out of it; a tracked file deleted in the work tree is left out.
# Prints the tarball's path.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
outdir=$(mkdir -p "$1" && cd "$1" && pwd)

version=$(sed -n 's/^Version: *//p' "$root/DESCRIPTION")
tarball="$outdir/mivela_${version}.tar.gz"
rm -f "$tarball"

src="$root"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  src=$(mktemp -d)
  trap 'rm -rf "$src"' EXIT
  (cd "$root" && git ls-files -z --cached --others --exclude-standard \
     | xargs -0 -I{} sh -c '[ ! -e "$1" ] || cp --parents -P "$1" "$2"' _ {} "$src")
fi
(cd "$outdir" && MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}" R CMD build "$src" >&2)
echo "$tarball"
