# Whether the ONNX Runtime that sessions open is present: examples that load a model run only
# then, so that the package's checks pass where it was never installed.
runtime_present <- function() {
  path <- Sys.getenv("ORT_DYLIB_PATH")
  if (!nzchar(path)) path <- system.file("onnxruntime", "lib", "libonnxruntime.so", package = "mivela")
  nzchar(path) && file.exists(path)
}
