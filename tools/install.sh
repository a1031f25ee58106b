#!/usr/bin/env bash
# Installs the package into the user's R library, then ONNX Runtime with the
# package's own installer (from the npm package, which needs only npm). Skips
# R CMD INSTALL when the package sources have not changed since the last
# successful install into the same library; the runtime install does nothing
# when the same version is already installed and intact.
set -euo pipefail
cd "$(dirname "$0")/.."

lib=$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
[ -n "$lib" ] || { echo "install: R reports no R_LIBS_USER" >&2; exit 1; }
mkdir -p "$lib"

# Content hash of everything R CMD INSTALL reads; build products excluded so
# a compile does not count as a change. The library path is part of it, so a
# new R minor version (new library) reinstalls.
src_hash() {
  local paths=()
  for p in DESCRIPTION NAMESPACE R src inst; do [ -e "$p" ] && paths+=("$p"); done
  {
    echo "lib=$lib"
    find "${paths[@]}" -type f ! -name '*.o' ! -name '*.so' ! -name '*.dll' -print0 \
      | LC_ALL=C sort -z | xargs -0 -r sha256sum
  } | sha256sum | cut -d' ' -f1
}

stamp=build/install.stamp
hash=$(src_hash)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && [ -f "$lib/mivela/Meta/package.rds" ]; then
  echo "install: mivela is up to date in $lib" >&2
else
  # R's make knows nothing about header dependencies, so stale objects could
  # survive a header change: always build from clean.
  find src -type f \( -name '*.o' -o -name '*.so' \) -delete 2>/dev/null || true
  rm -f "$stamp"
  echo "install: R CMD INSTALL into $lib" >&2
  MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-multiarch -l "$lib" .
  mkdir -p build
  echo "$hash" > "$stamp"
fi

# Into tools::R_user_dir("mivela", "data"), which the package finds on load.
R_LIBS_USER="$lib" Rscript -e 'invisible(mivela::install_onnx_runtime(source = "npm"))'
