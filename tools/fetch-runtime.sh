#!/usr/bin/env bash
# Makes sure the pinned ONNX Runtime shared library is in the user cache and
# prints its path. It comes from the npm tarball of tools/ort-package.sh, of
# which we keep only the one file we need.
set -euo pipefail
source "$(dirname "$0")/ort-package.sh"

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

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ort_pack "$tmp"
tgz="$tmp/$ORT_TARBALL"

member="package/bin/napi-v6/linux/${arch}/libonnxruntime.so.1"
tar -xzf "$tgz" -C "$tmp" "$member"
rm -f "$tgz"

mkdir -p "$cache_dir"
# Copy then rename so an interrupted run never leaves a truncated library.
cp "$tmp/$member" "$target.part"
mv -f "$target.part" "$target"
echo "fetch-runtime: cached $target" >&2
echo "$target"
