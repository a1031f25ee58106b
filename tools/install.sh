#!/usr/bin/env bash
# Installs the package into the user's R library and puts the cached ONNX
# Runtime next to it. Skips R CMD INSTALL when the package sources have not
# changed since the last successful install into the same library.
set -euo pipefail
cd "$(dirname "$0")/.."

runtime=$(tools/fetch-runtime.sh)

lib=$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
[ -n "$lib" ] || { echo "install: R reports no R_LIBS_USER" >&2; exit 1; }
mkdir -p "$lib"

# Content hash of everything R CMD INSTALL reads; build products excluded so
# a compile does not count as a change. The library path is part of it, so a
# new R minor version (new library) reinstalls, and so are the compiler flags
# of R_MAKEVARS_USER (the sanitized build of check-asan uses its own).
src_hash() {
  local paths=()
  for p in DESCRIPTION NAMESPACE R src inst; do [ -e "$p" ] && paths+=("$p"); done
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
  echo "install: R CMD INSTALL into $lib" >&2
  # MIVELA_INSTALL_FLAGS: extra R CMD INSTALL options (check-asan skips the test load,
  # which would need the sanitizer runtime preloaded into the compilers as well).
  MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-multiarch ${MIVELA_INSTALL_FLAGS:-} -l "$lib" .
  mkdir -p build
  echo "$hash" > "$stamp"
fi

# R CMD INSTALL replaces the package folder, so this runs after every install.
dest="$lib/mivela/onnxruntime/lib/libonnxruntime.so"
if ! cmp -s "$runtime" "$dest"; then
  mkdir -p "$(dirname "$dest")"
  cp "$runtime" "$dest.part"
  mv -f "$dest.part" "$dest"
  echo "install: runtime copied to $dest" >&2
fi
