#!/usr/bin/env bash
# Makes sure the Windows x64 ONNX Runtime (onnxruntime.dll and the DLLs that ship beside it)
# is in the user cache and prints its directory. The tarball of tools/ort-package.sh is kept
# where install_onnx_runtime() keeps it on Linux (tools::R_user_dir("mivela", "cache")), so
# the two share one download; only win32/x64 is taken out of it.
set -euo pipefail
source "$(dirname "$0")/ort-package.sh"

cache="${XDG_CACHE_HOME:-$HOME/.cache}"
tgz_dir="$cache/R/mivela"
tgz="$tgz_dir/$ORT_TARBALL"
dest="$cache/mivela/onnxruntime-${ORT_VERSION}/win32-x64"

if [ -s "$dest/onnxruntime.dll" ]; then
  echo "$dest"
  exit 0
fi

mkdir -p "$tgz_dir" "$(dirname "$dest")"
tmp=$(mktemp -d "$(dirname "$dest")/.win32-x64.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

if ! { [ -f "$tgz" ] && ort_verify "$tgz"; }; then
  # Packed beside its final place and renamed into it, so no reader sees half a tarball.
  packing=$(mktemp -d "$tgz_dir/.pack.XXXXXX")
  ort_pack "$packing" || { rm -rf "$packing"; exit 1; }
  mv -f "$packing/$ORT_TARBALL" "$tgz"
  rm -rf "$packing"
fi

member="package/bin/napi-v6/win32/x64"
tar -xzf "$tgz" -C "$tmp" "$member"
[ -s "$tmp/$member/onnxruntime.dll" ] || { echo "fetch-runtime: no onnxruntime.dll in $tgz" >&2; exit 1; }
# The whole folder appears at once, so an interrupted run never leaves part of it.
rm -rf "$dest"
mv "$tmp/$member" "$dest"
echo "fetch-runtime: cached $dest" >&2
echo "$dest"
