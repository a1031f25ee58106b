# The pinned ONNX Runtime release and its npm package, sourced by fetch-windows-runtime.sh. The
# runtime ships prebuilt inside onnxruntime-node; we only pack that tarball (no install
# scripts) and check it against the pinned integrity before taking anything out of it.
ORT_VERSION=1.30.0
ORT_NPM_PKG="onnxruntime-node@${ORT_VERSION}"
ORT_INTEGRITY="sha512-twhs1C2C/BFkz1yc5OY0KIU2GUq6DURO7hD4bx5Q2Qy3nAMJwRXW8xU3NVczE29VA9lolLOYepoD8fjTGOfIqw=="
ORT_TARBALL="onnxruntime-node-${ORT_VERSION}.tgz"

# Packs the tarball into directory $1 and verifies it; a tarball that does not match is
# removed. A private npm cache keeps the big file out of ~/.npm; it is removed afterwards.
ort_pack() {
  local dir=$1
  command -v npm >/dev/null || { echo "fetch-runtime: npm is needed (run tools/deps.sh)" >&2; return 1; }
  echo "fetch-runtime: downloading $ORT_NPM_PKG (~110 MB, once)" >&2
  (cd "$dir" && npm pack "$ORT_NPM_PKG" --ignore-scripts --loglevel=error \
     --cache "$dir/npm-cache" --no-audit --no-fund >/dev/null)
  rm -rf "$dir/npm-cache"
  [ -f "$dir/$ORT_TARBALL" ] || { echo "fetch-runtime: npm pack produced no tarball" >&2; return 1; }
  ort_verify "$dir/$ORT_TARBALL" || { rm -f "$dir/$ORT_TARBALL"; return 1; }
}

# Succeeds when file $1 matches the pinned integrity; says why not otherwise.
ort_verify() {
  local got
  got="sha512-$(openssl dgst -sha512 -binary "$1" | base64 -w0)"
  [ "$got" = "$ORT_INTEGRITY" ] && return 0
  echo "fetch-runtime: integrity mismatch for $1, refusing it" >&2
  echo "  expected $ORT_INTEGRITY" >&2
  echo "  got      $got" >&2
  return 1
}
