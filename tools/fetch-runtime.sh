#!/usr/bin/env bash
# Makes sure the pinned ONNX Runtime shared library is in the user cache and
# prints its path. The library ships prebuilt inside the onnxruntime-node npm
# package; we only pack that tarball (no install scripts), check it against
# the pinned integrity and keep the one file we need.
set -euo pipefail

ORT_VERSION=1.30.0
ORT_NPM_PKG="onnxruntime-node@${ORT_VERSION}"
ORT_INTEGRITY="sha512-twhs1C2C/BFkz1yc5OY0KIU2GUq6DURO7hD4bx5Q2Qy3nAMJwRXW8xU3NVczE29VA9lolLOYepoD8fjTGOfIqw=="

case "$(uname -m)" in
  x86_64|amd64) arch=x64 ;;
  aarch64|arm64) arch=arm64 ;;
  *) echo "fetch-runtime: no prebuilt ONNX Runtime for $(uname -m)" >&2; exit 1 ;;
esac

cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/mivela/onnxruntime-${ORT_VERSION}/${arch}"
target="$cache_dir/libonnxruntime.so.1"

if [ -s "$target" ]; then
  echo "$target"
  exit 0
fi

command -v npm >/dev/null || { echo "fetch-runtime: npm is needed (run tools/deps.sh)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "fetch-runtime: downloading $ORT_NPM_PKG (~110 MB, once)" >&2
# A private npm cache keeps the big tarball out of ~/.npm; it goes with $tmp.
(cd "$tmp" && npm pack "$ORT_NPM_PKG" --ignore-scripts --loglevel=error \
   --cache "$tmp/npm-cache" --no-audit --no-fund >/dev/null)
tgz="$tmp/onnxruntime-node-${ORT_VERSION}.tgz"
[ -f "$tgz" ] || { echo "fetch-runtime: npm pack produced no tarball" >&2; exit 1; }

got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
if [ "$got" != "$ORT_INTEGRITY" ]; then
  rm -f "$tgz"
  echo "fetch-runtime: integrity mismatch for $ORT_NPM_PKG, refusing it" >&2
  echo "  expected $ORT_INTEGRITY" >&2
  echo "  got      $got" >&2
  exit 1
fi

member="package/bin/napi-v6/linux/${arch}/libonnxruntime.so.1"
tar -xzf "$tgz" -C "$tmp" "$member"
rm -f "$tgz"

mkdir -p "$cache_dir"
# Copy then rename so an interrupted run never leaves a truncated library.
cp "$tmp/$member" "$target.part"
mv -f "$target.part" "$target"
echo "fetch-runtime: cached $target" >&2
echo "$target"
