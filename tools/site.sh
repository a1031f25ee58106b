#!/usr/bin/env bash
# Builds the pkgdown site into build/site from the installed package (every example and the
# vignette run against it), then puts in build/site/vendor the scripts, styles and fonts that
# pkgdown's template would load from CDNs: pkgdown/templates/head.html points there. They come
# from the npm packages pinned in pkgdown/vendor/package-lock.json, installed once into
# build/site-vendor.
set -euo pipefail
cd "$(dirname "$0")/.."

vendor=build/site-vendor
if [ ! -f "$vendor/.done" ] || ! cmp -s pkgdown/vendor/package-lock.json "$vendor/package-lock.json"; then
  rm -rf "$vendor"
  mkdir -p "$vendor"
  cp pkgdown/vendor/package.json pkgdown/vendor/package-lock.json "$vendor/"
  (cd "$vendor" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$vendor/.done"
fi

rm -rf build/site
# pkgdown.internet = FALSE: the build asks no repository whether the package is published there.
Rscript -e 'options(pkgdown.internet = FALSE)' \
        -e 'pkgdown::build_site(".", devel = FALSE, install = FALSE, new_process = FALSE, preview = FALSE)'

modules=$vendor/node_modules
out=build/site/vendor
mkdir -p "$out/fontawesome"
cp "$modules/headroom.js/dist/headroom.min.js" "$modules/headroom.js/dist/jQuery.headroom.min.js" \
   "$modules/clipboard/dist/clipboard.min.js" "$modules/fuse.js/dist/fuse.min.js" \
   "$modules/autocomplete.js/dist/autocomplete.jquery.min.js" "$modules/mark.js/dist/mark.min.js" "$out/"
cp -r "$modules/@fortawesome/fontawesome-free/css" "$modules/@fortawesome/fontawesome-free/webfonts" "$out/fontawesome/"
echo "site: build/site/index.html"
