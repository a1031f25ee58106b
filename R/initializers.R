#' Initializers a run may override
#'
#' Some models declare an initializer (a constant such as a scale, a threshold or a bias) as an
#' input as well: its stored value is the default, and a run may give another. The runtime lets
#' only those be overridden. `model_initializers()` lists them; `predict(session, newdata,
#' initializers = list(name = value))` scores with other values, given as the inputs of their
#' element type are (see [predict()][predict.RSession]), for that call only.
#'
#' @param session A session: from [onnx_session()] or [`RSession$from_path()`][RSession].
#' @return A data frame with one row per overridable initializer, in model order: `name`;
#'   `type`, the element type (such as `"Float32"`); `dims`, a list column of numeric vectors with
#'   `NA` where the model leaves a size open. No rows when the model has none.
#' @seealso [predict()][predict.RSession] (its `initializers` argument).
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- onnx_session(system.file("extdata", "scaled.onnx", package = "mivela"))
#' model_initializers(session)
#'
#' x <- matrix(1:6, 2)
#' predict(session, x)                                       # y = x * 2 + offset
#' predict(session, x, initializers = list(scale = 10))      # y = x * 10 + offset
#' predict(session, x, initializers = list(offset = c(0, 0, 0)))
#' @export
model_initializers <- function(session) {
  ready_session(session)
  entries <- session_signature(session)$initializers
  table <- data.frame(name = vapply(entries, `[[`, "", "name", USE.NAMES = FALSE),
                      type = vapply(entries, `[[`, "", "element_type", USE.NAMES = FALSE),
                      stringsAsFactors = FALSE)
  table$dims <- unname(lapply(entries, function(entry) if (is.null(entry$dims)) numeric() else entry$dims))
  table
}
