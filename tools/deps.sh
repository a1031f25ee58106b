#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, and nothing when they
# are all there already (no apt call at all, so repeated runs stay quick).
# Packages given as arguments are needed too (make test-windows adds its own).
set -euo pipefail

# digest: the package's own import; future, future.apply and progressr: chunked scoring;
# bit64: 64-bit integers in and out of predict(); parallelly: the cores a session uses by default;
# withr: the tests' temporary folders, options and plans.
# knitr, rmarkdown and pandoc build the vignette; zip lets the tests build .zip archives;
# R CMD check --as-cran validates the HTML help with tidy and wants qpdf for its PDF size check,
# and devscripts' checkbashisms for the configure script.
# openssl checks the npm tarball in tools/ort-package.sh (make test-windows).
# python3-onnx: tools/make-fixtures.py, and onnx's checker on models the C++ tests rewrite.
# plumber, jsonlite and curl: the HTTP API and its tests (mirai and a newer promises, which it
# scores off the HTTP thread with, come from CRAN); nginx: the proxy the tests put in front of
# it (inst/deploy/); libmicrohttpd-dev and libsimdjson-dev: serve(engine = "native")'s HTTP server
# and JSON parser (configure finds them; the package builds without); wrk: make serve-bench's load; pkgdown and chromium: the site and
# its check; the r-cran-* packages after them are what vetiver and pins need from Debian (the
# rest comes from CRAN, see tools/cran-deps.R).
# DBI and RSQLite: predict_query() and its tests; postgresql and libpq-dev: the tests' own
# PostgreSQL server on loopback, and what RPostgres (from CRAN) builds against; blob, plogr and
# lubridate are RPostgres's dependencies that Debian has.
# nftables: the three-host test cuts a host off for good with a rule that drops its traffic.
pkgs=(r-base-dev r-cran-digest r-cran-testthat r-cran-withr r-cran-callr r-cran-roxygen2 r-cran-future
      r-cran-future.apply r-cran-parallelly r-cran-progressr r-cran-bit64 r-cran-knitr r-cran-rmarkdown pandoc
      g++ make tar gzip
      xz-utils zip tidy qpdf devscripts ca-certificates openssl coreutils python3-onnx
      r-cran-plumber r-cran-jsonlite r-cran-curl r-cran-httr nginx libmicrohttpd-dev libsimdjson-dev wrk r-cran-pkgdown chromium
      r-cran-generics r-cran-readr r-cran-hms r-cran-vroom r-cran-tzdb r-cran-tidyselect r-cran-progress
      r-cran-prettyunits r-cran-clipr r-cran-lobstr r-cran-hardhat
      r-cran-dbi r-cran-rsqlite r-cran-blob r-cran-plogr r-cran-lubridate postgresql libpq-dev nftables "$@")

missing=()
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
# npm may come bundled with a nodejs from elsewhere; only ask Debian for it
# when there is no npm on the PATH.
command -v npm >/dev/null 2>&1 || missing+=(npm)

# What Debian lacks (vetiver, pins and the versions they need) comes from CRAN into the site
# library; nothing is fetched when it is all there.
cran_deps() {
  local script as=()
  script="$(dirname "$0")/cran-deps.R"
  Rscript "$script" --check && return
  [ "$(id -u)" -eq 0 ] || ! command -v sudo >/dev/null 2>&1 || as=(sudo)
  "${as[@]}" Rscript "$script"
}

if [ ${#missing[@]} -eq 0 ]; then
  cran_deps
  exit
fi

echo "deps: installing ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "deps: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-q -y -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=300)
"${sudo[@]}" apt-get "${apt_opts[@]}" update >/dev/null
"${sudo[@]}" apt-get "${apt_opts[@]}" install --no-install-recommends "${missing[@]}" >/dev/null
echo "deps: done" >&2
cran_deps
