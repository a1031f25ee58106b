#' mivela: run ONNX models from R
#'
#' Loads models stored in the ONNX format, describes their inputs and outputs, and runs
#' inference on R vectors, matrices and arrays through ONNX Runtime. Start with
#' `vignette("getting-started", package = "mivela")` and [RSession].
#'
#' @section ONNX Runtime and ORT_DYLIB_PATH:
#' The runtime's shared library is not part of the package: [install_onnx_runtime()] installs it
#' in `tools::R_user_dir("mivela", "data")`. When the environment variable `ORT_DYLIB_PATH` is
#' not set, loading the package sets it to that library, or else to a library copied into the
#' package's own folder (`<library>/mivela/onnxruntime/lib/`); unloading the package unsets what
#' it set. A value you set yourself (in the shell or in `~/.Renviron`) is never changed, and
#' chooses the runtime. [onnx_runtime_path()] tells which library will be used.
#'
#' @keywords internal
#' @useDynLib mivela, .registration = TRUE
"_PACKAGE"
