#' mivela: run ONNX models from R
#'
#' Loads models stored in the ONNX format, describes their inputs and outputs, and runs
#' inference on R vectors, matrices and arrays through ONNX Runtime. Start with [RSession].
#'
#' @keywords internal
#' @useDynLib mivela, .registration = TRUE
"_PACKAGE"
