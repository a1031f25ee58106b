#' The inputs and outputs of a model
#'
#' `model_inputs()` and `model_outputs()` return the descriptions ([TensorInfo]) of a session's
#' inputs or outputs in model order, named by tensor. Printed, each reads as its name, element
#' type and dimensions, where a dimension shows its symbolic name (such as `batch`), its size, or
#' `?` when the model leaves it open; inputs also say what R values they take (see
#' [predict()][predict.RSession]).
#'
#' `as.data.frame()` gives the same as a table with one row per tensor: `name`; `kind`
#' (`"Tensor"`, `"Sequence"`, `"Map"` or `"Optional"`); `element_type` (of the tensor, or of the
#' tensor an optional holds; `NA` otherwise); `dims`, a list column of numeric vectors with `NA`
#' where the model leaves a size open; `symbols`, a list column of the dimensions' symbolic names
#' (`""` where there is none); `type`, the type as printed; and for inputs `takes`, the R values
#' the input takes. `summary()` of a session prints both tables.
#'
#' The lists `session$get_input_info()` and `session$get_output_info()` hold the same
#' descriptions, unnamed.
#'
#' @param session A session: see [RSession].
#' @param x A list from `model_inputs()` or `model_outputs()`.
#' @param row.names,optional,... Not used.
#' @return `model_inputs()`, `model_outputs()`: a named list of [TensorInfo] handles, of class
#'   `mivela_tensor_list`. `as.data.frame()`: a data frame.
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- RSession$from_path(system.file("extdata", "iris_tree.onnx", package = "mivela"))
#' model_inputs(session)
#' outputs <- model_outputs(session)
#' outputs
#' as.data.frame(outputs)
#' as.data.frame(model_inputs(session))$dims
#' summary(session)
#' @export
model_inputs <- function(session) {
  ready_session(session)
  tensor_list(call_module(.Call(wrap__RSession__get_input_info, session)), "inputs")
}

#' @rdname model_inputs
#' @export
model_outputs <- function(session) {
  ready_session(session)
  tensor_list(call_module(.Call(wrap__RSession__get_output_info, session)), "outputs")
}

tensor_list <- function(infos, what) {
  names(infos) <- vapply(infos, function(info) .Call(wrap__TensorInfo__get_name, info), "")
  structure(infos, class = "mivela_tensor_list", what = what)
}

#' @rdname model_inputs
#' @export
as.data.frame.mivela_tensor_list <- function(x, row.names = NULL, optional = FALSE, ...) {
  tensor_table(lapply(unclass(x), tensor_entry), identical(attr(x, "what", exact = TRUE), "inputs"))
}

# One row per entry (see signature_entry()); `takes` for inputs.
tensor_table <- function(entries, inputs) {
  table <- data.frame(
    name = vapply(entries, `[[`, "", "name", USE.NAMES = FALSE),
    kind = vapply(entries, function(entry) if (is.null(entry$type)) NA_character_ else entry$type$kind, "", USE.NAMES = FALSE),
    element_type = vapply(entries, `[[`, "", "element_type", USE.NAMES = FALSE),
    stringsAsFactors = FALSE
  )
  table$dims <- lapply(entries, function(entry) if (is.null(entry$dims)) numeric() else entry$dims)
  table$symbols <- lapply(entries, function(entry) if (is.null(entry$symbols)) character() else entry$symbols)
  table$type <- vapply(entries, entry_type_text, "", USE.NAMES = FALSE)
  names(table$dims) <- names(table$symbols) <- NULL
  if (inputs) table$takes <- vapply(entries, function(entry) input_takes_text(entry$type, entry$element_type), "", USE.NAMES = FALSE)
  table
}

#' @rdname model_inputs
#' @param object A session.
#' @return `summary()` of a session: an object of class `summary.RSession` holding the path,
#'   the providers, the options of a session of [onnx_session()] (`NULL` for others) and the
#'   tables of inputs and outputs, which prints them.
#' @export
summary.RSession <- function(object, ...) {
  ready_session(object)
  signature <- session_signature(object)
  settings <- call_native(.Call(mivela_session_settings, object))
  structure(list(path = signature$path, providers = call_module(.Call(wrap__RSession__get_providers, object)),
                 options = if (!is.null(settings)) options_text(settings),
                 inputs = tensor_table(signature$inputs, TRUE), outputs = tensor_table(signature$outputs, FALSE)),
            class = "summary.RSession")
}

#' @rdname model_inputs
#' @export
format.summary.RSession <- function(x, ...) {
  c(paste("<RSession summary>", x$path), paste("providers:", paste(x$providers, collapse = ", ")),
    if (!is.null(x$options)) paste("options:", x$options),
    "inputs:", table_lines(x$inputs[c("name", "type", "takes")]),
    "outputs:", table_lines(x$outputs[c("name", "type")]))
}

# Left-aligned columns under their names; the type column shows kind, element type and dims.
table_lines <- function(table) {
  if (!nrow(table)) return("  none")
  cells <- rbind(names(table), as.matrix(table))
  padded <- apply(cells, 2, function(column) format(column, width = max(nchar(column, "width"))))
  paste0("  ", trimws(apply(matrix(padded, nrow = nrow(cells)), 1, paste, collapse = "  "), "right"))
}

#' @rdname model_inputs
#' @export
print.summary.RSession <- function(x, ...) print_lines(x, ...)
