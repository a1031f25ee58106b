#' What a model says about itself
#'
#' `model_metadata()` reads the metadata stored in the model file: the name of the program that
#' produced it, the name and description of its graph, its domain, its description, its version
#' and the custom map, where exporters keep free-form entries (label names, preprocessing,
#' authorship).
#'
#' @param session A session: from [onnx_session()] or [`RSession$from_path()`][RSession].
#' @param x A `mivela_model_metadata` list.
#' @param ... Not used.
#' @return A list of class `mivela_model_metadata` with `producer_name`, `graph_name`,
#'   `graph_description`, `domain`, `description` (texts, `""` when the model leaves them
#'   empty), `version` (a number; `NA` when the model states none) and `custom` (a named
#'   character vector, sorted by name).
#' @examplesIf !is.na(onnx_runtime_path())
#' session <- onnx_session(system.file("extdata", "iris_logreg.onnx", package = "mivela"))
#' info <- model_metadata(session)
#' info
#' info$custom
#' @export
model_metadata <- function(session) {
  ready_session(session)
  structure(call_native(.Call(mivela_model_metadata, session)), class = "mivela_model_metadata")
}

#' @rdname model_metadata
#' @export
format.mivela_model_metadata <- function(x, ...) {
  field <- function(label, value) if (length(value) && nzchar(value)) sprintf("  %s: %s", label, value)
  custom <- x$custom
  c("<model metadata>",
    field("producer", x$producer_name),
    field("graph", x$graph_name),
    field("graph description", x$graph_description),
    field("domain", x$domain),
    field("description", x$description),
    sprintf("  version: %s", if (is.na(x$version)) "none" else format(x$version, scientific = FALSE)),
    if (length(custom)) c("  custom:", sprintf("    %s: %s", quote_if_needed(names(custom)), unname(custom)))
    else "  custom: none")
}

#' @rdname model_metadata
#' @export
print.mivela_model_metadata <- function(x, ...) print_lines(x, ...)
