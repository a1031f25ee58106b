#' The inputs and outputs of a model
#'
#' `model_inputs()` and `model_outputs()` return the descriptions ([TensorInfo]) of a session's
#' inputs or outputs in model order, named by tensor. Printed, each reads as its name, element
#' type and dimensions, where a dimension shows its symbolic name (such as `batch`), its size, or
#' `?` when the model leaves it open: the dimensions [predict()][predict.RSession] gives outputs.
#'
#' The lists `session$get_input_info()` and `session$get_output_info()` hold the same
#' descriptions, unnamed.
#'
#' @param session A session: see [RSession].
#' @return A named list of [TensorInfo] handles, of class `mivela_tensor_list`.
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- RSession$from_path(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' model_inputs(session)
#' outputs <- model_outputs(session)
#' outputs$probabilities$get_data_type()
#' @export
model_inputs <- function(session) {
  ready_session(session)
  tensor_list(call_native(.Call(wrap__RSession__get_input_info, session)), "inputs")
}

#' @rdname model_inputs
#' @export
model_outputs <- function(session) {
  ready_session(session)
  tensor_list(call_native(.Call(wrap__RSession__get_output_info, session)), "outputs")
}

tensor_list <- function(infos, what) {
  names(infos) <- vapply(infos, function(info) .Call(wrap__TensorInfo__get_name, info), "")
  structure(infos, class = "mivela_tensor_list", what = what)
}
