#!/usr/bin/env bash
# Installs the package into the user's R library, then ONNX Runtime with the
# package's own installer (from the npm package, which needs only npm). The
# package is installed from the source tarball that R CMD build makes
# (tools/build-tarball.sh), so that it comes with its vignette, as from CRAN; a
# plain R CMD INSTALL of the checkout would leave the vignette out. Skips all
# that when the package sources have not changed since the last successful
# install into the same library; the runtime install does nothing when the same
# version is already installed and intact.
set -euo pipefail
cd "$(dirname "$0")/.."

lib=$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
[ -n "$lib" ] || { echo "install: R reports no R_LIBS_USER" >&2; exit 1; }
mkdir -p "$lib"

# Content hash of everything R CMD INSTALL reads; build products excluded so
# a compile does not count as a change. The library path is part of it, so a
# new R minor version (new library) reinstalls, and so are the compiler flags
# of R_MAKEVARS_USER (the sanitized build of check-asan uses its own).
src_hash() {
  local paths=()
  for p in DESCRIPTION NAMESPACE R src inst man vignettes; do [ -e "$p" ] && paths+=("$p"); done
  {
    echo "lib=$lib"
    [ -n "${R_MAKEVARS_USER:-}" ] && cat "$R_MAKEVARS_USER"
    find "${paths[@]}" -type f ! -name '*.o' ! -name '*.so' ! -name '*.dll' -print0 \
      | LC_ALL=C sort -z | xargs -0 -r sha256sum
  } | sha256sum | cut -d' ' -f1
}

# One stamp per library, so that installing into another one (check-asan's)
# does not make the next plain install start over.
stamp="build/install-$(printf '%s' "$lib" | sha256sum | cut -c1-12).stamp"
hash=$(src_hash)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && [ -f "$lib/mivela/Meta/package.rds" ]; then
  echo "install: mivela is up to date in $lib" >&2
else
  # R's make knows nothing about header dependencies, so stale objects could
  # survive a header change: always build from clean.
  find src -type f \( -name '*.o' -o -name '*.so' \) -delete 2>/dev/null || true
  rm -f "$stamp"
  # MIVELA_INSTALL_FLAGS: extra R CMD INSTALL options (check-asan skips the test load,
  # which would need the sanitizer runtime preloaded into the compilers as well). The
  # sanitized build cannot run the vignette either, so it installs the checkout as it is.
  if [ -n "${MIVELA_PACKAGE_ONLY:-}" ]; then
    echo "install: R CMD INSTALL into $lib" >&2
    MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-multiarch ${MIVELA_INSTALL_FLAGS:-} -l "$lib" .
  else
    echo "install: R CMD build, then R CMD INSTALL of the tarball into $lib" >&2
    tarball=$(R_LIBS_USER="$lib" bash tools/build-tarball.sh build/install)
    MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-multiarch ${MIVELA_INSTALL_FLAGS:-} -l "$lib" "$tarball"
  fi
  mkdir -p build
  echo "$hash" > "$stamp"
fi

# check-asan's sanitized build uses the runtime the plain install put in place (it can only be
# loaded with the sanitizer runtime preloaded).
[ -n "${MIVELA_PACKAGE_ONLY:-}" ] && exit 0

# Into tools::R_user_dir("mivela", "data"), which the package finds on load.
R_LIBS_USER="$lib" Rscript -e 'invisible(mivela::install_onnx_runtime(source = "npm"))'
