#!/usr/bin/env bash
# Installs the Node binding of the pinned runtime (onnxruntime-node) into build/bench/node for
# conv.R, from the tarball the project keeps in tools::R_user_dir("mivela", "cache") (packed and
# checked against its pinned integrity when it is not there). Its install script, which fetches
# GPU libraries, is not run: the CPU runtime ships inside the tarball. Prints the folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tools/ort-package.sh"

dest="$here/../build/bench/node"
if [ -f "$dest/node_modules/onnxruntime-node/package.json" ]; then
  echo "$dest"
  exit 0
fi
command -v node >/dev/null || { echo "node-peer: node is needed (apt-get install nodejs)" >&2; exit 1; }
cache=$(Rscript -e 'cat(tools::R_user_dir("mivela", "cache"))')
mkdir -p "$cache" "$dest"
tgz="$cache/$ORT_TARBALL"
if ! { [ -f "$tgz" ] && ort_verify "$tgz"; }; then
  packing=$(mktemp -d "$cache/.pack.XXXXXX")
  ort_pack "$packing" || { rm -rf "$packing"; exit 1; }
  mv -f "$packing/$ORT_TARBALL" "$tgz"
  rm -rf "$packing"
fi
(cd "$dest" && npm install "$tgz" --ignore-scripts --no-audit --no-fund --no-save --loglevel=error \
   --cache "$dest/npm-cache" >/dev/null)
rm -rf "$dest/npm-cache"
echo "$dest"
