#' What a model says about itself
#'
#' `model_metadata()` reads the metadata stored in the model file: the name of the program that
#' produced it, the name and description of its graph, its domain, its description, its version
#' and the custom map, where exporters keep free-form entries (label names, preprocessing,
#' authorship). The runtime tells these; the model's own bytes tell the rest, read by the
#' package: the version of the ONNX format (IR version) the file is written in, the operator sets
#' it imports with their versions, and the version of the program that produced it.
#'
#' @param session A session: from [onnx_session()] or [`RSession$from_path()`][RSession].
#' @param x A `mivela_model_metadata` list.
#' @param ... Not used.
#' @return A list of class `mivela_model_metadata` with `producer_name`, `graph_name`,
#'   `graph_description`, `domain`, `description` (texts, `""` when the model leaves them
#'   empty), `version` (a number; `NA` when the model states none), `custom` (a named
#'   character vector, sorted by name), `ir_version` (a number), `opset_import` (the version of
#'   each operator set the model imports, a numeric vector named by domain, in file order: the
#'   default domain, `""` in the file, is named `"ai.onnx"`) and `producer_version` (text).
#'   The last three are `NA` (and `opset_import` empty) when the model's bytes cannot be had:
#'   a session loaded from a file that is gone since.
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' info <- model_metadata(session)
#' info
#' info$custom
#' info$opset_import
#' @export
model_metadata <- function(session) {
  ready_session(session)
  metadata <- call_native(.Call(mivela_model_metadata, session))
  structure(c(metadata, model_file_facts(session)), class = "mivela_model_metadata")
}

# What the model's bytes say of its format: those the session keeps, or its file's.
model_file_facts <- function(session) {
  record <- call_native(.Call(mivela_session_record, session))
  bytes <- if (is.raw(record$model)) record$model else {
    file <- call_native(.Call(mivela_session_file, session))
    if (!is.na(file) && file.exists(file)) read_model_file(file, file)
  }
  if (is.null(bytes)) return(list(ir_version = NA_real_, opset_import = stats::setNames(numeric(), character()),
                                  producer_version = NA_character_))
  facts <- call_native(.Call(mivela_model_file_facts, bytes))
  names(facts$opset_import)[!nzchar(names(facts$opset_import))] <- "ai.onnx"
  facts
}

#' @rdname model_metadata
#' @export
format.mivela_model_metadata <- function(x, ...) {
  field <- function(label, value) if (length(value) && !is.na(value) && nzchar(value)) sprintf("  %s: %s", label, value)
  custom <- x$custom
  c("<model metadata>",
    field("producer", x$producer_name),
    field("graph", x$graph_name),
    field("graph description", x$graph_description),
    field("domain", x$domain),
    field("description", x$description),
    field("producer version", x$producer_version),
    if (!is.null(x$ir_version) && !is.na(x$ir_version)) sprintf("  IR version: %s", format(x$ir_version, scientific = FALSE)),
    if (length(x$opset_import)) sprintf("  opsets: %s", paste(names(x$opset_import), x$opset_import, collapse = ", ")),
    sprintf("  version: %s", if (is.na(x$version)) "none" else format(x$version, scientific = FALSE)),
    if (length(custom)) c("  custom:", sprintf("    %s: %s", quote_if_needed(names(custom)), unname(custom)))
    else "  custom: none")
}

#' @rdname model_metadata
#' @export
print.mivela_model_metadata <- function(x, ...) print_lines(x, ...)
